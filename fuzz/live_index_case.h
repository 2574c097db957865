// The live_index target: the live reader copies KEYLIST and DATAINDEX
// segments of arbitrary sizes and contents and reads a real recording
// through them.
#ifndef QEL_FUZZ_LIVE_INDEX_CASE_H_
#define QEL_FUZZ_LIVE_INDEX_CASE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace qelfuzz {

// The input describes the segments a hostile or broken process left under the
// names of a real recording:
//   byte 0      which segments exist: bit 0 KEYLIST0, 1 KEYLIST1, 2 KEYLIST2,
//               3 DATAINDEX0, 4 DATAINDEX1, 5 DATAINDEX2
//   bytes 1-6   their sizes, one byte each in the same order: an even byte
//               gives the segment's normal size, an odd byte b gives
//               normal size * b / 256
//   then        patches until the input ends: segment number (byte, modulo
//               6), offset (LE32, modulo the segment size), length (byte),
//               and that many bytes copied in (cut at the segment's end).
// The recording is a real one, written by the recording writer at start-up.

struct LiveLayout {
  static constexpr int kSegments = 6;
  static bool IsKeyList(int s) { return s < 3; }
  static DWORD Number(int s) { return static_cast<DWORD>(s % 3); }
  static DWORD NormalSize(int s) {
    if (IsKeyList(s)) return Number(s) == 0 ? qel::kKeyList0Size : qel::kKeyListSize;
    return Number(s) == 0 ? qel::kDataIndex0Size : qel::kDataIndexSize;
  }
};

// Encodes segments as the loader target reads them: each one whole, as one
// patch per run of non-zero bytes (runs of up to 255 bytes).
inline Bytes EncodeLiveInput(const std::vector<Bytes>& segments) {
  Bytes out(1 + LiveLayout::kSegments, 0);
  for (int s = 0; s < LiveLayout::kSegments && s < static_cast<int>(segments.size()); ++s)
    if (!segments[s].empty()) out[0] = static_cast<std::uint8_t>(out[0] | (1u << s));
  for (int s = 0; s < static_cast<int>(segments.size()); ++s) {
    const Bytes& seg = segments[s];
    std::size_t i = 0;
    while (i < seg.size()) {
      if (seg[i] == 0) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < seg.size() && j - i < 255 && (seg[j] != 0 || (j + 1 < seg.size() && seg[j + 1] != 0)))
        ++j;
      out.push_back(static_cast<std::uint8_t>(s));
      std::uint8_t off[4];
      qel::PutLE32(off, static_cast<DWORD>(i));
      out.insert(out.end(), off, off + 4);
      out.push_back(static_cast<std::uint8_t>(j - i));
      out.insert(out.end(), seg.begin() + static_cast<std::ptrdiff_t>(i),
                 seg.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  return out;
}

class LiveIndexCase {
 public:
  // The recording is written first: its writer resets the FileOpen event of
  // the name when it closes the file.
  explicit LiveIndexCase(Workspace* ws) : path_(ws->Path("live.avi")) {
    ok_ = RecordSmallFile(path_, 12, true);
    file_ = ws->Get(path_);
    live_ = std::make_unique<LiveObjects>(path_);
    reader_ = QelReadAVI_Create();
    if (reader_ && !reader_->Init()) {
      QelReadAVI_Release(reader_);
      reader_ = nullptr;
    }
  }
  ~LiveIndexCase() { QelReadAVI_Release(reader_); }
  LiveIndexCase(const LiveIndexCase&) = delete;
  LiveIndexCase& operator=(const LiveIndexCase&) = delete;

  std::string Run(const std::uint8_t* data, std::size_t size) {
    if (!ok_ || !reader_ || !live_->Valid()) return "fixture could not be built";
    if (size < 1 + LiveLayout::kSegments) return "";
    BYTE* views[LiveLayout::kSegments] = {};
    DWORD sizes[LiveLayout::kSegments] = {};
    for (int s = 0; s < LiveLayout::kSegments; ++s) {
      if (!(data[0] & (1u << s))) {
        segs_.Drop(static_cast<std::size_t>(s));
        continue;
      }
      const std::uint8_t b = data[1 + s];
      const DWORD normal = LiveLayout::NormalSize(s);
      DWORD n = (b & 1) ? static_cast<DWORD>(std::uint64_t{normal} * b / 256) : normal;
      if (n == 0) n = 1;
      views[s] = segs_.Get(static_cast<std::size_t>(s), LiveLayout::IsKeyList(s),
                           LiveLayout::Number(s), n);
      sizes[s] = views[s] ? n : 0;
    }
    std::size_t at = 1 + LiveLayout::kSegments;
    while (at + 6 <= size) {
      const int s = data[at] % LiveLayout::kSegments;
      DWORD off = qel::GetLE32(data + at + 1);
      std::size_t len = data[at + 5];
      at += 6;
      len = std::min(len, size - at);
      if (views[s] && sizes[s]) {
        off %= sizes[s];
        const std::size_t n = std::min<std::size_t>(len, sizes[s] - off);
        segs_.Patch(static_cast<std::size_t>(s), off, data + at, n);
      }
      at += len;
    }

    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    const LONG opened = reader_->Open(path_.c_str(), &bih, &fps);
    std::string problem;
    const bool have0 = views[0] && sizes[0] >= qel::kKeyList0Size && views[3] &&
                       sizes[3] >= qel::kDataIndex0Size;
    frames_ = 0;
    if (opened == 1) {
      frames_ = static_cast<CQelReadAVICore*>(reader_)->m_nFrameCount;
      if (!have0) problem = "Open accepted a live index without its first segments";
      if (problem.empty()) problem = ReadEverything(static_cast<CQelReadAVICore*>(reader_), file_);
      reader_->Close();
    } else if (opened == -4) {
      if (have0) problem = "Open refused a live index whose first segments exist";
    } else {
      problem = "Open gave " + std::to_string(opened);
      reader_->Close();
    }
    return problem;
  }

  // Records the reader took from the last input's live index.
  DWORD frames() const { return frames_; }

 private:
  DWORD frames_ = 0;
  std::string path_;
  SegmentSlots segs_{RecordingNameOf(path_), LiveLayout::kSegments};
  std::unique_ptr<LiveObjects> live_;
  bool ok_ = false;
  Bytes file_;
  CQelReadAVI* reader_ = nullptr;
};

}  // namespace qelfuzz

#endif  // QEL_FUZZ_LIVE_INDEX_CASE_H_
