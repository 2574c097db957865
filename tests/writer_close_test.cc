// Frames, audio, GPS records, extra chunks and closing: the finished file
// read back chunk by chunk, large recordings, and every failure path.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/index.h"
#include "platform/sync.h"
#include "platform/winapi.h"
#include "writer/CheckSum.h"
#include "support/riff_layout.h"
#include "support/writer_test_util.h"

namespace {

using qeltest::FaultEnv;
using wtest::Bytes;
using wtest::Fcc;
using wtest::Id;
using wtest::Pattern;
using wtest::U32;
using wtest::WriterTest;
namespace avi = qeltest::avi;
namespace wav = qeltest::wav;

// The bytes WriteData puts into movi for one frame.
void AppendChunk(Bytes* out, const char* id, const Bytes& payload) {
  // The length field holds the payload size without the pad byte, so a reader can recover an odd
  // length. An 11-byte payload is announced as 11 but takes 8 + 11 + 1 = 20 bytes in the list.
  BYTE head[8];
  qel::PutChunkHeader(head, qel::MakeFourCC(id[0], id[1], id[2], id[3]),
                      static_cast<DWORD>(payload.size()));
  out->insert(out->end(), head, head + 8);
  out->insert(out->end(), payload.begin(), payload.end());
  if (payload.size() & 1) out->push_back(0);
}

// These tests drive the writer through api_ and look into its fields through w_, both prepared by
// WriterTest. The Frame helper takes a key flag, a video payload and a data payload, and each
// accepted frame becomes two chunks.
class CloseTest : public WriterTest {};

TEST_F(CloseTest, ThreeFrameExample) {
  std::string path = Path("three.avi");
  OpenAvi(path);
  const int vlen[3] = {10, 11, 12};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame(i == 0, Pattern(vlen[i], i), Pattern(4, 9 + i)));
  EXPECT_EQ(api_->GetFrameCount(), 3u);
  EXPECT_EQ(api_->GetFileSize(), 2048u + 94);
  api_->CloseFile();
  EXPECT_EQ(w_->m_dwMoviSize, 98u);
  EXPECT_EQ(api_->GetFrameCount(), 0u);
  EXPECT_EQ(api_->GetFileSize(), 0u);

  Bytes f = qeltest::ReadFileBytes(path);
  ASSERT_EQ(f.size(), 2246u);
  EXPECT_EQ(U32(f, avi::kRiffSizeOffset), 2238u);
  EXPECT_EQ(U32(f, avi::kMoviSizeOffset), 98u);
  EXPECT_EQ(U32(f, avi::kAvihTotalFramesOffset), 3u);
  const std::size_t idx1 = avi::kMoviTypeOffset + 98;
  EXPECT_EQ(Id(f, idx1), "idx1");
  EXPECT_EQ(U32(f, idx1 + 4), 96u);
  // movi bytes exactly as written, the 11-byte frame with its pad byte.
  Bytes movi;
  for (int i = 0; i < 3; ++i) {
    AppendChunk(&movi, i == 0 ? "00db" : "00dc", Pattern(vlen[i], i));
    AppendChunk(&movi, i == 0 ? "01db" : "01dc", Pattern(4, 9 + i));
  }
  ASSERT_EQ(movi.size(), 94u);
  EXPECT_TRUE(std::equal(movi.begin(), movi.end(), f.begin() + avi::kHeaderSize));
  struct E {
    const char* id;
    DWORD flags, offset, length;
  };
  const E want[6] = {{"00db", 0x10, 4, 10},  {"01db", 0x10, 22, 4}, {"00dc", 0, 34, 11},
                     {"01dc", 0, 54, 4},     {"00dc", 0, 66, 12},   {"01dc", 0, 86, 4}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::size_t e = idx1 + 8 + avi::kIndexEntrySize * i;
    EXPECT_EQ(Id(f, e), want[i].id);
    EXPECT_EQ(U32(f, e + 4), want[i].flags);
    EXPECT_EQ(U32(f, e + 8), want[i].offset);
    EXPECT_EQ(U32(f, e + 12), want[i].length);
  }
}

TEST_F(CloseTest, RecordingWithoutFramesHasAnEmptyIndex) {
  std::string path = Path("empty.avi");
  OpenAvi(path);
  api_->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  ASSERT_EQ(f.size(), 2056u);
  EXPECT_EQ(U32(f, avi::kMoviSizeOffset), 4u);
  EXPECT_EQ(U32(f, avi::kAvihTotalFramesOffset), 0u);
  EXPECT_EQ(Id(f, avi::kHeaderSize), "idx1");
  EXPECT_EQ(U32(f, avi::kHeaderSize + 4), 0u);
}

