// The fixture of the write-fault and file-size tests: a capturing
// environment on simulated 512-byte sectors, reference recordings of a
// subject's clips (bytes, writes, the operation behind each write, where each
// frame ends), and the repair check of a file left by a failure.
#ifndef QEL_TESTS_RELIABILITY_SWEEP_H_
#define QEL_TESTS_RELIABILITY_SWEEP_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/reliability_util.h"

namespace rel {

struct Reference {
  Bytes file;
  std::vector<Put> puts;
  std::vector<std::uint64_t> writesBefore;  // write calls made before step i
  std::vector<DWORD> frameEnd;              // logical end after frame i
  std::uint64_t calls = 0;
  std::int64_t allocations = 0;
  int descriptors = 0;
};

struct Totals {
  std::uint64_t faults = 0;
  std::uint64_t repairs = 0;
  std::uint64_t framesChecked = 0;
};

class SweepTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    env_ = std::make_unique<CaptureEnv>();
    // 512-byte sectors: the recording writer stages 262144 bytes.
    env_->SetSectorSize(512);
  }
  void TearDown() override {
    env_.reset();
    QelTest::TearDown();
  }

  // Runs every step; false (with a failure) when one of them fails.
  bool RunAll(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (!s.run()) {
        ADD_FAILURE() << s.name << " failed without a fault";
        return false;
      }
    }
    return true;
  }

  Reference Record(Subject& s, bool shortClip = false) {
    Reference r;
    const std::string path =
        Path(std::string(shortClip ? "reference_short" : "reference") + s.Extension());
    env_->ClearFaults();
    env_->ResetCounts();
    env_->ClearPuts();
    std::vector<Step> steps = shortClip ? s.ShortScript(path) : s.Script(path);
    for (const Step& st : steps) {
      r.writesBefore.push_back(env_->WriteCalls());
      EXPECT_TRUE(st.run()) << st.name << " failed in the reference recording";
      if (st.frame >= 0) r.frameEnd.push_back(s.LogicalSize());
    }
    r.writesBefore.push_back(env_->WriteCalls());
    r.calls = env_->WriteCalls();
    r.puts = env_->Puts();
    r.file = ReadBytes(path);
    r.allocations = env_->LiveAllocations();
    r.descriptors = OpenDescriptors();
    EXPECT_EQ(r.puts.size(), r.calls) << "every write of the reference reached the disk";
    for (const Put& p : r.puts) EXPECT_EQ(p.path, path) << "a write went to another file";
    EXPECT_EQ(LiveObjectsOf(path, s.Camera()), "");
    if (s.IsAvi() && !shortClip) {
      std::string why;
      auto frames = FinishedFrames(r.file, &why);
      EXPECT_EQ(why, "") << "the reference recording";
      EXPECT_EQ(frames.size(), s.Frames().size());
      EXPECT_EQ(CompareFrames(frames, s.Frames(), s.Frames().size()), "");
    }
    return r;
  }

  // Index of the step that issues write call k.
  static std::size_t StepOfWrite(const Reference& r, std::uint64_t k) {
    for (std::size_t i = 0; i + 1 < r.writesBefore.size(); ++i)
      if (r.writesBefore[i] < k && k <= r.writesBefore[i + 1]) return i;
    return r.writesBefore.size();
  }

  void CheckRepair(Subject& s, const Reference& ref, const std::string& path, const Bytes& onDisk,
                   Totals* totals) {
    if (!HaveQelavi()) {
      std::printf("qelavi not built: the repair checks did not run\n");
      return;
    }
    const std::string copy = path + ".repaired.avi";
    qeltest::WriteFileBytes(copy, onDisk);
    std::string out;
    const int rc = RunRepair(copy, &out);
    ++totals->repairs;
    if (onDisk.size() < 2048) {
      // The header never reached the disk: nothing to recover, nothing to touch.
      EXPECT_NE(rc, 0) << out;
      EXPECT_EQ(ReadBytes(copy), onDisk) << "repair changed a file it refused";
      std::remove(copy.c_str());
      return;
    }
    std::size_t complete = 0;
    while (complete < ref.frameEnd.size() && ref.frameEnd[complete] <= onDisk.size()) ++complete;
    EXPECT_EQ(rc, 0) << "qelavi repair failed on a file of " << onDisk.size() << " bytes\n" << out;
    if (rc == 0) {
      std::string why;
      auto frames = FinishedFrames(ReadBytes(copy), &why);
      EXPECT_EQ(why, "") << out;
      EXPECT_EQ(frames.size(), complete) << "frames whole on disk: " << complete << "\n" << out;
      EXPECT_EQ(CompareFrames(frames, s.Frames(), complete), "");
      totals->framesChecked += complete;
    }
    std::remove(copy.c_str());
  }

  std::unique_ptr<CaptureEnv> env_;
};

}  // namespace rel

#endif  // QEL_TESTS_RELIABILITY_SWEEP_H_
