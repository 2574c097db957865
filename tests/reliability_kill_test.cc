// Killed writers. A writer process records with live sharing on while a
// reader process follows it (GetCameraFile, Open, GetFrameCount, ReadFrame,
// Close, again); the writer is killed with SIGKILL at a seeded random moment
// of the recording, chosen by the frame number it reports over a pipe. Each
// time: the last frame the reader saw published is on disk with the bytes the
// writer wrote, `qelavi repair` recovers at least every published frame, no
// camera record, segment, mutex or event of the killed recording is left, and
// a new writer and reader on the same camera work at once.
//
// QEL_KILL_RUNS (default 200) and QEL_KILL_SEED (default 20240517) choose
// the number of kills and the random moments.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/reliability_util.h"

namespace {

using rel::Bytes;
using rel::ExpectedFrame;

constexpr int kCamera = 5;
constexpr int kFrames = 300;
// Simulated 64-byte sectors: the writer stages 32768 bytes, so a recording of
// 300 frames publishes about sixteen times.
constexpr DWORD kSector = 64;
constexpr DWORD kBuffer = kSector * 512;
constexpr int kSyncEvery = 25;

bool HasGps(int run) { return (run & 1) != 0; }
std::size_t VideoSize(int run, int i) {
  return 600 + (static_cast<std::size_t>(i) * 131 + static_cast<std::size_t>(run) * 17) % 2200;
}
std::uint32_t Seed(int run, int i, int part) {
  return static_cast<std::uint32_t>(run) * 100003u + static_cast<std::uint32_t>(i) * 7u +
         static_cast<std::uint32_t>(part);
}
Bytes Video(int run, int i) { return rel::Pattern(VideoSize(run, i), Seed(run, i, 0)); }
Bytes Data(int run, int i) { return rel::Pattern(24 + static_cast<std::size_t>(i % 5), Seed(run, i, 1)); }
Bytes Gps(int run, int i) { return rel::Pattern(20 + static_cast<std::size_t>(i % 7), Seed(run, i, 2)); }
bool Key(int i) { return i % 10 == 0; }

std::vector<ExpectedFrame> Expected(int run) {
  std::vector<ExpectedFrame> f;
  for (int i = 0; i < kFrames; ++i) f.push_back({Key(i), Video(run, i), Data(run, i)});
  return f;
}

std::size_t Chunk(std::size_t payload) { return 8 + payload + (payload & 1); }

// Frames published once `written` frames have been written: a frame is
// queued when its chunks are staged and published by the next write of the
// staging buffer; with GPS only together with its GPS size.
std::size_t ExpectedPublished(int run, int written) {
  std::size_t fill = 2048, queuedFrames = 0, queuedGps = 0, published = 0;
  auto stage = [&](std::size_t bytes) {
    fill += bytes;
    while (fill >= kBuffer) {
      fill -= kBuffer;
      published = HasGps(run) ? std::min(queuedFrames, queuedGps) : queuedFrames;
    }
  };
  for (int i = 0; i < written; ++i) {
    stage(Chunk(VideoSize(run, i)));
    stage(Chunk(24 + static_cast<std::size_t>(i % 5)));
    ++queuedFrames;
    if (HasGps(run)) {
      stage(Chunk(20 + static_cast<std::size_t>(i % 7)));
      ++queuedGps;
    }
  }
  return published;
}

bool Frame(CQelEditAVI2Ex* w, int run, int i) {
  Bytes v = Video(run, i), d = Data(run, i);
  if (!w->WriteData(Key(i), v.data(), rel::Len(v), d.data(), rel::Len(d))) return false;
  if (!HasGps(run)) return true;
  Bytes g = Gps(run, i);
  return w->ExCommand(QEA_EXCMD_GPS_DATA, rel::Len(g), g.data(), 0);
}

bool StartRecording(CQelEditAVI2Ex* w, const std::string& path, int run) {
  DWORD gpsInfo[6] = {1, 30, 0, 0, 0, 0};
  return w->ExCommand(QEA_EXCMD_SET_CAMERA, kCamera, nullptr, 0) &&
         w->OpenFile(path.c_str(), false, false) &&
         w->SetFormat(320, 240, static_cast<LONG>(qel::MakeFourCC("QELX")), 1, 30,
                      HasGps(run) ? QEA_FLAG_GPS : 0, nullptr, HasGps(run) ? gpsInfo : nullptr,
                      nullptr);
}

// Reads record n of an open reader and compares it with what was written;
// "" when it matches. The newest record of a GPS recording may still show a
// GPS size of 0: the writer stores that size under its own turn of the
// recording's mutex, after the record.
std::string CheckRecord(CQelReadAVI* r, int run, DWORD n, bool newest) {
  auto part = [&](LONG stream, const Bytes& want) -> std::string {
    std::vector<BYTE> buf(want.size() + 16);
    DWORD size = static_cast<DWORD>(buf.size());
    LONG rc = r->ReadFrame(stream, n, &size, buf.data());
    if (rc != 1) return "ReadFrame(" + std::to_string(stream) + ", " + std::to_string(n) + ") = " + std::to_string(rc);
    buf.resize(size);
    if (stream == 2 && newest && size == 0) return "";
    if (Bytes(buf.begin(), buf.end()) != want)
      return "record " + std::to_string(n) + " stream " + std::to_string(stream) + " differs: " +
             std::to_string(size) + " bytes, written " + std::to_string(want.size());
    return "";
  };
  const int i = static_cast<int>(n);
  std::string why = part(0, Video(run, i));
  if (why.empty()) why = part(1, Data(run, i));
  if (why.empty() && HasGps(run)) why = part(2, Gps(run, i));
  return why;
}

// The reader process: follows the camera until told to stop. On 'q' it runs
// one more full round and answers with the number of frames it has seen
// published and verified; on 's' it answers the same and exits.
int FollowCamera(int run, const std::string& path, qeltest::Pipe& control, qeltest::Pipe& report) {
  CQelReadAVI* r = QelReadAVI_Create();
  if (!r || !r->Init()) {
    rel::SendLine(report, "e reader init failed");
    return 1;
  }
  std::mt19937 rng(static_cast<std::uint32_t>(run) + 77u);
  std::size_t verified = 0, rounds = 0;
  std::string error;
  auto round = [&] {
    ++rounds;
    char found[300] = {};
    if (!r->GetCameraFile(kCamera, found)) return;
    // An empty record is one being filled in right now (see
    // CameraRecordNeverReadsEmpty below); it is not a stale one.
    if (found[0] == 0) return;
    if (path != found) {
      error = "the camera record names " + std::string(found);
      return;
    }
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    if (r->Open(found, &bih, &fps) != 1) return;  // the writer went away meanwhile
    DWORD n = 0;
    if (r->GetFrameCount(&n) == 1 && n > 0) {
      std::string why = CheckRecord(r, run, n - 1, true);
      if (why.empty() && n > 1) why = CheckRecord(r, run, n - 2, false);
      if (why.empty() && n > 2) why = CheckRecord(r, run, static_cast<DWORD>(rng() % (n - 2)), false);
      if (!why.empty()) error = why;
      else if (n > verified) verified = n;
    }
    r->Close();
  };
  for (;;) {
    char c = 0;
    const bool got = control.Receive(&c, 1);
    if (got && c == 'q') round();
    if (got && (c == 'q' || c == 's')) {
      rel::SendLine(report, error.empty() ? "v " + std::to_string(verified) + " " + std::to_string(rounds)
                                          : "e " + error);
      if (c == 's') break;
      continue;
    }
    if (!got && !error.empty()) continue;  // wait to be asked
    round();
  }
  r->Release();
  QelReadAVI_Release(r);
  return error.empty() ? 0 : 1;
}

// The writer process: one report per frame ('b' before opening, 'f' after
// each frame, 'c' after closing); it waits for 'g' after each report until
// told 'r', and from then on runs freely.
int RecordUntilKilled(int run, const std::string& path, qeltest::Pipe& control,
                      qeltest::Pipe& report) {
  CQelEditAVI2Ex* w = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  if (!w || !w->Init()) return 2;
  bool free = false;
  auto sync = [&](char what) {
    report.Send(what);
    if (free) return true;
    char c = 0;
    if (!control.Receive(&c, 120000)) return false;
    if (c == 'r') free = true;
    return true;
  };
  if (!sync('b')) return 3;
  if (!StartRecording(w, path, run)) {
    report.Send('e');
    return 4;
  }
  for (int i = 0; i < kFrames; ++i) {
    if (!Frame(w, run, i)) {
      report.Send('e');
      return 5;
    }
    if (!sync('f')) return 3;
  }
  w->CloseFile();
  report.Send('c');
  char c;
  control.Receive(&c, 120000);  // killed while waiting here at the latest
  return 6;
}

class KillTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    env_ = std::make_unique<qeltest::FaultEnv>();
    env_->SetSectorSize(kSector);  // inherited by the writer processes
  }
  void TearDown() override {
    env_.reset();
    QelTest::TearDown();
  }

  static int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
  }

  struct Totals {
    int kills = 0;
    std::uint64_t publishedFramesChecked = 0;
    std::uint64_t repairedFramesChecked = 0;
    int repairs = 0;
    int syncs = 0;
  };

  void OneKill(int run, int killAt, int extra, Totals* t);
  void NewWriterAndReader(int run);

  std::unique_ptr<qeltest::FaultEnv> env_;
};

