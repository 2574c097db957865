// libFuzzer target: what `qelavi serve` checks in a request (see
// ServeRequestCase). The served directory is made once, under the system's
// temporary directory, and removed when the run ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "serve_cases.h"

namespace {

struct Tree {
  qelfuzz::ServeTree tree;
  Tree() {
    const auto base = std::filesystem::temp_directory_path() /
                      ("qel-serve-fuzz-" + std::to_string(std::random_device{}()));
    tree = qelfuzz::MakeServeTree(base.string());
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(tree.base, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Tree t;
  const std::string problem = qelfuzz::ServeRequestCase(t.tree, data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "serve_request_fuzz: %s\n", problem.c_str());
    std::error_code ec;
    std::filesystem::remove_all(t.tree.base, ec);
    std::abort();
  }
  return 0;
}
