// Annex B frames as the recording stores them: the parameter sets a key frame
// lacks are put in front of it (after its access unit delimiter), from the
// stream's extradata or from the newest frame that carried them; frames that
// have them, and frames that are not key frames, pass unchanged.
#include "codec/annexb.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qelavi::ParameterSets;
using qelavi::VideoCodec;
using Bytes = std::vector<std::uint8_t>;

// A NAL unit with a 4-byte start code: header byte, then a payload byte that
// tells units apart.
Bytes Nal(std::uint8_t header, std::uint8_t tag, bool shortCode = false) {
  // Header 0x67 with tag 1 gives the six bytes 00 00 00 01 67 01, or five with the short form, so
  // a test can mix both start-code lengths in one stream.
  Bytes b = shortCode ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
  b.push_back(header);
  b.push_back(tag);
  return b;
}
// Joins the parts in argument order into a new vector on each call; a caller that needs both
// pointer and size must either keep the result or build the same bytes twice.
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

TEST(CodecAnnexBTest, NalTypesOfBothCodecsWithShortAndLongStartCodes) {
  // The H.264 type is the low five bits of the header byte: 0x67 & 0x1f is 7. kPps2 carries the
  // 3-byte start code, so one stream holds both lengths. The two Cat results are separate
  // temporaries with equal content, and both live until NalTypes has returned.
  EXPECT_EQ(qelavi::NalTypes(VideoCodec::kH264, Cat({kAud, kSps, kPps2, kIdr}).data(),
                             Cat({kAud, kSps, kPps2, kIdr}).size()),
            (std::vector<int>{9, 7, 8, 5}));
  // H.265 keeps the type in the six bits above the lowest one, so 0x40 reads as 32 and 0x26 as 19.
  const Bytes h = Cat({kVps, kHsps, kHpps, kHidr});
  EXPECT_EQ(qelavi::NalTypes(VideoCodec::kHevc, h.data(), h.size()),
            (std::vector<int>{32, 33, 34, 19}));
  const Bytes length = {0, 0, 0, 2, 0x65, 3};  // length-prefixed, not Annex B
  // The four leading bytes read as the length 2, which matches the two bytes behind them. Three
  // zeros followed by 02 are not a start code, so the buffer must be told apart from Annex B.
  EXPECT_FALSE(qelavi::IsAnnexB(length.data(), length.size()));
}

TEST(CodecAnnexBTest, KeyFramesGetTheParameterSetsTheyLack) {
  struct Case {
    const char* name;
    VideoCodec codec;
    Bytes extradata;
    std::vector<std::pair<bool, Bytes>> frames;  // key flag, frame in
    Bytes lastOut;                               // the last frame as stored
  };
  // The frames of a row go through one ParameterSets in turn, so later frames see what earlier
  // ones taught it. Insertion does not remove anything: a key frame with only a PPS ends up with
  // the stored SPS and PPS and then its own PPS, and the H.265 frame that lacks just its VPS
  // carries SPS and PPS twice.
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
    // A new object for each row keeps sets learnt in one row out of the next. Rows without
    // extradata pass size 0, and the pointer may then be null.
    ParameterSets sets(c.codec, c.extradata.data(), c.extradata.size());
    Bytes out;
    for (const auto& [key, frame] : c.frames) {
      // Apply changes the buffer in place, so it works on a copy and the const table stays intact.
      out = frame;
      sets.Apply(key, &out);
    }
    // Only the output of the last frame is compared; the earlier frames of a row are there to set
    // up the state.
    EXPECT_EQ(out, c.lastOut) << c.name;
  }
}

TEST(CodecAnnexBTest, Mpeg4KeyFramesGetTheVolHeader) {
  // VOS b0, VO 00, VOL 20 in the extradata; VOP b6 in the frame.
  const Bytes config = {0, 0, 1, 0xb0, 1, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 8};
  const Bytes vop = {0, 0, 1, 0xb6, 0x10};
  ParameterSets sets(VideoCodec::kMpeg4, config.data(), config.size());
  Bytes key = vop;
  // The return value tells whether the frame was changed: true here, where the config is put in
  // front, and false below, where the frame already holds a VOL.
  EXPECT_TRUE(sets.Apply(true, &key));
  EXPECT_EQ(key, Cat({config, vop}));
  Bytes withVol = Cat({config, vop});
  EXPECT_FALSE(sets.Apply(true, &withVol));
}

