// The recording writer's object: calling order, the staging buffer and the
// opening of a recording, on real files with direct I/O. What the writer does
// is read where it shows: in the calls that reach the storage environment
// (every write with its offset and bytes), in the file read back, and in what
// its interface answers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/sync.h"
#include "support/share_helpers.h"
#include "support/writer_test_util.h"

namespace {

using qeltest::FaultEnv;
using wtest::Bytes;
using wtest::Fcc;
using wtest::Pattern;
using wtest::WriterTest;

// ---- Calling order ------------------------------------------------------------

enum State { kConstructed, kIdle, kOpenNoFormat, kAviPlain, kAviAll, kWave, kStateCount };
// The names follow the order of State, which also matters to the tests: setup compares with >=, so
// each state after kIdle builds on the initialised writer, and those from kOpenNoFormat on build
// on the open file.
const char* const kStateNames[] = {"constructed", "idle", "open", "avi", "avi+audio+gps", "wav"};

// The storage seam: every write that reaches a file, with its bytes, on top
// of the fault environment's counters.
struct SeamWrite {
  std::string path;
  std::uint64_t offset;
  Bytes bytes;
  std::uintptr_t address;  // of the memory the bytes came from
};

class SeamEnv : public FaultEnv {
 public:
  // The clock stands still, so that no live flush comes between the writes
  // a test expects: what reaches the file depends on the calls alone.
  SeamEnv() { FreezeClock(1000); }

  int OpenFile(const char* path, unsigned flags, unsigned mode) override {
    const int fd = FaultEnv::OpenFile(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(mu_);
      paths_[fd] = path;
    }
    return fd;
  }
  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    const std::int64_t r = FaultEnv::WriteAt(fd, data, count, offset);
    if (r > 0) {
      const auto* b = static_cast<const BYTE*>(data);
      std::lock_guard<std::mutex> g(mu_);
      writes_.push_back({paths_[fd], offset, Bytes(b, b + r), reinterpret_cast<std::uintptr_t>(b)});
    }
    return r;
  }
  // The writes that reached path, in order.
  std::vector<SeamWrite> WritesTo(const std::string& path) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<SeamWrite> out;
    for (const SeamWrite& w : writes_)
      if (w.path == path) out.push_back(w);
    return out;
  }
  void ClearWrites() {
    std::lock_guard<std::mutex> g(mu_);
    writes_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> paths_;
  std::vector<SeamWrite> writes_;
};

// Every call the writer makes to the storage and to memory, counted.
struct SeamCounts {
  std::uint64_t opens, writes, truncates, allocations;
  std::int64_t live;
  bool operator==(const SeamCounts&) const = default;
};
SeamCounts CountsOf(const FaultEnv& env) {
  return {env.OpenCalls(), env.WriteCalls(), env.TruncateCalls(), env.AllocationCalls(),
          env.LiveAllocations()};
}

// The sizes of the staging buffer and of the first block as the disk sees
// them, from a recording of path that the caller has opened under env: the
// first write of the recording is the first staging buffer, whole; the last
// write of the close is the first block, rebuilt at offset 0 from the copy of
// that first buffer. Every write comes from memory aligned for direct I/O.
struct DiskGeometry {
  DWORD buffer = 0, firstBlock = 0;
  int frames = 0;
};
DiskGeometry MeasureAtTheDisk(CQelEditAVI2Ex* api, const SeamEnv& env, const std::string& path) {
  DiskGeometry g;
  EXPECT_TRUE(api->SetFormat(64, 48, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                             nullptr, nullptr));
  Bytes data = Pattern(4, 4);
  for (; g.frames < 4000 && env.WritesTo(path).empty(); ++g.frames) {
    Bytes frame = Pattern(1000, static_cast<unsigned>(g.frames));
    EXPECT_TRUE(api->WriteData(g.frames == 0, frame.data(), 1000, data.data(), 4));
  }
  api->CloseFile();
  const auto writes = env.WritesTo(path);
  if (writes.size() < 2) {
    ADD_FAILURE() << "the recording made " << writes.size() << " writes";
    return g;
  }
  for (const SeamWrite& w : writes)
    EXPECT_EQ(w.address % qel::kDirectIoAlignment, 0u) << "write at " << w.offset;
  const SeamWrite& first = writes.front();
  const SeamWrite& head = writes.back();
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(head.offset, 0u) << "the close ends with the first block";
  g.buffer = static_cast<DWORD>(first.bytes.size());
  g.firstBlock = static_cast<DWORD>(head.bytes.size());
  if (g.firstBlock > 2048 && g.firstBlock <= g.buffer)
    EXPECT_TRUE(std::equal(head.bytes.begin() + 2048, head.bytes.end(), first.bytes.begin() + 2048))
        << "the first block is not a copy of this recording's first buffer";
  return g;
}

// The staging buffer's size as the disk sees it. A disk that reports 2-byte
// sectors asks for a buffer smaller than any allowed, so the opening keeps
// the buffer it finds.
DWORD BufferSizeAtTheDisk(CQelEditAVI2Ex* api, const std::string& path) {
  SeamEnv env;
  env.SetSectorSize(2);
  EXPECT_TRUE(api->OpenFile(path.c_str(), false, false));
  const DiskGeometry g = MeasureAtTheDisk(api, env, path);
  std::remove(path.c_str());
  return g.buffer;
}

// While a recording of path is open: the camera whose live record names it,
// among the numbers asked about (kNoCamera when none does). On 16-byte sectors the
// first frame is whole on the disk, and published, once the second one has
// filled the staging buffer behind it.
constexpr int kNoCamera = -1000;
int CameraNamingTheRecording(CQelEditAVI2Ex* api, const std::string& path,
                             std::initializer_list<int> cameras) {
  FaultEnv env;
  env.SetSectorSize(16);
  EXPECT_TRUE(api->OpenFile(path.c_str(), false, false));
  EXPECT_TRUE(api->SetFormat(64, 48, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                             nullptr, nullptr));
  Bytes frame = Pattern(20000, 3), data = Pattern(4, 4);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(api->WriteData(true, frame.data(), 20000, data.data(), 4));
  int found = kNoCamera;
  for (int c : cameras)
    if (sharetest::CameraPath(c) == path) found = c;
  api->CloseFile();
  std::remove(path.c_str());
  return found;
}

