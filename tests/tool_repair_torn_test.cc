// qelavi repair of a recording whose close was cut short after it had begun
// on the header: fields written in part (a torn 4-byte patch keeps its low
// half), some written and others not, the file not cut to length, or the
// stale header of a closed recording that the older writer went on with.
// The chunks on disk decide: every complete frame is kept, and when the
// close had finished everything but the header the file comes out as the
// close would have left it, byte for byte, extra chunks and mark included.
// Damage that no interruption leaves is refused and the file left untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/tool_test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qeltest::ReadFileBytes;
using qeltest::RunCommand;
using qeltest::ShellQuote;
using qeltest::WriteFileBytes;

using tooltest::Id;
using tooltest::kTool;
using tooltest::LE32;
using tooltest::Tool;
constexpr int kFrames = 40;

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A 4-byte patch that reached the disk only in its first half.
void Tear32(Bytes& b, std::size_t at, std::uint32_t old) {
  Bytes o(4);
  Put32(o, 0, old);
  b[at + 2] = o[2];
  b[at + 3] = o[3];
}

struct Chunk {
  std::string id;
  std::size_t offset, size;
};

// The movi chunks of a closed recording, up to idx1.
std::vector<Chunk> MoviChunks(const Bytes& b) {
  std::vector<Chunk> out;
  std::size_t pos = 2048;
  while (pos + 8 <= b.size() && Id(b, pos) != "idx1") {
    Chunk c{Id(b, pos), pos, LE32(b, pos + 4)};
    out.push_back(c);
    pos += 8 + c.size + (c.size & 1);
  }
  return out;
}

// Offsets of the frame counts in the strh of the video, private-data and
// GPS streams (the audio stream's length is fixed when the file is opened).
std::vector<std::size_t> StrhLengths(const Bytes& b) {
  std::vector<std::size_t> out;
  for (std::size_t at = 12; at + 12 <= 2036; ++at)
    if (Id(b, at) == "strh" && Id(b, at + 8) != "auds") out.push_back(at + 8 + 32);
  return out;
}

// Payload of the video chunk of every frame, in order.
std::vector<Bytes> VideoPayloads(const Bytes& b) {
  std::vector<Bytes> out;
  for (const Chunk& c : MoviChunks(b))
    if (c.id == "00db" || c.id == "00dc")
      out.emplace_back(b.begin() + c.offset + 8, b.begin() + c.offset + 8 + c.size);
  return out;
}

enum class Expect {
  kAsClosed,   // byte for byte the file its writer closed
  kAllFrames,  // every frame, verified, but extra chunks and trailer not kept
  kRefused,    // exit 1, file untouched
};

struct Case {
  const char* name;
  bool legacy;
  std::function<void(Bytes&)> damage;
  Expect expect;
  int frames;  // frames the repaired file holds (kAllFrames)
};

class ToolRepairTornTest : public qeltest::QelTest {
 protected:
  // One recording per writer, closed by it: video with key frames every 5,
  // audio, an extra chunk, and for the recording writer GPS and the mark.
  Bytes Closed(bool legacy) {
    const std::string path = Path(legacy ? "closed_legacy.avi" : "closed.avi");
    std::string out;
    const std::string args =
        legacy ? "--writer legacy --audio --extra NOTE=kept-by-repair"
               : "--audio --gps --mark --extra NOTE=kept-by-repair --extra XTRA=second";
    EXPECT_EQ(Tool("record " + ShellQuote(path) + " --frames " + std::to_string(kFrames) +
                       " --key-interval 5 " + args, &out), 0) << out;
    EXPECT_EQ(Tool("verify " + ShellQuote(path), &out), 0) << out;
    return ReadFileBytes(path);
  }
};