// CopyParameterSets returns the sets together with their start codes and leaves out the other
// units, here the SEI and the slice. A frame without sets gives an empty result.
TEST(CodecAnnexBTest, ParameterSetsAreCopiedFromKeyFramesOnly) {
  // An H.264 key frame as a camera sends it: SPS, PPS, SEI, IDR slice.
  const Bytes h264 = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,
                      0, 0, 1, 0x06, 0x05, 0x01, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  // The expected bytes are the first 16 of the frame, two units of eight bytes each, with the
  // 4-byte start codes kept.
  const Bytes h264Ps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
  // H.265: VPS (32), SPS (33), PPS (34), IDR_W_RADL (19).
  const Bytes hevc = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                      0, 0, 0, 1, 0x44, 0x01, 0xc1, 0, 0, 1, 0x26, 0x01, 0xaf};
  const Bytes hevcPs = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                        0, 0, 0, 1, 0x44, 0x01, 0xc1};
  const Bytes slice = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
  struct Case {
    VideoCodec codec;
    // Points at the vectors above, which outlive the table, so the H.264 frame can serve three
    // rows without being copied.
    const Bytes* frame;
    Bytes want;
  };
  // Read as H.265, the header bytes 0x67, 0x68, 0x06 and 0x65 give the types 51, 52, 3 and 50.
  // None of them lies in 32 to 34, so nothing is copied.
  const Case kCases[] = {
      {VideoCodec::kH264, &h264, h264Ps},
      {VideoCodec::kHevc, &hevc, hevcPs},
      {VideoCodec::kH264, &slice, {}},
      {VideoCodec::kHevc, &h264, {}},  // H.264 NAL types mean nothing to H.265
      {VideoCodec::kMjpeg, &h264, {}},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(qelavi::CopyParameterSets(c.codec, c.frame->data(), c.frame->size()), c.want);
}


