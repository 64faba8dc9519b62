#pragma once
// Database URLs taken apart by hand: scheme://[user[:password]@]host[:port][/path][?k=v&...]
// User, password, path and query values are percent-decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace db {

struct DbUrl {
  std::string scheme;                 // "mysql", "redis", ...
  std::optional<std::string> user;    // present when the URL has user information
  std::optional<std::string> password;
  std::string host;                   // without the brackets of an IPv6 literal
  std::optional<std::uint16_t> port;
  std::string path;                   // after the first "/", decoded; empty when none
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in URL order

  // The value of the last query item with this key.
  std::optional<std::string> query_value(std::string_view key) const;
};

// The error texts never repeat the URL (callers show it masked when they need to).
common::Result<DbUrl> parse_db_url(std::string_view url);

// "%41" -> "A", "+" stays "+". Fails on a malformed escape.
common::Result<std::string> percent_decode(std::string_view text);

// The text with every occurrence of the secret replaced by "****" (nothing when the secret
// is empty). Client libraries may quote what they were given in their error texts.
std::string scrub_secret(std::string text, std::string_view secret);

}  // namespace db
