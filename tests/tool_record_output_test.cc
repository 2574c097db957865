// Where `qelavi record` writes, as a user meets it: an existing file is never
// deleted or replaced unless -y says so, a file another process records is
// never touched, segments go on after those already on the disk, and every
// failure names its cause while the summary counts only what is on disk.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using nlohmann::json;
using qeltest::Child;
using qeltest::FileExists;
using qeltest::ReadFileBytes;
using qeltest::RunCommand;
using qeltest::ShellQuote;

using tooltest::kTool;
using tooltest::Tool;

class ToolRecordOutputTest : public qeltest::QelTest {
 protected:
  static std::size_t Lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST_F(ToolRecordOutputTest, AnExistingFileIsRefusedUnlessOverwriteIsGiven) {
  const std::string file = Path("same.avi");
  std::string out;
  ASSERT_EQ(Tool("record " + ShellQuote(file) + " -n 20 --size 160x120", &out), 0) << out;
  const std::vector<std::uint8_t> first = ReadFileBytes(file);
  for (const char* args : {"-n 5", "-n 5 --writer legacy", "-n 5 --audio --gps --mark"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Tool("record " + ShellQuote(file) + " " + args, &out), 1) << out;
    EXPECT_EQ(out, "qelavi: record: " + file + " exists; give -y (--overwrite) to replace it\n");
    EXPECT_EQ(ReadFileBytes(file), first);
  }
  for (const char* flag : {"-y", "--overwrite"}) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(Tool("record " + ShellQuote(file) + " -n 7 --size 160x120 " + flag, &out), 0) << out;
    EXPECT_EQ(tooltest::InfoJson(file)["frames"], 7);
    EXPECT_EQ(Tool("verify " + ShellQuote(file), &out), 0) << out;
  }
}

