// qelavi record --input from real servers on the loopback: an RTSP camera
// (H.264 with G.711 A-law), an HTTP stream of H.265 with AAC in MPEG-TS, an
// MP4 file with length-prefixed H.264. What the recording holds is read back
// by ffmpeg and ffprobe and compared with what the source sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/media_servers.h"
#include "support/test_env.h"
#include "support/tool_camera_test_util.h"

namespace {

using namespace cameratest;
using tooltest::kTool;

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ToolCameraRecordTest : public CameraToolTest {
 protected:
  // Every segment: decodes from its first frame with no error line, starts
  // with a key frame, and passes verify.
  void ExpectSegmentsPlay(const std::vector<std::string>& segs, const std::string& codec) {
    for (const std::string& s : segs) {
      std::string streams;
      RunCommand("ffprobe -v error -show_entries stream=codec_name,codec_tag_string,sample_rate "
                 "-of csv=p=0 " + ShellQuote(s), &streams, false);
      EXPECT_EQ(DecodeErrors(s), "") << s << " holds " << streams;
      const std::vector<std::string> hashes = VideoHashes(s);
      EXPECT_EQ(VideoCounts(s), codec + "," + std::to_string(hashes.size()) + "," +
                                    std::to_string(hashes.size()))
          << s;
      const std::vector<bool> keys = VideoKeys(s);
      ASSERT_FALSE(keys.empty()) << s;
      EXPECT_TRUE(keys[0]) << s;
      std::string out;
      EXPECT_EQ(tooltest::Tool("verify --allow-no-mark " + ShellQuote(s), &out), 0) << out;
    }
  }
};

// Packets and key flags exactly as a second client of the same RTSP session
// received them, audio that decodes, and time records on the wall clock.
TEST_F(ToolCameraRecordTest, RtspH264WithPcmaIsCopiedPacketForPacket) {
  qeltest::RtspServer server;
  ASSERT_TRUE(server.running()) << server.error();
  const std::string ref = Path("ref.nut");
  qeltest::Child client = qeltest::Child::Spawn(
      {"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-analyzeduration", "500000",
       "-i", server.url(), "-map", "0:v", "-c", "copy", "-flush_packets", "1", "-f", "nut", ref});
  ASSERT_TRUE(WaitFor([&] { return qeltest::FileLength(ref) > 0; })) << "the reference client got nothing";

  const std::int64_t t0 = NowUs();
  std::string out;
  ASSERT_EQ(tooltest::Tool("record " + ShellQuote(Path("cam.avi")) + " --input " +
                               ShellQuote(server.url()) +
                               " --rtsp-transport tcp --duration 3 --segment-seconds 1 2>" +
                               ShellQuote(Path("err.txt")),
                           &out, false),
            0)
      << out;
  const std::int64_t t1 = NowUs();
  const std::vector<std::string> segs = Segments(out);
  ASSERT_GE(segs.size(), 2u) << out;
  std::vector<std::string> recorded;
  std::vector<bool> recordedKeys;
  for (const std::string& s : segs) {
    auto h = VideoHashes(s);
    auto k = VideoKeys(s);
    ASSERT_EQ(h.size(), k.size()) << s;
    recorded.insert(recorded.end(), h.begin(), h.end());
    recordedKeys.insert(recordedKeys.end(), k.begin(), k.end());
  }
  // The reference client is stopped only once its file holds every packet
  // the recording holds: on a loaded machine it may write them well after
  // the recorder has closed its last segment, and it drops what it holds
  // unwritten when it is stopped. A recording that lost or changed a
  // packet never gets there; the comparison below then says where the two
  // part.
  WaitFor([&] { return FindRun(VideoHashes(ref), recorded) >= 0; }, 30000);
  client.Kill(2);  // ffmpeg finishes its file on SIGINT (and exits with 255)
  ASSERT_NE(client.Wait(), -1);

  const std::string err = Text(Path("err.txt"));
  EXPECT_NE(err.find("H.264 320x240, 25 fps (rate 25/1 from the stream's average frame rate), "
                     "audio G.711 A-law, 1 ch, 8000 Hz"),
            std::string::npos)
      << err;

  for (const std::string& s : segs) {
    std::string probe;
    RunCommand("ffprobe -v error -show_entries stream=codec_tag_string,codec_name -of csv=p=0 " +
                   ShellQuote(s), &probe, false);
    EXPECT_NE(probe.find("h264,H264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pcm_alaw"), std::string::npos) << probe;
    EXPECT_EQ(DecodeErrors(s, AudioMap(s)), "") << s;
  }
  // The camera's stream ran on uninterrupted for the reference client while
  // the recorder connected: a server that restarted it (a new key frame, the
  // picture from its start, the access unit in flight cut off) would leave
  // the two clients with different packets at the seam.
  {
    std::string pts;
    RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
                   ShellQuote(ref), &pts, false);
    std::istringstream in(pts);
    double prev = -1;
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) {
      const double t = std::stod(l);
      if (n > 0) ASSERT_GT(t - prev, 0.02) << "the stream the reference client got steps back at packet " << n;
      prev = t;
    }
  }
  const std::vector<std::string> refHashes = VideoHashes(ref);
  const std::vector<bool> refKeys = VideoKeys(ref);
  ASSERT_EQ(refHashes.size(), refKeys.size());
  const long at = FindRun(refHashes, recorded);
  if (at < 0 && !recorded.empty()) {
    // Where the two part, for the failure message: the sent packet where
    // the longest run of the recorded ones starts (the same packet can be
    // sent more than once: a still picture).
    std::size_t bestAt = 0, best = 0;
    for (std::size_t i = 0; i < refHashes.size(); ++i) {
      std::size_t same = 0;
      while (i + same < refHashes.size() && same < recorded.size() &&
             refHashes[i + same] == recorded[same])
        ++same;
      if (same > best) {
        best = same;
        bestAt = i;
      }
    }
    ADD_FAILURE() << "the recorded packets are not a run of the packets sent (" << recorded.size()
                  << " recorded, " << refHashes.size() << " sent; the first recorded is sent packet "
                  << bestAt << ", the next " << best << " agree)";
    return;
  }
  EXPECT_EQ(recordedKeys, std::vector<bool>(refKeys.begin() + at,
                                            refKeys.begin() + at + static_cast<long>(recorded.size())));
  ExpectSegmentsPlay(segs, "h264");

  // Wall-clock times: between the start and the end of record, following
  // the source's timestamps, the last frame close to the end.
  // (An RTSP session's first frames may come without a timestamp: they are
  // flagged and placed one interval before the next.)
  std::int64_t firstWall = 0, firstPts = 0, lastWall = 0, prevWall = 0;
  bool first = true;
  for (const std::string& s : segs) {
    for (const TimeRecord& t : TimeRecords(s)) {
      EXPECT_EQ(t.flags & ~2, 0) << s;  // no gap frames
      EXPECT_GE(t.wallUs, t0 - 100000);
      EXPECT_LE(t.wallUs, t1 + 100000);
      if (!first) EXPECT_NEAR(static_cast<double>(t.wallUs - prevWall), 40000, 100000) << s;
      prevWall = t.wallUs;
      lastWall = t.wallUs;
      if (t.flags & 2) continue;
      if (first) {
        firstWall = t.wallUs;
        firstPts = t.ptsUs;
        first = false;
      }
      EXPECT_NEAR(static_cast<double>(t.wallUs - firstWall), static_cast<double>(t.ptsUs - firstPts), 100000)
          << s;
    }
  }
  EXPECT_FALSE(first) << "no time records";
  EXPECT_GT(lastWall - firstWall, 1000000);
}

