// qelavi repair: a recording whose writer was killed with SIGKILL becomes a
// closed recording holding every frame that reached the disk; files it does
// not understand are refused and left exactly as they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using nlohmann::json;
using qeltest::Child;
using qeltest::ReadFileBytes;
using qeltest::RunCommand;
using qeltest::ShellQuote;
using qeltest::WriteFileBytes;

using tooltest::kTool;
using tooltest::LE32;
using tooltest::Tool;

struct OnDisk {
  std::size_t frames = 0;  // video chunk and private-data chunk both complete
  std::size_t end = 2048;  // end of the last complete frame's chunks (and what follows it)
  std::vector<std::vector<std::uint8_t>> video;
};

// What an interrupted recording holds: walks movi from 2048 chunk by chunk
// and counts the frames whose two chunks lie wholly inside the file.
OnDisk CompleteFrames(const std::vector<std::uint8_t>& f) {
  OnDisk d;
  std::size_t pos = 2048;
  std::size_t pendingVideo = 0;
  bool havePending = false;
  while (pos + 8 <= f.size()) {
    std::string id(f.begin() + static_cast<std::ptrdiff_t>(pos),
                   f.begin() + static_cast<std::ptrdiff_t>(pos + 4));
    std::size_t size = LE32(f, pos + 4);
    if (id.size() != 4 || id[0] != '0' || pos + 8 + size > f.size()) break;
    std::size_t next = pos + 8 + size + (size & 1);
    if (id == "00db" || id == "00dc") {
      pendingVideo = pos;
      havePending = true;
    } else if ((id == "01db" || id == "01dc") && havePending) {
      ++d.frames;
      std::size_t vsize = LE32(f, pendingVideo + 4);
      d.video.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(pendingVideo + 8),
                           f.begin() + static_cast<std::ptrdiff_t>(pendingVideo + 8 + vsize));
      havePending = false;
      d.end = next;
    } else if (!havePending) {
      d.end = next;  // audio or GPS chunk between frames
    }
    pos = next;
  }
  return d;
}

class ToolRepairTest : public qeltest::QelTest {};

using tooltest::WaitForLength;

