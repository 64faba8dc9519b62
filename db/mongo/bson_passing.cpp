/*
 * Converts a p3::Passing to a BSON document and back, keeping the field names and types in step on
 * both sides. For writing, passing_to_bson first rejects numbers that BSON cannot hold, then
 * passes each field to a Writer, which remembers the first failure so that one check at the end is
 * enough. For reading, passing_from_bson walks the document once and hands each element to a
 * Reader, which finds the field by its key, checks type and range, and stores the value. Unknown
 * keys are skipped, while a wrong type, a repeated known key, corrupt data or a missing msg ends
 * the read with an error text.
 */
#include "db/mongo/bson_passing.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "db/utf8.hpp"

namespace db::mongo {
namespace {

// BSON has no unsigned 64-bit integer, so 9223372036854775807 is the largest unsigned value that
// can be cast to its signed one without turning negative.
constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// ---- writing -----------------------------------------------------------------------------

// Appends the elements of one passing; false when the document would grow beyond the
// largest size BSON allows.
class Writer {
 public:
  explicit Writer(bson_t* doc) : doc_(doc) {}

  // Once false this stays false, and every later append is skipped, so callers may write all
  // fields and ask once at the end.
  bool ok() const { return ok_; }

  // Valid UTF-8 (NUL bytes included) as it is; else with each bad byte replaced by U+FFFD,
  // since the server refuses strings that are not UTF-8.
  void text(const char* key, const std::string& value) {
    // The check and the append both work on an explicit length, so a NUL inside the value does not
    // cut it short. The -1 applies to the key alone and means it is NUL-terminated.
    if (bson_utf8_validate(value.data(), value.size(), /*allow_null=*/true)) {
      ok_ = ok_ && bson_append_utf8(doc_, key, -1, value.data(), static_cast<int>(value.size()));
      return;
    }
    const std::string fixed = db::valid_utf8(value);
    ok_ = ok_ && bson_append_utf8(doc_, key, -1, fixed.data(), static_cast<int>(fixed.size()));
  }
  void int64(const char* key, std::int64_t value) {
    ok_ = ok_ && bson_append_int64(doc_, key, -1, value);
  }
  void int32(const char* key, std::int32_t value) {
    ok_ = ok_ && bson_append_int32(doc_, key, -1, value);
  }
  void dbl(const char* key, double value) { ok_ = ok_ && bson_append_double(doc_, key, -1, value); }
  void boolean(const char* key, bool value) { ok_ = ok_ && bson_append_bool(doc_, key, -1, value); }
  void texts(const char* key, const std::vector<std::string>& values) {
    bson_t array;
    // An earlier failure returns before the array is opened, so there is nothing to close on this
    // path.
    if (!ok_ || !bson_append_array_begin(doc_, key, -1, &array)) {
      ok_ = false;
      return;
    }
    // While the array is open, elements go through this second Writer on the child document. Its
    // failure flag is separate and has to be merged into ok_ after the array is closed.
    Writer inner(&array);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A BSON array is a document whose keys are the decimal positions: {"a", "b"} is stored as
      // "0": "a", "1": "b".
      inner.text(fmt::format("{}", i).c_str(), values[i]);
    }
    // The array must be closed whatever happened inside it.
    ok_ = bson_append_array_end(doc_, &array) && inner.ok();
  }

  // An empty optional writes no element at all, not a null. The Reader treats a missing element
  // and a null one alike, so either comes back as an empty optional.
  template <class T, class F>
  void opt(const std::optional<T>& v, F&& write) {
    if (v) write(*v);
  }

