// Read faults in qelavi's repair, through the tool's Files: every open and
// every read of the recording fails in turn, once. The repair must refuse
// with the cause, leave the file byte for byte as it was, and make the same
// repair as without the fault once the fault is gone; an interrupted call is
// made again and changes nothing. (The real program is swept with a
// preloaded fault library in reliability_read_faults_test.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recording/repair.h"
#include "support/file_ops.h"
#include "support/files.h"
#include "support/forwarding_files.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The disk, with the nth open or read (counted together, from 1) failing
// with err, once. EINTR is given to reads only: an open retries it itself.
class FaultFiles final : public qeltest::ForwardingFiles {
 public:
  FaultFiles() { qelavi::SetCurrentFiles(this); }
  ~FaultFiles() override { qelavi::SetCurrentFiles(nullptr); }
  void Fail(std::uint64_t n, int err) {
    fail_ = n;
    err_ = err;
    calls_ = 0;
  }
  std::uint64_t calls() const { return calls_; }

  int OpenRead(const std::string& path) override {
    return Faulted(true) ? -err_ : target_->OpenRead(path);
  }
  int OpenLocked(const std::string& path) override {
    return Faulted(true) ? -err_ : target_->OpenLocked(path);
  }
  std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) override {
    return Faulted(false) ? -err_ : target_->ReadAt(fd, out, count, offset);
  }

 private:
  bool Faulted(bool open) { return ++calls_ == fail_ && !(open && err_ == EINTR); }
  std::uint64_t fail_ = 0, calls_ = 0;
  int err_ = EIO;
};

class RecordingReadFaultTest : public qeltest::QelTest {};

TEST_F(RecordingReadFaultTest, RepairFailsPlainlyOnEveryOpenAndRead) {
  const std::string corpus = QEL_SOURCE_DIR "/fuzz/corpus/qelavi_parse/";
  Bytes stale = qeltest::ReadFileBytes(corpus + "v2_plain.avi");
  ASSERT_FALSE(stale.empty());
  stale.insert(stale.end(), 100, 0x5C);
  struct Subject {
    const char* what;
    Bytes file;
    bool mark;
    qelavi::RepairStatus want;
  };
  const Subject kSubjects[] = {
      {"killed writer: index rebuilt", qeltest::ReadFileBytes(corpus + "killed_cut.avi"), false,
       qelavi::RepairStatus::kRepaired},
      {"killed writer with GPS: index and mark",
       qeltest::ReadFileBytes(corpus + "killed_gps_cut.avi"), true, qelavi::RepairStatus::kRepaired},
      {"killed writer, cut inside a frame",
       qeltest::ReadFileBytes(corpus + "v2_gps_cut_in_frame.avi"), false,
       qelavi::RepairStatus::kRepaired},
      {"closed, stale bytes after its end: cut", stale, false, qelavi::RepairStatus::kRepaired},
      {"closed cleanly: nothing to do", qeltest::ReadFileBytes(corpus + "v2_plain.avi"), false,
       qelavi::RepairStatus::kClosedAlready},
  };
  const std::string path = Path("subject.avi");
  FaultFiles files;
  for (const Subject& s : kSubjects) {
    SCOPED_TRACE(s.what);
    ASSERT_GT(s.file.size(), 2048u);
    qeltest::WriteFileBytes(path, s.file);
    qelavi::RepairReport report;
    files.Fail(0, EIO);
    ASSERT_EQ(qelavi::RepairRecording(path, {s.mark, false}, &report), s.want) << report.error;
    const std::uint64_t calls = files.calls();
    const Bytes repaired = qeltest::ReadFileBytes(path);
    ASSERT_GT(calls, 2u);
    std::printf("repair of %s: each of %llu opens and reads fails in turn\n", s.what,
                static_cast<unsigned long long>(calls));
    for (const int err : {EIO, EINTR}) {
      for (std::uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls) + " fails with " +
                     std::strerror(err));
        qeltest::WriteFileBytes(path, s.file);
        files.Fail(n, err);
        const qelavi::RepairStatus got = qelavi::RepairRecording(path, {s.mark, false}, &report);
        if (err == EINTR) {
          // An interrupted call is made again: the repair is the same.
          EXPECT_EQ(got, s.want) << report.error;
          EXPECT_TRUE(qeltest::ReadFileBytes(path) == repaired) << "an interrupted call changed it";
          if (HasFailure()) return;
          continue;
        }
        EXPECT_EQ(got, qelavi::RepairStatus::kRefused) << report.error;
        // The cause, as the C library or as qelavi's own words put it.
        EXPECT_TRUE(report.error.find(std::strerror(err)) != std::string::npos ||
                    report.error.find(qelavi::os::CauseText(err)) != std::string::npos)
            << report.error;
        EXPECT_TRUE(qeltest::ReadFileBytes(path) == s.file) << "the refused repair changed the file";
        files.Fail(0, err);
        EXPECT_EQ(qelavi::RepairRecording(path, {s.mark, false}, &report), s.want) << report.error;
        EXPECT_TRUE(qeltest::ReadFileBytes(path) == repaired) << "the repair after the fault differs";
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
