// The time record as players see it: the header declares the private-data
// stream as text, and players probe a text stream's bytes for audio and video
// sync words. Time values whose binary form holds an MPEG audio frame header
// (FF FB 90 64) must still leave that stream a data stream, never audio.
#include <gtest/gtest.h>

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

}  // namespace
