// The live reader against recordings built byte by byte in the test and a
// live index published by the test itself through the real named objects:
// opening and its result codes, the copy of the live index, frame reads and
// the read cursor, and the scan of the movi list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/index.h"
#include "common/le.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "reader/QelReadAVICore.h"
#include "share/ShareMem.h"
#include "share/share_layout.h"
#include "support/test_env.h"

namespace {

using qel::GetLE32;
using qel::MakeFourCC;
using qel::PutLE32;
using Bytes = std::vector<std::uint8_t>;
using qeltest::Pattern;

// ---- A recording laid out by hand ---------------------------------------------

struct FramePlan {
  bool key;
  Bytes video;
  Bytes data;
  bool gps = false;
  Bytes gpsPayload;
  bool audioAfter = false;  // an audio chunk between this frame and the next
};

struct BuiltFile {
  Bytes bytes;
  std::vector<DataIndexRecord> records;
  std::vector<DWORD> keys;
};

void AppendChunk(Bytes* out, const char* id, const Bytes& payload) {
  std::uint8_t h[8];
  qel::PutChunkHeader(h, MakeFourCC(id[0], id[1], id[2], id[3]),
                      static_cast<DWORD>(payload.size()));
  out->insert(out->end(), h, h + 8);
  out->insert(out->end(), payload.begin(), payload.end());
  if (payload.size() & 1) out->push_back(0);
}

Bytes Header(DWORD scale, DWORD rate) {
  Bytes h(2048, 0);
  std::memcpy(&h[0], "RIFF", 4);
  std::memcpy(&h[8], "AVI ", 4);
  std::memcpy(&h[12], "LIST", 4);
  std::memcpy(&h[20], "hdrl", 4);
  std::memcpy(&h[108], "vids", 4);
  std::memcpy(&h[112], "MJPG", 4);
  PutLE32(&h[128], scale);
  PutLE32(&h[132], rate);
  PutLE32(&h[172], 40);
  PutLE32(&h[176], 352);
  PutLE32(&h[180], 288);
  qel::PutLE16(&h[184], 1);
  qel::PutLE16(&h[186], 24);
  std::memcpy(&h[188], "MJPG", 4);
  PutLE32(&h[192], 352 * 288 * 3);
  PutLE32(&h[196], 11);
  PutLE32(&h[208], 0xA1B2C3D4u);
  std::memcpy(&h[2036], "LIST", 4);
  std::memcpy(&h[2044], "movi", 4);
  return h;
}

// The header, then each frame's chunks; with an idx1 tail as a finished file
// has one (its content does not matter to the reader).
BuiltFile BuildFile(const std::vector<FramePlan>& frames, bool idx1Tail = true,
                    DWORD scale = 10, DWORD rate = 300) {
  BuiltFile f;
  f.bytes = Header(scale, rate);
  bool first = true;
  for (const FramePlan& fr : frames) {
    DataIndexRecord r{};
    r.dwOffset = static_cast<DWORD>(f.bytes.size());
    r.dwVideoSize = static_cast<DWORD>(fr.video.size());
    r.dwDataSize = static_cast<DWORD>(fr.data.size());
    if (fr.key) f.keys.push_back(static_cast<DWORD>(f.records.size()));
    AppendChunk(&f.bytes, fr.key ? "00db" : "00dc", fr.video);
    AppendChunk(&f.bytes, first ? "01db" : "01dc", fr.data);
    if (fr.gps) {
      r.dwGpsSize = static_cast<DWORD>(fr.gpsPayload.size());
      AppendChunk(&f.bytes, first ? "02db" : "02dc", fr.gpsPayload);
    }
    if (fr.audioAfter) AppendChunk(&f.bytes, "02wb", Pattern(37, 0x55));
    f.records.push_back(r);
    first = false;
  }
  if (idx1Tail) AppendChunk(&f.bytes, "idx1", Bytes(32 * frames.size(), 0));
  return f;
}

// Frames of varied sizes: odd and even, one empty private-data payload.
std::vector<FramePlan> VariedFrames(int n, bool gps, bool audio = false) {
  std::vector<FramePlan> v;
  for (int i = 0; i < n; ++i) {
    FramePlan f;
    f.key = i % 3 == 0;
    f.video = Pattern(static_cast<std::size_t>(101 + 50 * i + (i % 2)), static_cast<std::uint8_t>(i));
    f.data = i == 2 ? Bytes() : Pattern(static_cast<std::size_t>(7 + i), static_cast<std::uint8_t>(0x80 + i));
    f.gps = gps;
    if (gps) f.gpsPayload = Pattern(static_cast<std::size_t>(19 + 2 * i), static_cast<std::uint8_t>(0x40 + i));
    f.audioAfter = audio;
    v.push_back(f);
  }
  return v;
}

// ---- A live index published by the test -------------------------------------------

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Stands in for a recording writer: the FileOpen event, the named mutex and
// the KEYLIST and DATAINDEX segments of the file at one path, named after the
// file's identity (taken when an object is made: the file should exist by
// then).
class FakeLive {
 public:
  explicit FakeLive(const std::string& path) : path_(path) {}

  // The recording name a writer of the file would use.
  std::string Name() const {
    ULONGLONG device = 0, inode = 0;
    const std::size_t slash = path_.find_last_of('/');
    const std::string file = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (!QelGetPathIdentity(path_.c_str(), &device, &inode)) return Upper(file) + "_NOFILE";
    return qel::RecordingName(device, inode).str();
  }


  void CreateEvent(bool signalled) {
    event_ = std::make_unique<CEvent>(signalled ? TRUE : FALSE, TRUE,
                                      Upper(Name() + "_FileOpen").c_str());
    ASSERT_TRUE(event_->IsValid());
  }
  void DropEvent() { event_.reset(); }
  void CreateMutex() {
    mutex_ = std::make_unique<CMutex>(FALSE, Name().c_str());
    ASSERT_TRUE(mutex_->IsValid());
  }

  // Creates segment k of a kind with the given size (0: its normal size).
  BYTE* KeySegment(DWORD k, DWORD size = 0) {
    return Segment("_KEYLIST", k, size ? size : (k == 0 ? qel::kKeyList0Size : qel::kKeyListSize));
  }
  BYTE* DataSegment(DWORD k, DWORD size = 0) {
    return Segment("_DATAINDEX", k,
                   size ? size : (k == 0 ? qel::kDataIndex0Size : qel::kDataIndexSize));
  }

