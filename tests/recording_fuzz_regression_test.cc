// The time record's fuzz case in the normal suite: every saved input of the
// frame_time target, and payloads at the edges of what is a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "../fuzz/frame_time_case.h"
#include "support/fuzz_inputs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RecordingFuzzRegressionTest, FrameTimeTakesEverySavedInput) {
  const std::vector<qeltest::FuzzInput> inputs = qeltest::FuzzInputs("frame_time");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(inputs.empty());
  for (const qeltest::FuzzInput& in : inputs) {
    EXPECT_EQ(qelfuzz::FrameTimeCase(in.bytes.data(), in.bytes.size()), "") << in.name;
    // Only names that begin with corpus/ must decode to a record; the other saved inputs need only
    // pass FrameTimeCase, whose empty result means success.
    if (in.name.rfind("corpus/", 0) == 0) {
      EXPECT_TRUE(qelavi::DecodeFrameTime(in.bytes.data(), in.bytes.size()).has_value()) << in.name;
    }
  }
}

TEST(RecordingFuzzRegressionTest, FrameTimeAtTheEdgesOfARecord) {
  Bytes valid(qelavi::kFrameTimeSize);
  // The minimum 64-bit time takes a minus sign and all 19 digits, 9223372036854775808, and the
  // flags 0xFFFF give the letter digits that the upper-case edit needs.
  qelavi::EncodeFrameTime({std::numeric_limits<std::int64_t>::min(), -1, 0xFFFFFFFFu, 0xFFFF},
                          valid.data());
  struct Case {
    const char* what;
    Bytes payload;
    // Whether DecodeFrameTime must return a value; FrameTimeCase must pass either way.
    bool record;
  };
  std::vector<Case> cases = {{"the record", valid, true}};
  // Starts at 0, so the empty payload is covered too, and stays below the full size, so each
  // prefix lacks at least one byte.
  for (std::size_t n = 0; n < qelavi::kFrameTimeSize; n += 7)
    cases.push_back({"cut short", Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n)),
                     false});
  // Bytes after a whole record do not stop it from decoding.
  Bytes longer = valid;
  longer.insert(longer.end(), {1, 2, 3});
  cases.push_back({"in a longer payload", longer, true});
  // Anything but the one form the encoder writes is not a record.
  struct Edit {
    const char* what;
    std::size_t at;
    std::uint8_t byte;
  };
  const Edit edits[] = {{"version 2", 4, '2'},          {"another id", 3, 'm'},
                        {"no sign", 6, '0'},            {"a letter among the digits", 10, 'x'},
                        {"upper-case flags", 59, 'F'},  {"no line end", 63, ' '},
                        {"a binary byte", 30, 0xFF},    {"no separator", 26, '0'}};
  for (const Edit& e : edits) {
    // A fresh copy for each edit, so a rejection comes from that one byte alone.
    Bytes b = valid;
    b[e.at] = e.byte;
    cases.push_back({e.what, b, false});
  }
  Bytes overflow = valid;  // +9999999999999999999 is past 64 bits
  // Offsets 7 to 25 are the 19 digits after the sign at 6; the largest value that fits is
  // 9223372036854775807.
  for (std::size_t i = 7; i < 26; ++i) overflow[i] = '9';
  overflow[6] = '+';
  cases.push_back({"a time past 64 bits", overflow, false});
  for (const Case& c : cases) {
    EXPECT_EQ(qelfuzz::FrameTimeCase(c.payload.data(), c.payload.size()), "") << c.what;
    EXPECT_EQ(qelavi::DecodeFrameTime(c.payload.data(), c.payload.size()).has_value(), c.record)
        << c.what;
  }
}

}  // namespace