 private:
  bson_t* doc_;
  bool ok_ = true;
};

// ---- reading -----------------------------------------------------------------------------

enum class Field : std::uint8_t {
  // The order must match kKeys, because field_of casts a position in that array to a Field: "hits"
  // is at index 8 and so is Field::hits. The last entry, count, is no field but the size of kKeys.
  // An enumerator added without its key still compiles and leaves an empty name in the array.
  msg, decoder_id, controller_id, request_id, passing_number, transponder, rtc_time,
  strength, hits, low_battery, resend, modified, gps_locked, tran_code, user_flags,
  driver_id, sport, voltage, temperature, car_id, loop_id, empty_fields, count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Field::count)> kKeys = {
    "msg",        "decoder_id", "controller_id", "request_id",  "passing_number", "transponder",
    "rtc_time",   "strength",   "hits",          "low_battery", "resend",         "modified",
    "gps_locked", "tran_code",  "user_flags",    "driver_id",   "sport",          "voltage",
    "temperature", "car_id",    "loop_id",       "empty_fields"};

std::optional<Field> field_of(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::string_view type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "datetime";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regular expression";
    case BSON_TYPE_DBPOINTER: return "DBPointer";
    case BSON_TYPE_CODE: return "JavaScript code";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScript code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    case BSON_TYPE_MAXKEY: return "max key";
    case BSON_TYPE_MINKEY: return "min key";
    default: return "unknown type";
  }
}

