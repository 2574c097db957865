// Stream formats: the header SetFormat lays down and the one the close
// rebuilds, held byte by byte against the layout of the recording file.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/avi_check.h"
#include "support/writer_test_util.h"
#include "writer/avi_layout.h"

namespace {

using wtest::Bytes;
using wtest::Fcc;
using wtest::Id;
using wtest::Pattern;
using wtest::U16;
using wtest::U32;
using wtest::WriterTest;
using namespace qeltest::avi;

// The stream lists of a plain two-stream header.
constexpr std::size_t V = kVideoStrlOffset, D = kDataStrlOffset;

// CopyTwoStreamHeaderTemplate gets only a raw pointer, so the buffer must have its full
// kHeaderSize bytes before the call.
Bytes Template2() {
  Bytes t(kHeaderSize);
  qel::CopyTwoStreamHeaderTemplate(t.data());
  return t;
}

// The template's own fields, from the layout table.
TEST(HeaderTemplate, TwoStreamTemplateHoldsTheTableValues) {
  // The sizes in the table below add up, which is the way to check a changed row. The hdrl size
  // 280 is 4 for its type, 64 for the avih chunk, 124 for the video list and 88 for the data list.
  // The list therefore ends at 20 + 280 = 300, where JUNK starts, and 300 + 8 + 1728 = 2036 is
  // where the movi list starts.
  Bytes t = Template2();
  // One expected 32-bit field. With fcc set, the four bytes are compared as an identifier and
  // value is ignored; with fcc null, value is compared as a number.
  struct F {
    DWORD off;
    const char* fcc;
    DWORD value;
  };
  // The RIFF and movi sizes are 0 here because they are unknown until a recording is closed.
  const F fields[] = {
      {0, "RIFF", 0},
      {kRiffSizeOffset, nullptr, 0},
      {kFormTypeOffset, "AVI ", 0},
      {kHdrlListOffset, "LIST", 0},
      {kHdrlSizeOffset, nullptr, 280},
      {kHdrlTypeOffset, "hdrl", 0},
      {kAvihOffset, "avih", 0},
      {kAvihSizeOffset, nullptr, 56},
      {kAvihMicroSecPerFrameOffset, nullptr, 33333},
      {kAvihMaxBytesPerSecOffset, nullptr, 0xD2F0E300u},
      {kAvihFlagsOffset, nullptr, 0},
      {kAvihStreamsOffset, nullptr, 2},
      {kAvihSuggestedBufferSizeOffset, nullptr, 921600},
      {kAvihWidthOffset, nullptr, 720},
      {kAvihHeightOffset, nullptr, 480},
      {V, "LIST", 0},
      {V + kStrlSizeInList, nullptr, 116},
      {V + kStrlTypeInList, "strl", 0},
      {V + kStrhInList, "strh", 0},
      {V + kStrhSizeInList, nullptr, 56},
      {V + kStrhTypeInList, "vids", 0},
      {V + kStrhHandlerInList, "QELX", 0},
      {V + kStrhScaleInList, nullptr, 10},
      {V + kStrhRateInList, nullptr, 300},
      {V + kStrhSuggestedBufferSizeInList, nullptr, 921600},
      {V + kStrfInList, "strf", 0},
      {V + kStrfSizeInList, nullptr, 40},
      {kVideoStrfOffset + kBiSizeInFormat, nullptr, 40},
      {kVideoStrfOffset + kBiWidthInFormat, nullptr, 720},
      {kVideoStrfOffset + kBiHeightInFormat, nullptr, 480},
      {kVideoStrfOffset + kBiCompressionInFormat, "QELX", 0},
      {kVideoStrfOffset + kBiSizeImageInFormat, nullptr, 1036800},
      {D, "LIST", 0},
      {D + kStrlSizeInList, nullptr, 80},
      {D + kStrlTypeInList, "strl", 0},
      {D + kStrhInList, "strh", 0},
      {D + kStrhSizeInList, nullptr, 56},
      {D + kStrhTypeInList, "txts", 0},
      {D + kStrhHandlerInList, "QRV.", 0},
      {D + kStrhScaleInList, nullptr, 10},
      {D + kStrhRateInList, nullptr, 300},
      {D + kStrhSuggestedBufferSizeInList, nullptr, 32},
      {D + kStrfInList, "strf", 0},
      {D + kStrfSizeInList, nullptr, 4},
      {D + kStrfDataInList, nullptr, 4},
      {kTwoStreamJunkOffset, "JUNK", 0},
      {kTwoStreamJunkOffset + 4, nullptr, 1728},
      {kMoviListOffset, "LIST", 0},
      {kMoviSizeOffset, nullptr, 0},
      {kMoviTypeOffset, "movi", 0},
  };
  for (const F& f : fields) {
    // The offset is the only thing that tells the rows apart in a failure message.
    SCOPED_TRACE(f.off);
    if (f.fcc)
      EXPECT_EQ(Id(t, f.off), f.fcc);
    else
      EXPECT_EQ(U32(t, f.off), f.value);
  }
  // The frame rectangle, planes and bit count are 16 bits wide, so they stay out of the table,
  // whose rows each compare four bytes.
  EXPECT_EQ(U16(t, kVideoStrhFrameRightOffset), 720);
  EXPECT_EQ(U16(t, kVideoStrhFrameBottomOffset), 480);
  EXPECT_EQ(U16(t, kVideoStrfOffset + kBiPlanesInFormat), 1);
  EXPECT_EQ(U16(t, kVideoStrfOffset + kBiBitCountInFormat), 24);
  // The JUNK payload starts after its 8-byte chunk header. ASSERT stops at the first nonzero byte
  // instead of reporting up to 1728 of them.
  for (std::size_t i = kTwoStreamJunkOffset + 8; i < kMoviListOffset; ++i) ASSERT_EQ(t[i], 0) << i;

  // The copy fills the whole stream list: 8 bytes of LIST header plus the 94 its size field
  // counts. Those 94 are 4 for the type, 8 + 56 for strh and 8 + 18 for strf. A template that
  // grows needs this array to grow with it.
  BYTE a[102];
  qel::CopyAudioStreamListTemplate(a);
  Bytes ab(a, a + 102);
  EXPECT_EQ(Id(ab, 0), "LIST");
  EXPECT_EQ(U32(ab, kStrlSizeInList), 94u);
  EXPECT_EQ(Id(ab, kStrhTypeInList), "auds");
  EXPECT_EQ(Id(ab, kStrhHandlerInList), "None");
  EXPECT_EQ(U32(ab, kStrhScaleInList), 2u);
  EXPECT_EQ(U32(ab, kStrhRateInList), 16000u);
  EXPECT_EQ(U32(ab, kStrhLengthInList), 61u);
  EXPECT_EQ(U32(ab, kStrhSuggestedBufferSizeInList), 4000u);
  EXPECT_EQ(U32(ab, kStrhQualityInList), 10000u);
  EXPECT_EQ(U32(ab, kStrhSampleSizeInList), 2u);
  EXPECT_EQ(U32(ab, kStrfSizeInList), 18u);
  EXPECT_EQ(U16(ab, kStrfDataInList + kWaveFormatTagInFormat), 1);
  EXPECT_EQ(U32(ab, kStrfDataInList + kWaveSamplesPerSecInFormat), 8000u);
  EXPECT_EQ(U16(ab, kStrfDataInList + kWaveBlockAlignInFormat), 1);
  EXPECT_EQ(U16(ab, kStrfDataInList + kWaveBitsPerSampleInFormat), 8);

  // 88 is 8 bytes of LIST header plus 80: 4 for the type, 8 + 56 for strh and 8 + 4 for strf. The
  // data stream's list has the same size, so the two differ in their content, not their layout.
  BYTE g[88];
  qel::CopyGpsStreamListTemplate(g);
  Bytes gb(g, g + 88);
  EXPECT_EQ(U32(gb, kStrlSizeInList), 80u);
  EXPECT_EQ(Id(gb, kStrhTypeInList), "txts");
  EXPECT_EQ(Id(gb, kStrhHandlerInList), "GPS.");
  EXPECT_EQ(U32(gb, kStrhScaleInList), 10u);
  EXPECT_EQ(U32(gb, kStrhRateInList), 300u);
  EXPECT_EQ(U32(gb, kStrhSuggestedBufferSizeInList), 32u);
  EXPECT_EQ(U32(gb, kStrfDataInList), 4u);
}

// Walks the hdrl list chunk by chunk: it must end where the JUNK chunk
// starts, and the JUNK chunk must end at 2036.
std::string CheckHeaderStructure(const Bytes& h, std::vector<DWORD>* strlOffsets) {
  // A list's size counts from its type word, not from the start of the list, so the end is
  // measured from kHdrlTypeOffset: 20 + 280 = 300 for the plain header.
  const DWORD hdrl = U32(h, kHdrlSizeOffset);
  const DWORD end = kHdrlTypeOffset + hdrl;
  DWORD p = kAvihOffset;
  if (Id(h, p) != "avih" || U32(h, p + 4) != kAvihSize) return "no avih";
  p += 8 + kAvihSize;
  // Each round moves p forward, since a list is accepted only if its size matches the chunks found
  // in it. The offsets are appended to strlOffsets, so the caller must pass an empty vector to
  // index it by stream number.
  while (p < end) {
    if (Id(h, p) != "LIST" || Id(h, p + kStrlTypeInList) != "strl") return "not a strl at " + std::to_string(p);
    strlOffsets->push_back(p);
    // The size field leaves out the 8 bytes of identifier and size, hence the + 8 here and at each
    // chunk below.
    const DWORD listEnd = p + 8 + U32(h, p + 4);
    DWORD q = p + kStrhInList;
    if (Id(h, q) != "strh" || U32(h, q + 4) != kStrhSize) return "no strh at " + std::to_string(q);
    q += 8 + kStrhSize;
    if (Id(h, q) != "strf") return "no strf at " + std::to_string(q);
    q += 8 + U32(h, q + 4);
    // The strl must hold exactly strh and strf. This catches a strf that was lengthened without
    // its list, or the other way round.
    if (q != listEnd) return "strl size mismatch at " + std::to_string(p);
    // No pad byte is skipped after an odd list. With 3 extra audio bytes the audio list at 300 has
    // size 97, so the next chunk is expected at 300 + 8 + 97 = 405, not 406.
    p = listEnd;
  }
  // The loop also ends when the last list runs past the hdrl size, so p has to be compared with
  // end once more.
  if (p != end) return "hdrl overruns";
  if (Id(h, p) != "JUNK") return "no JUNK at " + std::to_string(p);
  if (p + 8 + U32(h, p + 4) != kMoviListOffset) return "JUNK does not end at 2036";
  return "";
}

// One format to record and the header it must give. junkAt, junkSize and hdrl are written out by
// hand rather than computed, so an error in the writer's arithmetic can't repeat itself here.
// gpsFirst and gpsLater are the chunk ids of the first and the later GPS records, null where the
// format has no GPS stream.
struct Variant {
  const char* name;
  DWORD flags;
  WORD cbSize;
  int extraType;  // -1: none
  DWORD streams, junkAt, junkSize, hdrl;
  const char* gpsFirst;
  const char* gpsLater;
};

// Every row keeps two sums: junkAt = 20 + hdrl, and junkAt + 8 + junkSize = 2036. For audio with 2
// extra bytes that is 20 + 384 = 404 and 404 + 8 + 1624 = 2036. Audio adds 102 bytes plus cbSize,
// GPS adds 88 and type-0 video data adds 6; JUNK shrinks by the same amount, so movi never moves.
const Variant kVariants[] = {
    {"video+data", 0, 0, -1, 2, 300, 1728, 280, nullptr, nullptr},
    {"audio cb0", QEA_FLAG_AUDIO, 0, -1, 3, 402, 1626, 382, nullptr, nullptr},
    {"audio cb2", QEA_FLAG_AUDIO, 2, -1, 3, 404, 1624, 384, nullptr, nullptr},
    {"audio cb3 (odd strf)", QEA_FLAG_AUDIO, 3, -1, 3, 405, 1623, 385, nullptr, nullptr},
    {"gps", QEA_FLAG_GPS, 0, -1, 3, 388, 1640, 368, "02db", "02dc"},
    {"audio cb0 + gps", QEA_FLAG_AUDIO | QEA_FLAG_GPS, 0, -1, 4, 490, 1538, 470, "03db", "03dc"},
    {"audio cb2 + gps", QEA_FLAG_AUDIO | QEA_FLAG_GPS, 2, -1, 4, 492, 1536, 472, "03db", "03dc"},
    {"extra type 0", QEA_FLAG_VIDEO_EXTRA, 0, 0, 2, 306, 1722, 286, nullptr, nullptr},
    {"extra type 1", QEA_FLAG_VIDEO_EXTRA, 0, 1, 2, 300, 1728, 280, nullptr, nullptr},
    {"extra type 0 + audio cb2 + gps", QEA_FLAG_VIDEO_EXTRA | QEA_FLAG_AUDIO | QEA_FLAG_GPS, 2, 0,
     4, 498, 1530, 478, "03db", "03dc"},
    {"half height", QEA_FLAG_HALF_HEIGHT, 0, -1, 2, 300, 1728, 280, nullptr, nullptr},
};

// Recording goes through api_, while w_ gives a look at the writer's own buffer, where the header
// can be read before the file is closed.
class FormatTest : public WriterTest {
 protected:
  // Records the variant: 3 frames, each followed by an audio block and a GPS
  // record when the format has them. Returns the header staged by SetFormat.
  Bytes RecordVariant(const Variant& v, const std::string& path) {
    // Two channels of 16 bits make a block of 4 bytes, and 11025 blocks a second make 44100 bytes.
    // CheckVariantHeader expects these numbers.
    WAVEFORMATEX pcm = wtest::PcmFormat(2, 11025, 16);
    Bytes fmt = wtest::FormatWithExtra(pcm, v.cbSize);
    // The first two values are the GPS stream's scale and rate. They differ from the video's 1001
    // and 30000 on purpose, so the check can tell which pair stands in the header.
    DWORD gpsInfo[6] = {7, 700, 1, 2, 3, 4};
    BYTE extraBytes[8] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};
    // Eight bytes are offered although type 0 puts only six into the header, which shows that the
    // rest is left out. For extraType -1 the struct is filled with type 0 but never passed.
    QEA_VIDEO_EXTRA extra{static_cast<DWORD>(v.extraType < 0 ? 0 : v.extraType), 8, extraBytes};
    // The checks here are EXPECT because the method returns a value, and a googletest ASSERT can
    // only be used in a function returning void.
    EXPECT_TRUE(api_->OpenFile(path.c_str(), false, false));
    EXPECT_TRUE(api_->SetFormat(640, 480, static_cast<LONG>(Fcc("TEST")), 1001, 30000, v.flags,
                                fmt.data(), gpsInfo, v.extraType >= 0 ? &extra : nullptr));
    // The size already counts the header while it still sits in the buffer.
    EXPECT_EQ(api_->GetFileSize(), kHeaderSize);
    EXPECT_EQ(w_->m_dwBufferUsed, kHeaderSize);
    // This is a copy, so the frames and the close below can't alter what the caller compares.
    Bytes staged(w_->m_pBuffer, w_->m_pBuffer + kHeaderSize);
    for (int i = 0; i < 3; ++i) {
      // The payload sizes keep the streams apart: video 100 to 102 bytes, data 4, audio 40 and GPS
      // 21. The caller finds the GPS chunks by their size alone, so no other payload may have 21
      // bytes.
      Bytes video = Pattern(100 + i, i), data = Pattern(4, i + 10);
      EXPECT_TRUE(Frame(i == 0, video, data));
      if (v.flags & QEA_FLAG_AUDIO) {
        Bytes audio = Pattern(40, i + 20);
        EXPECT_TRUE(api_->WriteAudioData(audio.data(), 40));
      }
      if (v.flags & QEA_FLAG_GPS) {
        Bytes gps = Pattern(21, i + 30);
        EXPECT_TRUE(api_->ExCommand(QEA_EXCMD_GPS_DATA, 21, gps.data(), 0));
      }
    }
    api_->CloseFile();
    return staged;
  }
};