  // Publishes records and keys the way a writer lays them out, creating the
  // segments they need; the counters may be given apart from the entries.
  void Publish(const std::vector<DataIndexRecord>& recs, const std::vector<DWORD>& keys,
               bool gps) {
    Publish(recs, keys, gps, static_cast<DWORD>(recs.size()), static_cast<DWORD>(keys.size()));
  }
  void Publish(const std::vector<DataIndexRecord>& recs, const std::vector<DWORD>& keys,
               bool gps, DWORD frameCount, DWORD keyCount) {
    if (!event_) CreateEvent(true);
    if (!mutex_) CreateMutex();
    BYTE* k0 = KeySegment(0);
    BYTE* d0 = DataSegment(0);
    ASSERT_NE(k0, nullptr);
    ASSERT_NE(d0, nullptr);
    PutLE32(k0, frameCount);
    PutLE32(k0 + 4, keyCount);
    d0[0] = gps ? 1 : 0;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      DWORD seg = static_cast<DWORD>(j / 600);
      BYTE* base = seg == 0 ? k0 + 8 : Existing("_KEYLIST", seg, qel::kKeyListSize);
      PutLE32(base + 4 * (j % 600), keys[j]);
    }
    for (std::size_t n = 0; n < recs.size(); ++n) {
      DWORD seg = static_cast<DWORD>(n / 9000);
      BYTE* base = seg == 0 ? d0 + 4 : Existing("_DATAINDEX", seg, qel::kDataIndexSize);
      BYTE* r = base + 16 * (n % 9000);
      PutLE32(r, recs[n].dwOffset);
      PutLE32(r + 4, recs[n].dwVideoSize);
      PutLE32(r + 8, recs[n].dwDataSize);
      PutLE32(r + 12, recs[n].dwGpsSize);
    }
  }

  void DropSegments() { segs_.clear(); }

 private:
  BYTE* Segment(const char* kind, DWORD k, DWORD size) {
    auto mem = std::make_unique<CShareMem>();
    std::string n = Upper(Name() + kind + std::to_string(k));
    BYTE* view = mem->Create(n.c_str(), size, FILE_MAP_WRITE);
    segs_.push_back({n, std::move(mem)});
    return view;
  }
  BYTE* Existing(const char* kind, DWORD k, DWORD size) {
    std::string n = Upper(Name() + kind + std::to_string(k));
    for (auto& s : segs_)
      if (s.first == n) return s.second->m_pBase;
    return Segment(kind, k, size);
  }

  std::string path_;
  std::unique_ptr<CEvent> event_;
  std::unique_ptr<CMutex> mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<CShareMem>>> segs_;
};

// ---- Fixture ---------------------------------------------------------------------

class ReaderTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    reader_ = QelReadAVI_Create();
    ASSERT_NE(reader_, nullptr);
    core_ = static_cast<CQelReadAVICore*>(reader_);
    ASSERT_TRUE(reader_->Init());
  }
  void TearDown() override {
    QelReadAVI_Release(reader_);
    reader_ = nullptr;
    live_.reset();
    QelTest::TearDown();
  }

  // Writes the file and publishes its whole index under its name.
  std::string Live(const std::string& name, const BuiltFile& f, bool gps) {
    std::string path = Path(name);
    qeltest::WriteFileBytes(path, f.bytes);
    live_ = std::make_unique<FakeLive>(Path(name));
    live_->Publish(f.records, f.keys, gps);
    return path;
  }

  LONG OpenPath(const std::string& path) { return reader_->Open(path.c_str(), &bih_, &fps_); }

  Bytes Read(LONG stream, DWORD frame, LONG* result = nullptr) {
    DWORD size = 0;
    LONG r = reader_->ReadFrame(stream, frame, &size, nullptr);
    if (r != 1) {
      if (result) *result = r;
      return {};
    }
    Bytes out(size + 1, 0xEE);
    DWORD cap = static_cast<DWORD>(out.size());
    r = reader_->ReadFrame(stream, frame, &cap, out.data());
    if (result) *result = r;
    out.resize(r == 1 ? cap : 0);
    return out;
  }

  // Offsets of the reads the reader made on path since the env was reset.
  static std::vector<std::uint64_t> ReadOffsets(const qeltest::FaultEnv& env) {
    std::vector<std::uint64_t> v;
    for (const auto& r : env.Reads()) v.push_back(r.offset);
    return v;
  }

  CQelReadAVI* reader_ = nullptr;
  CQelReadAVICore* core_ = nullptr;
  std::unique_ptr<FakeLive> live_;
  BITMAPINFOHEADER bih_{};
  DWORD fps_ = 0;
};

// ---- Lifecycle ---------------------------------------------------------------------

TEST_F(ReaderTest, InitReleaseAndFactoryFreeEverything) {
  qeltest::FaultEnv env;
  const std::int64_t before = env.LiveAllocations();
  CQelReadAVI* r = QelReadAVI_Create();
  ASSERT_NE(r, nullptr);
  BITMAPINFOHEADER bih{};
  DWORD fps = 0;
  EXPECT_EQ(r->Open(Path("x.avi").c_str(), &bih, &fps), -1);  // not initialised
  ASSERT_TRUE(r->Init());
  EXPECT_FALSE(r->Init());
  r->Release();
  EXPECT_EQ(r->Open(Path("x.avi").c_str(), &bih, &fps), -1);
  ASSERT_TRUE(r->Init());
  // Released without Release: the factory frees what Init acquired.
  QelReadAVI_Release(r);
  EXPECT_EQ(env.LiveAllocations(), before);
  QelReadAVI_Release(nullptr);

  // Nor Close: an open recording with index pages beyond the first.
  BuiltFile f = BuildFile(VariedFrames(2, false));
  std::vector<DataIndexRecord> recs(9001, f.records[0]);
  std::vector<DWORD> keys(601, 0);
  std::string path = Path("held.avi");
  qeltest::WriteFileBytes(path, f.bytes);
  FakeLive live(Path("held.avi"));
  live.Publish(recs, keys, false);
  r = QelReadAVI_Create();
  ASSERT_TRUE(r->Init());
  ASSERT_EQ(r->Open(path.c_str(), &bih, &fps), 1);
  EXPECT_NE(static_cast<CQelReadAVICore*>(r)->m_pIndexHead->next, nullptr);
  EXPECT_NE(static_cast<CQelReadAVICore*>(r)->m_pKeyHead->next, nullptr);
  QelReadAVI_Release(r);
  EXPECT_EQ(env.LiveAllocations(), before);
}

