// The live reader against the real recording writer in another process: a
// writer child records MJPEG frames while the reader in the test process
// finds the file through the camera record, opens it as it grows, and reads
// every indexed frame back; finished and cut-off recordings are read through
// the scan of their movi list.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "platform/sync.h"
#include "reader/QelReadAVICore.h"
#include "share/ShareMem.h"
#include "share/share_layout.h"
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::MakeFourCC;

constexpr int kCamera = 5;
// The writer's staging buffer on a disk of 512-byte sectors: the file grows
// by this much at a time.
constexpr DWORD kStagingSize = 262144;

// JPEG pictures from ffmpeg's test source; pattern bytes when it cannot make
// them (the reader does not look inside payloads).
const std::vector<Bytes>& Pictures() {
  static const std::vector<Bytes> pictures = [] {
    std::vector<Bytes> v;
    qeltest::TempDir dir;
    std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=10 "
                      "-frames:v 9 -q:v 3 " +
                      qeltest::ShellQuote(dir.path() + "/p%02d.jpg");
    if (!qeltest::FindProgram("ffmpeg").empty() && qeltest::RunCommand(cmd) == 0) {
      for (int i = 1; i <= 9; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "/p%02d.jpg", i);
        Bytes b = qeltest::ReadFileBytes(dir.path() + name);
        if (b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8) v.push_back(b);
      }
    }
    if (v.size() < 9) {
      v.clear();
      for (int i = 0; i < 9; ++i) {
        Bytes b(1500 + 211 * static_cast<std::size_t>(i));
        for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(i * 31 + j);
        v.push_back(b);
      }
    }
    return v;
  }();
  return pictures;
}

// The payloads of frame i, the same in every process. Private data and GPS
// records have odd and even lengths, and every seventh private-data payload
// is empty.
Bytes VideoOf(DWORD i) {
  Bytes b = Pictures()[i % Pictures().size()];
  b.push_back(static_cast<std::uint8_t>(i));  // tell repeated pictures apart
  if (i % 2) b.push_back(0xD9);
  return b;
}
Bytes DataOf(DWORD i) {
  Bytes b(i % 7 == 3 ? 0 : 13 + i % 6);
  for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(0xA0 + i + j);
  return b;
}
Bytes GpsOf(DWORD i) {
  Bytes b(20 + i % 3);
  for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<std::uint8_t>(0x30 + 3 * i + j);
  return b;
}
bool KeyOf(DWORD i) { return i % 5 == 0; }

struct WriterOptions {
  int camera = kCamera;
  bool gps = false;
  bool audio = false;
  bool keys = true;       // false: every frame is a delta frame
  DWORD audioAfter = ~0u;  // an audio block after this frame
};

// The writer side, run inside the child process.
class ChildWriter {
 public:
  explicit ChildWriter(const WriterOptions& o) : o_(o) {}
  ~ChildWriter() { w_.Release(); }

  bool Start(const std::string& path) {
    if (!w_.Init()) return false;
    if (o_.camera >= 0 && !w_.ExCommand(QEA_EXCMD_SET_CAMERA, o_.camera, nullptr, 0)) return false;
    if (!w_.OpenFile(path.c_str(), false, false)) return false;
    WAVEFORMATEX wfx{1, 1, 8000, 16000, 2, 16, 0};
    DWORD gpsInfo[6] = {1, 10, 0, 0, 0, 0};
    DWORD flags = (o_.gps ? QEA_FLAG_GPS : 0) | (o_.audio ? QEA_FLAG_AUDIO : 0);
    return w_.SetFormat(320, 240, static_cast<LONG>(MakeFourCC("MJPG")), 1, 10, flags,
                        o_.audio ? &wfx : nullptr, o_.gps ? gpsInfo : nullptr, nullptr);
  }

  bool Frames(DWORD from, DWORD to) {
    for (DWORD i = from; i < to; ++i) {
      Bytes v = VideoOf(i), d = DataOf(i);
      if (!w_.WriteData(o_.keys && KeyOf(i), v.data(), static_cast<LONG>(v.size()), d.data(),
                        static_cast<LONG>(d.size())))
        return false;
      if (o_.gps) {
        Bytes g = GpsOf(i);
        if (!w_.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(g.size()), g.data(), 0)) return false;
      }
      if (i == o_.audioAfter) {
        Bytes a(640, 0x11);
        if (!w_.WriteAudioData(a.data(), static_cast<LONG>(a.size()))) return false;
      }
    }
    return true;
  }

  // Writes frames from `from` on until at least `bytes` are staged; returns
  // the number of frames then written, 0 on failure.
  DWORD FramesUntil(DWORD from, DWORD bytes) {
    DWORD i = from;
    while (w_.m_dwFileSize < bytes) {
      if (!Frames(i, i + 1)) return 0;
      ++i;
    }
    return i;
  }

  void Finish() { w_.CloseFile(); }

 private:
  WriterOptions o_;
  CQelEditAVICore w_;
};

