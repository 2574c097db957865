// libFuzzer target: the live reader opens a file whose writer published an
// empty live index, so every query builds the index by scanning the file.
#include <cstdio>
#include <cstdlib>

#include "fuzz_cases.h"

namespace {
qelfuzz::Workspace* g_ws;
qelfuzz::ReaderScanCase* g_case;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ws = new qelfuzz::Workspace("scan");
  g_case = new qelfuzz::ReaderScanCase(g_ws);
  std::atexit([] {
    delete g_case;
    delete g_ws;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = g_case->Run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "reader_scan_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