TEST_F(ReaderTest, InitFailsCleanlyWhenAnyAllocationFails) {
  for (std::uint64_t n = 1; n <= 4; ++n) {
    qeltest::FaultEnv env;
    CQelReadAVI* r = QelReadAVI_Create();
    ASSERT_NE(r, nullptr);
    const std::int64_t before = env.LiveAllocations();
    env.FailAllocationNumber(env.AllocationCalls() + n);
    EXPECT_FALSE(r->Init()) << "allocation " << n;
    EXPECT_EQ(env.LiveAllocations(), before) << "allocation " << n;
    EXPECT_TRUE(r->Init()) << "allocation " << n;
    QelReadAVI_Release(r);
  }
}

// ---- Camera record ------------------------------------------------------------------

TEST_F(ReaderTest, GetCameraFileCopiesAtMost259CharactersOfARecordThatExists) {
  char out[400];
  EXPECT_FALSE(reader_->GetCameraFile(-1, out));
  EXPECT_FALSE(reader_->GetCameraFile(0, nullptr));
  EXPECT_FALSE(reader_->GetCameraFile(3, out));  // nothing published

  struct Case {
    const char* what;
    DWORD size;
    std::string content;  // written from offset 0, NUL-terminated when it fits
    bool found;
    std::string expect;
  };
  const std::string full(260, 'p');
  const std::string longer(600, 'q');
  const Case cases[] = {
      {"a path", 260, "/rec/cam03_0001.avi", true, "/rec/cam03_0001.avi"},
      {"an empty record (caught before its path was copied)", 260, "", false, ""},
      {"no terminator within 260", 260, full, true, full.substr(0, 259)},
      {"a larger mapping", 4096, longer, true, longer.substr(0, 259)},
      {"a mapping smaller than the record", 100, "/short", false, ""},
  };
  int camera = 3;
  for (const Case& c : cases) {
    ++camera;
    CShareMem rec;
    char name[32];
    wsprintfA(name, "QXQEA_CAMERA%d", camera);
    BYTE* view = rec.Create(name, c.size, FILE_MAP_WRITE);
    ASSERT_NE(view, nullptr) << c.what;
    std::size_t n = std::min<std::size_t>(c.content.size(), c.size);
    std::memcpy(view, c.content.data(), n);
    if (n < c.size) view[n] = 0;
    std::memset(out, 0x7A, sizeof(out));
    EXPECT_EQ(reader_->GetCameraFile(camera, out), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(std::string(out), c.expect) << c.what;
      for (std::size_t i = c.expect.size() + 1; i < sizeof(out); ++i)
        ASSERT_EQ(out[i], 0x7A) << c.what << " byte " << i;
    }
  }
}

// ---- Open --------------------------------------------------------------------

TEST_F(ReaderTest, OpenFillsFormatAndRateAndTakesTheIndex) {
  BuiltFile f = BuildFile(VariedFrames(5, false), true, 1001, 30000);
  std::string path = Live("cam01_0001.avi", f, false);
  ASSERT_EQ(OpenPath(path), 1);
  EXPECT_EQ(fps_, 29u);  // 30000 / 1001, rounded down
  EXPECT_EQ(bih_.biSize, 40u);
  EXPECT_EQ(bih_.biWidth, 352);
  EXPECT_EQ(bih_.biHeight, 288);
  EXPECT_EQ(bih_.biBitCount, 24);
  EXPECT_EQ(bih_.biCompression, MakeFourCC("MJPG"));
  EXPECT_EQ(bih_.biXPelsPerMeter, 11);
  EXPECT_EQ(bih_.biClrImportant, 0xA1B2C3D4u);
  EXPECT_STREQ(core_->m_pszFileName, path.c_str());
  EXPECT_EQ(core_->m_dwFileLength, f.bytes.size());
  EXPECT_EQ(core_->m_dwFilePos, 2048u);
  EXPECT_EQ(OpenPath(path), -1);  // already open
  EXPECT_EQ(reader_->Open(nullptr, &bih_, &fps_), -1);

  DWORD count = 0;
  ASSERT_EQ(reader_->GetFrameCount(&count), 1);
  EXPECT_EQ(count, 5u);
  reader_->Close();
  EXPECT_EQ(reader_->GetFrameCount(&count), 0);
}

TEST_F(ReaderTest, ScaleZeroReportsTheRate) {
  BuiltFile f = BuildFile(VariedFrames(1, false), true, 0, 25);
  ASSERT_EQ(OpenPath(Live("z.avi", f, false)), 1);
  EXPECT_EQ(fps_, 25u);
}

