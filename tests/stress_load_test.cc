// Load: four writer processes record one camera each in real time (30 frames
// a second, with audio and GPS, a new recording every 45 frames) while eight
// player processes follow them through the camera records and the live index:
// each finds the camera's current file, opens it, reads every frame published
// since its last look, closes and opens again, and moves to the camera's next
// recording when the camera record names it. Every payload a player reads is
// checked against what the writer wrote: the content of each frame is a
// function of camera, recording and frame number, so no process needs to tell
// another what it wrote. At the end every finished recording is walked on
// disk and must hold every frame its writer accepted.
//
// Runs a few seconds by default; QEL_STRESS_SECONDS sets the length (make
// stress).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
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
using Clock = std::chrono::steady_clock;
using qel::MakeFourCC;

constexpr int kWriters = 4;
constexpr int kReaders = 8;
constexpr int kFirstCamera = 3;
constexpr DWORD kFps = 30;
constexpr DWORD kFramesPerRecording = 45;
constexpr DWORD kAudioBlock = 534;  // 8 kHz 16-bit mono: a frame's worth and a little

double StressSeconds() {
  const char* s = std::getenv("QEL_STRESS_SECONDS");
  const double v = s ? std::atof(s) : 0;
  return v > 0 ? v : 4.0;
}

// ---- The content of every frame ---------------------------------------------------

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

enum Part { kVideo = 0, kData = 1, kGps = 2, kAudio = 3 };

std::uint64_t Seed(int camera, DWORD recording, DWORD frame, Part part) {
  return Mix((std::uint64_t(camera) << 48) ^ (std::uint64_t(recording) << 32) ^
             (std::uint64_t(frame) << 2) ^ part);
}

std::size_t SizeOf(int camera, DWORD recording, DWORD frame, Part part) {
  const std::uint64_t s = Seed(camera, recording, frame, part);
  switch (part) {
    case kVideo: return 8000 + s % 12001;             // odd and even
    case kData: return s % 6 == 0 ? 0 : 9 + s % 40;   // sometimes empty
    case kGps: return 18 + s % 5;
    case kAudio: return kAudioBlock;
  }
  return 0;
}

