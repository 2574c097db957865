// A real file-size limit (RLIMIT_FSIZE) in a child process, at 50 lengths per
// writer: at staging-buffer boundaries, one byte past them, on sector
// boundaries and at odd lengths. The write that crosses the limit fails with
// a full disk (cause 13); in the child the failing operation reports it, the
// writer is idle, holds no file, named object or memory, and records the next
// clip exactly; in the parent the file holds exactly what the kernel let
// through, and `qelavi repair` recovers every frame that lies whole in it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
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

class FileSizeLimitTest : public rel::SweepTest,
                          public ::testing::WithParamInterface<rel::SubjectKind> {
 protected:
  // 50 distinct limits between the end of the short clip and the end of the
  // clip's last write.
  static std::vector<std::uint64_t> Limits(const Reference& ref, std::uint64_t lo) {
    const std::uint64_t hi = rel::Overlay(ref.puts, ref.puts.size()).size() - 1;
    std::set<std::uint64_t> seen;
    std::vector<std::uint64_t> out;
    for (std::uint64_t j = 0; out.size() < 50; ++j) {
      std::uint64_t l = lo + (hi - lo) * (j % 50) / 49 + j / 50 * 3;
      std::uint64_t start = 0;  // offset of the write that holds l
      for (const Put& p : ref.puts)
        if (p.offset <= l && l < p.offset + p.data.size() && p.offset > 0) start = p.offset;
      switch (j % 5) {
        case 0: l = start ? start : l; break;        // the write at the limit fails whole
        case 1: l = start ? start + 1 : l; break;    // one byte of it fits
        case 2: l = l / 512 * 512; break;            // a sector boundary
        case 3: l = l / 4096 * 4096 + 7; break;      // just past a page
        default: break;                              // anywhere
      }
      l = std::clamp(l, lo, hi);
      if (seen.insert(l).second) out.push_back(l);
    }
    return out;
  }

  // Runs in the child, under the limit; returns "" when every guarantee held.
  std::string InChild(Subject& s, const std::string& path, std::size_t failing) {
    std::string why;
    auto note = [&](const std::string& w) { why += w + "; "; };
    const std::string warm = path + ".warm";
    for (const Step& st : s.ShortScript(warm))
      if (!st.run()) note("short clip: " + st.name + " failed under the limit");
    if (rel::ReadBytes(warm) != next_.file) note("the short clip differs under the limit");
    const std::int64_t allocations = env_->LiveAllocations();
    const int descriptors = rel::OpenDescriptors();

    std::vector<Step> steps = s.Script(path);
    for (std::size_t i = 0; i < failing; ++i)
      if (!steps[i].run()) {
        note(steps[i].name + " failed before the limit");
        return why;
      }
    const std::size_t linesBefore = env_->DebugLines().size();
    const bool result = steps[failing].run();
    const std::vector<std::string> all = env_->DebugLines();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
    if (steps[failing].name != "CloseFile" && result)
      note(steps[failing].name + " returned true past the limit");
    std::vector<std::string> expect;
    if (!steps[failing].failLine.empty())
      expect.push_back(rel::FormatLine(steps[failing].failLine, 13));
    if (lines != expect) {
      std::string got;
      for (const std::string& l : lines) got += "[" + l + "]";
      note(steps[failing].name + " logged " + got);
    }
    const std::string idle = s.IdleProblem();
    if (!idle.empty()) note("not idle:" + idle);
    const std::string objects = rel::LiveObjectsOf(path, s.Camera());
    if (!objects.empty()) note("left" + objects);
    if (env_->LiveAllocations() != allocations)
      note("allocations " + std::to_string(env_->LiveAllocations()) + " vs " +
           std::to_string(allocations));
    if (rel::OpenDescriptors() != descriptors) note("descriptors held");
    if (!rel::NobodyWrites(path)) note("the file is still held for writing");

    const std::string next = path + ".next";
    for (const Step& st : s.ShortScript(next))
      if (!st.run()) note("next clip: " + st.name + " failed");
    if (rel::ReadBytes(next) != next_.file) note("the next clip differs");
    return why;
  }

  void Run(Subject& s) {
    Record(s);
    Reference ref = Record(s);
    next_ = Record(s, true);
    ASSERT_FALSE(HasFailure());
    std::uint64_t lo = 2048;
    for (const Put& p : next_.puts) lo = std::max<std::uint64_t>(lo, p.offset + p.data.size() + 1);
    const std::vector<std::uint64_t> limits = Limits(ref, lo);
    ASSERT_EQ(limits.size(), 50u);

    rel::Totals totals;
    auto failures = [] {
      return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    };
    std::vector<std::uint64_t> failed;
    // A systematic fault repeats at every length: stop after six failed runs.
    for (std::size_t i = 0; i < limits.size() && failed.size() < 6; ++i) {
      SCOPED_TRACE(std::string(s.Name()) + ", file size limit " + std::to_string(limits[i]));
      const int before = failures();
      RunOne(s, ref, limits[i], &totals);
      if (failures() != before) failed.push_back(limits[i]);
    }
    for (std::uint64_t l : failed)
      std::printf("%s: FAILED at limit %llu\n", s.Name(), static_cast<unsigned long long>(l));
    std::printf("%s: %zu file-size limits, %llu repairs, %llu frames compared after repair\n",
                s.Name(), limits.size(), static_cast<unsigned long long>(totals.repairs),
                static_cast<unsigned long long>(totals.framesChecked));
  }

  void RunOne(Subject& s, const Reference& ref, std::uint64_t limit, rel::Totals* totals) {
    // The write that crosses the limit, and what of it fits below.
    std::size_t w = 0;
    while (w < ref.puts.size() && ref.puts[w].offset + ref.puts[w].data.size() <= limit) ++w;
    ASSERT_LT(w, ref.puts.size());
    const std::size_t failing = StepOfWrite(ref, w + 1);
    ASSERT_LT(failing, ref.writesBefore.size() - 1);
    // The file holds the writes before it; the kernel may also have stored
    // the part of the crossing write below the limit before refusing the rest.
    const Bytes before = rel::Overlay(ref.puts, w);
    Bytes partial = before;
    const Put& cut = ref.puts[w];
    if (limit > cut.offset) {
      const std::size_t fits = static_cast<std::size_t>(limit - cut.offset);
      if (partial.size() < limit) partial.resize(limit);
      std::memcpy(partial.data() + cut.offset, cut.data.data(), fits);
    }

    const std::string path = Path("limit_" + std::to_string(limit) + s.Extension());
    qeltest::Pipe report;
    qeltest::Child child = qeltest::Child::Fork([&] {
      report.CloseRead();
      qeltest::LimitFileSize(limit);
      const std::string why = InChild(s, path, failing);
      rel::SendLine(report, why.empty() ? "ok" : why);
      return why.empty() ? 0 : 1;
    });
    report.CloseWrite();
    std::string line;
    EXPECT_TRUE(rel::ReceiveLine(report, &line)) << "the child sent no report";
    EXPECT_EQ(child.Wait(), 0) << line;
    EXPECT_EQ(line, "ok") << "failing operation: " << ref.puts.size() << " writes, write "
                          << w + 1;

    const Bytes onDisk = rel::ReadBytes(path);
    EXPECT_TRUE(onDisk == before || onDisk == partial)
        << "the file does not hold exactly the writes before the limit: " << onDisk.size()
        << " bytes, expected " << before.size() << " (or " << partial.size() << ")";
    if (s.IsAvi()) CheckRepair(s, ref, path, onDisk, totals);
    for (const char* suffix : {"", ".warm", ".next"}) std::remove((path + suffix).c_str());
  }

  Reference next_;
};

TEST_P(FileSizeLimitTest, CrossingWriteFailsAsDiskFull) {
  const std::unique_ptr<Subject> s = GetParam().make(4, 0);
  Run(*s);
}

INSTANTIATE_TEST_SUITE_P(Writers, FileSizeLimitTest, ::testing::ValuesIn(rel::kAllSubjects),
                         rel::SubjectTestName);

}  // namespace