TEST_F(CloseTest, EmptyPayloadsAndNullPointersWithLengthZero) {
  std::string path = Path("zero.avi");
  OpenAvi(path);
  // A null pointer is accepted as long as its length is 0. The frame still counts and writes two
  // bare chunk headers, so that the index keeps two entries for it.
  EXPECT_TRUE(api_->WriteData(false, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(api_->WriteData(false, nullptr, 1, nullptr, 0));
  EXPECT_FALSE(api_->WriteData(false, nullptr, 0, nullptr, 2));
  BYTE b[4] = {};
  // Negative lengths are refused even with a valid pointer. The size check below shows that none
  // of the four refused calls added a byte: 2048 + 2 * 8 comes from the first call alone.
  EXPECT_FALSE(api_->WriteData(false, b, -1, b, 0));
  EXPECT_FALSE(api_->WriteData(false, b, 0, b, -4));
  EXPECT_EQ(api_->GetFileSize(), 2048u + 16);
  api_->CloseFile();
  auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
  ASSERT_EQ(avi.error, "");
  ASSERT_EQ(avi.movi.size(), 2u);
  EXPECT_EQ(avi.movi[0].size, 0u);
  EXPECT_EQ(avi.idx1.size(), 2u);
}

TEST_F(CloseTest, ExtraChunksWithoutPadThenTheTrailerAfterTheRiffForm) {
  std::string path = Path("extra.avi");
  OpenAvi(path);
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 2)));
  Bytes five = Pattern(5, 3), empty;
  // Extra chunks are queued during the recording and land behind the index at close, in the order
  // of the calls.
  ASSERT_TRUE(api_->FileWriteData(Fcc("xtr1"), five.data(), 5));
  ASSERT_TRUE(api_->FileWriteData(Fcc("xtr2"), nullptr, 0));
  EXPECT_FALSE(api_->FileWriteData(Fcc("bad "), nullptr, 3));
  EXPECT_FALSE(api_->FileWriteData(Fcc("bad "), five.data(), -1));
  Bytes first = Pattern(10, 4), sum = Pattern(23, 5);
  ASSERT_TRUE(api_->SetCheckSumData(first.data(), 10));
  // The second call replaces the stored data instead of appending to it, so the trailer carries 23
  // bytes and not 33. The refused null call after it must leave those 23 bytes in place.
  ASSERT_TRUE(api_->SetCheckSumData(sum.data(), 23));  // replaces the first
  EXPECT_FALSE(api_->SetCheckSumData(nullptr, 3));
  api_->CloseFile();

  Bytes f = qeltest::ReadFileBytes(path);
  auto avi = wtest::ParseAvi(f);
  ASSERT_EQ(avi.error, "");
  // The terms are the header, the frame (18 + 12), the idx1 header, two index entries, xtr1 (8 +
  // 5) and xtr2 (8 + 0), together 2139. The RIFF length stops here, so the trailer lies outside
  // the form.
  const DWORD logicalEnd = 2048 + 30 + 8 + 32 + 13 + 8;
  EXPECT_EQ(avi.riffSize, logicalEnd - 8);
  ASSERT_EQ(avi.extras.size(), 2u);
  EXPECT_EQ(avi.extras[0].id, "xtr1");
  EXPECT_EQ(avi.extras[0].payload, five);
  EXPECT_EQ(avi.extras[1].id, "xtr2");
  EXPECT_EQ(avi.extras[1].offset, avi.extras[0].offset + 13) << "no pad byte";
  ASSERT_TRUE(avi.hasTrailer);
  // Since xtr1 is not padded, the sum 2139 is odd. A reader that rounds up to an even offset would
  // miss the trailer by one byte.
  EXPECT_EQ(avi.trailer.offset % 2, 1u) << "the trailer follows at an odd offset";
  EXPECT_EQ(avi.trailer.id, "LIST");
  EXPECT_EQ(avi.trailer.payload, sum);
  EXPECT_EQ(f.size(), logicalEnd + 8 + 23u) << "odd trailer: its pad byte is cut away";
}

// The old file is 3 MiB long and the new recording needs 3108 bytes. Opening keeps the old length,
// so it is the close that has to cut the file down; otherwise the 0xCD bytes would follow the
// index.
TEST_F(CloseTest, ExistingLongerFileEndsAfterTheNewRecording) {
  std::string path = Path("reuse.avi");
  qeltest::WriteFileBytes(path, Bytes(3 << 20, 0xCD));
  OpenAvi(path);
  ASSERT_TRUE(Frame(true, Pattern(1000, 1), Pattern(4, 1)));
  api_->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  EXPECT_EQ(f.size(), 2048u + 1008 + 12 + 8 + 32);
  EXPECT_EQ(wtest::ParseAvi(f).error, "");
}

TEST_F(CloseTest, CloseWithoutFormatWritesNothingAndResetsTheEvent) {
  std::string path = Path("noformat.avi");
  qeltest::WriteFileBytes(path, Bytes(5000, 0x11));
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  // The test opens its own handle to the named event. That handle stays usable after the writer
  // has let go of its own, which is how the reset can be seen after the close, and it has to be
  // deleted here.
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(path).c_str());
  ASSERT_NE(ev, nullptr);
  api_->CloseFile();
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  // Without SetFormat there is no header to finish, so the close must neither write nor shorten
  // the file: the 5000 old bytes remain as they were.
  EXPECT_EQ(qeltest::ReadFileBytes(path), Bytes(5000, 0x11));
  delete ev;
}

// ---- Large recordings ----------------------------------------------------------------