// File offset of frame i's video chunk header in a recording of these
// payloads, with nothing but frames in movi.
std::uint64_t FrameOffset(DWORD i, bool gps) {
  std::uint64_t at = 2048;
  for (DWORD k = 0; k < i; ++k) {
    auto chunk = [](std::size_t n) { return 8 + n + (n & 1); };
    at += chunk(VideoOf(k).size()) + chunk(DataOf(k).size());
    if (gps) at += chunk(GpsOf(k).size());
  }
  return at;
}

class ReaderLiveTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    Pictures();  // made once, before any fork
    reader_ = QelReadAVI_Create();
    ASSERT_NE(reader_, nullptr);
    core_ = static_cast<CQelReadAVICore*>(reader_);
    ASSERT_TRUE(reader_->Init());
  }
  void TearDown() override {
    QelReadAVI_Release(reader_);
    QelTest::TearDown();
  }

  LONG OpenPath(const std::string& path) { return reader_->Open(path.c_str(), &bih_, &fps_); }

  Bytes Read(LONG stream, DWORD frame) {
    DWORD size = 0;
    if (reader_->ReadFrame(stream, frame, &size, nullptr) != 1) return {0xBA, 0xD0};
    Bytes out(size);
    DWORD cap = size;
    if (reader_->ReadFrame(stream, frame, &cap, out.empty() ? nullptr : out.data()) != 1)
      return {0xBA, 0xD1};
    return out;
  }

  // Every frame of the reader's index, in the order a player takes them,
  // against the payloads the writer wrote. Returns the frame count.
  DWORD CheckAllFrames(bool gps) {
    DWORD count = 0;
    EXPECT_EQ(reader_->GetFrameCount(&count), 1);
    for (DWORD i = 0; i < count; ++i) {
      EXPECT_EQ(Read(0, i), VideoOf(i)) << "video " << i;
      EXPECT_EQ(Read(1, i), DataOf(i)) << "data " << i;
      if (gps) EXPECT_EQ(Read(2, i), GpsOf(i)) << "gps " << i;
    }
    DWORD size = 0;
    EXPECT_EQ(reader_->ReadFrame(0, count, &size, nullptr), 0);
    EXPECT_EQ(reader_->ReadFrame(2, 0, &size, nullptr), gps && count ? 1 : 0);
    return count;
  }

  std::vector<DWORD> Keys() {
    LONG n = 0;
    EXPECT_EQ(reader_->GetKeyFrameList(&n, nullptr), 1);
    std::vector<DWORD> list(static_cast<std::size_t>(n) + 1, 0xFFFFFFFF);
    LONG cap = n - 1;
    if (n > 0) {
      EXPECT_EQ(reader_->GetKeyFrameList(&cap, list.data()), -1);
      EXPECT_EQ(cap, n);
    }
    cap = static_cast<LONG>(list.size());
    EXPECT_EQ(reader_->GetKeyFrameList(&cap, list.data()), 1);
    list.resize(static_cast<std::size_t>(n));
    return list;
  }

  CQelReadAVI* reader_ = nullptr;
  CQelReadAVICore* core_ = nullptr;
  BITMAPINFOHEADER bih_{};
  DWORD fps_ = 0;
};

