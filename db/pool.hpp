#pragma once
// A small blocking connection pool, shared by the MySQL and Redis back ends.
//
// Conn is a movable owner of one client connection (a unique_ptr with the client's free
// function). The pool opens connections on demand up to max_size, hands out the most
// recently used idle one first, and checks an idle connection with `validate` before
// handing it out (a failing one is closed and another taken). A Guard gives its connection
// back when it goes out of scope, or closes it when it was marked broken, which frees the
// slot for a fresh connection. Thread-safe; the pool must outlive its guards.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"

namespace db {

template <class Conn>
class Pool {
 public:
  using Factory = std::function<common::Result<Conn>()>;
  using Validate = std::function<bool(Conn&)>;

  class Guard {
   public:
    Guard(Pool* pool, Conn conn, bool fresh) : pool_(pool), conn_(std::move(conn)), fresh_(fresh) {}
    Guard(Guard&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)),
          fresh_(other.fresh_), broken_(other.broken_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (pool_) pool_->give_back(std::move(conn_), broken_);
    }

    Conn& get() { return conn_; }
    Conn& operator*() { return conn_; }
    auto operator->() { return &*conn_; }
    // Opened by this acquire (not taken from the idle list).
    bool fresh() const { return fresh_; }
    // The connection is closed instead of returned to the pool.
    void mark_broken() { broken_ = true; }

   private:
    Pool* pool_;
    Conn conn_;
    bool fresh_;
    bool broken_ = false;
  };

  // max_size 0 makes every acquire fail; callers refuse it before building a pool.
  Pool(Factory factory, std::size_t max_size, Validate validate = {})
      : factory_(std::move(factory)), validate_(std::move(validate)), max_size_(max_size) {}

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, waiting at most `timeout` for a free slot. The error is the client's
  // text when a new connection can't be opened, or a time-out text.
  common::Result<Guard> acquire(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!idle_.empty()) {
        Conn conn = std::move(idle_.back());
        idle_.pop_back();
        if (!validate_) return Guard(this, std::move(conn), false);
        lock.unlock();
        const bool good = validate_(conn);
        if (good) return Guard(this, std::move(conn), false);
        { Conn dropped = std::move(conn); }
        lock.lock();
        --open_;
      }
      if (open_ < max_size_) {
        ++open_;
        lock.unlock();
        auto made = factory_();
        if (!made) {
          lock.lock();
          --open_;
          cv_.notify_one();
          return common::make_error(made.error());
        }
        return Guard(this, std::move(*made), true);
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= max_size_) {
        return common::make_error(fmt::format(
            "timed out after {} ms waiting for a free database connection", timeout.count()));
      }
    }
  }

  std::size_t open_count() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  void give_back(Conn conn, bool broken) {
    {
      std::lock_guard lock(mutex_);
      if (broken) {
        --open_;
      } else {
        idle_.push_back(std::move(conn));
      }
    }
    cv_.notify_one();
    // A broken connection is closed here, outside the lock.
  }

  Factory factory_;
  Validate validate_;
  const std::size_t max_size_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  std::size_t open_ = 0;
};

}  // namespace db
