// libFuzzer target: qelavi's reading of recordings and WAV files, as `info`
// (text and JSON), `verify` and `repair` (dry run, then for real) do it.
// After a repair that reports success the file must read as closed cleanly,
// and a second repair must find nothing to do. The file lives in memory,
// reached through the tool's own Files seam.
#include <cstdio>
#include <cstdlib>

#include "fuzz_cases.h"
#include "recording/avi_file.h"
#include "support/mem_files.h"
#include "tool.h"

namespace {

qelfuzz::Workspace* g_ws;
qeltest::MemFiles* g_files;
// QEL_FUZZ_EVERY_JSON=1 sends every input through the JSON form.
bool g_everyJson = false;

std::string Run(const std::uint8_t* data, std::size_t size) {
  const std::string path = g_ws->Path("input.avi");
  if (!g_ws->Put(path, data, size)) return "";

  qelavi::FileReader r;
  std::string error, why;
  if (!r.Open(path, &error)) return "";
  const qelavi::FileKind kind = qelavi::DetectKind(r, &why);
  bool closedBefore = false;
  if (kind == qelavi::FileKind::kAvi) {
    qelavi::AviFile f;
    if (qelavi::ParseAvi(r, path, &f, &error)) {
      closedBefore = f.closedCleanly;
      (void)qelavi::ExpectedIndex(f);
      (void)qelavi::ComputeMark(r, f, &error);
    }
  } else if (kind == qelavi::FileKind::kWav) {
    qelavi::WavFile w;
    (void)qelavi::ParseWav(r, path, &w, &error);
  }

  qelavi::InfoOptions info;
  info.files = {path};
  qelavi::RunInfo(info);
  // The JSON form costs three times the rest together under the sanitizers;
  // one input in 8, picked by its bytes so that a saved input does the same
  // again, goes through it (the regression suite sends every input).
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (hash % 8 == 0 || g_everyJson) {
    info.json = true;
    qelavi::RunInfo(info);
  }
  qelavi::VerifyOptions verify;
  verify.files = {path};
  qelavi::RunVerify(verify);

  qelavi::RepairOptions repair;
  repair.file = path;
  repair.dryRun = true;
  qelavi::RunRepair(repair);
  repair.dryRun = false;
  repair.mark = size % 2 == 1;
  if (qelavi::RunRepair(repair) != qelavi::kExitOk || kind != qelavi::FileKind::kAvi || closedBefore)
    return "";
  qelavi::FileReader again;
  qelavi::AviFile g;
  if (!again.Open(path, &error) || !qelavi::ParseAvi(again, path, &g, &error))
    return "the repaired file does not parse: " + error;
  if (!g.closedCleanly)
    return "the repaired file is not closed cleanly: " +
           (g.problems.empty() ? std::string("?") : g.problems.front());
  repair.mark = false;
  if (qelavi::RunRepair(repair) != qelavi::kExitOk) return "a second repair failed";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ws = new qelfuzz::Workspace("qelavi", qelfuzz::Workspace::kInMemory);
  g_files = new qeltest::MemFiles(g_ws->memory());
  g_everyJson = std::getenv("QEL_FUZZ_EVERY_JSON") != nullptr;
  std::atexit([] {
    delete g_files;
    delete g_ws;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = Run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "qelavi_parse_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
