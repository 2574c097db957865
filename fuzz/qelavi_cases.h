// The bodies of the two qelavi targets, which share their seeds: reading a
// recording or WAV file as `info` (text and JSON) and `verify` do it
// (qelavi_parse_fuzz.cc), and repairing it (qelavi_repair_fuzz.cc). The file
// lives in memory, reached through the tool's own Files seam; crashes, leaks
// and undefined behaviour are the sanitizers' part.
#ifndef QEL_FUZZ_QELAVI_CASES_H_
#define QEL_FUZZ_QELAVI_CASES_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording/avi_file.h"
#include "support/harness.h"
#include "support/mem_files.h"
#include "support/messages.h"
#include "tool.h"

namespace qelfuzz {

// Files in memory for the whole process, installed as the tool's Files.
class QelaviFiles {
 public:
  explicit QelaviFiles(const std::string& tag)
      : ws_(tag, Workspace::kInMemory), files_(ws_.memory()), path_(ws_.Path("input.avi")) {}
  const std::string& path() const { return path_; }
  bool Put(const std::uint8_t* data, std::size_t size) { return ws_.Put(path_, data, size); }

 private:
  Workspace ws_;
  qeltest::MemFiles files_;
  std::string path_;
};

// FNV-1a of the input. Left out of the coverage: its comparisons, one per
// byte, say nothing of the tool and cost more than a parse of the file.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
inline std::uint32_t InputHash(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

// The input read as the harness, `info`, `info --json` and `verify` read
// it. One input in 8 (picked by its bytes, so that a saved input does the
// same again) goes through the JSON form, which costs as much again as the
// rest under the sanitizers; everyJson sends them all (the regression suite
// sends every input).
inline void ReadAsQelavi(QelaviFiles* files, const std::uint8_t* data, std::size_t size,
                         bool everyJson) {
  const std::string& path = files->path();
  if (!files->Put(data, size)) return;

  qelavi::FileReader r;
  std::string error, why;
  if (!r.Open(path, &error)) return;
  // The recording's index and mark as a close or a repair would write them,
  // whatever the file holds (info and verify below parse it again, and read
  // a WAV file as this would).
  if (qelavi::DetectKind(r, &why) == qelavi::FileKind::kAvi) {
    qelavi::AviFile f;
    if (qelavi::ParseAvi(r, path, &f, &error)) {
      (void)qelavi::ExpectedIndex(f);
      (void)qelavi::ComputeMark(r, f, &error);
    }
    // The header and idx1 alone, as a listing reads them.
    qelavi::AviFile head;
    (void)qelavi::ParseAviHeader(r, path, &head, &error);
  }

  qelavi::InfoOptions info;
  info.files = {path};
  qelavi::RunInfo(info);
  if (InputHash(data, size) % 8 == 0 || everyJson) {
    info.json = true;
    qelavi::RunInfo(info);
  }
  qelavi::VerifyOptions verify;
  verify.files = {path};
  qelavi::RunVerify(verify);
}

// `repair` of the input, a dry run and then for real (with the mark for
// inputs of odd size). After a repair that reports success on a recording
// that was not closed cleanly, the file must read as closed cleanly and a
// second repair must succeed. "" when that held, else what failed.
inline std::string RepairAsQelavi(QelaviFiles* files, const std::uint8_t* data, std::size_t size) {
  const std::string& path = files->path();
  if (!files->Put(data, size)) return "";

  qelavi::FileKind kind = qelavi::FileKind::kUnknown;
  bool closedBefore = false;
  {
    qelavi::FileReader r;
    std::string error, why;
    if (!r.Open(path, &error)) return "";
    kind = qelavi::DetectKind(r, &why);
    qelavi::AviFile f;
    if (kind == qelavi::FileKind::kAvi && qelavi::ParseAvi(r, path, &f, &error))
      closedBefore = f.closedCleanly;
  }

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
  std::string error;
  if (!again.Open(path, &error) || !qelavi::ParseAvi(again, path, &g, &error))
    return "the repaired file does not parse: " + error;
  if (!g.closedCleanly)
    return "the repaired file is not closed cleanly: " +
           (g.problems.empty() ? std::string("?") : g.problems.front());
  repair.mark = false;
  if (qelavi::RunRepair(repair) != qelavi::kExitOk) return "a second repair failed";
  return "";
}

}  // namespace qelfuzz

#endif  // QEL_FUZZ_QELAVI_CASES_H_