TEST_F(ToolRepairTest, KilledWriterRepairsToEveryFrameOnDisk) {
  std::mt19937 rng(std::random_device{}());
  // Both writers; the older one has no GPS stream and no mark.
  const bool legacyRounds[] = {false, false, true};
  for (int round = 0; round < 3; ++round) {
    const bool legacy = legacyRounds[round];
    const unsigned delayMs = std::uniform_int_distribution<unsigned>(0, 700)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + (legacy ? " (legacy writer)" : "") +
                 ", killed " + std::to_string(delayMs) +
                 " ms after the first buffer reached the disk");
    const std::string file = Path("killed" + std::to_string(round) + ".avi");
    // Paced at 240 frames a second so the kill falls somewhere in the
    // first few buffers, at a moment nobody chose.
    std::vector<std::string> args = {kTool, "record", file, "--realtime", "--rate", "240", "-n",
                                     "100000", "--size", "160x120", "--audio", "-x",
                                     "LOST=queued chunks die with the writer"};
    if (legacy) {
      args.insert(args.end(), {"--writer", "legacy"});
    } else {
      args.insert(args.end(), {"--gps", "--mark"});
    }
    Child rec = Child::Spawn(args, "/dev/null", "/dev/null");
    ASSERT_TRUE(WaitForLength(file, 4096));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    rec.Kill(9);
    ASSERT_EQ(rec.Wait(), 128 + 9);

    const std::vector<std::uint8_t> before = ReadFileBytes(file);
    const OnDisk disk = CompleteFrames(before);
    ASSERT_GT(disk.frames, 0u);
    std::string out;
    ASSERT_EQ(Tool("info --json " + ShellQuote(file), &out, false), 0);
    json pre = json::parse(out);
    EXPECT_EQ(pre["state"], "unfinished");
    EXPECT_EQ(pre["frames"], disk.frames);

    ASSERT_EQ(Tool(std::string("repair ") + (legacy ? "" : "--mark ") + ShellQuote(file), &out), 0)
        << out;
    EXPECT_NE(out.find("kept      " + std::to_string(disk.frames) + " frames"), std::string::npos)
        << out;

    const std::vector<std::uint8_t> after = ReadFileBytes(file);
    // Every kept chunk is byte for byte what the writer wrote.
    ASSERT_GE(after.size(), disk.end);
    EXPECT_TRUE(std::equal(before.begin() + 2048, before.begin() + static_cast<std::ptrdiff_t>(disk.end),
                           after.begin() + 2048));
    EXPECT_EQ(std::string(after.begin() + static_cast<std::ptrdiff_t>(disk.end),
                          after.begin() + static_cast<std::ptrdiff_t>(disk.end + 4)),
              "idx1");

    EXPECT_EQ(Tool(std::string("verify ") + ShellQuote(file),
                   &out),
              0)
        << out;
    ASSERT_EQ(Tool("info --json " + ShellQuote(file), &out, false), 0);
    json post = json::parse(out);
    EXPECT_EQ(post["state"], "closed");
    EXPECT_EQ(post["frames"], disk.frames);
    EXPECT_EQ(post["gps_records"], legacy ? 0 : disk.frames);
    EXPECT_GT(post["audio_chunks"].get<int>(), 0);
    EXPECT_TRUE(post["problems"].empty()) << post["problems"].dump();

    std::string count;
    ASSERT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames -of csv=p=0 " + ShellQuote(file), &count, false),
              0)
        << count;
    EXPECT_EQ(count, std::to_string(disk.frames) + "\n");
    // The player gets the frames themselves, in order.
    std::string stream;
    ASSERT_EQ(Tool("follow " + ShellQuote(file), &stream, false), 0);
    std::vector<std::uint8_t> want;
    for (const auto& v : disk.video) want.insert(want.end(), v.begin(), v.end());
    EXPECT_EQ(std::vector<std::uint8_t>(stream.begin(), stream.end()), want);

    // A second repair finds nothing to do and changes nothing.
    ASSERT_EQ(Tool("repair " + ShellQuote(file), &out), 0) << out;
    EXPECT_NE(out.find("nothing to repair"), std::string::npos) << out;
    EXPECT_EQ(ReadFileBytes(file), after);
  }
}

TEST_F(ToolRepairTest, RefusesWhatItDoesNotUnderstandAndLeavesItAlone) {
  std::string out;
  ASSERT_EQ(Tool("record " + ShellQuote(Path("good.avi")) + " -n 5 --size 160x120", &out), 0);
  const std::vector<std::uint8_t> good = ReadFileBytes(Path("good.avi"));
  ASSERT_EQ(Tool("wav " + ShellQuote(Path("a.wav")) + " -d 0.2", &out), 0);
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 3 "
                       "-c:v mjpeg " + ShellQuote(Path("other.avi"))),
            0);

  std::mt19937 rng(1234);
  std::vector<std::uint8_t> garbage(5000);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> riffJunk = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'J', 'U', 'N', 'K'};
  riffJunk.resize(3000, 0);
  std::vector<std::uint8_t> shortHead(good.begin(), good.begin() + 1000);
  // An unfinished recording with a chunk in movi that belongs to no frame.
  std::vector<std::uint8_t> stray(good.begin(), good.begin() + 12000);
  for (int i : {4, 5, 6, 7, 2040, 2041, 2042, 2043}) stray[static_cast<std::size_t>(i)] = 0;
  std::copy_n("01dc", 4, stray.begin() + 2048);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // empty: the file is already there
    const char* says;
  };
  const Case cases[] = {
      {"empty.avi", {}, "the file is empty"},
      {"garbage.avi", garbage, "not a RIFF file"},
      {"a.wav", {}, "a WAV file"},
      {"riffjunk.avi", riffJunk, "neither AVI nor WAVE"},
      {"other.avi", {}, "not a recording of this library"},
      {"short.avi", shortHead, "too short"},
      {"stray.avi", stray, "belongs to no frame"},
  };
  WriteFileBytes(Path("empty.avi"), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path(c.name);
    if (!c.bytes.empty()) WriteFileBytes(path, c.bytes);
    const std::vector<std::uint8_t> before = ReadFileBytes(path);
    EXPECT_EQ(Tool("repair " + ShellQuote(path), &out), 1) << out;
    EXPECT_EQ(out.rfind("qelavi: ", 0), 0u) << out;
    EXPECT_NE(out.find("not repairing"), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(ReadFileBytes(path), before);
  }
  // A recording closed by its writer is left as it is.
  EXPECT_EQ(Tool("repair " + ShellQuote(Path("good.avi")), &out), 0) << out;
  EXPECT_EQ(ReadFileBytes(Path("good.avi")), good);
}

