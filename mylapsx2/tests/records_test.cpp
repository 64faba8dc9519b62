// The record readers, on records whose bytes outside the fields are all 0xFF, so a reader
// that takes a neighbouring byte or reads past a field's width shows.
#include "mylapsx2/records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mylapsx2/testing/fake_sdk.hpp"

namespace mylapsx2 {
namespace {

using fake::FakePassing;
using fake::FakeTrigger;

TEST(Records, PassingFieldsAtTheirOffsets) {
  FakePassing p;
  p.time_us = 0x0102030405060708ull;
  p.number = 4294967295u;
  p.loop_value = 0x11223344u;
  p.transponder_id = 7;
  p.flags = 262144;
  p.strength = 65535;
  const auto bytes = fake::passing_record_bytes(p);
  const X2PassingRecord r = read_passing_record(bytes.data());
  EXPECT_EQ(r.time_us, p.time_us);
  EXPECT_EQ(r.number, 4294967295u);
  EXPECT_EQ(r.loop_value, 0x11223344u);
  EXPECT_EQ(r.transponder_id, 7u);
  EXPECT_EQ(r.flags, 262144u);
  EXPECT_EQ(r.strength, 65535);

  FakePassing zeros;
  const X2PassingRecord z = read_passing_record(fake::passing_record_bytes(zeros).data());
  EXPECT_EQ(z.time_us, 0u);
  EXPECT_EQ(z.number, 0u);
  EXPECT_EQ(z.loop_value, 0u);
  EXPECT_EQ(z.transponder_id, 0u);
  EXPECT_EQ(z.flags, 0u);
  EXPECT_EQ(z.strength, 0);
}

TEST(Records, PassingAtAnOddAddressIsRead) {
  FakePassing p;
  p.number = 42;
  p.transponder_id = 9;
  const auto bytes = fake::passing_record_bytes(p);
  std::vector<std::uint8_t> shifted(bytes.size() + 1, 0xFF);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  const X2PassingRecord r = read_passing_record(shifted.data() + 1);
  EXPECT_EQ(r.number, 42u);
  EXPECT_EQ(r.transponder_id, 9u);
}

TEST(Records, TriggerFieldsAtTheirOffsets) {
  for (const std::uint8_t offset : {std::uint8_t{0}, std::uint8_t{8}, std::uint8_t{255}}) {
    FakeTrigger t;
    t.time_us = 1'700'000'000'123'456ull;
    t.number = 5;
    t.loop_value = 0;
    t.transponder_id = 4294967295u;
    t.utc_offset = offset;
    const X2TriggerRecord r = read_trigger_record(fake::trigger_record_bytes(t).data());
    EXPECT_EQ(r.time_us, t.time_us);
    EXPECT_EQ(r.number, 5u);
    EXPECT_EQ(r.loop_value, 0u);
    EXPECT_EQ(r.transponder_id, 4294967295u);
    EXPECT_EQ(r.utc_offset, offset);
  }
}

TEST(Records, OffsetsInSeconds) {
  EXPECT_EQ(passing_offset_seconds(262144), 3600);   // only bit 18: 4 quarters
  EXPECT_EQ(passing_offset_seconds(0xFF00FFFFu), 0);  // other bits don't count
  EXPECT_EQ(passing_offset_seconds(0x00FF0000u), 255 * 900);
  EXPECT_EQ(trigger_offset_seconds(8), 7200);
  EXPECT_EQ(trigger_offset_seconds(0), 0);
}

TEST(Records, ApplianceTextsAreBoundedByTheirFields) {
  // Texts that fill their whole field have no NUL: each ends at its field's end, not in the
  // next field or the 0xFF bytes.
  const std::string release(32, 'r');
  const std::string setup(64, 's');
  const std::string zone(64, 'z');
  auto bytes = fake::appliance_info_bytes(0x01020304, release, setup, zone, 2);
  const X2ApplianceInfo a = read_appliance_info(bytes.data());
  EXPECT_EQ(a.server_version, 0x01020304u);
  EXPECT_EQ(a.release, release);
  EXPECT_EQ(a.system_setup, setup);
  EXPECT_EQ(a.timezone, zone);
  EXPECT_EQ(a.server_kind, 2);

  const X2ApplianceInfo b =
      read_appliance_info(fake::appliance_info_bytes(7, "1.2", "", "UTC", 0).data());
  EXPECT_EQ(b.release, "1.2");
  EXPECT_EQ(b.system_setup, "");
  EXPECT_EQ(b.timezone, "UTC");
  EXPECT_EQ(b.server_kind, 0);
}

TEST(Records, TransponderName) {
  EXPECT_EQ(read_transponder_name(fake::transponder_record_bytes("Anna").data()), "Anna");
  EXPECT_EQ(read_transponder_name(fake::transponder_record_bytes("").data()), "");
  // Sixteen bytes without a NUL: all sixteen, nothing of the 0xFF bytes after them.
  EXPECT_EQ(read_transponder_name(fake::transponder_record_bytes("ABCDEFGHIJKLMNOP").data()),
            "ABCDEFGHIJKLMNOP");
}

TEST(Records, ServerKindTexts) {
  EXPECT_STREQ(server_kind_text(0), "X2ProServer");
  EXPECT_STREQ(server_kind_text(1), "X2Server");
  EXPECT_STREQ(server_kind_text(2), "Unknown");
  EXPECT_STREQ(server_kind_text(255), "Unknown");
}

}  // namespace
}  // namespace mylapsx2
