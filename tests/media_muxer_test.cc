// The muxer against ffmpeg's own readers: camera packets copied into each
// container, to a file and to a write callback, must come back out of
// ffprobe/ffmpeg as the same packets with the same key frames and times.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media/muxer.h"
#include "support/media_test_util.h"

namespace {

using mediatest::Bytes;
using mediatest::Clip;
using mediatest::PacketHashes;
using mediatest::Shell;
using qelavi::media::AudioCodec;
using qelavi::media::AudioTrack;
using qelavi::media::Container;
using qelavi::media::Muxer;
using qelavi::media::VideoCodec;
using qelavi::media::VideoTrack;

// The clips are encoded at the same rate, and the 0.04 s step in the packet test's length check
// must agree with this value.
constexpr std::int64_t kFrameUs = 40000;  // 25 fps

// ffprobe's packets of the video stream: "K" or "_" per packet, and the
// last packet's time.
struct Probe {
  // One character per packet in the order ffprobe lists them, so the string compares directly with
  // the result of Keys().
  std::string keys;
  // Both stay at -1 when ffprobe lists no packet. The first is that of the first packet listed,
  // the last is the largest seen.
  double firstPts = -1, lastPts = -1;
  // Both names stay empty when the file has no such stream, which is how a test sees that audio
  // was left out.
  std::string codec;
  std::string audioCodec;
};

// Runs ffprobe twice, once for the video packets and once for the stream names, and reads its
// comma-separated lines.
Probe ProbeFile(const std::string& path) {
  Probe p;
  std::string out = Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags "
                        "-of csv=p=0 " + qeltest::ShellQuote(path));
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double pts = std::stod(line.substr(0, comma));
    // The still empty key string marks the first packet, so this check has to come before the
    // string grows below.
    if (p.keys.empty()) p.firstPts = pts;
    // The maximum is taken because packets come in decoding order, where a later packet can have
    // an earlier presentation time.
    p.lastPts = std::max(p.lastPts, pts);
    // The flags field begins with K for a key frame: "0.400000,K__" gives the time 0.4 and the
    // letter K.
    p.keys += line[comma + 1] == 'K' ? 'K' : '_';
  }
  std::string c = Shell("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " +
                      qeltest::ShellQuote(path));
  std::istringstream cs(c);
  for (std::string line; std::getline(cs, line);) {
    // ffprobe prints the codec name before the type, as in "h264,video", so the name is the text
    // up to the comma.
    if (line.find("video") != std::string::npos) p.codec = line.substr(0, line.find(','));
    if (line.find("audio") != std::string::npos) p.audioCodec = line.substr(0, line.find(','));
  }
  return p;
}

