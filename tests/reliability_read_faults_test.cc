// Read faults: every open and every read of a recording fails in turn, once,
// for the live reader (through the environment) and for `qelavi repair` and
// `qelavi export` (real processes, through a preloaded library that fails the
// chosen call).
// Each fault must give a clear failure and no wrong bytes, must leave the
// files byte for byte as they were, and the same work must succeed once the
// fault is gone: the reader on the same open recording, repair on its next run.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../fuzz/support/harness.h"
#include "support/reliability_util.h"
#include "writer/QelEditAVICore.h"

namespace {

using rel::Bytes;

// ---- The live reader ----------------------------------------------------------

// What a player gets from one recording: the count, the key list and every
// payload of every frame (nullopt where a stream has none).
struct Seen {
  DWORD frames = 0;
  std::vector<DWORD> keys;
  std::vector<std::array<std::optional<Bytes>, 3>> payloads;
};

// One call of a player's session. Ok is false when the call reported a
// failure; wrong names a call that reported success with other data than
// the reference holds.
struct Call {
  bool ok = false;
  std::string wrong;
};

class ReaderSession {
 public:
  ReaderSession(CQelReadAVI* reader, std::string path) : r_(reader), path_(std::move(path)) {}

  // The player's calls in order: open, count, key list, then every frame's
  // payloads. Against a reference, a call that fails is made again at once
  // (after `clear`, which takes the fault away) and must then succeed; the
  // failures are counted.
  std::string Run(Seen* seen, const Seen* want, const std::function<void()>& clear, int* failures) {
    auto step = [&](const char* what, const std::function<Call()>& call) -> std::string {
      Call c = call();
      if (!c.wrong.empty()) return std::string(what) + ": " + c.wrong;
      if (c.ok) return "";
      if (!want) return std::string(what) + " failed without a fault";
      ++*failures;
      clear();
      c = call();
      if (!c.wrong.empty()) return std::string(what) + " after the fault: " + c.wrong;
      if (!c.ok) return std::string(what) + " fails again once the fault is gone";
      return "";
    };
    std::string problem = step("Open", [&] {
      BITMAPINFOHEADER bih{};
      DWORD fps = 0;
      const LONG opened = r_->Open(path_.c_str(), &bih, &fps);
      if (opened != 1) r_->Close();
      return Call{opened == 1, ""};
    });
    if (!problem.empty()) return problem;
    problem = step("GetFrameCount", [&] {
      DWORD n = 0;
      if (r_->GetFrameCount(&n) != 1) return Call{};
      seen->frames = n;
      if (want && n != want->frames)
        return Call{true, std::to_string(n) + " frames, not " + std::to_string(want->frames)};
      return Call{true, ""};
    });
    if (!problem.empty()) return problem;
    problem = step("GetKeyFrameList", [&] {
      LONG cap = 4096;
      std::vector<DWORD> list(static_cast<std::size_t>(cap));
      if (r_->GetKeyFrameList(&cap, list.data()) != 1) return Call{};
      list.resize(static_cast<std::size_t>(cap));
      seen->keys = list;
      if (want && list != want->keys) return Call{true, "another key list"};
      return Call{true, ""};
    });
    if (!problem.empty()) return problem;
    seen->payloads.resize(seen->frames);
    for (DWORD i = 0; i < seen->frames; ++i) {
      for (LONG s = 0; s < 3; ++s) {
        problem = step("ReadFrame", [&] {
          DWORD size = 0;
          const LONG q = r_->ReadFrame(s, i, &size, nullptr);
          const std::optional<Bytes>* expect = want ? &want->payloads[i][static_cast<std::size_t>(s)] : nullptr;
          if (q != 1) {
            // A stream the recording does not have answers 0 without a read.
            if (expect && !expect->has_value()) return Call{true, ""};
            return Call{};
          }
          Bytes b(size + 1, 0xA5);
          DWORD got = size + 1;
          if (r_->ReadFrame(s, i, &got, b.data()) != 1) return Call{};
          b.resize(got);
          seen->payloads[i][static_cast<std::size_t>(s)] = b;
          if (expect && (!expect->has_value() || **expect != b))
            return Call{true, "frame " + std::to_string(i) + " stream " + std::to_string(s) +
                                  " reads other bytes"};
          return Call{true, ""};
        });
        if (!problem.empty()) return problem;
      }
    }
    r_->Close();
    return "";
  }