TEST_F(ReaderTest, OpenResultCodes) {
  BuiltFile good = BuildFile(VariedFrames(2, false));
  Bytes noMovi = good.bytes;
  std::memcpy(&noMovi[2044], "junk", 4);

  struct Case {
    const char* what;
    std::string file;
    Bytes bytes;           // empty: no file is written
    bool directory;        // make the path a directory
    bool event;            // a FileOpen event exists
    bool signalled;
    bool keylist;          // KEYLIST0 exists
    DWORD keylistSize;
    bool dataindex;        // DATAINDEX0 exists
    LONG expect;
  };
  const Case cases[] = {
      {"no writer has the file open", "a.avi", good.bytes, false, false, false, true, 0, true, -3},
      {"event not signalled", "b.avi", good.bytes, false, true, false, true, 0, true, -3},
      {"no KEYLIST0", "c.avi", good.bytes, false, true, true, false, 0, true, -4},
      {"KEYLIST0 smaller than its segment", "d.avi", good.bytes, false, true, true, true, 8, true, -4},
      {"no DATAINDEX0", "e.avi", good.bytes, false, true, true, true, 0, false, -4},
      {"file of 2048 bytes", "f.avi", Bytes(good.bytes.begin(), good.bytes.begin() + 2048), false,
       true, true, true, 0, true, -6},
      {"no movi at 2044", "g.avi", noMovi, false, true, true, true, 0, true, -7},
      {"no file at the path", "h.avi", {}, false, true, true, true, 0, true, -3},
      {"reading the header fails", "i.avi", {}, true, true, true, true, 0, true, -5},
      {"a live recording", "j.avi", good.bytes, false, true, true, true, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path(c.file);
    if (c.directory) {
      ASSERT_EQ(qeltest::RunCommand("mkdir " + qeltest::ShellQuote(path)), 0);
    } else if (!c.bytes.empty()) {
      qeltest::WriteFileBytes(path, c.bytes);
    }
    FakeLive live(path);
    if (c.event) live.CreateEvent(c.signalled);
    live.CreateMutex();
    if (c.keylist) {
      BYTE* k = live.KeySegment(0, c.keylistSize);
      ASSERT_NE(k, nullptr);
      if (c.keylistSize == 0) {
        PutLE32(k, 2);
        PutLE32(k + 4, 1);
      }
    }
    if (c.dataindex) {
      BYTE* d = live.DataSegment(0);
      ASSERT_NE(d, nullptr);
      for (int n = 0; n < 2; ++n) {
        PutLE32(d + 4 + 16 * n, good.records[n].dwOffset);
        PutLE32(d + 8 + 16 * n, good.records[n].dwVideoSize);
        PutLE32(d + 12 + 16 * n, good.records[n].dwDataSize);
      }
    }
    EXPECT_EQ(OpenPath(path), c.expect);
    DWORD count = 0;
    EXPECT_EQ(reader_->GetFrameCount(&count), c.expect == 1 ? 1 : 0);
    if (c.expect == 1) {
      EXPECT_EQ(count, 2u);
      const DataIndexRecord& r = good.records[1];
      EXPECT_EQ(Read(0, 1), Bytes(good.bytes.begin() + r.dwOffset + 8,
                                  good.bytes.begin() + r.dwOffset + 8 + r.dwVideoSize));
    } else {
      // Not left open: a second Open is not refused as "already open".
      EXPECT_FALSE(core_->m_bOpen);
    }
    reader_->Close();
  }
}

TEST_F(ReaderTest, NoEventMeansNotRecordedAndTheReaderCreatesNone) {
  BuiltFile f = BuildFile(VariedFrames(1, false));
  std::string path = Path("cam_7.avi");
  qeltest::WriteFileBytes(path, f.bytes);
  ASSERT_EQ(OpenPath(path), -3);
  // A writer starting now creates its event afresh, signalled, and a reader
  // then sees the recording as live.
  FakeLive live(Path("cam_7.avi"));
  CEvent::OpenResult r = CEvent::kOpened;
  std::unique_ptr<CEvent> none(CEvent::OpenExisting((live.Name() + "_FILEOPEN").c_str(), &r));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(r, CEvent::kMissing);
  live.Publish(f.records, f.keys, false);
  EXPECT_EQ(OpenPath(path), 1);
}

TEST_F(ReaderTest, AnEventThatCannotBeOpenedGivesMinus2AndLeavesNothingOpen) {
  // Under a namespace too long for object names the FileOpen event can exist
  // for no one, and opening it fails rather than reporting it missing.
  std::string path = Path("long_namespace.avi");
  BuiltFile f = BuildFile(VariedFrames(1, false));
  qeltest::WriteFileBytes(path, f.bytes);
  qeltest::SetEnvVar("QEL_OBJECT_NAMESPACE", Namespace() + std::string(240, 'n'));
  CEvent::OpenResult r = CEvent::kOpened;
  std::unique_ptr<CEvent> probe(CEvent::OpenExisting((FakeLive(path).Name() + "_FILEOPEN").c_str(), &r));
  ASSERT_EQ(r, CEvent::kFailed) << "this platform reports a name that does not fit as missing";
  EXPECT_EQ(OpenPath(path), -2);
  EXPECT_FALSE(core_->m_bOpen);
  DWORD count = 7;
  EXPECT_EQ(reader_->GetFrameCount(&count), 0);
  EXPECT_EQ(count, 7u);
  qeltest::SetEnvVar("QEL_OBJECT_NAMESPACE", Namespace());
}

TEST_F(ReaderTest, AFailedOpenForgetsTheEarlierRecording) {
  BuiltFile a = BuildFile(VariedFrames(4, true));
  std::string pathA = Live("first.avi", a, true);
  ASSERT_EQ(OpenPath(pathA), 1);
  DWORD count = 0;
  ASSERT_EQ(reader_->GetFrameCount(&count), 1);
  ASSERT_EQ(count, 4u);
  reader_->Close();

  // Second file: its event exists, its index does not.
  std::string pathB = Path("second.avi");
  qeltest::WriteFileBytes(pathB, a.bytes);
  FakeLive b(Path("second.avi"));
  b.CreateEvent(true);
  EXPECT_EQ(OpenPath(pathB), -4);
  EXPECT_FALSE(core_->m_bOpen);
  EXPECT_EQ(core_->m_nFrameCount, 0u);
  EXPECT_EQ(core_->m_nKeyCount, 0u);
  EXPECT_EQ(core_->m_bHasGps, 0);
  EXPECT_EQ(reader_->ReadFrame(0, 0, &count, nullptr), 0);
  // And the first file opens again as before.
  EXPECT_EQ(OpenPath(pathA), 1);
  EXPECT_EQ(core_->m_nFrameCount, 4u);
}

// ---- The live index copy --------------------------------------------------------------

TEST_F(ReaderTest, CountsAreClampedToTheEntriesOfSegmentsThatExist) {
  BuiltFile f = BuildFile(VariedFrames(3, false));
  std::string path = Path("clamp.avi");
  qeltest::WriteFileBytes(path, f.bytes);

  // Records beyond segment 0 all point at real frames of the file.
  auto records = [&](std::size_t n) {
    std::vector<DataIndexRecord> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(f.records[i % 3]);
    return v;
  };
  auto keys = [](std::size_t n) {
    std::vector<DWORD> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<DWORD>(3 * i));
    return v;
  };
  struct Case {
    const char* what;
    std::size_t recordsWritten;  // entries put into segments (segments created for them)
    std::size_t keysWritten;
    DWORD frameCount;
    DWORD keyCount;
    DWORD expectFrames;
    DWORD expectKeys;
    int expectIndexPages;
    int expectKeyPages;
  };
  const Case cases[] = {
      {"counts as published", 3, 2, 3, 2, 3, 2, 1, 1},
      {"exactly 600 keys, KEYLIST1 not yet created", 3, 600, 3, 600, 3, 600, 1, 1},
      {"key count beyond the only segment", 3, 2, 3, 650, 3, 600, 1, 1},
      {"key count of 2^31 and more", 3, 2, 3, 0x80000001u, 3, 600, 1, 1},
      {"exactly 9000 records, DATAINDEX1 not yet created", 9000, 2, 9000, 2, 9000, 2, 1, 1},
      {"record count beyond the only segment", 9000, 2, 0xFFFFFFFFu, 2, 9000, 2, 1, 1},
      {"records and keys in continuation segments", 9005, 650, 9005, 650, 9005, 650, 2, 2},
      {"continuation segment present, counts beyond it", 18000, 1200, 27000, 1800, 18000, 1200, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLive live(Path("clamp.avi"));
    live.Publish(records(c.recordsWritten), keys(c.keysWritten), false, c.frameCount, c.keyCount);
    ASSERT_EQ(OpenPath(path), 1);
    EXPECT_EQ(core_->m_nFrameCount, c.expectFrames);
    EXPECT_EQ(core_->m_nKeyCount, c.expectKeys);
    int pages = 0;
    for (auto* p = core_->m_pIndexHead; p; p = p->next) ++pages;
    EXPECT_EQ(pages, c.expectIndexPages);
    pages = 0;
    for (auto* p = core_->m_pKeyHead; p; p = p->next) ++pages;
    EXPECT_EQ(pages, c.expectKeyPages);

    // The capacity check holds against the clamped count.
    LONG cap = static_cast<LONG>(c.expectKeys) - 1;
    std::vector<DWORD> list(c.expectKeys + 1, 0xDEADBEEF);
    EXPECT_EQ(reader_->GetKeyFrameList(&cap, list.data()), -1);
    EXPECT_EQ(static_cast<DWORD>(cap), c.expectKeys);
    cap = -5;
    EXPECT_EQ(reader_->GetKeyFrameList(&cap, list.data()), -1);
    cap = static_cast<LONG>(list.size());
    ASSERT_EQ(reader_->GetKeyFrameList(&cap, list.data()), 1);
    EXPECT_EQ(static_cast<DWORD>(cap), c.expectKeys);
    for (DWORD j = 0; j < c.expectKeys; ++j)
      ASSERT_EQ(list[j], j < c.keysWritten ? 3 * j : 0u) << "key " << j;
    EXPECT_EQ(list[c.expectKeys], 0xDEADBEEF);

    // The last record held reads the frame it points at.
    const DataIndexRecord& last = f.records[(c.expectFrames - 1) % 3];
    Bytes want(f.bytes.begin() + last.dwOffset + 8, f.bytes.begin() + last.dwOffset + 8 + last.dwVideoSize);
    EXPECT_EQ(Read(0, c.expectFrames - 1), want);
    LONG r = 1;
    Read(0, c.expectFrames, &r);
    EXPECT_EQ(r, 0);
    reader_->Close();
  }
}

TEST_F(ReaderTest, AContinuationSegmentSmallerThanItsSizeCountsAsMissing) {
  BuiltFile f = BuildFile(VariedFrames(1, false));
  std::string path = Path("small.avi");
  qeltest::WriteFileBytes(path, f.bytes);
  FakeLive live(Path("small.avi"));
  ASSERT_NE(live.KeySegment(1, 64), nullptr);
  ASSERT_NE(live.DataSegment(1, 64), nullptr);
  std::vector<DataIndexRecord> recs(9000, f.records[0]);
  std::vector<DWORD> keys(600, 0);
  live.Publish(recs, keys, false, 9500, 700);
  ASSERT_EQ(OpenPath(path), 1);
  EXPECT_EQ(core_->m_nFrameCount, 9000u);
  EXPECT_EQ(core_->m_nKeyCount, 600u);
  EXPECT_EQ(core_->m_pIndexHead->next, nullptr);
  EXPECT_EQ(core_->m_pKeyHead->next, nullptr);
}

// ---- Reading frames -----------------------------------------------------------------

struct Layout {
  bool gps;
  bool audio;
};

class ReaderReadTest : public ReaderTest, public ::testing::WithParamInterface<Layout> {};

// Every payload of every frame in several orders, against the bytes laid out.
TEST_P(ReaderReadTest, EveryPayloadReadsBackInAnyOrder) {
  const Layout l = GetParam();
  std::vector<FramePlan> frames = VariedFrames(7, l.gps, l.audio);
  BuiltFile f = BuildFile(frames);
  ASSERT_EQ(OpenPath(Live("order.avi", f, l.gps)), 1);
  const int streams = l.gps ? 3 : 2;
  auto expect = [&](int s, DWORD i) {
    return s == 0 ? frames[i].video : s == 1 ? frames[i].data : frames[i].gpsPayload;
  };
  // In file order.
  for (DWORD i = 0; i < frames.size(); ++i)
    for (int s = 0; s < streams; ++s) ASSERT_EQ(Read(s, i), expect(s, i)) << i << "/" << s;
  // Backwards, streams reversed.
  for (DWORD i = static_cast<DWORD>(frames.size()); i-- > 0;)
    for (int s = streams; s-- > 0;) ASSERT_EQ(Read(s, i), expect(s, i)) << i << "/" << s;
  // Hopping.
  const DWORD hops[] = {3, 0, 6, 6, 1, 5, 2, 4};
  for (DWORD i : hops)
    for (int s = 0; s < streams; ++s) ASSERT_EQ(Read((s + static_cast<int>(i)) % streams, i),
                                                expect((s + static_cast<int>(i)) % streams, i));
  LONG r = 1;
  Read(2, 0, &r);
  EXPECT_EQ(r, l.gps ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReaderReadTest,
                         ::testing::Values(Layout{false, false}, Layout{true, false},
                                           Layout{false, true}, Layout{true, true}));

TEST_F(ReaderTest, CursorReadsOneFrameAfterAnotherWithoutGoingBack) {
  std::vector<FramePlan> frames = VariedFrames(4, true);
  BuiltFile f = BuildFile(frames);
  ASSERT_EQ(OpenPath(Live("seq.avi", f, true)), 1);
  qeltest::FaultEnv env;
  const DWORD idx1At = static_cast<DWORD>(f.bytes.size() - 8 - 32 * 4);
  std::size_t payloads = 0;
  for (DWORD i = 0; i < 4; ++i) {
    const DataIndexRecord& r = f.records[i];
    const std::uint64_t v = r.dwOffset + 8;
    const std::uint64_t d = v + r.dwVideoSize + (r.dwVideoSize & 1) + 8;
    const std::uint64_t g = d + r.dwDataSize + (r.dwDataSize & 1) + 8;
    for (int s = 0; s < 3; ++s) {
      DWORD size = 4096;
      Bytes buf(4096);
      ASSERT_EQ(reader_->ReadFrame(s, i, &size, buf.data()), 1);
      buf.resize(size);
      EXPECT_EQ(buf, s == 0 ? frames[i].video : s == 1 ? frames[i].data : frames[i].gpsPayload);
      if (size) ++payloads;
      // The cursor stands right after the payload, at the next one.
      EXPECT_TRUE(core_->m_bFilePosKnown);
      if (s == 0) EXPECT_EQ(core_->m_dwFilePos, d);
      if (s == 1) EXPECT_EQ(core_->m_dwFilePos, g);
    }
    // After the GPS payload the cursor waits at the next frame's header.
    EXPECT_EQ(core_->m_nCurFrame, i + 1);
    EXPECT_EQ(core_->m_nCurPart, CQelReadAVICore::AtFrame);
    EXPECT_EQ(core_->m_dwFilePos, i + 1 < 4 ? f.records[i + 1].dwOffset : idx1At);
  }
  // The file is read forward only, from the first chunk header on, never past
  // the last frame, and small payloads share reads.
  std::vector<qeltest::WriteRecord> reads = env.Reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().offset, f.records[0].dwOffset);
  for (std::size_t k = 1; k < reads.size(); ++k)
    EXPECT_GE(reads[k].offset, reads[k - 1].offset + reads[k - 1].length);
  for (const auto& rd : reads) EXPECT_LE(rd.offset + rd.length, idx1At);
  EXPECT_LT(reads.size(), payloads);
}

TEST_F(ReaderTest, CursorGoesBackForTheSamePayloadAndJumpsToARecordOffset) {
  std::vector<FramePlan> frames = VariedFrames(5, false);
  BuiltFile f = BuildFile(frames);
  ASSERT_EQ(OpenPath(Live("seek.avi", f, false)), 1);
  auto videoAt = [&](DWORD i) { return std::uint64_t{f.records[i].dwOffset} + 8; };
  auto dataAt = [&](DWORD i) {
    return videoAt(i) + f.records[i].dwVideoSize + (f.records[i].dwVideoSize & 1) + 8;
  };
  auto dataEnd = [&](DWORD i) {
    return dataAt(i) + f.records[i].dwDataSize + (f.records[i].dwDataSize & 1);
  };
  qeltest::FaultEnv env;
  Bytes buf(4096);
  // Each read must bring the payload that lies where the cursor went, and
  // leave the cursor at the place of the next payload.
  auto read = [&](LONG s, DWORD i, std::uint64_t cursorAfter) {
    DWORD size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(reader_->ReadFrame(s, i, &size, buf.data()), 1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), s == 0 ? frames[i].video : frames[i].data)
        << s << "/" << i;
    EXPECT_EQ(core_->m_dwFilePos, cursorAfter) << s << "/" << i;
  };
  read(0, 1, dataAt(1));  // jump from frame 0 to the record of frame 1
  EXPECT_EQ(core_->m_nCurPart, CQelReadAVICore::AtData);
  read(0, 1, dataAt(1));  // the same payload again: back by its length, pad and 8
  read(0, 2, dataAt(2));  // video only, frame after frame: each from its record
  read(0, 3, dataAt(3));
  read(1, 3, dataEnd(3));
  // Without GPS the data payload ends the frame: the cursor is on frame 4.
  EXPECT_EQ(core_->m_nCurFrame, 4u);
  EXPECT_EQ(core_->m_nCurPart, CQelReadAVICore::AtFrame);
  read(0, 3, dataAt(3));  // frame 3 again, from its record
  read(1, 4, dataEnd(4));  // data before video: forward from the record, then back
  read(0, 4, dataAt(4));
  // Every read of the file starts at the chunk header of a payload the
  // cursor went to.
  const std::uint64_t starts[] = {videoAt(1), videoAt(2), videoAt(3), dataAt(3), dataAt(4),
                                  videoAt(4)};
  for (std::uint64_t off : ReadOffsets(env))
    EXPECT_NE(std::find(std::begin(starts), std::end(starts), off + 8), std::end(starts)) << off;
}

