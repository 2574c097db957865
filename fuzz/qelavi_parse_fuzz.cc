// libFuzzer target: qelavi's reading of recordings and WAV files, as `info`
// (text and JSON) and `verify` do it (qelavi_repair_fuzz.cc repairs the same
// inputs). The file lives in memory, reached through the tool's own Files
// seam.
#include <cstdlib>

#include "qelavi_cases.h"

namespace {

qelfuzz::QelaviFiles* g_files;
// QEL_FUZZ_EVERY_JSON=1 sends every input through the JSON form.
bool g_everyJson = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_files = new qelfuzz::QelaviFiles("qelavi");
  g_everyJson = std::getenv("QEL_FUZZ_EVERY_JSON") != nullptr;
  std::atexit([] { delete g_files; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qelfuzz::ReadAsQelavi(g_files, data, size, g_everyJson);
  return 0;
}
