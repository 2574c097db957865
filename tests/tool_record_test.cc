// qelavi used like a person uses it: record, then info, verify, ffprobe and
// sox read the result; verify notices damage; WAV files from both audio
// writers; bad arguments; output that pipes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using nlohmann::json;
using qeltest::FindProgram;
using qeltest::ReadFileBytes;
using qeltest::RunCommand;
using qeltest::ShellQuote;
using qeltest::WriteFileBytes;

using tooltest::Id;
using tooltest::kTool;
using tooltest::LE32;
using tooltest::Tool;
using tooltest::VideoPayloads;

class ToolTest : public qeltest::QelTest {
 protected:
  // Only standard output is parsed, so a warning on stderr cannot spoil the JSON. Text that does
  // not parse gives a discarded value and no exception from the parser.
  json Info(const std::string& file) {
    std::string out;
    EXPECT_EQ(Tool("info --json " + ShellQuote(file), &out, false), 0) << out;
    return json::parse(out, nullptr, false);
  }
  // Frames ffprobe decodes from the video stream, or -1. Only stdout is
  // read: while it probes the GPS stream ffprobe may guess a codec for its
  // text and complain about it on stderr, which says nothing of the video.
  long FfprobeFrames(const std::string& file) {
    std::string out;
    int rc = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                        "stream=nb_read_frames -of csv=p=0 " + ShellQuote(file), &out, false);
    // Anything but digits and newlines means that ffprobe printed something other than the count.
    // The failure is recorded without ending the test, and -1 then differs from any real count the
    // caller compares it with.
    if (rc != 0 || out.find_first_not_of("0123456789\n") != std::string::npos) {
      ADD_FAILURE() << "ffprobe " << file << ": " << out;
      return -1;
    }
    return std::stol(out);
  }
};

// One run of record and what it must leave on disk. The entries of files and frames belong
// together by position, so both lists need the same length.
struct RecordCase {
  const char* name;
  const char* args;
  std::vector<std::string> files;  // relative to the test directory
  std::vector<int> frames;         // per file
  // Distance between key frames; it must agree with the -k option in args, and 1 makes every frame
  // a key frame.
  int keyInterval;
  bool audio, gps, mark;
  std::vector<std::string> extraIds;
};