class CallingOrderTest : public qeltest::QelTest {};

TEST_F(CallingOrderTest, EveryOperationIsRefusedWhereItMustBeAndChangesNothing) {
  WAVEFORMATEX pcm = wtest::PcmFormat();
  DWORD gpsInfo[6] = {10, 300, 0, 0, 0, 0};
  Bytes video = Pattern(100, 1), data = Pattern(8, 2);
  std::string other = Path("other.avi");

  struct Op {
    const char* name;
    std::function<bool(CQelEditAVI2Ex*)> call;
    bool accepted[kStateCount];
  };
  const std::vector<Op> ops = {
      {"Init", [](CQelEditAVI2Ex* a) { return a->Init(); }, {true, false, false, false, false, false}},
      {"SetBufferSize", [](CQelEditAVI2Ex* a) { return a->SetBufferSize(0x10000); },
       {false, true, false, false, false, false}},
      {"OpenFile", [&](CQelEditAVI2Ex* a) { return a->OpenFile(other.c_str(), true, true); },
       {false, true, false, false, false, false}},
      {"SetFormat",
       [](CQelEditAVI2Ex* a) {
         return a->SetFormat(320, 240, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                             nullptr, nullptr);
       },
       {false, false, true, false, false, false}},
      {"SetFormat(codec)",
       [](CQelEditAVI2Ex* a) {
         return a->SetFormat(320, 240, COMPRESSTYPE_MJPG, 10, 300, 0, nullptr, nullptr, nullptr);
       },
       {false, false, true, false, false, false}},
      {"WriteData",
       [&](CQelEditAVI2Ex* a) {
         return a->WriteData(true, video.data(), 100, data.data(), 8);
       },
       {false, false, false, true, true, false}},
      {"WriteAudioData", [&](CQelEditAVI2Ex* a) { return a->WriteAudioData(data.data(), 8); },
       {false, false, false, false, true, true}},
      {"GPS record",
       [&](CQelEditAVI2Ex* a) { return a->ExCommand(QEA_EXCMD_GPS_DATA, 8, data.data(), 0); },
       {false, false, false, false, true, false}},
      {"FileWriteData",
       [&](CQelEditAVI2Ex* a) { return a->FileWriteData(Fcc("xtra"), data.data(), 8); },
       {false, false, true, true, true, true}},
      {"SetCheckSumData", [&](CQelEditAVI2Ex* a) { return a->SetCheckSumData(data.data(), 8); },
       {false, false, true, true, true, true}},
  };

  SeamEnv env;
  SYSTEMTIME noon{};
  noon.wYear = 2024;
  noon.wMonth = 5;
  noon.wDay = 6;
  noon.wHour = 12;
  env.SetLocalTime(noon);

  // A writer brought to state s, recording into path from kOpenNoFormat on.
  auto make = [&](int s, const std::string& path) -> CQelEditAVI2Ex* {
    auto* api = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
    if (!api) return nullptr;
    bool ok = true;
    if (s >= kIdle) ok = ok && api->Init();
    if (s >= kOpenNoFormat) ok = ok && api->OpenFile(path.c_str(), false, false);
    if (s == kAviPlain)
      ok = ok && api->SetFormat(320, 240, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                                nullptr, nullptr);
    if (s == kAviAll)
      ok = ok && api->SetFormat(320, 240, static_cast<LONG>(Fcc("QELX")), 10, 300,
                                QEA_FLAG_AUDIO | QEA_FLAG_GPS, &pcm, gpsInfo, nullptr);
    if (s == kWave)
      ok = ok && api->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &pcm, nullptr, nullptr);
    EXPECT_TRUE(ok) << "could not reach the state";
    return api;
  };
  // The rest of a recording from state s: what every call answers, the
  // counters after it, every write that reaches the file (offset and bytes)
  // and the finished file. Two writers in the same state give the same.
  struct Outcome {
    std::vector<std::uint64_t> answers;
    std::vector<std::pair<std::uint64_t, Bytes>> writes;
    Bytes file;
    bool operator==(const Outcome&) const = default;
  };
  Bytes frame = Pattern(3000, 7), frameData = Pattern(6, 8), audio = Pattern(400, 9);
  auto finish = [&](CQelEditAVI2Ex* api, int s, const std::string& path) {
    Outcome o;
    auto note = [&](bool r) {
      o.answers.push_back(r);
      o.answers.push_back(api->GetFrameCount());
      o.answers.push_back(api->GetFileSize());
    };
    if (s == kConstructed) note(api->Init());
    if (s <= kIdle) note(api->OpenFile(path.c_str(), false, false));
    if (s <= kOpenNoFormat)
      note(api->SetFormat(320, 240, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                          nullptr, nullptr));
    if (s != kWave) note(api->WriteData(true, frame.data(), 3000, frameData.data(), 6));
    if (s == kAviAll || s == kWave) note(api->WriteAudioData(audio.data(), 400));
    if (s == kAviAll) note(api->ExCommand(QEA_EXCMD_GPS_DATA, 6, frameData.data(), 0));
    api->CloseFile();
    note(true);
    o.file = qeltest::ReadFileBytes(path);
    // Past the end the close cuts to, a whole-buffer write carries whatever
    // the staging buffer held before: only the part that stays is compared.
    for (SeamWrite& w : env.WritesTo(path)) {
      const std::uint64_t length = w.bytes.size();
      if (w.offset + w.bytes.size() > o.file.size())
        w.bytes.resize(w.offset < o.file.size() ? o.file.size() - w.offset : 0);
      o.writes.emplace_back(w.offset, w.bytes);
      o.writes.emplace_back(length, Bytes{});
    }
    return o;
  };

  for (const Op& op : ops) {
    for (int s = 0; s < kStateCount; ++s) {
      SCOPED_TRACE(std::string(op.name) + " in state " + kStateNames[s]);
      const std::string path = Path("rec.avi"), twinPath = Path("twin.avi");
      CQelEditAVI2Ex* api = make(s, path);
      CQelEditAVI2Ex* twin = make(s, twinPath);
      ASSERT_NE(api, nullptr);
      ASSERT_NE(twin, nullptr);

      // The counters answer 0 unless a recording is open.
      if (s <= kIdle) {
        EXPECT_EQ(api->GetFrameCount(), 0u);
        EXPECT_EQ(api->GetFileSize(), 0u);
      }
      const DWORD frames = api->GetFrameCount(), size = api->GetFileSize();
      const SeamCounts before = CountsOf(env);
      bool result = op.call(api);
      EXPECT_EQ(result, op.accepted[s]);
      if (!op.accepted[s]) {
        // A refused call reaches neither the disk nor memory, and the
        // recording goes on exactly as in a writer that never saw it.
        EXPECT_TRUE(CountsOf(env) == before) << "a refused call reached the storage or memory";
        EXPECT_EQ(api->GetFrameCount(), frames);
        EXPECT_EQ(api->GetFileSize(), size);
        const Outcome got = finish(api, s, path), want = finish(twin, s, twinPath);
        EXPECT_EQ(got.answers, want.answers) << "a refused call changed what later calls do";
        EXPECT_TRUE(got.writes == want.writes) << "a refused call changed what reaches the disk";
        EXPECT_TRUE(got.file == want.file) << "a refused call changed the recording";
        EXPECT_FALSE(got.writes.empty());
      }
      api->CloseFile();
      twin->CloseFile();
      QelEA_Release(api);
      QelEA_Release(twin);
      env.ClearWrites();
      std::remove(path.c_str());
      std::remove(twinPath.c_str());
      std::remove(other.c_str());
    }
  }
}

