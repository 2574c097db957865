// CQelEditAVI continuing existing recordings: finished files, files whose
// last frame is incomplete, files of a writer killed mid-way, files cut at
// random lengths, and files it must refuse untouched. Every continued file is
// closed and then read back byte by byte and by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "support/legacy_test_util.h"

namespace {

using namespace legacytest;

constexpr LONG kMjpg = static_cast<LONG>(MakeFourCC("MJPG"));

// One writer object, w_, serves all recordings and continuations of a test, so state left by one
// recording is still there when the next file is opened.
class LegacyContinueTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    ASSERT_TRUE(w_.Init());
    // The tests index these frames up to 19. A failed assertion in SetUp keeps the test body from
    // running, so they need no check of their own.
    ASSERT_EQ(20u, JpegFrames().size()) << "ffmpeg could not make the test frames";
  }
  void TearDown() override {
    w_.Release();
    QelTest::TearDown();
  }
  AviFile Load(const std::string& path) {
    AviFile f = ParseAvi(qeltest::ReadFileBytes(path));
    EXPECT_TRUE(f.ok()) << f.error;
    return f;
  }
  // Sizes run 17, 18, 19 and repeat, which gives chunks with and without a pad byte. Frame 3 gets
  // 17 bytes, the odd size that the test of incomplete frames relies on.
  static Bytes Private(std::size_t i) { return Pattern(17 + i % 3, unsigned(1000 + i)); }
  // The size is even, 240 bytes for block 0 and 242 for block 1, so each block holds whole 16-bit
  // samples and needs no pad byte.
  static Bytes AudioBlock(std::size_t i) { return Pattern(2 * (120 + i), unsigned(2000 + i)); }

  // A finished recording of the first n JPEG frames; with audio, one block
  // after each frame. Optionally with extra chunks and a checksum.
  void Record(const std::string& path, std::size_t n, bool audio, bool extras) {
    AudioFormat pcm = PcmS16Mono();
    ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
    ASSERT_TRUE(w_.SetFormat(160, 120, kMjpg, 10, 300, audio ? 0x2 : 0, audio ? pcm.get() : nullptr,
                             nullptr, nullptr));
    for (std::size_t i = 0; i < n; ++i) {
      // Frames 0, 4, 8 and so on are key frames; the tests that check index flags count on this
      // pattern.
      ASSERT_TRUE(WriteFrame(w_, i % 4 == 0, JpegFrames()[i], Private(i)));
      if (audio) ASSERT_TRUE(WriteAudio(w_, AudioBlock(i)));
    }
    // The chunks and the checksum are handed over before the close, which puts them behind the
    // index. All three have odd lengths.
    if (extras) {
      Bytes x = Pattern(7, 1), sum = Pattern(11, 2);
      ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr1"), x.data(), 7));
      ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr2"), x.data(), 3));
      ASSERT_TRUE(w_.SetCheckSumData(sum.data(), 11));
    }
    w_.CloseFile();
  }

  // The file holds exactly these JPEG frames, in this order, as ffmpeg reads
  // them, and plays without complaint.
  void ExpectVideo(const std::string& path, const std::vector<Bytes>& frames) {
    // The packet count alone would miss swapped or altered frames, so the checksums of the packets
    // are compared in order as well.
    EXPECT_EQ(static_cast<int>(frames.size()), ProbeVideoPackets(path));
    EXPECT_EQ(Md5s(frames, Dir()), VideoPacketMd5s(path));
    ExpectPlaysCleanly(path);
  }

  LegacyProbe w_;
};

bool WriteFrame2(CQelEditAVI2* w, bool key, const Bytes& video, const Bytes& data) {
  return w->WriteData(key, const_cast<BYTE*>(video.data()), static_cast<LONG>(video.size()),
                      const_cast<BYTE*>(data.data()), static_cast<LONG>(data.size()));
}

// idx1 lists, in order, the movi chunks that are frames and then the audio
// chunks, with their offsets and lengths.
void ExpectIndexMatchesMovi(const AviFile& f, bool audio) {
  // The pointers refer into f.movi, so f must outlive both lists.
  std::vector<const Chunk*> frames, blocks;
  for (const Chunk& c : f.movi) {
    (c.id == "02wb" ? blocks : frames).push_back(&c);
  }
  std::vector<const Chunk*> order = frames;
  // Without audio the expected order holds the frame chunks alone, so a stray audio chunk in the
  // index shows up as a size mismatch.
  if (audio) order.insert(order.end(), blocks.begin(), blocks.end());
  ASSERT_EQ(order.size(), f.idx1.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string id = order[i]->id;
    EXPECT_EQ(id, f.idx1[i].id) << i;
    // Key video chunks and audio chunks carry the flag 0x10. Of the private data chunks only the
    // first one does, at entry 1, even when a later frame is a key frame.
    const bool keyed = id == "00db" || id == "02wb" || i == 1;
    EXPECT_EQ(keyed ? 0x10u : 0u, f.idx1[i].flags) << i;
    // Index offsets count from the "movi" tag at byte 2044, so a first chunk at byte 2048 has the
    // offset 4.
    EXPECT_EQ(order[i]->offset - 2044, f.idx1[i].offset) << i;
    EXPECT_EQ(order[i]->size, f.idx1[i].length) << i;
  }
  if (!frames.empty()) {
    EXPECT_EQ("01db", f.idx1[1].id);
    EXPECT_EQ(0x10u, f.idx1[1].flags);
  }
}

