/*
 * Turns a single P3 field into a number or text, for any field type with tof, len and data
 * members. A reader takes a pointer, such as the one first_field returns, so a missing field
 * (null) and one with LEN 0 both give nothing. Otherwise data_of bounds the bytes, the size is
 * checked, and only then does le build the number. Too little data is handled in two ways: the
 * byte, word and qword readers warn and return 0, while the 32-bit and time readers return nothing
 * and log nothing.
 */
#pragma once
// The field readers applied to one field, inline so that the passing conversion can use them
// without a call per field. See convertors.hpp for the rules.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "logs/log.hpp"
#include "p3/convertors.hpp"

namespace p3::detail {

inline constexpr std::string_view kConvertorsTarget = "p3::convertors";

// When a TOF occurs more than once, the first one wins. The pointer refers to the caller's storage
// and lasts only as long as that does.
template <class Field>
inline const Field* first_field(std::span<const Field> fields, std::uint8_t tof) {
  for (const auto& f : fields) {
    if (f.tof == tof) return &f;
  }
  return nullptr;
}

// The field's data, bounded by both LEN and the bytes actually held.
template <class Field>
inline std::span<const std::uint8_t> data_of(const Field& f) {
  std::span<const std::uint8_t> d(f.data.data(), f.data.size());
  // LEN 2 with 4 bytes held gives 2 bytes, and LEN 4 with 2 held also gives 2, so the readers test
  // the size of this span and not LEN.
  return d.size() > f.len ? d.first(f.len) : d;
}

// The first N bytes as a little-endian number; the caller has checked the length.
template <std::size_t N>
inline std::uint64_t le(std::span<const std::uint8_t> d) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (N == 2) {
      // Copied with memcpy because field data can start at any offset in a frame and may be
      // misaligned for a direct read.
      std::uint16_t v;
      std::memcpy(&v, d.data(), 2);
      return v;
    } else if constexpr (N == 4) {
      std::uint32_t v;
      std::memcpy(&v, d.data(), 4);
      return v;
    } else {
      static_assert(N == 8);
      std::uint64_t v;
      std::memcpy(&v, d.data(), 8);
      return v;
    }
  } else {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) v |= static_cast<std::uint64_t>(d[i]) << (8 * i);
    return v;
  }
}

template <class Field>
inline std::optional<std::uint8_t> u8_impl(const Field* f) {
  if (f == nullptr || f->len == 0) return std::nullopt;
  const auto d = data_of(*f);
  if (d.empty()) {
    logs::warn(kConvertorsTarget, "Invalid field value for byte `failed to fill whole buffer`");
    return std::uint8_t{0};
  }
  return d[0];
}

template <class Field>
inline std::optional<std::uint16_t> u16_impl(const Field* f) {
  if (f == nullptr || f->len == 0) return std::nullopt;
  const auto d = data_of(*f);
  if (d.size() < 2) {
    logs::warn(kConvertorsTarget, "Invalid field value for word `failed to fill whole buffer`");
    return std::uint16_t{0};
  }
  // Surplus bytes are ignored: data 34 12 FF reads as 0x1234.
  return static_cast<std::uint16_t>(le<2>(d));
}

template <class Field>
inline std::optional<std::uint32_t> u32_impl(const Field* f) {
  if (f == nullptr || f->len == 0) return std::nullopt;
  const auto d = data_of(*f);
  if (d.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(le<4>(d));
}

template <class Field>
inline std::optional<std::uint64_t> u64_impl(const Field* f) {
  if (f == nullptr || f->len == 0) return std::nullopt;
  const auto d = data_of(*f);
  if (d.size() < 8) {
    logs::warn(kConvertorsTarget, "Invalid field value for qword `failed to fill whole buffer`");
    return std::uint64_t{0};
  }
  return le<8>(d);
}

template <class Field>
inline std::optional<std::string> hex_id_impl(const Field* f) {
  const auto v = u32_impl(f);
  if (!v) return std::nullopt;
  return hex_id_text(*v);
}

template <class Field>
inline std::optional<std::string> text_impl(const Field* f) {
  if (f == nullptr || f->len == 0) return std::nullopt;
  const auto d = data_of(*f);
  // Text that is not valid UTF-8 is replaced as a whole by "---", which keeps it distinct from a
  // missing field.
  if (!is_valid_utf8(d)) return std::string("---");
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

template <class Field>
inline std::optional<std::string> time_us_impl(const Field* f) {
  if (f == nullptr || f->len == 0) return std::nullopt;
  const auto d = data_of(*f);
  if (d.size() < 8) return std::nullopt;
  return time_us_text(le<8>(d));
}

// The second field is read only when the first yields no text, for example because it is missing,
// empty or shorter than 8 bytes.
template <class Field>
inline std::optional<std::string> time_impl(const Field* first, const Field* second) {
  auto t = time_us_impl(first);
  if (t) return t;
  return time_us_impl(second);
}

}  // namespace p3::detail