// The key-frame pattern a muxed file should show when its packets start at index `from`.
std::string Keys(const Clip& c, std::size_t from = 0) {
  std::string k;
  for (std::size_t i = from; i < c.video.size(); ++i) k += c.video[i].key ? 'K' : '_';
  return k;
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// GoogleTest builds a new fixture for each test, so the clip cache is shared by the cases of one
// test and not between tests.
class MuxerTest : public qeltest::QelTest {
 protected:
  // The clips are made once per codec and audio.
  const Clip& GetClip(const std::string& vcodec, const std::string& acodec) {
    // The returned reference points into a vector that may move its elements when another clip is
    // added, so use it only until the next call that makes a new clip.
    const std::string key = vcodec + "/" + acodec;
    for (auto& [k, c] : clips_)
      if (k == key) return c;
    Clip c;
    const std::string mkv = Path(vcodec + "-" + (acodec.empty() ? "none" : acodec) + ".mkv");
    // EXPECT is used since ASSERT cannot return from a function with a result. A failed encode
    // therefore still yields a clip, and the packet test checks that it has video before going on.
    EXPECT_TRUE(mediatest::EncodeClip(mkv, vcodec, 2.0, 25, 10, "320x240", acodec));
    EXPECT_TRUE(mediatest::DemuxClip(mkv, &c));
    c.rate = 25;
    clips_.emplace_back(key, std::move(c));
    return clips_.back().second;
  }
  // Any fourcc other than HEVC is treated as H.264.
  static VideoTrack TrackOf(const Clip& c) {
    VideoTrack v;
    v.codec = c.fourcc == "HEVC" ? VideoCodec::kHevc : VideoCodec::kH264;
    v.width = c.width;
    v.height = c.height;
    return v;
  }
  // Any tag other than 0x00FF becomes A-law, including that of a clip without audio, so a track
  // comes back in every case and the muxer has to decide whether it can be used.
  static AudioTrack AudioOf(const Clip& c) {
    AudioTrack a;
    a.codec = c.audioTag == 0x00FF ? AudioCodec::kAac : AudioCodec::kAlaw;
    a.sampleRate = c.sampleRate;
    a.channels = c.channels;
    a.bitsPerSample = 8;
    a.extradata = c.audioConfig;
    return a;
  }
  // Every packet of the clip from `from` on, video at 40 ms a frame from
  // base, audio at its own times.
  static void Feed(Muxer& m, const Clip& c, std::int64_t base, std::size_t from = 0) {
    // A failed ASSERT here leaves Feed only; the calling test carries on with its next statement.
    std::string error;
    std::size_t a = 0;
    for (std::size_t i = from; i < c.video.size(); ++i) {
      // The time follows the frame's index in the clip and not its distance from `from`: starting
      // at frame 3, the first packet is at 120000 us.
      const std::int64_t t = static_cast<std::int64_t>(i) * kFrameUs;
      ASSERT_TRUE(m.WriteVideo(c.video[i].data.data(), c.video[i].data.size(), base + t,
                               c.video[i].key, &error)) << error;
      // After each frame, all audio due up to that frame's time is written, which keeps the two
      // streams interleaved. Audio later than the last video frame is not sent.
      for (; a < c.audio.size() && c.audioUs[a] <= t; ++a)
        ASSERT_TRUE(m.WriteAudio(c.audio[a].data(), c.audio[a].size(), base + c.audioUs[a], &error))
            << error;
    }
  }
  std::vector<std::pair<std::string, Clip>> clips_;
};

TEST_F(MuxerTest, PacketsComeBackUnchangedFromEveryContainerToFileAndSink) {
  struct Case {
    const char* vcodec;
    const char* acodec;
    Container container;
    bool sink;
    const char* ext;
    const char* audioName;  // what ffprobe names the audio; "" when left out
  };
  // A-law is expected to survive in Matroska but to be dropped from MPEG-TS, where AAC is kept;
  // dropping it must not stop the muxer from opening. Plain MP4 is paired with a file because it
  // cannot go to a sink.
  const Case kCases[] = {
      {"libx264", "aac", Container::kFragmentedMp4, true, "mp4", "aac"},
      {"libx264", "", Container::kLiveMp4, true, "mp4", ""},
      {"libx264", "aac", Container::kMp4, false, "mp4", "aac"},
      {"libx264", "pcm_alaw", Container::kMatroska, false, "mkv", "pcm_alaw"},
      {"libx264", "pcm_alaw", Container::kMpegTs, true, "ts", ""},
      {"libx265", "aac", Container::kFragmentedMp4, false, "mp4", "aac"},
      {"libx265", "pcm_alaw", Container::kMatroska, true, "mkv", "pcm_alaw"},
      {"libx265", "aac", Container::kMpegTs, true, "ts", "aac"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.vcodec) + " " + c.acodec + " ." + c.ext + (c.sink ? " sink" : " file"));
    const Clip& clip = GetClip(c.vcodec, c.acodec);
    ASSERT_FALSE(clip.video.empty());
    // The "s" or "f" keeps apart two cases that otherwise share codec, audio and extension.
    const std::string out = Path(std::string("out-") + c.vcodec + c.acodec + (c.sink ? "s." : "f.") + c.ext);
    // Declared before the muxer, whose callback holds a reference to it, so it is destroyed after
    // the muxer.
    Bytes sunk;
    std::string error;
    const AudioTrack audio = AudioOf(clip);
    std::unique_ptr<Muxer> m =
        c.sink ? Muxer::ToSink([&](const std::uint8_t* d, std::size_t n) {
                   sunk.insert(sunk.end(), d, d + n);
                   return true;
                 }, c.container, TrackOf(clip), &audio, &error)
               : Muxer::ToFile(out, c.container, TrackOf(clip), &audio, &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->hasAudio(), std::string(c.audioName) != "") << m->audioLeftOut();
    // A wall-clock base: the output starts at 0 all the same.
    Feed(*m, clip, 1766636100000000);
    ASSERT_TRUE(m->Finish(&error)) << error;
    // Written only after Finish, since the muxer may hold back its last data until then.
    if (c.sink) WriteFile(out, sunk);

    // The one string serves as ffprobe's codec name, as the raw stream's file extension and as
    // ffmpeg's input format.
    const std::string codec = clip.fourcc == "HEVC" ? "hevc" : "h264";
    Probe p = ProbeFile(out);
    EXPECT_EQ(p.codec, codec);
    EXPECT_EQ(p.audioCodec, c.audioName);
    EXPECT_EQ(p.keys, Keys(clip));
    // MPEG-TS starts its clock at its mux delay; the others at 0.
    if (c.container != Container::kMpegTs) EXPECT_EQ(p.firstPts, 0.0);
    // Measuring from the first packet makes the check hold for MPEG-TS as well. Fifty frames would
    // span 49 * 0.04 = 1.96 s.
    EXPECT_NEAR(p.lastPts - p.firstPts, static_cast<double>(clip.video.size() - 1) * 0.04, 0.002);

    // The clip's packets joined end to end form a raw stream that ffmpeg can read by itself,
    // giving reference hashes that never passed through the muxer.
    Bytes raw;
    for (const auto& v : clip.video) raw.insert(raw.end(), v.data.begin(), v.data.end());
    const std::string rawPath = out + "." + codec;
    WriteFile(rawPath, raw);
    std::vector<std::string> want = PacketHashes(rawPath, codec, "-f " + codec);
    // Must hold before the comparison: it shows that ffmpeg split the raw stream back into the
    // same number of packets, and it makes want[0] valid in the message below.
    ASSERT_EQ(want.size(), clip.video.size());
    std::vector<std::string> have = PacketHashes(out, codec);
    EXPECT_EQ(have, want) << (have.empty() ? "" : have[0]) << " " << want[0];
  }
}