TEST_F(CallingOrderTest, InitTwiceAndInitAfterRelease) {
  auto* api = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  ASSERT_NE(api, nullptr);
  {
    FaultEnv env;
    api->Release();  // not initialised: nothing
    EXPECT_EQ(env.AllocationCalls(), 0u);
    ASSERT_TRUE(api->Init());
    const SeamCounts initialised = CountsOf(env);
    EXPECT_GT(initialised.live, 0);
    EXPECT_FALSE(api->Init());
    EXPECT_TRUE(CountsOf(env) == initialised) << "a second Init obtained or dropped something";
    api->Release();
    EXPECT_EQ(env.LiveAllocations(), 0) << "Release keeps what Init obtained";
    EXPECT_EQ(env.OpenCalls(), 0u);
  }
  ASSERT_TRUE(api->Init());
  EXPECT_EQ(BufferSizeAtTheDisk(api, Path("first.avi")), 65536u) << "the buffer Init makes";
  // A writer never told its camera publishes no camera record.
  EXPECT_EQ(CameraNamingTheRecording(api, Path("nocamera.avi"), {-1, 0, 1, 3}), kNoCamera);
  QelEA_Release(api);
  QelEA_Release(nullptr);
}

TEST_F(CallingOrderTest, CameraNumberKeepsWhileOpenAndClampsNegative) {
  auto* api = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  ASSERT_TRUE(api->Init());
  EXPECT_TRUE(api->ExCommand(QEA_EXCMD_SET_CAMERA, 3, nullptr, 0));
  EXPECT_EQ(CameraNamingTheRecording(api, Path("a.avi"), {-1, 3, 5}), 3);
  ASSERT_TRUE(api->OpenFile(Path("b.avi").c_str(), false, false));
  EXPECT_TRUE(api->ExCommand(QEA_EXCMD_SET_CAMERA, 5, nullptr, 0));
  EXPECT_FALSE(api->SetBufferSize(4096));
  api->CloseFile();
  EXPECT_EQ(CameraNamingTheRecording(api, Path("c.avi"), {-1, 3, 5}), 3)
      << "the camera changed while a recording was open";
  EXPECT_TRUE(api->ExCommand(QEA_EXCMD_SET_CAMERA, -5, nullptr, 0));
  EXPECT_EQ(CameraNamingTheRecording(api, Path("d.avi"), {-5, -1, 0, 3, 5}), kNoCamera);
  LONG version = 0;
  EXPECT_TRUE(api->ExCommand(QEA_EXCMD_VERSION, 0, &version, 0));
  EXPECT_EQ(version, 8400);
  EXPECT_FALSE(api->ExCommand(QEA_EXCMD_VERSION, 0, nullptr, 0));
  EXPECT_FALSE(api->ExCommand(7, 0, &version, 0));
  QelEA_Release(api);
}

// ---- Init under memory exhaustion ----------------------------------------------

TEST_F(CallingOrderTest, InitUnwindsEveryFailedAllocationAndCanBeRetried) {
  for (std::uint64_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    auto* api = QelEA_Create();
    ASSERT_NE(api, nullptr);
    bool ok;
    std::int64_t live;
    std::uint64_t opens;
    {
      FaultEnv env;
      env.FailAllocationNumber(n);
      ok = api->Init();
      live = env.LiveAllocations();
      opens = env.OpenCalls();
      if (ok) api->Release();
      if (ok) live = env.LiveAllocations();
    }
    EXPECT_EQ(live, 0) << "what Init obtained must be freed";
    EXPECT_EQ(opens, 0u) << "Init opened a file";
    // A failed Init leaves the writer uninitialised: the next one succeeds.
    ASSERT_TRUE(api->Init());
    ASSERT_TRUE(api->OpenFile(Path("x.avi").c_str(), false, false));
    api->CloseFile();
    QelEA_Release(api);
  }
}

// ---- SetBufferSize ---------------------------------------------------------------

TEST_F(WriterTest, SetBufferSizeBounds) {
  struct Case {
    LONG size;
    bool ok;
    DWORD resulting;
  };
  const Case cases[] = {{0, true, 262144},        {2047, false, 262144}, {2048, true, 2048},
                        {0x200000, true, 0x200000}, {0x200001, false, 0x200000},
                        {-1, false, 0x200000},      {1, false, 0x200000}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(api_->SetBufferSize(c.size), c.ok);
    EXPECT_EQ(BufferSizeAtTheDisk(api_, Path("b" + std::to_string(n++) + ".avi")), c.resulting);
  }
}