TEST_F(ToolTest, RecordThenInfoVerifyAndFfprobeAgree) {
  // The segments case shows how the frame counts arise: at 20 frames a second, one-second segments
  // hold 20 frames, so 50 frames split into 20, 20 and 10. With two cameras, -n counts for each
  // camera, giving 12 and 12.
  const RecordCase cases[] = {
      {"plain", "-n 45 --size 160x120", {"plain.avi"}, {45}, 1, false, false, false, {}},
      {"every stream", "-n 301 --size 160x120 --audio --gps --mark -x NOTE=hello -x ODD1=abc -k 7",
       {"every stream.avi"}, {301}, 7, true, true, true, {"NOTE", "ODD1"}},
      {"legacy", "--writer legacy -n 30 --size 160x120 --audio -x ABCD=1", {"legacy.avi"}, {30},
       1, true, false, false, {"ABCD"}},
      {"segments", "-n 50 --rate 20 --segment-seconds 1 --size 160x120 --gps --mark",
       {"segments-0001.avi", "segments-0002.avi", "segments-0003.avi"}, {20, 20, 10}, 1, false,
       true, true, {}},
      {"cameras", "--cameras 2 -n 12 --size 160x120 --audio",
       {"cameras-cam0.avi", "cameras-cam1.avi"}, {12, 12}, 1, true, false, false, {}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The output name comes from the case name, so a case's files entries must start with that
    // name. The space in "every stream" also tests a path that needs quoting.
    std::string base = Path(std::string(c.name) + ".avi");
    std::string out;
    ASSERT_EQ(Tool("record " + ShellQuote(base) + " " + c.args, &out, false), 0) << out;
    // On a pipe, record prints one line per file written and nothing else.
    EXPECT_EQ(out.find('\r'), std::string::npos);
    ASSERT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), c.files.size())
        << out;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      std::string file = Path(c.files[i]);
      SCOPED_TRACE(file);
      EXPECT_NE(out.find(file + ": " + std::to_string(c.frames[i]) + " frames"),
                std::string::npos)
          << out;
      json j = Info(file);
      // Unparsable output ends the test here, before the fields are indexed.
      ASSERT_TRUE(j.is_object());
      EXPECT_EQ(j["state"], "closed");
      EXPECT_EQ(j["frames"], c.frames[i]);
      // Frame 0 is a key frame, so the division rounds up. For 301 frames and an interval of 7 it
      // gives 307 / 7 = 43, the frames 0, 7 and so on to 294.
      EXPECT_EQ(j["key_frames"], (c.frames[i] + c.keyInterval - 1) / c.keyInterval);
      EXPECT_EQ(j["audio_chunks"], c.audio ? c.frames[i] : 0);
      EXPECT_EQ(j["gps_records"], c.gps ? c.frames[i] : 0);
      // Two streams are there in every case; the flags add one each as 0 or 1, so the case with
      // audio and GPS has four.
      EXPECT_EQ(j["streams"].size(), 2u + c.audio + c.gps);
      // Each frame has two index entries, one for its image and one for its private data, plus one
      // for each optional stream. With audio and GPS, 301 frames give 602 + 602 = 1204 entries.
      EXPECT_EQ(j["idx1"]["entries"], 2 * c.frames[i] + (c.audio + c.gps) * c.frames[i]);
      std::vector<std::string> ids;
      for (const json& e : j["extra_chunks"]) ids.push_back(e["id"]);
      // The lists are compared in order, so the extra chunks must appear as they were given on the
      // command line.
      EXPECT_EQ(ids, c.extraIds);
      if (c.mark) {
        EXPECT_EQ(j["trailer"]["type"], "mark");
        EXPECT_EQ(j["trailer"]["mark"]["frames_accounted"], c.frames[i]);
        // There is one record for each 300 frames begun: 301 frames give 600 / 300 = 2, and a
        // segment of 20 gives 319 / 300 = 1.
        EXPECT_EQ(j["trailer"]["mark"]["records"], (c.frames[i] + 299) / 300);
      } else {
        EXPECT_TRUE(j["trailer"].is_null());
      }
      EXPECT_TRUE(j["problems"].empty()) << j["problems"].dump();
      std::string v;
      // Without the mark the recording is still whole: "mark none" holds,
      // unless the caller requires the mark.
      EXPECT_EQ(Tool("verify " + ShellQuote(file), &v), 0) << v;
      EXPECT_NE(v.find(c.mark ? ": mark    ok  " : ": mark    none  recorded without the mark"),
                std::string::npos) << v;
      // The same file is checked twice: a missing mark passes a plain verify but fails once the
      // mark is required.
      EXPECT_EQ(Tool("verify --require-mark " + ShellQuote(file), &v), c.mark ? 0 : 1) << v;
      EXPECT_EQ(FfprobeFrames(file), c.frames[i]);
      if (c.audio) {
        // The audio stream by its number (see AudioStreamIndex).
        const int audioStream = tooltest::AudioStreamIndex(file);
        // The index becomes part of the ffprobe command below, so a negative one must stop the
        // test.
        ASSERT_GE(audioStream, 0) << j["streams"].dump();
        std::string a;
        RunCommand("ffprobe -v error -select_streams " + std::to_string(audioStream) +
                       " -show_entries stream=codec_type,codec_name -of csv=p=0 " +
                       ShellQuote(file),
                   &a, false);
        // ffprobe prints fields in its own order, codec name before type, whatever order the
        // command asks for.
        EXPECT_EQ(a, "pcm_s16le,audio\n");
      }
    }
  }
}