TEST_F(ToolRecordOutputTest, AFileAnotherProcessRecordsIsNeverTouched) {
  // Two recorders of one name: the second is refused, with -y too, and the
  // first one's recording closes whole.
  const std::string file = Path("busy.avi");
  Child first = tooltest::StartLongRecording(file);
  std::string out;
  for (const char* flag : {"", "-y"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(Tool("record " + ShellQuote(file) + " -n 5 --size 160x120 " + flag, &out), 1)
        << out;
    EXPECT_EQ(out, "qelavi: record: cannot record to " + file +
                       ": being recorded by another process\n");
  }
  first.Kill(2);
  ASSERT_EQ(first.Wait(), 0);
  EXPECT_EQ(Tool("verify " + ShellQuote(file), &out), 0) << out;
  EXPECT_GT(tooltest::InfoJson(file)["frames"].get<int>(), 5);
}

TEST_F(ToolRecordOutputTest, SegmentsGoOnAfterTheHighestOnDisk) {
  struct Case {
    const char* name;
    const char* args;
    std::vector<std::string> firstRun, secondRun;
  };
  const Case cases[] = {
      {"cam", "-n 30 --rate 20 --segment-seconds 1",
       {"cam-0001.avi", "cam-0002.avi"}, {"cam-0003.avi", "cam-0004.avi"}},
      {"two", "-n 10 --rate 20 --segment-seconds 1 --cameras 2 --camera 4",
       {"two-cam4-0001.avi", "two-cam5-0001.avi"}, {"two-cam4-0002.avi", "two-cam5-0002.avi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = Path(std::string(c.name) + ".avi");
    std::string out;
    ASSERT_EQ(Tool("record " + ShellQuote(base) + " --size 160x120 " + c.args, &out, false), 0);
    std::vector<std::vector<std::uint8_t>> before;
    for (const std::string& f : c.firstRun) {
      ASSERT_TRUE(FileExists(Path(f))) << f << "\n" << out;
      before.push_back(ReadFileBytes(Path(f)));
    }
    ASSERT_EQ(Tool("record " + ShellQuote(base) + " --size 160x120 " + c.args, &out, false), 0);
    EXPECT_EQ(Lines(out), c.secondRun.size()) << out;
    for (const std::string& f : c.secondRun) {
      EXPECT_NE(out.find(Path(f) + ": "), std::string::npos) << out;
      std::string v;
      EXPECT_EQ(Tool("verify " + ShellQuote(Path(f)), &v), 0) << v;
    }
    for (std::size_t i = 0; i < c.firstRun.size(); ++i)
      EXPECT_EQ(ReadFileBytes(Path(c.firstRun[i])), before[i]) << c.firstRun[i];
  }
  // A gap in the numbers: the next run starts after the highest, whatever
  // lies below it.
  std::string out;
  ASSERT_EQ(RunCommand("cp " + ShellQuote(Path("cam-0001.avi")) + " " +
                       ShellQuote(Path("cam-0011.avi"))), 0);
  ASSERT_EQ(Tool("record " + ShellQuote(Path("cam.avi")) +
                 " --size 160x120 -n 5 --rate 20 --segment-seconds 1", &out, false), 0);
  EXPECT_EQ(out.rfind(Path("cam-0012.avi") + ": 5 frames", 0), 0u) << out;
}

TEST_F(ToolRecordOutputTest, ADirectoryIsNoOutputFile) {
  ASSERT_EQ(RunCommand("mkdir " + ShellQuote(Path("d"))), 0);
  for (const std::string& out : {Path("d"), Path("d") + "/"}) {
    SCOPED_TRACE(out);
    std::string text;
    EXPECT_EQ(Tool("record " + ShellQuote(out) + " -n 3", &text), 1) << text;
    EXPECT_NE(text.find("is a directory"), std::string::npos) << text;
    EXPECT_EQ(Lines(text), 1u) << text;
  }
  EXPECT_FALSE(FileExists(Path("d/.avi")));
  EXPECT_FALSE(FileExists(Path("d.avi")));
}

TEST_F(ToolRecordOutputTest, AFileThatCannotBeOpenedSaysWhy) {
  ASSERT_EQ(RunCommand("mkdir " + ShellQuote(Path("locked"))), 0);
  // Root passes every permission check: the tool then runs as nobody, who may
  // not write here either.
  std::string asOther;
  std::string who;
  RunCommand("id -u", &who, false);
  if (who == "0\n") asOther = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  else ASSERT_EQ(RunCommand("chmod 0500 " + ShellQuote(Path("locked"))), 0);
  // 260 characters with the directory: one more than the library's paths hold.
  const std::string longName = std::string(260 - Dir().size() - 1 - 4, 'n') + ".avi";
  struct Case {
    const char* name;
    std::string prefix, file, cause;
  };
  const Case cases[] = {
      {"permission", asOther, Path("locked/x.avi"), "permission denied"},
      {"no directory", "", Path("missing/x.avi"), "no such directory"},
      {"long path", "", Path(longName), "path longer than 259 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(RunCommand(c.prefix + ShellQuote(kTool) + " record " + ShellQuote(c.file) + " -n 3",
                         &out),
              1)
        << out;
    EXPECT_EQ(out.rfind("qelavi: record: cannot record to " + c.file + ": " + c.cause, 0), 0u)
        << out;
    EXPECT_EQ(Lines(out), 1u) << out;
    EXPECT_FALSE(FileExists(c.file));
  }
  RunCommand("chmod 0700 " + ShellQuote(Path("locked")));
}

TEST_F(ToolRecordOutputTest, ADiskFullStopsWithItsCauseAndCountsOnlyWhatIsOnDisk) {
  // A file-size limit refuses writes as a full disk does; the recording
  // stops at the first buffer that does not fit.
  const std::string file = Path("full.avi");
  std::string out, err;
  const std::string cmd = "trap '' XFSZ; prlimit --fsize=600000 -- " + ShellQuote(kTool) +
                          " record " + ShellQuote(file) + " -n 2000 --size 320x240";
  EXPECT_EQ(RunCommand(cmd + " 2>" + ShellQuote(Path("err")), &out, false), 1) << out;
  RunCommand("cat " + ShellQuote(Path("err")), &err, false);
  json j = tooltest::InfoJson(file);
  const int onDisk = j["frames"];
  ASSERT_GT(onDisk, 0);
  EXPECT_NE(j["state"], "closed");
  // stdout: the file's line, counting the frames on disk.
  EXPECT_EQ(out.rfind(file + ": " + std::to_string(onDisk) + " frames, ", 0), 0u) << out;
  EXPECT_NE(out.find("unfinished: 'qelavi repair " + file + "' finishes it"), std::string::npos)
      << out;
  // stderr: the frame the writer failed on, and why.
  const std::string head = "qelavi: record: writing frame ";
  ASSERT_EQ(err.rfind(head, 0), 0u) << err;
  EXPECT_GT(std::stoi(err.substr(head.size())), onDisk) << err;
  EXPECT_NE(err.find(" to " + file + " failed: disk full"), std::string::npos) << err;
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_EQ(Tool("repair " + ShellQuote(file), &out), 0) << out;
  EXPECT_EQ(tooltest::InfoJson(file)["frames"], onDisk);
}

}  // namespace