// Asked for the size it has, the writer keeps its buffer and what it holds:
// nothing is freed or obtained. Another size replaces it.
TEST_F(WriterTest, SetBufferSizeWithTheSameSizeKeepsTheContent) {
  ASSERT_TRUE(api_->SetBufferSize(8192));
  {
    FaultEnv env;
    ASSERT_TRUE(api_->SetBufferSize(8192));
    EXPECT_EQ(env.AllocationCalls(), 0u);
    EXPECT_EQ(env.LiveAllocations(), 0);
    ASSERT_TRUE(api_->SetBufferSize(16384));
    EXPECT_EQ(env.AllocationCalls(), 1u);
    EXPECT_EQ(env.LiveAllocations(), 0) << "the old buffer was not freed";
  }
  EXPECT_EQ(BufferSizeAtTheDisk(api_, Path("kept.avi")), 16384u);
}

TEST_F(WriterTest, SetBufferSizeKeepsTheOldBufferWhenMemoryRunsOut) {
  {
    FaultEnv env;
    env.FailAllocationsOfAtLeast(100000);
    EXPECT_FALSE(api_->SetBufferSize(0x100000));
    EXPECT_EQ(env.LiveAllocations(), 0) << "a buffer was freed or kept";
  }
  EXPECT_EQ(BufferSizeAtTheDisk(api_, Path("old.avi")), 65536u);
}

// ---- WriteStaged -----------------------------------------------------------------

class StagingTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    env_ = std::make_unique<SeamEnv>();
    env_->SetSectorSize(512);
    path_ = Path("staged.avi");
    ASSERT_TRUE(api_->OpenFile(path_.c_str(), false, false));
    env_->ResetCounts();
  }
  void TearDown() override {
    if (w_) w_->AbandonRecording();
    env_.reset();
    WriterTest::TearDown();
  }
  std::vector<SeamWrite> FileWrites() const { return env_->WritesTo(path_); }
  bool Stage(const Bytes& b) {
    CSingleLock lock(&w_->m_mutex, TRUE);
    return w_->WriteStaged(b.data(), static_cast<DWORD>(b.size()));
  }
  std::unique_ptr<SeamEnv> env_;
  std::string path_;
};

// 512-byte sectors: the staging buffer is 262144 bytes.
constexpr DWORD kStaging = 262144;

TEST_F(StagingTest, ExactlyFullBufferIsWrittenAtOnceOneByteShortIsNot) {
  const Bytes first = Pattern(kStaging - 1, 1), last = Pattern(1, 2);
  ASSERT_TRUE(Stage(first));
  EXPECT_TRUE(FileWrites().empty());
  ASSERT_TRUE(Stage(last));
  auto writes = FileWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, 0u);
  Bytes whole = first;
  whole.push_back(last[0]);
  EXPECT_TRUE(writes[0].bytes == whole) << "the write is not the bytes staged, in order";
  EXPECT_EQ(api_->GetFileSize(), 0u) << "the caller counts the bytes";
  // The buffer starts empty again: the next full buffer is the next write.
  const Bytes second = Pattern(kStaging, 3);
  ASSERT_TRUE(Stage(second));
  writes = FileWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].offset, kStaging);
  EXPECT_TRUE(writes[1].bytes == second);
}

TEST_F(StagingTest, ThreeBuffersInOneCallMakeThreeWholeWrites) {
  Bytes all(3 * kStaging + 5);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<BYTE>(i / kStaging + 1);
  ASSERT_TRUE(Stage(all));
  auto writes = FileWrites();
  ASSERT_EQ(writes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].offset, static_cast<std::uint64_t>(i) * kStaging);
    ASSERT_EQ(writes[i].bytes.size(), kStaging);
    EXPECT_TRUE(std::equal(writes[i].bytes.begin(), writes[i].bytes.end(),
                           all.begin() + static_cast<std::ptrdiff_t>(i) * kStaging));
  }
  Bytes disk = qeltest::ReadFileBytes(path_);
  ASSERT_GE(disk.size(), 3u * kStaging);
  EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 3 * kStaging, all.begin()));
  // The 5 bytes left over open the fourth buffer.
  ASSERT_TRUE(Stage(Pattern(kStaging - 5, 9)));
  writes = FileWrites();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[3].offset, 3u * kStaging);
  EXPECT_TRUE(std::equal(writes[3].bytes.begin(), writes[3].bytes.begin() + 5, all.end() - 5));
}

TEST_F(StagingTest, CountZeroIsRefused) {
  BYTE b = 1;
  {
    CSingleLock lock(&w_->m_mutex, TRUE);
    EXPECT_FALSE(w_->WriteStaged(&b, 0));
  }
  EXPECT_EQ(env_->WriteCalls(), 0u);
  // Nothing was staged: a full buffer later is exactly its own bytes.
  const Bytes full = Pattern(kStaging, 4);
  ASSERT_TRUE(Stage(full));
  auto writes = FileWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].bytes == full);
}

// The close rewrites the file's first block from the copy of the first buffer
// written: on 4096-byte sectors it holds the 2048-byte header and the first
// 2048 bytes of movi data, which must be those of the first buffer and not of
// a later one.
TEST_F(WriterTest, CloseRewritesTheFirstBlockFromTheFirstBufferWritten) {
  SeamEnv env;
  env.SetSectorSize(4096);
  const std::string path = Path("first.avi");
  OpenAvi(path);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Frame(i == 0, Pattern(1000000, 20 + i), Pattern(8, i)));
  const auto during = env.WritesTo(path);
  ASSERT_GE(during.size(), 2u) << "the clip fills two staging buffers";
  ASSERT_EQ(during[0].offset, 0u);
  api_->CloseFile();
  const auto all = env.WritesTo(path);
  const SeamWrite& head = all.back();
  EXPECT_EQ(head.offset, 0u) << "the last write of the close is the first block";
  ASSERT_EQ(head.bytes.size(), 4096u);
  EXPECT_TRUE(std::equal(head.bytes.begin() + 2048, head.bytes.end(),
                         during[0].bytes.begin() + 2048));
  const Bytes disk = qeltest::ReadFileBytes(path);
  ASSERT_GE(disk.size(), 4096u);
  EXPECT_TRUE(std::equal(head.bytes.begin(), head.bytes.end(), disk.begin()));
  EXPECT_EQ(wtest::ParseAvi(disk).error, "");
}