// Used for the staged header and for the one read back from the file. closed selects the two
// things that differ between them: the frame counts, and the scale and rate of the GPS stream.
void CheckVariantHeader(const Variant& v, const Bytes& h, bool closed) {
  std::vector<DWORD> strl;
  ASSERT_EQ(CheckHeaderStructure(h, &strl), "");
  EXPECT_EQ(U32(h, kAvihStreamsOffset), v.streams);
  EXPECT_EQ(U32(h, kHdrlSizeOffset), v.hdrl);
  EXPECT_EQ(Id(h, v.junkAt), "JUNK");
  EXPECT_EQ(U32(h, v.junkAt + 4), v.junkSize);
  // A fatal check, because strl is indexed by stream number from here on. It only leaves this
  // function; the calling test goes on.
  ASSERT_EQ(strl.size(), v.streams);
  const bool extra0 = v.extraType == 0;
  // The six bytes go in at the end of the video strf, so every list after the video list starts 6
  // bytes later, while offsets within the video list up to that point stay put.
  const std::size_t extra = extra0 ? 6 : 0;  // type-0 extra video data lengthens the strf
  EXPECT_EQ(strl[0], kVideoStrlOffset);
  EXPECT_EQ(strl[1], kDataStrlOffset + extra);
  EXPECT_EQ(U32(h, kAvihFlagsOffset), 0x110u);
  EXPECT_EQ(Id(h, kVideoStrhHandlerOffset), "TEST");
  EXPECT_EQ(Id(h, kVideoStrfCompressionOffset), "TEST");
  EXPECT_EQ(U32(h, kVideoStrhScaleOffset), 1001u);
  EXPECT_EQ(U32(h, kVideoStrhRateOffset), 30000u);
  EXPECT_EQ(U32(h, kAvihSuggestedBufferSizeOffset), 640u * 480 * 3);
  EXPECT_EQ(U32(h, kVideoStrhSuggestedBufferSizeOffset), 640u * 480 * 3);
  EXPECT_EQ(U32(h, kVideoStrfSizeImageOffset), 640u * 480 * 3);
  EXPECT_EQ(U32(h, kAvihWidthOffset), 640u);
  EXPECT_EQ(U32(h, kAvihHeightOffset), 480u);
  EXPECT_EQ(U16(h, kVideoStrhFrameRightOffset), 640);
  EXPECT_EQ(U16(h, kVideoStrhFrameBottomOffset), 480);
  EXPECT_EQ(U32(h, kVideoStrfWidthOffset), 640u);
  // Half height changes only the height in the video format. The main header, the frame rectangle
  // and the image size keep the full 480 lines.
  EXPECT_EQ(U32(h, kVideoStrfHeightOffset), (v.flags & QEA_FLAG_HALF_HEIGHT) ? 240u : 480u);
  EXPECT_EQ(U32(h, kVideoStrlSizeOffset), extra0 ? 122u : 116u);
  EXPECT_EQ(U32(h, kVideoStrfSizeOffset), extra0 ? 46u : 40u);
  // The inserted bytes count as part of the format header, so biSize grows with the strf size: 40
  // + 6 = 46. The list around it grows from 116 to 122.
  EXPECT_EQ(U32(h, kVideoStrfOffset + kBiSizeInFormat), extra0 ? 46u : 40u);
  if (extra0) {
    const BYTE want[6] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6};
    EXPECT_EQ(std::memcmp(h.data() + kVideoExtraOffset, want, 6), 0);
  }
  const DWORD data = strl[1];
  EXPECT_EQ(Id(h, data + kStrhTypeInList), "txts");
  EXPECT_EQ(Id(h, data + kStrhHandlerInList), "QRV.");
  EXPECT_EQ(U32(h, data + kStrhScaleInList), 1001u);
  EXPECT_EQ(U32(h, data + kStrhRateInList), 30000u);
  const DWORD frames = closed ? 3 : 0;
  EXPECT_EQ(U32(h, kAvihTotalFramesOffset), frames);
  EXPECT_EQ(U32(h, kVideoStrhLengthOffset), frames);
  EXPECT_EQ(U32(h, data + kStrhLengthInList), frames);
  // Streams 0 and 1 are always video and data. Audio takes the next number if present and GPS the
  // one after, so GPS is stream 2 without audio and stream 3 with it.
  std::size_t next = 2;
  if (v.flags & QEA_FLAG_AUDIO) {
    const DWORD a = strl[next++];
    const std::size_t wave = a + kStrfDataInList;
    EXPECT_EQ(a, kThirdStrlOffset + extra);
    EXPECT_EQ(Id(h, a + kStrhTypeInList), "auds");
    // The extra format bytes lengthen both the list and its strf: with cbSize 3 they are 97 and
    // 21.
    EXPECT_EQ(U32(h, a + kStrlSizeInList), 94u + v.cbSize);
    EXPECT_EQ(U32(h, a + kStrhScaleInList), 4u) << "nBlockAlign";
    EXPECT_EQ(U32(h, a + kStrhRateInList), 44100u);
    EXPECT_EQ(U32(h, a + kStrhLengthInList), 61u) << "never changed";
    EXPECT_EQ(U32(h, a + kStrhSuggestedBufferSizeInList), 44100u);
    EXPECT_EQ(U32(h, a + kStrhSampleSizeInList), 4u);
    EXPECT_EQ(U32(h, a + kStrfSizeInList), 18u + v.cbSize);
    EXPECT_EQ(U16(h, wave + kWaveFormatTagInFormat), 1);
    EXPECT_EQ(U16(h, wave + kWaveChannelsInFormat), 2);
    EXPECT_EQ(U32(h, wave + kWaveSamplesPerSecInFormat), 11025u);
    EXPECT_EQ(U16(h, wave + kWaveCbSizeInFormat), v.cbSize);
    // The extra bytes must follow the 18-byte format unchanged; FormatWithExtra is expected to
    // have filled them with 0xA0, 0xA1 and so on.
    for (WORD i = 0; i < v.cbSize; ++i) EXPECT_EQ(h[wave + kWaveFormatSize + i], 0xA0 + i);
  }
  if (v.flags & QEA_FLAG_GPS) {
    const DWORD g = strl[next++];
    EXPECT_EQ(Id(h, g + kStrhHandlerInList), "GPS.");
    // SetFormat stages the caller's 7 and 700, but the close replaces them with the video's scale
    // and rate, so the GPS stream ends up on the time base of the frames.
    EXPECT_EQ(U32(h, g + kStrhScaleInList), closed ? 1001u : 7u);
    EXPECT_EQ(U32(h, g + kStrhRateInList), closed ? 30000u : 700u);
    EXPECT_EQ(U32(h, g + kStrhLengthInList), frames);
  }
}

