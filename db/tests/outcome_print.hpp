#pragma once
// Readable batch outcomes in test failure messages.

#include <ostream>

#include "db/store.hpp"

namespace db {

inline void PrintTo(const InsertOutcome& outcome, std::ostream* os) {
  switch (outcome.status) {
    case InsertStatus::stored: *os << "stored"; break;
    case InsertStatus::refused: *os << "refused"; break;
    case InsertStatus::unreachable: *os << "unreachable"; break;
    case InsertStatus::unknown: *os << "unknown"; break;
  }
  if (!outcome.error.empty()) *os << " (" << outcome.error << ")";
}

}  // namespace db
