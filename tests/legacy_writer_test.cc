// CQelEditAVI recording new files: header, movi chunks, idx1, extra chunks,
// checksum trailer, limits, open modes, refusals and file errors. Files are
// written on the machine's disk and read back byte by byte and by ffmpeg.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/legacy_test_util.h"

namespace {

using namespace legacytest;

// SetFormat takes one LONG that is either a small codec number or a FOURCC, so the unsigned FOURCC
// is cast to fit that parameter.
constexpr LONG kMjpg = static_cast<LONG>(MakeFourCC("MJPG"));

class LegacyWriterTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    ASSERT_TRUE(w_.Init());
  }
  void TearDown() override {
    w_.Release();
    QelTest::TearDown();
  }
  void Start(const std::string& path, DWORD flags, AudioFormat* audio = nullptr) {
    ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true)) << path;
    ASSERT_TRUE(w_.SetFormat(160, 120, kMjpg, 10, 300, flags, audio ? audio->get() : nullptr,
                             nullptr, nullptr));
    ASSERT_EQ(2048u, w_.GetFileSize());
  }
  AviFile Load(const std::string& path) {
    AviFile f = ParseAvi(qeltest::ReadFileBytes(path));
    EXPECT_TRUE(f.ok()) << f.error;
    return f;
  }

  // Tests with several cases run them all on this one writer, which also checks that CloseFile
  // leaves it ready for the next OpenFile.
  LegacyProbe w_;
};

// Neither helper checks bounds: off plus the width of the value must stay within the 2048 header
// bytes.
void Put32(Bytes& h, DWORD off, DWORD v) { qel::PutLE32(h.data() + off, v); }
void Put16(Bytes& h, DWORD off, WORD v) { qel::PutLE16(h.data() + off, v); }

// The header SetFormat lays down, from the layout table (file offsets).
Bytes ExpectedHeader(bool audio, LONG w, LONG h, FOURCC fcc, DWORD scale, DWORD rate,
                     bool half, const std::uint8_t* wfx) {
  Bytes b(2048);
  if (audio) {
    qel::CopyThreeStreamHeaderTemplate(b.data());
  } else {
    qel::CopyTwoStreamHeaderTemplate(b.data());
  }
  // Three bytes per pixel whatever the codec: 160 x 120 gives 57600. The same value goes into all
  // three image size fields below.
  const DWORD image = static_cast<DWORD>(w * h * 3);
  Put32(b, 44, 0x110);
  Put32(b, 60, image);
  Put32(b, 64, static_cast<DWORD>(w));
  Put32(b, 68, static_cast<DWORD>(h));
  Put32(b, 112, fcc);
  Put32(b, 128, scale);
  Put32(b, 132, rate);
  Put32(b, 144, image);
  Put16(b, 160, static_cast<WORD>(w));
  Put16(b, 162, static_cast<WORD>(h));
  Put32(b, 176, static_cast<DWORD>(w));
  // The half height flag changes this field alone. With h = 120 it holds 60, while offsets 68 and
  // 162 keep 120.
  Put32(b, 180, static_cast<DWORD>(half ? h / 2 : h));
  Put32(b, 188, fcc);
  Put32(b, 192, image);
  Put32(b, 252, scale);
  Put32(b, 256, rate);
  // With the audio template but no caller format, nothing is patched here and the template's own
  // audio values are expected to survive.
  if (audio && wfx) {
    // In a WAVEFORMATEX, offset 12 is the block alignment and offset 8 the average bytes per
    // second. Used as scale and rate they give samples per second: for 16-bit mono at 8000 Hz,
    // 16000 / 2 = 8000.
    Put16(b, 340, qel::GetLE16(wfx + 12));
    Put32(b, 344, GetLE32(wfx + 8));
    Put32(b, 356, GetLE32(wfx + 8));
    Put16(b, 364, qel::GetLE16(wfx + 12));
    // 18 bytes is the size of a WAVEFORMATEX including its trailing cbSize field.
    std::memcpy(b.data() + 384, wfx, 18);
  }
  return b;
}

// ---- Layout --------------------------------------------------------------------

