// A camera's files when the writer refuses a write because the file would
// pass its size limit: the recording goes on in the next segment with the
// refused frame, and nothing is lost. The limit of the recording writer is
// 4 GiB; here a writer that refuses as the library does, only much earlier,
// stands in for it, over the real writer and real files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "capture/output.h"
#include "recording/avi_file.h"
#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using qelavi::CameraOutput;
using qelavi::ClosedSegment;
using qelavi::Writer;

// The recording writer, refusing (and writing nothing) once a write would
// take the recording past `limit` bytes, exactly as the writer refuses at
// its 4 GiB limit: the recording stays open.
class SmallLimitWriter : public Writer {
 public:
  SmallLimitWriter(std::unique_ptr<Writer> real, std::uint64_t limit)
      : real_(std::move(real)), limit_(limit) {}
  bool Open(const std::string& path) override { return real_->Open(path); }
  bool SetFormat(int w, int h, DWORD scale, DWORD rate, DWORD flags, WAVEFORMATEX* wfx,
                 DWORD* gpsInfo) override {
    return real_->SetFormat(w, h, scale, rate, flags, wfx, gpsInfo);
  }
  bool Frame(bool key, std::vector<std::uint8_t>& v, std::vector<std::uint8_t>& d) override {
    return Fits(v.size() + d.size() + 16) && real_->Frame(key, v, d);
  }
  bool Gps(std::string& text) override { return Fits(text.size() + 8) && real_->Gps(text); }
  bool Audio(std::vector<std::uint8_t>& b) override { return Fits(b.size() + 8) && real_->Audio(b); }
  bool Extra(const qelavi::ExtraChunk& c) override { return real_->Extra(c); }
  void Close() override { real_->Close(); }
  DWORD FileSize() override { return real_->FileSize(); }
  bool IsOpen() override { return real_->IsOpen(); }

 private:
  bool Fits(std::uint64_t bytes) { return real_->FileSize() + bytes <= limit_; }
  std::unique_ptr<Writer> real_;
  std::uint64_t limit_;
};

class RecordingOutputTest : public qeltest::QelTest {};

TEST_F(RecordingOutputTest, TheSizeLimitStartsANewSegmentWithTheRefusedWrite) {
  struct Case {
    const char* name;
    bool segmented;
    DWORD flags;  // streams beside the video
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"big", false, 0, {"big.avi", "big-0002.avi", "big-0003.avi"}},
      {"seg", true, QEA_FLAG_AUDIO | QEA_FLAG_GPS, {"seg-0001.avi", "seg-0002.avi", "seg-0003.avi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<Writer> real = qelavi::MakeWriter(qelavi::WriterKind::kV2, -1, &error);
    ASSERT_TRUE(real) << error;
    std::vector<ClosedSegment> closed;
    CameraOutput::Options o;
    o.names = {Path(std::string(c.name) + ".avi"), 1, c.segmented};
    CameraOutput out(std::make_unique<SmallLimitWriter>(std::move(real), 120000), o,
                     [&](const ClosedSegment& s) { closed.push_back(s); });
    qelavi::VideoFormat format;
    format.width = 160;
    format.height = 120;
    format.flags = c.flags;
    format.wfx = {1, 1, 8000, 16000, 2, 16, 0};
    format.gpsInfo[0] = 1000;
    format.gpsInfo[1] = 30000;
    ASSERT_TRUE(out.Start(format, &error)) << error;
    // 48 frames of 5000 bytes: about 20 to a file of the limit.
    std::vector<std::vector<std::uint8_t>> sent;
    for (int n = 0; n < 48; ++n) {
      std::vector<std::uint8_t> video(5000, static_cast<std::uint8_t>(n));
      video[0] = 0xFF;
      video[1] = static_cast<std::uint8_t>(n);
      std::vector<std::uint8_t> data(20, 1);
      sent.push_back(video);
      ASSERT_TRUE(out.Frame(true, video, data, &error)) << n << ": " << error;
      if (c.flags & QEA_FLAG_GPS) {
        std::string gps = "$GPRMC,frame " + std::to_string(n);
        ASSERT_TRUE(out.Gps(gps, &error)) << error;
      }
      if (c.flags & QEA_FLAG_AUDIO) {
        std::vector<std::uint8_t> audio(534, 0);
        ASSERT_TRUE(out.Audio(audio, &error)) << error;
      }
    }
    out.Close();
    ASSERT_EQ(closed.size(), c.names.size());
    std::vector<std::vector<std::uint8_t>> stored;
    for (std::size_t i = 0; i < closed.size(); ++i) {
      EXPECT_EQ(closed[i].path, Path(c.names[i]));
      EXPECT_TRUE(closed[i].closedCleanly) << closed[i].path;
      EXPECT_LE(closed[i].bytes, 120000u + 4096u) << closed[i].path;
      for (auto& p : tooltest::VideoPayloads(qeltest::ReadFileBytes(closed[i].path)))
        stored.push_back(p);
      qelavi::FileReader r;
      qelavi::AviFile f;
      ASSERT_TRUE(r.Open(closed[i].path, &error)) << error;
      ASSERT_TRUE(qelavi::ParseAvi(r, closed[i].path, &f, &error)) << error;
      EXPECT_TRUE(f.problems.empty()) << f.problems.front();
      EXPECT_EQ(f.index, qelavi::ExpectedIndex(f));
      if (c.flags & QEA_FLAG_GPS) EXPECT_EQ(f.gps.size() + f.audio.size(), 2 * f.frames.size());
    }
    // Every frame, once, in order.
    EXPECT_EQ(stored, sent);
  }
}

}  // namespace
