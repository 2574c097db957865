// The two libFuzzer entry points of a library target whose whole work is one
// case (fuzz/*_case.h).
#ifndef QEL_FUZZ_SUPPORT_CASE_TARGET_H_
#define QEL_FUZZ_SUPPORT_CASE_TARGET_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

// The two libFuzzer entry points of a target whose whole work is one case: the
// workspace (in memory) and the case are built once and live for the run, and a problem
// the case reports aborts it, so libFuzzer keeps the input that showed it.
#define QELFUZZ_CASE_TARGET(CaseType, workspaceName, targetName)                 \
  namespace {                                                                    \
  qelfuzz::Workspace* g_ws;                                                      \
  CaseType* g_case;                                                              \
  }                                                                              \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                           \
    g_ws = new qelfuzz::Workspace(workspaceName, qelfuzz::Workspace::kInMemory);  \
    g_case = new CaseType(g_ws);                                                 \
    std::atexit([] {                                                             \
      delete g_case;                                                             \
      delete g_ws;                                                               \
    });                                                                          \
    return 0;                                                                    \
  }                                                                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    const std::string problem = g_case->Run(data, size);                         \
    if (!problem.empty()) {                                                      \
      std::fprintf(stderr, "%s: %s\n", targetName, problem.c_str());           \
      std::abort();                                                              \
    }                                                                            \
    return 0;                                                                    \
  }

#endif  // QEL_FUZZ_SUPPORT_CASE_TARGET_H_
