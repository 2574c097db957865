// One writer and one reader shared between threads, as a host may share them:
// four threads feed one writer frames, audio, GPS records and extra chunks at
// once; a thread polls the writer's counters while another writes; four
// threads share one reader that follows a recording in progress, one of them
// closing and opening it again all the time. Each payload carries its kind and
// sequence number, so the recording and every read can be checked afterwards
// whatever the interleaving was. Built with -DQEL_SANITIZE=thread by
// `make test-tsan`, which reports any access the locks do not order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "reader/QelReadAVICore.h"
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::MakeFourCC;

enum Kind : std::uint8_t { kVideo = 1, kData = 2, kAudio = 3, kGps = 4, kExtra = 5 };

std::size_t SizeOf(Kind kind, DWORD seq) {
  switch (kind) {
    case kVideo: return 2500 + (seq * 37) % 1500;  // several staging buffers in all
    case kData: return 8 + seq % 9;
    case kAudio: return 320 + 2 * (seq % 4);
    case kGps: return 16 + seq % 3;
    case kExtra: return 9 + seq % 4;
  }
  return 0;
}

// Kind and sequence number in the first bytes, then bytes that depend on both.
Bytes Tagged(Kind kind, DWORD seq) {
  Bytes b(SizeOf(kind, seq));
  b[0] = kind;
  qel::PutLE32(&b[1], seq);
  for (std::size_t i = 5; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(kind * 31 + seq * 7 + i);
  return b;
}

struct Chunk {
  FOURCC id;
  std::size_t offset;  // of the header
  DWORD size;
};

// The chunks of the movi list, from the first to idx1.
std::vector<Chunk> MoviChunks(const Bytes& f, std::size_t* idx1) {
  std::vector<Chunk> out;
  std::size_t pos = 2048;
  *idx1 = 0;
  while (pos + 8 <= f.size()) {
    const FOURCC id = qel::GetLE32(&f[pos]);
    const DWORD size = qel::GetLE32(&f[pos + 4]);
    if (id == MakeFourCC("idx1")) {
      *idx1 = pos;
      break;
    }
    if (pos + 8 + size > f.size()) break;
    out.push_back({id, pos, size});
    pos += 8 + size + (size & 1);
  }
  return out;
}

bool Holds(const Bytes& f, const Chunk& c, Kind kind, DWORD seq) {
  const Bytes want = Tagged(kind, seq);
  return c.size == want.size() && std::memcmp(&f[c.offset + 8], want.data(), want.size()) == 0;
}

class StressThreadsTest : public qeltest::QelTest {
 protected:
  void StartRecording(CQelEditAVICore* w, const std::string& path, int camera) {
    ASSERT_TRUE(w->Init());
    ASSERT_TRUE(w->ExCommand(QEA_EXCMD_SET_CAMERA, camera, nullptr, 0));
    ASSERT_TRUE(w->OpenFile(path.c_str(), false, false));
    WAVEFORMATEX wfx{1, 1, 8000, 16000, 2, 16, 0};
    DWORD gpsInfo[6] = {1, 25, 0, 0, 0, 0};
    ASSERT_TRUE(w->SetFormat(320, 240, static_cast<LONG>(MakeFourCC("MJPG")), 1, 25,
                             QEA_FLAG_AUDIO | QEA_FLAG_GPS, &wfx, gpsInfo, nullptr));
  }
};

TEST_F(StressThreadsTest, FourThreadsShareOneWriter) {
  constexpr DWORD kFrames = 300, kAudioBlocks = 300, kGpsRecords = 300, kExtras = 40;
  const std::string path = Path("shared.avi");
  CQelEditAVICore w;
  StartRecording(&w, path, 2);

  std::latch go(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (DWORD i = 0; i < kFrames; ++i) {
      Bytes v = Tagged(kVideo, i), d = Tagged(kData, i);
      if (!w.WriteData(i % 10 == 0, v.data(), static_cast<LONG>(v.size()), d.data(),
                       static_cast<LONG>(d.size())))
        ++failures;
    }
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (DWORD i = 0; i < kAudioBlocks; ++i) {
      Bytes a = Tagged(kAudio, i);
      if (!w.WriteAudioData(a.data(), static_cast<LONG>(a.size()))) ++failures;
    }
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (DWORD i = 0; i < kGpsRecords; ++i) {
      Bytes g = Tagged(kGps, i);
      if (!w.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(g.size()), g.data(), 0)) ++failures;
    }
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (DWORD i = 0; i < kExtras; ++i) {
      Bytes x = Tagged(kExtra, i);
      if (!w.FileWriteData(MakeFourCC("xtra"), x.data(), static_cast<LONG>(x.size()))) ++failures;
      LONG version = 0;
      if (!w.ExCommand(QEA_EXCMD_VERSION, 0, &version, 0) || version != 8400) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(w.GetFrameCount(), kFrames);
  w.CloseFile();
  w.Release();

  // Each kind's chunks in the order its thread wrote them, each frame's video
  // chunk followed by its private data, whatever came between frames.
  const Bytes f = qeltest::ReadFileBytes(path);
  std::size_t idx1 = 0;
  const std::vector<Chunk> chunks = MoviChunks(f, &idx1);
  DWORD video = 0, audio = 0, gps = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const Chunk& c = chunks[k];
    if (c.id == MakeFourCC("00db") || c.id == MakeFourCC("00dc")) {
      ASSERT_TRUE(Holds(f, c, kVideo, video)) << "video chunk " << video;
      EXPECT_EQ(c.id == MakeFourCC("00db"), video % 10 == 0);
      ASSERT_LT(k + 1, chunks.size());
      EXPECT_EQ(chunks[k + 1].id, MakeFourCC(video == 0 ? "01db" : "01dc"));
      EXPECT_TRUE(Holds(f, chunks[k + 1], kData, video)) << "data chunk " << video;
      ++video;
      ++k;
    } else if (c.id == MakeFourCC("02wb")) {
      EXPECT_TRUE(Holds(f, c, kAudio, audio)) << "audio chunk " << audio;
      ++audio;
    } else if (c.id == MakeFourCC("03db") || c.id == MakeFourCC("03dc")) {
      EXPECT_EQ(c.id == MakeFourCC("03db"), gps == 0);
      EXPECT_TRUE(Holds(f, c, kGps, gps)) << "GPS chunk " << gps;
      ++gps;
    } else {
      ADD_FAILURE() << "unexpected chunk at " << c.offset;
    }
  }
  EXPECT_EQ(video, kFrames);
  EXPECT_EQ(audio, kAudioBlocks);
  EXPECT_EQ(gps, kGpsRecords);
  ASSERT_NE(idx1, 0u);
  EXPECT_EQ(qel::GetLE32(&f[idx1 + 4]), 16u * (2 * kFrames + kAudioBlocks + kGpsRecords));

  // The extra chunks follow idx1 unpadded, in the order they were queued.
  std::size_t pos = idx1 + 8 + qel::GetLE32(&f[idx1 + 4]);
  for (DWORD i = 0; i < kExtras; ++i) {
    ASSERT_LE(pos + 8, f.size());
    ASSERT_EQ(qel::GetLE32(&f[pos]), MakeFourCC("xtra")) << "extra chunk " << i;
    Chunk c{MakeFourCC("xtra"), pos, qel::GetLE32(&f[pos + 4])};
    EXPECT_TRUE(Holds(f, c, kExtra, i)) << "extra chunk " << i;
    pos += 8 + c.size;
  }
}

// The counters a host polls from its user-interface thread while its
// recording thread writes: never ahead of what was written, never going
// back.
TEST_F(StressThreadsTest, CountersPolledWhileAnotherThreadWrites) {
  constexpr DWORD kFrames = 400;
  CQelEditAVICore w;
  StartRecording(&w, Path("polled.avi"), -1);
  std::atomic<DWORD> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (DWORD i = 0; i < kFrames; ++i) {
      Bytes v = Tagged(kVideo, i), d = Tagged(kData, i);
      if (!w.WriteData(true, v.data(), static_cast<LONG>(v.size()), d.data(), static_cast<LONG>(d.size())))
        ++failures;
      written.store(i + 1);
    }
    done.store(true);
  });
  DWORD lastFrames = 0, lastSize = 0, polls = 0;
  while (!done.load()) {
    const DWORD frames = w.GetFrameCount();
    const DWORD size = w.GetFileSize();
    const DWORD bound = written.load() + 1;  // the write under way may have counted
    if (frames < lastFrames || size < lastSize || frames > bound) ++failures;
    lastFrames = frames;
    lastSize = size;
    ++polls;
  }
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(polls, 0u);
  EXPECT_EQ(w.GetFrameCount(), kFrames);
  w.CloseFile();
  w.Release();
}