 private:
  CQelReadAVI* r_;
  std::string path_;
};

// The frames a subject's writer wrote, by frame and stream.
using Written = std::vector<std::array<Bytes, 3>>;

class ReaderReadFaultTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    env_ = std::make_unique<qeltest::FaultEnv>();
    reader_ = QelReadAVI_Create();
    ASSERT_NE(reader_, nullptr);
    ASSERT_TRUE(reader_->Init());
  }
  void TearDown() override {
    QelReadAVI_Release(reader_);
    env_.reset();
    QelTest::TearDown();
  }

  // The reference session, checked against what was written; then every
  // open and every read of the session fails in turn with each errno.
  void Sweep(const std::string& path, const Written& written) {
    const Bytes before = rel::ReadBytes(path);
    ReaderSession session(reader_, path);
    Seen want;
    int failures = 0;
    env_->ClearFaults();
    env_->ResetCounts();
    ASSERT_EQ(session.Run(&want, nullptr, [] {}, &failures), "");
    const std::uint64_t opens = env_->OpenCalls(), reads = env_->ReadCalls();
    ASSERT_GT(opens, 0u);
    ASSERT_GT(reads, 0u);
    ASSERT_EQ(want.frames, written.size());
    for (DWORD i = 0; i < want.frames; ++i)
      for (std::size_t s = 0; s < 3; ++s) {
        if (written[i][s].empty()) {
          EXPECT_FALSE(want.payloads[i][s].has_value()) << "frame " << i << " stream " << s;
        } else {
          EXPECT_EQ(want.payloads[i][s], written[i][s]) << "frame " << i << " stream " << s;
        }
      }

    struct Fault {
      bool open;
      int err;
      bool fails;  // EINTR is retried by the platform layer: no failure
    };
    const Fault kFaults[] = {{true, EIO, true}, {true, EMFILE, true}, {false, EIO, true},
                             {false, EINTR, false}};
    std::printf("reader session of %u frames: each of %llu opens and %llu reads fails in turn\n",
                static_cast<unsigned>(want.frames), static_cast<unsigned long long>(opens),
                static_cast<unsigned long long>(reads));
    for (const Fault& f : kFaults) {
      const std::uint64_t calls = f.open ? opens : reads;
      for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(f.open ? "open " : "read ") + std::to_string(n) + " of " +
                     std::to_string(calls) + " fails with " + std::strerror(f.err));
        env_->ClearFaults();
        env_->ResetCounts();
        if (f.open) env_->FailOpenNumber(n, f.err);
        else env_->FailReadNumber(n, f.err);
        Seen seen;
        failures = 0;
        EXPECT_EQ(session.Run(&seen, &want, [&] { env_->ClearFaults(); }, &failures), "");
        EXPECT_EQ(failures, f.fails ? 1 : 0);
        EXPECT_EQ(env_->WriteCalls(), 0u) << "the reader wrote";
        EXPECT_EQ(env_->TruncateCalls(), 0u) << "the reader cut a file";
        EXPECT_TRUE(rel::ReadBytes(path) == before) << "the recording changed";
        if (HasFailure()) return;
      }
    }
  }

  std::unique_ptr<qeltest::FaultEnv> env_;
  CQelReadAVI* reader_ = nullptr;
};