TEST_F(LegacyWriterTest, HeaderChunksAndIndexReadBackByteByByte) {
  AudioFormat pcm = PcmS16Mono();
  struct Case {
    const char* name;
    DWORD flags;
    bool withFormat;
    LONG bufferSize;  // small buffers flush in the middle of chunks
  };
  const Case kCases[] = {
      {"two_streams", 0x0, false, 0},
      {"half_height_small_buffer", 0x1, false, 2048},
      {"audio_template_format", 0x2, false, 4096},
      {"audio_caller_format", 0x2 | 0x40, true, 0},
  };
  const Bytes v0 = Pattern(1001, 1), d0 = Pattern(5, 2);
  const Bytes v1 = Pattern(10000, 3);
  const Bytes d2 = Pattern(7, 4);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.bufferSize) ASSERT_TRUE(w_.SetBufferSize(c.bufferSize));
    const std::string path = Path(std::string(c.name) + ".avi");
    Start(path, c.flags, c.withFormat ? &pcm : nullptr);
    const Bytes a0 = Pattern(33, 5);
    ASSERT_TRUE(WriteFrame(w_, true, v0, d0));
    EXPECT_EQ(2048u + 8 + 1001 + 1 + 8 + 5 + 1, w_.GetFileSize());
    if (c.flags & 0x2) ASSERT_TRUE(WriteAudio(w_, a0));
    ASSERT_TRUE(WriteFrame(w_, false, v1, {}));
    ASSERT_TRUE(WriteFrame(w_, true, {}, d2));
    EXPECT_EQ(3u, w_.GetFrameCount());
    const DWORD logical = w_.GetFileSize();
    w_.CloseFile();
    EXPECT_EQ(0u, w_.GetFrameCount());
    EXPECT_EQ(0u, w_.GetFileSize());

    AviFile f = Load(path);
    ASSERT_TRUE(f.ok());
    // Header: the template with the format's values and the five patches.
    Bytes want = ExpectedHeader((c.flags & 0x2) != 0, 160, 120, MakeFourCC("MJPG"), 10, 300,
                                (c.flags & 0x1) != 0, c.withFormat ? pcm.bytes : nullptr);
    Put32(want, 4, static_cast<DWORD>(f.length - 8));
    Put32(want, 48, 3);
    Put32(want, 140, 3);
    Put32(want, 264, 3);
    Put32(want, 2040, static_cast<DWORD>(f.idx1Offset - 2044));
    EXPECT_TRUE(want == f.Header()) << "header differs from the layout";
    EXPECT_EQ(logical, f.idx1Offset);
    if (c.flags & 0x2) {
      EXPECT_EQ(61u, f.H32(avi::kAudioStrhLengthOffset))
          << "audio dwLength keeps the template's value";
      EXPECT_EQ(3u, f.H32(avi::kAvihStreamsOffset));
    }

    // movi: every chunk in call order, with its payload.
    struct Want {
      const char* id;
      const Bytes* payload;
    };
    const Bytes empty;
    std::vector<Want> chunks = {{"00db", &v0}, {"01db", &d0}};
    if (c.flags & 0x2) chunks.push_back({"02wb", &a0});
    chunks.insert(chunks.end(),
                  {{"00dc", &v1}, {"01dc", &empty}, {"00db", &empty}, {"01dc", &d2}});
    ASSERT_EQ(chunks.size(), f.movi.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].id, f.movi[i].id) << i;
      EXPECT_TRUE(*chunks[i].payload == f.movi[i].payload) << i;
    }

    // idx1: frame pairs, then the audio entry; offsets from the movi FOURCC.
    const std::size_t frameChunks[] = {0, 1, c.flags & 0x2 ? 3u : 2u, c.flags & 0x2 ? 4u : 3u,
                                       c.flags & 0x2 ? 5u : 4u, c.flags & 0x2 ? 6u : 5u};
    const DWORD wantFlags[] = {0x10, 0x10, 0, 0, 0x10, 0};
    ASSERT_EQ((c.flags & 0x2) ? 7u : 6u, f.idx1.size());
    for (std::size_t i = 0; i < 6; ++i) {
      const Chunk& ch = f.movi[frameChunks[i]];
      EXPECT_EQ(ch.id, f.idx1[i].id) << i;
      EXPECT_EQ(wantFlags[i], f.idx1[i].flags) << i;
      EXPECT_EQ(ch.offset - 2044, f.idx1[i].offset) << i;
      EXPECT_EQ(ch.size, f.idx1[i].length) << i;
    }
    if (c.flags & 0x2) {
      EXPECT_EQ("02wb", f.idx1[6].id);
      EXPECT_EQ(0x10u, f.idx1[6].flags);
      EXPECT_EQ(f.movi[2].offset - 2044, f.idx1[6].offset);
      EXPECT_EQ(33u, f.idx1[6].length);
    }
    EXPECT_TRUE(f.extras.empty());
    EXPECT_FALSE(f.hasTrailer);
    EXPECT_EQ(f.length, std::uint64_t(f.riffSize) + 8);
  }
}

TEST_F(LegacyWriterTest, CodecNumbersChooseTheFourCC) {
  struct Case {
    int codec;
    const char* fourcc;  // null: 0
  };
  const Case kCases[] = {{1, "IV50"}, {2, "MJPG"}, {4, "QELX"}, {7, "Q264"},
                         {8, "QM40"}, {9, nullptr},  {0, nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.codec);
    const std::string path = Path("codec" + std::to_string(c.codec) + ".avi");
    ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
    ASSERT_TRUE(w_.SetFormat(720, 480, static_cast<COMPRESSTYPE_ID>(c.codec), 10, 300, 0,
                             nullptr, nullptr, nullptr));
    ASSERT_TRUE(WriteFrame(w_, true, Pattern(10, 1), {}));
    w_.CloseFile();
    AviFile f = Load(path);
    const DWORD want = c.fourcc ? qel::MakeFourCC(c.fourcc[0], c.fourcc[1], c.fourcc[2],
                                                  c.fourcc[3])
                                : 0;
    EXPECT_EQ(want, f.H32(avi::kVideoStrhHandlerOffset));
    EXPECT_EQ(want, f.H32(avi::kVideoStrfCompressionOffset));
    EXPECT_EQ(720u * 480 * 3, f.H32(avi::kAvihSuggestedBufferSizeOffset));
  }
}