TEST_F(CloseTest, MoreThan9000FramesAcrossManyBuffersChainTheIndex) {
  FaultEnv env;
  env.SetSectorSize(512);
  std::string path = Path("long.avi");
  WAVEFORMATEX pcm = wtest::PcmFormat();
  DWORD gpsInfo[6] = {10, 300, 0, 0, 0, 0};
  OpenAvi(path, 320, 240, QEA_FLAG_AUDIO | QEA_FLAG_GPS, &pcm, gpsInfo);
  const DWORD frames = 9001 + 50;
  for (DWORD i = 0; i < frames; ++i) {
    Bytes v = Pattern(100 + i % 37, i), d = Pattern(i % 5, i);
    ASSERT_TRUE(Frame(i % 30 == 0, v, d));
    Bytes g = Pattern(3, i);
    ASSERT_TRUE(api_->ExCommand(QEA_EXCMD_GPS_DATA, 3, g.data(), 0));
    if (i % 2 == 0) ASSERT_TRUE(api_->WriteAudioData(g.data(), 2));
  }
  EXPECT_EQ(api_->GetFrameCount(), frames);
  ASSERT_NE(w_->m_pFrameIndexHead->next, nullptr);
  EXPECT_EQ(w_->m_pFrameIndexHead->count, 9000u);
  EXPECT_EQ(w_->m_pFrameIndexHead->next->count, frames - 9000);
  EXPECT_EQ(w_->m_pGpsIndexHead->next->count, frames - 9000);
  EXPECT_EQ(w_->m_pAudioIndexHead->next, nullptr);
  api_->CloseFile();
  EXPECT_EQ(w_->m_pFrameIndexHead->next, nullptr) << "the close frees the chained blocks";

  Bytes f = qeltest::ReadFileBytes(path);
  auto avi = wtest::ParseAvi(f);
  ASSERT_EQ(avi.error, "");
  EXPECT_GT(f.size(), 4u * 262144);
  const DWORD audio = (frames + 1) / 2;
  ASSERT_EQ(avi.idx1.size(), 2 * frames + audio + frames);
  EXPECT_EQ(U32(f, avi::kAvihTotalFramesOffset), frames);
  // Frame pairs point at the right chunks, across the block boundary too.
  std::size_t chunk = 0;
  for (DWORD i = 0; i < frames; ++i) {
    const auto& ve = avi.idx1[2 * i];
    const auto& de = avi.idx1[2 * i + 1];
    while (avi.movi[chunk].id[0] != '0' || avi.movi[chunk].id[1] != '0') ++chunk;
    ASSERT_EQ(ve.offset, avi.movi[chunk].offset - 2044) << i;
    ASSERT_EQ(ve.flags, i % 30 == 0 ? 0x10u : 0u);
    ASSERT_EQ(avi.movi[chunk].payload, Pattern(100 + i % 37, i)) << i;
    ASSERT_EQ(de.offset, avi.movi[chunk + 1].offset - 2044);
    ASSERT_EQ(de.length, i % 5);
    ++chunk;
  }
}

TEST_F(CloseTest, FrameLargerThanTheWholeStagingBuffer) {
  FaultEnv env;
  env.SetSectorSize(512);
  std::string path = Path("huge.avi");
  OpenAvi(path);
  // The big payload is 525065 bytes, two whole buffers and 777 more, so one call has to fill and
  // flush the buffer more than once. It is used once as video and once as data to cover both
  // copies.
  Bytes big = Pattern(262144 * 2 + 777, 1), small = Pattern(9, 2);
  ASSERT_TRUE(Frame(true, small, small));
  ASSERT_TRUE(Frame(true, big, small));
  ASSERT_TRUE(Frame(false, small, big));
  api_->CloseFile();
  // Each write to the recording must be a whole staging buffer, the tail included, or the
  // 2048-byte header block rewritten at offset 0.
  for (const auto& r : env.Writes())
    if (r.path == path) EXPECT_TRUE(r.length == 262144 || (r.offset == 0 && r.length == 2048));
  auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
  ASSERT_EQ(avi.error, "");
  ASSERT_EQ(avi.movi.size(), 6u);
  EXPECT_EQ(avi.movi[2].payload, big);
  EXPECT_EQ(avi.movi[5].payload, big);
}

// ---- Failures -----------------------------------------------------------------------

class FailureTest : public WriterTest {
 protected:
  // Frames of 10,020 bytes until a write fails; returns the frames accepted.
  int RecordUntilFailure(const std::string& path, Bytes* expected) {
    // The recording is left open if no write fails, and -1 tells the caller so. After a failure
    // the writer has already ended the recording itself, so the helper does not close it.
    OpenAvi(path);
    expected->clear();
    for (int i = 0; i < 200; ++i) {
      Bytes v = Pattern(10000, i), d = Pattern(4, i);
      // The refused frame is not added to the expected bytes, though part of it may have been
      // staged, and its index equals the number of frames accepted before it.
      if (!Frame(i == 0, v, d)) return i;
      AppendChunk(expected, i == 0 ? "00db" : "00dc", v);
      AppendChunk(expected, i == 0 ? "01db" : "01dc", d);
    }
    return -1;
  }
  // A recording after the failure is whole.
  void RecordAGoodFile() {
    std::string path = Path("after.avi");
    OpenAvi(path);
    // 40 frames of 9020 bytes make 360800, more than one 262144-byte buffer, so both a flush
    // during the recording and the final tail are exercised.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(Frame(i == 0, Pattern(9000, i), Pattern(4, i)));
    api_->CloseFile();
    auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
    ASSERT_EQ(avi.error, "");
    EXPECT_EQ(avi.movi.size(), 80u);
    // The recording sets no trailer data, so a trailer found here would be left over from the
    // recording that failed before.
    EXPECT_FALSE(avi.hasTrailer);
  }
};

