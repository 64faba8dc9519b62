#pragma once
// The fake SDK's script as text, for the shared-library form: the library reads the file
// named by NORVOC_X2_FAKE_SCRIPT on its first call and appends every call, one a line, to
// the file named by NORVOC_X2_FAKE_CALLS. One item a line; "#" starts a comment:
//
//   fail sdk_alloc | fail mta_alloc | fail verify | fail eventdata_alloc N | fail subscribe N
//   utc MICROS            mac HEX            idle_ms N          name TRANSPONDER TEXT
//   pump N connect FLAG
//   pump N state STATE
//   pump N passing HANDLE KIND NUMBER TRANSPONDER LOOP TIME_US FLAGS STRENGTH
//   pump N trigger HANDLE KIND NUMBER TRANSPONDER LOOP TIME_US UTC_OFFSET
//   pump N wait_file PATH
//
// Several passing (or trigger) lines of one pump call in a row form one batch.

#include <string>

#include "mylapsx2/testing/fake_sdk.hpp"

namespace mylapsx2::fake {

// Throws std::invalid_argument naming the line it can't read.
FakeScript parse_script(const std::string& text);

}  // namespace mylapsx2::fake
