#pragma once
// Thin RAII layer over hiredis: owners for contexts and replies, one way to open a
// connection (connect, AUTH, SELECT) and commands sent only as argument vectors, so no
// argument is ever parsed as part of a command text.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "common/result.hpp"
#include "db/redis/redis_config.hpp"

namespace db::redis {

struct ContextCloser {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyCloser {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextCloser>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyCloser>;

// A command's outcome: the reply, or why there is none. `io` is set when the connection
// failed (no reply at all): the context is then of no further use.
struct CommandResult {
  ReplyPtr reply;
  bool io = false;
  std::string error;  // the connection's error or the server's error reply; no password
};

// Connects, then AUTH and SELECT as the config asks, all within the config's connect
// time-out each, then sets the command time-out. The error text holds no password.
common::Result<ContextPtr> open_context(const RedisConfig& config);

// Queues one command given as its words without waiting for its reply, so that many go out
// in one write (pipelining). False when the command could not be queued (out of memory).
bool append_command(redisContext* ctx, const std::vector<std::string>& words);
// Reads the reply of the oldest queued command, sending the queued ones first. A reply of
// the error type is a failure.
CommandResult read_reply(redisContext* ctx, const std::optional<std::string>& secret = std::nullopt);

// Sends one command given as its words. A reply of the error type is a failure.
CommandResult run_command(redisContext* ctx, const std::vector<std::string>& words,
                          const std::optional<std::string>& secret = std::nullopt);

}  // namespace db::redis
