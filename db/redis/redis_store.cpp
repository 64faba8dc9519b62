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
// Passings per call of the store script: one call for many passings costs the server far
// less than a call each, and holds it up for well under a millisecond.
constexpr std::size_t kPassingsPerScript = 100;
// Stores passings and publishes their numbers, each passing in one step, so that a passing
// is published exactly when its HSET runs; the server runs a call as a whole or not at all.
// A passing that an earlier attempt may have stored ("1") and whose field holds its very
// text is left alone: that attempt stored and published it, only its answer was lost.
// KEYS[1] the hash, ARGV[1] the channel, then for each passing its number, its JSON text and
// "1" or "0". Replies two numbers a passing, HSET's reply and PUBLISH's ({-1, -1} for one
// left alone). A key of another type refuses the whole call before it changes anything
// (HSET could fail on nothing else once the call has begun).
constexpr const char* kStoreScript =
    "local kind = redis.call('TYPE', KEYS[1]).ok\n"
    "if kind ~= 'hash' and kind ~= 'none' then\n"
    "  return redis.error_reply('WRONGTYPE Operation against a key holding the wrong kind of value')\n"
    "end\n"
    "local out, n = {}, 0\n"
    "for i = 2, #ARGV, 3 do\n"
    "  local field, text = ARGV[i], ARGV[i + 1]\n"
    "  if ARGV[i + 2] == '1' and redis.call('HGET', KEYS[1], field) == text then\n"
    "    out[n + 1], out[n + 2] = -1, -1\n"
    "  else\n"
    "    out[n + 1] = redis.call('HSET', KEYS[1], field, text)\n"
    "    out[n + 2] = redis.call('PUBLISH', ARGV[1], field)\n"
    "  end\n"
    "  n = n + 2\n"
    "end\n"
    "return out\n";

struct Connection {
  ContextPtr ctx;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};
using ConnectionPtr = std::unique_ptr<Connection>;

