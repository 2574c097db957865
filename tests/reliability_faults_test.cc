// Every disk write of a recording, failed in turn. A reference clip is
// recorded once and its write calls counted (N); then, for every k = 1..N, the
// clip is recorded again with write k failing with ENOSPC, with EIO, as a
// short write whose retry fails, and with every write from k on failing.
// Each time the failing operation reports the failure (result and debug
// line), the writer is idle and has let go of the file, its named objects
// and its memory, the file holds exactly the bytes of the writes before the
// failure, `qelavi repair` recovers every frame that reached the disk whole,
// and the same object then records the clip again byte for byte.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/reliability_subjects.h"
#include "support/reliability_sweep.h"

namespace {

using rel::Bytes;
using rel::Put;
using rel::Reference;
using rel::Step;
using rel::Subject;
using rel::Totals;

struct Mode {
  const char* name;
  int err;
  int cause;
  enum Kind { kOnce, kShort, kFrom } kind;
};

constexpr Mode kModes[] = {
    {"ENOSPC once", ENOSPC, 13, Mode::kOnce},
    {"EIO once", EIO, 10, Mode::kOnce},
    {"half written, then ENOSPC", ENOSPC, 13, Mode::kShort},
    {"ENOSPC from k on", ENOSPC, 13, Mode::kFrom},
};

class FaultSweepTest : public rel::SweepTest,
                       public ::testing::WithParamInterface<rel::SubjectKind> {
 protected:
  void Sweep(Subject& s) {
    Record(s);  // warms the object up: buffers sized, mark builder made
    Reference ref = Record(s);
    next_ = Record(s, true);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(next_.allocations, ref.allocations);
    std::printf("%s: %llu write calls per clip, %zu bytes\n", s.Name(),
                static_cast<unsigned long long>(ref.calls), ref.file.size());
    ASSERT_GE(ref.calls, 3u);
    ASSERT_LE(ref.calls, 60u) << "keep the clip small";

    Totals totals;
    std::vector<std::string> failedRuns;
    auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    for (const Mode& mode : kModes) {
      // A systematic fault repeats at every k: stop a mode after six failed runs.
      const std::size_t failedBefore = failedRuns.size();
      for (std::uint64_t k = 1; k <= ref.calls && failedRuns.size() < failedBefore + 6; ++k) {
        const std::string run = std::string(mode.name) + ", write " + std::to_string(k) + " of " +
                                std::to_string(ref.calls);
        SCOPED_TRACE(std::string(s.Name()) + ", " + run);
        const int before = failures();
        RunOne(s, ref, mode, k, &totals);
        if (failures() != before) failedRuns.push_back(run);
      }
    }
    for (const std::string& r : failedRuns) std::printf("%s: FAILED run: %s\n", s.Name(), r.c_str());
    std::printf("%s: %llu faults injected, %llu repairs, %llu frames compared after repair\n",
                s.Name(), static_cast<unsigned long long>(totals.faults),
                static_cast<unsigned long long>(totals.repairs),
                static_cast<unsigned long long>(totals.framesChecked));
    RecordProperty("faults", static_cast<int>(totals.faults));
    RecordProperty("frames_checked", static_cast<int>(totals.framesChecked));
  }

  void RunOne(Subject& s, const Reference& ref, const Mode& mode, std::uint64_t k,
              Totals* totals) {
    const std::string tag = std::to_string(static_cast<int>(&mode - kModes)) + "_" + std::to_string(k);
    const std::string path = Path("fault_" + tag + s.Extension());
    const std::size_t failing = StepOfWrite(ref, k);
    ASSERT_LT(failing, ref.writesBefore.size() - 1);

    env_->ClearFaults();
    env_->ResetCounts();
    switch (mode.kind) {
      case Mode::kOnce: env_->FailWriteNumber(k, mode.err); break;
      case Mode::kShort: env_->ShortWriteThenFail(k, mode.err); break;
      case Mode::kFrom: env_->FailWritesFrom(k, mode.err); break;
    }
    ++totals->faults;

    std::vector<Step> steps = s.Script(path);
    for (std::size_t i = 0; i < failing; ++i)
      ASSERT_TRUE(steps[i].run()) << steps[i].name << " failed before the fault";
    const std::size_t linesBefore = env_->DebugLines().size();
    const bool result = steps[failing].run();
    const std::vector<std::string> all = env_->DebugLines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
    const std::uint64_t calls = env_->WriteCalls();
    env_->ClearFaults();

    const bool isClose = steps[failing].name == "CloseFile";
    if (!isClose) {
      EXPECT_FALSE(result) << steps[failing].name << " hid the failed write";
    }
    std::vector<std::string> expectLines;
    if (!steps[failing].failLine.empty())
      expectLines.push_back(rel::FormatLine(steps[failing].failLine, mode.cause));
    EXPECT_EQ(lines, expectLines) << "debug lines of the failing " << steps[failing].name;
    if (mode.kind == Mode::kOnce) {
      EXPECT_EQ(calls, k) << "writes after the failure";
    } else if (mode.kind == Mode::kShort) {
      EXPECT_EQ(calls, k + 1) << "writes after the failure";
    }

    EXPECT_EQ(s.IdleProblem(), "") << "not idle after the failure of " << steps[failing].name;
    EXPECT_EQ(rel::LiveObjectsOf(path, s.Camera()), "");
    EXPECT_EQ(env_->LiveAllocations(), ref.allocations) << "memory held after the failure";
    EXPECT_EQ(rel::OpenDescriptors(), ref.descriptors) << "descriptors held after the failure";
    EXPECT_TRUE(rel::NobodyWrites(path)) << "the failed file is still held for writing";

    // What reached the disk: the reference's writes before k (and, for the
    // short write, the first half of write k), nothing else.
    Bytes expected = rel::Overlay(ref.puts, k - 1);
    if (mode.kind == Mode::kShort) {
      Put half = ref.puts[k - 1];
      half.data.resize(half.data.size() / 2);
      std::vector<Put> one{half};
      Bytes top = rel::Overlay(one, 1);
      if (expected.size() < top.size()) expected.resize(top.size());
      std::memcpy(expected.data() + half.offset, half.data.data(), half.data.size());
    }
    const Bytes onDisk = rel::ReadBytes(path);
    EXPECT_EQ(onDisk.size(), expected.size());
    EXPECT_TRUE(onDisk == expected) << "the file does not hold exactly the writes before the failure";

    if (s.IsAvi()) CheckRepair(s, ref, path, onDisk, totals);

    // The same object records the next clip, byte for byte as before.
    const std::string next = Path("next_" + tag + s.Extension());
    env_->ResetCounts();
    if (RunAll(s.ShortScript(next))) {
      EXPECT_TRUE(rel::ReadBytes(next) == next_.file) << "the next recording differs";
      EXPECT_EQ(env_->WriteCalls(), next_.calls);
    }
    EXPECT_EQ(s.IdleProblem(), "");
    EXPECT_EQ(rel::LiveObjectsOf(next, s.Camera()), "");
    EXPECT_EQ(env_->LiveAllocations(), ref.allocations) << "memory held after the next recording";
    std::remove(path.c_str());
    std::remove(next.c_str());
  }

  Reference next_;  // the short clip that follows every failure
};

// The cut to the real length is the last thing a close does. When it fails
// the recording is still finished: the file keeps the stale end of its last
// staging buffer past the real length, everything before that is the finished
// recording, nothing is held, and a player or `qelavi repair` finds every frame.
TEST_P(FaultSweepTest, FailedCutAtCloseKeepsTheRecording) {
  const std::unique_ptr<Subject> subject = GetParam().make(3, 0);
  Subject* s = subject.get();
  Totals totals;
  const std::string path = Path(std::string("uncut") + s->Extension());
  Record(*s);
  const Reference ref = Record(*s);
  env_->ClearFaults();
  env_->ResetCounts();
  std::uint64_t cutsBeforeClose = 0;
  for (const Step& st : s->Script(path)) {
    if (st.name == "CloseFile") {
      cutsBeforeClose = env_->TruncateCalls();
      env_->FailTruncates(EIO);
      st.run();
    } else {
      ASSERT_TRUE(st.run()) << st.name << " failed before the close";
    }
  }
  const std::uint64_t cuts = env_->TruncateCalls() - cutsBeforeClose;
  env_->ClearFaults();
  EXPECT_GE(cuts, 1u) << "the close never cut the file";

  EXPECT_EQ(s->IdleProblem(), "");
  EXPECT_EQ(rel::LiveObjectsOf(path, s->Camera()), "");
  EXPECT_EQ(env_->LiveAllocations(), ref.allocations) << "memory held after the failed cut";
  EXPECT_EQ(rel::OpenDescriptors(), ref.descriptors) << "descriptors held after the failed cut";
  EXPECT_TRUE(rel::NobodyWrites(path));

  const Bytes onDisk = rel::ReadBytes(path);
  const Bytes written = rel::Overlay(ref.puts, ref.calls);
  std::size_t diff = 0;
  while (diff < onDisk.size() && diff < written.size() && onDisk[diff] == written[diff]) ++diff;
  EXPECT_TRUE(onDisk == written) << "the file is not what was written: " << onDisk.size()
                                 << " bytes, " << written.size() << " written, first difference at " << diff;
  ASSERT_GT(onDisk.size(), ref.file.size()) << "nothing was left to cut";
  EXPECT_TRUE(std::equal(ref.file.begin(), ref.file.end(), onDisk.begin()))
      << "the finished recording differs from the one cut to length";
  if (s->IsAvi()) CheckRepair(*s, ref, path, onDisk, &totals);
}

TEST_P(FaultSweepTest, EveryWriteFailsInTurn) {
  const std::unique_ptr<Subject> s = GetParam().make(3, 0);
  Sweep(*s);
}

INSTANTIATE_TEST_SUITE_P(Writers, FaultSweepTest, ::testing::ValuesIn(rel::kAllSubjects),
                         rel::SubjectTestName);

}  // namespace
