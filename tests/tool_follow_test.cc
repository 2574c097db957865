// qelavi follow while qelavi record writes in real time, in another process:
// every frame arrives, in order, across the change to the next segment file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/share_helpers.h"
#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using qeltest::Child;
using qeltest::ReadFileBytes;
using qeltest::RunCommand;
using qeltest::ShellQuote;

using tooltest::kTool;
using tooltest::VideoPayloads;

class ToolFollowTest : public qeltest::QelTest {};

TEST_F(ToolFollowTest, FollowsACameraAcrossSegmentsFrameByFrame) {
  // Two segments of 150 frames of about 18 KB each: each segment is larger
  // than the writer's staging buffer (at most 2 MiB), so its frames are
  // published live and its camera record appears before it ends.
  const std::string base = Path("cam.avi");
  Child rec = Child::Spawn({kTool, "record", base, "--camera", "7", "--realtime", "--rate", "120",
                            "--segment-seconds", "1.25", "-n", "300", "--size", "640x480", "-q",
                            "95", "--gps"},
                           Path("record.out"), Path("record.err"));
  std::string out;
  int rc = RunCommand(ShellQuote(kTool) + " follow --camera 7 -D " + ShellQuote(Path("frames")) +
                          " -n 300 --wait 120 --idle 120",
                      &out);
  ASSERT_EQ(rec.Wait(), 0) << std::string(ReadFileBytes(Path("record.err")).begin(),
                                          ReadFileBytes(Path("record.err")).end());
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("300 frames"), std::string::npos) << out;
  EXPECT_NE(out.find("from 2 recordings"), std::string::npos) << out;
  // Some of them came through the live reader while the files grew.
  unsigned long long total = 0, live = 0, fromFile = 0;
  std::size_t at = out.find(": ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at + 2, "%llu frames (%llu live, %llu from the file)", &total,
                        &live, &fromFile),
            3)
      << out;
  EXPECT_GT(live, 0u) << out;
  EXPECT_EQ(live + fromFile, 300u);

  std::vector<std::vector<std::uint8_t>> want = VideoPayloads(ReadFileBytes(Path("cam-0001.avi")));
  ASSERT_EQ(want.size(), 150u);
  for (auto& p : VideoPayloads(ReadFileBytes(Path("cam-0002.avi")))) want.push_back(std::move(p));
  ASSERT_EQ(want.size(), 300u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frames/frame-%06zu.jpg", i);
    ASSERT_EQ(ReadFileBytes(Path(name)), want[i]) << "frame " << i;
  }
  EXPECT_FALSE(qeltest::FileExists(Path("frames/frame-000300.jpg")));
}

