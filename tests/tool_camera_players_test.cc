// Camera recordings with audio as players other than ffmpeg see them: the
// length of recorded AAC that `info` gives, and exports that VLC (run as an
// unprivileged user) and GStreamer play with their audio, and whose audio
// mediainfo reads as long as ffprobe does. The sources are the loopback RTSP
// server (AAC at 48 kHz, whose bit rate the camera never states, and G.711)
// and an MPEG-TS file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "support/media_servers.h"
#include "support/test_env.h"
#include "support/tool_camera_test_util.h"

namespace {

using namespace cameratest;

constexpr double kAacFrameS = 1024.0 / 48000;

double Number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() ? -1 : v;
}

// Seconds of audio that ffmpeg decodes from the file's first audio stream,
// counted in samples of its own output.
double DecodedAudioSeconds(const std::string& file, int rate) {
  std::string out;
  RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(file) +
                 " -map 0:a:0 -ac 1 -ar " + std::to_string(rate) + " -f s16le - | wc -c",
             &out, false);
  return Number(out) / 2 / rate;
}

// The first audio stream of a file as ffprobe reads its packets: how many,
// and the time from the first packet's start to the last one's end.
struct ProbedAudio {
  int packets = 0;
  double seconds = -1;
};

ProbedAudio ProbeAudio(const std::string& file) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,duration_time "
             "-of csv=p=0 " + ShellQuote(file), &out, false);
  ProbedAudio a;
  double first = 0, end = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    const std::size_t comma = l.find(',');
    if (comma == std::string::npos) continue;
    const double pts = Number(l.substr(0, comma)), dur = Number(l.substr(comma + 1));
    if (a.packets++ == 0) first = pts;
    end = pts + dur;
  }
  if (a.packets) a.seconds = end - first;
  return a;
}

// What mediainfo gives as the audio's length, in seconds: the length of the
// track's own samples (an MP4 edit list that starts the track late makes
// Duration count the delay as well).
double MediainfoAudioSeconds(const std::string& file) {
  std::string out;
  RunCommand("timeout -k 10 120 mediainfo '--Inform=Audio;%Source_Duration%|%Duration%' " +
                 ShellQuote(file),
             &out,
             false);
  const std::size_t bar = out.find('|');
  if (bar == std::string::npos) return -1;
  const std::string source = out.substr(0, bar);
  return Number(source.empty() ? out.substr(bar + 1) : source) / 1000;
}

class ToolCameraPlayersTest : public CameraToolTest {
 protected:
  // Records `seconds` of the RTSP server's stream; the one segment it wrote.
  std::string RecordRtsp(const qeltest::RtspServer& server, const std::string& name,
                         double seconds) {
    std::string out;
    EXPECT_EQ(tooltest::Tool("record " + ShellQuote(Path(name)) + " --input " +
                                 ShellQuote(server.url()) + " --rtsp-transport tcp --duration " +
                                 std::to_string(seconds) + " 2>" + ShellQuote(Path("err.txt")),
                             &out, false),
              0)
        << out << Text(Path("err.txt"));
    const std::vector<std::string> segs = Segments(out);
    EXPECT_EQ(segs.size(), 1u) << out << Text(Path("err.txt"));
    return segs.empty() ? "" : segs[0];
  }

  std::string ExportAll(const std::string& rec, const std::string& name) {
    std::string out;
    const std::string dst = Path(name);
    EXPECT_EQ(tooltest::Tool("export " + ShellQuote(rec) + " --from @0 --to @4000000000 -o " +
                                 ShellQuote(dst), &out),
              0)
        << out;
    return dst;
  }
};

// A camera's AAC is stored one frame of 1024 samples to a chunk, under a
// stream header that can only declare a constant byte rate (a guess over
// RTSP, an estimate from an MPEG-TS stream): `info` times it by its frames,
// as long as the audio ffmpeg decodes from the recording.
TEST_F(ToolCameraPlayersTest, InfoTimesRecordedAacByItsFrames) {
  qeltest::RtspServer::Options so;
  so.aac = true;
  qeltest::RtspServer server(so);
  ASSERT_TRUE(server.running()) << server.error();
  const std::string ts = Path("src.ts");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                       "-i sine=f=440:r=48000 -t 4 -c:v libx264 -g 25 -bf 0 -c:a aac -b:a 32k "
                       "-f mpegts " + ShellQuote(ts)),
            0);
  std::string out;
  ASSERT_EQ(tooltest::Tool("record " + ShellQuote(Path("file.avi")) + " --input " +
                               ShellQuote(ts) + " 2>/dev/null", &out, false),
            0)
      << out;
  const std::string recordings[] = {RecordRtsp(server, "rtsp.avi", 4), Path("file.avi")};
  for (const std::string& rec : recordings) {
    SCOPED_TRACE(rec);
    ASSERT_FALSE(rec.empty());
    const nlohmann::json j = tooltest::InfoJson(rec);
    ASSERT_TRUE(j.is_object()) << rec;
    double info = -1;
    for (const nlohmann::json& s : j["streams"])
      if (s.value("kind", "") == "audio") info = s.value("duration_s", -1.0);
    const double decoded = DecodedAudioSeconds(rec, 48000);
    ASSERT_GT(decoded, 1.0);
    EXPECT_NEAR(info, decoded, kAacFrameS + 1e-6);
    std::string text;
    ASSERT_EQ(tooltest::Tool("info " + ShellQuote(rec), &text), 0) << text;
    char shown[32];
    std::snprintf(shown, sizeof shown, " bytes (%.2f s)", info);
    EXPECT_NE(text.find(shown), std::string::npos) << text;
  }
}