TEST_F(LegacyContinueTest, FinishedRecordingGoesOnWithoutItsOldTail) {
  const std::string path = Path("finished.avi");
  Record(path, 10, false, true);
  const AviFile before = Load(path);
  // Each frame puts two chunks into the index, one for video and one for private data.
  ASSERT_EQ(20u, before.idx1.size());
  ASSERT_EQ(2u, before.extras.size());
  ASSERT_TRUE(before.hasTrailer);

  ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
  EXPECT_TRUE(w_.IsAppend());
  EXPECT_EQ(10u, w_.GetFrameCount());
  // New frames start at the old index, so the index, the extra chunks and the checksum behind it
  // are overwritten and have to be written anew at close.
  EXPECT_EQ(before.idx1Offset, w_.GetFileSize()) << "goes on where idx1 stood";
  // A continued file keeps the format in its header, so setting one is refused, even with the same
  // values.
  EXPECT_FALSE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0, nullptr, nullptr, nullptr));
  for (std::size_t i = 10; i < 15; ++i) {
    ASSERT_TRUE(WriteFrame(w_, i == 12, JpegFrames()[i], Private(i)));
  }
  EXPECT_EQ(15u, w_.GetFrameCount());
  w_.CloseFile();

  const AviFile f = Load(path);
  ASSERT_EQ(30u, f.idx1.size());
  ASSERT_EQ(30u, f.movi.size());
  ExpectIndexMatchesMovi(f, false);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_TRUE(f.movi[2 * i].payload == JpegFrames()[i]) << i;
    EXPECT_TRUE(f.movi[2 * i + 1].payload == Private(i)) << i;
    // The conditional covers the whole expression: among the first ten frames each fourth is a key
    // frame, and among the new ones only frame 12 is. The key frames are therefore 0, 4, 8 and 12.
    const bool key = i % 4 == 0 && i < 10 ? true : (i == 12);
    EXPECT_EQ(key ? 0x10u : 0u, f.idx1[2 * i].flags) << i;
  }
  // Chunk 21 is the private data of frame 10, the first one written after reopening. The id 01db
  // belongs to the first frame of the recording, not to the first of each session.
  EXPECT_EQ("01dc", f.movi[21].id) << "frame 10 is not the first frame";
  EXPECT_EQ(15u, f.H32(avi::kAvihTotalFramesOffset));
  EXPECT_EQ(15u, f.H32(avi::kVideoStrhLengthOffset));
  EXPECT_EQ(15u, f.H32(avi::kDataStrhLengthOffset));
  // The list size starts counting at the "movi" tag, so it runs from byte 2044 to the index.
  EXPECT_EQ(f.idx1Offset - 2044, f.moviSize);
  EXPECT_TRUE(f.extras.empty());
  EXPECT_FALSE(f.hasTrailer);
  // The RIFF size leaves out its own 8-byte header.
  EXPECT_EQ(f.length, std::uint64_t(f.riffSize) + 8);
  const Bytes all = qeltest::ReadFileBytes(path);
  const std::string text(all.begin(), all.end());
  // Equal first and last positions mean that no second index tag is left over from the old tail.
  EXPECT_EQ(text.find("idx1"), text.rfind("idx1")) << "one idx1 only";
  EXPECT_EQ(std::string::npos, text.find("xtr1"));
  EXPECT_EQ(std::string::npos, text.find("xtr2"));

  std::vector<Bytes> want(JpegFrames().begin(), JpegFrames().begin() + 15);
  ExpectVideo(path, want);
}