TEST_F(FormatTest, EveryHeaderVariantAtFormatAndAtClose) {
  int n = 0;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    // Each variant gets its own file, so a leftover from one can't satisfy the checks of the next.
    std::string path = Path("v" + std::to_string(n++) + ".avi");
    Bytes staged = RecordVariant(v, path);
    {
      SCOPED_TRACE("staged by SetFormat");
      CheckVariantHeader(v, staged, false);
      // Both sizes stay 0 until the close, when the length of the recording is known.
      EXPECT_EQ(U32(staged, kRiffSizeOffset), 0u);
      EXPECT_EQ(U32(staged, kMoviSizeOffset), 0u);
    }
    Bytes file = qeltest::ReadFileBytes(path);
    Bytes h(file.begin(), file.begin() + kHeaderSize);
    {
      SCOPED_TRACE("rebuilt at close");
      CheckVariantHeader(v, h, true);
    }
    wtest::Avi avi = wtest::ParseAvi(file);
    ASSERT_EQ(avi.error, "");
    // The RIFF size leaves out its own identifier and size field, hence the 8.
    EXPECT_EQ(avi.riffSize + 8, file.size());
    const bool audio = v.flags & QEA_FLAG_AUDIO, gps = v.flags & QEA_FLAG_GPS;
    // Three frames give six entries, one video and one data chunk each. The count must be exact,
    // because the loops below index idx1 without checking its length.
    ASSERT_EQ(avi.idx1.size(), 6u + (audio ? 3 : 0) + (gps ? 3 : 0));
    // By stream: the frame pairs, then audio, then GPS.
    std::size_t k = 6;
    // k runs on from one loop to the next, so the GPS entries are looked for at 6 without audio
    // and at 9 with it.
    if (audio)
      for (int i = 0; i < 3; ++i, ++k) {
        EXPECT_EQ(avi.idx1[k].id, "02wb");
        EXPECT_EQ(avi.idx1[k].flags, kIndexKeyFrame);
        EXPECT_EQ(avi.idx1[k].length, 40u);
      }
    if (gps)
      for (int i = 0; i < 3; ++i, ++k) {
        // The first GPS record has an id ending in db and is flagged as a key frame; later ones
        // end in dc and carry no flag. The stream number in front moves from 02 to 03 when there
        // is audio.
        EXPECT_EQ(avi.idx1[k].id, i == 0 ? v.gpsFirst : v.gpsLater);
        EXPECT_EQ(avi.idx1[k].flags, i == 0 ? kIndexKeyFrame : 0u);
        EXPECT_EQ(avi.idx1[k].length, 21u);
      }
    // Every entry points at its chunk in movi.
    for (const auto& e : avi.idx1) {
      // The index is grouped by stream while movi holds the chunks in the order they were written,
      // so each entry is searched for by offset rather than matched by position. Index offsets
      // count from the movi type word: a chunk at kMoviTypeOffset + 4 has the index offset 4.
      bool found = false;
      for (const auto& c : avi.movi)
        if (c.offset - kMoviTypeOffset == e.offset) {
          found = true;
          EXPECT_EQ(c.id, e.id);
          EXPECT_EQ(c.size, e.length);
        }
      EXPECT_TRUE(found) << e.id << " at " << e.offset;
    }
    if (gps) {
      std::vector<std::string> gpsIds;
      for (const auto& c : avi.movi)
        if (c.size == 21) gpsIds.push_back(c.id);
      // Read in file order, this shows that the ids in movi follow the same first-then-later rule
      // as those in the index.
      EXPECT_EQ(gpsIds, (std::vector<std::string>{v.gpsFirst, v.gpsLater, v.gpsLater}));
    }
  }
}