// A recording in progress: its writer holds it open and publishes the live
// index the reader takes.
TEST_F(ReaderReadFaultTest, RecordingInProgressThroughItsLiveIndex) {
  const std::string path = Path("live.avi");
  CQelEditAVICore w;
  ASSERT_TRUE(w.Init());
  // A camera number makes the writer publish its live index.
  ASSERT_TRUE(w.ExCommand(QEA_EXCMD_SET_CAMERA, 3, nullptr, 0));
  ASSERT_TRUE(w.OpenFile(path.c_str(), false, false));
  DWORD gpsInfo[6] = {1, 10, 0, 0, 0, 0};
  ASSERT_TRUE(w.SetFormat(64, 48, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10,
                          QEA_FLAG_GPS, nullptr, gpsInfo, nullptr));
  Written written;
  // Enough bytes that the first frames have left the writer's buffer for
  // the disk, where the reader finds them.
  for (std::uint32_t i = 0; i < 24; ++i) {
    Bytes v = rel::Pattern(30000 + 111 * i, i), d = rel::Pattern(7 + i % 5, 100 + i),
          g = rel::Pattern(12, 200 + i);
    ASSERT_TRUE(w.WriteData(i % 4 == 0, v.data(), rel::Len(v), d.data(), rel::Len(d)));
    ASSERT_TRUE(w.ExCommand(QEA_EXCMD_GPS_DATA, rel::Len(g), g.data(), 0));
    written.push_back({v, d, g});
  }
  // The reader sees the frames whose chunks reached the disk.
  BITMAPINFOHEADER bih{};
  DWORD fps = 0, frames = 0;
  ASSERT_EQ(reader_->Open(path.c_str(), &bih, &fps), 1);
  ASSERT_EQ(reader_->GetFrameCount(&frames), 1);
  reader_->Close();
  ASSERT_GT(frames, 2u);
  ASSERT_LE(frames, written.size());
  written.resize(frames);
  Sweep(path, written);
  w.CloseFile();
  w.Release();
}

// A recording in progress whose live index is still empty: every count and
// list comes from the reader's own scan of the file.
TEST_F(ReaderReadFaultTest, RecordingInProgressScannedByTheReader) {
  const std::string path = Path("scan.avi");
  ASSERT_TRUE(qelfuzz::RecordSmallFile(path, 12, true));
  Written written;
  for (int i = 0; i < 12; ++i)
    written.push_back({Bytes(static_cast<std::size_t>(60 + 13 * i), static_cast<std::uint8_t>(i)),
                       Bytes(static_cast<std::size_t>(5 + i % 4), static_cast<std::uint8_t>(0x80 + i)),
                       Bytes(static_cast<std::size_t>(11 + i % 2), static_cast<std::uint8_t>(0x30 + i))});
  qelfuzz::LiveObjects live(path);
  ASSERT_TRUE(live.Valid());
  qelfuzz::Segments segs(path);
  ASSERT_NE(segs.Create(true, 0, qel::kKeyList0Size), nullptr);
  ASSERT_NE(segs.Create(false, 0, qel::kDataIndex0Size), nullptr);
  Sweep(path, written);
}

// ---- qelavi repair and export ---------------------------------------------------

class ToolReadFaultTest : public qeltest::QelTest {
 protected:
  // The start of a command line that runs a program with the preloaded
  // fault library watching `path`: the call `at` (0: none) fails with err;
  // `countFile` receives the number of calls it watched.
  static std::string Preloaded(const std::string& path, std::uint64_t at, int err,
                               const std::string& countFile) {
    std::string cmd = "QEL_FAULT_PATH=" + qeltest::ShellQuote(path) +
                      " QEL_FAULT_AT=" + std::to_string(at) + " QEL_FAULT_ERRNO=" + std::to_string(err) +
                      " LD_PRELOAD=" + qeltest::ShellQuote(QEL_READ_FAULT_SHIM) +
                      // The sanitizer build's runtime then comes second.
                      " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
    if (!countFile.empty()) cmd += " QEL_FAULT_COUNT=" + qeltest::ShellQuote(countFile);
    return cmd + " " + qeltest::ShellQuote(rel::QelaviPath());
  }
  // The calls the fault library watched, as it wrote them at the program's exit.
  static std::uint64_t Watched(const std::string& countFile) {
    const Bytes b = rel::ReadBytes(countFile);
    return std::strtoull(std::string(b.begin(), b.end()).c_str(), nullptr, 10);
  }
  int Repair(const std::string& args, const std::string& path, std::uint64_t at, int err,
             const std::string& countFile, std::string* out) {
    return qeltest::RunCommand(Preloaded(path, at, err, countFile) + " repair " + args + " " +
                                   qeltest::ShellQuote(path),
                               out);
  }
};