// ---- Real frames and audio through ffmpeg -------------------------------------------

TEST_F(LegacyWriterTest, MjpegFramesAndPcmAudioDecodeExactly) {
  const auto& jpegs = JpegFrames();
  ASSERT_EQ(20u, jpegs.size()) << "ffmpeg could not make the test frames";
  AudioFormat pcm = PcmS16Mono();
  const std::string path = Path("mjpeg.avi");
  Start(path, 0x2, &pcm);
  Bytes allJpeg, allPcm;
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    ASSERT_TRUE(WriteFrame(w_, i % 5 == 0, jpegs[i], Pattern(32, unsigned(i))));
    const Bytes block = Pattern(2 * (200 + i), unsigned(100 + i));  // whole 16-bit samples
    ASSERT_TRUE(WriteAudio(w_, block));
    allJpeg.insert(allJpeg.end(), jpegs[i].begin(), jpegs[i].end());
    allPcm.insert(allPcm.end(), block.begin(), block.end());
  }
  w_.CloseFile();

  AviFile f = Load(path);
  ASSERT_EQ(60u, f.idx1.size());
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NE("02wb", f.idx1[i].id) << i;
  for (std::size_t i = 40; i < 60; ++i) EXPECT_EQ("02wb", f.idx1[i].id) << i;

  EXPECT_EQ(20, ProbeVideoPackets(path));
  std::string copied;
  ASSERT_EQ(0, qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) +
                                       " -map 0:v -c copy -f image2pipe -",
                                   &copied, false));
  EXPECT_TRUE(Bytes(copied.begin(), copied.end()) == allJpeg) << "video packets differ";
  EXPECT_EQ(Md5s(jpegs, Dir()), VideoPacketMd5s(path));
  ExpectPlaysCleanly(path);
  EXPECT_TRUE(DecodeAudio(path, "s16le") == allPcm) << "decoded audio differs";
  std::string probe;
  ASSERT_EQ(0, qeltest::RunCommand("ffprobe -v error -select_streams a -show_entries "
                                       "stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                       Sh(path),
                                   &probe, false));
  EXPECT_EQ("pcm_s16le,8000,1\n", probe);
}

// ---- Extra chunks and checksum ----------------------------------------------------

TEST_F(LegacyWriterTest, ExtraChunksUnpaddedAndCheckSumAfterTheRiffForm) {
  const std::string path = Path("extras.avi");
  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
  const Bytes x1 = Pattern(5, 7);
  // Queued before the format is set: accepted in the open state.
  ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr1"), const_cast<BYTE*>(x1.data()), 5));
  ASSERT_TRUE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr2"), nullptr, 0));
  Bytes first = Pattern(3, 8), sum = Pattern(11, 9);
  ASSERT_TRUE(w_.SetCheckSumData(first.data(), 3));
  ASSERT_TRUE(w_.SetCheckSumData(sum.data(), 11));  // replaces the first
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteFrame(w_, i == 0, Pattern(21, i), Pattern(4, i)));
  w_.CloseFile();

  AviFile f = Load(path);
  ASSERT_EQ(2u, f.extras.size());
  EXPECT_EQ("xtr1", f.extras[0].id);
  EXPECT_TRUE(x1 == f.extras[0].payload);
  EXPECT_EQ("xtr2", f.extras[1].id);
  EXPECT_EQ(1u, f.extras[1].offset % 2) << "no pad byte after the 5-byte chunk";
  EXPECT_EQ(f.idx1Offset + 8 + 96, f.extras[0].offset);
  ASSERT_TRUE(f.hasTrailer);
  EXPECT_EQ("LIST", f.trailer.id);
  EXPECT_TRUE(sum == f.trailer.payload);
  EXPECT_EQ(std::uint64_t(f.riffSize) + 8 + 19, f.length) << "8 + 11 bytes, no pad byte";
}

TEST_F(LegacyWriterTest, RecordingOfAudioOnlyKeepsMoviSizeZero) {
  AudioFormat pcm = PcmS16Mono();
  const std::string path = Path("audio_only.avi");
  Start(path, 0x2, &pcm);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(WriteAudio(w_, Pattern(100, i)));
  w_.CloseFile();
  AviFile f = Load(path);
  EXPECT_EQ(0u, f.moviSize);
  EXPECT_EQ(0u, f.H32(avi::kAvihTotalFramesOffset));
  EXPECT_EQ(4u, f.idx1.size());
  EXPECT_EQ(f.length, std::uint64_t(f.riffSize) + 8);
}

// ---- Limits ------------------------------------------------------------------------