TEST_F(FormatTest, PlainFormatEqualsTheTemplateApartFromTheWrittenValues) {
  ASSERT_TRUE(api_->OpenFile(Path("t.avi").c_str(), false, false));
  // These are the template's own values, so writing them changes nothing and only fields that
  // SetFormat sets to something else can differ.
  ASSERT_TRUE(api_->SetFormat(720, 480, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                              nullptr, nullptr));
  Bytes staged(w_->m_pBuffer, w_->m_pBuffer + kHeaderSize);
  Bytes t = Template2();
  std::set<std::size_t> differing;
  // Masking the low two bits names a differing byte by the 32-bit word it lies in, so 45 becomes
  // 44. Several changed bytes of one field then count as one entry in the set.
  for (std::size_t i = 0; i < kHeaderSize; ++i)
    if (staged[i] != t[i]) differing.insert(i & ~std::size_t{3});
  // The sets must be equal: a further changed field fails the test, and so does one of these three
  // left as it was. The image size is not among them because the template already holds 1036800.
  EXPECT_EQ(differing, (std::set<std::size_t>{kAvihFlagsOffset, kAvihSuggestedBufferSizeOffset,
                                              kVideoStrhSuggestedBufferSizeOffset}));
  // 720 * 480 * 3 = 1036800, where the template has 921600.
  EXPECT_EQ(U32(staged, kAvihSuggestedBufferSizeOffset), 1036800u);
  api_->CloseFile();
}