void KillTest::OneKill(int run, int killAt, int extra, Totals* t) {
  const std::string path = Path("killed_" + std::to_string(run) + ".avi");
  qeltest::Pipe toWriter, fromWriter, toReader, fromReader;
  qeltest::Child writer = qeltest::Child::Fork([&] {
    toWriter.CloseWrite();
    fromWriter.CloseRead();
    toReader.CloseRead();
    toReader.CloseWrite();
    fromReader.CloseRead();
    fromReader.CloseWrite();
    return RecordUntilKilled(run, path, toWriter, fromWriter);
  });
  qeltest::Child reader = qeltest::Child::Fork([&] {
    toWriter.CloseRead();
    toWriter.CloseWrite();
    fromWriter.CloseRead();
    fromWriter.CloseWrite();
    toReader.CloseWrite();
    fromReader.CloseRead();
    return FollowCamera(run, path, toReader, fromReader);
  });
  toWriter.CloseRead();
  fromWriter.CloseWrite();
  toReader.CloseRead();
  fromReader.CloseWrite();

  bool readerFailed = false;
  auto ask = [&](char what, std::size_t* seen) {
    if (readerFailed) return false;
    toReader.Send(what);
    std::string line;
    if (!rel::ReceiveLine(fromReader, &line)) {
      ADD_FAILURE() << "the reader did not answer";
      return false;
    }
    if (line.rfind("v ", 0) != 0) {
      ADD_FAILURE() << "reader: " << line;
      readerFailed = true;
      toReader.Send('s');  // it still listens, and exits now
      return false;
    }
    *seen = std::stoul(line.substr(2));
    return true;
  };

  // Lockstep up to the kill point: report p comes before frame p.
  bool ok = true;
  for (int p = 0; ok; ++p) {
    char c = 0;
    if (!fromWriter.Receive(&c)) {
      ADD_FAILURE() << "the writer stopped reporting at " << p;
      ok = false;
      break;
    }
    if (c != 'b' && c != 'f') {
      ADD_FAILURE() << "the writer reported '" << c << "' at " << p;
      ok = false;
      break;
    }
    if (p == killAt) {
      toWriter.Send('r');
      for (int j = 0; j < extra; ++j)
        if (!fromWriter.Receive(&c) || c == 'c') break;
      break;
    }
    if (p > 0 && p % kSyncEvery == 0) {
      // The writer waits: the reader must see exactly what has been published.
      std::size_t seen = 0;
      if (ask('q', &seen)) {
        EXPECT_EQ(seen, ExpectedPublished(run, p)) << "frames the reader saw after " << p << " frames";
        ++t->syncs;
      }
    }
    toWriter.Send('g');
  }
  writer.Kill(9);
  EXPECT_EQ(writer.Wait(), 128 + 9) << "the writer was not killed";
  ++t->kills;

  std::size_t seen = 0;
  const bool answered = ask('s', &seen);
  if (!answered && !readerFailed) toReader.Send('s');
  EXPECT_EQ(reader.Wait(), 0) << "the reader failed";
  if (!answered || !ok) return;

  // Nothing of the killed recording is left.
  EXPECT_EQ(rel::LiveObjectsOf(path, kCamera), "") << "after the kill";

  // The frames the reader saw published are on disk, byte for byte.
  const Bytes onDisk = rel::ReadBytes(path);
  const std::vector<ExpectedFrame> expected = Expected(run);
  std::vector<rel::FoundFrame> raw = rel::FramesIn(onDisk, rel::WalkMovi(onDisk, onDisk.size()));
  if (onDisk.size() < 2048) {
    EXPECT_EQ(seen, 0u) << "frames published before the header reached the disk";
  } else {
    EXPECT_EQ(rel::CompareFrames(raw, expected, seen), "") << "published frames on disk";
  }
  t->publishedFramesChecked += seen;

  if (rel::HaveQelavi() && onDisk.size() >= 2048) {
    std::string out;
    const int rc = rel::RunRepair(path, &out);
    ++t->repairs;
    EXPECT_EQ(rc, 0) << out;
    std::string why;
    std::vector<rel::FoundFrame> repaired = rel::FinishedFrames(rel::ReadBytes(path), &why);
    EXPECT_EQ(why, "") << out;
    EXPECT_GE(repaired.size(), seen) << out;
    EXPECT_EQ(rel::CompareFrames(repaired, expected, repaired.size()), "");
    t->repairedFramesChecked += repaired.size();
  }
  std::remove(path.c_str());
}