TEST_F(LegacyWriterTest, FrameAndAudioLimits) {
  const std::string path = Path("limits.avi");
  AudioFormat pcm = PcmS16Mono();
  Start(path, 0x2, &pcm);
  for (DWORD i = 0; i < 19001; ++i) ASSERT_TRUE(WriteFrame(w_, false, {}, {})) << i;
  EXPECT_FALSE(WriteFrame(w_, false, {}, {})) << "the 19,002nd frame";
  EXPECT_EQ(19001u, w_.GetFrameCount());
  const Bytes block = Pattern(2, 1);
  for (DWORD i = 0; i < 12000; ++i) ASSERT_TRUE(WriteAudio(w_, block)) << i;
  const DWORD size = w_.GetFileSize();
  EXPECT_FALSE(WriteAudio(w_, block)) << "the 12,001st audio chunk";
  EXPECT_EQ(size, w_.GetFileSize());
  w_.CloseFile();
  AviFile f = Load(path);
  EXPECT_EQ(2u * 19001 + 12000, f.idx1.size());
  EXPECT_EQ(19001u, f.H32(avi::kAvihTotalFramesOffset));
  EXPECT_EQ(2u * 19001 + 12000, f.movi.size());
}

// ---- The 32-bit limit ----------------------------------------------------------------

