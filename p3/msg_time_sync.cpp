/*
 * Builds the time sync frame: opens it, appends the seconds and finishes it.
 */
#include "p3/msg_time_sync.hpp"

#include "p3/helpers.hpp"

namespace p3 {

std::vector<std::uint8_t> time_sync_frame(std::uint32_t seconds) {
  auto f = begin_frame(kTorTimeSync, 0x0000);
  append_field_u32(f, 0x03, seconds);
  return finish_frame(std::move(f));
}

}  // namespace p3