// A new recording on the same camera, followed by a new reader, right away.
void KillTest::NewWriterAndReader(int run) {
  const std::string path = Path("after_" + std::to_string(run) + ".avi");
  CQelEditAVI2Ex* w = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  CQelReadAVI* r = QelReadAVI_Create();
  ASSERT_TRUE(w && w->Init());
  ASSERT_TRUE(r && r->Init());
  char found[300] = {};
  EXPECT_FALSE(r->GetCameraFile(kCamera, found)) << "a stale camera record names " << found;
  ASSERT_TRUE(StartRecording(w, path, run));
  EXPECT_FALSE(r->GetCameraFile(kCamera, found)) << "camera record before anything was published";
  int written = 0;
  while (ExpectedPublished(run, written) == 0 && written < kFrames) ASSERT_TRUE(Frame(w, run, written++));
  ASSERT_TRUE(r->GetCameraFile(kCamera, found));
  EXPECT_EQ(std::string(found), path);
  BITMAPINFOHEADER bih{};
  DWORD fps = 0;
  ASSERT_EQ(r->Open(found, &bih, &fps), 1);
  DWORD n = 0;
  EXPECT_EQ(r->GetFrameCount(&n), 1);
  EXPECT_EQ(n, ExpectedPublished(run, written));
  if (n > 0) {
    EXPECT_EQ(CheckRecord(r, run, n - 1, true), "");
  }
  r->Close();
  // The checks used after a kill do see a live recording's objects and handle.
  const std::string live = rel::LiveObjectsOf(path, kCamera);
  for (const char* what : {" event ", " mutex ", "_KEYLIST0", "_DATAINDEX0", " camera record "})
    EXPECT_NE(live.find(what), std::string::npos) << what << " not found in" << live;
  EXPECT_FALSE(rel::NobodyWrites(path));
  w->CloseFile();
  EXPECT_EQ(rel::LiveObjectsOf(path, kCamera), "");
  r->Release();
  QelReadAVI_Release(r);
  w->Release();
  QelEA_Release(w);
  std::remove(path.c_str());
}