TEST_F(FormatTest, PcmAudioEqualsTheThreeStreamTemplateApartFromTheWrittenValues) {
  WAVEFORMATEX pcm = wtest::PcmFormat();  // 16-bit mono 8000 Hz
  ASSERT_TRUE(api_->OpenFile(Path("t3.avi").c_str(), false, false));
  ASSERT_TRUE(api_->SetFormat(720, 480, static_cast<LONG>(Fcc("QELX")), 10, 300, QEA_FLAG_AUDIO,
                              &pcm, nullptr, nullptr));
  Bytes staged(w_->m_pBuffer, w_->m_pBuffer + kHeaderSize);
  Bytes t(kHeaderSize);
  qel::CopyThreeStreamHeaderTemplate(t.data());
  // The audio list takes the place of the first 102 bytes of the two-stream header's JUNK chunk,
  // from 300 on.
  constexpr std::size_t a = kThirdStrlOffset, wave = a + kStrfDataInList;
  // The fields the format writes, each by the 32-bit word that holds it.
  const std::set<std::size_t> allowed = {kAvihFlagsOffset,
                                         kAvihSuggestedBufferSizeOffset,
                                         kVideoStrhSuggestedBufferSizeOffset,
                                         a + kStrhScaleInList,
                                         a + kStrhRateInList,
                                         a + kStrhSuggestedBufferSizeInList,
                                         a + kStrhSampleSizeInList,
                                         wave + kWaveFormatTagInFormat,  // and the channels
                                         wave + kWaveSamplesPerSecInFormat,
                                         wave + kWaveAvgBytesPerSecInFormat,
                                         wave + kWaveBlockAlignInFormat,  // and the bits
                                         wave + kWaveCbSizeInFormat};
  // Unlike the two-stream test, this one only limits where differences may lie; a listed field may
  // well equal the template. The word holding cbSize also covers the first two bytes of the JUNK
  // identifier, which is why that is checked separately below.
  for (std::size_t i = 0; i < kHeaderSize; ++i)
    if (staged[i] != t[i]) EXPECT_TRUE(allowed.count(i & ~std::size_t{3})) << "offset " << i;
  EXPECT_EQ(U32(staged, kAvihStreamsOffset), 3u);
  // The list at 300 has size 94, so JUNK must start at 300 + 8 + 94 = 402.
  const std::size_t junk = a + 8 + U32(staged, a + kStrlSizeInList);  // after the audio list
  EXPECT_EQ(junk, 402u);
  EXPECT_EQ(Id(staged, junk), "JUNK");
  EXPECT_EQ(U32(staged, junk + 4), 1626u);
  api_->CloseFile();
}