Bytes Payload(int camera, DWORD recording, DWORD frame, Part part) {
  Bytes b(SizeOf(camera, recording, frame, part));
  std::uint64_t x = Seed(camera, recording, frame, part);
  for (std::size_t i = 0; i < b.size(); i += 8) {
    x = Mix(x);
    for (std::size_t j = 0; j < 8 && i + j < b.size(); ++j) b[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return b;
}

bool KeyOf(DWORD frame) { return frame % 5 == 0; }

std::string RecordingName(int camera, DWORD recording) {
  return "cam" + std::to_string(camera) + "_r" + std::to_string(recording) + ".avi";
}

// Camera and recording number back from a path the camera record names.
bool ParseName(const std::string& path, int* camera, DWORD* recording) {
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  int c = -1;
  unsigned r = 0;
  if (std::sscanf(name.c_str(), "cam%d_r%u.avi", &c, &r) != 2 || name != RecordingName(c, r))
    return false;
  *camera = c;
  *recording = r;
  return true;
}

// ---- Writer process -------------------------------------------------------------------

// Records camera after camera-numbered recordings until told to stop; writes
// "recording frames" lines to its manifest when done. Exit code 0 when every
// call succeeded.
int RunWriter(const std::string& dir, int camera, qeltest::Pipe* stop) {
  CQelEditAVICore w;
  if (!w.Init() || !w.ExCommand(QEA_EXCMD_SET_CAMERA, camera, nullptr, 0)) return 10;
  std::ostringstream manifest;
  WAVEFORMATEX wfx{1, 1, 8000, 16000, 2, 16, 0};
  DWORD gpsInfo[6] = {1, kFps, 0, 0, 0, 0};
  const auto start = Clock::now();
  DWORD total = 0;
  bool stopping = false;
  int rc = 0;
  for (DWORD rec = 0; !stopping; ++rec) {
    const std::string path = dir + "/" + RecordingName(camera, rec);
    if (!w.OpenFile(path.c_str(), false, false) ||
        !w.SetFormat(320, 240, static_cast<LONG>(MakeFourCC("MJPG")), 1, kFps,
                     QEA_FLAG_AUDIO | QEA_FLAG_GPS, &wfx, gpsInfo, nullptr)) {
      rc = 11;
      break;
    }
    DWORD n = 0;
    for (; n < kFramesPerRecording; ++n) {
      // Real-time pacing: frame `total` is due total/30 s after the start.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * total / kFps));
      Bytes v = Payload(camera, rec, n, kVideo), d = Payload(camera, rec, n, kData);
      Bytes g = Payload(camera, rec, n, kGps), a = Payload(camera, rec, n, kAudio);
      if (!w.WriteData(KeyOf(n), v.data(), static_cast<LONG>(v.size()), d.data(),
                       static_cast<LONG>(d.size())) ||
          !w.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(g.size()), g.data(), 0) ||
          !w.WriteAudioData(a.data(), static_cast<LONG>(a.size()))) {
        rc = 12;
        break;
      }
      ++total;
      if (w.GetFrameCount() != n + 1) rc = 13;
      char c;
      if (stop->Receive(&c, 1)) {
        stopping = true;
        ++n;
        break;
      }
    }
    w.CloseFile();
    manifest << rec << " " << n << "\n";
    if (rc) break;
  }
  w.Release();
  const std::string text = manifest.str();
  qeltest::WriteFileBytes(dir + "/writer" + std::to_string(camera) + ".txt",
                          Bytes(text.begin(), text.end()));
  return rc;
}

// ---- Reader process ---------------------------------------------------------------------

struct ReaderStats {
  std::uint64_t framesChecked = 0;
  std::uint64_t gpsChecked = 0;
  std::uint64_t opens = 0;
  std::uint64_t recordings = 0;
  std::uint64_t keyListsChecked = 0;
  std::uint64_t endedWhileOpening = 0;
  std::uint64_t tornCameraRecords = 0;
  std::string firstTorn;
  std::uint64_t errors = 0;
  std::string firstError;
};

class Follower {
 public:
  Follower(int camera, ReaderStats* stats) : camera_(camera), s_(stats) {}

  void Fail(const std::string& what) {
    if (s_->errors++ == 0) s_->firstError = what;
  }

  // One look at the camera: open its current recording, check every frame
  // published since the last look, close. True when a frame was checked.
  bool Look(CQelReadAVI* r) {
    char path[260] = {};
    if (!r->GetCameraFile(camera_, path)) return false;
    int cam = -1;
    DWORD rec = 0;
    if (!ParseName(path, &cam, &rec)) {
      // The writer fills a new camera record right after creating it, and
      // GetCameraFile takes no lock: a look in between finds the record
      // empty or the path cut short. Counted; the next look sees the path.
      if (s_->tornCameraRecords++ == 0) s_->firstTorn = path;
      return false;
    }
    if (cam != camera_) {
      Fail(std::string("camera record names ") + path);
      return false;
    }
    if (path != current_) {
      if (!current_.empty() && rec <= recording_) Fail("camera record went back to " + std::string(path));
      current_ = path;
      recording_ = rec;
      done_ = 0;
      ++s_->recordings;
    }
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    const LONG opened = r->Open(path, &bih, &fps);
    // That recording has just ended: its event is reset (-3), or its
    // segments are already gone while the event is still set (-4).
    if (opened == -3) return false;
    if (opened == -4) {
      ++s_->endedWhileOpening;
      r->Close();
      return false;
    }
    if (opened != 1) {
      Fail("Open gave " + std::to_string(opened) + " for " + path);
      r->Close();
      return false;
    }
    ++s_->opens;
    bool checked = false;
    if (fps != kFps || bih.biWidth != 320 || bih.biHeight != 240) Fail("format of " + current_);
    DWORD count = 0;
    if (r->GetFrameCount(&count) != 1) Fail("GetFrameCount");
    if (count < done_) Fail("frame count went down in " + current_);
    if (count > kFramesPerRecording) Fail("more frames than were written in " + current_);
    LONG keys = 0;
    if (r->GetKeyFrameList(&keys, nullptr) == 1 && keys > 0) {
      std::vector<DWORD> list(static_cast<std::size_t>(keys));
      LONG cap = keys;
      if (r->GetKeyFrameList(&cap, list.data()) != 1) Fail("GetKeyFrameList");
      for (LONG j = 0; j < keys; ++j)
        if (list[j] != 5u * j) Fail("key list of " + current_);
      if (static_cast<DWORD>(keys) != (count + 4) / 5) Fail("key count of " + current_);
      ++s_->keyListsChecked;
    }
    Bytes buf(64 * 1024);
    for (DWORD i = done_; i < count; ++i) {
      for (Part part : {kVideo, kData, kGps}) {
        const Bytes want = Payload(camera_, recording_, i, part);
        DWORD size = static_cast<DWORD>(buf.size());
        const LONG got = r->ReadFrame(part, i, &size, buf.data());
        // The newest record of a recording with GPS may be published before
        // its GPS size is stored.
        if (part == kGps && got == 1 && size == 0 && i + 1 == count) continue;
        if (got != 1 || size != want.size() ||
            (size && std::memcmp(buf.data(), want.data(), size) != 0)) {
          Fail("frame " + std::to_string(i) + " part " + std::to_string(part) + " of " + current_ +
               " (result " + std::to_string(got) + ", size " + std::to_string(size) + ")");
          continue;
        }
        if (part == kGps) ++s_->gpsChecked;
      }
      ++s_->framesChecked;
      checked = true;
    }
    done_ = count;
    r->Close();
    return checked;
  }

 private:
  int camera_;
  ReaderStats* s_;
  std::string current_;
  DWORD recording_ = 0;
  DWORD done_ = 0;
};

int RunReader(const std::string& dir, int index, int camera, qeltest::Pipe* quit,
              qeltest::Pipe* progress) {
  CQelReadAVI* r = QelReadAVI_Create();
  if (!r || !r->Init()) return 20;
  ReaderStats stats;
  Follower f(camera, &stats);
  bool told = false;
  char c;
  // Each look is paced by the wait for the quit byte.
  while (!quit->Receive(&c, 5)) {
    if (f.Look(r) && !told) {
      progress->Send('p');
      told = true;
    }
  }
  r->Release();
  QelReadAVI_Release(r);
  std::ostringstream out;
  out << stats.framesChecked << " " << stats.gpsChecked << " " << stats.opens << " "
      << stats.recordings << " " << stats.keyListsChecked << " " << stats.endedWhileOpening << " "
      << stats.tornCameraRecords << " " << stats.errors << "\n"
      << stats.firstError << "\n"
      << stats.firstTorn << "\n";
  const std::string text = out.str();
  qeltest::WriteFileBytes(dir + "/reader" + std::to_string(index) + ".txt",
                          Bytes(text.begin(), text.end()));
  return stats.errors ? 21 : 0;
}

// ---- Finished recordings on disk --------------------------------------------------------

// Walks the movi list: per frame its video, private-data, GPS and audio
// chunks, each with the content its writer gave it. Returns the number of
// frames found intact, stopping at the first chunk that differs.
DWORD FramesOnDisk(const Bytes& f, int camera, DWORD rec, std::string* why) {
  std::size_t pos = 2048;
  auto chunk = [&](const char* id, const Bytes& want) {
    if (pos + 8 > f.size() || std::memcmp(&f[pos], id, 4) != 0 ||
        qel::GetLE32(&f[pos + 4]) != want.size() || pos + 8 + want.size() > f.size() ||
        (want.size() && std::memcmp(&f[pos + 8], want.data(), want.size()) != 0)) {
      *why = std::string("chunk '") + id + "' at " + std::to_string(pos);
      return false;
    }
    pos += 8 + want.size() + (want.size() & 1);
    return true;
  };
  DWORD n = 0;
  for (;; ++n) {
    if (pos + 4 <= f.size() && std::memcmp(&f[pos], "idx1", 4) == 0) break;
    if (!chunk(KeyOf(n) ? "00db" : "00dc", Payload(camera, rec, n, kVideo)) ||
        !chunk(n == 0 ? "01db" : "01dc", Payload(camera, rec, n, kData)) ||
        !chunk(n == 0 ? "03db" : "03dc", Payload(camera, rec, n, kGps)) ||
        !chunk("02wb", Payload(camera, rec, n, kAudio)))
      break;
  }
  return n;
}

std::vector<std::string> Lines(const std::string& path) {
  const Bytes b = qeltest::ReadFileBytes(path);
  std::vector<std::string> out;
  std::istringstream in(std::string(b.begin(), b.end()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class StressLoadTest : public qeltest::QelTest {};

TEST_F(StressLoadTest, FourWritersEightFollowersEveryFrameChecked) {
  const double seconds = StressSeconds();
  qeltest::Pipe progress;
  std::vector<std::unique_ptr<qeltest::Pipe>> stop, quit;
  for (int i = 0; i < kWriters; ++i) stop.push_back(std::make_unique<qeltest::Pipe>());
  for (int i = 0; i < kReaders; ++i) quit.push_back(std::make_unique<qeltest::Pipe>());

  const auto start = Clock::now();
  std::vector<qeltest::Child> writers, readers;
  for (int i = 0; i < kWriters; ++i)
    writers.push_back(qeltest::Child::Fork([&, i] { return RunWriter(Dir(), kFirstCamera + i, stop[i].get()); }));
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(qeltest::Child::Fork(
        [&, i] { return RunReader(Dir(), i, kFirstCamera + i % kWriters, quit[i].get(), &progress); }));

  // Every player has checked frames before the run may end; then it lasts
  // its length.
  int followed = 0;
  char c;
  while (followed < kReaders && progress.Receive(&c, 120000)) ++followed;
  EXPECT_EQ(followed, kReaders) << "players that checked a frame";
  std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int>(seconds * 1000)));

  for (int i = 0; i < kWriters; ++i) stop[i]->Send('s');
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(writers[i].Wait(120000), 0) << "writer " << i;
  for (int i = 0; i < kReaders; ++i) quit[i]->Send('q');
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(readers[i].Wait(120000), 0) << "player " << i;

  // What the players saw.
  std::uint64_t frames = 0, gps = 0, opens = 0, recordings = 0, keyLists = 0, missing = 0, torn = 0;
  for (int i = 0; i < kReaders; ++i) {
    const std::vector<std::string> l = Lines(Path("reader" + std::to_string(i) + ".txt"));
    ASSERT_GE(l.size(), 1u) << "player " << i << " left no result";
    std::istringstream in(l[0]);
    std::uint64_t f = 0, g = 0, o = 0, r = 0, k = 0, m = 0, t = 0, e = 1;
    in >> f >> g >> o >> r >> k >> m >> t >> e;
    missing += m;
    torn += t;
    if (t && l.size() > 2) std::printf("player %d found the camera record holding \"%s\"\n", i, l[2].c_str());
    EXPECT_EQ(e, 0u) << "player " << i << ": " << (l.size() > 1 ? l[1] : "");
    EXPECT_GT(f, 0u) << "player " << i;
    frames += f;
    gps += g;
    opens += o;
    recordings += r;
    keyLists += k;
  }
  EXPECT_GT(gps, 0u);
  EXPECT_GT(keyLists, 0u);

  // What reached the disk: every frame every writer accepted; ffprobe finds
  // as many video packets through the file's index.
  const bool probe = !qeltest::FindProgram("ffprobe").empty();
  std::uint64_t written = 0, files = 0, lost = 0;
  for (int i = 0; i < kWriters; ++i) {
    const int camera = kFirstCamera + i;
    const std::vector<std::string> l = Lines(Path("writer" + std::to_string(camera) + ".txt"));
    EXPECT_FALSE(l.empty()) << "writer " << i << " left no manifest";
    for (const std::string& line : l) {
      DWORD rec = 0, n = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%u %u", &rec, &n), 2) << line;
      const Bytes f = qeltest::ReadFileBytes(Path(RecordingName(camera, rec)));
      std::string why;
      const DWORD on_disk = FramesOnDisk(f, camera, rec, &why);
      EXPECT_EQ(on_disk, n) << RecordingName(camera, rec) << ": " << why;
      if (on_disk < n) lost += n - on_disk;
      ASSERT_GE(f.size(), 52u);
      EXPECT_EQ(qel::GetLE32(&f[48]), n) << "total frames in the header of " << RecordingName(camera, rec);
      if (probe) {
        std::string out;
        EXPECT_EQ(qeltest::RunCommand("ffprobe -v error -select_streams v:0 -count_packets "
                                      "-show_entries stream=nb_read_packets -of csv=p=0 " +
                                          qeltest::ShellQuote(Path(RecordingName(camera, rec))),
                                      &out, false),
                  0);
        EXPECT_EQ(std::strtoul(out.c_str(), nullptr, 10), n) << "ffprobe on " << RecordingName(camera, rec);
      }
      written += n;
      ++files;
    }
  }
  std::printf("load: %d writers, %d players, %.1f s: %llu frames written in %llu recordings, "
              "%llu frames checked by players (%llu with GPS), %llu opens (%llu more found the "
              "recording ending), %llu recordings followed, %llu camera records caught half "
              "written, %llu lost\n",
              kWriters, kReaders, seconds, static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(gps), static_cast<unsigned long long>(opens),
              static_cast<unsigned long long>(missing), static_cast<unsigned long long>(recordings),
              static_cast<unsigned long long>(torn), static_cast<unsigned long long>(lost));
  RecordProperty("frames_written", std::to_string(written));
  RecordProperty("frames_checked", std::to_string(frames));
}

}  // namespace