bool is_noscript(const CommandResult& r) { return r.error.rfind("NOSCRIPT", 0) == 0; }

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

  // Opens the first connection and loads the store script. A server or account that
  // refuses scripts gets HSET and PUBLISH as two commands, said once in a warning.
  std::optional<std::string> start() {
    auto first = pool_.acquire(timeout_);
    if (!first) return first.error();
    auto loaded = run_command((*first)->ctx.get(), {"SCRIPT", "LOAD", kStoreScript}, config_.password);
    if (loaded.io) {
      first->mark_broken();
      return loaded.error;
    }
    if (loaded.reply && loaded.reply->type == REDIS_REPLY_STRING) {
      script_sha_.assign(loaded.reply->str, loaded.reply->len);
    } else {
      logs::warn(kRedisStoreTarget,
                 "Redis refuses scripts ({}): HSET and PUBLISH go as two commands, and a passing whose answer "
                 "was lost may be published twice",
                 loaded.error);
    }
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

  std::vector<InsertOutcome> insert_many(std::span<const p3::Passing> passings) override {
    return insert_passings(passings, {});
  }

  // The mark remembers that an earlier attempt was sent without an answer: the retry then
  // leaves a passing alone that attempt stored (and published), and a later failure still
  // says the passing may be stored.
  std::vector<InsertOutcome> insert_items(std::span<StoreItem> items) override {
    std::vector<p3::Passing> passings;
    std::vector<bool> sent_before;
    passings.reserve(items.size());
    sent_before.reserve(items.size());
    for (const auto& item : items) {
      passings.push_back(item.passing);
      sent_before.push_back(item.mark == kSentMark);
    }
    auto outcomes = insert_passings(passings, sent_before);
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
  // Pipelined, a chunk at a time. With the store script, one EVALSHA for up to
  // kPassingsPerScript passings stores and publishes them. Without, first the HSET of every passing of the chunk, then the
  // PUBLISH of every passing whose HSET the server took, in order. Either way a passing
  // refused by HSET is not published, as when storing one by one. `sent_before` (empty:
  // none) names the passings an earlier attempt sent without an answer.
  std::vector<InsertOutcome> insert_passings(std::span<const p3::Passing> passings,
                                             const std::vector<bool>& sent_before) {
    std::vector<InsertOutcome> outcomes(passings.size());
    for (std::size_t pos = 0; pos < passings.size(); pos += kPipelineChunk) {
      const std::size_t n = std::min(kPipelineChunk, passings.size() - pos);
      std::vector<bool> chunk_sent;
      if (!sent_before.empty()) {
        chunk_sent.assign(sent_before.begin() + static_cast<std::ptrdiff_t>(pos),
                          sent_before.begin() + static_cast<std::ptrdiff_t>(pos + n));
      }
      if (!insert_chunk(passings.subspan(pos, n), chunk_sent, std::span(outcomes).subspan(pos, n))) {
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

  bool still_open(Connection& c) {
    if (c.ctx->err) return false;
    if (std::chrono::steady_clock::now() - c.last_used < kPingAfterIdle) return true;
    auto pong = run_command(c.ctx.get(), {"PING"});
    return pong.error.empty();
  }

  // Stores one chunk, filling `out`. False when the server became unreachable: every
  // passing from the first one without an answer on is then `unknown` (its command was
  // sent: the server may still carry it out), and so is every earlier one whose PUBLISH did
  // not go out; passings never sent are `unreachable`.
  bool insert_chunk(std::span<const p3::Passing> chunk, const std::vector<bool>& sent_before,
                    std::span<InsertOutcome> out) {
    const bool ok = insert_chunk_on_a_connection(chunk, sent_before, out);
    abort_.set_active(nullptr);
    return ok;
  }

  // One command of a chunk's first round: the store script for passings first..first+count
  // (numbered ones, when the server runs scripts), else HSET for one passing.
  struct Command {
    std::size_t first = 0;
    std::size_t count = 1;
    bool script = false;
  };

  std::vector<Command> commands_for(std::span<const p3::Passing> chunk) const {
    std::vector<Command> commands;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const bool script = !script_sha_.empty() && chunk[i].passing_number.has_value();
      if (script && !commands.empty() && commands.back().script && commands.back().count < kPassingsPerScript &&
          commands.back().first + commands.back().count == i) {
        ++commands.back().count;
      } else {
        commands.push_back({i, 1, script});
      }
    }
    return commands;
  }

  // What became of a command of the first round.
  enum class Step : std::uint8_t { done, noscript, lost };

  bool insert_chunk_on_a_connection(std::span<const p3::Passing> chunk, const std::vector<bool>& sent_before,
                                    std::span<InsertOutcome> out) {
    std::vector<std::string> texts;
    texts.reserve(chunk.size());
    for (const auto& p : chunk) texts.push_back(p3::passing_to_json_text(p));
    const std::vector<Command> commands = commands_for(chunk);
    const auto unreachable = [&](std::size_t from, const std::string& text) {
      for (std::size_t i = from; i < out.size(); ++i) out[i] = {InsertStatus::unreachable, text};
    };
    const auto sent_unanswered = [&](std::size_t from, const std::string& text) {
      for (std::size_t i = from; i < out.size(); ++i) out[i] = {InsertStatus::unknown, text};
    };
    bool sent = false;  // a dead connection took the chunk's commands before this attempt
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

      // EVALSHA, or EVAL with the script's text (which loads it again), or HSET.
      const auto words_of = [&](const Command& c, bool with_text) {
        if (!c.script) return redis_hset_command(kKey, chunk[c.first].passing_number, texts[c.first]);
        std::vector<std::string> words{with_text ? "EVAL" : "EVALSHA", with_text ? kStoreScript : script_sha_, "1",
                                       kKey, kKey};
        for (std::size_t i = c.first; i < c.first + c.count; ++i) {
          const bool again = sent || (!sent_before.empty() && sent_before[i]);
          words.push_back(std::to_string(*chunk[i].passing_number));
          words.push_back(texts[i]);
          words.push_back(again ? "1" : "0");
        }
        return words;
      };
      // HSET's reply of each passing whose HSET ran; published: by the script.
      std::vector<std::optional<std::uint32_t>> hset_replies(chunk.size());
      std::vector<bool> published(chunk.size(), false);
      const auto read_step = [&](const Command& c) {
        auto r = read_reply(ctx, config_.password);
        if (c.script && r.reply && r.reply->type == REDIS_REPLY_ARRAY && r.reply->elements == 2 * c.count) {
          for (std::size_t k = 0; k < c.count; ++k) {
            const std::size_t i = c.first + k;
            const redisReply* stored = r.reply->element[2 * k];
            const redisReply* heard = r.reply->element[2 * k + 1];
            if (stored->type != REDIS_REPLY_INTEGER || heard->type != REDIS_REPLY_INTEGER) {
              logs::debug(kRedisStoreTarget, "HSET failed: {}",
                          stored->type == REDIS_REPLY_ERROR ? std::string(stored->str, stored->len) : "no number");
              out[i] = {InsertStatus::refused, kHsetFailed};
              continue;
            }
            published[i] = true;
            if (stored->integer < 0) {
              logs::debug(kRedisStoreTarget, "Redis insert/publish: passing {} stored by an earlier attempt",
                          *chunk[i].passing_number);
              continue;
            }
            logs::debug(kRedisStoreTarget, "Redis insert/publish: ({}, {})", stored->integer, heard->integer);
            if (stored->integer > 1) out[i] = {InsertStatus::refused, "Redis / not inserted"};
          }
          return Step::done;
        }
        if (c.script && is_noscript(r)) return Step::noscript;
        if (!c.script && (hset_replies[c.first] = as_u32(r))) return Step::done;
        logs::debug(kRedisStoreTarget, "HSET failed: {}", r.error);
        if (r.io) return Step::lost;
        // Refused as a whole: a script call does all or nothing.
        for (std::size_t i = c.first; i < c.first + c.count; ++i) out[i] = {InsertStatus::refused, kHsetFailed};
        return Step::done;
      };
      // The ones stored so far but not published, and all from `from` on, are unknown.
      const auto lost_from = [&](std::size_t from) {
        for (std::size_t j = 0; j < from; ++j) {
          if (hset_replies[j] && !published[j]) out[j] = {InsertStatus::unknown, kPublishFailed};
        }
        sent_unanswered(from, kHsetFailed);
      };

      bool appended = true;
      for (const Command& c : commands) appended = appended && append_command(ctx, words_of(c, false));
      if (!appended) {
        conn->mark_broken();
        unreachable(0, kHsetFailed);
        return false;
      }
      bool retry = false;
      std::vector<const Command*> noscript;
      for (const Command& c : commands) {
        const Step step = read_step(c);
        if (step == Step::noscript) noscript.push_back(&c);
        if (step != Step::lost) continue;
        // A dead connection (server restarted): one from the idle list is replaced by a
        // fresh one and the chunk tried again, each passing as one that may be stored.
        conn->mark_broken();
        if (c.first == 0 && !conn->fresh()) {
          retry = true;
          sent = true;
          break;
        }
        lost_from(c.first);
        return false;
      }
      if (retry) continue;
      // The server lost the script (a restart that kept the data, SCRIPT FLUSH): those calls
      // did nothing and go again with the script's text.
      if (!noscript.empty()) {
        for (const Command* c : noscript) appended = appended && append_command(ctx, words_of(*c, true));
        if (!appended) {
          conn->mark_broken();
          for (const Command* c : noscript) {
            for (std::size_t i = c->first; i < c->first + c->count; ++i) out[i] = {InsertStatus::unknown, kHsetFailed};
          }
          return false;
        }
        for (std::size_t k = 0; k < noscript.size(); ++k) {
          const Command& c = *noscript[k];
          const Step step = read_step(c);
          if (step == Step::noscript) {
            for (std::size_t i = c.first; i < c.first + c.count; ++i) out[i] = {InsertStatus::refused, kHsetFailed};
          }
          if (step != Step::lost) continue;
          conn->mark_broken();
          for (std::size_t j = k; j < noscript.size(); ++j) {
            for (std::size_t i = noscript[j]->first; i < noscript[j]->first + noscript[j]->count; ++i) {
              out[i] = {InsertStatus::unknown, kHsetFailed};
            }
          }
          return false;
        }
      }

      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (hset_replies[i] && !published[i] && !append_command(ctx, redis_publish_command(kKey, chunk[i].passing_number))) {
          conn->mark_broken();
          for (std::size_t j = 0; j < chunk.size(); ++j) {
            if (hset_replies[j] && !published[j]) out[j] = {InsertStatus::unknown, kPublishFailed};
          }
          return false;
        }
      }
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (!hset_replies[i] || published[i]) continue;
        auto publish = read_reply(ctx, config_.password);
        const auto publish_reply = as_u32(publish);
        if (!publish_reply) {
          logs::debug(kRedisStoreTarget, "PUBLISH failed: {}", publish.error);
          if (publish.io) {
            conn->mark_broken();
            for (std::size_t j = i; j < chunk.size(); ++j) {
              if (hset_replies[j] && !published[j]) out[j] = {InsertStatus::unknown, kPublishFailed};
            }
            return false;
          }
          out[i] = {InsertStatus::refused, kPublishFailed};
          continue;
        }
        published[i] = true;
        logs::debug(kRedisStoreTarget, "Redis insert/publish: ({}, {})", *hset_replies[i], *publish_reply);
        if (*hset_replies[i] > 1) out[i] = {InsertStatus::refused, "Redis / not inserted"};
      }
      return true;
    }
  }

  RedisConfig config_;
  std::chrono::milliseconds timeout_;
  std::string script_sha_;  // of the store script; empty when the server refuses scripts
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