TEST_F(KillTest, KilledWritersLoseNoPublishedFrameAndLeaveNothingBehind) {
  const int runs = EnvInt("QEL_KILL_RUNS", 200);
  const std::uint32_t seed = static_cast<std::uint32_t>(EnvInt("QEL_KILL_SEED", 20240517));
  std::mt19937 rng(seed);
  Totals t;
  int failedRuns = 0;
  auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (int run = 0; run < runs && failedRuns < 5; ++run) {
    const int killAt = static_cast<int>(rng() % (kFrames + 1));
    const int extra = static_cast<int>(rng() % 4);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run) + ": killed " +
                 std::to_string(extra) + " reports after report " + std::to_string(killAt) +
                 (HasGps(run) ? ", with GPS" : ""));
    const int before = failures();
    OneKill(run, killAt, extra, &t);
    NewWriterAndReader(run);
    if (failures() != before) ++failedRuns;
  }
  std::printf("%d kills (seed %u), %d reader checkpoints, %llu published frames found on disk, "
              "%d repairs, %llu repaired frames compared\n",
              t.kills, seed, t.syncs, static_cast<unsigned long long>(t.publishedFramesChecked),
              t.repairs, static_cast<unsigned long long>(t.repairedFramesChecked));
  RecordProperty("kills", t.kills);
}

// The camera record names the recording from the moment a player can open
// it: a player polling GetCameraFile while recordings start one after the
// other never gets true with an empty path.
TEST_F(KillTest, CameraRecordNeverReadsEmpty) {
  constexpr int kStarts = 300;
  qeltest::Pipe done;
  qeltest::Child writer = qeltest::Child::Fork([&] {
    done.CloseRead();
    CQelEditAVI2Ex* w = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
    if (!w || !w->Init()) return 2;
    for (int c = 0; c < kStarts; ++c) {
      const std::string path = Path("start_" + std::to_string(c) + ".avi");
      if (!StartRecording(w, path, 0)) return 3;
      for (int i = 0; ExpectedPublished(0, i) == 0; ++i)
        if (!Frame(w, 0, i)) return 4;
      w->CloseFile();
      std::remove(path.c_str());
    }
    done.Send('d');
    return 0;
  });
  done.CloseWrite();
  CQelReadAVI* r = QelReadAVI_Create();
  ASSERT_NE(r, nullptr);
  int empty = 0, named = 0;
  for (bool finished = false; !finished;) {
    for (int i = 0; i < 2000; ++i) {
      char found[300] = {1};
      if (!r->GetCameraFile(kCamera, found)) continue;
      if (found[0] == 0) ++empty;
      else ++named;
    }
    char c;
    finished = done.Receive(&c, 1);
  }
  EXPECT_EQ(writer.Wait(), 0);
  QelReadAVI_Release(r);
  EXPECT_GT(named, 0) << "the poll never saw a recording";
  EXPECT_EQ(empty, 0) << "GetCameraFile returned true with an empty path " << empty
                      << " times (and a path " << named << " times)";
}

}  // namespace