TEST_F(ReaderTest, AudioChunksBetweenFramesDoNotMisleadTheCursor) {
  std::vector<FramePlan> frames = VariedFrames(4, false, true);
  BuiltFile f = BuildFile(frames);
  ASSERT_EQ(OpenPath(Live("audio.avi", f, false)), 1);
  for (DWORD i = 0; i < 4; ++i) {
    ASSERT_EQ(Read(0, i), frames[i].video) << i;
    // Each frame's video was reached from its record's offset, not from
    // where the previous frame's data ended (an audio chunk lies between).
    EXPECT_EQ(core_->m_dwFilePos,
              f.records[i].dwOffset + 16u + f.records[i].dwVideoSize + (f.records[i].dwVideoSize & 1))
        << i;
    ASSERT_EQ(Read(1, i), frames[i].data) << i;
  }
}

TEST_F(ReaderTest, BufferSizesAndEmptyPayloads) {
  std::vector<FramePlan> frames = VariedFrames(3, false);  // frame 2 has no private data
  BuiltFile f = BuildFile(frames);
  ASSERT_EQ(OpenPath(Live("sizes.avi", f, false)), 1);
  const DWORD vsize = static_cast<DWORD>(frames[1].video.size());
  qeltest::FaultEnv env;
  Bytes buf(4096, 0xEE);

  struct Case {
    const char* what;
    LONG stream;
    DWORD frame;
    DWORD capacity;
    bool buffer;
    LONG expect;
    DWORD expectSize;
  };
  const Case cases[] = {
      {"no buffer, any capacity", 0, 1, 0, false, 1, vsize},
      {"no buffer, large capacity", 0, 1, 100000, false, 1, vsize},
      {"buffer one byte too small", 0, 1, vsize - 1, true, -1, vsize},
      {"stream 2 without GPS", 2, 1, 4096, true, 0, 4096},
      {"stream 3", 3, 1, 4096, true, 0, 4096},
      {"stream -1", -1, 1, 4096, true, 0, 4096},
      {"frame past the count", 0, 3, 4096, true, 0, 4096},
  };
  const CQelReadAVICore::ReadPart part = core_->m_nCurPart;
  const DWORD pos = core_->m_dwFilePos;
  for (const Case& c : cases) {
    DWORD size = c.capacity;
    EXPECT_EQ(reader_->ReadFrame(c.stream, c.frame, &size, c.buffer ? buf.data() : nullptr), c.expect)
        << c.what;
    EXPECT_EQ(size, c.expectSize) << c.what;
  }
  // None of them touched the file, the buffer or the cursor.
  EXPECT_TRUE(env.Reads().empty());
  EXPECT_EQ(buf, Bytes(4096, 0xEE));
  EXPECT_EQ(core_->m_nCurPart, part);
  EXPECT_EQ(core_->m_dwFilePos, pos);

  // An empty payload: a zero byte, but only into a buffer that has room.
  DWORD size = 0;
  EXPECT_EQ(reader_->ReadFrame(1, 2, &size, buf.data()), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buf[0], 0xEE);
  size = 1;
  EXPECT_EQ(reader_->ReadFrame(1, 2, &size, buf.data()), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(ReaderTest, AnIndexThatPromisesMoreThanTheFileHoldsGivesZero) {
  std::vector<FramePlan> frames = VariedFrames(3, false);
  BuiltFile f = BuildFile(frames, false);
  std::string path = Path("short.avi");
  qeltest::WriteFileBytes(path, f.bytes);
  std::vector<DataIndexRecord> recs = f.records;
  recs[2].dwDataSize += 500;                // runs past the end of the file
  recs.push_back({0xFFFFFFF0u, 64, 0, 0});  // near 4 GiB
  recs.push_back({0xFFFFFF00u, 0x7FFFFFFFu, 0x7FFFFFFFu, 0});
  live_ = std::make_unique<FakeLive>(Path("short.avi"));
  live_->Publish(recs, f.keys, false);
  ASSERT_EQ(OpenPath(path), 1);
  Bytes buf(8192, 0);
  for (DWORD frame : {2u, 3u}) {
    LONG stream = frame == 2 ? 1 : 0;
    DWORD size = static_cast<DWORD>(buf.size());
    EXPECT_EQ(reader_->ReadFrame(stream, frame, &size, buf.data()), 0) << frame;
    EXPECT_FALSE(core_->m_bFilePosKnown) << frame;
    // The cursor starts again from a record: the next read is right.
    EXPECT_EQ(Read(0, 1), frames[1].video) << frame;
    EXPECT_EQ(Read(1, 1), frames[1].data) << frame;
  }
  DWORD size = 0xFFFFFFFFu;
  EXPECT_EQ(reader_->ReadFrame(1, 4, &size, buf.data()), 0);
  EXPECT_EQ(Read(0, 0), frames[0].video);
}

// A recording that grows while it is read: the reader holds the first frames'
// index while the file already holds bytes past them that are not final yet
// (here: bytes that differ from what the finished frames will hold). Reads
// must never reach past the indexed frames, and a later Open must see the
// final bytes, not what an earlier read brought in.
TEST_F(ReaderTest, ReadAheadStaysInsideTheIndexAndIsDroppedAtOpen) {
  std::vector<FramePlan> frames = VariedFrames(12, false);
  BuiltFile f = BuildFile(frames, false);
  const std::size_t k = 5;
  const DWORD indexedEnd = f.records[k].dwOffset;  // end of frame k - 1
  Bytes early = f.bytes;
  std::fill(early.begin() + indexedEnd, early.end(), 0xA5);
  std::string path = Path("grow.avi");
  qeltest::WriteFileBytes(path, early);
  live_ = std::make_unique<FakeLive>(Path("grow.avi"));
  std::vector<DataIndexRecord> firstRecs(f.records.begin(), f.records.begin() + k);
  std::vector<DWORD> firstKeys;
  for (DWORD key : f.keys)
    if (key < k) firstKeys.push_back(key);
  live_->Publish(firstRecs, firstKeys, false);
  ASSERT_EQ(OpenPath(path), 1);
  {
    qeltest::FaultEnv env;
    for (DWORD i = 0; i < k; ++i) {
      ASSERT_EQ(Read(0, i), frames[i].video) << i;
      ASSERT_EQ(Read(1, i), frames[i].data) << i;
    }
    for (const auto& rd : env.Reads()) EXPECT_LE(rd.offset + rd.length, indexedEnd);
  }
  reader_->Close();

  // The writer goes on: the rest of the frames are on disk and indexed.
  qeltest::WriteFileBytes(path, f.bytes);
  live_->Publish(f.records, f.keys, false);
  ASSERT_EQ(OpenPath(path), 1);
  DWORD count = 0;
  ASSERT_EQ(reader_->GetFrameCount(&count), 1);
  ASSERT_EQ(count, frames.size());
  for (DWORD i = 0; i < count; ++i) {
    ASSERT_EQ(Read(0, i), frames[i].video) << i;
    ASSERT_EQ(Read(1, i), frames[i].data) << i;
  }
  reader_->Close();

  // A new recording under the same name: nothing read from the old one may
  // come back.
  std::vector<FramePlan> next = VariedFrames(12, false);
  for (std::size_t i = 0; i < next.size(); ++i)
    next[i].video = Pattern(next[i].video.size(), static_cast<std::uint8_t>(0x33 + i));
  BuiltFile g = BuildFile(next, false);
  qeltest::WriteFileBytes(path, g.bytes);
  live_->Publish(g.records, g.keys, false);
  ASSERT_EQ(OpenPath(path), 1);
  for (DWORD i = static_cast<DWORD>(next.size()); i-- > 0;) ASSERT_EQ(Read(0, i), next[i].video) << i;
}

// Large payloads go straight into the caller's buffer together with their
// chunk header (one vectored read, seen here slice by slice), never as a copy
// through the read-ahead window.
TEST_F(ReaderTest, LargePayloadsAreReadStraightIntoTheBuffer) {
  std::vector<FramePlan> frames = VariedFrames(3, false);
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i].video = Pattern(40000 + 3 * i, static_cast<std::uint8_t>(i));
  BuiltFile f = BuildFile(frames);
  ASSERT_EQ(OpenPath(Live("large.avi", f, false)), 1);
  Bytes buf(50000);
  for (DWORD i = 0; i < frames.size(); ++i) {
    qeltest::FaultEnv env;
    DWORD size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(reader_->ReadFrame(0, i, &size, buf.data()), 1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), frames[i].video);
    std::vector<qeltest::WriteRecord> reads = env.Reads();
    ASSERT_EQ(reads.size(), 2u) << i;
    EXPECT_EQ(reads[0].offset, f.records[i].dwOffset);
    EXPECT_EQ(reads[0].length, 8u);
    EXPECT_EQ(reads[1].offset, f.records[i].dwOffset + 8u);
    EXPECT_EQ(reads[1].length, frames[i].video.size());
  }
}