// Frames, audio chunks, queued chunks and the checksum chunk all count
// against the finished file's 32-bit length: idx1 (8 bytes, then 32 per
// frame and 16 per audio chunk), the queued chunks (8 + size each) and the
// checksum chunk (8 + size + its pad byte). One that fits exactly is
// accepted; one byte more is refused and changes nothing.
TEST_F(LegacyWriterTest, WritesThatWouldPassFourGigabytesAreRefusedBeforeStaging) {
  AudioFormat pcm = PcmS16Mono();
  // Before each call: one frame, a queued chunk of 3 bytes (8 + 3 at close)
  // and a checksum chunk of 5 bytes (8 + 5 + 1).
  const DWORD queued = 8 + 3, checksum = 8 + 5 + 1;
  struct Case {
    const char* what;
    // The index share includes the call's own entries, so the frame case counts 32 x 2 and the
    // audio case adds 16. The checksum case leaves out the old 5-byte chunk, because the new one
    // replaces it.
    DWORD closing;  // what the close adds besides the call's own bytes
    DWORD cost;     // what the call adds when it fits exactly
    // extra: bytes of payload beyond the exact fit.
    std::function<bool(LegacyProbe& w, DWORD extra)> call;
  };
  const Case kCases[] = {
      {"frame of 8 + 0 bytes", 8 + 32 * 2 + queued + checksum, 8 + 8 + 8,
       [](LegacyProbe& w, DWORD extra) { return WriteFrame(w, false, Pattern(8 + extra, 4), {}); }},
      {"audio chunk of 6 bytes", 8 + 32 + 16 + queued + checksum, 8 + 6,
       [](LegacyProbe& w, DWORD extra) { return WriteAudio(w, Pattern(6 + extra, 5)); }},
      {"queued chunk of 7 bytes", 8 + 32 + queued + checksum, 8 + 7,
       [](LegacyProbe& w, DWORD extra) {
         // The Pattern temporary lives until the end of this statement, so the pointer is valid
         // during the call and dangles afterwards.
         return w.FileWriteData(MakeFourCC("more"), Pattern(7 + extra, 6).data(),
                                static_cast<LONG>(7 + extra));
       }},
      {"checksum chunk of 10 bytes in place of the 5", 8 + 32 + queued, 8 + 10,
       [](LegacyProbe& w, DWORD extra) {
         return w.SetCheckSumData(Pattern(10 + extra, 7).data(), static_cast<LONG>(10 + extra));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case creates big.avi again, which empties it and resets the counters that the
    // arithmetic below starts from.
    Start(Path("big.avi"), 0x2, &pcm);
    ASSERT_TRUE(WriteFrame(w_, true, Pattern(10, 1), Pattern(4, 1)));
    ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtra"), Pattern(3, 2).data(), 3));
    ASSERT_TRUE(w_.SetCheckSumData(Pattern(5, 3).data(), 5));
    // Pretend the recording has grown close to the 32-bit limit.
    const DWORD base = 0xFFFFFFFFu - c.closing - c.cost;
    // This changes the counter alone; the file itself stays tiny, so the limit can be tested
    // without writing gigabytes.
    w_.SetFileSize(base);
    const DWORD fill = w_.BufferFill();
    // The refused call has to come first, since the accepted one moves the counter. One more
    // payload byte is enough in each case; where chunks are padded, the odd length costs two.
    EXPECT_FALSE(c.call(w_, 1)) << "one byte more";
    EXPECT_EQ(w_.GetFileSize(), base);
    EXPECT_EQ(w_.BufferFill(), fill) << "nothing staged";
    EXPECT_EQ(w_.GetFrameCount(), 1u);
    EXPECT_EQ(w_.AudioCount(), 0u);
    EXPECT_TRUE(c.call(w_, 0)) << "the exact fit";
    EXPECT_TRUE(w_.IsOpen()) << "the recording goes on";
    // The next case starts afresh; the pretended file is never finished.
    w_.Release();
    // Release leaves the file handle open and locked. This Init closes it, and without that the
    // next Start could not open big.avi again.
    ASSERT_TRUE(w_.Init());
  }
}

// A real recording up to the limit: 4 MiB frames until one is refused, then
// the frame that fills what is left. The file closes whole, every frame is
// where idx1 says, and ffprobe reads every packet.
TEST_F(LegacyWriterTest, RecordingUpToFourGigabytesClosesWholeAndPlays) {
  const std::string path = Path("four_gigabytes.avi");
  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
  ASSERT_TRUE(w_.SetFormat(160, 120, static_cast<LONG>(MakeFourCC("QELX")), 10, 300, 0, nullptr,
                           nullptr, nullptr));
  const Bytes big = Pattern(4u << 20, 9);
  const Bytes none;
  // 1023 frames of 4 MiB fit; the bound keeps a writer that never refuses
  // from filling the disk.
  DWORD frames = 0;
  while (frames < 1030 && WriteFrame(w_, frames % 25 == 0, big, none)) ++frames;
  // A frame takes 4194304 + 16 bytes in movi and 32 in idx1. After 1023 of them, with the header
  // and the idx1 header, 4143143 bytes are left, too few for the 4194352 of another.
  ASSERT_EQ(frames, 1023u);
  ASSERT_EQ(w_.GetFrameCount(), frames) << "the refused frame is not counted";
  // The finished file: the recording so far, its idx1, and one more frame of
  // 16 + v bytes with its 32 index bytes.
  const ULONGLONG used = ULONGLONG{w_.GetFileSize()} + 8 + 32ull * frames;
  // Of the 4143143 bytes left, 16 go to the two chunk headers and 32 to the index entries. That
  // leaves 4143095, rounded down to 4143094 for last.
  const ULONGLONG left = 0xFFFFFFFFull - used - 16 - 32;
  const DWORD last = static_cast<DWORD>(left & ~1ull);  // even: no pad byte
  ASSERT_LT(last, big.size());
  const Bytes tail(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(last));
  // The length stays even so that no pad byte blurs the result. The finished file would be
  // 0x100000000 bytes long, one more than 32 bits can hold.
  EXPECT_FALSE(WriteFrame(w_, false, Bytes(last + 2, 1), none)) << "two bytes more";
  ASSERT_TRUE(WriteFrame(w_, false, tail, none));
  ++frames;
  // One byte is left at this point, while even an empty frame needs 16 + 32.
  EXPECT_FALSE(WriteFrame(w_, false, none, none)) << "no room for another frame";
  const DWORD logical = w_.GetFileSize();
  w_.CloseFile();

  const ULONGLONG length = qeltest::FileLength(path);
  // The close adds nothing but idx1: 8 bytes plus 32 x 1024. The total comes to 0xFFFFFFFE.
  EXPECT_EQ(length, ULONGLONG{logical} + 8 + 32ull * frames);
  EXPECT_GE(length, 0xFFFFFFFEull);
  EXPECT_LE(length, 0xFFFFFFFFull);
  // Header and idx1 read back without loading the file.
  std::ifstream f(path, std::ios::binary);
  Bytes head(2048);
  f.read(reinterpret_cast<char*>(head.data()), 2048);
  EXPECT_EQ(GetLE32(&head[4]), length - 8);
  EXPECT_EQ(GetLE32(&head[48]), frames);
  const DWORD movi = GetLE32(&head[2040]);
  // Both the list size and the end of movi lie close to the 32-bit limit, so the sum is done in 64
  // bits.
  EXPECT_EQ(ULONGLONG{movi} + 2044, logical);
  Bytes idx(8 + 32ull * frames);
  f.seekg(static_cast<std::streamoff>(logical));
  f.read(reinterpret_cast<char*>(idx.data()), static_cast<std::streamsize>(idx.size()));
  ASSERT_TRUE(f.good());
  EXPECT_EQ(Text(GetLE32(&idx[0])), "idx1");
  EXPECT_EQ(GetLE32(&idx[4]), 32u * frames);
  // Entries come in pairs of 16 bytes, video first, so the last pair starts at 8 + 32 x 1023.
  // Within an entry the offset is at byte 8 and the length at byte 12.
  const std::uint8_t* lastVideo = &idx[8 + 32ull * (frames - 1)];
  EXPECT_EQ(GetLE32(lastVideo + 12), last);
  // From the movi-relative offset: add 2044 for the file position, 8 for the chunk header, last
  // for the payload and 8 for the empty data chunk behind it.
  EXPECT_EQ(ULONGLONG{GetLE32(lastVideo + 8)} + 2044 + 8 + last + 8, logical)
      << "the last frame's data chunk ends where idx1 begins";
  // The last frame's bytes, at the offset idx1 gives.
  Bytes got(last);
  f.seekg(static_cast<std::streamoff>(ULONGLONG{GetLE32(lastVideo + 8)} + 2044 + 8));
  f.read(reinterpret_cast<char*>(got.data()), last);
  EXPECT_TRUE(got == tail);
  f.close();
  EXPECT_EQ(ProbeVideoPackets(path), static_cast<int>(frames));
  std::remove(path.c_str());
}

// ---- Open modes ------------------------------------------------------------------

TEST_F(LegacyWriterTest, OpenModes) {
  struct Case {
    const char* name;
    bool append, create;
    std::uint64_t existing;  // bytes in the file before; 0: no file
    bool opens;
    // Measured right after OpenFile, while the new header has not been laid down. A nonzero value
    // means that the old content is still there.
    std::uint64_t lengthAfterOpen;
  };
  const Case kCases[] = {
      {"both_flags_empty_the_file", true, true, 5000, true, 0},
      {"create_empties_the_file", false, true, 5000, true, 0},
      {"create_makes_a_new_file", false, true, 0, true, 0},
      {"continue_needs_a_file", true, false, 0, false, 0},
      {"overwrite_keeps_content_until_close", false, false, 100000, true, 100000},
      {"overwrite_makes_a_new_file", false, false, 0, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".avi");
    if (c.existing) qeltest::WriteFileBytes(path, Pattern(c.existing, 3));
    ASSERT_EQ(c.opens, w_.OpenFile(path.c_str(), c.append, c.create));
    if (!c.opens) {
      // A refused open must not leave an empty file behind.
      EXPECT_FALSE(qeltest::FileExists(path));
      EXPECT_FALSE(w_.IsOpen());
      continue;
    }
    // This holds for the case with both flags as well: create wins, and the file is recorded from
    // the start instead of being continued.
    EXPECT_FALSE(w_.IsAppend());
    EXPECT_STREQ(path.c_str(), w_.FileName());
    EXPECT_EQ(c.lengthAfterOpen, qeltest::FileLength(path));
    ASSERT_TRUE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(WriteFrame(w_, true, Pattern(100, 1), Pattern(10, 2)));
    ASSERT_TRUE(WriteFrame(w_, false, Pattern(101, 1), Pattern(10, 2)));
    w_.CloseFile();
    AviFile f = Load(path);
    EXPECT_EQ(4u, f.movi.size());
    // The recording is 2048 + 126 + 128 bytes plus 72 for idx1, 2374 in all. In the case that
    // starts with 100000 old bytes, the close has to cut the rest away for this to match.
    EXPECT_EQ(f.length, std::uint64_t(f.riffSize) + 8) << "the old tail is cut away";
  }
}

// ---- Refusals ------------------------------------------------------------------

TEST_F(LegacyWriterTest, CallsOutOfOrderOrWithBadArgumentsAreRefused) {
  const std::string path = Path("refused.avi");
  Bytes buf = Pattern(64, 1);
  {
    LegacyProbe fresh;
    EXPECT_FALSE(fresh.OpenFile(path.c_str(), false, true));
    EXPECT_FALSE(fresh.SetBufferSize(4096));
    EXPECT_FALSE(fresh.FileWriteData(1, buf.data(), 4));
    EXPECT_EQ(0u, fresh.GetFrameCount());
    fresh.CloseFile();
    fresh.Release();
    EXPECT_TRUE(fresh.Init());
    EXPECT_FALSE(fresh.Init()) << "second Init";
    fresh.Release();
    EXPECT_TRUE(fresh.Init()) << "Init after Release";
  }
  EXPECT_FALSE(qeltest::FileExists(path));

  EXPECT_FALSE(w_.SetBufferSize(2047));
  EXPECT_FALSE(w_.SetBufferSize(0));
  EXPECT_FALSE(w_.SetBufferSize(-4096));
  EXPECT_TRUE(w_.SetBufferSize(2048));
  EXPECT_EQ(2048u, w_.BufferSize());
  EXPECT_FALSE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0, nullptr, nullptr, nullptr))
      << "no file open";

  // Paths: 259 characters are held, 260 are not.
  const std::string base = Dir() + "/";
  const std::string p259 = base + std::string(259 - base.size(), 'a');
  const std::string p260 = base + std::string(260 - base.size(), 'b');
  EXPECT_FALSE(w_.OpenFile(p260.c_str(), false, true));
  EXPECT_FALSE(qeltest::FileExists(p260));
  EXPECT_FALSE(w_.OpenFile(nullptr, false, true));
  ASSERT_TRUE(w_.OpenFile(p259.c_str(), false, true));
  w_.CloseFile();

  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
  EXPECT_FALSE(w_.OpenFile(path.c_str(), false, true)) << "already open";
  EXPECT_FALSE(w_.SetBufferSize(4096)) << "file open";
  EXPECT_FALSE(WriteFrame(w_, true, buf, buf)) << "no header yet";
  EXPECT_FALSE(w_.SetFormat(161, 120, kMjpg, 10, 300, 0x2, nullptr, nullptr, nullptr));
  EXPECT_EQ(0x2u, w_.Flags()) << "flags are stored by a refused call";
  EXPECT_FALSE(w_.SetFormat(160, -3, kMjpg, 10, 300, 0x6, nullptr, nullptr, nullptr));
  EXPECT_EQ(0x6u, w_.Flags());
  ASSERT_TRUE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0x0, nullptr, nullptr, nullptr));
  EXPECT_FALSE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0x1, nullptr, nullptr, nullptr))
      << "second format";
  EXPECT_EQ(0x1u, w_.Flags());

  const DWORD size = w_.GetFileSize();
  struct Bad {
    const char* name;
    BYTE* video;
    LONG vlen;
    BYTE* data;
    LONG dlen;
  };
  const Bad kBad[] = {
      {"negative video length", buf.data(), -1, buf.data(), 4},
      {"negative data length", buf.data(), 4, buf.data(), -8},
      {"null video with length", nullptr, 4, buf.data(), 4},
      {"null data with length", buf.data(), 4, nullptr, 1},
  };
  for (const Bad& b : kBad) {
    EXPECT_FALSE(w_.WriteData(true, b.video, b.vlen, b.data, b.dlen)) << b.name;
  }
  EXPECT_TRUE(w_.WriteData(true, nullptr, 0, nullptr, 0)) << "empty chunks";
  EXPECT_EQ(size + 16, w_.GetFileSize());
  EXPECT_FALSE(w_.WriteAudioData(buf.data(), 8)) << "no audio stream";
  EXPECT_FALSE(w_.FileWriteData(1, buf.data(), -1));
  EXPECT_FALSE(w_.FileWriteData(1, nullptr, 3));
  EXPECT_FALSE(w_.SetCheckSumData(buf.data(), -2));
  EXPECT_FALSE(w_.SetCheckSumData(nullptr, 2));
  EXPECT_FALSE(w_.HasCheckSum());
  w_.CloseFile();
  AviFile f = Load(path);
  EXPECT_EQ(2u, f.idx1.size());
  EXPECT_TRUE(f.extras.empty());
  EXPECT_FALSE(f.hasTrailer);

  // Audio refused after a format without the audio stream; accepted with it.
  AudioFormat pcm = PcmS16Mono();
  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
  ASSERT_TRUE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0x2, pcm.get(), nullptr, nullptr));
  EXPECT_FALSE(w_.WriteAudioData(buf.data(), -2));
  EXPECT_FALSE(w_.WriteAudioData(nullptr, 2));
  EXPECT_TRUE(w_.WriteAudioData(buf.data(), 2));
  w_.CloseFile();
}

