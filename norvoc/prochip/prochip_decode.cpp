/*
 * Turns ProChip bytes into passings and reply bytes, both gathered in one DecoderOutput.
 * prochip_decode cuts the input into lines, and prochip_decode_line checks each for UTF-8, splits
 * it into a message and asks action_for for the reply and item format. Items go on to
 * prochip_passing_record. Replies are appended in line order.
 */
#include "norvoc/prochip/prochip_decode.hpp"

#include <fmt/format.h>

#include "logs/log.hpp"
#include "norvoc/prochip/prochip_records.hpp"
#include "norvoc/text/fields.hpp"
#include "norvoc/text/utf8.hpp"

namespace norvoc::prochip {
namespace {

constexpr std::string_view kProchipDecodeTarget = "norvoc::prochip";
constexpr std::string_view kOwnName = "norvoc";

// The acknowledgement of one message and, for passing messages, the item format to read.
struct Action {
  std::string reply;
  std::optional<ProchipItemFormat> items;
};

// A message without an id is acknowledged with an empty id field, as in "S@AckPassing@@$".
// "Passing" under V1 and "Store" under V2 fall through to nullopt and get no reply.
std::optional<Action> action_for(bool use_v1, const ProchipMessage& m) {
  const std::string_view id = m.message_id ? std::string_view(*m.message_id) : std::string_view();
  const std::string_view type = m.message_type;
  if (type == "Passing" && !use_v1) {
    return Action{fmt::format("{}@AckPassing@{}@$\n", m.sender_name, id), ProchipItemFormat::KeyValue};
  }
  if (type == "Store" && use_v1) {
    return Action{fmt::format("{}@AckStore@{}@$\n", m.sender_name, id), ProchipItemFormat::FixedWidth};
  }
  if (type == "Ping") return Action{fmt::format("{}@AckPing@$\n", kOwnName), std::nullopt};
  if (type == "Pong") {
    return Action{use_v1 ? fmt::format("{}@AckPong@$\n", kOwnName)
                         : fmt::format("{}@AckPong@Version2.1@$\n", kOwnName),
                  std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProchipMessage> prochip_message(std::string_view line) {
  if (line.find('@') == std::string_view::npos) {
    logs::debug(kProchipDecodeTarget, "Message without @");
    return std::nullopt;
  }
  const auto fields = text::split_at(line, '@');
  const std::size_t n = fields.size();
  if (n < 3) {
    logs::debug(kProchipDecodeTarget, "Message invalid number of fields {}", n);
    return std::nullopt;
  }
  ProchipMessage m;
  m.sender_name = std::string(fields[0]);
  m.message_type = std::string(fields[1]);
  // The id is the last field but one, and the items lie between the type and the id.
  // "S@Passing@c=1@7@$" has n = 5: the id is fields[3], "7", and the loop takes only i = 2. With n
  // = 4 there are no items.
  if (n > 3) {
    m.message_id = std::string(fields[n - 2]);
    for (std::size_t i = 2; i + 2 < n; ++i) {
      if (fields[i] != "$") m.items.emplace_back(fields[i]);
    }
  }
  return m;
}

void prochip_decode_line(bool use_v1, std::string_view line, p3::DecoderOutput& out) {
  std::string reply;
  if (const auto bad = text::check_utf8(line)) {
    logs::info(kProchipDecodeTarget, "Message encoding error {}", bad->text());
  } else if (const auto m = prochip_message(line)) {
    logs::debug(kProchipDecodeTarget, "<<< {}/{}/{}", m->sender_name, m->message_type, m->items.size());
    if (auto action = action_for(use_v1, *m)) {
      reply = std::move(action->reply);
      // The reply stands even if no item yields a passing.
      if (action->items) {
        for (auto& p : prochip_passing_record(*action->items, m->items, m->message_id)) {
          out.passings.push_back(std::move(p));
        }
      }
    } else {
      logs::debug(kProchipDecodeTarget, "Unhandled message");
    }
  }
  logs::debug(kProchipDecodeTarget, ">>> {}", reply);
  // An empty reply appends nothing.
  out.responses.insert(out.responses.end(), reply.begin(), reply.end());
}

p3::DecoderOutput prochip_decode(bool use_v1, std::string_view bytes) {
  p3::DecoderOutput out;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    // The length includes the LF, so each round removes at least one byte and the loop ends.
    const std::size_t len = lf == std::string_view::npos ? bytes.size() : lf + 1;
    prochip_decode_line(use_v1, bytes.substr(0, len), out);
    bytes.remove_prefix(len);
  }
  return out;
}

}  // namespace norvoc::prochip
