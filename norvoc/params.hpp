#pragma once
// The parsed settings of a decoder converter.

#include <cstdint>
#include <optional>
#include <string>

namespace norvoc {

struct NorvoWebSocket {
  std::uint16_t port = 0;  // TCP port the WebSocket server listens on
  bool operator==(const NorvoWebSocket&) const = default;
};

struct UdpBroadcast {
  std::uint16_t port = 0;  // UDP port the passings are broadcast to
  bool operator==(const UdpBroadcast&) const = default;
};

struct Params {
  bool autoconnect = false;
  std::optional<std::string> db_url;
  std::optional<NorvoWebSocket> websocket;
  std::optional<UdpBroadcast> udp_broadcast;
  std::string interface_name;         // host, address or serial port; empty with autoconnect
  std::uint16_t decoder_port = 0;
  std::uint32_t timeout_ms = 0;       // decoder connection time-out
  bool query_db_on_startup = false;
  bool request_passings = false;
  bool time_sync_utc = false;
  bool time_sync = false;
  std::uint8_t db_connection_pool_size_max = 10;
  std::uint32_t db_connection_timeout_ms = 1000;
  bool prochip_use_v1 = false;
  bool reset_before_use = false;
  std::optional<std::string> rr_file;

  bool operator==(const Params&) const = default;
};

}  // namespace norvoc
