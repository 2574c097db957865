// libFuzzer target: what `qelavi serve` checks in a request (see
// ServeRequestCase). The served directory is made once, under the system's
// temporary directory, and removed when the run ends or stops on an input;
// the token file it writes for most inputs goes to /dev/shm when there is
// one (a file cut short and written again on the disk is flushed each time).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "serve_cases.h"

namespace {

qelfuzz::ServeTree* g_tree;
std::string g_tokenDir;

void RemoveTree() {
  if (!g_tree) return;
  std::error_code ec;
  std::filesystem::remove_all(g_tree->base, ec);
  if (!g_tokenDir.empty()) std::filesystem::remove_all(g_tokenDir, ec);
  delete g_tree;
  g_tree = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string name = "qel-serve-fuzz-" + std::to_string(std::random_device{}());
  const auto base = std::filesystem::temp_directory_path() / name;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) &&
      std::filesystem::create_directory("/dev/shm/" + name, ec))
    g_tokenDir = "/dev/shm/" + name;
  g_tree = new qelfuzz::ServeTree(qelfuzz::MakeServeTree(base.string(), g_tokenDir));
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
