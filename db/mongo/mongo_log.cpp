#include "db/mongo/mongo_log.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <mongoc/mongoc.h>

#include "common/url_mask.hpp"
#include "db/url.hpp"
#include "logs/log.hpp"

namespace db::mongo {
namespace {

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& secrets() {
  static std::vector<std::string> s;
  return s;
}

// The password of the user information of a URL, as written; empty when there is none.
// The same reading of the authority as common::mask_url_password.
std::string_view url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  return authority.substr(colon + 1, at - colon - 1);
}

// Masks the password of every "scheme://user:password@host" inside a longer text.
std::string mask_embedded_urls(std::string_view text) {
  const auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  std::string out;
  std::size_t done = 0;
  for (auto pos = text.find("://"); pos != std::string_view::npos; pos = text.find("://", done)) {
    std::size_t start = pos;
    while (start > done && scheme_char(text[start - 1])) --start;
    // The URL ends at the next blank, quote or bracket.
    const std::size_t end = std::min(text.find_first_of(" \t\r\n\"'`<>()[]{},;", pos + 3), text.size());
    out.append(text.substr(done, start - done));
    out += common::mask_url_password(text.substr(start, end - start));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

logs::Level level_of(mongoc_log_level_t level) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: return logs::Level::Error;
    case MONGOC_LOG_LEVEL_WARNING: return logs::Level::Warn;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: return logs::Level::Info;
    case MONGOC_LOG_LEVEL_DEBUG: return logs::Level::Debug;
    case MONGOC_LOG_LEVEL_TRACE: return logs::Level::Trace;
  }
  return logs::Level::Info;
}

void log_handler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  const logs::Level ours = level_of(level);
  if (!logs::enabled(ours, kLogTarget)) return;
  const std::string text = std::string(domain ? domain : "mongoc") + ": " + (message ? message : "");
  logs::write(ours, kLogTarget, mask_secrets(text));
}

}  // namespace

void init_mongoc_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(log_handler, nullptr);
    mongoc_init();
  });
}

void remember_url_password(std::string_view url) {
  const std::string_view raw = url_password(url);
  if (raw.empty()) return;
  auto decoded = db::percent_decode(raw);
  std::lock_guard lock(secrets_mutex());
  auto& list = secrets();
  for (const std::string& s : {std::string(raw), decoded ? *decoded : std::string()}) {
    if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
  // Longest first, so a password that holds another one is masked whole.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string mask_secrets(std::string_view text) {
  std::string out = mask_embedded_urls(text);
  std::lock_guard lock(secrets_mutex());
  for (const std::string& s : secrets()) out = db::scrub_secret(std::move(out), s);
  return out;
}

}  // namespace db::mongo
