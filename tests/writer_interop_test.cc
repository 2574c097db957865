// Recordings read by real players: ffprobe/ffmpeg and GStreamer's avidemux.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/writer_test_util.h"

namespace {

using qeltest::RunCommand;
using qeltest::ShellQuote;
using wtest::Bytes;
using wtest::Fcc;
using wtest::Pattern;

class InteropTest : public wtest::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    for (const char* p : {"ffmpeg", "ffprobe", "gst-launch-1.0"})
      ASSERT_NE(qeltest::FindProgram(p), "") << p << " is part of the test setup";
  }

  // Real JPEG frames from ffmpeg's test source, split at their SOI/EOI markers.
  std::vector<Bytes> MakeJpegs(int count) {
    std::string out = Path("frames.mjpeg"), log;
    std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v " +
                      std::to_string(count) + " -f image2pipe -vcodec mjpeg -y " + ShellQuote(out);
    EXPECT_EQ(RunCommand(cmd, &log), 0) << log;
    Bytes all = qeltest::ReadFileBytes(out);
    std::vector<Bytes> frames;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i] == 0xFF && all[i + 1] == 0xD9) {
        frames.emplace_back(all.begin() + static_cast<long>(start), all.begin() + static_cast<long>(i + 2));
        start = i + 2;
        ++i;
      }
    }
    for (const Bytes& f : frames) {
      EXPECT_EQ(f[0], 0xFF);
      EXPECT_EQ(f[1], 0xD8);
    }
    return frames;
  }

  std::string Md5(const Bytes& b, int n) {
    std::string p = Path("frame" + std::to_string(n) + ".bin"), out;
    qeltest::WriteFileBytes(p, b);
    EXPECT_EQ(RunCommand("md5sum " + ShellQuote(p), &out, false), 0);
    return out.substr(0, 32);
  }

  // Records the frames, each followed by 534 bytes of 16-bit PCM when audio
  // is given. Returns the audio bytes written.
  Bytes Record(const std::string& path, const std::vector<Bytes>& frames, bool audio) {
    WAVEFORMATEX pcm = wtest::PcmFormat(1, 8000, 16);
    OpenAvi(path, 320, 240, audio ? QEA_FLAG_AUDIO : 0, audio ? &pcm : nullptr, nullptr, nullptr,
            static_cast<LONG>(Fcc("MJPG")));
    Bytes allAudio;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(Frame(i % 5 == 0, frames[i], Pattern(12, static_cast<std::uint32_t>(i))));
      if (audio) {
        Bytes block = Pattern(534, static_cast<std::uint32_t>(100 + i));
        EXPECT_TRUE(api_->WriteAudioData(block.data(), 534));
        allAudio.insert(allAudio.end(), block.begin(), block.end());
      }
    }
    api_->CloseFile();
    return allAudio;
  }

  void CheckVideoPackets(const std::string& path, const std::vector<Bytes>& frames) {
    std::string out;
    ASSERT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                         "stream=codec_name,width,height,nb_read_packets -of default=nw=1 " +
                             ShellQuote(path),
                         &out, false),
              0)
        << out;
    EXPECT_NE(out.find("codec_name=mjpeg"), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("height=240"), std::string::npos) << out;
    EXPECT_NE(out.find("nb_read_packets=" + std::to_string(frames.size())), std::string::npos)
        << out;

    ASSERT_EQ(RunCommand("ffmpeg -v error -i " + ShellQuote(path) +
                             " -map 0:v:0 -c copy -f framemd5 -",
                         &out, false),
              0)
        << out;
    std::vector<std::string> md5s;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      md5s.push_back(line.substr(line.rfind(',') + 2));
    }
    ASSERT_EQ(md5s.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(md5s[i], Md5(frames[i], static_cast<int>(i))) << "packet " << i;

    // Decodes without error, too.
    ASSERT_EQ(RunCommand("ffmpeg -v error -xerror -i " + ShellQuote(path) + " -map 0:v:0 -f null -",
                         &out),
              0)
        << out;
  }

  void CheckGstreamer(const std::string& path, bool audio) {
    std::string out;
    std::string pipeline = "gst-launch-1.0 -q filesrc location=" + ShellQuote(path) +
                           " ! avidemux name=d d.video_0 ! queue ! fakesink";
    if (audio) pipeline += " d.audio_0 ! queue ! fakesink";
    EXPECT_EQ(RunCommand(pipeline, &out), 0) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
};

TEST_F(InteropTest, MjpegRecordingPlaysWithEveryFrameIntact) {
  std::vector<Bytes> frames = MakeJpegs(20);
  ASSERT_EQ(frames.size(), 20u);
  std::string path = Path("mjpeg.avi");
  Record(path, frames, false);
  CheckVideoPackets(path, frames);
  CheckGstreamer(path, false);
  // Key flags as written, in idx1 itself.
  auto avi = wtest::ParseAvi(qeltest::ReadFileBytes(path));
  ASSERT_EQ(avi.error, "");
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(avi.idx1[2 * i].flags, i % 5 == 0 ? 0x10u : 0u) << i;
}

