// libFuzzer target: the live reader copies KEYLIST and DATAINDEX segments of
// arbitrary sizes and contents (see LiveIndexCase for the input layout) and
// reads a real recording through them.
#include <cstdio>
#include <cstdlib>

#include "fuzz_cases.h"

namespace {
qelfuzz::Workspace* g_ws;
qelfuzz::LiveIndexCase* g_case;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ws = new qelfuzz::Workspace("live");
  g_case = new qelfuzz::LiveIndexCase(g_ws);
  std::atexit([] {
    delete g_case;
    delete g_ws;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = g_case->Run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "live_index_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