// Frames of a camera that sends B-frames, written in decoding order with
// their presentation offsets: every container keeps that order, and ffprobe
// reads each packet's decoding and presentation time as the camera sent
// them (Matroska stores presentation times only).
TEST_F(MuxerTest, BFramesKeepTheirDecodingOrderAndPresentationTimesInEveryContainer) {
  struct Encoder {
    const char* codec;
    const char* args;
  };
  // Both encoders place key frames at most 10 frames apart, and open-gop=0 stops x265 frames from
  // referring across a key frame.
  const Encoder kEncoders[] = {
      {"h264", "-c:v libx264 -bf 2 -g 10"},
      {"hevc", "-c:v libx265 -x265-params keyint=10:bframes=3:open-gop=0:log-level=error"},
  };
  struct Case {
    Container container;
    bool sink;
    const char* ext;
    bool dts;  // the container stores decoding times
  };
  const Case kCases[] = {
      {Container::kMp4, false, "mp4", true},          {Container::kFragmentedMp4, true, "mp4", true},
      {Container::kLiveMp4, true, "mp4", true},       {Container::kMatroska, false, "mkv", false},
      {Container::kMpegTs, true, "ts", true},
  };
  for (const Encoder& enc : kEncoders) {
    const std::string src = Path(std::string("b-") + enc.codec + ".ts");
    // The source is MPEG-TS because it stores decoding times next to presentation times, and this
    // test needs both.
    ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 "
                                  "-t 2 -pix_fmt yuv420p " + std::string(enc.args) + " -f mpegts " +
                                  qeltest::ShellQuote(src)), 0);
    Clip clip;
    ASSERT_TRUE(mediatest::DemuxClip(src, &clip));
    int reordered = 0;
    // Counts the packets whose two times differ. Without enough of them the checks below would
    // pass without testing any reordering.
    for (const auto& v : clip.video) reordered += v.ptsUs != v.dtsUs;
    ASSERT_GT(reordered, 10) << enc.codec << ": the clip has no B-frames";
    Bytes raw;
    for (const auto& v : clip.video) raw.insert(raw.end(), v.data.begin(), v.data.end());
    const std::string rawPath = src + "." + enc.codec;
    WriteFile(rawPath, raw);
    const std::vector<std::string> want = PacketHashes(rawPath, enc.codec, std::string("-f ") + enc.codec);
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(enc.codec) + " ." + c.ext + (c.sink ? " sink" : " file") +
                   (c.container == Container::kLiveMp4 ? " live" : ""));
      // Three of the containers share the mp4 extension, so the container's number keeps their
      // files apart.
      const std::string out = Path(std::string("b-") + enc.codec + "-" +
                                   std::to_string(static_cast<int>(c.container)) + "." + c.ext);
      Bytes sunk;
      std::string error;
      auto m = c.sink ? Muxer::ToSink([&](const std::uint8_t* d, std::size_t n) {
                          sunk.insert(sunk.end(), d, d + n);
                          return true;
                        }, c.container, TrackOf(clip), nullptr, &error)
                      : Muxer::ToFile(out, c.container, TrackOf(clip), nullptr, &error);
      ASSERT_TRUE(m) << error;
      const std::int64_t base = 1766636100000000;
      // This form of WriteVideo takes the decoding time and then the offset to presentation:
      // decoding at 40000 us and showing at 120000 us is passed as an offset of 80000.
      for (const auto& v : clip.video)
        ASSERT_TRUE(m->WriteVideo(v.data.data(), v.data.size(), base + v.dtsUs, v.ptsUs - v.dtsUs, v.key,
                                  &error)) << error;
      ASSERT_TRUE(m->Finish(&error)) << error;
      if (c.sink) WriteFile(out, sunk);
      EXPECT_EQ(PacketHashes(out, enc.codec), want);

      std::string probe = Shell("ffprobe -v error -select_streams v:0 -show_entries "
                                "packet=pts_time,dts_time -of csv=p=0 " + qeltest::ShellQuote(out));
      std::istringstream in(probe);
      std::vector<std::pair<double, double>> times;  // pts, dts
      for (std::string line; std::getline(in, line);) {
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string dts = line.substr(comma + 1);
        // The -1 is a filler for containers without decoding times; the check that reads this
        // value is skipped for them.
        times.emplace_back(std::stod(line.substr(0, comma)), dts == "N/A" ? -1 : std::stod(dts));
      }
      ASSERT_EQ(times.size(), clip.video.size());
      for (std::size_t i = 0; i < times.size(); ++i) {
        const double pts = static_cast<double>(clip.video[i].ptsUs) / 1e6;
        const double dts = static_cast<double>(clip.video[i].dtsUs) / 1e6;
        const double firstPts = static_cast<double>(clip.video[0].ptsUs) / 1e6;
        // Times are compared relative to the first packet because containers start their clocks at
        // different points. The tolerance lets rounding to a whole millisecond pass, while a slip
        // of one 40 ms frame fails.
        EXPECT_NEAR(times[i].first - times[0].first, pts - firstPts, 0.0011) << "packet " << i;
        // The gap between a packet's own two times does not depend on where the clock starts, so
        // no first packet is subtracted.
        if (c.dts) EXPECT_NEAR(times[i].first - times[i].second, pts - dts, 0.0011) << "packet " << i;
      }
    }
  }
}

