// Hostile input in the normal suite: every input the fuzz targets ever
// stopped on (fuzz/regressions/<target>/) and every seed recording
// (fuzz/corpus/<target>/) goes through the same code as in the fuzz targets,
// built normally: the reader's scan of a file, the older writer's continuation
// of it, the live index loader fed with arbitrary segments, and qelavi's
// info, verify and repair of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fuzz/legacy_continue_case.h"
#include "../fuzz/live_index_case.h"
#include "../fuzz/reader_scan_case.h"
#include "../fuzz/support/harness.h"
#include "support/fuzz_inputs.h"
#include "support/test_env.h"

namespace {

using qelfuzz::Bytes;

const std::string kTool = QEL_BINARY_DIR "/tools/qelavi";

using Input = qeltest::FuzzInput;

// Frames a few seed recordings hold, as their writers wrote them.
struct SeedFrames {
  const char* name;
  DWORD frames;
};

std::vector<Input> Inputs(const std::string& target) { return qeltest::FuzzInputs(target); }

// The saved inputs of both qelavi targets (reading, and repair), each name
// prefixed with its target's.
std::vector<Input> QelaviInputs() {
  std::vector<Input> all;
  for (const char* target : {"qelavi_parse", "qelavi_repair"})
    for (Input& in : Inputs(target)) {
      in.name = std::string(target) + "/" + in.name;
      all.push_back(std::move(in));
    }
  return all;
}

class FuzzRegressionTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    ws_ = std::make_unique<qelfuzz::Workspace>("regression", Dir());
  }
  void TearDown() override {
    ws_.reset();
    QelTest::TearDown();
  }
  std::unique_ptr<qelfuzz::Workspace> ws_;
};

TEST_F(FuzzRegressionTest, ReaderScansEverySavedInput) {
  const std::vector<Input> inputs = Inputs("reader_scan");
  ASSERT_FALSE(inputs.empty());
  qelfuzz::ReaderScanCase c(ws_.get());
  const SeedFrames kKnown[] = {{"corpus/v2_plain.avi", 4}, {"corpus/v2_gps.avi", 4},
                               {"corpus/killed_gps_cut.avi", 8}, {"corpus/legacy.avi", 4}};
  for (const Input& in : inputs) {
    EXPECT_EQ(c.Run(in.bytes.data(), in.bytes.size()), "") << in.name;
    for (const SeedFrames& k : kKnown)
      if (in.name == k.name) {
        EXPECT_EQ(c.frames(), k.frames) << in.name;
      }
  }
}

TEST_F(FuzzRegressionTest, OlderWriterContinuesEverySavedInput) {
  const std::vector<Input> inputs = Inputs("legacy_continue");
  ASSERT_FALSE(inputs.empty());
  qelfuzz::LegacyContinueCase c(ws_.get());
  const SeedFrames kKnown[] = {{"corpus/v2_plain.avi", 4}, {"corpus/legacy.avi", 4},
                               {"corpus/legacy_audio_continued.avi", 5},
                               {"corpus/killed_cut.avi", 8}};
  for (const Input& in : inputs) {
    EXPECT_EQ(c.Run(in.bytes.data(), in.bytes.size()), "") << in.name;
    for (const SeedFrames& k : kKnown)
      if (in.name == k.name) {
        EXPECT_EQ(c.frames(), k.frames) << in.name;
      }
  }
}

TEST_F(FuzzRegressionTest, LiveIndexLoaderTakesEverySavedInput) {
  const std::vector<Input> inputs = Inputs("live_index");
  ASSERT_FALSE(inputs.empty());
  qelfuzz::LiveIndexCase c(ws_.get());
  for (const Input& in : inputs) {
    EXPECT_EQ(c.Run(in.bytes.data(), in.bytes.size()), "") << in.name;
    if (in.name == "corpus/published.bin") {
      EXPECT_EQ(c.frames(), 12u);
    }
  }
}

// Segments that claim more than they hold, sized below and above their
// normal sizes, with counts at and past the page boundaries: built here so
// that the boundaries are covered whatever the fuzzer happened to keep.
TEST_F(FuzzRegressionTest, LiveIndexLoaderTakesBoundaryCounts) {
  qelfuzz::LiveIndexCase c(ws_.get());
  struct Case {
    DWORD frames, keys;
    int segments;     // bit mask as in the input layout
    std::uint8_t k0Size;  // size byte of KEYLIST0 (odd: a fraction)
  };
  const Case kCases[] = {
      {0, 0, 0x09, 0},          {12, 4, 0x09, 0},        {9000, 600, 0x09, 0},
      {9001, 601, 0x09, 0},     {9001, 601, 0x1B, 0},    {18001, 1201, 0x3F, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0x3F, 0}, {12, 4, 0x09, 255}, {12, 4, 0x09, 1},
      {12, 4, 0x08, 0},         {12, 4, 0x01, 0},
  };
  for (const Case& k : kCases) {
    Bytes in(1 + qelfuzz::LiveLayout::kSegments, 0);
    in[0] = static_cast<std::uint8_t>(k.segments);
    in[1] = k.k0Size;
    // One patch: the two counters at the start of KEYLIST0.
    in.push_back(0);
    in.insert(in.end(), {0, 0, 0, 0, 8});
    std::uint8_t counts[8];
    qel::PutLE32(counts, k.frames);
    qel::PutLE32(counts + 4, k.keys);
    in.insert(in.end(), counts, counts + 8);
    EXPECT_EQ(c.Run(in.data(), in.size()), "")
        << "frames " << k.frames << " keys " << k.keys << " segments " << k.segments;
  }
}

