// What qelavi says when something is off: plain ranges for bad numbers, a
// reason in every refusal, and a word about every guess it makes about its
// input (the frame rate of an MJPEG stream, an image size that changes).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using nlohmann::json;
using qeltest::RunCommand;
using qeltest::ShellQuote;

using tooltest::kTool;
using tooltest::Tool;

class ToolMessagesTest : public qeltest::QelTest {};

TEST_F(ToolMessagesTest, BadNumbersNameTheAllowedRangeInPlainNumbers) {
  struct Case {
    const char* args;
    const char* says;
  };
  // Two kinds of refusal are covered. Text that is not the wanted kind of number is quoted, as
  // 'abc' or '2.5'; a number outside the limits is repeated bare with "out of range". The message
  // names the long option even when the short one was typed, so -q is reported as --quality.
  const Case cases[] = {
      {"record x.avi -d 0", "record: --duration: 0 is out of range; give a number above 0"},
      {"record x.avi --camera -1",
       "record: --camera: -1 is out of range; give a whole number of 0 or more"},
      {"record x.avi --segment-seconds 0",
       "record: --segment-seconds: 0 is out of range; give a number above 0"},
      {"record x.avi -q abc",
       "record: --quality: 'abc' is not a whole number; give a whole number from 1 to 100"},
      {"record x.avi --rate 2000",
       "record: --rate: 2000 is out of range; give a number from 0.1 to 1000"},
      {"record x.avi --cameras 2.5",
       "record: --cameras: '2.5' is not a whole number; give a whole number from 1 to 16"},
      {"follow --camera -4",
       "follow: --camera: -4 is out of range; give a whole number of 0 or more"},
      {"follow x.avi --wait -1", "follow: --wait: -1 is out of range; give a number of 0 or more"},
      {"wav x.wav --sample-rate 10",
       "wav: --sample-rate: 10 is out of range; give a whole number from 1000 to 192000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    // Exit code 2 stands for bad arguments. Standard input comes from /dev/null so that a command
    // that wrongly went on to read it would meet the end of input at once and not hang the test.
    EXPECT_EQ(Tool(std::string(c.args) + " </dev/null", &out), 2) << out;
    EXPECT_EQ(out, std::string("qelavi: ") + c.says + "\n");
  }
  // The numbers must be checked before the output is opened, so a refused command leaves no file
  // behind.
  EXPECT_FALSE(qeltest::FileExists(Path("x.avi")));
}

TEST_F(ToolMessagesTest, DurationsPrintAsNumbers) {
  // 750 frames at half a frame a second: 1500 s.
  const std::string file = Path("slow.avi");
  std::string out;
  ASSERT_EQ(Tool("record " + ShellQuote(file) + " --rate 0.5 -n 750 --size 32x32", &out, false),
            0);
  // The comparison is of the start of the line: 750 / 0.5 gives 1500 seconds, written with three
  // decimals and no exponent. What follows the last comma is left open.
  EXPECT_EQ(out.rfind(file + ": 750 frames, 1500.000 s, ", 0), 0u) << out;
}

TEST_F(ToolMessagesTest, FollowOfAWavFileSaysWhyNot) {
  const std::string wav = Path("tone.wav");
  std::string out;
  ASSERT_EQ(Tool("wav " + ShellQuote(wav) + " -d 1", &out), 0) << out;
  // The exit code is 1, not 2: the arguments are well formed and it is the file's content that is
  // refused.
  EXPECT_EQ(Tool("follow " + ShellQuote(wav) + " -o " + ShellQuote(Path("x.mjpeg")), &out), 1);
  EXPECT_EQ(out, "qelavi: follow: " + wav + ": a WAV file; follow plays AVI recordings\n");
}

TEST_F(ToolMessagesTest, AnMjpegStreamThatChangesSizeGoesOnInANewFile) {
  const std::string a = Path("a.mjpeg"), b = Path("b.mjpeg");
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 "
                       "-f mjpeg " + ShellQuote(a)), 0);
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 6 "
                       "-f mjpeg " + ShellQuote(b)), 0);
  // The rate is pasted into the command line as it stands, so an empty string leaves the option
  // out. The expected fps is then the tool's default of 30, although ffmpeg made the frames at 25.
  struct Case {
    const char* name;
    const char* rate;
    const char* says;  // first line on stderr
    double fps;
  };
  const Case cases[] = {
      {"given", "--rate 25", "", 25.0},
      {"assumed", "", "qelavi: record: an MJPEG stream carries no frame rate; recording at 30 fps "
                      "(--rate sets it)\n", 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path(std::string(c.name) + ".avi");
    const std::string second = Path(std::string(c.name) + "-0002.avi");
    std::string lines, err;
    // The stream is a, b, a, so the size changes at frame 10 and again at frame 10 + 6 = 16. The
    // shell reports the status of the last command in a pipe, which is the tool's. Standard error
    // goes to a file so that messages and summary lines can be compared apart.
    ASSERT_EQ(RunCommand("cat " + ShellQuote(a) + " " + ShellQuote(b) + " " + ShellQuote(a) +
                             " | " + ShellQuote(kTool) + " record --input - " + c.rate + " " +
                             ShellQuote(out) + " 2>" + ShellQuote(Path("err")),
                         &lines, false),
              0);
    RunCommand("cat " + ShellQuote(Path("err")), &err, false);
    const std::string change1 = "qelavi: record: the input's image size changed from 176x144 to "
                                "320x240 at frame 10; a new file starts there\n";
    const std::string change2 = "qelavi: record: the input's image size changed from 320x240 to "
                                "176x144 at frame 16; a new file starts there\n";
    // The whole text is compared, which fixes the order too: the word about the assumed rate comes
    // first, then the size changes. With --rate given, that first part is empty.
    EXPECT_EQ(err, c.says + change1 + change2);
    const std::string third = Path(std::string(c.name) + "-0003.avi");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    struct Want {
      std::string file;
      int frames, width, height;
    };
    // The first file keeps the plain name and the numbering starts at -0002. Going back to 176x144
    // opens a third file and does not resume the first.
    for (const Want& w : {Want{out, 10, 176, 144}, Want{second, 6, 320, 240},
                          Want{third, 10, 176, 144}}) {
      SCOPED_TRACE(w.file);
      json j = tooltest::InfoJson(w.file);
      EXPECT_EQ(j["frames"], w.frames);
      EXPECT_EQ(j["width"], w.width);
      EXPECT_EQ(j["height"], w.height);
      // The rate, given or assumed, must carry over to the files opened after a size change.
      EXPECT_DOUBLE_EQ(j["frame_rate"].get<double>(), c.fps);
      std::string v;
      EXPECT_EQ(Tool("verify " + ShellQuote(w.file), &v), 0) << v;
    }
  }
}

}  // namespace