// The program itself, on the file it reads most (a killed recording with GPS
// whose repair also computes the mark); every subject of the repair is swept
// in-process through the tool's Files in recording_read_faults_test.
TEST_F(ToolReadFaultTest, RepairFailsPlainlyOnEveryOpenAndRead) {
  if (!rel::HaveQelavi()) GTEST_SKIP() << "qelavi is not built";
  const Bytes file = rel::ReadBytes(QEL_SOURCE_DIR "/fuzz/corpus/qelavi_parse/killed_gps_cut.avi");
  ASSERT_GT(file.size(), 2048u);
  const std::string path = Path("subject.avi"), count = Path("calls");
  qeltest::WriteFileBytes(path, file);
  std::string out;
  ASSERT_EQ(Repair("--mark", path, 0, EIO, count, &out), 0) << out;
  const Bytes repaired = rel::ReadBytes(path);
  ASSERT_FALSE(repaired == file);
  const std::uint64_t n = Watched(count);
  ASSERT_GT(n, 2u) << "the fault library watched no call of qelavi";
  std::printf("qelavi repair --mark: each of its %llu opens and reads of the file fails in turn\n",
              static_cast<unsigned long long>(n));
  for (std::uint64_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(n) + " fails");
    qeltest::WriteFileBytes(path, file);
    const int rc = Repair("--mark", path, k, EIO, "", &out);
    if (rc == 0) {
      // Only the probe for a writer's lock may fail without stopping the
      // repair (the lock taken before writing decides): then the repair must
      // be the one made without a fault.
      EXPECT_TRUE(rel::ReadBytes(path) == repaired) << "a repair past a fault differs\n" << out;
      continue;
    }
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(path), std::string::npos) << out;
    // The cause as the C library or as qelavi's own words put it.
    EXPECT_TRUE(out.find(std::strerror(EIO)) != std::string::npos ||
                out.find("I/O error") != std::string::npos)
        << out;
    EXPECT_TRUE(rel::ReadBytes(path) == file) << "the failed repair changed the file\n" << out;
    // The next run, without the fault, repairs it (the in-process sweep runs
    // it after every fault; here after every eighth, to spare processes).
    if (k % 8 == 0 || k == n) {
      EXPECT_EQ(Repair("--mark", path, 0, EIO, "", &out), 0) << out;
      EXPECT_TRUE(rel::ReadBytes(path) == repaired) << "the repair after the fault differs\n" << out;
    }
    if (HasFailure()) return;
  }
}

// ---- qelavi export ----------------------------------------------------------

// Single JPEG images of an MJPEG stream (each ends with FF D9 where the next
// FF D8 starts).
std::vector<Bytes> SplitJpegs(const Bytes& s) {
  std::vector<Bytes> out;
  std::size_t start = 0;
  for (std::size_t i = 2; i + 1 < s.size(); ++i) {
    if (s[i] == 0xFF && s[i + 1] == 0xD9 && (i + 2 == s.size() || (s[i + 2] == 0xFF && s[i + 3] == 0xD8))) {
      out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start),
                       s.begin() + static_cast<std::ptrdiff_t>(i + 2));
      start = i + 2;
    }
  }
  return out;
}

// The 64-byte time record of a camera frame, from its layout: "QTIM1",
// capture time and source time in signed microseconds, sequence, flags.
Bytes TimeRecord(std::int64_t wallUs, std::int64_t ptsUs, std::uint32_t sequence) {
  char text[65];
  std::snprintf(text, sizeof text, "QTIM1 %c%019llu %c%019llu %010u 0000\n", wallUs < 0 ? '-' : '+',
                static_cast<unsigned long long>(wallUs < 0 ? -wallUs : wallUs), ptsUs < 0 ? '-' : '+',
                static_cast<unsigned long long>(ptsUs < 0 ? -ptsUs : ptsUs), sequence);
  return Bytes(text, text + 64);
}