TEST_F(InteropTest, MjpegWithPcmAudioDecodesToTheExactSamples) {
  std::vector<Bytes> frames = MakeJpegs(30);
  ASSERT_EQ(frames.size(), 30u);
  std::string path = Path("av.avi");
  Bytes audio = Record(path, frames, true);
  CheckVideoPackets(path, frames);
  std::string raw = Path("audio.raw"), out;
  ASSERT_EQ(RunCommand("ffmpeg -v error -i " + ShellQuote(path) +
                           " -map 0:a:0 -f s16le -acodec pcm_s16le -y " + ShellQuote(raw),
                       &out),
            0)
      << out;
  EXPECT_EQ(qeltest::ReadFileBytes(raw), audio);
  ASSERT_EQ(RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                       "stream=codec_name,sample_rate,channels -of default=nw=1 " +
                           ShellQuote(path),
                       &out, false),
            0);
  EXPECT_NE(out.find("codec_name=pcm_s16le"), std::string::npos) << out;
  EXPECT_NE(out.find("sample_rate=8000"), std::string::npos) << out;
  CheckGstreamer(path, true);
}

// ffprobe reads the private-data stream ('txts', handler 'QRV.') as a
// subtitle stream of no codec it knows and guesses the codec from the
// stream's content, taking any single MPEG audio frame header in it as
// MP3. A millisecond time stamp in the private data holds one now and then
// (low bytes FF FB 90 ..): the stream then shows as "mp3" audio, ahead of
// the PCM stream in stream order, so that "the first audio stream" is no
// longer the recording's audio. The PCM stream itself stays what its header
// says; a check of the audio names it by its number.
TEST_F(InteropTest, PrivateDataLookingLikeMpegAudioLeavesThePcmStreamAsWritten) {
  std::vector<Bytes> frames = MakeJpegs(30);
  ASSERT_EQ(frames.size(), 30u);
  const std::string path = Path("mp3-like.avi");
  WAVEFORMATEX pcm = wtest::PcmFormat(1, 8000, 16);
  OpenAvi(path, 320, 240, QEA_FLAG_AUDIO, &pcm, nullptr, nullptr, static_cast<LONG>(Fcc("MJPG")));
  // 20 bytes a frame: a tag, the frame number, and the time in ms, 33 ms
  // apart; frame 10's time reads FF FB 90 64 (MPEG-1 Layer III, 128 kbit/s,
  // 44.1 kHz), every other frame's holds no frame header.
  const std::uint64_t at10 = 0x000001A26490FBFFull;
  Bytes audio;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Bytes record = {'T', 'I', 'M', 'E'};
    record.resize(20, 0);
    record[4] = static_cast<std::uint8_t>(i);  // the frame number, little-endian
    const std::uint64_t ms = at10 - 330 + 33 * i;
    for (int k = 0; k < 8; ++k) record[12 + k] = static_cast<std::uint8_t>(ms >> (8 * k));
    ASSERT_TRUE(Frame(i % 5 == 0, frames[i], record));
    Bytes block = Pattern(534, static_cast<std::uint32_t>(100 + i));
    ASSERT_TRUE(api_->WriteAudioData(block.data(), 534));
    audio.insert(audio.end(), block.begin(), block.end());
  }
  api_->CloseFile();
  const std::string file = ShellQuote(path);

  // The condition itself: the private stream taken for MPEG audio, and
  // the first audio stream is that one.
  std::string out;
  ASSERT_EQ(RunCommand("ffprobe -v error -select_streams 1 -show_entries "
                       "stream=codec_name,codec_type -of default=nw=1 " + file, &out, false),
            0)
      << out;
  EXPECT_NE(out.find("codec_type=audio"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=mp3"), std::string::npos) << out;
  ASSERT_EQ(RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=index -of "
                       "csv=p=0 " + file, &out, false),
            0)
      << out;
  EXPECT_EQ(out, "1\n");

  // Stream 2, by its number, is the PCM audio with exactly the samples written.
  ASSERT_EQ(RunCommand("ffprobe -v error -select_streams 2 -show_entries "
                       "stream=codec_name,codec_type,sample_rate -of default=nw=1 " + file,
                       &out, false),
            0)
      << out;
  EXPECT_NE(out.find("codec_name=pcm_s16le"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_type=audio"), std::string::npos) << out;
  EXPECT_NE(out.find("sample_rate=8000"), std::string::npos) << out;
  const std::string raw = Path("audio.raw");
  ASSERT_EQ(RunCommand("ffmpeg -v error -i " + file + " -map 0:2 -f s16le -acodec pcm_s16le -y " +
                           ShellQuote(raw),
                       &out),
            0)
      << out;
  EXPECT_EQ(qeltest::ReadFileBytes(raw), audio);
}

TEST_F(InteropTest, RecordingLargerThanTheStagingBufferPlays) {
  std::vector<Bytes> jpegs = MakeJpegs(10);
  ASSERT_EQ(jpegs.size(), 10u);
  std::vector<Bytes> frames;
  for (int i = 0; i < 300; ++i) frames.push_back(jpegs[i % 10]);
  std::string path = Path("long.avi");
  Record(path, frames, true);
  ASSERT_GT(qeltest::FileLength(path), 3u * 262144);
  std::string out;
  ASSERT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                       "stream=nb_read_packets -of csv=p=0 " + ShellQuote(path),
                       &out, false),
            0);
  EXPECT_EQ(std::stoi(out), 300);
  CheckGstreamer(path, true);
}

}  // namespace