// The element found, for error texts: its type and, for the simple ones, its value.
std::string describe(const bson_iter_t& it) {
  const bson_type_t type = bson_iter_type(&it);
  switch (type) {
    case BSON_TYPE_INT32: return fmt::format("32-bit integer {}", bson_iter_int32(&it));
    case BSON_TYPE_INT64: return fmt::format("64-bit integer {}", bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE: return fmt::format("double {}", bson_iter_double(&it));
    case BSON_TYPE_BOOL: return fmt::format("boolean {}", bson_iter_bool(&it) ? "true" : "false");
    default: return std::string(type_name(type));
  }
}

// Reads the element under the iterator into the fields of a Passing.
class Reader {
 public:
  // Fields are written straight into the caller's passing, so after an error it may be partly
  // filled and should be thrown away.
  explicit Reader(p3::Passing& out) : p_(out) {}

  // An error text, or nullopt when the element was taken (or skipped).
  std::optional<std::string> element(const bson_iter_t& it) {
    const std::string_view key = bson_iter_key(&it);
    const auto field = field_of(key);
    if (!field) return std::nullopt;  // not ours: skipped whatever its type
    // The mark is set before the null check, so a null counts as an occurrence: "hits": null
    // followed by "hits": 3 is a duplicate.
    auto& seen = seen_[static_cast<std::size_t>(*field)];
    if (seen) return fmt::format("duplicate field `{}`", key);
    seen = true;
    // The typed readers below take the element and its name from these two members, so both must
    // be set before the switch.
    key_ = key;
    it_ = &it;
    // Null leaves an optional field empty. The msg field is not optional, so its null goes on to
    // text(), which reports a wrong type.
    if (bson_iter_type(&it) == BSON_TYPE_NULL && *field != Field::msg) return std::nullopt;
    switch (*field) {
      case Field::msg: {
        // text() fills an optional but msg is a plain string, hence the detour. When text() gives
        // no error, s holds a value.
        std::optional<std::string> s;
        if (auto e = text(s)) return e;
        p_.msg = std::move(*s);
        return std::nullopt;
      }
      case Field::decoder_id: return text(p_.decoder_id);
      case Field::controller_id: return text(p_.controller_id);
      case Field::request_id: return integer(p_.request_id);
      case Field::passing_number: return integer(p_.passing_number);
      case Field::transponder: return integer(p_.transponder);
      case Field::rtc_time: return text(p_.rtc_time);
      case Field::strength: return floating(p_.strength);
      case Field::hits: return integer(p_.hits);
      case Field::low_battery: return flag(p_.low_battery);
      case Field::resend: return flag(p_.resend);
      case Field::modified: return flag(p_.modified);
      case Field::gps_locked: return flag(p_.gps_locked);
      case Field::tran_code: return text(p_.tran_code);
      case Field::user_flags: return integer(p_.user_flags);
      case Field::driver_id: return integer(p_.driver_id);
      case Field::sport: return integer(p_.sport);
      case Field::voltage: return floating(p_.voltage);
      case Field::temperature: return integer(p_.temperature);
      case Field::car_id: return integer(p_.car_id);
      case Field::loop_id: return text(p_.loop_id);
      case Field::empty_fields: return text_list(p_.empty_fields);
      // field_of never returns count; the case only completes the switch.
      case Field::count: break;
    }
    return std::nullopt;
  }

  // Tells whether the key occurred, not whether it has content: an empty string is a valid msg.
  bool has_msg() const { return seen_[static_cast<std::size_t>(Field::msg)]; }

 private:
  std::string wrong_type(std::string_view expected) const {
    return fmt::format("invalid type: {} for key `{}`, expected {}", describe(*it_), key_, expected);
  }

  std::optional<std::string> text(std::optional<std::string>& out) {
    if (bson_iter_type(it_) != BSON_TYPE_UTF8) return wrong_type("a string");
    std::uint32_t len = 0;
    // The length comes from the document, so text with NUL bytes is copied whole.
    const char* s = bson_iter_utf8(it_, &len);
    out.emplace(s, len);
    return std::nullopt;
  }

  template <class T>
  std::optional<std::string> integer(std::optional<T>& out) {
    // Both integer widths are accepted whatever the target type, since the range check below
    // decides. A double is refused even when it is whole, such as 3.0.
    std::int64_t v = 0;
    switch (bson_iter_type(it_)) {
      case BSON_TYPE_INT32: v = bson_iter_int32(it_); break;
      case BSON_TYPE_INT64: v = bson_iter_int64(it_); break;
      default:
        return wrong_type(fmt::format("an integer from {} to {}", +std::numeric_limits<T>::min(),
                                      +std::numeric_limits<T>::max()));
    }
    // Every target type's range lies within that of int64 except u64, whose lower half does.
    const bool below = v < 0 ? std::is_unsigned_v<T> || v < static_cast<std::int64_t>(std::numeric_limits<T>::min())
                             : false;
    // The test for v > 0 must come first: -5 cast to unsigned is 18446744073709551611 and would be
    // refused for signed targets too. For a 32-bit unsigned target, 4294967296 is above the limit
    // and -1 is caught by below.
    const bool above = v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (below || above) {
      return fmt::format("invalid value: {} for key `{}`, expected an integer from {} to {}", v, key_,
                         +std::numeric_limits<T>::min(), +std::numeric_limits<T>::max());
    }
    out = static_cast<T>(v);
    return std::nullopt;
  }

  std::optional<std::string> floating(std::optional<double>& out) {
    switch (bson_iter_type(it_)) {
      case BSON_TYPE_DOUBLE: out = bson_iter_double(it_); return std::nullopt;
      case BSON_TYPE_INT32: out = static_cast<double>(bson_iter_int32(it_)); return std::nullopt;
      // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
      case BSON_TYPE_INT64: out = static_cast<double>(bson_iter_int64(it_)); return std::nullopt;
      default: return wrong_type("a double or an integer");
    }
  }

  std::optional<std::string> flag(std::optional<bool>& out) {
    if (bson_iter_type(it_) != BSON_TYPE_BOOL) return wrong_type("a boolean");
    out = bson_iter_bool(it_);
    return std::nullopt;
  }

  std::optional<std::string> text_list(std::optional<std::vector<std::string>>& out) {
    bson_iter_t inner;
    if (bson_iter_type(it_) != BSON_TYPE_ARRAY || !bson_iter_recurse(it_, &inner)) {
      return wrong_type("an array of strings");
    }
    // Collected apart, so the field is set only when the whole array was read. An empty array
    // gives an empty list, which differs from an absent field.
    std::vector<std::string> list;
    while (bson_iter_next(&inner)) {
      // Unlike a null field, a null inside the array is an error.
      if (bson_iter_type(&inner) != BSON_TYPE_UTF8) {
        return fmt::format("invalid type: {} in array `{}`, expected a string", describe(inner), key_);
      }
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&inner, &len);
      list.emplace_back(s, len);
    }
    // bson_iter_next returns false both at the end and on bad data; only the error offset tells
    // them apart.
    if (inner.err_off != 0) return fmt::format("corrupt array `{}`", key_);
    out = std::move(list);
    return std::nullopt;
  }

  p3::Passing& p_;
  std::array<bool, kKeys.size()> seen_{};
  // This view and the iterator pointer below belong to the element being read and mean nothing
  // once element() has returned.
  std::string_view key_;
  const bson_iter_t* it_ = nullptr;
};

}  // namespace

