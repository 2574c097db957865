// The legacy_continue target: the older writer continues whatever file it is
// given, appends frames and closes it.
#ifndef QEL_FUZZ_LEGACY_CONTINUE_CASE_H_
#define QEL_FUZZ_LEGACY_CONTINUE_CASE_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "support/harness.h"

namespace qelfuzz {

class LegacyContinueCase {
 public:
  explicit LegacyContinueCase(Workspace* ws) : ws_(ws), path_(ws->Path("continue.avi")) {}

  std::string Run(const std::uint8_t* data, std::size_t size) {
    frames_ = 0;
    if (!ws_->Put(path_, data, size)) return "";
    CQelEditAVI w;
    if (!w.Init()) return "Init failed";
    if (!w.OpenFile(path_.c_str(), true, false)) return "";
    const DWORD before = w.GetFrameCount();
    const DWORD keptEnd = w.GetFileSize();  // end of the last chunk kept
    frames_ = before;
    if (keptEnd < 2048 || keptEnd > size) return "continuation keeps chunks the file does not hold";
    DWORD written = 0;
    BYTE video[37], priv[6];
    for (DWORD i = 0; i < 3; ++i) {
      std::memset(video, static_cast<int>(0x40 + i), sizeof video);
      std::memset(priv, static_cast<int>(0x60 + i), sizeof priv);
      if (w.WriteData(i == 0, video, static_cast<LONG>(sizeof video - i), priv,
                      static_cast<LONG>(sizeof priv - 2 * i)))
        ++written;
    }
    w.WriteAudioData(video, 7);  // refused unless the recording has audio
    w.FileWriteData(qel::MakeFourCC('f', 'u', 'z', 'z'), priv, 3);
    const DWORD after = w.GetFrameCount();
    if (after != before + written) return "frame count does not follow the frames written";
    w.CloseFile();
    if (written != 3) return "";
    // The kept chunks are not rewritten, and the new frames follow them.
    const Bytes out = ws_->Get(path_);
    if (out.size() < keptEnd || std::memcmp(out.data() + 2048, data + 2048, keptEnd - 2048) != 0)
      return "continuation changed the chunks it kept";
    std::size_t at = keptEnd;
    for (DWORD i = 0; i < 3; ++i) {
      const DWORD v = static_cast<DWORD>(sizeof video - i), d = static_cast<DWORD>(sizeof priv - 2 * i);
      if (at + 16 + v + d > out.size() ||
          qel::GetLE32(&out[at]) != qel::MakeFourCC('0', '0', 'd', i == 0 ? 'b' : 'c') ||
          qel::GetLE32(&out[at + 4]) != v || out[at + 8] != 0x40 + i)
        return "new frame " + std::to_string(i) + " is not where the kept chunks end";
      at += 8 + v + (v & 1);
      if (qel::GetLE32(&out[at + 4]) != d || out[at + 8] != 0x60 + i)
        return "new frame " + std::to_string(i) + " lost its private data";
      at += 8 + d + (d & 1);
    }
    // The closed recording continues again with every frame it holds.
    if (!w.OpenFile(path_.c_str(), true, false)) return "the continued recording cannot be continued";
    const DWORD again = w.GetFrameCount();
    w.CloseFile();
    if (again != before + written)
      return "continued recording holds " + std::to_string(again) + " frames, wrote " +
             std::to_string(before) + " + " + std::to_string(written);
    return "";
  }
  // Frames the older writer kept of the last input when it continued it.
  DWORD frames() const { return frames_; }

 private:
  DWORD frames_ = 0;
  Workspace* ws_;
  std::string path_;
};

}  // namespace qelfuzz

#endif  // QEL_FUZZ_LEGACY_CONTINUE_CASE_H_
