#include "db/redis/redis_store.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <limits>

#include "common/url_mask.hpp"
#include "db/pool.hpp"
#include "db/socket_abort.hpp"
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

constexpr const char* kRedisStoreTarget = "norvoc_redis";

bool has_socket(const redisContext& ctx) {
#ifdef REDIS_INVALID_FD
  return ctx.fd != REDIS_INVALID_FD;  // hiredis 1.x
#else
  return ctx.fd >= 0;
#endif
}
constexpr const char* kKey = "PASSING";
constexpr std::chrono::seconds kPingAfterIdle{30};
// Passings per pipeline: bounds the memory of queued commands and replies.
constexpr std::size_t kPipelineChunk = 1000;
constexpr const char* kHsetFailed = "Can't save PASSING to Redis HSET";
constexpr const char* kPublishFailed = "Can't publish PASSING to Redis";
constexpr const char* kSentMark = "sent";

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
    return insert_as_batch_of_one(*this, passing);
  }

  // Pipelined, a chunk at a time: first the HSET of every passing of the chunk, then the
  // PUBLISH of every passing whose HSET the server took, in order. A passing refused by
  // HSET is not published, as when storing one by one; pairs in one pipeline could not
  // hold its PUBLISH back.
  std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings) override {
    std::vector<InsertOutcome> outcomes(passings.size());
    for (std::size_t pos = 0; pos < passings.size(); pos += kPipelineChunk) {
      const std::size_t n = std::min(kPipelineChunk, passings.size() - pos);
      if (!insert_chunk(passings.subspan(pos, n), std::span(outcomes).subspan(pos, n))) {
        // The later chunks were never sent.
        const auto chunk_end = outcomes.begin() + static_cast<std::ptrdiff_t>(pos + n);
        const auto first = std::find_if(outcomes.begin() + static_cast<std::ptrdiff_t>(pos), chunk_end,
                                        [](const InsertOutcome& o) {
                                          return o.status == InsertStatus::unreachable || o.status == InsertStatus::unknown;
                                        });
        const std::string text = first == chunk_end ? std::string(kHsetFailed) : first->error;
        for (std::size_t i = pos + n; i < passings.size(); ++i) outcomes[i] = {InsertStatus::unreachable, text};
        return outcomes;
      }
    }
    return outcomes;
  }

  // A retry is harmless here (HSET by passing number): the mark only remembers that an
  // earlier attempt was sent without an answer, so that a later failure still says the
  // passing may be stored.
  std::vector<InsertOutcome> insert_items(std::span<StoreItem> items) override {
    auto outcomes = PassingStore::insert_items(items);  // insert_many of the passings
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (outcomes[i].status == InsertStatus::unknown) items[i].mark = kSentMark;
      if (outcomes[i].status == InsertStatus::unreachable && items[i].mark == kSentMark) {
        outcomes[i].status = InsertStatus::unknown;
      }
    }
    return outcomes;
  }

  std::optional<std::uint64_t> last_passing_number() override { return std::nullopt; }

  void abort_calls() override {
    abort_.abort([](redisContext& ctx) {
      if (has_socket(ctx)) shut_down_socket(static_cast<std::uint64_t>(ctx.fd));
    });
  }

  std::chrono::milliseconds read_timeout() const override { return std::chrono::milliseconds(config_.io_timeout_ms); }

 private:
  bool still_open(Connection& c) {
    if (c.ctx->err) return false;
    if (std::chrono::steady_clock::now() - c.last_used < kPingAfterIdle) return true;
    auto pong = run_command(c.ctx.get(), {"PING"});
    return pong.error.empty();
  }

  // Stores one chunk, filling `out`. False when the server became unreachable: every
  // passing from the first one without an answer on is then `unknown` (its HSET was sent:
  // the server may still carry it out), and so is every earlier one whose PUBLISH did not
  // go out; passings never sent are `unreachable`.
  bool insert_chunk(std::span<const p3::Passing> chunk, std::span<InsertOutcome> out) {
    const bool ok = insert_chunk_on_a_connection(chunk, out);
    abort_.set_active(nullptr);
    return ok;
  }

  bool insert_chunk_on_a_connection(std::span<const p3::Passing> chunk, std::span<InsertOutcome> out) {
    std::vector<std::vector<std::string>> hsets;
    std::vector<std::vector<std::string>> publishes;
    hsets.reserve(chunk.size());
    publishes.reserve(chunk.size());
    for (const auto& p : chunk) {
      hsets.push_back(redis_hset_command(kKey, p.passing_number, p3::passing_to_json_text(p)));
      publishes.push_back(redis_publish_command(kKey, p.passing_number));
    }
    const auto unreachable = [&](std::size_t from, const std::string& text) {
      for (std::size_t i = from; i < out.size(); ++i) out[i] = {InsertStatus::unreachable, text};
    };
    const auto sent_unanswered = [&](std::size_t from, const std::string& text) {
      for (std::size_t i = from; i < out.size(); ++i) out[i] = {InsertStatus::unknown, text};
    };
    bool sent = false;  // a dead connection took the chunk's HSETs before this attempt
    for (;;) {
      auto conn = pool_.acquire(timeout_);
      if (!conn) {
        if (sent) {
          sent_unanswered(0, conn.error());
        } else {
          unreachable(0, conn.error());
        }
        return false;
      }
      redisContext* ctx = (*conn)->ctx.get();
      if (!abort_.set_active(ctx)) {
        conn->mark_broken();
        unreachable(0, "stopping: the call was aborted");
        return false;
      }
      (*conn)->last_used = std::chrono::steady_clock::now();

      std::vector<std::optional<std::uint32_t>> hset_replies(chunk.size());
      bool retry = false;
      if (!append_all(ctx, hsets, hset_replies, false)) {
        conn->mark_broken();
        unreachable(0, kHsetFailed);
        return false;
      }
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        auto hset = read_reply(ctx, config_.password);
        hset_replies[i] = as_u32(hset);
        if (hset_replies[i]) continue;
        if (hset.io) {
          // A dead connection (server restarted): one from the idle list is replaced by a
          // fresh one and the chunk tried again; HSET stores the same value twice.
          conn->mark_broken();
          if (i == 0 && !conn->fresh()) {
            retry = true;
            sent = true;
            break;
          }
          logs::debug(kRedisStoreTarget, "HSET failed: {}", hset.error);
          // The ones stored so far were not published yet.
          for (std::size_t j = 0; j < i; ++j) {
            if (hset_replies[j]) out[j] = {InsertStatus::unknown, kPublishFailed};
          }
          sent_unanswered(i, kHsetFailed);
          return false;
        }
        logs::debug(kRedisStoreTarget, "HSET failed: {}", hset.error);
        out[i] = {InsertStatus::refused, kHsetFailed};
      }
      if (retry) continue;

      if (!append_all(ctx, publishes, hset_replies, true)) {
        conn->mark_broken();
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          if (hset_replies[i]) out[i] = {InsertStatus::unknown, kPublishFailed};
        }
        return false;
      }
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (!hset_replies[i]) continue;
        auto publish = read_reply(ctx, config_.password);
        const auto publish_reply = as_u32(publish);
        if (!publish_reply) {
          logs::debug(kRedisStoreTarget, "PUBLISH failed: {}", publish.error);
          if (publish.io) {
            conn->mark_broken();
            for (std::size_t j = i; j < chunk.size(); ++j) {
              if (hset_replies[j]) out[j] = {InsertStatus::unknown, kPublishFailed};
            }
            return false;
          }
          out[i] = {InsertStatus::refused, kPublishFailed};
          continue;
        }
        logs::debug(kRedisStoreTarget, "Redis insert/publish: ({}, {})", *hset_replies[i], *publish_reply);
        if (*hset_replies[i] > 1) out[i] = {InsertStatus::refused, "Redis / not inserted"};
      }
      return true;
    }
  }

  // Queues the commands, all of them or (only_taken) those whose HSET the server took.
  static bool append_all(redisContext* ctx, const std::vector<std::vector<std::string>>& commands,
                         const std::vector<std::optional<std::uint32_t>>& hset_replies, bool only_taken) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (only_taken && !hset_replies[i]) continue;
      if (!append_command(ctx, commands[i])) return false;
    }
    return true;
  }

  RedisConfig config_;
  std::chrono::milliseconds timeout_;
  Pool<ConnectionPtr> pool_;
  CallAbort<redisContext> abort_;
};

}  // namespace

common::Result<StoreHandle> redis_connect(const std::string& url, std::uint32_t timeout_ms,
                                          std::uint8_t pool_max) {
  const std::string shown = common::mask_url_password(url);
  logs::debug(kRedisStoreTarget, "Connecting to Redis {}", shown);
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