// H.265 and AAC over HTTP: the recording holds every packet of the file the
// server streamed, with its key frames, and the AAC decodes.
TEST_F(ToolCameraRecordTest, HttpH265WithAacIsCopiedWhole) {
  const std::string src = Path("src.ts");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                       "-i sine=f=440:r=16000 -t 3 -c:v libx265 -x265-params "
                       "keyint=25:open-gop=0:log-level=error -c:a aac -b:a 32k -f mpegts " +
                       ShellQuote(src)),
            0);
  qeltest::HttpStreamServer server(src);
  ASSERT_TRUE(server.Start());
  std::string out;
  // The stream ends after 3 s; record tries again until its duration.
  ASSERT_EQ(tooltest::Tool("record " + ShellQuote(Path("h.avi")) + " --input " +
                               ShellQuote(server.url()) + " --duration 4.5 2>" +
                               ShellQuote(Path("err.txt")),
                           &out, false),
            0)
      << out;
  const std::vector<std::string> segs = Segments(out);
  ASSERT_EQ(segs.size(), 1u) << out;
  EXPECT_EQ(VideoHashes(segs[0]), VideoHashes(src));
  EXPECT_EQ(VideoKeys(segs[0]), VideoKeys(src));
  std::string probe;
  RunCommand("ffprobe -v error -show_entries stream=codec_tag_string,codec_name -of csv=p=0 " +
                 ShellQuote(segs[0]), &probe, false);
  EXPECT_NE(probe.find("hevc,HEVC"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
  EXPECT_EQ(DecodeErrors(segs[0], AudioMap(segs[0])), "");
  ExpectSegmentsPlay(segs, "hevc");
  EXPECT_NE(Text(Path("err.txt")).find("reconnecting in 1 s"), std::string::npos);
}

// The camera goes away mid-recording and comes back on its port: record says
// so in one line per attempt (without the password), connects again and goes
// on in a new segment; every segment plays.
TEST_F(ToolCameraRecordTest, RtspServerRestartedMidRecordingContinuesInANewSegment) {
  qeltest::RtspServer::Options so;
  so.user = "admin:s3cret";
  qeltest::RtspServer server(so);
  ASSERT_TRUE(server.running()) << server.error();
  const std::string err = Path("err.txt"), outFile = Path("out.txt");
  qeltest::Child rec = qeltest::Child::Spawn(
      {kTool, "record", Path("cam.avi"), "--input", server.url(), "--rtsp-transport", "tcp",
       "--timeout", "2", "--duration", "8"},
      outFile, err);
  ASSERT_TRUE(WaitFor([&] { return qeltest::FileExists(Path("cam-0001.avi")); })) << Text(err);
  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return Text(err).find("reconnecting in") != std::string::npos; }))
      << Text(err);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(WaitFor([&] { return qeltest::FileExists(Path("cam-0002.avi")); })) << Text(err);
  ASSERT_EQ(rec.Wait(), 0) << Text(err);

  const std::vector<std::string> segs = Segments(Text(outFile));
  ASSERT_GE(segs.size(), 2u) << Text(outFile);
  EXPECT_EQ(segs[0], Path("cam-0001.avi"));
  EXPECT_EQ(segs[1], Path("cam-0002.avi"));
  ExpectSegmentsPlay(segs, "h264");
  const std::string e = Text(err);
  EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
  EXPECT_NE(e.find("rtsp://admin:***@127.0.0.1:"), std::string::npos) << e;
  std::istringstream lines(e);
  for (std::string l; std::getline(lines, l);)
    EXPECT_TRUE(l.rfind("qelavi: record: ", 0) == 0) << l;
}

