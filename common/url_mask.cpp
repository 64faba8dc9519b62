#include "common/url_mask.hpp"

namespace common {

std::string mask_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The authority ends at the first "/", "?" or "#" after the scheme.
  const auto auth_end_pos = url.find_first_of("/?#", auth_start);
  const std::size_t auth_end = auth_end_pos == std::string_view::npos ? url.size() : auth_end_pos;
  const std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  // The user information ends at the last "@" of the authority (a password may hold "@").
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "****";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace common
