// Helpers for the tests of CQelEditAVI: a parser of the files it writes, real
// JPEG frames from ffmpeg's test source, and calls of ffmpeg and ffprobe.
#ifndef QEL_TESTS_LEGACY_TEST_UTIL_H_
#define QEL_TESTS_LEGACY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/index.h"
#include "common/le.h"
#include "legacy/QelEditAVI.h"
#include "support/avi_check.h"
#include "support/test_env.h"
#include "writer/avi_layout.h"

namespace legacytest {

using Bytes = std::vector<std::uint8_t>;
using qeltest::Pattern;
namespace avi = qeltest::avi;
using qel::GetLE32;
using qel::MakeFourCC;

inline std::string Text(FOURCC id) { return qel::FourCCToText(id).text; }
inline std::string Sh(const std::string& s) { return qeltest::ShellQuote(s); }

// Gives tests the protected members and the fields.
class LegacyProbe : public CQelEditAVI {
 public:
  using CQelEditAVI::ClearFileDataList;
  using CQelEditAVI::FlushIfBufferFull;
  using CQelEditAVI::GetDataStreamChunckSize;
  using CQelEditAVI::GetFileFrameCount;
  using CQelEditAVI::RepairGetDataStreamChunckSize;
  using CQelEditAVI::RepairGetFileFrameCount;
  using CQelEditAVI::RepairWriteAVIIndex2;
  using CQelEditAVI::WriteAVIIndex;
  using CQelEditAVI::WriteAVIIndex2;
  using CQelEditAVI::WriteCheckSum;
  using CQelEditAVI::WriteDataStreamChunckSize;
  using CQelEditAVI::WriteFileData;
  using CQelEditAVI::WriteHeader;
  using CQelEditAVI::WriteHeaderFileSize;
  using CQelEditAVI::WriteReer;

  DWORD Flags() const { return m_dwFlags; }
  DWORD AudioCount() const { return m_dwAudioCount; }
  DWORD BufferFill() const { return m_dwBufferFill; }
  DWORD BufferSize() const { return m_dwBufferSize; }
  bool IsOpen() const { return m_bOpen; }
  bool IsAppend() const { return m_bAppend; }
  bool HasCheckSum() const { return m_bCheckSum; }
  bool IsInit() const { return m_bInit; }
  DWORD MoviSize() const { return m_dwMoviSize; }
  const char* FileName() const { return m_pszFileName; }
  void SetFrameCount(DWORD n) { m_dwFrameCount = n; }
  void SetFileSize(DWORD n) { m_dwFileSize = n; }
  const FrameIndexEntry& Frame(DWORD i) const { return m_pFrameIndex[i]; }
  const AVIINDEXENTRY& AudioEntry(DWORD i) const { return m_pAudioIndex[i]; }
};

// The recordings are read by the independent checker (support/avi_check.h),
// their movi list up to the idx1 chunk: the legacy writer's movi size may lag
// behind its chunks, and the tests that care check it themselves.
using Chunk = qeltest::AviChunk;
using AviFile = qeltest::AviLayout;
inline AviFile ParseAvi(const Bytes& b) { return qeltest::CheckAvi(b, qeltest::MoviEnd::kAtIdx1); }

// Twenty JPEG frames of ffmpeg's test source (160x120), split at each EOI;
// entropy-coded data stuffs every 0xFF, so FFD9 only ends an image.
inline const std::vector<Bytes>& JpegFrames() {
  static const std::vector<Bytes> frames = [] {
    std::vector<Bytes> out;
    std::string mjpeg;
    if (qeltest::RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=30 "
                            "-frames:v 20 -f image2pipe -vcodec mjpeg -",
                            &mjpeg, false) != 0) {
      return out;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < mjpeg.size(); ++i) {
      if (static_cast<std::uint8_t>(mjpeg[i]) == 0xFF &&
          static_cast<std::uint8_t>(mjpeg[i + 1]) == 0xD9) {
        out.emplace_back(mjpeg.begin() + static_cast<std::ptrdiff_t>(start),
                         mjpeg.begin() + static_cast<std::ptrdiff_t>(i + 2));
        start = i + 2;
        ++i;
      }
    }
    return out;
  }();
  return frames;
}