TEST_F(StagingTest, RecordingWritesNeverBounce) {
  std::uint64_t bounces = CFile::BounceCount();
  ASSERT_TRUE(api_->SetFormat(320, 240, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                              nullptr, nullptr));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Frame(i % 10 == 0, Pattern(12345, i), Pattern(7, i)));
  api_->CloseFile();
  EXPECT_EQ(CFile::BounceCount(), bounces);
  for (const auto& r : FileWrites()) {
    EXPECT_EQ(r.offset % 2048, 0u);
    EXPECT_EQ(r.bytes.size() % 2048, 0u);
  }
}

// ---- OpenFile --------------------------------------------------------------------

class OpenFileTest : public WriterTest {};

TEST_F(OpenFileTest, SectorSizeChoosesBufferAndFirstBlockInBothOrders) {
  struct Step {
    DWORD sector, buffer, firstBlock;
  };
  const std::vector<std::vector<Step>> orders = {
      {{512, 262144, 2048}, {4096, 2097152, 4096}},
      {{4096, 2097152, 4096}, {512, 262144, 2048}},
  };
  int n = 0;
  for (const auto& order : orders) {
    for (const Step& s : order) {
      SCOPED_TRACE("sector " + std::to_string(s.sector));
      SeamEnv env;
      env.SetSectorSize(s.sector);
      std::string path = Path("rec" + std::to_string(n++) + ".avi");
      ASSERT_TRUE(api_->OpenFile(path.c_str(), false, true));
      // A recording through that geometry closes into a valid file.
      const DiskGeometry g = MeasureAtTheDisk(api_, env, path);
      EXPECT_EQ(g.buffer, s.buffer);
      EXPECT_EQ(g.firstBlock, s.firstBlock);
      auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
      EXPECT_EQ(avi.error, "");
      EXPECT_EQ(avi.movi.size(), 2u * static_cast<std::size_t>(g.frames));
    }
  }
}

TEST_F(OpenFileTest, FailedDiskQueryLogsTheLineAndFallsBack) {
  {
    SeamEnv env;
    env.SetSectorSize(4096);
    ASSERT_TRUE(api_->OpenFile(Path("big.avi").c_str(), false, false));
    ASSERT_EQ(MeasureAtTheDisk(api_, env, Path("big.avi")).firstBlock, 4096u);
  }
  struct Case {
    std::string path;
    std::string root;
  };
  // The root path is the part up to ":\", else a single backslash.
  const Case cases[] = {{Path("plain.avi"), "\\"},
                        {Path("D:\\rec.avi"), Path("D:\\")},
                        {Path("D:x.avi"), "\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SeamEnv env;
    env.FailDiskQuery(true);
    ClearDebugLines();
    ASSERT_TRUE(api_->OpenFile(c.path.c_str(), false, false));
    EXPECT_EQ(env.LastDiskQueryPath(), c.path) << "the query asks for the file's own volume";
    EXPECT_TRUE(HasDebugLine(">>QEA<< OpenFile GetDiskFreeSpace failed! Dripath(" + c.root +
                             ") file(" + c.path + ")\n"))
        << (DebugLines().empty() ? "no line" : DebugLines()[0]);
    const DiskGeometry g = MeasureAtTheDisk(api_, env, c.path);
    EXPECT_EQ(g.buffer, 262144u);
    EXPECT_EQ(g.firstBlock, 4096u) << "an existing first block keeps its size";
  }
}

TEST_F(OpenFileTest, FailedDiskQueryOnAFreshWriterGivesA2048ByteFirstBlock) {
  SeamEnv env;
  env.FailDiskQuery(true);
  std::string path = Path("fresh.avi");
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  const DiskGeometry g = MeasureAtTheDisk(api_, env, path);
  EXPECT_EQ(g.firstBlock, 2048u);
  EXPECT_EQ(g.buffer, 262144u);
  EXPECT_EQ(wtest::ParseAvi(qeltest::ReadFileBytes(path)).error, "");
}

// Every write the recording made to path is whole sectors at a sector offset.
void ExpectWholeSectors(const FaultEnv& env, const std::string& path, DWORD sector) {
  int writes = 0;
  for (const auto& r : env.Writes()) {
    if (r.path != path) continue;
    ++writes;
    EXPECT_EQ(r.offset % sector, 0u) << "write at " << r.offset;
    EXPECT_EQ(r.length % sector, 0u) << "write of " << r.length << " at " << r.offset;
  }
  EXPECT_GT(writes, 0);
}

// Sectors too large for a buffer of 512 of them: the staging buffer keeps the
// size it had, the first block is one sector, and the recording goes on in
// whole sectors.
TEST_F(OpenFileTest, LargerSectorsKeepTheBufferAndTheRecordingGoesOn) {
  struct Case {
    const char* what;
    DWORD priorSector;  // a recording on such a disk first (0: none)
    LONG priorSize;     // else SetBufferSize with this (-1: none)
    DWORD sector;
    DWORD buffer, firstBlock;
  };
  const Case cases[] = {
      {"512-byte sectors", 0, -1, 512, 262144, 2048},
      {"4096-byte sectors", 0, -1, 4096, 2097152, 4096},
      {"8192-byte sectors after Init", 0, -1, 8192, 65536, 8192},
      {"8192-byte sectors after a 4096-byte disk", 4096, -1, 8192, 2097152, 8192},
      {"16384-byte sectors after SetBufferSize(0)", 0, 0, 16384, 262144, 16384},
      {"sector as large as the buffer", 0, 65536, 65536, 65536, 65536},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CQelEditAVI2Ex, void (*)(CQelEditAVI2Ex*)> writer(
        static_cast<CQelEditAVI2Ex*>(QelEA_Create()), [](CQelEditAVI2Ex* a) { QelEA_Release(a); });
    CQelEditAVI2Ex* api = writer.get();
    ASSERT_TRUE(api->Init());
    if (c.priorSector) {
      FaultEnv env;
      env.SetSectorSize(c.priorSector);
      ASSERT_TRUE(api->OpenFile(Path("prior" + std::to_string(n) + ".avi").c_str(), false, false));
      api->CloseFile();
    }
    if (c.priorSize >= 0) ASSERT_TRUE(api->SetBufferSize(c.priorSize));
    SeamEnv env;
    env.SetSectorSize(c.sector);
    ClearDebugLines();
    const std::string path = Path("big" + std::to_string(n++) + ".avi");
    ASSERT_TRUE(api->OpenFile(path.c_str(), false, false));
    EXPECT_TRUE(DebugLines().empty()) << DebugLines()[0];
    ASSERT_TRUE(api->SetFormat(320, 240, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                               nullptr, nullptr));
    // Enough for several buffers, and a frame across the first block's end.
    std::vector<Bytes> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(Pattern(9000 + 37 * i, i));
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(api->WriteData(i % 10 == 0, frames[i].data(), static_cast<LONG>(frames[i].size()),
                                 nullptr, 0));
    api->CloseFile();
    ExpectWholeSectors(env, path, c.sector);
    // The first write is a whole staging buffer at the start; the close ends
    // with the first block.
    const auto writes = env.WritesTo(path);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front().offset, 0u);
    EXPECT_EQ(writes.front().bytes.size(), c.buffer);
    EXPECT_EQ(writes.back().offset, 0u);
    EXPECT_EQ(writes.back().bytes.size(), c.firstBlock);
    auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
    ASSERT_EQ(avi.error, "");
    ASSERT_EQ(avi.movi.size(), 80u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(avi.movi[2 * i].payload, frames[i]) << "frame " << i;
  }
}

// An audio-only file on a disk with 8192-byte sectors: its head is rewritten
// at close as a whole sector, and the file reads back as it was staged.
TEST_F(OpenFileTest, AudioOnlyFileOnLargerSectorsIsWrittenInWholeSectors) {
  FaultEnv env;
  env.SetSectorSize(8192);
  const std::string path = Path("big.wav");
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  WAVEFORMATEX pcm = wtest::PcmFormat();
  ASSERT_TRUE(api_->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, &pcm, nullptr, nullptr));
  Bytes audio;
  for (int i = 0; i < 30; ++i) {
    Bytes block = Pattern(1000, i);
    ASSERT_TRUE(api_->WriteAudioData(block.data(), static_cast<LONG>(block.size())));
    audio.insert(audio.end(), block.begin(), block.end());
  }
  api_->CloseFile();
  ExpectWholeSectors(env, path, 8192);
  Bytes file = qeltest::ReadFileBytes(path);
  const std::size_t header = 58;  // fmt of 18 bytes, fact, data
  ASSERT_EQ(file.size(), header + audio.size());
  EXPECT_EQ(qel::GetLE32(file.data() + 4), file.size() - 8);
  EXPECT_EQ(qel::GetLE32(file.data() + header - 4), audio.size());
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), file.begin() + header));
}