TEST_F(ToolTest, RecordsAnMjpegStreamImageForImage) {
  // ffmpeg's MJPEG stream, with bytes before and between that belong to no
  // image; the recording must hold exactly ffmpeg's images.
  std::string stream = Path("in.mjpeg");
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 "
                       "-f mjpeg " + ShellQuote(stream)), 0);
  std::vector<std::uint8_t> images = ReadFileBytes(stream);
  // The last two bytes put a 0xFF in front of the first image that does not begin one, since a
  // JPEG starts with FF D8. A reader that took a lone 0xFF for a start would go wrong here.
  const std::uint8_t junk[] = {'j', 'u', 'n', 'k', 0xFF, 0x00};
  std::vector<std::uint8_t> noisy(sizeof junk + images.size());
  std::copy(std::begin(junk), std::end(junk), noisy.begin());
  std::copy(images.begin(), images.end(), noisy.begin() + sizeof junk);
  WriteFileBytes(Path("noisy.mjpeg"), noisy);
  std::string out;
  ASSERT_EQ(RunCommand("cat " + ShellQuote(Path("noisy.mjpeg")) + " | " + ShellQuote(kTool) +
                       " record --input - --rate 25 " + ShellQuote(Path("in.avi")), &out), 0)
      << out;
  json j = Info(Path("in.avi"));
  EXPECT_EQ(j["frames"], 12);
  EXPECT_EQ(j["width"], 176);
  EXPECT_EQ(j["height"], 144);
  std::vector<std::uint8_t> joined;
  for (const auto& p : VideoPayloads(ReadFileBytes(Path("in.avi"))))
    joined.insert(joined.end(), p.begin(), p.end());
  // The payloads joined together must equal ffmpeg's stream byte for byte, which shows that the
  // junk was dropped and that the images were stored without being encoded again.
  EXPECT_EQ(joined, images);
  EXPECT_EQ(FfprobeFrames(Path("in.avi")), 12);

  // -n limits the frames taken from the stream.
  ASSERT_EQ(Tool("record -i " + ShellQuote(stream) + " -n 5 " + ShellQuote(Path("five.avi")), &out),
            0) << out;
  EXPECT_EQ(Info(Path("five.avi"))["frames"], 5);
}

