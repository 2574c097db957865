// libFuzzer target: qelavi's `repair` of recordings, a dry run and then for
// real; after a repair that reports success the file must read as closed
// cleanly, and a second repair must find nothing to do (qelavi_parse_fuzz.cc
// reads the same inputs as `info` and `verify`). The file lives in memory,
// reached through the tool's own Files seam.
#include <cstdio>
#include <cstdlib>

#include "qelavi_cases.h"

namespace {

qelfuzz::QelaviFiles* g_files;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_files = new qelfuzz::QelaviFiles("qelavi-repair");
  std::atexit([] { delete g_files; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = qelfuzz::RepairAsQelavi(g_files, data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "qelavi_repair_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
