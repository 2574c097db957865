// libFuzzer target: the older writer continues whatever file it is given,
// appends frames and closes it.
#include <cstdio>
#include <cstdlib>

#include "fuzz_cases.h"

namespace {
qelfuzz::Workspace* g_ws;
qelfuzz::LegacyContinueCase* g_case;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ws = new qelfuzz::Workspace("continue");
  g_case = new qelfuzz::LegacyContinueCase(g_ws);
  std::atexit([] {
    delete g_case;
    delete g_ws;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = g_case->Run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "legacy_continue_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