TEST_F(ToolTest, VerifyNoticesDamage) {
  std::string good = Path("good.avi");
  std::string out;
  // The count of 301 is needed so that frame 300 exists. It begins a second record of the mark,
  // and the first damage below is aimed at it.
  ASSERT_EQ(Tool("record " + ShellQuote(good) + " -n 301 --size 160x120 --gps --mark", &out), 0)
      << out;
  ASSERT_EQ(Tool("verify " + ShellQuote(good), &out), 0) << out;
  const std::vector<std::uint8_t> bytes = ReadFileBytes(good);
  // The four bytes at 2040 are the size of the movi list, counted from 2044 where its data begins.
  // The sum is therefore the first byte after the list, where the index must start; the next line
  // confirms it.
  std::size_t idx = 2044 + LE32(bytes, 2040);
  ASSERT_EQ(Id(bytes, idx), "idx1");
  // An index begins with 8 bytes of id and size, followed by entries of 16 bytes: chunk id, flags
  // at +4, offset at +8 and size at +12.
  auto entry = [&](std::size_t i) { return idx + 8 + 16 * i; };
  // idx1 of frame pairs then GPS entries: entry 2n is frame n's video chunk.
  std::size_t frame300 = 2044 + LE32(bytes, entry(600) + 8);
  // Offsets in the index count from the "movi" id at 2044, so adding 2044 gives the chunk's place
  // in the file. Entry 598 is 2 * 299, the image of frame 299.
  std::size_t frame299 = 2044 + LE32(bytes, entry(598) + 8);
  struct Damage {
    const char* name;
    // Place in the file of the byte to change. For chunks, the offsets below add 8 to step over
    // the id and size and land in the data.
    std::size_t offset;
    // XOR with a value other than zero is sure to change the byte, whatever it held. At offset 48,
    // the low byte of the frame total 301 goes from 0x2D to 0x2C, so the header claims 300 frames.
    std::uint8_t xorWith;
    // Where this is just "FAIL", the test leaves open which of the checks notices the damage.
    const char* failing;  // the verify line that must fail
  };
  const Damage damages[] = {
      {"payload byte of a sampled frame", frame300 + 8 + 100, 0x01, "mark    FAIL"},
      {"private data of frame 0", 2044 + LE32(bytes, entry(1) + 8) + 8 + 4, 0x01, "mark    FAIL"},
      {"key flag of an idx1 entry", entry(7) + 4, 0x10, "index   FAIL"},
      {"offset of an idx1 entry", entry(10) + 8, 0x02, "index   FAIL"},
      {"avih dwTotalFrames", 48, 0x01, "closed  FAIL"},
      {"video chunk id in movi", frame299, 0x01, "FAIL"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Each round starts from a copy of the good bytes, so damages do not add up and a failure
    // belongs to one change.
    std::vector<std::uint8_t> b = bytes;
    b[d.offset] ^= d.xorWith;
    std::string bad = Path("bad.avi");
    WriteFileBytes(bad, b);
    EXPECT_EQ(Tool("verify " + ShellQuote(bad), &out), 1) << out;
    EXPECT_NE(out.find(d.failing), std::string::npos) << out;
    EXPECT_NE(out.find("FAILED"), std::string::npos) << out;
    // With --quiet the exit code alone carries the verdict.
    EXPECT_EQ(Tool("verify --quiet " + ShellQuote(bad), &out), 1);
    EXPECT_EQ(out, "");
  }
  // A recording whose trailer was cut off is not closed cleanly.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 3);
  WriteFileBytes(Path("cut.avi"), cut);
  EXPECT_EQ(Tool("verify " + ShellQuote(Path("cut.avi")), &out), 1) << out;
  // Info also expects exit code 0, so info must still be able to describe the cut file.
  EXPECT_NE(Info(Path("cut.avi"))["state"], "closed");
}

TEST_F(ToolTest, WavFromBothAudioWriters) {
  struct WavCase {
    const char* name;
    const char* args;
    // The format tag of the WAV header: 1 is PCM and 0x11 is IMA ADPCM.
    int formatTag;
    bool startRecord;  // the WAV recorder stores the start time
  };
  const WavCase cases[] = {
      {"pcm", "-d 1.5 --start 2026-01-02T03:04:05.678 -x ABCD=xyz --info 7", 1, true},
      {"ima", "-d 2 -F ima --start 2025-12-31T23:59:59.001", 0x11, true},
      {"avi-writer", "-d 1 --writer avi", 1, false},
      {"avi-writer-ima", "-d 1 --writer avi -F ima", 0x11, false},
  };
  for (const WavCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path(std::string(c.name) + ".wav");
    std::string out;
    ASSERT_EQ(Tool("wav " + ShellQuote(file) + " " + c.args, &out), 0) << out;
    json j = Info(file);
    EXPECT_EQ(j["kind"], "wav");
    EXPECT_EQ(j["state"], "closed");
    EXPECT_EQ(j["format_tag"], c.formatTag);
    EXPECT_EQ(j["start_time"].is_null(), !c.startRecord);
    EXPECT_EQ(Tool("verify " + ShellQuote(file), &out), 0) << out;
    std::string stat;
    // sox writes its statistics to stderr, so this call must not pass the false that limits other
    // calls to standard output.
    ASSERT_EQ(RunCommand("sox " + ShellQuote(file) + " -n stat", &stat), 0) << stat;
    double seconds = j["duration_s"];
    std::size_t at = stat.find("Length (seconds):");
    ASSERT_NE(at, std::string::npos) << stat;
    // 17 is the length of "Length (seconds):", and stod skips the blanks after it. The length
    // found by sox must agree with the duration that info reports.
    EXPECT_NEAR(std::stod(stat.substr(at + 17)), seconds, 0.01) << stat;
    // The tone is there: about 0.3 of full scale.
    at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(stat.substr(at + 18)), 0.3, 0.03) << stat;
  }
  json pcm = Info(Path("pcm.wav"));
  // The text is the date and time run together with the milliseconds last, so 03:04:05.678 ends in
  // 030405678.
  EXPECT_EQ(pcm["start_time"]["text"], "20260102030405678");
  EXPECT_EQ(pcm["start_time"]["info1"], 7);
  EXPECT_DOUBLE_EQ(pcm["duration_s"].get<double>(), 1.5);
  ASSERT_EQ(pcm["extra_chunks"].size(), 1u);
  EXPECT_EQ(pcm["extra_chunks"][0]["id"], "ABCD");
  // The milliseconds keep their leading zeros: .001 becomes 001.
  EXPECT_EQ(Info(Path("ima.wav"))["start_time"]["text"], "20251231235959001");
}

