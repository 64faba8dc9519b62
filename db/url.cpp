#include "db/url.hpp"

#include <charconv>

namespace db {

std::optional<std::string> DbUrl::query_value(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : query) {
    if (k == key) found = v;
  }
  return found;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

common::Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return common::make_error("malformed percent escape");
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return common::make_error("malformed percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

common::Result<DbUrl> parse_db_url(std::string_view url) {
  DbUrl out;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return common::make_error("not a URL: no scheme");
  }
  out.scheme = std::string(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);

  const auto auth_end_pos = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end_pos);
  std::string_view tail = auth_end_pos == std::string_view::npos ? std::string_view{}
                                                                  : rest.substr(auth_end_pos);

  // User information ends at the last "@" so that a password may hold an unescaped "@".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return common::make_error("malformed user name");
    out.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return common::make_error("malformed password");
      out.password = std::move(*password);
    }
  }

  // Host, possibly a bracketed IPv6 literal, then an optional port.
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::make_error("malformed IPv6 host");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::make_error("malformed host");
      port_text = after.substr(1);
      if (port_text.empty()) return common::make_error("empty port");
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      if (port_text.empty()) return common::make_error("empty port");
    }
    out.host = std::string(authority);
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return common::make_error("invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }

  // Fragment is dropped; path and query are decoded.
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string_view query;
  if (const auto q = tail.find('?'); q != std::string_view::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  if (!tail.empty()) {
    auto path = percent_decode(tail.substr(1));
    if (!path) return common::make_error("malformed path");
    out.path = std::move(*path);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    auto key = percent_decode(item.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
    if (!key || !value) return common::make_error("malformed query");
    out.query.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string scrub_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "****");
    pos += 4;
  }
  return text;
}

}  // namespace db
