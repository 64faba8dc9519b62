#include "db/redis/redis_client.hpp"

#include <sys/time.h>

#include <cerrno>
#include <string_view>

#include "common/os_error.hpp"
#include "db/url.hpp"

namespace db::redis {

namespace {

timeval to_timeval(std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms % 1000) * 1000);
  return tv;
}

// The context's error text. hiredis words an I/O error with strerror, which on Windows has no
// words for the socket errors (ECONNREFUSED and the Winsock codes hiredis passes on as errno
// give "Unknown error"): those get the words of `error_number`, the errno right after the
// failed call.
std::string context_error(const redisContext* ctx, int error_number) {
  std::string text = ctx->errstr;
#ifdef _WIN32
  constexpr std::string_view unknown = "Unknown error";
  if (ctx->err == REDIS_ERR_IO && error_number != 0 && text.size() >= unknown.size() &&
      text.compare(text.size() - unknown.size(), unknown.size(), unknown) == 0) {
    constexpr int kWinsockBase = 10000;  // WSABASEERR: Winsock's own numbering
    text.replace(text.size() - unknown.size(), unknown.size(),
                 error_number >= kWinsockBase ? common::system_error_text(error_number)
                                              : common::crt_error_text(error_number));
  }
#else
  (void)error_number;
#endif
  return text;
}

}  // namespace

bool append_command(redisContext* ctx, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(words.size());
  lengths.reserve(words.size());
  for (const auto& w : words) {
    argv.push_back(w.data());
    lengths.push_back(w.size());
  }
  return redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lengths.data()) == REDIS_OK;
}

CommandResult read_reply(redisContext* ctx, const std::optional<std::string>& secret) {
  CommandResult out;
  void* raw = nullptr;
  errno = 0;
  if (redisGetReply(ctx, &raw) == REDIS_OK) out.reply.reset(static_cast<redisReply*>(raw));
  const int error_number = errno;
  if (!out.reply) {
    out.io = true;
    out.error = ctx->err ? context_error(ctx, error_number) : "no reply from the Redis server";
  } else if (out.reply->type == REDIS_REPLY_ERROR) {
    out.error = std::string(out.reply->str, out.reply->len);
  }
  if (secret) out.error = scrub_secret(std::move(out.error), *secret);
  return out;
}

CommandResult run_command(redisContext* ctx, const std::vector<std::string>& words,
                          const std::optional<std::string>& secret) {
  errno = 0;
  if (!append_command(ctx, words)) {
    const int error_number = errno;
    CommandResult out;
    out.io = true;
    out.error = ctx->err ? context_error(ctx, error_number) : "can't queue a Redis command";
    return out;
  }
  return read_reply(ctx, secret);
}

common::Result<ContextPtr> open_context(const RedisConfig& config) {
  const timeval connect_tv = to_timeval(config.connect_timeout_ms);
  errno = 0;
  ContextPtr ctx(redisConnectWithTimeout(config.host.c_str(), config.port, connect_tv));
  const int error_number = errno;
  if (!ctx) return common::make_error("out of memory opening a Redis connection");
  if (ctx->err) {
    return common::make_error(scrub_secret(context_error(ctx.get(), error_number), config.password.value_or("")));
  }
  // The greeting commands of a fresh connection get the connect time-out: a server that
  // takes the connection but does not answer (stopped, overloaded) fails the connect soon,
  // not after a whole command time-out.
  if (redisSetTimeout(ctx.get(), to_timeval(config.connect_timeout_ms)) != REDIS_OK) {
    return common::make_error("can't set the Redis command time-out");
  }
  if (config.password) {
    std::vector<std::string> auth{"AUTH"};
    if (config.user) auth.push_back(*config.user);
    auth.push_back(*config.password);
    auto r = run_command(ctx.get(), auth, config.password);
    if (!r.error.empty()) return common::make_error(r.error);
  }
  if (config.database != 0) {
    auto r = run_command(ctx.get(), {"SELECT", std::to_string(config.database)}, config.password);
    if (!r.error.empty()) return common::make_error(r.error);
  }
  if (redisSetTimeout(ctx.get(), to_timeval(config.io_timeout_ms)) != REDIS_OK) {
    return common::make_error("can't set the Redis command time-out");
  }
  return ctx;
}

}  // namespace db::redis