// Refused: a sector size of 0, a buffer that is not a whole number of the
// disk's sectors, and one that cannot hold the first block. The open fails
// with a line that says why and changes nothing.
TEST_F(OpenFileTest, SectorSizesTheBufferCannotServeFailWithALine) {
  struct Case {
    DWORD sector;
    LONG priorSize;
  };
  const Case cases[] = {{0, 65536}, {8192, 10000}, {65536, 32768}, {4, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    ASSERT_TRUE(api_->SetBufferSize(c.priorSize));
    const std::string path = Path("s" + std::to_string(c.sector) + ".avi");
    std::vector<std::string> lines;
    {
      FaultEnv env;
      env.ForceSectorSize(c.sector);
      ClearDebugLines();
      EXPECT_FALSE(api_->OpenFile(path.c_str(), false, false));
      lines = DebugLines();
      // Nothing was opened (so no event names the file), obtained or freed.
      EXPECT_EQ(env.OpenCalls(), 0u);
      EXPECT_EQ(env.AllocationCalls(), 0u);
      EXPECT_EQ(env.LiveAllocations(), 0);
    }
    EXPECT_FALSE(qeltest::FileExists(path));
    // The writer stays idle (the next opening succeeds) with its buffer.
    EXPECT_EQ(BufferSizeAtTheDisk(api_, Path("kept" + std::to_string(c.sector) + ".avi")),
              static_cast<DWORD>(c.priorSize))
        << "the staging buffer changed";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(">>QEA<< OpenFile sector size(" + std::to_string(c.sector) +
                                 ") cannot be served: buffer(",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("file(" + path + ")\n"), std::string::npos) << lines[0];
  }
}

TEST_F(OpenFileTest, EventIsSignalledWithTheUpperCasedNameAndResetAtClose) {
  std::string path = Path("Cam1.avi");
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  CEvent::OpenResult r;
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(path).c_str(), &r);
  ASSERT_NE(ev, nullptr) << "result " << r;
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0) << "manual reset";
  EXPECT_EQ(CEvent::OpenExisting("Cam1.avi_FileOpen", &r), nullptr);
  api_->CloseFile();
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  delete ev;
  // The writer let go of the event too: with this handle closed it is gone.
  EXPECT_EQ(CEvent::OpenExisting(FileOpenEventOf(path).c_str(), &r), nullptr);
  EXPECT_EQ(r, CEvent::kMissing);
}

TEST_F(OpenFileTest, AnEventLeftResetByAReaderIsSignalledAgain) {
  // The event exists before the writer opens the file, manual-reset and not signalled. An initial
  // state has no effect on a named event that already exists, so the writer has to signal it
  // explicitly.
  CEvent reader(FALSE, TRUE, FileOpenEventOf(Path("keep.avi")).c_str());
  ASSERT_TRUE(reader.IsValid());
  ASSERT_EQ(reader.Wait(0), WAIT_TIMEOUT);
  ASSERT_TRUE(api_->OpenFile(Path("keep.avi").c_str(), false, false));
  EXPECT_EQ(reader.Wait(0), WAIT_OBJECT_0);
  api_->CloseFile();
  EXPECT_EQ(reader.Wait(0), WAIT_TIMEOUT);
}

TEST_F(OpenFileTest, FailedOpenAnnouncesNothing) {
  std::string path = Path("missing-dir/rec.avi");
  EXPECT_FALSE(api_->OpenFile(path.c_str(), false, false));
  CEvent::OpenResult r;
  EXPECT_EQ(CEvent::OpenExisting("REC.AVI_FILEOPEN", &r), nullptr);
  EXPECT_EQ(r, CEvent::kMissing);
  EXPECT_FALSE(api_->SetFormat(320, 240, 0, 10, 300, 0, nullptr, nullptr, nullptr));
  Bytes v = Pattern(4, 1);
  EXPECT_FALSE(Frame(true, v, v));
  // No recording is open: the next opening is accepted.
  EXPECT_TRUE(api_->OpenFile(Path("rec.avi").c_str(), false, false));
  api_->CloseFile();
}