// Pairs of (index in `whole`, index in `part`) of the same packets in the
// same order: each packet of `part` is looked for among the next few of
// `whole` after the last pair; one that is not there stays unpaired.
std::vector<std::pair<std::size_t, std::size_t>> MatchedPackets(const std::vector<std::string>& whole,
                                                                const std::vector<std::string>& part) {
  constexpr std::size_t kLookAhead = 12;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (part.empty()) return pairs;
  // The first packet that pairs with a run of three sets where `part` starts.
  std::size_t from = whole.size();
  std::size_t first = 0;
  for (; first < part.size() && from == whole.size(); ++first)
    for (std::size_t w = 0; w + 2 < whole.size() && first + 2 < part.size(); ++w)
      if (whole[w] == part[first] && whole[w + 1] == part[first + 1] && whole[w + 2] == part[first + 2]) {
        from = w;
        break;
      }
  if (from == whole.size()) return pairs;
  --first;
  for (std::size_t p = first; p < part.size() && from < whole.size(); ++p)
    for (std::size_t w = from; w < whole.size() && w < from + kLookAhead; ++w)
      if (whole[w] == part[p]) {
        pairs.emplace_back(w, p);
        from = w + 1;
        break;
      }
  return pairs;
}

// Cameras that send B-frames send each reference frame before the frames
// shown ahead of it: their presentation times step back and forth in the
// order the frames come. Over RTSP (where libavformat guesses the decoding
// times, and the recorder joins a stream already running) and over HTTP
// (MPEG-TS, which carries them), the recording holds every frame without a
// gap frame, on a wall clock as long as the frames; the frames buffered
// while the connection was probed are spaced by their own timestamps; and
// an export of it holds the packets in the order the camera sent them, each
// decoded and shown at the times a direct `ffmpeg -c copy` capture of the
// same stream gives it.
TEST_F(ToolCameraRecordTest, BFramesKeepTheirOrderAndTimesIntoTheExport) {
  struct Case {
    const char* name;
    bool rtsp;
    const char* codec;  // "h264", "h265"
    int bframes;
  };
  const Case kCases[] = {
      {"RTSP H.264, 2 B-frames", true, "h264", 2},
      {"RTSP H.265, 3 B-frames", true, "h265", 3},
      {"HTTP H.264, 2 B-frames", false, "h264", 2},
      {"HTTP H.265, 3 B-frames", false, "h265", 3},
  };
  constexpr double kFrame = 0.04;  // 25 frames a second
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::string(c.rtsp ? "rtsp-" : "http-") + c.codec;
    const std::string ref = Path(tag + "-ref.mp4"), avi = Path(tag + ".avi");
    std::unique_ptr<qeltest::RtspServer> rtsp;
    std::unique_ptr<qeltest::HttpStreamServer> http;
    qeltest::Child capture;
    std::string url;
    if (c.rtsp) {
      qeltest::RtspServer::Options so;
      so.codec = c.codec;
      so.bframes = c.bframes;
      so.audio = false;
      rtsp = std::make_unique<qeltest::RtspServer>(so);
      ASSERT_TRUE(rtsp->running()) << rtsp->error();
      url = rtsp->url();
      // The reference client, fragmented so that it can be read while it
      // is written.
      capture = qeltest::Child::Spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                       "-i", url, "-t", "60", "-map", "0:v", "-c", "copy", "-movflags",
                                       "frag_keyframe+empty_moov", "-flush_packets", "1", ref});
      ASSERT_TRUE(WaitFor([&] { return qeltest::FileLength(ref) > 0; })) << "the reference client got nothing";
    } else {
      // A 6 s stream of which 4 s are recorded: the recording ends while the
      // stream still runs. The reference is the streamed file itself.
      const std::string src = Path(tag + ".ts");
      const std::string encoder =
          std::string(c.codec) == "h264"
              ? "-c:v libx264 -bf " + std::to_string(c.bframes) + " -g 25"
              : "-c:v libx265 -x265-params keyint=25:bframes=" + std::to_string(c.bframes) +
                    ":open-gop=0:log-level=error";
      ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 6 "
                           "-pix_fmt yuv420p " + encoder + " -f mpegts " + ShellQuote(src)), 0);
      ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(src) + " -map 0:v -c copy " +
                           ShellQuote(ref)), 0);
      http = std::make_unique<qeltest::HttpStreamServer>(src);
      ASSERT_TRUE(http->Start());
      url = http->url();
    }
    std::string out;
    ASSERT_EQ(tooltest::Tool("record " + ShellQuote(avi) + " --input " + ShellQuote(url) +
                                 (c.rtsp ? " --rtsp-transport tcp" : "") + " --duration 4 --no-audio",
                             &out, false), 0) << out;
    const std::vector<std::string> segs = Segments(out);
    ASSERT_EQ(segs.size(), 1u) << out;
    EXPECT_EQ(out.find("gap"), std::string::npos) << out;
    const std::vector<std::string> recorded = VideoHashes(segs[0]);
    ASSERT_GE(recorded.size(), 50u) << out;
    const std::string exported = Path(tag + "-export.mp4");
    ASSERT_EQ(tooltest::Tool("export --from @0 --to @9999999999 -o " + ShellQuote(exported) + " " +
                                 ShellQuote(segs[0]), &out), 0) << out;
    const std::vector<std::string> expHashes = VideoHashes(exported);
    EXPECT_EQ(expHashes.size(), recorded.size());
    if (c.rtsp) {
      // Until the reference holds every exported packet (it writes them
      // a fragment at a time).
      WaitFor([&] { return MatchedPackets(VideoHashes(ref), expHashes).size() == expHashes.size(); },
              30000);
      capture.Kill(2);  // ffmpeg finishes its file on SIGINT
      capture.Wait();
    }

    // No gap frames; the wall clock runs as long as the frames (within one
    // frame), and the first frames, read out of libavformat's buffer all at
    // once, are spaced as their decoding times are.
    const std::vector<TimeRecord> times = TimeRecords(segs[0]);
    ASSERT_EQ(times.size(), recorded.size());
    int reordered = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(times[i].flags & qelavi::kFrameTimeGap, 0) << "frame " << i;
      reordered += times[i].ptsOffsetUs > 0;
      if (i == 0 || i > 25 || (times[i].flags | times[i - 1].flags) != 0) continue;
      const std::int64_t step = times[i].wallUs - times[i - 1].wallUs;
      const std::int64_t decodeStep = (times[i].ptsUs - times[i].ptsOffsetUs) -
                                      (times[i - 1].ptsUs - times[i - 1].ptsOffsetUs);
      EXPECT_NEAR(static_cast<double>(step), static_cast<double>(decodeStep), 20000) << "frame " << i;
    }
    EXPECT_GT(reordered, static_cast<int>(times.size() / 2)) << "the camera sent no B-frames";
    const double wallSeconds = static_cast<double>(times.back().wallUs - times.front().wallUs) / 1e6 + kFrame;
    EXPECT_NEAR(wallSeconds, static_cast<double>(times.size()) * kFrame, kFrame);

    // The export against the reference: the same packets in the same
    // order, each shown as long after it is decoded, decoded at the same
    // time from the first one (the wall clock may have been corrected by a
    // fraction of a frame meanwhile).
    // A client the server cannot keep up with on a loaded machine is sent
    // fewer packets (the recorder or the reference), so the packets are
    // paired by content and in order, and nearly all of them must pair.
    const std::vector<std::string> refHashes = VideoHashes(ref);
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = MatchedPackets(refHashes, expHashes);
    ASSERT_GE(pairs.size() * 10, expHashes.size() * 9)
        << "the exported packets are not the reference's (" << pairs.size() << " of "
        << expHashes.size() << " exported found among " << refHashes.size() << ")";
    const std::vector<PacketTime> refTimes = VideoPacketTimes(ref), expTimes = VideoPacketTimes(exported);
    ASSERT_EQ(expTimes.size(), expHashes.size());
    ASSERT_EQ(refTimes.size(), refHashes.size());
    const PacketTime& e0 = expTimes[pairs.front().second];
    const PacketTime& r0 = refTimes[pairs.front().first];
    for (const auto& [ri, ei] : pairs) {
      const PacketTime& e = expTimes[ei];
      const PacketTime& r = refTimes[ri];
      EXPECT_NEAR(e.pts - e.dts, r.pts - r.dts, 0.001) << "packet " << ei;
      EXPECT_NEAR(e.dts - e0.dts, r.dts - r0.dts, kFrame / 2) << "packet " << ei;
    }
    int stepsBack = 0;
    for (std::size_t i = 1; i < expTimes.size(); ++i) {
      EXPECT_GT(expTimes[i].dts, expTimes[i - 1].dts) << "packet " << i;
      stepsBack += expTimes[i].pts < expTimes[i - 1].pts;
    }
    EXPECT_GT(stepsBack, 0) << "no packet is shown before the one decoded before it";
    EXPECT_EQ(DecodeErrors(exported), "");
  }
}