common::Result<BsonDoc> passing_to_bson(const p3::Passing& p) {
  // Checked before anything is built, because the casts further down would silently turn
  // 9223372036854775808 into a negative number.
  for (const auto& [key, value] : {std::pair{"request_id", p.request_id},
                                   std::pair{"passing_number", p.passing_number}}) {
    if (value && *value > kMaxInt64) {
      return common::make_error(fmt::format(
          "unsigned integer {} of `{}` does not fit a BSON 64-bit integer (largest {})", *value, key,
          kMaxInt64));
    }
  }

  BsonDoc doc = new_bson_doc();
  Writer w(doc.get());
  // Written even when empty, since reading requires the key.
  w.text("msg", p.msg);
  w.opt(p.decoder_id, [&](const auto& v) { w.text("decoder_id", v); });
  w.opt(p.controller_id, [&](const auto& v) { w.text("controller_id", v); });
  w.opt(p.request_id, [&](auto v) { w.int64("request_id", static_cast<std::int64_t>(v)); });
  w.opt(p.passing_number, [&](auto v) { w.int64("passing_number", static_cast<std::int64_t>(v)); });
  // The integer width is fixed per field, not chosen by value: transponder 5 is stored in 64 bits,
  // hits 5 in 32.
  w.opt(p.transponder, [&](auto v) { w.int64("transponder", v); });
  w.opt(p.rtc_time, [&](const auto& v) { w.text("rtc_time", v); });
  w.opt(p.strength, [&](auto v) { w.dbl("strength", v); });
  w.opt(p.hits, [&](auto v) { w.int32("hits", v); });
  w.opt(p.low_battery, [&](auto v) { w.boolean("low_battery", v); });
  w.opt(p.resend, [&](auto v) { w.boolean("resend", v); });
  w.opt(p.modified, [&](auto v) { w.boolean("modified", v); });
  w.opt(p.gps_locked, [&](auto v) { w.boolean("gps_locked", v); });
  w.opt(p.tran_code, [&](const auto& v) { w.text("tran_code", v); });
  w.opt(p.user_flags, [&](auto v) { w.int64("user_flags", v); });
  w.opt(p.driver_id, [&](auto v) { w.int32("driver_id", v); });
  w.opt(p.sport, [&](auto v) { w.int32("sport", v); });
  w.opt(p.voltage, [&](auto v) { w.dbl("voltage", v); });
  w.opt(p.temperature, [&](auto v) { w.int32("temperature", v); });
  w.opt(p.car_id, [&](auto v) { w.int32("car_id", v); });
  w.opt(p.loop_id, [&](const auto& v) { w.text("loop_id", v); });
  w.opt(p.empty_fields, [&](const auto& v) { w.texts("empty_fields", v); });
  // On this path the incomplete document is destroyed with doc.
  if (!w.ok()) return common::make_error("the passing is too large for a BSON document");
  return doc;
}

common::Result<p3::Passing> passing_from_bson(const bson_t& doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return common::make_error("corrupt BSON document");
  p3::Passing passing;
  Reader reader(passing);
  while (bson_iter_next(&it)) {
    if (auto error = reader.element(it)) return common::make_error(std::move(*error));
  }
  // Tested before the check for msg, so a document that breaks off early is reported as corrupt
  // and not as lacking a field.
  if (it.err_off != 0) {
    return common::make_error(fmt::format("corrupt BSON document at byte {}", it.err_off));
  }
  if (!reader.has_msg()) return common::make_error("missing field `msg`");
  return passing;
}

}  // namespace db::mongo
