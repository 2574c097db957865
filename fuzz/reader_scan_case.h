// The reader_scan target: the reader's scan of a file whose live index is
// empty, checked against the independent walk of the file's chunks.
#ifndef QEL_FUZZ_READER_SCAN_CASE_H_
#define QEL_FUZZ_READER_SCAN_CASE_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "support/harness.h"

namespace qelfuzz {

// The reader's scanned index against the reference walk.
QELFUZZ_HARNESS inline std::string CheckScan(CQelReadAVICore* core, const Bytes& file) {
  // ReferenceScan derives the expected index from the bytes alone, so it shares no state with
  // core.
  const ScanResult want = ReferenceScan(file);
  // The counts must match before the loop, because n runs to the reader's count and indexes
  // want.records without a bounds check.
  if (core->m_nFrameCount != want.records.size())
    return "scan found " + std::to_string(core->m_nFrameCount) + " frames, the layout holds " +
           std::to_string(want.records.size());
  if (core->m_nKeyCount != want.keys.size()) return "scan found another number of key frames";
  for (DWORD n = 0; n < core->m_nFrameCount; ++n) {
    const DataIndexRecord* r = core->FindRecord(n);
    const DataIndexRecord& w = want.records[n];
    if (!r || r->dwOffset != w.dwOffset || r->dwVideoSize != w.dwVideoSize ||
        r->dwDataSize != w.dwDataSize || r->dwGpsSize != w.dwGpsSize)
      return "scanned record " + std::to_string(n) + " differs from the layout";
  }
  // With no records the flag is not compared, so a file without frames passes whatever the flag
  // holds.
  if (!want.records.empty() && (core->m_bHasGps != 0) != want.gps) return "scan's GPS flag is wrong";
  return "";
}

// ---- Target: the reader's scan of a file whose live index is empty ----------

class ReaderScanCase {
 public:
  // The fixture is built once and reused by each Run. A failed step is not reported here but
  // leaves a null pointer or an invalid live_, which Run turns into an error.
  explicit ReaderScanCase(Workspace* ws)
      : ws_(ws), path_(ws->Path("scan.avi")), live_(path_), segs_(path_) {
    keys0_ = segs_.Create(true, 0, qel::kKeyList0Size);
    data0_ = segs_.Create(false, 0, qel::kDataIndex0Size);
    reader_ = QelReadAVI_Create();
    if (reader_ && !reader_->Init()) {
      QelReadAVI_Release(reader_);
      reader_ = nullptr;
    }
  }
  // This body runs before the members are destroyed, so the reader is released while segs_ and
  // live_ still exist.
  ~ReaderScanCase() { QelReadAVI_Release(reader_); }
  ReaderScanCase(const ReaderScanCase&) = delete;
  ReaderScanCase& operator=(const ReaderScanCase&) = delete;

  std::string Run(const std::uint8_t* data, std::size_t size) {
    if (!reader_ || !live_.Valid() || !keys0_ || !data0_) return "fixture could not be built";
    // An input that cannot be stored counts as passed, since there is nothing to open.
    if (!ws_->Put(path_, data, size)) return "";
    Bytes file(data, data + size);
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    const LONG opened = reader_->Open(path_.c_str(), &bih, &fps);
    std::string problem;
    // Reset first, so that a refused input reports 0 frames and not the count of the input before
    // it.
    frames_ = 0;
    if (opened == 1) {
      // The size test must come first: the tag occupies bytes 2044 to 2047, which a file of 2049
      // bytes or more is sure to have.
      if (size <= 2048) problem = "Open accepted a file of 2048 bytes or less";
      else if (std::memcmp(&file[2044], "movi", 4) != 0) problem = "Open accepted a file without movi";
      auto* core = static_cast<CQelReadAVICore*>(reader_);
      // ReadEverything goes before CheckScan because queries are what trigger the scan, and
      // CheckScan reads the counts before it calls anything on core.
      if (problem.empty()) problem = ReadEverything(core, file);
      if (problem.empty()) problem = CheckScan(core, file);
      frames_ = core->m_nFrameCount;
      // A second scan finds the same frames.
      const DWORD first = core->m_nFrameCount;
      LONG keys = 0;
      // Tried only when the first scan left no key frames; a result other than 1 is not a failure.
      if (problem.empty() && core->m_nKeyCount == 0 && reader_->GetKeyFrameList(&keys, nullptr) == 1 &&
          core->m_nFrameCount != first)
        problem = "a second scan found a different number of frames";
      reader_->Close();
    } else if (opened != -6 && opened != -7) {
      // Only -6 and -7 are accepted as refusals of a malformed file; another code fails the case.
      problem = "Open of a recording with a live event gave " + std::to_string(opened);
    } else {
      reader_->Close();
    }
    return problem;
  }

  // Frames the reader found in the last input.
  DWORD frames() const { return frames_; }

 private:
  DWORD frames_ = 0;
  // Borrowed, so the workspace must outlive this object.
  Workspace* ws_;
  // Must stay declared before live_ and segs_, which are constructed from it.
  std::string path_;
  LiveObjects live_;
  Segments segs_;
  BYTE* keys0_ = nullptr;
  BYTE* data0_ = nullptr;
  CQelReadAVI* reader_ = nullptr;
};

}  // namespace qelfuzz

#endif  // QEL_FUZZ_READER_SCAN_CASE_H_