// Length-prefixed H.264 (with B-frames) and AAC from an MP4 file: stored as
// Annex B with the parameter sets before every key frame; the recording plays,
// and each key frame decodes on its own (as a follower that joins there).
TEST_F(ToolCameraRecordTest, Mp4WithLengthPrefixedH264RecordsAndPlays) {
  const std::string src = Path("src.mp4");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi "
                       "-i sine=f=440:r=44100 -t 2 -c:v libx264 -g 15 -c:a aac " + ShellQuote(src)),
            0);
  std::string out;
  ASSERT_EQ(tooltest::Tool("record " + ShellQuote(Path("m.avi")) + " --input " + ShellQuote(src) +
                               " 2>/dev/null", &out, false),
            0)
      << out;
  const std::string rec = Path("m.avi");
  ASSERT_EQ(Segments(out), std::vector<std::string>{rec});
  ExpectSegmentsPlay({rec}, "h264");
  EXPECT_EQ(VideoKeys(rec), VideoKeys(src));
  EXPECT_EQ(VideoHashes(rec).size(), VideoHashes(src).size());
  EXPECT_EQ(DecodeErrors(rec, AudioMap(rec)), "");
  // From each key frame on, the stored frames alone decode: what a follower
  // that starts there receives.
  const std::vector<Bytes> frames = tooltest::VideoPayloads(qeltest::ReadFileBytes(rec));
  const std::vector<bool> keys = VideoKeys(rec);
  ASSERT_EQ(frames.size(), keys.size());
  int starts = 0;
  for (std::size_t k = 1; k < frames.size(); ++k) {
    if (!keys[k]) continue;
    Bytes tail;
    for (std::size_t i = k; i < frames.size(); ++i) tail.insert(tail.end(), frames[i].begin(), frames[i].end());
    const std::string part = Path("from" + std::to_string(k) + ".h264");
    qeltest::WriteFileBytes(part, tail);
    EXPECT_EQ(DecodeErrors(part), "") << "from frame " << k;
    std::string counts = VideoCounts(part);
    EXPECT_EQ(counts.substr(counts.rfind(',') + 1), std::to_string(frames.size() - k)) << k;
    ++starts;
  }
  EXPECT_GE(starts, 2);
}

}  // namespace