TEST_F(LegacyContinueTest, IncompleteLastFrameIsOverwritten) {
  const std::string source = Path("four.avi");
  Record(source, 4, false, false);
  const AviFile orig = Load(source);
  const Bytes bytes = qeltest::ReadFileBytes(source);
  // Frame 3 owns chunks 6 and 7, so each cut below falls inside the last frame and leaves the
  // first three complete.
  const Chunk& video3 = orig.movi[6];
  const Chunk& data3 = orig.movi[7];
  ASSERT_EQ(1u, data3.size % 2) << "frame 3's data chunk has a pad byte";
  struct Case {
    const char* name;
    std::uint64_t cut;
  };
  // The cuts move from the video header to the end of the frame. In the last row only the pad byte
  // is lacking: 17 data bytes end 25 bytes after the start of the chunk, but the frame is complete
  // only at 26.
  const Case kCases[] = {
      {"video_header_cut", video3.offset + 5},
      {"video_payload_cut", video3.offset + 8 + video3.size / 2},
      {"data_chunk_missing", data3.offset},
      {"data_header_cut", data3.offset + 6},
      {"data_payload_cut", data3.offset + 8 + data3.size - 1},
      {"data_pad_missing", data3.offset + 8 + data3.size},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".avi");
    qeltest::WriteFileBytes(path, Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(c.cut)));
    ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
    EXPECT_EQ(3u, w_.GetFrameCount());
    EXPECT_EQ(video3.offset, w_.GetFileSize()) << "goes on where the incomplete frame began";
    // Frame 10 takes the free place because its bytes differ from those of frame 3, which shows
    // that the old remains are gone.
    ASSERT_TRUE(WriteFrame(w_, true, JpegFrames()[10], Private(10)));
    w_.CloseFile();
    const AviFile f = Load(path);
    ASSERT_EQ(8u, f.movi.size());
    EXPECT_EQ(video3.offset, f.movi[6].offset);
    EXPECT_TRUE(f.movi[6].payload == JpegFrames()[10]);
    ExpectIndexMatchesMovi(f, false);
    ExpectVideo(path, {JpegFrames()[0], JpegFrames()[1], JpegFrames()[2], JpegFrames()[10]});
  }
}