// Closing before SetFormat drops the queued chunk and the checksum instead of writing them behind
// a missing header. The file stays at the zero length the create left, and the writer can be used
// again.
TEST_F(LegacyWriterTest, CloseWithoutFormatWritesNothing) {
  const std::string path = Path("noformat.avi");
  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
  Bytes x = Pattern(9, 1);
  ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr1"), x.data(), 9));
  ASSERT_TRUE(w_.SetCheckSumData(x.data(), 9));
  w_.CloseFile();
  EXPECT_EQ(0u, qeltest::FileLength(path));
  EXPECT_FALSE(w_.IsOpen());
  EXPECT_FALSE(w_.HasCheckSum());
  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true)) << "the handle was closed";
  w_.CloseFile();
}

// ---- Handles --------------------------------------------------------------------

TEST_F(LegacyWriterTest, HandleLeftOpenByReleaseIsClosedByInit) {
  const std::string path = Path("leak.avi");
  // A second writer serves as the probe: whether it can open the path shows whether the first one
  // still holds the lock.
  LegacyProbe other;
  ASSERT_TRUE(other.Init());
  {
    LegacyProbe w;
    ASSERT_TRUE(w.Init());
    ASSERT_TRUE(w.OpenFile(path.c_str(), false, true));
    ASSERT_TRUE(w.SetFormat(160, 120, kMjpg, 10, 300, 0, nullptr, nullptr, nullptr));
    w.Release();  // leaves the recording's handle open, with its write lock
    // Opened without create, so an open that wrongly succeeded would not empty the file.
    EXPECT_FALSE(other.OpenFile(path.c_str(), false, false)) << "the file is still locked";
    ASSERT_TRUE(w.Init());
    EXPECT_FALSE(w.IsOpen());
    ASSERT_TRUE(other.OpenFile(path.c_str(), false, true)) << "Init closed the handle";
    other.CloseFile();

    // Destroying a writer with an open recording closes it unfinished.
    ASSERT_TRUE(w.OpenFile(path.c_str(), false, true));
    ASSERT_TRUE(w.SetFormat(160, 120, kMjpg, 10, 300, 0, nullptr, nullptr, nullptr));
    // The header, chunk header and payload come to 72056 bytes. One full buffer of 65536 goes to
    // disk during the call, and the rest is still in memory when w is destroyed.
    ASSERT_TRUE(WriteFrame(w, true, Pattern(70000, 1), {}));
    EXPECT_FALSE(other.OpenFile(path.c_str(), false, false));
  }
  EXPECT_EQ(65536u, qeltest::FileLength(path)) << "only the full buffer reached the file";
  const Bytes b = qeltest::ReadFileBytes(path);
  EXPECT_EQ(0u, GetLE32(&b[4])) << "the header is not patched";
  EXPECT_EQ(0u, GetLE32(&b[48]));
  // This succeeds only if the destructor gave up the handle and its lock.
  ASSERT_TRUE(other.OpenFile(path.c_str(), false, true));
  other.CloseFile();
}

