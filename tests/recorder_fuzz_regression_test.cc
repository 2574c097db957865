// The recorder config's fuzz case in the normal suite: every saved input of
// the recorder_config target goes through the same checks
// (fuzz/recorder_cases.h), and the seeds are accepted or refused as their
// names say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fuzz/recorder_cases.h"
#include "support/fuzz_inputs.h"

namespace {

TEST(RecorderFuzzRegressionTest, ConfigLoaderTakesEverySavedInput) {
  const std::vector<qeltest::FuzzInput> inputs = qeltest::FuzzInputs("recorder_config");
  ASSERT_FALSE(inputs.empty());
  struct Seed {
    const char* name;
    bool accepted;
    std::size_t cameras;
  };
  const Seed kSeeds[] = {{"corpus/two_cameras.toml", true, 2},
                         {"corpus/status_file.toml", true, 1},
                         {"corpus/mistakes.toml", false, 0},
                         {"corpus/not_toml.toml", false, 0}};
  std::size_t seen = 0;
  for (const qeltest::FuzzInput& in : inputs) {
    EXPECT_EQ(qelfuzz::RecorderConfigCase(in.bytes.data(), in.bytes.size()), "") << in.name;
    for (const Seed& s : kSeeds) {
      if (in.name != s.name) continue;
      ++seen;
      qelavi::recorder::Config cfg;
      std::vector<std::string> errors;
      EXPECT_EQ(qelavi::recorder::ParseConfig(std::string(in.bytes.begin(), in.bytes.end()),
                                              "rec.toml", &cfg, &errors),
                s.accepted)
          << in.name;
      if (s.accepted) EXPECT_EQ(cfg.cameras.size(), s.cameras) << in.name;
    }
  }
  EXPECT_EQ(seen, std::size(kSeeds));
}

}  // namespace