// Fragmented MP4 puts out a fragment per key frame, live MP4 one per frame;
// each fragment reaches the sink as soon as the packet after it is written.
TEST_F(MuxerTest, FragmentedMp4StreamsItsFragmentsFromAnEmptyMoovAsTheyComplete) {
  const Clip& clip = GetClip("libx264", "aac");
  const std::string keyFlags = Keys(clip);
  const std::size_t keys = static_cast<std::size_t>(std::count(keyFlags.begin(), keyFlags.end(), 'K'));
  struct Case {
    Container container;
    std::size_t fragments;
  };
  for (const Case& c : {Case{Container::kFragmentedMp4, keys}, Case{Container::kLiveMp4, clip.video.size()}}) {
    SCOPED_TRACE(c.container == Container::kLiveMp4 ? "live" : "fragmented");
    Bytes sunk;
    std::string error;
    auto m = Muxer::ToSink([&](const std::uint8_t* d, std::size_t n) {
      sunk.insert(sunk.end(), d, d + n);
      return true;
    }, c.container, TrackOf(clip), nullptr, &error);
    ASSERT_TRUE(m) << error;
    // The muxer was opened without an audio track, yet Feed still offers it the clip's audio and
    // requires each WriteAudio to succeed.
    Feed(*m, clip, 0);
    // Before Finish every fragment but the last is already in the sink.
    std::vector<std::string> boxes;
    // Lists the types of the top-level boxes received so far, starting afresh on each call. A box
    // counts as soon as its 8-byte header has arrived.
    auto walk = [&]() {
      boxes.clear();
      for (std::size_t at = 0; at + 8 <= sunk.size();) {
        // The size is big-endian and includes the header: bytes 00 00 00 1C mean 28, so the next
        // box starts 28 bytes on.
        const std::uint32_t size = static_cast<std::uint32_t>(sunk[at]) << 24 | sunk[at + 1] << 16 |
                                   sunk[at + 2] << 8 | sunk[at + 3];
        boxes.emplace_back(sunk.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           sunk.begin() + static_cast<std::ptrdiff_t>(at + 8));
        // A size below 8 cannot cover its own header, and a size of 0 would keep the loop at the
        // same place for ever.
        if (size < 8) break;
        at += size;
      }
    };
    walk();
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    // The last fragment has no following packet to complete it, so it is missing here and appears
    // after Finish.
    EXPECT_EQ(static_cast<std::size_t>(std::count(boxes.begin(), boxes.end(), "moof")), c.fragments - 1);
    ASSERT_TRUE(m->Finish(&error)) << error;
    walk();
    EXPECT_EQ(static_cast<std::size_t>(std::count(boxes.begin(), boxes.end(), "moof")), c.fragments);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "mdat"), std::count(boxes.begin(), boxes.end(), "moof"));
  }
}

