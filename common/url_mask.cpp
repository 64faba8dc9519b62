#include "common/url_mask.hpp"

namespace common {
namespace {

std::string masked(std::string_view url, std::size_t user_start, std::size_t at) {
  const auto colon = url.substr(user_start, at - user_start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, user_start + colon + 1));
  out += "****";
  out += url.substr(at);
  return out;
}

}  // namespace

std::string mask_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The authority ends at the first "/", "?" or "#" after the scheme.
  const auto auth_end_pos = url.find_first_of("/?#", auth_start);
  const std::size_t auth_end = auth_end_pos == std::string_view::npos ? url.size() : auth_end_pos;
  const std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  // The user information ends at the last "@" of the authority (a password may hold "@").
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    return masked(url, auth_start, auth_start + at);
  }
  // Users write passwords with a raw "/", "?" or "#", which ends the authority early. When a
  // later "@" follows a user name that is free of those characters, everything between the
  // user name's ":" and that "@" is masked: showing too little beats leaking a password.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < auth_start) return std::string(url);
  const auto colon = url.find(':', auth_start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  if (url.substr(auth_start, colon - auth_start).find_first_of("/?#") != std::string_view::npos) {
    return std::string(url);
  }
  return masked(url, auth_start, at);
}

}  // namespace common
