// The saved inputs of a fuzz target, for the regression suite: every input
// the target ever stopped on (fuzz/regressions/<target>/), then its seeds
// (fuzz/corpus/<target>/), each named "regressions/<file>" or "corpus/<file>".
#ifndef QEL_TESTS_FUZZ_INPUTS_H_
#define QEL_TESTS_FUZZ_INPUTS_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qeltest {

struct FuzzInput {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

inline std::vector<FuzzInput> FuzzInputs(const std::string& target) {
  namespace fs = std::filesystem;
  std::vector<FuzzInput> out;
  for (const char* kind : {"regressions", "corpus"}) {
    const fs::path dir = fs::path(QEL_SOURCE_DIR) / "fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files)
      out.push_back({std::string(kind) + "/" + f.filename().string(), ReadFileBytes(f.string())});
  }
  return out;
}

}  // namespace qeltest

#endif  // QEL_TESTS_FUZZ_INPUTS_H_