class ReaderLiveGpsTest : public ReaderLiveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderLiveGpsTest, ReadsAGrowingRecordingFromAnotherProcess) {
  const bool gps = GetParam();
  const std::string path = Path("cam05_0001.avi");
  qeltest::Pipe toParent, toChild;
  qeltest::Child child = qeltest::Child::Fork([&]() -> int {
    WriterOptions o;
    o.gps = gps;
    ChildWriter w(o);
    char c = 0;
    if (!w.Start(path)) return 2;
    const DWORD n1 = w.FramesUntil(0, kStagingSize * 5 / 2);
    if (n1 == 0 || n1 > 255) return 3;
    toParent.Send(static_cast<char>(n1));
    if (!toChild.Receive(&c)) return 4;
    const DWORD n2 = w.FramesUntil(n1, kStagingSize * 5);
    if (n2 == 0 || n2 > 255) return 5;
    toParent.Send(static_cast<char>(n2));
    if (!toChild.Receive(&c)) return 6;
    w.Finish();
    toParent.Send('c');
    if (!toChild.Receive(&c)) return 7;
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(toParent.Receive(&c)) << "writer did not start";
  const DWORD n1 = static_cast<unsigned char>(c);

  // The player finds the file through the camera record.
  char found[300] = {};
  ASSERT_TRUE(reader_->GetCameraFile(kCamera, found));
  EXPECT_EQ(std::string(found), path);
  EXPECT_FALSE(reader_->GetCameraFile(kCamera + 1, found));
  ASSERT_EQ(OpenPath(found), 1);
  EXPECT_EQ(fps_, 10u);
  EXPECT_EQ(bih_.biWidth, 320);
  EXPECT_EQ(bih_.biHeight, 240);
  EXPECT_EQ(bih_.biCompression, MakeFourCC("MJPG"));
  EXPECT_EQ(core_->m_bHasGps, gps ? 1 : 0);

  const DWORD first = CheckAllFrames(gps);
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, n1);
  std::vector<DWORD> keys = Keys();
  std::vector<DWORD> want;
  for (DWORD i = 0; i < first; ++i)
    if (KeyOf(i)) want.push_back(i);
  EXPECT_EQ(keys, want);

  toChild.Send();
  ASSERT_TRUE(toParent.Receive(&c));
  const DWORD n2 = static_cast<unsigned char>(c);
  // The index is the snapshot taken at Open until the reader opens again.
  DWORD count = 0;
  ASSERT_EQ(reader_->GetFrameCount(&count), 1);
  EXPECT_EQ(count, first);
  reader_->Close();
  ASSERT_EQ(OpenPath(path), 1);
  const DWORD second = CheckAllFrames(gps);
  // More than two buffers later, every frame of the first part is on disk.
  EXPECT_GE(second, n1);
  EXPECT_LE(second, n2);
  want.clear();
  for (DWORD i = 0; i < second; ++i)
    if (KeyOf(i)) want.push_back(i);
  EXPECT_EQ(Keys(), want);

  toChild.Send();
  ASSERT_TRUE(toParent.Receive(&c));
  // Recording closed: the reader keeps its snapshot, but the file is no
  // longer being recorded.
  EXPECT_EQ(Read(0, second - 1), VideoOf(second - 1));
  reader_->Close();
  EXPECT_EQ(OpenPath(path), -3);
  EXPECT_FALSE(reader_->GetCameraFile(kCamera, found));
  toChild.Send();
  EXPECT_EQ(child.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutGps, ReaderLiveGpsTest, ::testing::Bool());

// A player that passes no format or no rate still opens the recording, and
// gets whichever of the two it asked for.
TEST_F(ReaderLiveTest, OpenWithoutFormatOrRateOpensTheRecording) {
  const std::string path = Path("cam05_0002.avi");
  qeltest::Pipe toParent, toChild;
  qeltest::Child child = qeltest::Child::Fork([&]() -> int {
    ChildWriter w(WriterOptions{});
    char c = 0;
    if (!w.Start(path)) return 2;
    if (w.FramesUntil(0, kStagingSize * 3 / 2) == 0) return 3;
    toParent.Send();
    if (!toChild.Receive(&c)) return 4;
    w.Finish();
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(toParent.Receive(&c)) << "writer did not start";
  struct Case {
    const char* what;
    bool format, fps;
  };
  const Case cases[] = {{"neither", false, false}, {"format only", true, false},
                        {"rate only", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    ASSERT_EQ(reader_->Open(path.c_str(), k.format ? &bih : nullptr, k.fps ? &fps : nullptr), 1);
    EXPECT_EQ(bih.biWidth, k.format ? 320 : 0);
    EXPECT_EQ(bih.biCompression, k.format ? MakeFourCC("MJPG") : 0u);
    EXPECT_EQ(fps, k.fps ? 10u : 0u);
    EXPECT_GT(CheckAllFrames(false), 0u);
    reader_->Close();
  }
  toChild.Send();
  EXPECT_EQ(child.Wait(), 0);
}

// A writer killed in the middle of a recording leaves nothing that looks
// alive: no camera record, and the file counts as not being recorded.
TEST_F(ReaderLiveTest, AKilledWriterLeavesNoLiveRecordingBehind) {
  const std::string path = Path("cam05_0003.avi");
  qeltest::Pipe toParent, toChild;
  qeltest::Child child = qeltest::Child::Fork([&]() -> int {
    ChildWriter w(WriterOptions{});
    char c = 0;
    if (!w.Start(path) || w.FramesUntil(0, kStagingSize * 3 / 2) == 0) return 2;
    toParent.Send('a');
    toChild.Receive(&c);  // killed while waiting here
    return 3;
  });
  char c = 0;
  ASSERT_TRUE(toParent.Receive(&c));
  char found[300] = {};
  ASSERT_TRUE(reader_->GetCameraFile(kCamera, found));
  ASSERT_EQ(OpenPath(path), 1);
  reader_->Close();
  child.Kill(9);
  EXPECT_EQ(child.Wait(), 128 + 9);
  EXPECT_FALSE(reader_->GetCameraFile(kCamera, found));
  EXPECT_EQ(OpenPath(path), -3);
}

// A writer that has not yet published a key frame: the reader builds its
// index by walking the file as long as it was at Open, which ends inside a
// chunk (the writer puts whole staging buffers on disk).
TEST_F(ReaderLiveTest, WithoutKeyFramesTheGrowingFileIsScannedUpToItsLengthAtOpen) {
  const std::string path = Path("cam05_0002.avi");
  qeltest::Pipe toParent, toChild;
  qeltest::Child child = qeltest::Child::Fork([&]() -> int {
    WriterOptions o;
    o.keys = false;
    ChildWriter w(o);
    char c = 0;
    if (!w.Start(path)) return 2;
    const DWORD n = w.FramesUntil(0, kStagingSize * 5 / 2);
    if (n == 0 || n > 255) return 3;
    toParent.Send(static_cast<char>(n));
    if (!toChild.Receive(&c)) return 4;
    w.Finish();
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(toParent.Receive(&c));
  const DWORD written = static_cast<unsigned char>(c);
  ASSERT_EQ(OpenPath(path), 1);
  const std::uint64_t length = core_->m_dwFileLength;
  ASSERT_EQ(length % kStagingSize, 0u);
  ASSERT_GT(core_->m_nFrameCount, 0u);  // the live index has frames, no key frame
  ASSERT_EQ(core_->m_nKeyCount, 0u);

  // A frame is indexed when the id of the chunk after it lies below the
  // length; find where the length cuts.
  DWORD expect = 0;
  while (FrameOffset(expect + 1, false) + 4 < length) ++expect;
  bool onBoundary = false;
  for (DWORD i = 0; i <= written; ++i) onBoundary |= FrameOffset(i, false) == length;
  ASSERT_FALSE(onBoundary) << "pick payloads so that the length cuts a chunk";

  qeltest::FaultEnv env;
  LONG keys = 9;
  ASSERT_EQ(reader_->GetKeyFrameList(&keys, nullptr), 1);
  EXPECT_EQ(keys, 0);
  for (const auto& r : env.Reads()) EXPECT_LE(r.offset + r.length, length);
  EXPECT_EQ(CheckAllFrames(false), expect);
  EXPECT_GT(expect, 0u);
  EXPECT_LT(expect, written);
  toChild.Send();
  EXPECT_EQ(child.Wait(), 0);
}

// A finished recording, its live index gone: presented with a FileOpen event
// and an index that holds nothing yet, the reader walks the whole file.
TEST_F(ReaderLiveTest, AFinishedRecordingIsReadThroughTheScan) {
  struct Case {
    const char* what;
    bool gps;
    bool audio;
    DWORD audioAfter;
    DWORD expect;
  };
  const Case cases[] = {
      {"video and data", false, false, ~0u, 25},
      {"with GPS", true, false, ~0u, 25},
      {"audio block after frame 11", false, true, 11, 12},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "done" + std::to_string(n++) + ".avi";
    const std::string path = Path(name);
    qeltest::Child child = qeltest::Child::Fork([&]() -> int {
      WriterOptions o;
      o.camera = -1;
      o.gps = c.gps;
      o.audio = c.audio;
      o.audioAfter = c.audioAfter;
      ChildWriter w(o);
      if (!w.Start(path) || !w.Frames(0, 25)) return 2;
      w.Finish();
      return 0;
    });
    ASSERT_EQ(child.Wait(), 0);
    ASSERT_EQ(OpenPath(path), -3);  // nobody records it

    // ffprobe agrees on the frames the file holds.
    std::string out;
    ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 "
                                  "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                      qeltest::ShellQuote(path),
                                  &out, false),
              0);
    EXPECT_EQ(std::stoi(out), 25);

    ULONGLONG device = 0, inode = 0;
    ASSERT_TRUE(QelGetPathIdentity(path.c_str(), &device, &inode));
    const CString rec = qel::RecordingName(device, inode);
    CEvent fileOpen(TRUE, TRUE, qel::FileOpenEventName(rec));
    ASSERT_TRUE(fileOpen.IsValid());
    CMutex mutex(FALSE, rec);
    CShareMem keyList, dataIndex;
    ASSERT_NE(keyList.Create(qel::KeyListName(rec, 0), qel::kKeyList0Size, FILE_MAP_WRITE),
              nullptr);
    ASSERT_NE(dataIndex.Create(qel::DataIndexName(rec, 0), qel::kDataIndex0Size, FILE_MAP_WRITE),
              nullptr);
    ASSERT_EQ(OpenPath(path), 1);
    EXPECT_EQ(CheckAllFrames(c.gps), c.expect);
    EXPECT_EQ(core_->m_bHasGps, c.gps ? 1 : 0);
    std::vector<DWORD> want;
    for (DWORD i = 0; i < c.expect; ++i)
      if (KeyOf(i)) want.push_back(i);
    EXPECT_EQ(Keys(), want);
    reader_->Close();
  }
}

}  // namespace