// The packets ffmpeg reads from the video stream, copied without decoding.
inline std::vector<std::string> VideoPacketMd5s(const std::string& path) {
  std::string text;
  std::vector<std::string> out;
  if (qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) +
                              " -map 0:v -c copy -f framemd5 -",
                          &text, false) != 0) {
    ADD_FAILURE() << "ffmpeg framemd5 failed on " << path;
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line[0] != '#') {
      std::size_t comma = line.rfind(',');
      std::string md5 = line.substr(comma + 1);
      while (!md5.empty() && md5[0] == ' ') md5.erase(0, 1);
      out.push_back(md5);
    }
    pos = end + 1;
  }
  return out;
}

// md5 of each byte string, by md5sum over files written in dir.
inline std::vector<std::string> Md5s(const std::vector<Bytes>& items, const std::string& dir) {
  std::string cmd = "md5sum";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string p = dir + "/md5_" + std::to_string(i);
    qeltest::WriteFileBytes(p, items[i]);
    cmd += " " + Sh(p);
  }
  std::string text;
  std::vector<std::string> out;
  if (items.empty()) return out;
  if (qeltest::RunCommand(cmd, &text, false) != 0) {
    ADD_FAILURE() << "md5sum failed";
    return out;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, 32));
    pos = end + 1;
  }
  return out;
}

// ffmpeg reads every stream of the file and decodes it without a complaint.
inline void ExpectPlaysCleanly(const std::string& path) {
  std::string err;
  EXPECT_EQ(0, qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) + " -map 0:v"
                                   " -f null -", &err, true)) << err;
  EXPECT_EQ("", err) << path;
}

// Number of video packets ffprobe counts.
inline int ProbeVideoPackets(const std::string& path) {
  std::string out;
  if (qeltest::RunCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                          "stream=nb_read_packets -of csv=p=0 " + Sh(path),
                          &out, false) != 0) {
    return -1;
  }
  return std::atoi(out.c_str());
}

// The audio stream decoded to raw samples of the given ffmpeg format.
inline Bytes DecodeAudio(const std::string& path, const char* format) {
  std::string out;
  if (qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) + " -map 0:a -f " + format +
                              " -",
                          &out, false) != 0) {
    ADD_FAILURE() << "ffmpeg could not decode the audio of " << path;
  }
  return Bytes(out.begin(), out.end());
}

// A WAVEFORMATEX as a host passes it: 18 little-endian bytes.
struct AudioFormat {
  std::uint8_t bytes[18];
  AudioFormat(WORD tag, WORD channels, DWORD rate, WORD align, WORD bits) {
    qel::PutLE16(bytes, tag);
    qel::PutLE16(bytes + 2, channels);
    qel::PutLE32(bytes + 4, rate);
    qel::PutLE32(bytes + 8, rate * align);
    qel::PutLE16(bytes + 12, align);
    qel::PutLE16(bytes + 14, bits);
    qel::PutLE16(bytes + 16, 0);
  }
  void* get() { return bytes; }
};

// 16-bit mono PCM at 8000 samples per second.
inline AudioFormat PcmS16Mono() { return AudioFormat(1, 1, 8000, 2, 16); }

inline bool WriteFrame(CQelEditAVI& w, bool key, const Bytes& video, const Bytes& data) {
  return w.WriteData(key, video.empty() ? nullptr : const_cast<BYTE*>(video.data()),
                     static_cast<LONG>(video.size()),
                     data.empty() ? nullptr : const_cast<BYTE*>(data.data()),
                     static_cast<LONG>(data.size()));
}

inline bool WriteAudio(CQelEditAVI& w, const Bytes& block) {
  return w.WriteAudioData(block.empty() ? nullptr : const_cast<BYTE*>(block.data()),
                          static_cast<LONG>(block.size()));
}

}  // namespace legacytest

#endif  // QEL_TESTS_LEGACY_TEST_UTIL_H_
