#include "db/redis/redis_store.hpp"

#include <chrono>
#include <limits>

#include "common/url_mask.hpp"
#include "db/pool.hpp"
#include "db/redis/redis_client.hpp"
#include "logs/log.hpp"

namespace db::redis {

std::vector<std::string> redis_hset_command(const std::string& key, std::optional<std::uint64_t> number,
                                            const std::string& json) {
  std::vector<std::string> words{"HSET", key};
  if (number) words.push_back(std::to_string(*number));
  words.push_back(json);
  return words;
}

std::vector<std::string> redis_publish_command(const std::string& channel,
                                               std::optional<std::uint64_t> number) {
  std::vector<std::string> words{"PUBLISH", channel};
  if (number) words.push_back(std::to_string(*number));
  return words;
}

namespace {

constexpr const char* kTarget = "norvoc_redis";
constexpr const char* kKey = "PASSING";
constexpr std::chrono::seconds kPingAfterIdle{30};

struct Connection {
  ContextPtr ctx;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};
using ConnectionPtr = std::unique_ptr<Connection>;

std::optional<std::uint32_t> as_u32(const CommandResult& r) {
  if (!r.reply || r.reply->type != REDIS_REPLY_INTEGER) return std::nullopt;
  if (r.reply->integer < 0 || r.reply->integer > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(r.reply->integer);
}

class RedisStore final : public PassingStore {
 public:
  RedisStore(RedisConfig config, std::chrono::milliseconds timeout, std::size_t pool_max)
      : config_(std::move(config)),
        timeout_(timeout),
        pool_([this]() -> common::Result<ConnectionPtr> {
                auto ctx = open_context(config_);
                if (!ctx) return common::make_error(ctx.error());
                auto c = std::make_unique<Connection>();
                c->ctx = std::move(*ctx);
                return c;
              },
              pool_max, [this](ConnectionPtr& c) { return still_open(*c); }) {}

  std::optional<std::string> start() {
    auto first = pool_.acquire(timeout_);
    if (!first) return first.error();
    return std::nullopt;
  }

  std::optional<std::string> check() override {
    auto conn = pool_.acquire(timeout_);
    if (!conn) return conn.error();
    auto pong = run_command((*conn)->ctx.get(), {"PING"}, config_.password);
    if (!pong.error.empty() || (*conn)->ctx->err) {
      conn->mark_broken();
      return std::string("Can't open Redis connection");
    }
    (*conn)->last_used = std::chrono::steady_clock::now();
    return std::nullopt;
  }

  std::optional<std::string> insert(const p3::Passing& passing) override {
    const std::string json = p3::passing_to_json_text(passing);
    const auto hset_words = redis_hset_command(kKey, passing.passing_number, json);
    const auto publish_words = redis_publish_command(kKey, passing.passing_number);
    for (;;) {
      auto conn = pool_.acquire(timeout_);
      if (!conn) return conn.error();
      redisContext* ctx = (*conn)->ctx.get();
      (*conn)->last_used = std::chrono::steady_clock::now();

      auto hset = run_command(ctx, hset_words, config_.password);
      const auto hset_reply = as_u32(hset);
      if (!hset_reply) {
        if (hset.io) {
          // A dead connection (server restarted): one from the idle list is replaced by a
          // fresh one and the command tried again; HSET stores the same value twice.
          conn->mark_broken();
          if (!conn->fresh()) continue;
        }
        logs::debug(kTarget, "HSET failed: {}", hset.error);
        return std::string("Can't save PASSING to Redis HSET");
      }
      auto publish = run_command(ctx, publish_words, config_.password);
      const auto publish_reply = as_u32(publish);
      if (!publish_reply) {
        if (publish.io) conn->mark_broken();
        logs::debug(kTarget, "PUBLISH failed: {}", publish.error);
        return std::string("Can't publish PASSING to Redis");
      }
      logs::debug(kTarget, "Redis insert/publish: ({}, {})", *hset_reply, *publish_reply);
      if (*hset_reply > 1) return std::string("Redis / not inserted");
      return std::nullopt;
    }
  }

  std::optional<std::uint64_t> last_passing_number() override { return std::nullopt; }

 private:
  bool still_open(Connection& c) {
    if (c.ctx->err) return false;
    if (std::chrono::steady_clock::now() - c.last_used < kPingAfterIdle) return true;
    auto pong = run_command(c.ctx.get(), {"PING"});
    return pong.error.empty();
  }

  RedisConfig config_;
  std::chrono::milliseconds timeout_;
  Pool<ConnectionPtr> pool_;
};

}  // namespace

common::Result<StoreHandle> redis_connect(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max) {
  const std::string shown = common::mask_url_password(url);
  logs::debug(kTarget, "Connecting to Redis {}", shown);
  auto config = parse_redis_url(url);
  if (!config) return common::make_error("Can't connect to Redis " + shown + ", error: " + config.error());
  if (pool_max == 0) {
    return common::make_error("Can't create Redis pool " + shown +
                              ", error: the connection pool size must be at least 1");
  }
  if (timeout_ms == 0) {
    return common::make_error("Can't create Redis pool " + shown +
                              ", error: the connection time-out must be at least 1 ms");
  }
  config->connect_timeout_ms = timeout_ms;
  config->io_timeout_ms = std::max<std::uint32_t>(10000, timeout_ms);
  auto store = std::make_shared<RedisStore>(std::move(*config), std::chrono::milliseconds(timeout_ms), pool_max);
  if (auto failed = store->start()) {
    return common::make_error("Can't create Redis pool " + shown + ", error: " + *failed);
  }
  return StoreHandle(std::move(store));
}

}  // namespace db::redis