// ---- Scanning the file ---------------------------------------------------------------

TEST_F(ReaderTest, AnIndexWithoutKeyFramesIsBuiltByScanning) {
  std::vector<FramePlan> frames = VariedFrames(8, true);
  BuiltFile f = BuildFile(frames);
  std::string path = Path("scan.avi");
  qeltest::WriteFileBytes(path, f.bytes);
  live_ = std::make_unique<FakeLive>(Path("scan.avi"));
  live_->Publish({}, {}, false);  // a writer that has published nothing yet
  ASSERT_EQ(OpenPath(path), 1);
  EXPECT_EQ(core_->m_nFrameCount, 0u);

  // The first call scans, reports the key count and leaves the list alone.
  std::vector<DWORD> list(10, 0xDEADBEEF);
  LONG count = 10;
  ASSERT_EQ(reader_->GetKeyFrameList(&count, list.data()), 1);
  EXPECT_EQ(count, 3);  // frames 0, 3 and 6
  EXPECT_EQ(list, std::vector<DWORD>(10, 0xDEADBEEF));
  count = 10;
  ASSERT_EQ(reader_->GetKeyFrameList(&count, list.data()), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::vector<DWORD>(list.begin(), list.begin() + 3), f.keys);

  EXPECT_EQ(core_->m_bHasGps, 1);
  DWORD frameCount = 0;
  ASSERT_EQ(reader_->GetFrameCount(&frameCount), 1);
  ASSERT_EQ(frameCount, 8u);
  for (DWORD i = 0; i < 8; ++i) {
    const DataIndexRecord* r = core_->FindRecord(i);
    EXPECT_EQ(r->dwOffset, f.records[i].dwOffset);
    EXPECT_EQ(r->dwVideoSize, f.records[i].dwVideoSize);
    EXPECT_EQ(r->dwDataSize, f.records[i].dwDataSize);
    EXPECT_EQ(r->dwGpsSize, f.records[i].dwGpsSize);
    ASSERT_EQ(Read(2, i), frames[i].gpsPayload);
    ASSERT_EQ(Read(0, i), frames[i].video);
  }
}