// qelavi must never die on a file: every command ends with its exit code
// (0, or 1 for a file it refuses or finds damaged), never by a signal.
void ExpectQelaviSurvives(const Input& in, const std::string& path) {
  qeltest::WriteFileBytes(path, in.bytes);
  for (const char* cmd : {"info", "info --json", "verify", "verify --require-mark",
                          "repair --dry-run"}) {
    std::string out;
    const int rc = qeltest::RunCommand(kTool + " " + cmd + " " + qeltest::ShellQuote(path) +
                                       " >/dev/null", &out);
    EXPECT_TRUE(rc == 0 || rc == 1) << in.name << ": qelavi " << cmd << " exited " << rc << "\n"
                                    << out;
  }
}

// A repair that reports success leaves a recording that verifies, and that a
// second repair finds closed already. True when the repair succeeded.
bool ExpectRepairVerifies(const Input& in, const std::string& path) {
  const std::string q = qeltest::ShellQuote(path);
  qeltest::WriteFileBytes(path, in.bytes);
  std::string out;
  const int rc = qeltest::RunCommand(kTool + " repair " + q, &out);
  EXPECT_TRUE(rc == 0 || rc == 1) << in.name << ": repair exited " << rc << "\n" << out;
  if (rc != 0) return false;
  std::string verify, again;
  EXPECT_EQ(qeltest::RunCommand(kTool + " verify " + q, &verify), 0)
      << in.name << ": repair said\n" << out << "verify says\n" << verify;
  EXPECT_EQ(qeltest::RunCommand(kTool + " repair " + q, &again), 0)
      << in.name << ": a second repair says\n" << again;
  return true;
}

TEST_F(FuzzRegressionTest, QelaviSurvivesEverySavedInput) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  const std::vector<Input> inputs = QelaviInputs();
  ASSERT_FALSE(inputs.empty());
  for (const Input& in : inputs) ExpectQelaviSurvives(in, Path("input.avi"));
}

TEST_F(FuzzRegressionTest, QelaviRepairThatSucceedsLeavesAFileThatVerifies) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  int repaired = 0;
  for (const Input& in : QelaviInputs())
    if (ExpectRepairVerifies(in, Path("input.avi"))) ++repaired;
  EXPECT_GT(repaired, 0);
}

// A WAV file whose start-time record holds bytes that are not UTF-8: info
// --json once died on the JSON library's exception.
TEST_F(FuzzRegressionTest, QelaviInfoJsonOfAStartTimeThatIsNotUtf8) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  const Bytes b = qeltest::ReadFileBytes(QEL_SOURCE_DIR
                                     "/fuzz/regressions/qelavi_parse/info_json_start_time_not_utf8.wav");
  ASSERT_FALSE(b.empty());
  const std::string path = Path("start.wav");
  qeltest::WriteFileBytes(path, b);
  std::string out;
  EXPECT_LE(qeltest::RunCommand(kTool + " info --json " + qeltest::ShellQuote(path), &out, false), 1);
  EXPECT_NE(out.find("\"start_time\""), std::string::npos) << out.substr(0, 2000);
}

// Never-closed recordings whose header is damaged (avih counts other streams
// than the header lists; the JUNK chunk is missing or of the wrong size):
// repair once reported success and left them inconsistent. It must refuse
// them, leaving the file as it was, or mend them so that they verify.
TEST_F(FuzzRegressionTest, QelaviRepairOfADamagedHeaderRefusesOrMendsIt) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  int checked = 0;
  for (const Input& in : QelaviInputs()) {
    if (in.name.find("/regressions/repair_") == std::string::npos) continue;
    const std::string path = Path("damaged.avi");
    if (!ExpectRepairVerifies(in, path)) {
      EXPECT_EQ(qeltest::ReadFileBytes(path), in.bytes) << in.name << ": a refused repair changed the file";
    }
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

// A finished recording whose RIFF size runs past the end of the file: the
// extra chunks are those that lie in the file (none here), not one empty
// chunk per 8 bytes up to the size the header claims. The claim found by the
// fuzzer was near 4 GiB, which made `info` take gigabytes of memory; here it
// is 8000 bytes, so a fault shows as 1000 listed chunks.
TEST_F(FuzzRegressionTest, QelaviListsNoExtraChunkPastTheEndOfTheFile) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  Bytes f = qeltest::ReadFileBytes(QEL_SOURCE_DIR "/fuzz/corpus/qelavi_parse/v2_plain.avi");
  ASSERT_GT(f.size(), 2048u);
  qel::PutLE32(&f[4], static_cast<DWORD>(f.size() - 8 + 8000));
  const std::string path = Path("riff_past_end.avi");
  qeltest::WriteFileBytes(path, f);
  std::string out;
  EXPECT_LE(qeltest::RunCommand(kTool + " info " + qeltest::ShellQuote(path), &out, false), 1);
  std::size_t extras = 0;
  for (std::size_t at = out.find("\n  extra"); at != std::string::npos; at = out.find("\n  extra", at + 1))
    ++extras;
  EXPECT_EQ(extras, 0u) << out.substr(0, 2000);
  EXPECT_NE(out.find("RIFF size says"), std::string::npos) << out.substr(0, 2000);
}

}  // namespace