TEST_F(StressThreadsTest, FourThreadsShareOneReaderOfARecordingInProgress) {
  constexpr int kCamera = 6;
  constexpr DWORD kFrames = 600;
  CQelEditAVICore w;
  StartRecording(&w, Path("followed.avi"), kCamera);

  CQelReadAVI* r = QelReadAVI_Create();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->Init());
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::atomic<std::uint64_t> reads{0}, opens{0};

  std::thread writer([&] {
    for (DWORD i = 0; i < kFrames; ++i) {
      Bytes v = Tagged(kVideo, i), d = Tagged(kData, i), g = Tagged(kGps, i), a = Tagged(kAudio, i);
      if (!w.WriteData(i % 4 == 0, v.data(), static_cast<LONG>(v.size()), d.data(),
                       static_cast<LONG>(d.size())) ||
          !w.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(g.size()), g.data(), 0) ||
          !w.WriteAudioData(a.data(), static_cast<LONG>(a.size())))
        ++mismatches;
      // The recording stays open at its last frame until the reader threads
      // have read 200 payloads (bounded: a minute).
      if (i + 1 == kFrames)
        for (int k = 0; k < 60000 && reads.load() < 200; ++k)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    w.CloseFile();
    done.store(true);
  });

  std::vector<std::thread> threads;
  // One thread keeps taking a fresh snapshot.
  threads.emplace_back([&] {
    char path[260];
    while (!done.load()) {
      if (!r->GetCameraFile(kCamera, path)) {
        std::this_thread::yield();
        continue;
      }
      r->Close();
      BITMAPINFOHEADER bih{};
      DWORD fps = 0;
      if (r->Open(path, &bih, &fps) == 1) ++opens;
    }
  });
  // Three read whatever the snapshot of the moment holds.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Bytes buf(8192);
      DWORD next = 0;
      while (!done.load()) {
        DWORD count = 0;
        if (r->GetFrameCount(&count) != 1 || count == 0) continue;
        LONG keys = 0;
        r->GetKeyFrameList(&keys, nullptr);
        const DWORD frame = (next++ * 7 + static_cast<DWORD>(t)) % count;
        const LONG stream = static_cast<LONG>((frame + static_cast<DWORD>(t)) % 3);
        const Kind kind = stream == 0 ? kVideo : stream == 1 ? kData : kGps;
        DWORD size = static_cast<DWORD>(buf.size());
        if (r->ReadFrame(stream, frame, &size, buf.data()) != 1) continue;  // closed meanwhile
        // The newest record may not carry its GPS size yet.
        if (kind == kGps && size == 0) continue;
        const Bytes want = Tagged(kind, frame);
        if (size != want.size() || std::memcmp(buf.data(), want.data(), size) != 0) ++mismatches;
        ++reads;
      }
    });
  }
  writer.join();
  for (auto& t : threads) t.join();
  r->Close();
  r->Release();
  QelReadAVI_Release(r);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GE(reads.load(), 200u);
  EXPECT_GT(opens.load(), 0u);
  w.Release();
}

