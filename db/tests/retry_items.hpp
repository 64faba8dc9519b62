#pragma once
// For the store tests: items offered again as the database task offers them, marks kept.

#include <chrono>
#include <thread>
#include <vector>

#include "db/store.hpp"

namespace db_test {

inline std::vector<db::StoreItem> as_items(const std::vector<p3::Passing>& passings) {
  std::vector<db::StoreItem> items;
  for (const auto& p : passings) items.push_back({p, {}});
  return items;
}

// Offers the items not stored yet again, marks kept, until none is left without an answer
// (a client that lost its server waits a few seconds before it tries it again), for at most
// a minute; the last outcome of each.
inline std::vector<db::InsertOutcome> store_until_reached(db::PassingStore& store, std::vector<db::StoreItem>& items) {
  std::vector<db::InsertOutcome> outcomes(items.size(), {db::InsertStatus::unreachable, "not tried"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::size_t> left;
    std::vector<db::StoreItem> again;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (outcomes[i].status == db::InsertStatus::unreachable || outcomes[i].status == db::InsertStatus::unknown) {
        left.push_back(i);
        again.push_back(items[i]);
      }
    }
    if (left.empty()) break;
    const auto got = store.insert_items(again);
    for (std::size_t j = 0; j < left.size(); ++j) {
      outcomes[left[j]] = got[j];
      items[left[j]].mark = again[j].mark;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return outcomes;
}

}  // namespace db_test