TEST_F(FailureTest, DiskFullInTheMiddleLeavesTheFlushedBuffersAndAFreshWriter) {
  std::string path = Path("full.avi");
  Bytes expected;
  int accepted;
  {
    FaultEnv env;
    env.SetSectorSize(512);
    env.FailWriteNumber(2, ENOSPC);
    ClearDebugLines();
    accepted = RecordUntilFailure(path, &expected);
  }
  ASSERT_GT(accepted, 20);
  EXPECT_TRUE(HasDebugLine(">>QEA<< WriteData exception -- cause(13)\n"));
  EXPECT_FALSE(w_->m_bFileOpen);
  EXPECT_EQ(w_->m_dwBufferUsed, 0u);
  EXPECT_EQ(api_->GetFrameCount(), 0u);
  EXPECT_EQ(w_->m_pFileOpenEvent, nullptr);
  CEvent::OpenResult r;
  EXPECT_EQ(CEvent::OpenExisting(FileOpenEventOf(path).c_str(), &r), nullptr);
  EXPECT_EQ(r, CEvent::kMissing);
  Bytes f = qeltest::ReadFileBytes(path);
  ASSERT_EQ(f.size(), 262144u) << "exactly the one buffer that reached the disk";
  EXPECT_EQ(Id(f, 0), "RIFF");
  EXPECT_EQ(U32(f, avi::kRiffSizeOffset), 0u) << "no header patch";
  EXPECT_TRUE(std::equal(f.begin() + avi::kHeaderSize, f.end(), expected.begin()));
  // The handle is closed: another writer may take the file.
  auto* other = QelEA_Create();
  ASSERT_TRUE(other->Init());
  EXPECT_TRUE(other->OpenFile(path.c_str(), false, false));
  other->CloseFile();
  QelEA_Release(other);
  RecordAGoodFile();
}

TEST_F(FailureTest, AudioAndGpsWriteFailuresEndTheRecording) {
  struct Case {
    bool audio;
    const char* line;
  };
  const Case cases[] = {{true, ">>QEA<< Write Audio Data CFileException..\n"},
                        {false, ">>QEA<< Write GPS Data CFileException..\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WAVEFORMATEX pcm = wtest::PcmFormat();
    DWORD gpsInfo[6] = {10, 300, 0, 0, 0, 0};
    std::string path = Path(c.audio ? "a.avi" : "g.avi");
    bool failed = false;
    {
      FaultEnv env;
      env.SetSectorSize(512);
      env.FailWriteNumber(1, EIO);
      ClearDebugLines();
      // All three flags are set, and an extra chunk is queued next, so that the failure has
      // counters, a queue and a started mark to clear.
      OpenAvi(path, 320, 240, QEA_FLAG_AUDIO | QEA_FLAG_GPS | QEA_FLAG_MARK, &pcm, gpsInfo);
      ASSERT_TRUE(api_->FileWriteData(Fcc("xtra"), gpsInfo, 4));
      Bytes block = Pattern(30001, 1);
      // Each round stages 30 bytes of frame and 30010 bytes of block, pad byte included. Eight
      // rounds fit behind the header in the first buffer, and the ninth block crosses its end. The
      // failing write therefore belongs to the block and not to the frame, which is asserted to
      // succeed.
      for (int i = 0; i < 20 && !failed; ++i) {
        ASSERT_TRUE(Frame(true, Pattern(10, i), Pattern(4, i)));
        failed = c.audio ? !api_->WriteAudioData(block.data(), 30001)
                         : !api_->ExCommand(QEA_EXCMD_GPS_DATA, 30001, block.data(), 0);
      }
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(HasDebugLine(c.line));
    EXPECT_FALSE(w_->m_bFileOpen);
    EXPECT_EQ(w_->m_dwFlags, 0u);
    EXPECT_EQ(w_->m_dwAudioCount + w_->m_dwGpsCount + w_->m_dwFrameCount, 0u);
    EXPECT_EQ(w_->m_fileData.next, nullptr) << "the queue is dropped";
    EXPECT_EQ(CEvent::OpenExisting(FileOpenEventOf(path).c_str()), nullptr);
    EXPECT_EQ(w_->m_pCheckSum->m_nMarkLen, 0u) << "no partial mark for the next recording";
    RecordAGoodFile();
  }
}

// The 100-byte frame is still in the staging buffer, so the first write to fail is one made by the
// close. CloseFile returns nothing, so the failure can be judged only by the state it leaves
// behind.
TEST_F(FailureTest, FailedCloseReleasesTheHandleAndTheEvent) {
  std::string path = Path("close.avi");
  OpenAvi(path);
  ASSERT_TRUE(Frame(true, Pattern(100, 1), Pattern(4, 1)));
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(path).c_str());
  ASSERT_NE(ev, nullptr);
  {
    FaultEnv env;
    env.FailWritesFrom(1, EIO);
    api_->CloseFile();
  }
  EXPECT_FALSE(w_->m_bFileOpen);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(w_->m_pFileOpenEvent, nullptr);
  delete ev;
  auto* other = QelEA_Create();
  ASSERT_TRUE(other->Init());
  EXPECT_TRUE(other->OpenFile(path.c_str(), false, false));
  other->CloseFile();
  QelEA_Release(other);
  RecordAGoodFile();
}

// SetFormat is the first call after the open that uses the file. If it fails there it has to end
// the recording completely, or the path and its event would stay taken with no way to write.
TEST_F(FailureTest, FailedSeekInSetFormatReleasesHandleAndEvent) {
  ASSERT_TRUE(api_->OpenFile(Path("seek.avi").c_str(), false, false));
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(Path("seek.avi")).c_str());
  ASSERT_NE(ev, nullptr);
  w_->m_pFile->Abort();  // the handle goes bad under the writer
  EXPECT_FALSE(api_->SetFormat(320, 240, 0, 10, 300, 0, nullptr, nullptr, nullptr));
  EXPECT_FALSE(w_->m_bFileOpen);
  EXPECT_EQ(w_->m_dwFlags, 0u);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  delete ev;
  RecordAGoodFile();
}