TEST(CodecAnnexBTest, KeyFramesOfEveryCodec) {
  // MPEG-4 Part 2: VOL then a VOP whose first two bits say I (00) or P (01).
  const Bytes mpeg4I = {0, 0, 1, 0x20, 8, 0, 0, 1, 0xb6, 0x10, 0x55};
  // The picture type sits in the top two bits of the byte after b6: 0x10 is 00 (I), 0x50 is 01 (P)
  // and the 0x90 below is 10 (B).
  const Bytes mpeg4P = {0, 0, 1, 0xb6, 0x50, 0x55};
  const Bytes mpeg4B = {0, 0, 0, 1, 0xb6, 0x90};
  // The buffer ends where the type byte would be, so there is nothing to decide from and the
  // answer has to be false.
  const Bytes mpeg4Cut = {0, 0, 1, 0xb6};
  struct Case {
    const char* name;
    VideoCodec codec;
    Bytes frame;
    bool key;
  };
  // The IDR header 0x65 read as H.265 is type 50, not a key picture, while 21 << 1 builds the
  // header of a CRA, which is one. The MJPEG row expects true without any start code, and the last
  // row shows that IDR header bytes alone do not count without one.
  const Case kCases[] = {
      {"H.264 IDR behind its sets", VideoCodec::kH264, Cat({kAud, kSps, kPps, kIdr}), true},
      {"H.264 IDR, short start code", VideoCodec::kH264, Nal(0x65, 1, true), true},
      {"H.264 non-IDR", VideoCodec::kH264, Cat({kAud, kP}), false},
      {"H.264 sets alone", VideoCodec::kH264, Cat({kSps, kPps}), false},
      {"H.265 IDR_W_RADL", VideoCodec::kHevc, Cat({kVps, kHsps, kHpps, kHidr}), true},
      {"H.265 CRA", VideoCodec::kHevc, Nal(21 << 1, 1), true},
      {"H.265 trailing picture", VideoCodec::kHevc, Cat({kHaud, kHtrail}), false},
      {"H.264 IDR header read as H.265", VideoCodec::kHevc, kIdr, false},
      {"MPEG-4 I-VOP behind the VOL", VideoCodec::kMpeg4, mpeg4I, true},
      {"MPEG-4 P-VOP", VideoCodec::kMpeg4, mpeg4P, false},
      {"MPEG-4 B-VOP", VideoCodec::kMpeg4, mpeg4B, false},
      {"MPEG-4 VOP cut after its start code", VideoCodec::kMpeg4, mpeg4Cut, false},
      {"MPEG-4 headers without a VOP", VideoCodec::kMpeg4, {0, 0, 1, 0x20, 8}, false},
      {"MJPEG", VideoCodec::kMjpeg, {0xff, 0xd8, 0xff, 0xd9}, true},
      {"no start code", VideoCodec::kH264, {0x65, 0x65, 0x65}, false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(qelavi::IsKeyFrame(c.codec, c.frame.data(), c.frame.size()), c.key) << c.name;
}

TEST(CodecAnnexBTest, Mpeg4HeadersEndAtTheFirstPicture) {
  const Bytes config = {0, 0, 1, 0xb0, 1, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 8};
  const Bytes vop = {0, 0, 1, 0xb6, 0x10};
  // The size is worked out from the parts, 14 + 2 * 5 = 24 bytes, because the joined buffer is a
  // temporary. Only the 14 bytes before the first VOP come back.
  EXPECT_EQ(qelavi::Mpeg4Headers(Cat({config, vop, vop}).data(), config.size() + 2 * vop.size()),
            config);
  // Both results are empty, for different reasons: here no header stands before the picture, and
  // in the next check no picture follows the headers, so their end is not known.
  EXPECT_EQ(qelavi::Mpeg4Headers(vop.data(), vop.size()), Bytes{});
  EXPECT_EQ(qelavi::Mpeg4Headers(config.data(), config.size()), Bytes{});
}

TEST(CodecVideoCodecTest, FourCCsNameTheirCodecInAnyCase) {
  // The first character goes into the lowest byte, so "H264" becomes 0x34363248. The cast to
  // unsigned char keeps a character above 0x7f from spreading its sign bit into the higher bytes.
  auto fourcc = [](const char* s) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
  };
  struct Case {
    const char* tag;
    std::optional<VideoCodec> codec;
  };
  const Case kCases[] = {
      {"H264", VideoCodec::kH264},  {"h264", VideoCodec::kH264},  {"avc1", VideoCodec::kH264},
      {"AVC1", VideoCodec::kH264},  {"HEVC", VideoCodec::kHevc},  {"H265", VideoCodec::kHevc},
      {"hvc1", VideoCodec::kHevc},  {"HVC1", VideoCodec::kHevc},  {"MJPG", VideoCodec::kMjpeg},
      {"mjpg", VideoCodec::kMjpeg}, {"FMP4", VideoCodec::kMpeg4}, {"mp4v", VideoCodec::kMpeg4},
      {"XVID", VideoCodec::kMpeg4}, {"divx", VideoCodec::kMpeg4}, {"DX50", VideoCodec::kMpeg4},
      {"dx50", VideoCodec::kMpeg4}, {"MPG2", std::nullopt},       {"H263", std::nullopt},
      {"\0\0\0\0", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(qelavi::VideoCodecFromFourCC(fourcc(c.tag)), c.codec) << c.tag;
  EXPECT_STREQ(qelavi::VideoCodecName(VideoCodec::kMpeg4), "MPEG-4 video");
  // What a recording of each codec carries names that codec again.
  const std::pair<VideoCodec, const char*> kStored[] = {{VideoCodec::kH264, "H264"},
                                                        {VideoCodec::kHevc, "HEVC"},
                                                        {VideoCodec::kMjpeg, "MJPG"},
                                                        {VideoCodec::kMpeg4, "FMP4"}};
  for (const auto& [codec, tag] : kStored) {
    // Several tags lead to one codec, so the way back has to settle on one: H265 and hvc1 read as
    // kHevc, yet kHevc gives HEVC. This check pins that spelling, the next one the round trip.
    EXPECT_EQ(qelavi::FourCCOf(codec), fourcc(tag)) << tag;
    EXPECT_EQ(qelavi::VideoCodecFromFourCC(qelavi::FourCCOf(codec)), codec) << tag;
  }
}

}  // namespace
