// qelavi on input that no camera or writer produces: an MJPEG stream whose
// image never ends, a directory where a file is expected, and file names
// that are not UTF-8. Each ends with a one-line error or with valid output,
// never with a crash or with memory that grows with the input.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using qeltest::RunCommand;
using qeltest::ShellQuote;

using tooltest::kTool;

// Runs cmd; *err gets what it wrote to stderr, stdout is dropped.
int RunForStderr(const std::string& cmd, std::string* err) {
  return RunCommand("{ " + cmd + "; } 2>&1 >/dev/null", err, false);
}

class ToolHostileInputTest : public qeltest::QelTest {};

// 300 MiB of entropy-coded data with no end marker, after two whole images:
// the two are recorded, the endless one is refused at 256 MiB.
TEST_F(ToolHostileInputTest, MjpegImageThatNeverEndsIsRefused) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  const std::string src = Path("src.avi"), out = Path("out.avi"), first = Path("first.jpg");
  std::string text;
  ASSERT_EQ(RunCommand(ShellQuote(kTool) + " record " + ShellQuote(src) + " --frames 1", &text), 0)
      << text;
  ASSERT_EQ(RunCommand(ShellQuote(kTool) + " snapshot " + ShellQuote(src) + " -o " +
                           ShellQuote(first), &text), 0) << text;
  const std::string endless = "printf '\\377\\330\\377\\332\\000\\002'; head -c 300M /dev/zero";

  std::string err;
  EXPECT_EQ(RunForStderr("(" + endless + ") | " + ShellQuote(kTool) + " record " +
                             ShellQuote(out) + " --input -", &err), 1);
  EXPECT_NE(err.find("runs past 256 MiB without its end marker"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  std::string lines;
  EXPECT_EQ(RunCommand("(cat " + ShellQuote(first) + " " + ShellQuote(first) + "; " + endless +
                           ") | " + ShellQuote(kTool) + " record " + ShellQuote(out) +
                           " --input - 2>&1", &lines), 0);
  EXPECT_NE(lines.find("runs past 256 MiB"), std::string::npos) << lines;
  std::string info;
  EXPECT_EQ(RunCommand(ShellQuote(kTool) + " info --json " + ShellQuote(out), &info, false), 0);
  const nlohmann::json j = nlohmann::json::parse(info, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << info;
  EXPECT_EQ(j["frames"], 2) << info;
  EXPECT_EQ(j["closed_cleanly"], true) << info;
}

TEST_F(ToolHostileInputTest, DirectoryIsNotReadAsAFile) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  for (const char* cmd : {"info", "info --json", "verify", "repair", "snapshot -o x.jpg"}) {
    std::string err;
    EXPECT_EQ(RunForStderr(ShellQuote(kTool) + " " + cmd + " " + ShellQuote(Dir()), &err), 1)
        << cmd;
    EXPECT_NE(err.find("a directory"), std::string::npos) << cmd << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << cmd << ": " << err;
  }
}

// A name that is not UTF-8 is shown with U+FFFD in JSON, which stays valid.
TEST_F(ToolHostileInputTest, JsonOfAFileNameThatIsNotUtf8StaysValid) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  const std::string path = Path("cam\xff\xfe.avi");
  std::string text;
  ASSERT_EQ(RunCommand(ShellQuote(kTool) + " record " + ShellQuote(path) + " --frames 2", &text), 0)
      << text;
  std::string json;
  EXPECT_EQ(RunCommand(ShellQuote(kTool) + " info --json " + ShellQuote(path), &json, false), 0);
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << json;
  EXPECT_NE(j["file"].get<std::string>().find("cam\xef\xbf\xbd\xef\xbf\xbd.avi"), std::string::npos)
      << json;
  EXPECT_EQ(j["frames"], 2);
}

}  // namespace