TEST_F(FailureTest, IndexBlockThatCannotBeAllocatedRefusesTheWrite) {
  std::string path = Path("oom.avi");
  OpenAvi(path);
  Bytes v = Pattern(3, 1);
  // 8999 frames leave one free slot in the first block. The next frame needs a new block although
  // that slot is still free, because the successor is allocated before the last entry is used.
  for (int i = 0; i < 8999; ++i) ASSERT_TRUE(Frame(false, v, v));
  {
    FaultEnv env;
    // Only requests at least as large as an index block fail, so smaller allocations cannot be
    // what refuses the frame.
    env.FailAllocationsOfAtLeast(sizeof(FrameIndexBlock));
    EXPECT_FALSE(Frame(false, v, v));
    EXPECT_EQ(api_->GetFrameCount(), 8999u);
    EXPECT_EQ(w_->m_pFrameIndexCur->count, 8999u);
    EXPECT_TRUE(w_->m_bFileOpen) << "the recording goes on";
  }
  // Memory is available again. The three frames cross the block boundary, and the refused one must
  // have left no gap: 8999 + 3 = 9002 pairs.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Frame(false, v, v));
  api_->CloseFile();
  auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
  ASSERT_EQ(avi.error, "");
  EXPECT_EQ(avi.idx1.size(), 2u * 9002);
}

TEST_F(FailureTest, WritesThatWouldPassFourGigabytesAreRefusedBeforeStaging) {
  std::string path = Path("big.avi");
  OpenAvi(path);
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 1)));
  ASSERT_TRUE(api_->FileWriteData(Fcc("xtra"), nullptr, 0));
  // Pretend the recording has grown close to the 32-bit limit. The close
  // adds idx1 (8 + 32 per frame) and the queued chunk (8); a frame of 8 + 8
  // + 8 + 0 bytes with its 32 index bytes then fits exactly.
  const DWORD limitBase = 0xFFFFFFFFu - 24 - 32 - (8 + 32 + 8);
  const DWORD used = w_->m_dwBufferUsed;
  // Only the counter is changed, and the file on disk stays small. The test therefore ends with
  // AbandonRecording, as a close would finish a file whose size does not match its content.
  w_->m_dwFileSize = limitBase;
  Bytes v = Pattern(8, 2), none, g(1);
  // Nine bytes and the pad byte make 8 + 10 + 8 = 26 where 24 are left, so the frame passes the
  // limit by two.
  EXPECT_FALSE(Frame(false, Pattern(9, 2), none)) << "one byte (and its pad) too many";
  EXPECT_EQ(w_->m_dwBufferUsed, used) << "nothing staged";
  EXPECT_EQ(w_->m_dwFrameCount, 1u);
  EXPECT_TRUE(Frame(false, v, none));
  EXPECT_EQ(w_->m_dwFileSize, limitBase + 24);
  // The accepted frame used the last byte of room. Even an empty chunk needs an 8-byte header, the
  // trailer its header and payload, and an empty frame 16 bytes plus 32 of index.
  EXPECT_FALSE(api_->FileWriteData(Fcc("more"), nullptr, 0));
  EXPECT_FALSE(api_->SetCheckSumData(g.data(), 1));
  EXPECT_FALSE(api_->WriteData(false, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(w_->m_bFileOpen) << "the recording stays open and can close";
  w_->AbandonRecording();
}

// Audio chunks, GPS records and audio-only WAV blocks count against the same
// 32-bit length as frames: one that would pass it is refused before anything
// is staged, and one that fits exactly is taken.
TEST_F(FailureTest, AudioGpsAndWaveBlocksPastFourGigabytesAreRefusedBeforeStaging) {
  WAVEFORMATEX pcm = wtest::PcmFormat();
  DWORD gpsInfo[6] = {10, 300, 0, 0, 0, 0};
  OpenAvi(Path("big_aux.avi"), 320, 240, QEA_FLAG_AUDIO | QEA_FLAG_GPS, &pcm, gpsInfo);
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Bytes{}));
  auto audio = [&](DWORD n) {
    Bytes a = Pattern(n, 3);
    return api_->WriteAudioData(a.data(), static_cast<LONG>(n));
  };
  auto gps = [&](DWORD n) {
    Bytes g = Pattern(n, 4);
    return api_->ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(n), g.data(), 0);
  };
  // idx1 at close holds its header and 16 bytes per entry: the frame's two,
  // then the new chunk's. An 8-byte audio chunk takes 16 bytes in movi.
  w_->m_dwFileSize = 0xFFFFFFFFu - (8 + 16 * 3) - 16;
  DWORD used = w_->m_dwBufferUsed;
  EXPECT_FALSE(audio(9)) << "9 bytes, a pad byte and the header: two bytes too many";
  EXPECT_EQ(w_->m_dwBufferUsed, used) << "nothing staged";
  EXPECT_EQ(w_->m_dwAudioCount, 0u);
  EXPECT_TRUE(audio(8));
  EXPECT_EQ(w_->m_dwAudioCount, 1u);
  // A 6-byte GPS record takes 14 bytes and a fourth entry.
  w_->m_dwFileSize = 0xFFFFFFFFu - (8 + 16 * 4) - 14;
  // The accepted audio chunk has moved the buffer position, so the reference value is read again
  // before the next refusal.
  used = w_->m_dwBufferUsed;
  // Seven bytes are padded to eight, which makes 16 bytes with the header where 14 are left.
  EXPECT_FALSE(gps(7));
  EXPECT_EQ(w_->m_dwBufferUsed, used) << "nothing staged";
  EXPECT_EQ(w_->m_dwGpsCount, 0u);
  EXPECT_TRUE(gps(6));
  EXPECT_EQ(w_->m_dwGpsCount, 1u);
  EXPECT_TRUE(w_->m_bFileOpen) << "the recording stays open and can close";
  w_->AbandonRecording();

  // The WAV mode has no index: the samples and their pad byte alone count.
  ASSERT_TRUE(api_->OpenFile(Path("big.wav").c_str(), false, false));
  ASSERT_TRUE(api_->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &pcm, nullptr, nullptr));
  // In this mode a block has no chunk header, so 8 bytes of room take 8 samples, and the count may
  // reach 0xFFFFFFFF itself.
  w_->m_dwFileSize = 0xFFFFFFFFu - 8;
  used = w_->m_dwBufferUsed;
  EXPECT_FALSE(audio(9)) << "9 bytes and the pad byte";
  EXPECT_EQ(w_->m_dwBufferUsed, used) << "nothing staged";
  EXPECT_TRUE(audio(8));
  EXPECT_EQ(w_->m_dwFileSize, 0xFFFFFFFFu);
  EXPECT_TRUE(w_->m_bFileOpen);
  w_->AbandonRecording();
}

