// The time record as players see it: the header declares the private-data
// stream as text, and players probe a text stream's bytes for audio and video
// sync words. Time values whose binary form holds an MPEG audio frame header
// (FF FB 90 64) must still leave that stream a data stream, never audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "recording/frame_time.h"
#include "support/test_env.h"

namespace {

class FrameTimeTest : public qeltest::QelTest {};

TEST_F(FrameTimeTest, PlayersNeverTakeTheTimeStreamForAudio) {
  const std::string path = Path("times.avi");
  CQelEditAVI2* w = QelEA_Create();
  ASSERT_TRUE(w->Init());
  ASSERT_TRUE(w->OpenFile(path.c_str(), false, false));
  ASSERT_TRUE(w->SetFormat(320, 240, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1000,
                           25000, 0, nullptr, nullptr, nullptr));
  // Every field holds the bytes of an MPEG-1 layer III frame header in its
  // little-endian form: 0x6490FBFF is FF FB 90 64.
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  for (std::uint32_t i = 0; i < 300; ++i) {
    qelavi::FrameTime t;
    t.wallUs = 0x6490FBFF6490FBFFll + i;
    t.ptsUs = 0x6490FBFF00000000ll + 0x6490FBFFll * i;
    t.sequence = 0x6490FBFFu + i;
    std::uint8_t rec[qelavi::kFrameTimeSize];
    qelavi::EncodeFrameTime(t, rec);
    for (std::uint8_t c : rec) ASSERT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << int{c};
    ASSERT_TRUE(w->WriteData(true, jpeg.data(), static_cast<LONG>(jpeg.size()), rec,
                             static_cast<LONG>(sizeof rec)));
  }
  w->CloseFile();
  w->Release();
  QelEA_Release(w);

  std::string out;
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 " +
                                    qeltest::ShellQuote(path),
                                &out, false),
            0);
  EXPECT_EQ(out.find("audio"), std::string::npos) << out;
  EXPECT_NE(out.find("0,video"), std::string::npos) << out;
}

// A frame shown after it is decoded (a camera's B-frames) carries its
// presentation offset in 32 text bytes after its record; the record itself
// reads as before, and anything but the exact form of the offset is no
// offset.
TEST_F(FrameTimeTest, PresentationOffsetFollowsTheRecordOnlyWhenThereIsOne) {
  qelavi::FrameTime t;
  t.wallUs = 1767225600123456;
  t.ptsUs = 1480000;
  t.sequence = 42;
  struct Written {
    std::int64_t offset;
    std::size_t size;
  };
  for (const Written& w : {Written{0, 64}, Written{-40000, 64}, Written{80000, 96},
                           Written{INT64_MAX, 96}}) {
    SCOPED_TRACE(w.offset);
    t.ptsOffsetUs = w.offset;
    std::vector<std::uint8_t> rec(qelavi::kFrameTimeMaxSize, 0);
    ASSERT_EQ(qelavi::EncodeFrameTimeWithOffset(t, rec.data()), w.size);
    for (std::size_t i = 0; i < w.size; ++i)
      ASSERT_TRUE((rec[i] >= 0x20 && rec[i] <= 0x7E) || rec[i] == '\n') << i;
    std::uint8_t plain[qelavi::kFrameTimeSize];
    qelavi::EncodeFrameTime(t, plain);
    EXPECT_TRUE(std::equal(plain, plain + sizeof plain, rec.begin()));
    const auto back = qelavi::DecodeFrameTime(rec.data(), w.size);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->wallUs, t.wallUs);
    EXPECT_EQ(back->ptsUs, t.ptsUs);
    EXPECT_EQ(back->sequence, t.sequence);
    EXPECT_EQ(back->ptsOffsetUs, std::max<std::int64_t>(w.offset, 0));
    // A reader given the record alone sees no offset.
    EXPECT_EQ(qelavi::DecodeFrameTime(rec.data(), qelavi::kFrameTimeSize)->ptsOffsetUs, 0);
  }

  t.ptsOffsetUs = 80000;
  std::vector<std::uint8_t> good(qelavi::kFrameTimeMaxSize);
  ASSERT_EQ(qelavi::EncodeFrameTimeWithOffset(t, good.data()), qelavi::kFrameTimeMaxSize);
  EXPECT_EQ(std::string(good.begin() + 64, good.end()), "QCTS1 +0000000000000080000     \n");
  struct Bad {
    const char* name;
    std::size_t at;
    std::uint8_t byte;
  };
  const Bad kBad[] = {
      {"another id", 64, 'X'},   {"another version", 68, '2'}, {"a negative offset", 70, '-'},
      {"a letter in it", 80, 'a'}, {"no padding", 92, '0'},     {"no newline", 95, ' '},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    std::vector<std::uint8_t> rec = good;
    rec[b.at] = b.byte;
    const auto back = qelavi::DecodeFrameTime(rec.data(), rec.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->wallUs, t.wallUs);
    EXPECT_EQ(back->ptsOffsetUs, 0);
  }
  // Longer private data with the offset at its place still reads it.
  good.resize(200, 'Z');
  EXPECT_EQ(qelavi::DecodeFrameTime(good.data(), good.size())->ptsOffsetUs, 80000);
}

}  // namespace