TEST_F(ToolRepairTornTest, TornHeadersAreFinishedFromWhatIsOnDisk) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  const Bytes v2 = Closed(false);
  const Bytes legacy = Closed(true);
  ASSERT_GT(v2.size(), 2048u);
  ASSERT_GT(legacy.size(), 2048u);
  const std::size_t moviSize = LE32(v2, 2040);
  ASSERT_GT(moviSize, 0x10000u) << "the torn movi size must lose its upper half";
  ASSERT_EQ(StrhLengths(v2).size(), 3u);
  ASSERT_EQ(StrhLengths(legacy).size(), 2u);

  const Case kCases[] = {
      // The recording writer's close writes its whole header at once; the
      // first half reached the disk, the movi size (at 2040) did not.
      {"header half written: movi size still 0", false, [](Bytes& b) { Put32(b, 2040, 0); },
       Expect::kAsClosed, kFrames},
      {"header not written: RIFF size set, counts and movi size 0", false,
       [](Bytes& b) {
         Put32(b, 2040, 0);
         Put32(b, 48, 0);
         for (std::size_t at : StrhLengths(b)) Put32(b, at, 0);
       },
       Expect::kAsClosed, kFrames},
      {"movi size torn", false, [](Bytes& b) { Tear32(b, 2040, 0); }, Expect::kAsClosed, kFrames},
      {"older writer: counts patched, movi size torn", true,
       [](Bytes& b) { Tear32(b, 2040, 0); }, Expect::kAsClosed, kFrames},
      {"older writer: counts not patched", true,
       [](Bytes& b) {
         Put32(b, 48, 0);
         for (std::size_t at : StrhLengths(b)) Put32(b, at, 0);
       },
       Expect::kAsClosed, kFrames},
      {"not cut to length", false, [](Bytes& b) { b.resize(b.size() + 3000, 0x5A); },
       Expect::kAsClosed, kFrames},
      // The RIFF size alone says where the extra chunks end: torn, they are
      // lost, the frames are not.
      {"RIFF size torn", false, [](Bytes& b) { Tear32(b, 4, 0); }, Expect::kAllFrames, kFrames},
      {"older writer: RIFF size torn, file not cut", true,
       [](Bytes& b) {
         Tear32(b, 4, 0);
         b.resize(b.size() + 1000, 0);
       },
       Expect::kAllFrames, kFrames},
      {"older writer: RIFF size 0, movi size torn", true,
       [](Bytes& b) {
         Put32(b, 4, 0);
         Tear32(b, 2040, 0);
       },
       Expect::kAllFrames, kFrames},
      // A copy cut short inside the mark: the frames are all there; the mark
      // is computed again, not made whole with zeros.
      {"file cut inside its trailer", false, [](Bytes& b) { b.resize(b.size() - 12); },
       Expect::kAllFrames, kFrames},
      // A trailer that claims 100 MB: not read whole, and the file not
      // lengthened to hold it.
      {"trailer size past the end of the file", false,
       [](Bytes& b) {
         const std::size_t riffEnd = 8 + LE32(b, 4);
         ASSERT_EQ(Id(b, riffEnd), "LIST");
         Put32(b, riffEnd + 4, 100u << 20);
       },
       Expect::kAllFrames, kFrames},
      // The older writer goes on with a closed recording without clearing
      // its header: the header says 20 frames, the disk holds 39 and a half.
      {"older writer: stale closed header, frames beyond it", true,
       [](Bytes& b) {
         const std::vector<Chunk> c = MoviChunks(b);
         std::size_t frame = 0, at20 = 0, last = 0;
         for (const Chunk& k : c)
           if (k.id == "00db" || k.id == "00dc") {
             if (frame == 20) at20 = k.offset;
             last = k.offset;
             ++frame;
           }
         Put32(b, 2040, static_cast<std::uint32_t>(at20 - 2044));
         Put32(b, 48, 20);
         for (std::size_t at : StrhLengths(b)) Put32(b, at, 20);
         Put32(b, 4, static_cast<std::uint32_t>(at20 + 8 + 320 - 8));
         b.resize(last + 20);  // the last frame cut inside its video chunk
       },
       Expect::kAllFrames, kFrames - 1},
      // Not left by any interruption.
      {"closed, a chunk inside movi overwritten", false,
       [](Bytes& b) {
         const std::vector<Chunk> c = MoviChunks(b);
         std::memcpy(&b[c[c.size() / 2].offset], "ZZZZ", 4);
       },
       Expect::kRefused, 0},
      {"avih stream count wrong", false, [](Bytes& b) { Put32(b, 24 + 8 + 24, 7); },
       Expect::kRefused, 0},
      {"JUNK filler of the wrong size", true,
       [](Bytes& b) {
         for (std::size_t at = 12; at + 8 <= 2036; ++at)
           if (Id(b, at) == "JUNK") {
             Put32(b, at + 4, LE32(b, at + 4) - 4);
             return;
           }
         ADD_FAILURE() << "no JUNK chunk";
       },
       Expect::kRefused, 0},
  };

  const std::string ffprobe = qeltest::FindProgram("ffprobe");
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const Bytes& closed = k.legacy ? legacy : v2;
    Bytes damaged = closed;
    k.damage(damaged);
    ASSERT_NE(damaged, closed);
    const std::string path = Path("torn.avi");
    const std::string q = ShellQuote(path);
    WriteFileBytes(path, damaged);
    std::string info, out, verify;
    EXPECT_EQ(Tool("info " + q, &info), 0) << info;
    EXPECT_EQ(info.find("closed cleanly"), std::string::npos) << info;

    // The dry run changes nothing and agrees with the repair on the outcome.
    const int dry = Tool("repair --dry-run " + q, &out);
    EXPECT_EQ(ReadFileBytes(path), damaged) << "the dry run wrote\n" << out;
    const bool mark = !k.legacy && k.expect == Expect::kAllFrames;
    const int rc = Tool(std::string("repair ") + (mark ? "--mark " : "") + q, &out);
    EXPECT_EQ(dry, rc) << out;
    const Bytes repaired = ReadFileBytes(path);
    if (k.expect == Expect::kRefused) {
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find("not repairing"), std::string::npos) << out;
      EXPECT_EQ(repaired, damaged) << "repair changed a file it refused";
      continue;
    }
    EXPECT_EQ(rc, 0) << info << out;
    if (rc != 0) continue;
    EXPECT_EQ(Tool(std::string("verify ") + q, &verify), 0)
        << out << verify;
    if (k.expect == Expect::kAsClosed) {
      EXPECT_EQ(repaired.size(), closed.size()) << out;
      EXPECT_TRUE(repaired == closed) << "not the file its writer closed\n" << out;
    }
    const std::vector<Bytes> want = VideoPayloads(closed), got = VideoPayloads(repaired);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(k.frames)) << out;
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
      EXPECT_EQ(got[i], want[i]) << "frame " << i;
    EXPECT_EQ(Tool("repair " + q, &out), 0) << out;
    EXPECT_NE(out.find("nothing to repair"), std::string::npos) << out;
    if (!ffprobe.empty() && k.expect == Expect::kAllFrames) {
      std::string probe;
      EXPECT_EQ(RunCommand(ShellQuote(ffprobe) + " -v error -select_streams v:0 -count_frames "
                           "-show_entries stream=nb_read_frames -of csv=p=0 " + q, &probe, false),
                0);
      EXPECT_EQ(std::strtol(probe.c_str(), nullptr, 10), k.frames) << probe;
    }
  }
}

// A RIFF size past the end of the file bounds nothing: info lists the extra
// chunks that lie in the file, and says what the header claims.
TEST_F(ToolRepairTornTest, RiffSizePastTheEndOfTheFileListsOnlyTheChunksInIt) {
  if (!qeltest::FileExists(kTool)) GTEST_SKIP() << "qelavi is not built";
  Bytes b = Closed(false);
  ASSERT_GT(b.size(), 2048u);
  // 8000 bytes more than the file holds (a fault shows as 1000 empty chunks).
  Put32(b, 4, static_cast<std::uint32_t>(b.size() - 8 + 8000));
  const std::string path = Path("riff_past_end.avi");
  WriteFileBytes(path, b);
  std::string out;
  EXPECT_EQ(Tool("info " + ShellQuote(path), &out), 0) << out;
  std::size_t extras = 0;
  for (std::size_t at = out.find("\n  extra"); at != std::string::npos; at = out.find("\n  extra", at + 1))
    ++extras;
  // NOTE, XTRA, and the mark's LIST, which the claimed form would hold.
  EXPECT_EQ(extras, 3u) << out.substr(0, 3000);
  EXPECT_NE(out.find("RIFF size says"), std::string::npos) << out.substr(0, 3000);
}

}  // namespace