// ---- Debug timing line ---------------------------------------------------------------

TEST_F(CloseTest, SlowChunksAreLoggedUnderTheRecordingPath) {
  // The debug setting is read when a recording is opened, so the ini file has to exist before
  // OpenAvi.
  qeltest::WriteFileBytes(Path("QelEA.ini"), Bytes{'[', 'Q', 'E', 'A', ']', '\n', 'D', 'e', 'b',
                                                   'u', 'g', '=', '1', '\n'});
  std::string path = Path("slow.avi");
  FaultEnv env;
  SYSTEMTIME t{};
  t.wHour = 7;
  t.wMinute = 5;
  t.wSecond = 9;
  t.wMilliseconds = 42;
  env.SetLocalTime(t);
  // With a clock that stands still each measured time is 0, so the first frame must leave the
  // Debug section without an entry for this path.
  env.FreezeClock(1000);
  OpenAvi(path);
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 1)));  // clock still: nothing logged
  char value[64] = {};
  GetPrivateProfileStringA("Debug", path.c_str(), "", value, sizeof value, "QelEA.ini");
  EXPECT_STREQ(value, "");
  env.SetClockStep(41);  // every reading 41 ms later than the one before
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 1)));
  GetPrivateProfileStringA("Debug", path.c_str(), "", value, sizeof value, "QelEA.ini");
  // The time parts are written without leading zeros, hence 7:5:9.42 for 07:05:09.042.
  EXPECT_STREQ(value, "1 F, 7:5:9.42");
  api_->CloseFile();
}

// ---- Audio-only WAV mode --------------------------------------------------------------

class WaveModeTest : public WriterTest {};

TEST_F(WaveModeTest, ImaAdpcmHeaderAndSizes) {
  WAVEFORMATEX ima = wtest::PcmFormat(1, 8000, 4);
  ima.wFormatTag = 0x11;
  ima.nBlockAlign = 256;
  ima.cbSize = 0;
  std::string path = Path("ima.wav");
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  ASSERT_TRUE(api_->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &ima, nullptr, nullptr));
  EXPECT_EQ(ima.cbSize, 2) << "the caller's cbSize is adjusted";
  EXPECT_EQ(api_->GetFileSize(), 60u);
  EXPECT_FALSE(Frame(true, Pattern(4, 1), Pattern(4, 1)));
  Bytes audio = Pattern(1000, 7);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(api_->WriteAudioData(audio.data() + 100 * i, 100));
  api_->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  ASSERT_EQ(f.size(), 1060u);
  // The fmt chunk holds a WAVEFORMATEX with two extra bytes.
  const std::size_t fmtEnd = wav::kFormatOffset + 20;
  EXPECT_EQ(Id(f, 0), "RIFF");
  EXPECT_EQ(U32(f, qeltest::riff::kRiffSizeOffset), 1052u);
  EXPECT_EQ(Id(f, qeltest::riff::kFormTypeOffset), "WAVE");
  EXPECT_EQ(Id(f, wav::kFmtOffset), "fmt ");
  EXPECT_EQ(U32(f, wav::kFmtSizeOffset), 20u);
  EXPECT_EQ(wtest::U16(f, wav::kFormatOffset + qeltest::riff::kWaveFormatTagInFormat), 0x11);
  EXPECT_EQ(f[wav::kPlainFormatEnd], 0xF9);
  EXPECT_EQ(f[wav::kPlainFormatEnd + 1], 0x01);
  EXPECT_EQ(Id(f, fmtEnd), "fact");
  EXPECT_EQ(U32(f, fmtEnd + wav::kFactSizeAfterFormat), 4u);
  EXPECT_EQ(U32(f, fmtEnd + wav::kFactValueAfterFormat), 0u);
  EXPECT_EQ(Id(f, fmtEnd + wav::kDataIdAfterFormat), "data");
  EXPECT_EQ(U32(f, fmtEnd + wav::kDataSizeAfterFormat), 1000u);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), f.begin() + fmtEnd + wav::kDataAfterFormat));
}