TEST_F(LegacyContinueTest, RecordingOfKilledWriterIsContinued) {
  const std::string path = Path("killed.avi");
  // A small staging buffer makes several writes reach the disk before the kill and leaves a frame
  // cut at a buffer boundary.
  constexpr DWORD kBuffer = 4096;
  constexpr std::size_t kWritten = 12;
  // The child reports on the first pipe once its frames are written. Nothing is sent on the
  // second, so the child blocks there until it is killed.
  qeltest::Pipe ready, never;
  // The writer runs in its own process, so killing it loses what is still in its buffer and skips
  // the close.
  qeltest::Child child = qeltest::Child::Fork([&]() -> int {
    CQelEditAVI w;
    if (!w.Init() || !w.SetBufferSize(kBuffer) || !w.OpenFile(path.c_str(), false, true) ||
        !w.SetFormat(160, 120, kMjpg, 10, 300, 0, nullptr, nullptr, nullptr)) {
      return 2;
    }
    for (std::size_t i = 0; i < kWritten; ++i) {
      if (!WriteFrame(w, i % 4 == 0, JpegFrames()[i], Private(i))) return 3;
    }
    ready.Send('r');
    char c;
    never.Receive(&c, 120000);  // killed while it waits
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(ready.Receive(&c, 60000)) << "the writer did not report";
  child.Kill(9);
  // A child ended by signal 9 is reported as 137, which proves that it did not return by itself.
  ASSERT_EQ(128 + 9, child.Wait());

  // What reached the disk: whole staging buffers.
  std::uint64_t staged = 2048;
  std::vector<std::uint64_t> frameEnds;
  for (std::size_t i = 0; i < kWritten; ++i) {
    // A frame takes two 8-byte chunk headers plus both payloads, each padded to an even length:
    // 1001 video bytes and 17 data bytes make 16 + 1002 + 18 = 1036.
    staged += 16 + JpegFrames()[i].size() + (JpegFrames()[i].size() & 1) + Private(i).size() +
              (Private(i).size() & 1);
    frameEnds.push_back(staged);
  }
  // Only full buffers were written. With 10000 bytes staged, 8192 are on the disk.
  const std::uint64_t flushed = staged / kBuffer * kBuffer;
  ASSERT_EQ(flushed, qeltest::FileLength(path));
  // The position of the first frame end beyond the flushed length equals the number of complete
  // frames. A frame that ends exactly at that length counts as complete, which is why upper_bound
  // is used.
  const std::size_t complete = static_cast<std::size_t>(
      std::upper_bound(frameEnds.begin(), frameEnds.end(), flushed) - frameEnds.begin());
  // These two checks guard the test itself: some frames must have survived, and at least one must
  // be lost, or the continuation would have nothing to cut back.
  ASSERT_GT(complete, 2u);
  ASSERT_LT(complete, kWritten);

  ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
  EXPECT_EQ(complete, w_.GetFrameCount());
  EXPECT_EQ(frameEnds[complete - 1], w_.GetFileSize());
  for (std::size_t i = 12; i < 17; ++i) ASSERT_TRUE(WriteFrame(w_, true, JpegFrames()[i], Private(i)));
  w_.CloseFile();

  const AviFile f = Load(path);
  ExpectIndexMatchesMovi(f, false);
  std::vector<Bytes> want(JpegFrames().begin(), JpegFrames().begin() + std::ptrdiff_t(complete));
  // Frames 12 to 16 follow directly on the last complete one; those lost in the buffer leave no
  // gap.
  want.insert(want.end(), JpegFrames().begin() + 12, JpegFrames().begin() + 17);
  ExpectVideo(path, want);
}

TEST_F(LegacyContinueTest, RecordingCutAtRandomLengthsIsContinuedWithItsAudio) {
  const std::string source = Path("source.avi");
  Record(source, 20, true, true);
  const AviFile orig = Load(source);
  const Bytes bytes = qeltest::ReadFileBytes(source);

  // The fixed cuts are the bare header, the end of the first chunk header, the start of the first
  // audio block, the start of the index, and the whole file.
  std::vector<std::uint64_t> cuts = {2048, orig.movi[0].offset + 8, orig.movi[2].offset,
                                     orig.idx1Offset, bytes.size()};
  std::mt19937 rng(20240611u);
  // Nothing below 2048 is drawn, as a file shorter than its header is refused instead of
  // continued.
  std::uniform_int_distribution<std::uint64_t> pick(2048, bytes.size());
  for (int i = 0; i < 8; ++i) cuts.push_back(pick(rng));

  for (std::uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // What the continued recording keeps: every complete frame pair and audio
    // block before the cut, up to the first incomplete one.
    std::size_t frames = 0, blocks = 0;
    // The chunks of the source repeat as video, private data, audio. Counting stops at the first
    // unit that does not fit: a cut at the first audio block gives one frame and no blocks.
    for (std::size_t i = 0; i < orig.movi.size(); ++i) {
      const Chunk& ch = orig.movi[i];
      const std::uint64_t end = ch.offset + 8 + ch.size + (ch.size & 1);
      if (ch.id == "02wb") {
        if (end > cut) break;
        ++blocks;
        continue;
      }
      const Chunk& data = orig.movi[i + 1];
      // The data chunk lies behind its video chunk, so if its end fits, the whole frame does.
      if (data.offset + 8 + data.size + (data.size & 1) > cut) break;
      ++frames;
      // Together with the step of the loop this passes over the data chunk just checked as part of
      // the frame.
      ++i;
    }
    const std::string path = Path("cut_" + std::to_string(cut) + ".avi");
    qeltest::WriteFileBytes(path, Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)));
    ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
    EXPECT_EQ(frames, w_.GetFrameCount());
    EXPECT_EQ(blocks, w_.AudioCount());
    // The flag must be set even when the cut left no audio block in the file.
    EXPECT_TRUE(w_.Flags() & 0x2) << "the header declares an audio stream";
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(WriteFrame(w_, true, JpegFrames()[18 + i], Private(50 + i)));
      ASSERT_TRUE(WriteAudio(w_, AudioBlock(50 + i)));
    }
    w_.CloseFile();

    const AviFile f = Load(path);
    ExpectIndexMatchesMovi(f, true);
    // Each frame has two entries and each audio block one. With the cut at 2048 that makes 2 * 2 +
    // 0 + 2 = 6.
    EXPECT_EQ(2 * (frames + 2) + blocks + 2, f.idx1.size());
    std::vector<Bytes> video(JpegFrames().begin(), JpegFrames().begin() + std::ptrdiff_t(frames));
    video.push_back(JpegFrames()[18]);
    video.push_back(JpegFrames()[19]);
    ExpectVideo(path, video);
    // The expected sound is the surviving blocks followed directly by the two new ones, without
    // the samples that the cut removed.
    Bytes pcm;
    for (std::size_t i = 0; i < blocks; ++i) {
      const Bytes b = AudioBlock(i);
      pcm.insert(pcm.end(), b.begin(), b.end());
    }
    for (std::size_t i = 50; i < 52; ++i) {
      const Bytes b = AudioBlock(i);
      pcm.insert(pcm.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(DecodeAudio(path, "s16le") == pcm) << "decoded audio differs";
  }
}

TEST_F(LegacyContinueTest, AudioStreamFollowsTheHeaderNotTheLastFormat) {
  const std::string withAudio = Path("with_audio.avi");
  const std::string without = Path("without_audio.avi");
  Record(without, 2, false, false);
  Record(withAudio, 3, true, false);  // leaves the audio flag set in the writer

  ASSERT_TRUE(w_.OpenFile(without.c_str(), true, false));
  EXPECT_EQ(2u, w_.GetFrameCount());
  // The writer still had audio switched on from the recording before, so this fails if opening
  // does not take the setting from the header.
  EXPECT_FALSE(WriteAudio(w_, AudioBlock(0))) << "the recording has no audio stream";
  w_.CloseFile();
  EXPECT_EQ(4u, Load(without).idx1.size());

  ASSERT_TRUE(w_.OpenFile(withAudio.c_str(), true, false));
  EXPECT_EQ(3u, w_.GetFrameCount());
  EXPECT_EQ(3u, w_.AudioCount());
  EXPECT_EQ(AVIIF_KEYFRAME, w_.AudioEntry(2).dwFlags);
  ASSERT_TRUE(WriteAudio(w_, AudioBlock(3)));
  w_.CloseFile();
  const AviFile f = Load(withAudio);
  // Three frames give six entries; the three old audio blocks and the new one give four.
  EXPECT_EQ(6u + 4u, f.idx1.size());
  ExpectIndexMatchesMovi(f, true);
}

TEST_F(LegacyContinueTest, FilesThatAreNotRecordingsAreRefusedUntouched) {
  const std::string source = Path("good.avi");
  Record(source, 3, false, false);
  const Bytes good = qeltest::ReadFileBytes(source);
  // Returns a copy of the good file with four bytes replaced. Bytes 0, 8 and 2044 hold the RIFF
  // tag, the form type and the list type, so each row damages exactly one tag.
  auto with = [&](std::size_t at, const char* four) {
    Bytes b = good;
    std::memcpy(&b[at], four, 4);
    return b;
  };
  struct Case {
    const char* name;
    Bytes content;
  };
  // The 2047-byte row lacks a single byte of the 2048-byte header, the shortest length that can be
  // continued.
  const std::vector<Case> kCases = {
      {"empty", {}},
      {"below_header", Bytes(good.begin(), good.begin() + 100)},
      {"one_byte_short", Bytes(good.begin(), good.begin() + 2047)},
      {"not_riff", with(0, "RIFX")},
      {"not_avi", with(8, "WAVE")},
      {"no_movi", with(2044, "moov")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".avi");
    qeltest::WriteFileBytes(path, c.content);
    EXPECT_FALSE(w_.OpenFile(path.c_str(), true, false));
    EXPECT_FALSE(w_.IsOpen());
    EXPECT_EQ(0u, w_.GetFrameCount());
    EXPECT_TRUE(c.content == qeltest::ReadFileBytes(path)) << "the file was changed";
    // The refused file's handle is closed: another writer may take it.
    LegacyProbe other;
    ASSERT_TRUE(other.Init());
    // This comes after the comparison because it opens the file for a new recording and not to
    // continue it.
    ASSERT_TRUE(other.OpenFile(path.c_str(), false, false));
    other.CloseFile();
  }
}

// Files of the recording writer are continued only in the layouts this
// class writes itself (two streams, or three with an audio stream whose
// format has no extra bytes). Any other layout would put the counts patched
// at close into other fields, so opening it for continuation fails and
// leaves the file byte for byte as it was.
TEST_F(LegacyContinueTest, RecordingWriterFilesAreContinuedOnlyInThisClassesLayouts) {
  struct Case {
    const char* name;
    DWORD flags;
    WORD cbSize;       // extra bytes of the audio format
    DWORD extraType;   // video extra data (flag 0x20)
    bool continued;
  };
  const Case kCases[] = {
      {"two streams", 0, 0, 0, true},
      {"audio without extra format bytes", QEA_FLAG_AUDIO, 0, 0, true},
      {"video extra data of type 1 (header unchanged)", QEA_FLAG_VIDEO_EXTRA, 0, 1, true},
      {"GPS list", QEA_FLAG_GPS, 0, 0, false},
      {"audio and GPS lists", QEA_FLAG_AUDIO | QEA_FLAG_GPS, 0, 0, false},
      {"lists moved by video extra data", QEA_FLAG_VIDEO_EXTRA, 0, 0, false},
      {"audio list with 2 extra format bytes", QEA_FLAG_AUDIO, 2, 0, false},
      {"audio list with 22 extra format bytes", QEA_FLAG_AUDIO, 22, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("writer.avi");
    const bool audio = (c.flags & QEA_FLAG_AUDIO) != 0;
    {
      auto* w = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
      ASSERT_TRUE(w->Init());
      // The format block is 18 bytes long plus its extra bytes. The basic PCM format is copied
      // over the front, and then the extra length at byte 16 is set to match the row.
      Bytes wfx(18 + c.cbSize, 0x5A);
      std::memcpy(wfx.data(), PcmS16Mono().bytes, 18);
      qel::PutLE16(wfx.data() + 16, c.cbSize);
      DWORD gps[6] = {1, 30, 0, 0, 0, 0};
      Bytes extraBytes = Pattern(6, 77);
      QEA_VIDEO_EXTRA extra{c.extraType, 6, extraBytes.data()};
      ASSERT_TRUE(w->OpenFile(path.c_str(), false, false));
      // The GPS values and the extra data are passed in each row; the flags of the row are what
      // differs.
      ASSERT_TRUE(w->SetFormat(160, 120, kMjpg, 10, 300, c.flags, wfx.data(), gps, &extra));
      for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(WriteFrame2(w, i == 0, JpegFrames()[i], Private(i)));
        Bytes block = AudioBlock(i), record = Pattern(20, unsigned(i));
        if (audio) ASSERT_TRUE(w->WriteAudioData(block.data(), static_cast<LONG>(block.size())));
        if (c.flags & QEA_FLAG_GPS)
          ASSERT_TRUE(w->ExCommand(QEA_EXCMD_GPS_DATA, 20, record.data(), 0));
      }
      w->CloseFile();
      QelEA_Release(w);
    }
    // Read after the other writer has closed and released the file, so it holds the finished state
    // that a refusal must leave alone.
    const Bytes before = qeltest::ReadFileBytes(path);
    ASSERT_EQ(c.continued, w_.OpenFile(path.c_str(), true, false));
    if (!c.continued) {
      EXPECT_FALSE(w_.IsOpen());
      EXPECT_TRUE(qeltest::ReadFileBytes(path) == before) << "the refused file was changed";
      continue;
    }
    EXPECT_EQ(4u, w_.GetFrameCount());
    EXPECT_EQ(audio ? 4u : 0u, w_.AudioCount());
    // The new frames are not key frames, and the index check further down expects their flags to
    // say so.
    for (std::size_t i = 4; i < 6; ++i) {
      ASSERT_TRUE(WriteFrame(w_, false, JpegFrames()[i], Private(i)));
      if (audio) ASSERT_TRUE(WriteAudio(w_, AudioBlock(i)));
    }
    w_.CloseFile();
    const AviFile f = Load(path);
    ExpectIndexMatchesMovi(f, audio);
    EXPECT_EQ(6u, f.H32(avi::kAvihTotalFramesOffset));
    EXPECT_EQ(300u, f.H32(avi::kVideoStrhRateOffset)) << "the video rate is the recording's";
    EXPECT_EQ(f.idx1Offset - 2044, f.moviSize);
    ExpectVideo(path, std::vector<Bytes>(JpegFrames().begin(), JpegFrames().begin() + 6));
  }
}

// A continued recording that gains no complete frame still closes with the
// real movi size, never the one its header held from before.
TEST_F(LegacyContinueTest, ContinuedRecordingWithoutFramesGetsItsRealMoviSize) {
  const std::string path = Path("no_frames.avi");
  // A recording of 5 frames whose first frame was torn by a kill: the
  // header still says what a longer movi list once held.
  Record(path, 5, false, false);
  Bytes torn = qeltest::ReadFileBytes(path);
  // Makes sure that the header still holds the size of the longer list; otherwise the check of the
  // real size would prove nothing.
  ASSERT_GT(qel::GetLE32(&torn[2040]), 1000u);
  // Five bytes are less than one 8-byte chunk header, so no frame can be read.
  torn.resize(2048 + 5);
  qeltest::WriteFileBytes(path, torn);
  ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
  EXPECT_EQ(0u, w_.GetFrameCount());
  w_.CloseFile();
  AviFile f = Load(path);
  // The header of 2048 bytes and an empty index of 8 make 2056. The list size is 4, its tag alone,
  // and the RIFF size is 2056 - 8 = 2048.
  EXPECT_EQ(2056u, f.length);
  EXPECT_EQ(4u, f.moviSize) << "an empty movi list";
  EXPECT_EQ(2048u, f.riffSize);
  EXPECT_EQ(0u, f.H32(avi::kAvihTotalFramesOffset));

  // A recording of audio alone, continued with one more audio chunk.
  AudioFormat pcm = PcmS16Mono();
  ASSERT_TRUE(w_.OpenFile(path.c_str(), false, true));
  // With audio alone there are no frame chunks, so the continuation has to find its place from the
  // audio blocks.
  ASSERT_TRUE(w_.SetFormat(160, 120, kMjpg, 10, 300, 0x2, pcm.get(), nullptr, nullptr));
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(WriteAudio(w_, AudioBlock(i)));
  w_.CloseFile();
  ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
  EXPECT_EQ(3u, w_.AudioCount());
  ASSERT_TRUE(WriteAudio(w_, AudioBlock(3)));
  w_.CloseFile();
  f = Load(path);
  ASSERT_EQ(4u, f.movi.size());
  EXPECT_EQ(f.idx1Offset - 2044, f.moviSize);
  ExpectIndexMatchesMovi(f, true);
  Bytes pcmBytes;
  for (std::size_t i = 0; i < 4; ++i) {
    const Bytes b = AudioBlock(i);
    pcmBytes.insert(pcmBytes.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(DecodeAudio(path, "s16le") == pcmBytes) << "ffmpeg decodes all four blocks";
}

TEST_F(LegacyContinueTest, FrameIndexBoundsTheContinuedRecording) {
  // The header of a finished recording without frames, then n empty frames.
  const std::string source = Path("empty.avi");
  Record(source, 0, false, false);
  const Bytes head = qeltest::ReadFileBytes(source);
  auto build = [&](std::size_t n) {
    Bytes b(head.begin(), head.begin() + 2048);
    // An empty frame is two chunk headers of 8 bytes without payload, so frame i starts at 2048 +
    // 16 * i and a very large frame count still gives a small file.
    b.resize(2048 + 16 * n);
    for (std::size_t i = 0; i < n; ++i) {
      qel::PutChunkHeader(&b[2048 + 16 * i], MakeFourCC("00dc"), 0);
      qel::PutChunkHeader(&b[2048 + 16 * i + 8], MakeFourCC(i ? "01dc" : "01db"), 0);
    }
    return b;
  };

  const std::string over = Path("over.avi");
  // One frame too many makes the whole open fail; the recording is not cut down to what the index
  // can hold.
  const Bytes tooMany = build(CQelEditAVI::kFrameIndexEntries + 1);
  qeltest::WriteFileBytes(over, tooMany);
  EXPECT_FALSE(w_.OpenFile(over.c_str(), true, false)) << "more frames than the index holds";
  EXPECT_TRUE(tooMany == qeltest::ReadFileBytes(over));

  const std::string full = Path("full.avi");
  qeltest::WriteFileBytes(full, build(CQelEditAVI::kFrameIndexEntries));
  ASSERT_TRUE(w_.OpenFile(full.c_str(), true, false));
  EXPECT_EQ(CQelEditAVI::kFrameIndexEntries, w_.GetFrameCount());
  EXPECT_FALSE(WriteFrame(w_, true, {}, {})) << "past the 19,001-frame limit";
  w_.CloseFile();
  const AviFile f = Load(full);
  EXPECT_EQ(2u * CQelEditAVI::kFrameIndexEntries, f.idx1.size());
  EXPECT_EQ(CQelEditAVI::kFrameIndexEntries, f.H32(avi::kAvihTotalFramesOffset));

  // A chunk size that wraps 32-bit arithmetic back onto the previous frame
  // ends the scan instead of looping.
  Bytes wrap = build(3);
  wrap.resize(wrap.size() + 16);
  // The fourth frame starts at 2096. In 32 bits, 2096 + 8 + 0xFFFFFFF0 comes to 2088, the data
  // chunk of frame 3, so a scan that trusted this sum would go backwards.
  qel::PutChunkHeader(&wrap[2048 + 48], MakeFourCC("00dc"), 0xFFFFFFF0u);
  const std::string wrapped = Path("wrap.avi");
  qeltest::WriteFileBytes(wrapped, wrap);
  ASSERT_TRUE(w_.OpenFile(wrapped.c_str(), true, false));
  EXPECT_EQ(3u, w_.GetFrameCount());
  // The next write position is the start of the odd chunk, which is dropped like any incomplete
  // frame.
  EXPECT_EQ(2048u + 48, w_.GetFileSize());
  w_.CloseFile();
}

// ---- Older direct-write members ------------------------------------------------

TEST_F(LegacyContinueTest, WriteAVIIndexRebuildsFromTheFile) {
  const std::string source = Path("rebuild_src.avi");
  Record(source, 6, false, false);
  const AviFile orig = Load(source);
  ASSERT_EQ(1u, orig.movi[11].size % 2) << "the last chunk ends one pad byte before the end";
  const Bytes bytes = qeltest::ReadFileBytes(source);
  // The recording without its idx1: frames only.
  const Bytes frames(bytes.begin(), bytes.begin() + std::ptrdiff_t(orig.idx1Offset));

  struct Case {
    const char* name;
    DWORD claimed;  // frame count before the rebuild
    DWORD indexed;
  };
  // The rebuilt index stops at whichever comes first, the claimed count or the end of the file:
  // claiming 50 finds 6, claiming 3 keeps 3.
  const Case kCases[] = {{"all", 6, 6}, {"claims_more", 50, 6}, {"claims_fewer", 3, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".avi");
    qeltest::WriteFileBytes(path, frames);
    ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
    ASSERT_EQ(6u, w_.GetFrameCount());
    w_.SetFrameCount(c.claimed);
    // No fault is set here; the object serves to record the reads, so that the loop below can
    // check their ranges.
    qeltest::FaultEnv env;
    ASSERT_TRUE(w_.WriteAVIIndex());
    for (const auto& r : env.Reads()) {
      EXPECT_LE(r.offset + r.length, frames.size()) << "read past the end of the file";
    }
    EXPECT_EQ(c.indexed, w_.GetFrameCount());
    // The end of the last indexed frame with its pad byte. Chunk 2n - 1 is the private data of
    // frame n, counted from one.
    const std::uint64_t at = orig.movi[2 * c.indexed - 1].offset + 8 +
                             orig.movi[2 * c.indexed - 1].size +
                             (orig.movi[2 * c.indexed - 1].size & 1);
    // An index is 8 header bytes plus two 16-byte entries for each frame, so three frames take 8 +
    // 96 = 104 bytes.
    EXPECT_EQ(at + 8 + 32 * c.indexed, w_.GetFileSize());
    const Bytes now = qeltest::ReadFileBytes(path);
    // Frames past the rebuilt index stay in the file behind it.
    ASSERT_EQ(std::max<std::uint64_t>(at + 8 + 32 * c.indexed, frames.size()), now.size());
    EXPECT_EQ("idx1", Text(GetLE32(&now[at])));
    EXPECT_EQ(32 * c.indexed, GetLE32(&now[at + 4]));
    for (DWORD i = 0; i < 2 * c.indexed; ++i) {
      const std::uint8_t* e = &now[at + 8 + 16 * i];
      EXPECT_EQ(orig.idx1[i].id, Text(GetLE32(e))) << i;
      EXPECT_EQ(orig.idx1[i].flags, GetLE32(e + 4)) << i;
      EXPECT_EQ(orig.idx1[i].offset, GetLE32(e + 8)) << i;
      EXPECT_EQ(orig.idx1[i].length, GetLE32(e + 12)) << i;
    }
    w_.Release();  // leaves the handle; Init closes it
    ASSERT_TRUE(w_.Init());
  }
}

TEST_F(LegacyContinueTest, WriteReerAndWriteHeaderWriteStraightToTheFile) {
  const std::string path = Path("reer.avi");
  Record(path, 3, false, false);
  const AviFile orig = Load(path);
  ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
  Bytes x = Pattern(5, 3), sum = Pattern(4, 4);
  ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr1"), x.data(), 5));
  // The result is false although the index and the extra chunk have been written by then, so a
  // false return does not mean an unchanged file.
  EXPECT_FALSE(w_.WriteReer()) << "no checksum: false after idx1 and the chunks";
  // Three frames give 96 bytes of entries. The 5-byte chunk adds 8 + 5, with no pad byte after it.
  EXPECT_EQ(orig.idx1Offset + 8 + 96 + 8 + 5, w_.GetFileSize());
  w_.CloseFile();

  // Opening again goes back to the old index position, so the second run writes the same places
  // and adds the checksum.
  ASSERT_TRUE(w_.OpenFile(path.c_str(), true, false));
  ASSERT_TRUE(w_.FileWriteData(MakeFourCC("xtr1"), x.data(), 5));
  ASSERT_TRUE(w_.SetCheckSumData(sum.data(), 4));
  ASSERT_TRUE(w_.WriteReer());
  // An empty staging buffer shows that the tail did not wait there for a later flush.
  EXPECT_EQ(0u, w_.BufferFill());
  ASSERT_TRUE(w_.WriteHeader());
  w_.Release();
  ASSERT_TRUE(w_.Init());  // closes the handle without touching the file

  // Whatever followed the new checksum trailer in the older file is gone
  // only if the file was no longer; cut it to the written length to parse.
  Bytes b = qeltest::ReadFileBytes(path);
  // The sum follows the write order: index, extra chunk, then the checksum chunk with its 8-byte
  // header and 4 bytes, again without padding.
  const std::uint64_t end = orig.idx1Offset + 8 + 96 + 8 + 5 + 8 + 4;
  ASSERT_GE(b.size(), end);
  b.resize(end);
  const AviFile f = ParseAvi(b);
  ASSERT_TRUE(f.ok()) << f.error;
  EXPECT_EQ(6u, f.idx1.size());
  EXPECT_EQ("01db", f.idx1[1].id);
  EXPECT_EQ(0x10u, f.idx1[1].flags);
  ASSERT_EQ(1u, f.extras.size());
  EXPECT_TRUE(x == f.extras[0].payload);
  ASSERT_TRUE(f.hasTrailer);
  EXPECT_TRUE(sum == f.trailer.payload);
  // These counts come from WriteHeader, as the session ended without CloseFile.
  EXPECT_EQ(3u, f.H32(avi::kAvihTotalFramesOffset));
  EXPECT_EQ(3u, f.H32(avi::kDataStrhLengthOffset));
}

}  // namespace