TEST_F(MuxerTest, StartsAtTheFirstKeyFrameAndFailsWhenTheSinkRefuses) {
  const Clip& clip = GetClip("libx264", "");
  std::string error;
  // Plain MP4 needs a file to seek in.
  EXPECT_FALSE(Muxer::ToSink([](const std::uint8_t*, std::size_t) { return true; }, Container::kMp4,
                             TrackOf(clip), nullptr, &error));
  EXPECT_NE(error.find("fragmented"), std::string::npos) << error;

  // Frames before the first key frame cannot be decoded and are skipped.
  std::size_t from = 1;
  while (from < clip.video.size() && clip.video[from].key) ++from;
  // `from` is now the first frame after index 0 that is not a key frame, so the muxer is given at
  // least one frame it has to skip.
  ASSERT_LT(from, clip.video.size());
  const std::string out = Path("late.mkv");
  auto m = Muxer::ToFile(out, Container::kMatroska, TrackOf(clip), nullptr, &error);
  ASSERT_TRUE(m) << error;
  Feed(*m, clip, 0, from);
  ASSERT_TRUE(m->Finish(&error)) << error;
  std::size_t firstKey = from;
  while (!clip.video[firstKey].key) ++firstKey;
  EXPECT_EQ(m->videoPackets(), clip.video.size() - firstKey);
  // The skipped frames do not shift the time: if the first key frame is number 10, this is 400000
  // us.
  EXPECT_EQ(m->firstTimeUs(), static_cast<std::int64_t>(firstKey) * kFrameUs);
  EXPECT_EQ(ProbeFile(out).keys, Keys(clip, firstKey));

  // A peer that goes away makes the next write fail, and stays failed.
  std::size_t taken = 0;
  auto refusing = Muxer::ToSink([&](const std::uint8_t*, std::size_t n) {
    // The limit is tested before the chunk is added, so the chunk that crosses 20000 bytes is
    // still accepted and the next one is refused.
    if (taken > 20000) return false;
    taken += n;
    return true;
  }, Container::kMpegTs, TrackOf(clip), nullptr, &error);
  ASSERT_TRUE(refusing) << error;
  bool failed = false;
  // Stops at the first failed write, so `error` still holds that write's message when it is
  // compared below. The clip has to produce more than 20000 bytes of output for the refusal to
  // happen.
  for (std::size_t i = 0; i < clip.video.size() && !failed; ++i)
    failed = !refusing->WriteVideo(clip.video[i].data.data(), clip.video[i].data.size(),
                                   static_cast<std::int64_t>(i) * kFrameUs, clip.video[i].key, &error);
  EXPECT_TRUE(failed);
  EXPECT_EQ(error, "the output refused the data");
  EXPECT_FALSE(refusing->Finish(&error));
}

}  // namespace
