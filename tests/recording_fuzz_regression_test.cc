// The time record's fuzz case in the normal suite: every saved input of the
// frame_time target, and payloads at the edges of what is a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "../fuzz/tool_cases.h"
#include "fuzz_inputs.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RecordingFuzzRegressionTest, FrameTimeTakesEverySavedInput) {
  const std::vector<qeltest::FuzzInput> inputs = qeltest::FuzzInputs("frame_time");
  ASSERT_FALSE(inputs.empty());
  for (const qeltest::FuzzInput& in : inputs) {
    EXPECT_EQ(qelfuzz::FrameTimeCase(in.bytes.data(), in.bytes.size()), "") << in.name;
    if (in.name.rfind("corpus/", 0) == 0) {
      EXPECT_TRUE(qelavi::DecodeFrameTime(in.bytes.data(), in.bytes.size()).has_value()) << in.name;
    }
  }
}

TEST(RecordingFuzzRegressionTest, FrameTimeAtTheEdgesOfARecord) {
  Bytes valid(qelavi::kFrameTimeSize);
  qelavi::EncodeFrameTime({std::numeric_limits<std::int64_t>::min(), -1, 0xFFFFFFFFu, 0xFFFF},
                          valid.data());
  struct Case {
    const char* what;
    Bytes payload;
    bool record;
  };
  std::vector<Case> cases = {{"the record", valid, true}};
  for (std::size_t n = 0; n < qelavi::kFrameTimeSize; n += 7)
    cases.push_back({"cut short", Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n)),
                     false});
  Bytes longer = valid;
  longer.insert(longer.end(), {1, 2, 3});
  cases.push_back({"in a longer payload", longer, true});
  Bytes version = valid;
  version[4] = 2;
  cases.push_back({"version 2", version, false});
  version[4] = 0;
  version[5] = 1;
  cases.push_back({"version 256", version, false});
  Bytes id = valid;
  id[3] = 'm';
  cases.push_back({"another id", id, false});
  Bytes reserved = valid;
  reserved[30] = 0x7F;
  cases.push_back({"reserved word set", reserved, true});
  for (const Case& c : cases) {
    EXPECT_EQ(qelfuzz::FrameTimeCase(c.payload.data(), c.payload.size()), "") << c.what;
    EXPECT_EQ(qelavi::DecodeFrameTime(c.payload.data(), c.payload.size()).has_value(), c.record)
        << c.what;
  }
}

}  // namespace
