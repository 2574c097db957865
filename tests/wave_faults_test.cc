// The WAV recorder when the disk or memory fails: what the file keeps, what
// is logged, and that the recorder records again afterwards.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "support/riff_layout.h"
#include "support/test_env.h"
#include "support/wave_test_util.h"
#include "wave/QelEditWaveCore.h"

namespace {

using qel::GetLE32;
using qel::MakeFourCC;
using qeltest::FaultEnv;
using Bytes = std::vector<std::uint8_t>;
using qeltest::Pattern;
using wavetest::Recorder;
using qeltest::riff::kRiffSizeOffset;
using qeltest::wav::kPlainDataSizeOffset;
using qeltest::wav::kPlainHeaderSize;
using qeltest::wav::kStartRecordSize;

// 16-bit mono PCM at 8000 Hz, so a block is 2 bytes and a second 16000. The braces zero every
// field first, which leaves cbSize 0: no extra format bytes follow the structure.
WAVEFORMATEX Pcm16Mono() {
  WAVEFORMATEX wf{};
  wf.wFormatTag = kWaveFormatPcm;
  wf.nChannels = 1;
  wf.nSamplesPerSec = 8000;
  wf.nAvgBytesPerSec = 16000;
  wf.nBlockAlign = 2;
  wf.wBitsPerSample = 16;
  return wf;
}

// A finished recording: RIFF size and data size patched, length exact.
void ExpectFinished(const std::string& path, DWORD dataSize) {
  Bytes f = qeltest::ReadFileBytes(path);
  // 58 bytes of header, the audio, then 132 bytes closing the file: 5000 bytes of audio give 5190
  // in all and a RIFF size of 5182. dataSize has to include any pad byte. The ASSERT also guards
  // the indexing below, but it only leaves this helper, not the calling test.
  ASSERT_EQ(f.size(), 58u + dataSize + 132u);
  EXPECT_EQ(GetLE32(&f[kRiffSizeOffset]), f.size() - 8);
  EXPECT_EQ(GetLE32(&f[kPlainDataSizeOffset]), dataSize);
}

// Brings a recorder to a known point, with some whole buffers on disk and a partly filled one in
// memory, so that a test can aim a failure at a write counted from there.
class WaveFaultTest : public qeltest::QelTest {
 protected:
  // Opens a 4096-byte-buffer recording and writes blocks until the buffer
  // has been written `flushes` times.
  void RecordUntilFlushes(Recorder& rec, const std::string& path, int flushes) {
    ASSERT_TRUE(rec->SetBufferSize(4096));
    ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
    WAVEFORMATEX wf = Pcm16Mono();
    ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
    Bytes b = Pattern(1000, 1);
    // The smallest number of 1000-byte blocks that, with the 58 header bytes, fills the buffer
    // `flushes` times. One flush: 4038 / 1000 + 1 = 5 blocks, 5058 bytes, 962 still staged. Two
    // flushes: 8134 / 1000 + 1 = 9 blocks, 9058 bytes, 866 still staged.
    const int blocks = (4096 * flushes - static_cast<int>(kPlainHeaderSize)) / 1000 + 1;
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(rec->WriteAudioData(b.data(), 1000));
    // The base moves on by a whole buffer at each flush, so this proves that the expected number
    // of writes happened and no more. The file lengths the tests expect rest on it.
    ASSERT_EQ(rec.core()->m_qwBufferBase, 4096u * static_cast<unsigned>(flushes));
  }
};

TEST_F(WaveFaultTest, FailedAudioWriteLogsItsCauseAndClosesTheFile) {
  struct Case {
    int err;
    const char* line;
  };
  // The logged number is the MFC cause the errno is mapped to: a full disk and an exceeded quota
  // both become diskFull (13), an I/O error becomes hardIO (10).
  const Case cases[] = {
      {ENOSPC, ">>QEW<< Write Audio Data CFileException..cause(13)\n"},
      {EIO, ">>QEW<< Write Audio Data CFileException..cause(10)\n"},
      {EDQUOT, ">>QEW<< Write Audio Data CFileException..cause(13)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ClearDebugLines();
    FaultEnv env;
    std::string path = Path("full.wav");
    Recorder rec;
    RecordUntilFlushes(rec, path, 1);  // one buffer, header sizes still 0, on disk
    // A checksum and a queued chunk are left pending, so the failing write also has to drop what
    // would have been written at close.
    Bytes sum = {1, 2, 3};
    ASSERT_TRUE(rec->SetCheckSumData(sum.data(), 3));
    ASSERT_TRUE(rec->FileWriteData(MakeFourCC("xtra"), sum.data(), 3));
    // Failures are numbered from the last reset, so write 1 is the next flush and not the one made
    // during the setup.
    env.ResetCounts();
    env.FailWriteNumber(1, c.err);
    // 962 bytes are staged, so 3134 of these 5000 fill the buffer and force the flush that fails
    // within this one call.
    Bytes b = Pattern(5000, 2);
    EXPECT_FALSE(rec->WriteAudioData(b.data(), 5000));
    EXPECT_TRUE(HasDebugLine(c.line));
    EXPECT_FALSE(rec.core()->m_bOpen);
    EXPECT_EQ(rec.core()->m_dwFileSize, 0u);
    EXPECT_EQ(rec.core()->m_dwBufferFill, 0u);
    EXPECT_FALSE(rec.core()->m_bCheckSum);
    EXPECT_EQ(rec.core()->m_CheckSum.next, nullptr);

    Bytes f = qeltest::ReadFileBytes(path);
    ASSERT_EQ(f.size(), 4096u) << "the file keeps what reached the disk";
    EXPECT_EQ(GetLE32(&f[0]), MakeFourCC("RIFF"));
    // The sizes are written into the header only by a successful CloseFile. A recording cut off by
    // a failed write therefore keeps the zeros of its first flush.
    EXPECT_EQ(GetLE32(&f[kRiffSizeOffset]), 0u);
    EXPECT_EQ(GetLE32(&f[kPlainDataSizeOffset]), 0u);

    EXPECT_FALSE(rec->WriteAudioData(b.data(), 10)) << "closed";
    rec->CloseFile();
    EXPECT_EQ(qeltest::FileLength(path), 4096u) << "a closed recorder does not touch it";
    // The recorder records the next file normally.
    EXPECT_TRUE(rec->SetBufferSize(0x40000));
    std::string next = Path("next.wav");
    ASSERT_TRUE(rec->OpenFile(next.c_str(), nullptr));
    WAVEFORMATEX wf = Pcm16Mono();
    ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
    ASSERT_TRUE(rec->WriteAudioData(b.data(), 5000));
    rec->CloseFile();
    ExpectFinished(next, 5000);
  }
}

// A staging buffer smaller than the header writes part of it at SetFormat; a
// write that fails there closes the file as a failed audio write does.
TEST_F(WaveFaultTest, FailedHeaderWriteThroughASmallBufferClosesTheFile) {
  FaultEnv env;
  // OpenFile grows the buffer to whole sectors, so the 512-byte buffer keeps its size only on a
  // volume with sectors of 512 bytes.
  env.SetSectorSize(512);
  Recorder rec;
  ASSERT_TRUE(rec->SetBufferSize(512));
  std::string path = Path("small.wav");
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  Bytes format(sizeof(WAVEFORMATEX) + 1000, 0x33);
  WAVEFORMATEX wf = Pcm16Mono();
  // cbSize announces the 1000 bytes behind the structure. The format alone is then 1018 bytes,
  // which cannot fit into the 512-byte buffer, so SetFormat itself has to flush.
  wf.cbSize = 1000;
  std::memcpy(format.data(), &wf, sizeof wf);
  env.ResetCounts();
  env.FailWriteNumber(1, ENOSPC);
  EXPECT_FALSE(rec->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(format.data()), 0, 0, 0, 0));
  // The failed write is not tried again, and nothing more is written while the file is being
  // closed.
  EXPECT_EQ(env.WriteCalls(), 1u);
  EXPECT_FALSE(rec.core()->m_bOpen);
  EXPECT_EQ(rec.core()->m_dwFileSize, 0u);
  EXPECT_EQ(rec.core()->m_dwBufferFill, 0u);
  Bytes b = Pattern(700, 4);
  EXPECT_FALSE(rec->WriteAudioData(b.data(), 700)) << "closed";
  // The recorder records the next file normally, through the same buffer.
  std::string next = Path("next.wav");
  ASSERT_TRUE(rec->OpenFile(next.c_str(), nullptr));
  WAVEFORMATEX pcm = Pcm16Mono();
  ASSERT_TRUE(rec->SetFormat(&pcm, 0, 0, 0, 0));
  // 58 + 700 + 132 = 890 bytes, so this recording too has to pass through the 512-byte buffer in
  // more than one write.
  ASSERT_TRUE(rec->WriteAudioData(b.data(), 700));
  rec->CloseFile();
  ExpectFinished(next, 700);
}

TEST_F(WaveFaultTest, ShortWriteThatCannotCompleteFailsLikeAFullDisk) {
  FaultEnv env;
  Recorder rec;
  ASSERT_TRUE(rec->OpenFile(Path("short.wav").c_str(), nullptr));
  WAVEFORMATEX wf = Pcm16Mono();
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  env.ResetCounts();
  env.ShortWriteThenFail(1, ENOSPC);
  // The block and the header already staged must overflow the buffer within this call, since the
  // injected failure strikes only when something is written to disk.
  Bytes b = Pattern(0x40000, 3);
  EXPECT_FALSE(rec->WriteAudioData(b.data(), 0x40000));
  EXPECT_TRUE(HasDebugLine(">>QEW<< Write Audio Data CFileException..cause(13)\n"));
}

// A failure while closing leaves the file as the disk has it: neither the
// header patch nor the cut; nothing is logged.
TEST_F(WaveFaultTest, FailedCloseLeavesTheFileUnpatchedAndUncut) {
  struct Case {
    const char* what;
    std::uint64_t failingWrite;  // counted from the start of CloseFile
    std::uint64_t wantLength;
  };
  // At close 866 bytes of audio are staged behind two flushed buffers. CloseFile first writes that
  // third buffer at its full 4096 bytes, then the head with the patched sizes, and then cuts the
  // file. Failing write 1 leaves 8192 bytes, failing write 2 leaves 12288.
  const Case cases[] = {
      {"last buffer write fails", 1, 2 * 4096},
      {"head write fails", 2, 3 * 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearDebugLines();
    FaultEnv env;
    std::string path = Path("close.wav");
    Recorder rec;
    RecordUntilFlushes(rec, path, 2);
    Bytes sum = {9, 8, 7};
    // Gives CloseFile something to release: the checks below want the checksum gone although the
    // close failed.
    ASSERT_TRUE(rec->SetCheckSumData(sum.data(), 3));
    env.ResetCounts();
    env.FailWriteNumber(c.failingWrite, EIO);
    rec->CloseFile();
    EXPECT_TRUE(DebugLines().empty());
    EXPECT_FALSE(rec.core()->m_bOpen);
    EXPECT_FALSE(rec.core()->m_bCheckSum);
    EXPECT_EQ(rec.core()->m_CheckSum.pData, nullptr);
    Bytes f = qeltest::ReadFileBytes(path);
    ASSERT_EQ(f.size(), c.wantLength);
    EXPECT_EQ(GetLE32(&f[kRiffSizeOffset]), 0u) << "RIFF size not patched";
    EXPECT_EQ(GetLE32(&f[kPlainDataSizeOffset]), 0u) << "data size not patched";

    std::string next = Path("after.wav");
    ASSERT_TRUE(rec->OpenFile(next.c_str(), nullptr));
    WAVEFORMATEX wf = Pcm16Mono();
    ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
    rec->CloseFile();
    // A recording without any audio is still finished properly, at 58 + 132 = 190 bytes.
    ExpectFinished(next, 0);
  }
}

TEST_F(WaveFaultTest, FailedCutKeepsWholeBuffersWithThePatchedHeader) {
  FaultEnv env;
  std::string path = Path("uncut.wav");
  Recorder rec;
  RecordUntilFlushes(rec, path, 1);
  env.ResetCounts();
  env.FailTruncates(EIO);  // the cut through the recording's own descriptor
  rec->CloseFile();
  env.FailTruncates(0);
  // The cut is tried once, and its failure does not undo the header, which was patched before it.
  EXPECT_EQ(env.TruncateCalls(), 1u);
  EXPECT_EQ(env.OpenCalls(), 0u) << "nothing reopens the file by name";
  Bytes f = qeltest::ReadFileBytes(path);
  // RecordUntilFlushes wrote five blocks of 1000 bytes for one flush. The real end is at 58 + 5000
  // + 132 = 5190, inside the second buffer, which is on disk whole up to 8192.
  DWORD dataSize = 5000;
  ASSERT_EQ(f.size(), 2u * 4096) << "stale tail after the real end";
  EXPECT_EQ(GetLE32(&f[kRiffSizeOffset]), kPlainHeaderSize + dataSize + kStartRecordSize - 8u);
  EXPECT_EQ(GetLE32(&f[kPlainDataSizeOffset]), dataSize);
  // Bytes 5190 to 8191. Without the zeroing, audio from an earlier fill of the buffer could be
  // left here.
  for (std::size_t i = kPlainHeaderSize + dataSize + kStartRecordSize; i < f.size(); ++i)
    ASSERT_EQ(f[i], 0) << "the unused tail of the last buffer is zeroed, at " << i;
}

TEST_F(WaveFaultTest, OpenFailuresLeaveARecorderThatStillWorks) {
  FaultEnv env;
  Recorder rec;
  Bytes queued = {1, 2};
  EXPECT_FALSE(rec->OpenFile(Path("missing/dir.wav").c_str(), nullptr));
  EXPECT_STREQ(rec.core()->m_pszFileName, Path("missing/dir.wav").c_str());
  EXPECT_FALSE(rec.core()->m_bOpen);

  // Another writer holds the file: no second write access.
  std::string held = Path("held.wav");
  // A second recorder stands in for the other writer. It must still have the file open when `rec`
  // tries, as the refusal depends on that.
  Recorder other;
  ASSERT_TRUE(other->OpenFile(held.c_str(), nullptr));
  EXPECT_FALSE(rec->OpenFile(held.c_str(), nullptr));
  other->CloseFile();

  // The volume cannot be asked: 512-byte sectors are assumed.
  env.FailDiskQuery(true);
  std::string path = Path("noquery.wav");
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  WAVEFORMATEX wf = Pcm16Mono();
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  Bytes b = Pattern(300001, 4);
  ASSERT_TRUE(rec->WriteAudioData(b.data(), 300001));
  rec->CloseFile();
  // The odd 300001 bytes are padded to an even length, and the data size in the header counts the
  // pad byte.
  ExpectFinished(path, 300002);
  EXPECT_TRUE(DebugLines().empty());

  // The buffers cannot be grown to whole 4096-byte sectors of the volume: the
  // open fails like any other, the path is kept, and once memory is back the
  // recorder opens the same file and records it whole.
  env.FailDiskQuery(false);
  env.SetSectorSize(4096);
  // 6144 is one and a half sectors of 4096, so OpenFile has to grow the buffer to 8192, exactly
  // the size from which allocations now fail.
  ASSERT_TRUE(rec->SetBufferSize(6144));
  env.FailAllocationsOfAtLeast(8192);
  std::string sized = Path("sized.wav");
  EXPECT_FALSE(rec->OpenFile(sized.c_str(), nullptr));
  EXPECT_STREQ(rec.core()->m_pszFileName, sized.c_str());
  EXPECT_FALSE(rec.core()->m_bOpen);
  // A failed open must not leave an empty file behind.
  EXPECT_FALSE(qeltest::FileExists(sized));
  env.FailAllocationsOfAtLeast(0);
  ASSERT_TRUE(rec->OpenFile(sized.c_str(), nullptr));
  EXPECT_EQ(rec.core()->m_dwBufferSize, 8192u);
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  ASSERT_TRUE(rec->WriteAudioData(b.data(), 20000));
  rec->CloseFile();
  ExpectFinished(sized, 20000);
  EXPECT_TRUE(DebugLines().empty());
}

TEST_F(WaveFaultTest, CreationWithExhaustedMemory) {
  {
    FaultEnv env;
    env.FailAllocationNumber(1);
    EXPECT_EQ(QelEWav_Create(nullptr), nullptr) << "the object itself";
    EXPECT_TRUE(DebugLines().empty());
  }
  // Staging buffer, path buffer, file object, head mirror.
  for (std::uint64_t n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ClearDebugLines();
    FaultEnv env;
    env.FailAllocationNumber(n);
    CQelEditWave* w = QelEWav_Create(nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(HasDebugLine(">>QelEditWave<< Create Failed \n"));
    EXPECT_FALSE(static_cast<CQelEditWaveCore*>(w)->m_bInit);
    std::string path = Path("inert.wav");
    EXPECT_FALSE(w->SetBufferSize(0x10000));
    EXPECT_FALSE(w->OpenFile(path.c_str(), nullptr));
    WAVEFORMATEX wf = Pcm16Mono();
    EXPECT_FALSE(w->SetFormat(&wf, 0, 0, 0, 0));
    Bytes b = {1, 2};
    EXPECT_FALSE(w->WriteAudioData(b.data(), 2));
    EXPECT_FALSE(w->FileWriteData(MakeFourCC("abcd"), b.data(), 2));
    EXPECT_FALSE(w->SetCheckSumData(b.data(), 2));
    w->CloseFile();
    EXPECT_FALSE(qeltest::FileExists(path));
    QelEWav_Release(w);
    EXPECT_EQ(env.LiveAllocations(), 0);
  }
  QelEWav_Release(nullptr);
}

TEST_F(WaveFaultTest, ExhaustedMemoryRefusesChunksAndBuffers) {
  // Declared outside the block, so that it outlives the recorder and can count what is still
  // allocated once the recorder is gone.
  FaultEnv env;
  std::string path = Path("mem.wav");
  {
    Recorder rec;
    env.FailAllocationsOfAtLeast(0x100000);
    EXPECT_FALSE(rec->SetBufferSize(0x100000));
    EXPECT_EQ(rec.core()->m_dwBufferSize, kWaveDefaultBufferSize) << "old buffer kept";
    env.FailAllocationsOfAtLeast(0);

    ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
    WAVEFORMATEX wf = Pcm16Mono();
    ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
    Bytes keep = {1, 2, 3, 4};
    ASSERT_TRUE(rec->SetCheckSumData(keep.data(), 4));
    Bytes big = Pattern(5000, 5);
    // Low enough to refuse a copy of the 5000 bytes. The refused checksum must leave the earlier
    // 4-byte one in place.
    env.FailAllocationsOfAtLeast(4096);
    EXPECT_FALSE(rec->FileWriteData(MakeFourCC("lost"), big.data(), 5000));
    EXPECT_FALSE(rec->SetCheckSumData(big.data(), 5000));
    env.FailAllocationsOfAtLeast(0);
    // Restarts the count, so that allocation 1 is the first one made by the next FileWriteData.
    env.ResetCounts();
    env.FailAllocationNumber(1);  // the node itself
    EXPECT_FALSE(rec->FileWriteData(MakeFourCC("lost"), keep.data(), 4));
    // Refused chunks do not end the recording: audio is still accepted and the file is finished at
    // close.
    ASSERT_TRUE(rec->WriteAudioData(big.data(), 5000));
    rec->CloseFile();
  }
  EXPECT_EQ(env.LiveAllocations(), 0);
  Bytes f = qeltest::ReadFileBytes(path);
  // The last 12 bytes are the checksum chunk: an 8-byte chunk header and the bytes 1, 2, 3, 4,
  // which read as 0x04030201 in little-endian order.
  ASSERT_EQ(f.size(), 58u + 5000u + 132u + 12u) << "no queued chunk, the first checksum";
  EXPECT_EQ(GetLE32(&f[f.size() - 12]), MakeFourCC("LIST"));
  EXPECT_EQ(GetLE32(&f[f.size() - 8]), 4u);
  EXPECT_EQ(GetLE32(&f[f.size() - 4]), 0x04030201u);
}

TEST_F(WaveFaultTest, ReleaseWithAnOpenFileFreesEverything) {
  FaultEnv env;
  std::string path = Path("open.wav");
  {
    Recorder rec;
    ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
    WAVEFORMATEX wf = Pcm16Mono();
    ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
    Bytes b = Pattern(3000, 6);
    ASSERT_TRUE(rec->WriteAudioData(b.data(), 3000));
    // Two queued chunks and a checksum set twice: the release has to free the whole queue, and the
    // first checksum must not leak when the second replaces it.
    ASSERT_TRUE(rec->FileWriteData(MakeFourCC("a   "), b.data(), 10));
    ASSERT_TRUE(rec->FileWriteData(MakeFourCC("b   "), b.data(), 20));
    ASSERT_TRUE(rec->SetCheckSumData(b.data(), 30));
    ASSERT_TRUE(rec->SetCheckSumData(b.data(), 40));
  }
  EXPECT_EQ(env.LiveAllocations(), 0);
  // The header and 3000 bytes of audio never filled the buffer, and releasing the recorder does
  // not finish the file as CloseFile would.
  EXPECT_EQ(qeltest::FileLength(path), 0u) << "left unfinished: the staged bytes are lost";
  // The file handle was closed: another writer can open it.
  Recorder again;
  EXPECT_TRUE(again->OpenFile(path.c_str(), nullptr));
  again->CloseFile();
}

}  // namespace
