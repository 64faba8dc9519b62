#pragma once
// libmongoc's own log records, routed into the process logger under the target
// `norvoc_mongo`, and the masking of database passwords in every text this back end shows.

#include <string>
#include <string_view>

namespace db::mongo {

inline constexpr std::string_view kLogTarget = "norvoc_mongo";

// Initialises libmongoc and installs the log handler; once per process, thread-safe.
// libmongoc's records then go to the logger (its error and critical records at error, warning
// at warn, message and info at info, debug at debug, trace at trace), with passwords masked,
// instead of the library's own writes to stdout and stderr.
void init_mongoc_once();

// Remembers the password of a database URL (as written and percent-decoded) so that
// mask_secrets() hides it wherever it turns up. A URL without a password adds nothing.
// Thread-safe; the passwords stay remembered for the life of the process.
void remember_url_password(std::string_view url);

// The text with every remembered password, and the password of every "scheme://user:pw@"
// it holds, replaced by "****".
std::string mask_secrets(std::string_view text);

}  // namespace db::mongo