TEST_F(ReaderTest, ScanStopsAtTheFirstUnexpectedChunkOrAtTheLengthTakenAtOpen) {
  std::vector<FramePlan> frames = VariedFrames(6, false);
  frames[3].audioAfter = true;  // "02wb" after frame 3: the walk stops there
  BuiltFile f = BuildFile(frames);

  struct Case {
    const char* what;
    std::size_t length;
    DWORD expectFrames;
  };
  const Case cases[] = {
      {"audio chunk after frame 3", f.bytes.size(), 4},
      {"cut inside frame 3's data payload", f.records[3].dwOffset + 8 + frames[3].video.size() + 9, 3},
      {"cut right after frame 2's data chunk", f.records[3].dwOffset, 2},
      {"cut leaves exactly the next chunk id", f.records[3].dwOffset + 4, 2},
      {"cut leaves the id and one more byte", f.records[3].dwOffset + 5, 3},
      {"room only for the first id", 2053, 0},
      {"no room for the first id", 2050, 0},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "cut" + std::to_string(k++) + ".avi";
    std::string path = Path(name);
    qeltest::WriteFileBytes(path, Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<long>(c.length)));
    FakeLive live(Path(name));
    live.Publish({}, {}, false);
    ASSERT_EQ(OpenPath(path), 1);
    qeltest::FaultEnv env;
    DWORD count = 0;
    ASSERT_EQ(reader_->GetFrameCount(&count), 1);
    EXPECT_EQ(count, c.expectFrames);
    // Nothing is read at or beyond the length taken at Open.
    for (const auto& r : env.Reads()) EXPECT_LE(r.offset + r.length, c.length);
    for (DWORD i = 0; i < count; ++i) ASSERT_EQ(Read(0, i), frames[i].video) << i;
    LONG r = 1;
    Read(0, count, &r);
    EXPECT_EQ(r, 0);
    reader_->Close();
  }
}

