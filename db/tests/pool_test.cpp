#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct FakeConn {
  int id = 0;
  bool alive = true;
};
using ConnPtr = std::unique_ptr<FakeConn>;

struct Factory {
  int made = 0;
  bool fail = false;
  common::Result<ConnPtr> operator()() {
    if (fail) return common::make_error("server unreachable");
    auto c = std::make_unique<FakeConn>();
    c->id = ++made;
    return c;
  }
};

TEST(Pool, ReusesIdleConnectionsAndHonoursTheMaximum) {
  Factory f;
  db::Pool<ConnPtr> pool([&] { return f(); }, 2);
  {
    auto a = pool.acquire(1s);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->fresh());
    auto b = pool.acquire(1s);
    ASSERT_TRUE(b);
    EXPECT_EQ(f.made, 2);
    auto c = pool.acquire(50ms);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("timed out"), std::string::npos);
  }
  auto again = pool.acquire(1s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh());
  EXPECT_EQ(f.made, 2);
}

TEST(Pool, WaiterGetsAConnectionGivenBack) {
  Factory f;
  db::Pool<ConnPtr> pool([&] { return f(); }, 1);
  auto first = pool.acquire(1s);
  ASSERT_TRUE(first);
  auto held = std::make_unique<db::Pool<ConnPtr>::Guard>(std::move(first).value());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  auto waited = pool.acquire(10s);
  releaser.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->get()->id, 1);
}

TEST(Pool, BrokenAndInvalidConnectionsAreReplaced) {
  Factory f;
  db::Pool<ConnPtr> pool([&] { return f(); }, 1, [](ConnPtr& c) { return c->alive; });
  {
    auto a = pool.acquire(1s);
    a->mark_broken();
  }
  EXPECT_EQ(pool.open_count(), 0u);
  {
    auto b = pool.acquire(1s);
    EXPECT_EQ(b->get()->id, 2);
    b->get()->alive = false;  // dies while idle
  }
  auto c = pool.acquire(1s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get()->id, 3);
  EXPECT_EQ(pool.open_count(), 1u);
}

TEST(Pool, FactoryFailureIsReportedAndFreesTheSlot) {
  Factory f;
  f.fail = true;
  db::Pool<ConnPtr> pool([&] { return f(); }, 1);
  auto a = pool.acquire(1s);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "server unreachable");
  f.fail = false;
  EXPECT_TRUE(pool.acquire(1s));
}

}  // namespace
