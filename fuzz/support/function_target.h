// The libFuzzer entry point of a target whose whole work is one function of
// the input (fuzz/*_case.h): a problem it reports aborts the run, so
// libFuzzer keeps the input.
#ifndef QEL_FUZZ_SUPPORT_FUNCTION_TARGET_H_
#define QEL_FUZZ_SUPPORT_FUNCTION_TARGET_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define QELFUZZ_FUNCTION_TARGET(function, targetName)                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    const std::string problem = function(data, size);                              \
    if (!problem.empty()) {                                                        \
      std::fprintf(stderr, "%s: %s\n", targetName, problem.c_str());             \
      std::abort();                                                                \
    }                                                                              \
    return 0;                                                                      \
  }

#endif  // QEL_FUZZ_SUPPORT_FUNCTION_TARGET_H_
