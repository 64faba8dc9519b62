#pragma once
#include <string>
#include <string_view>

namespace common {

// The URL with the password of its user information replaced by "****"; everything else
// unchanged. "mysql://u:secret@h/db" gives "mysql://u:****@h/db". A text without a
// password comes back as it is. Use it for every URL that reaches a log record, an error
// text or a debug form.
std::string mask_url_password(std::string_view url);

}  // namespace common