TEST_F(StressThreadsTest, ThreeThreadsShareOneWavRecorder) {
  constexpr DWORD kBlocks = 150, kExtras = 20, kBlockSize = 320;
  const std::string path = Path("shared.wav");
  CQelEditWave* rec = QelEWav_Create(nullptr);
  ASSERT_NE(rec, nullptr);
  SYSTEMTIME start{2026, 12, 3, 23, 4, 5, 6, 7};
  const WAVEFORMATEX wf{1, 1, 8000, 16000, 2, 16, 0};
  ASSERT_TRUE(rec->OpenFile(path.c_str(), &start));
  ASSERT_TRUE(rec->SetFormat(&wf, 1, 2, 0, 0));

  // Blocks of one size from two threads, each block tagged with its thread
  // and sequence number.
  auto block = [](int thread, DWORD seq) {
    Bytes b(kBlockSize);
    b[0] = static_cast<std::uint8_t>(thread);
    qel::PutLE32(&b[1], seq);
    for (std::size_t i = 5; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(thread * 91 + seq * 3 + i);
    return b;
  };
  std::latch go(3);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (DWORD i = 0; i < kBlocks; ++i) {
        Bytes b = block(t, i);
        if (!rec->WriteAudioData(b.data(), static_cast<LONG>(b.size()))) ++failures;
      }
    });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    for (DWORD i = 0; i < kExtras; ++i) {
      Bytes x = Tagged(kExtra, i);
      if (!rec->FileWriteData(MakeFourCC("xtra"), x.data(), static_cast<LONG>(x.size()))) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  rec->CloseFile();
  QelEWav_Release(rec);

  const Bytes f = qeltest::ReadFileBytes(path);
  ASSERT_GE(f.size(), 12u);
  const std::size_t riffEnd = std::min<std::size_t>(f.size(), std::size_t{qel::GetLE32(&f[4])} + 8);
  std::size_t pos = 12, data = 0, dataSize = 0;
  DWORD extras = 0;
  while (pos + 8 <= riffEnd) {
    const FOURCC id = qel::GetLE32(&f[pos]);
    const DWORD size = qel::GetLE32(&f[pos + 4]);
    ASSERT_LE(pos + 8 + size, riffEnd) << "chunk at " << pos;
    if (id == MakeFourCC("data")) {
      data = pos + 8;
      dataSize = size;
    } else if (id == MakeFourCC("xtra")) {
      EXPECT_TRUE(Holds(f, Chunk{id, pos, size}, kExtra, extras)) << "extra chunk " << extras;
      ++extras;
    }
    // The data chunk carries a pad byte after an odd payload; extra chunks
    // carry none.
    pos += 8 + size + (id == MakeFourCC("data") ? (size & 1) : 0);
  }
  EXPECT_EQ(extras, kExtras);
  ASSERT_NE(data, 0u);
  ASSERT_EQ(dataSize, 2 * kBlocks * kBlockSize);
  DWORD next[2] = {0, 0};
  for (std::size_t b = 0; b < 2 * kBlocks; ++b) {
    const std::uint8_t* p = &f[data + b * kBlockSize];
    const int t = p[0];
    ASSERT_TRUE(t == 0 || t == 1) << "block " << b;
    const Bytes want = block(t, next[t]);
    EXPECT_EQ(std::memcmp(p, want.data(), kBlockSize), 0) << "block " << b << " of thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next[0], kBlocks);
  EXPECT_EQ(next[1], kBlocks);
}

}  // namespace