// Every open and read of the recording `export` joins fails in turn: the
// export fails naming the recording and the cause, the recording is as it
// was, no half-written output is left and an earlier file of the output's
// name is kept; the next run exports what a run without the fault exports.
TEST_F(ToolReadFaultTest, ExportFailsPlainlyOnEveryOpenAndRead) {
  if (!rel::HaveQelavi()) GTEST_SKIP() << "qelavi is not built";
  if (qeltest::FindProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string mjpeg = Path("clip.mjpeg");
  std::string out;
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10 "
                                "-frames:v 12 -q:v 5 -f mjpeg " + qeltest::ShellQuote(mjpeg), &out),
            0) << out;
  const std::vector<Bytes> jpegs = SplitJpegs(rel::ReadBytes(mjpeg));
  ASSERT_EQ(jpegs.size(), 12u);
  const std::string path = Path("camera.avi");
  constexpr std::int64_t kT0 = 1766636100000000;  // 2025-12-25 04:15:00 UTC
  {
    CQelEditAVICore w;
    ASSERT_TRUE(w.Init());
    ASSERT_TRUE(w.OpenFile(path.c_str(), false, false));
    ASSERT_TRUE(w.SetFormat(64, 48, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10, 0,
                            nullptr, nullptr, nullptr));
    for (std::uint32_t i = 0; i < jpegs.size(); ++i) {
      Bytes v = jpegs[i], t = TimeRecord(kT0 + 100000 * i, 100000 * i, i);
      ASSERT_TRUE(w.WriteData(true, v.data(), rel::Len(v), t.data(), rel::Len(t)));
    }
    w.CloseFile();
    w.Release();
  }
  const Bytes recording = rel::ReadBytes(path);
  const std::string output = Path("range.mkv"), partial = output + ".part", count = Path("calls");
  const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  auto run = [&](std::uint64_t at, const std::string& counter, std::string* said) {
    return qeltest::RunCommand(Preloaded(path, at, EIO, counter) + " export " +
                                   qeltest::ShellQuote(path) +
                                   " --from @1766636100 --to @1766636102 -y -o " +
                                   qeltest::ShellQuote(output),
                               said);
  };
  ASSERT_EQ(run(0, count, &out), 0) << out;
  const Bytes exported = rel::ReadBytes(output);
  ASSERT_FALSE(exported.empty());
  const std::string summary = out;
  const std::uint64_t n = Watched(count);
  ASSERT_GT(n, 2u) << "the fault library watched no call of qelavi";
  std::printf("qelavi export: each of its %llu opens and reads of the recording fails in turn\n",
              static_cast<unsigned long long>(n));
  for (std::uint64_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(n) + " fails");
    qeltest::WriteFileBytes(output, earlier);
    const int rc = run(k, "", &out);
    EXPECT_TRUE(rel::ReadBytes(path) == recording) << "the export changed the recording";
    EXPECT_FALSE(qeltest::FileExists(partial)) << "a half-written export was left";
    if (rc == 0) {
      EXPECT_TRUE(rel::ReadBytes(output) == exported) << "an export past a fault differs\n" << out;
      continue;
    }
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(path), std::string::npos) << out;
    EXPECT_NE(out.find(std::strerror(EIO)), std::string::npos) << out;
    EXPECT_TRUE(rel::ReadBytes(output) == earlier) << "the failed export replaced the earlier file";
    if (k % 8 == 0 || k == n) {
      EXPECT_EQ(run(0, "", &out), 0) << out;
      EXPECT_EQ(out, summary);
      EXPECT_TRUE(rel::ReadBytes(output) == exported) << "the export after the fault differs";
    }
    if (HasFailure()) return;
  }
}

}  // namespace