// The cast to COMPRESSTYPE_ID passes a codec number, where other tests cast a FourCC to LONG.
// Numbers without a codec, here 0 and 9, are not refused: the format is accepted and both FourCC
// fields are 0.
TEST_F(FormatTest, CodecNumbersMapToTheirFourCC) {
  const struct {
    int codec;
    DWORD fcc;
  } cases[] = {{1, Fcc("IV50")}, {2, Fcc("MJPG")}, {3, Fcc("MPG4")}, {4, Fcc("QELX")},
               {5, Fcc("QM20")}, {6, Fcc("QMP4")}, {7, Fcc("Q264")}, {8, Fcc("QM40")},
               {9, 0},           {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    ASSERT_TRUE(api_->OpenFile(Path("c.avi").c_str(), false, false));
    ASSERT_TRUE(api_->SetFormat(64, 48, static_cast<COMPRESSTYPE_ID>(c.codec), 10, 300, 0,
                                nullptr, nullptr, nullptr));
    // The header is taken from the buffer before the close, so reusing one file name for all the
    // codecs does no harm.
    const Bytes staged(w_->m_pBuffer, w_->m_pBuffer + kHeaderSize);
    EXPECT_EQ(U32(staged, kVideoStrhHandlerOffset), c.fcc);
    EXPECT_EQ(U32(staged, kVideoStrfCompressionOffset), c.fcc);
    api_->CloseFile();
  }
}

TEST_F(FormatTest, RefusedFormatsChangeNothing) {
  WAVEFORMATEX pcm = wtest::PcmFormat();
  // With one audio stream and no extra bytes, JUNK has 1626 bytes of payload, and extra format
  // bytes use it up one for one. 1626 leaves an empty JUNK chunk that still ends at 2036; 1627 no
  // longer fits. With GPS the payload is 1538, so 1539 is one too many.
  Bytes bigExtra = wtest::FormatWithExtra(pcm, 1627);
  Bytes okExtra = wtest::FormatWithExtra(pcm, 1626);
  Bytes movedLimit = wtest::FormatWithExtra(pcm, 315);
  Bytes gpsLimit = wtest::FormatWithExtra(pcm, 1539);
  DWORD gpsInfo[6] = {10, 300, 0, 0, 0, 0};
  BYTE five[5] = {1, 2, 3, 4, 5};
  // Type 0 needs at least the six bytes it inserts. Null data is refused for type 1 too, although
  // that type adds nothing to the header.
  QEA_VIDEO_EXTRA shortExtra{0, 5, five};
  QEA_VIDEO_EXTRA nullExtra{1, 4, nullptr};
  // Here the audio and GPS lists are both moved: 102 + 226 + 88 = 416, the same total as audio
  // alone with 314 extra bytes (102 + 314). One byte more is refused.
  Bytes movedGpsLimit = wtest::FormatWithExtra(pcm, 226);
  Bytes movedGpsBig = wtest::FormatWithExtra(pcm, 227);
  Bytes waveLimit = wtest::FormatWithExtra(pcm, 4038);
  Bytes waveBig = wtest::FormatWithExtra(pcm, 4039);
  // The 18-byte format plus 3 makes a fmt chunk of 21 bytes, which a wave file refuses. The AVI
  // header takes the same 3 bytes, as the odd strf variant shows.
  Bytes waveOdd = wtest::FormatWithExtra(pcm, 3);
  WAVEFORMATEX imaNoBlocks = wtest::PcmFormat(1, 8000, 4);
  imaNoBlocks.wFormatTag = 0x11;
  imaNoBlocks.nBlockAlign = 4;  // the block header alone: no samples after it
  BYTE sixBytes[6] = {1, 2, 3, 4, 5, 6};
  QEA_VIDEO_EXTRA inserted{0, 6, sixBytes};
  // audio, gps and extra are passed to SetFormat as they are; ok is the result it must return.
  struct Case {
    const char* name;
    LONG width, height;
    DWORD flags;
    void* audio;
    void* gps;
    void* extra;
    bool ok;
  };
  // Refusals stand next to the nearest accepted value where there is one, so a limit that shifts
  // by one in either direction fails a case. Widths and heights must be even, yet -3 passes where
  // 721 does not.
  const Case cases[] = {
      {"odd width", 721, 480, 0, nullptr, nullptr, nullptr, false},
      {"odd height", 720, 481, 0, nullptr, nullptr, nullptr, false},
      {"negative odd width is accepted", -3, 480, 0, nullptr, nullptr, nullptr, true},
      {"audio without format", 720, 480, QEA_FLAG_AUDIO, nullptr, nullptr, nullptr, false},
      {"gps without description", 720, 480, QEA_FLAG_GPS, nullptr, nullptr, nullptr, false},
      {"audio extra too long", 720, 480, QEA_FLAG_AUDIO, bigExtra.data(), nullptr, nullptr, false},
      {"audio extra at the limit", 720, 480, QEA_FLAG_AUDIO, okExtra.data(), nullptr, nullptr, true},
      {"audio extra too long with gps", 720, 480, QEA_FLAG_AUDIO | QEA_FLAG_GPS, gpsLimit.data(),
       gpsInfo, nullptr, false},
      {"audio extra too long to move", 720, 480, QEA_FLAG_AUDIO | QEA_FLAG_VIDEO_EXTRA,
       movedLimit.data(), nullptr, nullptr, true /* no extra given: nothing moves */},
      {"video extra type 0 shorter than 6", 720, 480, QEA_FLAG_VIDEO_EXTRA, nullptr, nullptr,
       &shortExtra, false},
      {"video extra null data", 720, 480, QEA_FLAG_VIDEO_EXTRA, nullptr, nullptr, &nullExtra, false},
      {"audio extra too long to move with gps", 720, 480,
       QEA_FLAG_AUDIO | QEA_FLAG_GPS | QEA_FLAG_VIDEO_EXTRA, movedGpsBig.data(), gpsInfo, &inserted,
       false},
      {"audio extra moved with gps at the limit", 720, 480,
       QEA_FLAG_AUDIO | QEA_FLAG_GPS | QEA_FLAG_VIDEO_EXTRA, movedGpsLimit.data(), gpsInfo,
       &inserted, true},
      {"wav without format", 0, 0, QEA_FLAG_WAVE_ONLY, nullptr, nullptr, nullptr, false},
      {"wav extra past the head block", 0, 0, QEA_FLAG_WAVE_ONLY, waveBig.data(), nullptr, nullptr,
       false},
      {"wav extra filling the head block", 0, 0, QEA_FLAG_WAVE_ONLY, waveLimit.data(), nullptr,
       nullptr, true},
      {"wav with an odd fmt chunk", 0, 0, QEA_FLAG_WAVE_ONLY, waveOdd.data(), nullptr, nullptr,
       false},
      {"wav of IMA ADPCM without samples in its blocks", 0, 0, QEA_FLAG_WAVE_ONLY, &imaNoBlocks,
       nullptr, nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(api_->OpenFile(Path("r" + std::to_string(n++) + ".avi").c_str(), false, false));
    EXPECT_EQ(api_->SetFormat(c.width, c.height, 0, 10, 300, c.flags, c.audio, c.gps, c.extra),
              c.ok);
    // A refusal must leave the writer as OpenFile left it: no flags, nothing staged and the file
    // still open, so that a valid SetFormat can follow on the same file.
    if (!c.ok) {
      EXPECT_EQ(imaNoBlocks.cbSize, 0) << "the caller's format is not changed";
      EXPECT_EQ(w_->m_dwFlags, 0u);
      EXPECT_EQ(w_->m_dwFileSize, 0u);
      EXPECT_EQ(w_->m_dwBufferUsed, 0u);
      EXPECT_TRUE(w_->m_bFileOpen);
    }
    api_->CloseFile();
  }
  // A moved list beyond the 512 bytes is refused when extra data is inserted.
  BYTE six[6] = {1, 2, 3, 4, 5, 6};
  // This is the format accepted in the table without extra data. The six bytes now push the lists
  // after the video list, and the limit on moving them applies.
  QEA_VIDEO_EXTRA extra{0, 6, six};
  ASSERT_TRUE(api_->OpenFile(Path("moved.avi").c_str(), false, false));
  EXPECT_FALSE(api_->SetFormat(720, 480, 0, 10, 300, QEA_FLAG_AUDIO | QEA_FLAG_VIDEO_EXTRA,
                               movedLimit.data(), nullptr, &extra));
  // The largest that can be moved: the data list's 88 bytes and the audio list's 102 + 314 make
  // 504, which leaves 8 of the 512, the size of one chunk header. It also shows that SetFormat
  // succeeds after a refusal on the same open file.
  Bytes moved314 = wtest::FormatWithExtra(pcm, 314);
  EXPECT_TRUE(api_->SetFormat(720, 480, 0, 10, 300, QEA_FLAG_AUDIO | QEA_FLAG_VIDEO_EXTRA,
                              moved314.data(), nullptr, &extra));
  std::vector<DWORD> strl;
  Bytes staged(w_->m_pBuffer, w_->m_pBuffer + kHeaderSize);
  // The structure must still add up after the largest move, with JUNK ending where movi starts.
  EXPECT_EQ(CheckHeaderStructure(staged, &strl), "");
  // A second SetFormat is refused and keeps the flags.
  EXPECT_FALSE(api_->SetFormat(720, 480, 0, 10, 300, 0, nullptr, nullptr, nullptr));
  // The refused call passed flags 0, so a writer that stored them before checking would show it
  // here.
  EXPECT_EQ(w_->m_dwFlags, QEA_FLAG_AUDIO | QEA_FLAG_VIDEO_EXTRA);
  api_->CloseFile();
}

// Both recordings run on the same writer object, so extra data it kept from the first could leak
// into the second. The flag is set both times; only the missing pointer may decide that nothing is
// inserted.
TEST_F(FormatTest, VideoExtraOfAnEarlierRecordingNeverReachesALaterFile) {
  BYTE six[6] = {9, 8, 7, 6, 5, 4};
  QEA_VIDEO_EXTRA extra{0, 6, six};
  OpenAvi(Path("first.avi"), 320, 240, QEA_FLAG_VIDEO_EXTRA, nullptr, nullptr, &extra);
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 1)));
  api_->CloseFile();
  // 40 + 6 = 46 proves that the first file really got the extra data; without this the second half
  // of the test would show nothing.
  EXPECT_EQ(U32(qeltest::ReadFileBytes(Path("first.avi")), kVideoStrfOffset + kBiSizeInFormat), 46u);
  // Same flag, no extra data this time: the header stays plain.
  OpenAvi(Path("second.avi"), 320, 240, QEA_FLAG_VIDEO_EXTRA, nullptr, nullptr, nullptr);
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 1)));
  api_->CloseFile();
  Bytes second = qeltest::ReadFileBytes(Path("second.avi"));
  EXPECT_EQ(U32(second, kVideoStrfOffset + kBiSizeInFormat), 40u);
  // The data list stands at its plain offset, not 6 bytes further on.
  EXPECT_EQ(Id(second, kDataStrlOffset), "LIST");
  EXPECT_EQ(wtest::ParseAvi(second).error, "");
}

TEST_F(FormatTest, MarkBuilderIsCreatedOnceAndKeptAcrossRecordings) {
  OpenAvi(Path("m1.avi"), 320, 240, QEA_FLAG_MARK);
  ASSERT_NE(w_->m_pCheckSum, nullptr);
  // The object belongs to the writer and outlives CloseFile. The test only remembers the address,
  // to see that the second recording reuses it instead of creating another.
  CCheckSum* mark = w_->m_pCheckSum;
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 1)));
  api_->CloseFile();
  OpenAvi(Path("m2.avi"), 320, 240, QEA_FLAG_MARK);
  EXPECT_EQ(w_->m_pCheckSum, mark);
  api_->CloseFile();
}

}  // namespace