// The recording's private-data stream (and GPS stream) are text streams that
// players take for subtitles; an export holds video and audio only. VLC, run
// as an unprivileged user, and GStreamer each decode the export's whole
// audio (VLC may lose one block at an end), and mediainfo reads its length as
// ffprobe does.
TEST_F(ToolCameraPlayersTest, ExportsPlayWithTheirAudioInVlcAndGstreamer) {
  struct Case {
    const char* name;
    bool aac;
    const char* output;
    double block;  // seconds of audio in one packet
  };
  const Case cases[] = {
      {"AAC into MP4", true, "aac.mp4", kAacFrameS},
      {"G.711 into Matroska", false, "alaw.mkv", 0.128},
  };
  std::string uid;
  RunCommand("id -u", &uid, false);
  const bool root = uid == "0\n";
  // VLC refuses to run as root; as root it runs as nobody, who must reach the
  // export and write its output.
  const std::string vlcDir = Path("vlc");
  ASSERT_EQ(RunCommand("mkdir -m 0777 " + ShellQuote(vlcDir) + " && chmod 0755 " +
                       ShellQuote(Dir())),
            0);
  const std::string asUser = root ? "runuser -u nobody -- " : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qeltest::RtspServer::Options so;
    so.aac = c.aac;
    qeltest::RtspServer server(so);
    ASSERT_TRUE(server.running()) << server.error();
    const std::string rec = RecordRtsp(server, std::string("cam-") + c.output + ".avi", 3);
    ASSERT_FALSE(rec.empty());
    server.Stop();
    const std::string exported = ExportAll(rec, c.output);
    const ProbedAudio probed = ProbeAudio(exported);
    ASSERT_GT(probed.packets, 0);
    ASSERT_GT(probed.seconds, 1.0);
    EXPECT_NEAR(MediainfoAudioSeconds(exported), probed.seconds, 0.002);

    std::string said;
    EXPECT_EQ(RunCommand("timeout -k 10 120 gst-discoverer-1.0 " + ShellQuote(exported), &said), 0)
        << said;
    EXPECT_EQ(said.find("error"), std::string::npos) << said;
    EXPECT_NE(said.find("audio #"), std::string::npos) << said;
    const std::string gstWav = Path(std::string(c.output) + ".gst.wav");
    ASSERT_EQ(RunCommand("timeout -k 10 120 gst-launch-1.0 -q uridecodebin uri=file://" +
                             exported +
                             // The video is not exposed: a pad left unlinked can stall
                             // the pipeline before it prerolls.
                             " caps=audio/x-raw expose-all-streams=false ! audioconvert ! wavenc"
                             " ! filesink location=" +
                             ShellQuote(gstWav), &said),
              0)
        << said;
    EXPECT_NEAR(DecodedAudioSeconds(gstWav, 48000), probed.seconds, 0.002);

    const std::string vlcWav = vlcDir + "/" + c.output + ".wav";
    ASSERT_EQ(RunCommand("cp " + ShellQuote(exported) + " " + ShellQuote(vlcDir) + " && " + asUser +
                             "env HOME=" + ShellQuote(vlcDir) + " timeout 120 cvlc -q "
                             "--play-and-exit " + ShellQuote(vlcDir + "/" + c.output) +
                             " --sout '#transcode{vcodec=none,acodec=s16l}:std{access=file,"
                             "mux=wav,dst=" + vlcWav + "}' vlc://quit", &said),
              0)
        << said;
    const ProbedAudio played = ProbeAudio(vlcWav);
    EXPECT_GT(played.packets, 0) << said;
    EXPECT_NEAR(DecodedAudioSeconds(vlcWav, 48000), probed.seconds, c.block + 0.002) << said;
  }
}

}  // namespace
