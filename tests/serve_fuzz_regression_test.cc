// `qelavi serve`'s request checks in the normal suite: every saved input of
// the serve_request target goes through the same checks (fuzz/serve_cases.h)
// over a served directory made here, and the seeds and the times that once
// stopped the target get the answers their names say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fuzz/serve_cases.h"
#include "support/fuzz_inputs.h"
#include "support/test_env.h"

namespace {

using qelavi::serve::PathVerdict;

class ServeFuzzRegressionTest : public qeltest::QelTest {};

TEST_F(ServeFuzzRegressionTest, RequestChecksTakeEverySavedInput) {
  const qelfuzz::ServeTree tree = qelfuzz::MakeServeTree(Dir());
  const std::vector<qeltest::FuzzInput> inputs = qeltest::FuzzInputs("serve_request");
  ASSERT_FALSE(inputs.empty());
  for (const qeltest::FuzzInput& in : inputs)
    EXPECT_EQ(qelfuzz::ServeRequestCase(tree, in.bytes.data(), in.bytes.size()), "") << in.name;

  // What the first line of each seed resolves to.
  struct Seed {
    const char* name;
    PathVerdict verdict;
    const char* file;  // for kOk, under the directory
  };
  const Seed kSeeds[] = {{"corpus/inside.txt", PathVerdict::kOk, "/sub/b.avi"},
                         {"corpus/link_in.txt", PathVerdict::kForbidden, ""},
                         {"corpus/climbs.txt", PathVerdict::kForbidden, ""},
                         {"corpus/link_out.txt", PathVerdict::kForbidden, ""},
                         {"corpus/backslashes.txt", PathVerdict::kForbidden, ""}};
  std::size_t seen = 0;
  for (const Seed& s : kSeeds)
    for (const qeltest::FuzzInput& in : inputs) {
      if (in.name != s.name) continue;
      ++seen;
      const std::string text(in.bytes.begin(), in.bytes.end());
      std::string out;
      EXPECT_EQ(qelavi::serve::ResolveUnder(tree.root, text.substr(0, text.find('\n')), &out),
                s.verdict)
          << s.name;
      if (s.verdict == PathVerdict::kOk) EXPECT_EQ(out, tree.root + s.file) << s.name;
    }
  EXPECT_EQ(seen, std::size(kSeeds));
}

// Seconds since 1970 so many that their microseconds pass 64 bits are
// refused, not wrapped; the largest taken still prints.
TEST_F(ServeFuzzRegressionTest, TimesInSecondsStayWithin64Bits) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"9000000000000", true},     {"9000000000000.999999", true},
                        {"9000000000001", false},    {"9999999999999", false},
                        {"40000391841668", false},   {"00040000391841668", false},
                        {"99999999999999999999", false}};
  for (const Case& c : cases) {
    auto us = qelavi::serve::ParseTimeUs(c.text);
    EXPECT_EQ(us.has_value(), c.ok) << c.text;
    if (us) {
      EXPECT_GT(*us, 0) << c.text;
      EXPECT_FALSE(qelavi::serve::FormatTimeUs(*us).empty()) << c.text;
    }
  }
}

}  // namespace