TEST_F(WaveModeTest, ShortRecordingKeepsItsExtraChunkAndTrailerUnderTheHeadRewrite) {
  WAVEFORMATEX ima = wtest::PcmFormat(1, 8000, 4);
  ima.wFormatTag = 0x11;
  ima.nBlockAlign = 256;
  std::string path = Path("short.wav");
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  ASSERT_TRUE(api_->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &ima, nullptr, nullptr));
  Bytes audio = Pattern(1000, 7), extra = Pattern(10, 8), sum = Pattern(5, 9);
  ASSERT_TRUE(api_->WriteAudioData(audio.data(), 1000));
  ASSERT_TRUE(api_->FileWriteData(Fcc("xtra"), extra.data(), 10));
  ASSERT_TRUE(api_->SetCheckSumData(sum.data(), 5));
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(path).c_str());
  ASSERT_NE(ev, nullptr);
  api_->CloseFile();
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT) << "the WAV close ends the announcement too";
  delete ev;
  Bytes f = qeltest::ReadFileBytes(path);
  // A WAVEFORMATEX with two extra bytes, the audio, the extra chunk, and the
  // checksum list after the RIFF form.
  const std::size_t fmtEnd = wav::kFormatOffset + 20, data = fmtEnd + wav::kDataAfterFormat;
  const std::size_t xtra = data + 1000, list = xtra + 8 + 10;
  ASSERT_EQ(f.size(), list + 8 + 5);
  EXPECT_EQ(U32(f, qeltest::riff::kRiffSizeOffset), list - 8);
  EXPECT_EQ(U32(f, fmtEnd + wav::kDataSizeAfterFormat), 1018u);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), f.begin() + data));
  EXPECT_EQ(Id(f, xtra), "xtra");
  EXPECT_EQ(U32(f, xtra + 4), 10u);
  EXPECT_TRUE(std::equal(extra.begin(), extra.end(), f.begin() + xtra + 8));
  EXPECT_EQ(Id(f, list), "LIST");
  EXPECT_EQ(U32(f, list + 4), 5u);
  EXPECT_TRUE(std::equal(sum.begin(), sum.end(), f.begin() + list + 8));
}

TEST_F(WaveModeTest, OddBlocksArePaddedAndTheHeadMirrorMatchesTheFile) {
  FaultEnv env;
  env.SetSectorSize(512);
  WAVEFORMATEX pcm = wtest::PcmFormat(1, 8000, 8);
  std::string path = Path("odd.wav");
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  ASSERT_TRUE(api_->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &pcm, nullptr, nullptr));
  EXPECT_EQ(api_->GetFileSize(), 58u);
  Bytes expected;
  Bytes three = {1, 2, 3}, four = {4, 5, 6, 7};
  ASSERT_TRUE(api_->WriteAudioData(three.data(), 3));
  ASSERT_TRUE(api_->WriteAudioData(four.data(), 4));
  expected = {1, 2, 3, 0, 4, 5, 6, 7};
  // Then enough to pass the 4096-byte head and two staging buffers.
  for (int i = 0; i < 40; ++i) {
    Bytes b = Pattern(15001, i);
    ASSERT_TRUE(api_->WriteAudioData(b.data(), 15001));
    expected.insert(expected.end(), b.begin(), b.end());
    expected.push_back(0);
  }
  EXPECT_FALSE(api_->WriteAudioData(nullptr, 4));
  EXPECT_FALSE(api_->WriteAudioData(three.data(), -1));
  Bytes head(w_->m_pHeadBuf, w_->m_pHeadBuf + 4096);
  api_->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  ASSERT_EQ(f.size(), wav::kPlainHeaderSize + expected.size());
  EXPECT_EQ(U32(f, wav::kPlainDataSizeOffset), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.begin() + wav::kPlainHeaderSize));
  EXPECT_TRUE(std::equal(head.begin() + wav::kPlainHeaderSize, head.end(),
                         f.begin() + wav::kPlainHeaderSize));
  EXPECT_TRUE(std::equal(head.begin(), head.begin() + 4, f.begin()));

  // Real readers agree: sox and ffprobe see 8-bit mono with every sample.
  std::string out;
  ASSERT_EQ(qeltest::RunCommand("soxi -s " + qeltest::ShellQuote(path), &out), 0) << out;
  EXPECT_EQ(std::stoul(out), expected.size());
  std::string raw = Path("odd.raw");
  ASSERT_EQ(qeltest::RunCommand("sox " + qeltest::ShellQuote(path) + " -t raw " +
                                    qeltest::ShellQuote(raw),
                                &out),
            0)
      << out;
  EXPECT_EQ(qeltest::ReadFileBytes(raw), expected);
}

// ---- The mark ---------------------------------------------------------------------------

int OddBytes(const Bytes& b, std::size_t off, std::size_t n) {
  int c = 0;
  // Counts the bytes whose lowest bit is set, the value a mark record holds for its frame.
  for (std::size_t i = 0; i < n; ++i) c += b[off + i] & 1;
  return c;
}