TEST_F(OpenFileTest, PathOf260CharactersIsRefusedWithNothingStored) {
  std::string longPath = Dir() + "/" + std::string(300 - Dir().size(), 'a');
  ASSERT_GE(longPath.size(), 260u);
  {
    SeamEnv env;
    EXPECT_FALSE(api_->OpenFile(longPath.c_str(), false, false));
    EXPECT_FALSE(api_->OpenFile(nullptr, false, false));
    // Refused before anything: no file opened (so no event names one), no
    // memory obtained, no disk asked.
    EXPECT_EQ(env.OpenCalls(), 0u);
    EXPECT_EQ(env.AllocationCalls(), 0u);
    EXPECT_EQ(env.LastDiskQueryPath(), "");
  }
  EXPECT_FALSE(qeltest::FileExists(longPath));
  // The writer is idle and records the next file under its own name.
  const std::string path = Path("next.avi");
  OpenAvi(path);
  ASSERT_TRUE(Frame(true, Pattern(100, 1), Pattern(4, 1)));
  api_->CloseFile();
  EXPECT_EQ(wtest::ParseAvi(qeltest::ReadFileBytes(path)).error, "");
}

TEST_F(OpenFileTest, ExistingLongerFileIsNotTruncatedAtOpen) {
  std::string path = Path("old.avi");
  Bytes old(1 << 20, 0xAB);
  qeltest::WriteFileBytes(path, old);
  ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false));
  // The length is checked while the recording is open: the open itself must not shorten the file.
  // Cutting it is left to a close that has a format.
  EXPECT_EQ(qeltest::FileLength(path), old.size());
  api_->CloseFile();  // no format: nothing written, length kept
  EXPECT_EQ(qeltest::ReadFileBytes(path), old);
}

TEST_F(OpenFileTest, SecondWriterOnTheSamePathIsRefused) {
  std::string path = Path("shared.avi");
  OpenAvi(path);
  auto* second = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  ASSERT_TRUE(second->Init());
  EXPECT_FALSE(second->OpenFile(path.c_str(), false, false));
  EXPECT_FALSE(second->SetFormat(320, 240, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                                 nullptr, nullptr))
      << "the refused writer has a recording open";
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(path).c_str());
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0) << "the refused writer left the event alone";
  ASSERT_TRUE(Frame(true, Pattern(100, 1), Pattern(4, 1)));
  api_->CloseFile();
  EXPECT_EQ(wtest::ParseAvi(qeltest::ReadFileBytes(path)).movi.size(), 2u);
  // Free again: the second writer may record it now.
  EXPECT_TRUE(second->OpenFile(path.c_str(), false, false));
  second->CloseFile();
  QelEA_Release(second);
  delete ev;
}

// With the debug setting on, a chunk that takes longer than 40 ms to stage is
// logged under the recording's path in the settings file; the clock here
// moves 41 ms at every reading.
bool LogsSlowChunks(CQelEditAVI2Ex* api, const std::string& path) {
  FaultEnv env;
  env.FreezeClock(1000);
  env.SetClockStep(41);
  EXPECT_TRUE(api->OpenFile(path.c_str(), false, false));
  EXPECT_TRUE(api->SetFormat(64, 48, static_cast<LONG>(Fcc("QELX")), 10, 300, 0, nullptr,
                             nullptr, nullptr));
  Bytes v = Pattern(10, 1), d = Pattern(4, 1);
  EXPECT_TRUE(api->WriteData(true, v.data(), 10, d.data(), 4));
  api->CloseFile();
  char value[64] = {};
  GetPrivateProfileStringA("Debug", path.c_str(), "", value, sizeof value, "QelEA.ini");
  return value[0] != 0;
}

TEST_F(OpenFileTest, DebugSettingIsReadAtEveryOpen) {
  std::string ini = Path("QelEA.ini");
  qeltest::WriteFileBytes(ini, Bytes{'[', 'q', 'e', 'a', ']', '\n', 'D', 'e', 'b', 'u', 'g', '=',
                                     '1', '\n'});
  EXPECT_TRUE(LogsSlowChunks(api_, Path("d1.avi")));
  qeltest::WriteFileBytes(ini, Bytes{'[', 'Q', 'E', 'A', ']', '\n'});
  EXPECT_FALSE(LogsSlowChunks(api_, Path("d2.avi")));
}

// ---- Release with a recording open --------------------------------------------------

TEST_F(OpenFileTest, ReleaseWithARecordingOpenClosesHandleAndEvent) {
  std::string path = Path("open.avi");
  DWORD extraBytes[2] = {0x11223344, 0x5566};
  QEA_VIDEO_EXTRA extra{0, 6, extraBytes};
  auto env = std::make_unique<FaultEnv>();
  api_->Release();
  const std::int64_t idle = env->LiveAllocations();
  ASSERT_TRUE(api_->Init());
  OpenAvi(path, 320, 240, QEA_FLAG_MARK | QEA_FLAG_VIDEO_EXTRA, nullptr, nullptr, &extra);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Frame(i == 0, Pattern(4000, i), Pattern(4, i)));
  ASSERT_TRUE(api_->FileWriteData(Fcc("xtra"), extraBytes, 5));
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(path).c_str());
  ASSERT_NE(ev, nullptr);
  api_->Release();
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  // The video extra, the mark builder and everything else is freed.
  EXPECT_EQ(env->LiveAllocations(), idle);
  env.reset();
  delete ev;
  ev = nullptr;
  CEvent::OpenResult r;
  EXPECT_EQ(CEvent::OpenExisting(FileOpenEventOf(path).c_str(), &r), nullptr)
      << "the writer still holds the event";
  // The handle is gone: another writer may record the file.
  auto* other = QelEA_Create();
  ASSERT_TRUE(other->Init());
  EXPECT_TRUE(other->OpenFile(path.c_str(), false, false));
  other->CloseFile();
  QelEA_Release(other);
  // And this writer works again.
  ASSERT_TRUE(api_->Init());
  OpenAvi(Path("again.avi"));
  ASSERT_TRUE(Frame(true, Pattern(10, 1), Pattern(4, 1)));
  api_->CloseFile();
  EXPECT_EQ(wtest::ParseAvi(qeltest::ReadFileBytes(Path("again.avi"))).error, "");
}

