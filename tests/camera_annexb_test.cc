// Annex B frames as the recording stores them: the parameter sets a key frame
// lacks are put in front of it (after its access unit delimiter), from the
// stream's extradata or from the newest frame that carried them; frames that
// have them, and frames that are not key frames, pass unchanged.
#include "camera/annexb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qelavi::ParameterSets;
using qelavi::VideoCodec;
using Bytes = std::vector<std::uint8_t>;

// A NAL unit with a 4-byte start code: header byte, then a payload byte that
// tells units apart.
Bytes Nal(std::uint8_t header, std::uint8_t tag, bool shortCode = false) {
  Bytes b = shortCode ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
  b.push_back(header);
  b.push_back(tag);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// H.264 header bytes: SPS 0x67, PPS 0x68, IDR 0x65, non-IDR 0x41, AUD 0x09.
const Bytes kSps = Nal(0x67, 1), kPps = Nal(0x68, 2), kIdr = Nal(0x65, 3), kP = Nal(0x41, 4),
            kAud = Nal(0x09, 5), kSps2 = Nal(0x67, 9), kPps2 = Nal(0x68, 10, true);
// H.265 (type << 1): VPS 32, SPS 33, PPS 34, IDR_W_RADL 19, TRAIL_R 1, AUD 35.
const Bytes kVps = Nal(0x40, 1), kHsps = Nal(0x42, 2), kHpps = Nal(0x44, 3), kHidr = Nal(0x26, 4),
            kHtrail = Nal(0x02, 5), kHaud = Nal(0x46, 6);

TEST(CameraAnnexBTest, NalTypesOfBothCodecsWithShortAndLongStartCodes) {
  EXPECT_EQ(qelavi::NalTypes(VideoCodec::kH264, Cat({kAud, kSps, kPps2, kIdr}).data(),
                             Cat({kAud, kSps, kPps2, kIdr}).size()),
            (std::vector<int>{9, 7, 8, 5}));
  const Bytes h = Cat({kVps, kHsps, kHpps, kHidr});
  EXPECT_EQ(qelavi::NalTypes(VideoCodec::kHevc, h.data(), h.size()),
            (std::vector<int>{32, 33, 34, 19}));
  const Bytes length = {0, 0, 0, 2, 0x65, 3};  // length-prefixed, not Annex B
  EXPECT_FALSE(qelavi::IsAnnexB(length.data(), length.size()));
}

TEST(CameraAnnexBTest, KeyFramesGetTheParameterSetsTheyLack) {
  struct Case {
    const char* name;
    VideoCodec codec;
    Bytes extradata;
    std::vector<std::pair<bool, Bytes>> frames;  // key flag, frame in
    Bytes lastOut;                               // the last frame as stored
  };
  const Case cases[] = {
      {"from extradata", VideoCodec::kH264, Cat({kSps, kPps}), {{true, kIdr}}, Cat({kSps, kPps, kIdr})},
      {"in-band sets stay as they are", VideoCodec::kH264, Cat({kSps, kPps}),
       {{true, Cat({kSps2, kPps2, kIdr})}}, Cat({kSps2, kPps2, kIdr})},
      {"the newest in-band sets win over extradata", VideoCodec::kH264, Cat({kSps, kPps}),
       {{true, Cat({kSps2, kPps2, kIdr})}, {false, kP}, {true, kIdr}}, Cat({kSps2, kPps2, kIdr})},
      {"a frame with only a PPS gets the whole set", VideoCodec::kH264, Cat({kSps, kPps}),
       {{true, Cat({kPps2, kIdr})}}, Cat({kSps, kPps, kPps2, kIdr})},
      {"not a key frame: unchanged", VideoCodec::kH264, Cat({kSps, kPps}), {{false, kP}}, kP},
      {"no extradata, learnt from the first key frame", VideoCodec::kH264, {},
       {{true, Cat({kSps, kPps, kIdr})}, {false, kP}, {true, kIdr}}, Cat({kSps, kPps, kIdr})},
      {"nothing known: unchanged", VideoCodec::kH264, {}, {{true, kIdr}}, kIdr},
      {"the delimiter stays first", VideoCodec::kH264, Cat({kSps, kPps}), {{true, Cat({kAud, kIdr})}},
       Cat({kAud, kSps, kPps, kIdr})},
      {"length-prefixed extradata is not used", VideoCodec::kH264, {1, 0x42, 0, 0x1e, 0xff},
       {{true, kIdr}}, kIdr},
      {"H.265 from extradata", VideoCodec::kHevc, Cat({kVps, kHsps, kHpps}), {{true, kHidr}},
       Cat({kVps, kHsps, kHpps, kHidr})},
      {"H.265 delimiter stays first", VideoCodec::kHevc, Cat({kVps, kHsps, kHpps}),
       {{true, Cat({kHaud, kHidr})}}, Cat({kHaud, kVps, kHsps, kHpps, kHidr})},
      {"H.265 without a VPS is incomplete", VideoCodec::kHevc, Cat({kVps, kHsps, kHpps}),
       {{true, Cat({kHsps, kHpps, kHidr})}}, Cat({kVps, kHsps, kHpps, kHsps, kHpps, kHidr})},
      {"H.265 trailing picture unchanged", VideoCodec::kHevc, Cat({kVps, kHsps, kHpps}),
       {{false, kHtrail}}, kHtrail},
  };
  for (const Case& c : cases) {
    ParameterSets sets(c.codec, c.extradata.data(), c.extradata.size());
    Bytes out;
    for (const auto& [key, frame] : c.frames) {
      out = frame;
      sets.Apply(key, &out);
    }
    EXPECT_EQ(out, c.lastOut) << c.name;
  }
}

TEST(CameraAnnexBTest, Mpeg4KeyFramesGetTheVolHeader) {
  // VOS b0, VO 00, VOL 20 in the extradata; VOP b6 in the frame.
  const Bytes config = {0, 0, 1, 0xb0, 1, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 8};
  const Bytes vop = {0, 0, 1, 0xb6, 0x10};
  ParameterSets sets(VideoCodec::kMpeg4, config.data(), config.size());
  Bytes key = vop;
  EXPECT_TRUE(sets.Apply(true, &key));
  EXPECT_EQ(key, Cat({config, vop}));
  Bytes withVol = Cat({config, vop});
  EXPECT_FALSE(sets.Apply(true, &withVol));
}

}  // namespace
