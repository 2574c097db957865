// record --input from sources that misbehave: a stream cut off mid-packet,
// garbage on stdin, a server that takes the connection and says nothing, a
// stream whose frame size changes. Each gives a clear line on stderr and, of
// what was received, recordings that verify and play.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/media_servers.h"
#include "support/test_env.h"
#include "support/tool_camera_test_util.h"

namespace {

using namespace cameratest;
using tooltest::kTool;

// Each test encodes short clips with ffmpeg into its own temporary directory, feeds them to the
// built recorder over a shell pipe, a redirect or a local socket, and judges the run from outside.
// The exit code and stderr show how the recorder reported the input, and stdout names the segment
// files. Those are then read back with ffprobe and ffmpeg. One test walks a table of bad sources,
// the other compares packet hashes across a change of frame size.
class ToolCameraHostileTest : public CameraToolTest {
 protected:
  // One second at 25 frames per second gives 25 frames, with key frames at most 10 apart. codec
  // goes into the command unquoted so that it can carry several arguments.
  std::string Encode(const std::string& name, const std::string& size, const std::string& codec) {
    const std::string p = Path(name);
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                         ":rate=25 -t 1 " + codec + " -g 10 -f mpegts " + ShellQuote(p)),
              0);
    return p;
  }
};

TEST_F(ToolCameraHostileTest, EachSourceGivesALineAndWhatWasReceived) {
  const std::string small = Encode("small.ts", "320x240", "-c:v libx264");
  const std::string big = Encode("big.ts", "640x480", "-c:v libx264");
  // TS packets are 188 bytes, so half a whole number of them is a multiple of 94, and adding 57
  // leaves a remainder of 57 or 151, never 0. For 10 packets, 940 + 57 = 997 cuts 57 bytes into
  // the sixth.
  const std::uint64_t half = qeltest::FileLength(small) / 2 + 57;  // inside a TS packet
  qeltest::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  struct Case {
    const char* name;
    // A shell prefix ending in a pipe; empty selects the silent server instead of stdin.
    std::string command;  // qelavi record OUT ... ; stdin and args
    // The shell reports the status of a pipeline's last command, which is the recorder.
    int exit;
    std::string line;     // on stderr
    std::vector<std::string> sizes;  // of the segments written
  };
  // The leading 'x' of the garbage fixes its first byte, so the random data cannot open with the
  // TS sync byte 0x47.
  const Case cases[] = {
      {"truncated stream", "head -c " + std::to_string(half) + " " + ShellQuote(small) + " | ",
       0, "standard input: the input ended", {"320x240"}},
      {"garbage on stdin", "(printf 'x'; head -c 200000 /dev/urandom) | ", 1,
       "qelavi: record: standard input: ", {}},
      {"size changes mid-way", "cat " + ShellQuote(small) + " " + ShellQuote(big) + " | ", 0,
       "the frames changed size from 320x240 to 640x480; a new segment starts",
       {"320x240", "640x480"}},
      {"a server that sends nothing", "", 1,
       "tcp://127.0.0.1:" + std::to_string(silent.port()) + ": no answer within 1 s; reconnecting in 1 s",
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new output name per case keeps the later check for a missing file independent of earlier
    // cases; err.txt is overwritten each time.
    const std::string out = Path("c" + std::to_string(++n) + ".avi"), err = Path("err.txt");
    // With a 1 s timeout and a 1 s pause, the second attempt comes at about 2 s, inside the 3 s
    // duration.
    const std::string input = c.command.empty()
                                  ? "tcp://127.0.0.1:" + std::to_string(silent.port()) +
                                        " --timeout 1 --duration 3"
                                  : "-";
    std::string stdoutText;
    EXPECT_EQ(RunCommand(c.command + ShellQuote(kTool) + " record " + ShellQuote(out) +
                             " --input " + input + " 2>" + ShellQuote(err),
                         &stdoutText, false),
              c.exit)
        << c.name << ": " << Text(err);
    const std::string e = Text(err);
    EXPECT_NE(e.find(c.line), std::string::npos) << c.name << ": " << e;
    const std::vector<std::string> segs = Segments(stdoutText);
    // Fatal, because the loop below indexes c.sizes by segment.
    ASSERT_EQ(segs.size(), c.sizes.size()) << c.name << ": " << stdoutText << e;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string v;
      EXPECT_EQ(tooltest::Tool("verify --allow-no-mark " + ShellQuote(segs[i]), &v), 0)
          << c.name << ": " << v;
      std::string probe;
      RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
                 "csv=s=x:p=0 " + ShellQuote(segs[i]), &probe, false);
      EXPECT_EQ(probe, c.sizes[i] + "\n") << c.name;
      EXPECT_GT(VideoHashes(segs[i]).size(), 0u) << c.name;
      EXPECT_TRUE(VideoKeys(segs[i]).at(0)) << c.name;
    }
    if (segs.empty()) EXPECT_FALSE(qeltest::FileExists(out)) << c.name;
    std::istringstream lines(e);
    // rfind from position 0 can match only at the start of the line, so this is a prefix test.
    for (std::string l; std::getline(lines, l);)
      EXPECT_EQ(l.rfind("qelavi: record: ", 0), 0u) << c.name << ": " << l;
  }
  EXPECT_GE(silent.accepted(), 2);  // the silent server was tried again
}

// The segments of a size change hold exactly the packets ffmpeg reads from
// the joined stream, split where the size changes.
TEST_F(ToolCameraHostileTest, SizeChangeKeepsEveryPacketOfBothStreams) {
  const std::string small = Encode("small.ts", "320x240", "-c:v libx265 -x265-params log-level=error:open-gop=0");
  const std::string big = Encode("big.ts", "640x480", "-c:v libx265 -x265-params log-level=error:open-gop=0");
  const std::string joined = Path("joined.ts");
  // Transport streams have no file-wide header, so joining the bytes gives one readable stream.
  ASSERT_EQ(RunCommand("cat " + ShellQuote(small) + " " + ShellQuote(big) + " > " + ShellQuote(joined)), 0);
  std::string out;
  ASSERT_EQ(RunCommand(ShellQuote(kTool) + " record " + ShellQuote(Path("s.avi")) + " --input - < " +
                           ShellQuote(joined) + " 2>/dev/null",
                       &out, false),
            0);
  const std::vector<std::string> segs = Segments(out);
  ASSERT_EQ(segs.size(), 2u) << out;
  std::vector<std::string> recorded = VideoHashes(segs[0]);
  const std::vector<std::string> second = VideoHashes(segs[1]);
  // Pins the split to the end of the small clip; the joined comparison below would pass wherever
  // the split fell.
  EXPECT_EQ(recorded.size(), VideoHashes(small).size());
  recorded.insert(recorded.end(), second.begin(), second.end());
  EXPECT_EQ(recorded, VideoHashes(joined));
  for (const std::string& s : segs) EXPECT_EQ(DecodeErrors(s), "") << s;
}

}  // namespace