TEST_F(OpenFileTest, DestroyingAWriterWithARecordingOpenLeavesNoHandleOrSignal) {
  std::string path = Path("gone.avi");
  auto* api = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  ASSERT_TRUE(api->Init());
  ASSERT_TRUE(api->OpenFile(path.c_str(), false, false));
  CEvent* ev = CEvent::OpenExisting(FileOpenEventOf(path).c_str());
  ASSERT_NE(ev, nullptr);
  // The object no longer exists after this call, so the checks use what can be seen from outside:
  // the event handle held by the test, and the path, which another writer must be able to open.
  QelEA_Release(api);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  EXPECT_TRUE(api_->OpenFile(path.c_str(), false, false));
  api_->CloseFile();
  delete ev;
}

TEST_F(OpenFileTest, OpenFileUnderMemoryExhaustionFailsAndRecovers) {
  for (std::uint64_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    auto* api = QelEA_Create();
    ASSERT_TRUE(api->Init());
    bool ok;
    {
      FaultEnv env;
      env.SetSectorSize(4096);
      env.FailAllocationNumber(n);
      ok = api->OpenFile(Path("m.avi").c_str(), false, false);
    }
    if (ok) api->CloseFile();
    ASSERT_TRUE(api->OpenFile(Path("m.avi").c_str(), false, false));
    api->CloseFile();
    api->Release();
    ASSERT_TRUE(api->Init());
    QelEA_Release(api);
  }
}

// ---- The interface slots ------------------------------------------------------------

// Calls each operation through its slot number in the virtual table, so a
// reordered declaration fails here.
TEST_F(WriterTest, EachSlotReachesItsOperation) {
  void** vt = *reinterpret_cast<void***>(api_);
  using InitFn = bool (*)(void*);
  using ReleaseFn = void (*)(void*);
  using SetBufferSizeFn = bool (*)(void*, LONG);
  using OpenFn = bool (*)(void*, const char*, bool, bool);
  using SetFormatFn = bool (*)(void*, LONG, LONG, LONG, DWORD, DWORD, DWORD, void*, void*, void*);
  using SetFormatCodecFn = bool (*)(void*, LONG, LONG, COMPRESSTYPE_ID, DWORD, DWORD, DWORD,
                                    void*, void*, void*);
  using WriteDataFn = bool (*)(void*, bool, BYTE*, LONG, BYTE*, LONG);
  using WriteAudioFn = bool (*)(void*, BYTE*, LONG);
  using FileWriteFn = bool (*)(void*, DWORD, void*, LONG);
  using CheckSumFn = bool (*)(void*, void*, LONG);
  using CloseFn = void (*)(void*);
  using CountFn = DWORD (*)(void*);
  using ExFn = bool (*)(void*, int, LONG, void*, LONG);
  void* self = api_;

  EXPECT_FALSE(reinterpret_cast<InitFn>(vt[0])(self));
  reinterpret_cast<ReleaseFn>(vt[1])(self);
  EXPECT_TRUE(reinterpret_cast<InitFn>(vt[0])(self)) << "Release left the writer initialised";
  EXPECT_FALSE(reinterpret_cast<SetBufferSizeFn>(vt[2])(self, 2047));
  EXPECT_TRUE(reinterpret_cast<SetBufferSizeFn>(vt[2])(self, 4096));
  EXPECT_EQ(BufferSizeAtTheDisk(api_, Path("slot2.avi")), 4096u);

  WAVEFORMATEX pcm = wtest::PcmFormat();
  std::string a = Path("slot4.avi"), b = Path("slot5.avi");
  ASSERT_TRUE(reinterpret_cast<OpenFn>(vt[3])(self, a.c_str(), false, false));
  ASSERT_TRUE(reinterpret_cast<SetFormatFn>(vt[4])(self, 320, 240, static_cast<LONG>(Fcc("ABCD")),
                                                   10, 300, QEA_FLAG_AUDIO, &pcm, nullptr,
                                                   nullptr));
  Bytes v = Pattern(33, 1), d = Pattern(4, 2);
  EXPECT_TRUE(reinterpret_cast<WriteDataFn>(vt[6])(self, true, v.data(), 33, d.data(), 4));
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[11])(self), 1u);
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[12])(self), 2048u + 8 + 34 + 8 + 4);
  EXPECT_TRUE(reinterpret_cast<WriteAudioFn>(vt[7])(self, d.data(), 4));
  EXPECT_TRUE(reinterpret_cast<FileWriteFn>(vt[8])(self, Fcc("xtra"), d.data(), 3));
  EXPECT_TRUE(reinterpret_cast<CheckSumFn>(vt[9])(self, d.data(), 4));
  reinterpret_cast<CloseFn>(vt[10])(self);
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[12])(self), 0u) << "the recording is still open";
  auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(a));
  ASSERT_EQ(avi.error, "");
  int audioChunks = 0;
  for (const auto& e : avi.idx1) audioChunks += e.id.size() == 4 && e.id.substr(2) == "wb";
  EXPECT_EQ(audioChunks, 1) << "the audio block";
  EXPECT_EQ(wtest::U32(qeltest::ReadFileBytes(a), 112), Fcc("ABCD"));
  ASSERT_EQ(avi.extras.size(), 1u);
  EXPECT_TRUE(avi.hasTrailer);

  ASSERT_TRUE(reinterpret_cast<OpenFn>(vt[3])(self, b.c_str(), false, false));
  ASSERT_TRUE(reinterpret_cast<SetFormatCodecFn>(vt[5])(self, 320, 240, COMPRESSTYPE_MJPG, 10,
                                                        300, 0, nullptr, nullptr, nullptr));
  reinterpret_cast<CloseFn>(vt[10])(self);
  EXPECT_EQ(wtest::U32(qeltest::ReadFileBytes(b), 112), Fcc("MJPG"));

  LONG version = 0;
  EXPECT_TRUE(reinterpret_cast<ExFn>(vt[13])(self, 0, 0, &version, 0));
  EXPECT_EQ(version, 8400);
}

}  // namespace