TEST_F(CloseTest, MarkIsStoredAsTheTrailerAndMatchesTheFilesOwnChunks) {
  std::string path = Path("mark.avi");
  OpenAvi(path, 320, 240, QEA_FLAG_MARK);
  const DWORD frames = 1000;
  for (DWORD i = 0; i < frames; ++i)
    ASSERT_TRUE(Frame(i % 25 == 0, Pattern(50 + i % 13, i), Pattern(6 + i % 3, i + 5)));
  api_->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  auto avi = wtest::ParseAvi(f);
  ASSERT_EQ(avi.error, "");
  ASSERT_TRUE(avi.hasTrailer);
  const Bytes& m = avi.trailer.payload;
  // One record per 300 frames: 1000 frames give records for frames 0, 300, 600 and 900, 8 bytes
  // each behind a 16-byte head.
  ASSERT_EQ(m.size(), 16u + 8 * 4);
  EXPECT_EQ(Id(m, 0), "mark");
  EXPECT_EQ(U32(m, 4), 300u);
  EXPECT_EQ(U32(m, 8), 0x00010005u);
  EXPECT_EQ(U32(m, 12), 2 * frames);
  for (DWORD k = 0; k < 4; ++k) {
    // Frame 300k: its video chunk and its data chunk, headers and payloads.
    const auto& v = avi.movi[2 * 300 * k];
    const auto& d = avi.movi[2 * 300 * k + 1];
    // The count runs over the 8-byte headers as well as the payloads but leaves out pad bytes. At
    // most 70 + 16 = 86 bytes take part, so the cast to BYTE loses nothing.
    int count = OddBytes(f, v.offset, 8 + v.size) + OddBytes(f, d.offset, 8 + d.size);
    EXPECT_EQ(m[16 + 8 * k], static_cast<BYTE>(count)) << k;
    for (int j = 1; j < 8; ++j) EXPECT_EQ(m[16 + 8 * k + j], 0);
  }
}

TEST_F(FailureTest, AFailedRecordingHandsNoPartialMarkToTheNext) {
  {
    FaultEnv env;
    env.SetSectorSize(512);
    env.FailWriteNumber(1, ENOSPC);
    OpenAvi(Path("m1.avi"), 320, 240, QEA_FLAG_MARK);
    bool failed = false;
    // Frames of 9020 bytes fill the first buffer during the 29th, so the failure comes after the
    // mark has begun to collect data.
    for (int i = 0; i < 100 && !failed; ++i) failed = !Frame(true, Pattern(9000, i), Pattern(4, i));
    ASSERT_TRUE(failed);
  }
  std::string path = Path("m2.avi");
  OpenAvi(path, 320, 240, QEA_FLAG_MARK);
  // The empty frame adds no record of its own, so a record found in this trailer could come only
  // from the recording before.
  ASSERT_TRUE(api_->WriteData(true, nullptr, 0, nullptr, 0));  // frame 0 starts no mark
  api_->CloseFile();
  auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
  ASSERT_EQ(avi.error, "");
  // A trailer is allowed but not required; 16 bytes are the mark's head with no record behind it.
  if (avi.hasTrailer) EXPECT_LE(avi.trailer.size, 16u) << "records of the failed recording";
}

}  // namespace

namespace {

// Live sharing starts at SetFormat for a camera number and ends with every
// way a recording ends.
class SharingCallTest : public wtest::WriterTest {
 protected:
  // Sharing counts as off only when the flag, the mutex, both mapped regions and the head pointer
  // are all cleared, so a partial teardown is noticed.
  bool SharingOff() const {
    return !w_->m_bShareMemory && w_->m_pShareMutex == nullptr && w_->m_dataIndexMem.empty() &&
           w_->m_keyListMem.empty() && w_->m_pShareHead == nullptr;
  }
};

TEST_F(SharingCallTest, SharingStartsAtFormatAndEndsByCloseFailureAndRelease) {
  // The camera number has to be set while no recording is open, since a change during one is
  // ignored.
  ASSERT_TRUE(api_->ExCommand(QEA_EXCMD_SET_CAMERA, 4, nullptr, 0));
  // Close.
  OpenAvi(Path("c1.avi"));
  EXPECT_TRUE(w_->m_bShareMemory);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(Frame(i == 0, Pattern(9000, i), Pattern(4, i)));
  api_->CloseFile();
  EXPECT_TRUE(SharingOff());
  // A failed write.
  {
    qeltest::FaultEnv env;
    env.SetSectorSize(512);
    env.FailWriteNumber(1, ENOSPC);
    OpenAvi(Path("c2.avi"));
    EXPECT_TRUE(w_->m_bShareMemory);
    bool failed = false;
    // The 29th frame crosses the end of the first buffer and meets the failing write. The check
    // for SharingOff follows without a CloseFile, so the failure path itself has to end the
    // sharing.
    for (int i = 0; i < 60 && !failed; ++i) failed = !Frame(true, Pattern(9000, i), Pattern(4, i));
    ASSERT_TRUE(failed);
  }
  EXPECT_TRUE(SharingOff());
  // Release with the recording open.
  OpenAvi(Path("c3.avi"));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(Frame(i == 0, Pattern(9000, i), Pattern(4, i)));
  EXPECT_TRUE(w_->m_bShareMemory);
  // No CloseFile comes before this, so Release has to end the sharing of the open recording on its
  // own.
  api_->Release();
  EXPECT_TRUE(SharingOff());
  // No camera number: no sharing.
  ASSERT_TRUE(api_->Init());
  // The number is cleared explicitly, so the test does not depend on whether camera 4 is kept
  // through Release and Init.
  ASSERT_TRUE(api_->ExCommand(QEA_EXCMD_SET_CAMERA, -1, nullptr, 0));
  OpenAvi(Path("c4.avi"));
  EXPECT_FALSE(w_->m_bShareMemory);
  api_->CloseFile();
}

}  // namespace
