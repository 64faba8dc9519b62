#pragma once
// Waits for a record that another thread writes after the event the test observed.

#include <chrono>
#include <string_view>
#include <thread>

#include "logs/log.hpp"

namespace port::testing {

inline bool wait_for_record(const logs::Capture& cap, std::string_view text, std::string_view target = {},
                            std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!cap.contains(text, target)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace port::testing
