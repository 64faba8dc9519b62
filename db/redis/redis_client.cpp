#include "db/redis/redis_client.hpp"

#include <sys/time.h>

#include "db/url.hpp"

namespace db::redis {

namespace {

timeval to_timeval(std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms % 1000) * 1000);
  return tv;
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
  if (redisGetReply(ctx, &raw) == REDIS_OK) out.reply.reset(static_cast<redisReply*>(raw));
  if (!out.reply) {
    out.io = true;
    out.error = ctx->err ? ctx->errstr : "no reply from the Redis server";
  } else if (out.reply->type == REDIS_REPLY_ERROR) {
    out.error = std::string(out.reply->str, out.reply->len);
  }
  if (secret) out.error = scrub_secret(std::move(out.error), *secret);
  return out;
}

CommandResult run_command(redisContext* ctx, const std::vector<std::string>& words,
                          const std::optional<std::string>& secret) {
  if (!append_command(ctx, words)) {
    CommandResult out;
    out.io = true;
    out.error = ctx->err ? ctx->errstr : "can't queue a Redis command";
    return out;
  }
  return read_reply(ctx, secret);
}

common::Result<ContextPtr> open_context(const RedisConfig& config) {
  const timeval connect_tv = to_timeval(config.connect_timeout_ms);
  ContextPtr ctx(redisConnectWithTimeout(config.host.c_str(), config.port, connect_tv));
  if (!ctx) return common::make_error("out of memory opening a Redis connection");
  if (ctx->err) return common::make_error(scrub_secret(ctx->errstr, config.password.value_or("")));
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