TEST_F(ToolFollowTest, FollowsAPathToStdoutWithoutLiveSharing) {
  // No camera number: the writer publishes no live index, and follow reads
  // the growing file itself until the writer closes it.
  const std::string file = Path("plain.avi");
  Child rec = Child::Spawn({kTool, "record", file, "--realtime", "--rate", "60", "-n", "90",
                            "--size", "320x240", "--audio"},
                           Path("record.out"), Path("record.err"));
  // Start following once the writer's first buffer is on disk. The writer
  // creates the file and only then takes its lock, so a follower that came
  // as soon as the file appeared could find it unlocked and empty; it holds
  // the lock before it writes a byte and until it closes the file.
  for (int i = 0; i < 12000 && qeltest::FileLength(file) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(qeltest::FileLength(file), 0u);
  std::string stream;
  int rc = RunCommand(ShellQuote(kTool) + " follow " + ShellQuote(file), &stream, false);
  ASSERT_EQ(rec.Wait(), 0);
  ASSERT_EQ(rc, 0);
  std::vector<std::uint8_t> want;
  auto payloads = VideoPayloads(ReadFileBytes(file));
  ASSERT_EQ(payloads.size(), 90u);
  for (const auto& p : payloads) want.insert(want.end(), p.begin(), p.end());
  EXPECT_EQ(std::vector<std::uint8_t>(stream.begin(), stream.end()), want);
}

TEST_F(ToolFollowTest, NowStartsAtTheNewestFrame) {
  const std::string file = Path("now.avi");
  // About 6.5 MB, several staging buffers even on a disk with 4096-byte sectors.
  Child rec = Child::Spawn({kTool, "record", file, "--camera", "4", "--realtime", "--rate", "180",
                            "-n", "360", "--size", "640x480", "-q", "95"},
                           Path("record.out"), Path("record.err"));
  // The writer publishes a buffer's frames right after writing it, so once
  // a second buffer is on disk the live index holds all of the first.
  std::uint64_t firstBuffer = 0;
  for (int i = 0; i < 12000 && (firstBuffer = qeltest::FileLength(file)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(firstBuffer, 0u);
  for (int i = 0; i < 12000 && qeltest::FileLength(file) == firstBuffer; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(qeltest::FileLength(file), firstBuffer);
  std::string out;
  int rc = RunCommand(ShellQuote(kTool) + " follow --camera 4 --now -n 5 -D " +
                          ShellQuote(Path("frames")),
                      &out);
  ASSERT_EQ(rec.Wait(), 0);
  ASSERT_EQ(rc, 0) << out;
  auto payloads = VideoPayloads(ReadFileBytes(file));
  ASSERT_EQ(payloads.size(), 360u);
  std::vector<std::uint8_t> first = ReadFileBytes(Path("frames/frame-000000.jpg"));
  std::size_t k = 0;
  while (k < payloads.size() && payloads[k] != first) ++k;
  ASSERT_LT(k, payloads.size() - 4);
  EXPECT_GT(k, 0u);  // not the first frame of the recording
  for (std::size_t i = 1; i < 5; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frames/frame-%06zu.jpg", i);
    EXPECT_EQ(ReadFileBytes(Path(name)), payloads[k + i]) << "frame " << i;
  }
}

TEST_F(ToolFollowTest, CameraThatDoesNotRecord) {
  std::string out;
  EXPECT_EQ(RunCommand(ShellQuote(kTool) + " follow --camera 9 --wait 0 -D " +
                           ShellQuote(Path("f")),
                       &out),
            1);
  EXPECT_EQ(out, "qelavi: follow: camera 9 is not recording\n");
}

// A viewer account outside the recorder's sharing group is told that it
// lacks the permission, not that nothing is recorded.
TEST_F(ToolFollowTest, AViewerWithoutPermissionIsToldSo) {
  qeltest::OpenDirectoryToAll(Dir());
  const std::string path = Path("grouped.avi");
  qeltest::Pipe said, go;
  Child recorder = Child::Fork([&]() -> int {
    qeltest::SetEnvVar("QEL_OBJECT_GROUP", "users");
    qeltest::FaultEnv env;
    env.SetSectorSize(16);
    sharetest::Recorder rec(3);
    if (!rec.Open(path, false)) return 2;
    for (int i = 0; i < 60; ++i)
      if (!rec.Frame(true, 400, 4)) return 3;
    said.Send();
    char c;
    go.Receive(&c, 120000);
    rec.w().CloseFile();
    return 0;
  });
  char c;
  ASSERT_TRUE(said.Receive(&c));
  const std::string outFile = Path("viewer.out");
  Child viewer = Child::Fork([&]() -> int {
    qeltest::SetEnvVar("QEL_OBJECT_GROUP", "users");
    if (!qeltest::SwitchUser(4444, 4444)) return 9;
    std::string out;
    const int rc = RunCommand(ShellQuote(kTool) + " follow " + ShellQuote(path) + " -D " +
                                  ShellQuote(Path("v")),
                              &out);
    qeltest::WriteFileBytes(outFile, std::vector<std::uint8_t>(out.begin(), out.end()));
    return rc;
  });
  EXPECT_EQ(viewer.Wait(), 1);
  const auto out = ReadFileBytes(outFile);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "qelavi: follow: " + path +
                ": permission denied on the recording's live objects (the recorder and this "
                "account need a common QEL_OBJECT_GROUP)\n");
  go.Send();
  EXPECT_EQ(recorder.Wait(), 0);
}

}  // namespace