// ---- File errors ------------------------------------------------------------------

TEST_F(LegacyWriterTest, FileErrorsEndTheRecording) {
  AudioFormat pcm = PcmS16Mono();
  struct Case {
    const char* name;
    bool audio;  // the failing call is WriteAudioData
    bool logs;
  };
  const Case kCases[] = {{"video", false, false}, {"audio", true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + "_fail.avi");
    // Clears lines from earlier work, so a message found below belongs to this case.
    ClearDebugLines();
    {
      qeltest::FaultEnv env;
      env.FailWriteNumber(1, ENOSPC);
      // The header takes 2048 of the 4096 bytes, so the 5000-byte payload overflows the buffer.
      // The first disk write, the one set to fail, then happens inside the call under test and not
      // at the close.
      ASSERT_TRUE(w_.SetBufferSize(4096));
      Start(path, 0x2, &pcm);
      // Gives the writer a queued chunk to drop when the recording ends. The content does not
      // matter, so the first 4 bytes of the audio format serve.
      ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr1"), pcm.get(), 4));
      const Bytes big = Pattern(5000, 1);
      if (c.audio) {
        EXPECT_FALSE(WriteAudio(w_, big));
      } else {
        EXPECT_FALSE(WriteFrame(w_, true, big, {}));
      }
      // The failed write ends the recording by itself, without a CloseFile call, and each counter
      // has to be back at 0.
      EXPECT_FALSE(w_.IsOpen());
      EXPECT_EQ(0u, w_.Flags());
      EXPECT_EQ(0u, w_.AudioCount());
      EXPECT_EQ(0u, w_.GetFrameCount());
      EXPECT_EQ(0u, w_.BufferFill());
      EXPECT_FALSE(WriteFrame(w_, true, big, {})) << "the recording has ended";
    }
    // The audio path logs its failure and the video path stays silent; for video the return value
    // is the only sign.
    EXPECT_EQ(c.logs, HasDebugLine(">>QEA<< Write Audio Data CFileException..\n"));
    if (!c.logs) {
      for (const auto& line : DebugLines()) EXPECT_EQ(std::string::npos, line.find(">>QEA<<"));
    }
    // The handle is closed: the same file opens again.
    ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
    w_.CloseFile();
  }
}