TEST_F(ToolTest, BadArgumentsGiveOneLineAndExitTwo) {
  // Some of these options are valid alone and refused together: -n with -d, the legacy writer with
  // --gps, and follow with both a camera and a file.
  const char* bad[] = {
      "",
      "bogus",
      "record",
      "record x.avi --size 33x20",
      "record x.avi --size big",
      "record x.avi --rate 0",
      "record x.avi -n 5 -d 2",
      "record x.avi --writer legacy --gps",
      "record x.avi --extra TOOLONG=1",
      "record x.avi --no-such-option",
      "info",
      "verify",
      "follow",
      "follow --camera 1 some.avi",
      "follow --camera -4",
      "snapshot x.avi",
      "repair",
      "wav x.wav --format mp3",
      "wav x.wav --start yesterday",
      "demo --seconds 0",
  };
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    std::string out;
    EXPECT_EQ(Tool(std::string(args) + " </dev/null", &out), 2) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.rfind("qelavi: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  EXPECT_FALSE(qeltest::FileExists(Path("x.avi")));
}

TEST_F(ToolTest, HelpOnEverySubcommand) {
  for (const char* cmd : {"", "record", "info", "verify", "follow", "snapshot", "repair", "wav",
                          "demo"}) {
    SCOPED_TRACE(cmd);
    std::string out;
    // Help that was asked for is a success: it exits with 0 and goes to standard output, the one
    // stream read here.
    EXPECT_EQ(Tool(std::string(cmd) + " --help", &out, false), 0);
    EXPECT_NE(out.find("Usage: qelavi"), std::string::npos) << out;
  }
}

TEST_F(ToolTest, NothingButDataOnAPipe) {
  std::string file = Path("p.avi");
  std::string out;
  ASSERT_EQ(Tool("record " + ShellQuote(file) + " -n 20 --size 160x120", &out), 0) << out;
  // follow of a closed recording writes its frames as an MJPEG stream, and
  // only that.
  std::string stream;
  ASSERT_EQ(Tool("follow " + ShellQuote(file), &stream, false), 0);
  std::vector<std::uint8_t> want;
  for (const auto& p : VideoPayloads(ReadFileBytes(file))) want.insert(want.end(), p.begin(), p.end());
  // The string is compared as bytes over its full length, so zero bytes inside the JPEG data do
  // not cut the comparison short.
  EXPECT_EQ(std::vector<std::uint8_t>(stream.begin(), stream.end()), want);
  // snapshot to stdout: the JPEG itself.
  std::string jpeg;
  // Frame -1 means the last frame, and "-" as the output means standard output.
  ASSERT_EQ(Tool("snapshot " + ShellQuote(file) + " -f -1 -o -", &jpeg, false), 0);
  auto last = VideoPayloads(ReadFileBytes(file)).back();
  EXPECT_EQ(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), last);
  std::string img = Path("s.jpg");
  ASSERT_EQ(Tool("snapshot " + ShellQuote(file) + " --frame 3 -o " + ShellQuote(img), &out), 0);
  // Frames count from 0, so --frame 3 is the fourth image.
  EXPECT_EQ(ReadFileBytes(img), VideoPayloads(ReadFileBytes(file))[3]);
  EXPECT_EQ(RunCommand("ffprobe -v error " + ShellQuote(img)), 0);
  // The 20 frames are numbered 0 to 19, which makes 20 the first that does not exist. The exit
  // code is 1 because the argument is well formed and it is the file that lacks the frame.
  EXPECT_EQ(Tool("snapshot " + ShellQuote(file) + " --frame 20 -o " + ShellQuote(img), &out), 1);
  EXPECT_NE(out.find("no frame 20"), std::string::npos) << out;
}

}  // namespace
