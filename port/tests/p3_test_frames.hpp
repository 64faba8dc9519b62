#pragma once
// P3 frames a fake decoder sends in tests, built with the frame builders.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p3/helpers.hpp"
#include "p3/lib.hpp"
#include "port/parser.hpp"

namespace port::testing {

// The P3 parser the converters use, with a stream of its own.
inline port::Parser p3_parser() {
  return [stream = std::make_shared<p3::P3Stream>()](std::vector<std::uint8_t> bytes) {
    return p3::process_p3_stream(*stream, bytes);
  };
}

// A passing record: number, transponder and the time 2023-11-14 22:13:20.123 + number ms.
inline std::vector<std::uint8_t> passing_frame(std::uint32_t number, std::uint32_t transponder) {
  auto f = p3::begin_frame(p3::kTorPassing, 0);
  p3::append_field_u32(f, 0x01, number);
  p3::append_field_u32(f, 0x03, transponder);
  p3::append_field_u64(f, 0x04, 1'700'000'000'123'000ull + number * 1000ull);
  p3::append_field_u32(f, 0x81, 0x000A87E5);
  return p3::finish_frame(std::move(f));
}

// A request: the record type with one field of LEN 0.
inline std::vector<std::uint8_t> request_frame(std::uint16_t tor) {
  auto f = p3::begin_frame(tor, 0);
  p3::append_empty_field(f, 0x01);
  return p3::finish_frame(std::move(f));
}

inline std::vector<std::uint8_t> version_request() { return request_frame(p3::kTorVersion); }
inline std::vector<std::uint8_t> time_request() { return request_frame(p3::kTorTime); }

inline std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace port::testing