// CloseFile returns nothing, so a write error during the close cannot be seen by the caller. The
// writer still has to let go of the file, which the second OpenFile shows.
TEST_F(LegacyWriterTest, FailedCloseLeavesTheFileUnfinished) {
  const std::string path = Path("close_fail.avi");
  Start(path, 0);
  ASSERT_TRUE(WriteFrame(w_, true, Pattern(100, 1), {}));
  {
    qeltest::FaultEnv env;
    // The 2164 staged bytes have not reached the disk yet, so the first write to fail is the flush
    // inside CloseFile, and the later ones fail as well.
    env.FailWritesFrom(1, EIO);
    w_.CloseFile();
  }
  EXPECT_FALSE(w_.IsOpen());
  EXPECT_EQ(0u, qeltest::FileLength(path)) << "nothing reached the file";
  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
  w_.CloseFile();
}

// ---- Protected members ------------------------------------------------------------

TEST_F(LegacyWriterTest, ProtectedHelpers) {
  const std::string path = Path("helpers.avi");
  // An arbitrary starting value: a refused call has to leave the caller's variable untouched.
  DWORD size = 12345;
  EXPECT_FALSE(w_.GetDataStreamChunckSize(size));
  EXPECT_EQ(12345u, size);
  ASSERT_TRUE(w_.SetBufferSize(2048));
  Start(path, 0);
  EXPECT_FALSE(w_.WriteCheckSum()) << "no checksum set";
  // The same rule keeps the list size at 0 in a recording that has audio but no frames.
  EXPECT_FALSE(w_.WriteDataStreamChunckSize(4)) << "no frame yet";
  EXPECT_TRUE(w_.GetDataStreamChunckSize(size));
  // With no chunk written, the list holds just its movi FOURCC: 2048 - 2044 = 4.
  EXPECT_EQ(4u, size);

  // The header fills the 2048-byte buffer exactly.
  EXPECT_EQ(0u, qeltest::FileLength(path));
  // A buffer filled to exactly its size counts as full and is flushed. The result tells whether a
  // flush took place, so the second call below returns false.
  EXPECT_TRUE(w_.FlushIfBufferFull());
  EXPECT_EQ(2048u, qeltest::FileLength(path));
  EXPECT_FALSE(w_.FlushIfBufferFull()) << "empty now";

  // Snapshot of file and counter, so that the three Repair calls can be shown to report success
  // and change neither.
  const Bytes before = qeltest::ReadFileBytes(path);
  const DWORD fileSize = w_.GetFileSize();
  size = 777;
  // It returns true yet leaves size at 777, unlike GetDataStreamChunckSize above, which fills it
  // in.
  EXPECT_TRUE(w_.RepairGetDataStreamChunckSize(size));
  EXPECT_EQ(777u, size);
  EXPECT_TRUE(w_.RepairGetFileFrameCount());
  EXPECT_TRUE(w_.RepairWriteAVIIndex2());
  EXPECT_EQ(fileSize, w_.GetFileSize());
  EXPECT_EQ(0u, w_.BufferFill());
  EXPECT_TRUE(before == qeltest::ReadFileBytes(path));
  w_.CloseFile();
}

}  // namespace