namespace {

using namespace cameratest;

class ToolCameraNamesTest : public CameraToolTest {};

// strftime fields in OUT name each segment by its first frame's wall-clock
// time (local time; segments of the same second get -2, -3, ...); a second
// run refuses to replace them, -y replaces them.
TEST_F(ToolCameraNamesTest, StrftimeNamesFromEachSegmentsFirstFrame) {
  const std::string src = Path("src.ts");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                       "-c:v libx264 -g 5 -f mpegts " + ShellQuote(src)),
            0);
  const std::string out = Path("cam-%Y%m%d-%H%M%S.avi");
  const std::string args = "record " + ShellQuote(out) + " --input " + ShellQuote(src) +
                           " --segment-seconds 0.4 2>/dev/null";
  std::string text;
  ASSERT_EQ(tooltest::Tool(args, &text, false), 0) << text;
  const std::vector<std::string> segs = Segments(text);
  ASSERT_EQ(segs.size(), 5u) << text;
  std::map<std::string, int> seen;
  for (const std::string& s : segs) {
    const std::vector<TimeRecord> t = TimeRecords(s);
    ASSERT_FALSE(t.empty()) << s;
    const std::time_t sec = static_cast<std::time_t>(t[0].wallUs / 1000000);
    std::tm tm{};
    localtime_r(&sec, &tm);
    char name[64];
    std::strftime(name, sizeof name, "cam-%Y%m%d-%H%M%S", &tm);
    const int n = ++seen[name];
    EXPECT_EQ(s, Path(std::string(name) + (n > 1 ? "-" + std::to_string(n) : "") + ".avi"));
  }
  // OUT without fields and its numbered segments: refused, then replaced.
  const std::string plain = "record " + ShellQuote(Path("p.avi")) + " --input " + ShellQuote(src);
  ASSERT_EQ(tooltest::Tool(plain, &text), 0) << text;
  EXPECT_EQ(tooltest::Tool(plain, &text), 1);
  EXPECT_NE(text.find("p.avi exists; it is not overwritten"), std::string::npos) << text;
  EXPECT_EQ(tooltest::Tool(plain + " -y", &text), 0) << text;
  EXPECT_EQ(VideoHashes(Path("p.avi")), VideoHashes(src));
}

}  // namespace