TEST_F(ReaderTest, ADamagedLengthNear4GiBDoesNotWrapPastTheFileEnd) {
  std::vector<FramePlan> frames = VariedFrames(3, false);
  BuiltFile f = BuildFile(frames);
  // Frame 1's video length: 0xFFFFFFF8 would wrap a 32-bit position back to
  // just before frame 2.
  const DWORD at = f.records[1].dwOffset + 4;
  PutLE32(&f.bytes[at], 0xFFFFFFF8u);
  std::string path = Path("wrap.avi");
  qeltest::WriteFileBytes(path, f.bytes);
  live_ = std::make_unique<FakeLive>(Path("wrap.avi"));
  live_->Publish({}, {}, false);
  ASSERT_EQ(OpenPath(path), 1);
  DWORD count = 0;
  ASSERT_EQ(reader_->GetFrameCount(&count), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Read(0, 0), frames[0].video);
}

// A recording without key frames is walked once per Open, not at every call:
// a player reading 30,000 such frames would otherwise walk the file 30,000
// times.
TEST_F(ReaderTest, ARecordingWithoutKeyFramesIsScannedOncePerOpen) {
  std::vector<FramePlan> frames = VariedFrames(3, false);
  for (auto& fr : frames) fr.key = false;
  BuiltFile f = BuildFile(frames);
  const std::string path = Live("nokey.avi", f, false);
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    ASSERT_EQ(OpenPath(path), 1);
    EXPECT_EQ(core_->m_nFrameCount, 3u);  // from the live index
    qeltest::FaultEnv env;
    LONG count = 5;
    ASSERT_EQ(reader_->GetKeyFrameList(&count, nullptr), 1);
    EXPECT_EQ(count, 0);
    const std::size_t firstScan = env.Reads().size();
    EXPECT_GT(firstScan, 3u) << "the walk reads every chunk header";
    for (DWORD i = 0; i < 3; ++i) {
      const std::size_t before = env.Reads().size();
      EXPECT_EQ(Read(1, i), frames[i].data);
      EXPECT_LE(env.Reads().size(), before + 2) << "the chunk alone is read, no walk";
      count = 5;
      ASSERT_EQ(reader_->GetKeyFrameList(&count, nullptr), 1);
      EXPECT_EQ(count, 0);
    }
    DWORD n = 0;
    ASSERT_EQ(reader_->GetFrameCount(&n), 1);
    EXPECT_EQ(n, 3u);
    reader_->Close();
  }
}

}  // namespace