TEST_F(ToolRepairTest, RefusesWhileTheWriterStillRecords) {
  const std::string file = Path("busy.avi");
  Child rec = tooltest::StartLongRecording(file);
  std::string out;
  // Neither the repair, nor its dry run, nor verify takes a growing file for
  // an interrupted one; each says so in one line and fails.
  for (const char* command : {"repair", "repair --dry-run", "verify"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Tool(std::string(command) + " " + ShellQuote(file), &out), 1) << out;
    EXPECT_NE(out.find("being recorded now"), std::string::npos) << out;
    EXPECT_EQ(out.find("would repair"), std::string::npos) << out;
    EXPECT_EQ(out.find("never closed"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  ASSERT_EQ(Tool("info --json " + ShellQuote(file), &out, false), 0);
  EXPECT_EQ(json::parse(out)["state"], "recording");
  // Ctrl-C ends the recording properly: the file is closed, not repaired.
  rec.Kill(2);
  EXPECT_EQ(rec.Wait(), 0);
  EXPECT_EQ(Tool("verify " + ShellQuote(file), &out), 0) << out;
}

}  // namespace

namespace {

TEST_F(ToolRepairTest, ARepairThatRunsOutOfRoomSaysSoAndCanRunAgain) {
  // An unfinished recording, left by a writer that ran out of room.
  const std::string file = Path("full.avi");
  const std::string q = ShellQuote(file);
  std::string out;
  ASSERT_EQ(RunCommand("trap '' XFSZ; prlimit --fsize=600000 -- " + ShellQuote(kTool) +
                       " record " + q + " -n 2000 --size 320x240 --audio", &out), 1) << out;
  ASSERT_EQ(Tool("info --json " + q, &out, false), 0);
  const json before = json::parse(out);
  ASSERT_EQ(before["state"], "unfinished");
  const std::vector<std::uint8_t> bytes = ReadFileBytes(file);

  // No room past the last frame: the index cannot be written.
  const std::string limit = std::to_string(before["movi_end"].get<std::uint64_t>());
  std::string err;
  EXPECT_EQ(RunCommand("trap '' XFSZ; prlimit --fsize=" + limit + " -- " + ShellQuote(kTool) +
                       " repair " + q + " 2>" + ShellQuote(Path("err")), &out, false), 1);
  RunCommand("cat " + ShellQuote(Path("err")), &err, false);
  EXPECT_EQ(out, "") << "nothing is reported repaired before it is";
  EXPECT_EQ(err.rfind("qelavi: " + file + ": repair failed writing the index: disk full", 0), 0u)
      << err;
  EXPECT_NE(err.find("still unfinished, its " + std::to_string(before["frames"].get<int>()) +
                     " frames untouched; repair it again where there is room"),
            std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(ReadFileBytes(file), bytes);

  // With room, the same file repairs to every frame.
  ASSERT_EQ(Tool("repair " + q, &out), 0) << out;
  EXPECT_EQ(out.rfind(file + ": repaired\n", 0), 0u) << out;
  EXPECT_EQ(Tool("verify " + q, &out), 0) << out;
  ASSERT_EQ(Tool("info --json " + q, &out, false), 0);
  EXPECT_EQ(json::parse(out)["frames"], before["frames"]);
}

}  // namespace