namespace {

using namespace cameratest;

class ToolCameraCodecsTest : public CameraToolTest {};

// Files of each codec, in containers that keep their configuration apart
// from the frames (MKV): recorded under the FOURCC ffprobe reads as the same
// codec, with the source's key frames, decodable from the first frame; MJPEG
// frames byte for byte.
TEST_F(ToolCameraCodecsTest, FileSourcesOfEveryCodec) {
  struct Case {
    const char* encoder;
    const char* codec;  // as ffprobe names it
    const char* fourcc;
    bool sameBytes;     // frames stored unchanged
  };
  const Case cases[] = {
      {"-c:v mpeg4 -g 10", "mpeg4", "FMP4", false},
      {"-c:v mjpeg -q:v 5", "mjpeg", "MJPG", true},
      {"-c:v libx265 -x265-params log-level=error:keyint=10:open-gop=0", "hevc", "HEVC", false},
      {"-c:v libx264 -g 10", "h264", "H264", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string src = Path("src" + std::to_string(++n) + ".mkv");
    const std::string rec = Path("rec" + std::to_string(n) + ".avi");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 1 " +
                         std::string(c.encoder) + " " + ShellQuote(src)),
              0)
        << c.codec;
    std::string out;
    ASSERT_EQ(tooltest::Tool("record " + ShellQuote(rec) + " --input " + ShellQuote(src), &out), 0)
        << c.codec << ": " << out;
    std::string probe;
    RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,codec_tag_string "
               "-of csv=p=0 " + ShellQuote(rec), &probe, false);
    EXPECT_EQ(probe, std::string(c.codec) + "," + c.fourcc + "\n") << c.codec;
    EXPECT_EQ(VideoKeys(rec), VideoKeys(src)) << c.codec;
    EXPECT_EQ(DecodeErrors(rec), "") << c.codec;
    EXPECT_EQ(VideoCounts(rec), std::string(c.codec) + ",25,25") << c.codec;
    if (c.sameBytes) EXPECT_EQ(VideoHashes(rec), VideoHashes(src)) << c.codec;
  }
}

}  // namespace

