// libFuzzer target: what `qelavi serve` checks in a request (see
// ServeRequestCase). The served directory is made once, under the system's
// temporary directory, and removed when the run ends or stops on an input.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "serve_cases.h"

namespace {

qelfuzz::ServeTree* g_tree;

void RemoveTree() {
  if (!g_tree) return;
  std::error_code ec;
  std::filesystem::remove_all(g_tree->base, ec);
  delete g_tree;
  g_tree = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("qel-serve-fuzz-" + std::to_string(std::random_device{}()));
  g_tree = new qelfuzz::ServeTree(qelfuzz::MakeServeTree(base.string()));
  std::atexit(RemoveTree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = qelfuzz::ServeRequestCase(*g_tree, data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "serve_request_fuzz: %s\n", problem.c_str());
    RemoveTree();
    std::abort();
  }
  return 0;
}