namespace {

using namespace cameratest;

class ToolCameraFollowTest : public CameraToolTest {};

// A follower that joins a camera's recording while it is written starts at
// the newest key frame and decodes from its first frame on.
TEST_F(ToolCameraFollowTest, FollowerStartedMidWayDecodesFromItsFirstFrame) {
  const std::string src = Path("src.mp4"), rec = Path("rec.avi"), got = Path("followed.h264");
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30 -t 5 "
                       "-c:v libx264 -b:v 2M -g 15 " + ShellQuote(src)),
            0);
  qeltest::Child recorder = qeltest::Child::Spawn(
      {tooltest::kTool, "record", rec, "--input", src, "--realtime", "--camera", "7"},
      Path("rec.out"), Path("rec.err"));
  // Join once more than a second of the recording is on the disk (frames
  // reach it within the live flush's 200 ms), so that its newest key frame
  // is not its first.
  ASSERT_TRUE(WaitFor([&] { return qeltest::FileLength(rec) > 300000; })) << Text(Path("rec.err"));
  std::string out;
  EXPECT_EQ(tooltest::Tool("follow --camera 7 --now -o " + ShellQuote(got), &out), 0) << out;
  ASSERT_EQ(recorder.Wait(), 0) << Text(Path("rec.err"));
  const std::string counts = [&] {
    std::string c;
    RunCommand("ffprobe -v error -f h264 -count_frames -count_packets -show_entries "
               "stream=nb_read_packets,nb_read_frames -of csv=p=0 " + ShellQuote(got), &c, false);
    return c;
  }();
  int packets = 0, frames = 0;
  ASSERT_EQ(std::sscanf(counts.c_str(), "%d,%d", &packets, &frames), 2) << counts;
  EXPECT_EQ(frames, packets);
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 150);  // it joined after the start
  EXPECT_EQ((150 - frames) % 15, 0) << "it did not start at a key frame";
  std::string err;
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -f h264 -i " + ShellQuote(got) + " -f null - 2>&1",
                       &err, false),
            0);
  EXPECT_EQ(err, "");
}

}  // namespace
