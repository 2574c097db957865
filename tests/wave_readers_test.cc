// Recordings of the WAV recorder read by real programs: sox, ffprobe and
// ffmpeg must find the samples that went in.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "support/test_env.h"
#include "support/wave_test_util.h"

namespace {

using qel::GetLE16;
using qel::GetLE32;
using qel::MakeFourCC;
using qeltest::ShellQuote;
using Bytes = std::vector<std::uint8_t>;
using wavetest::Recorder;

// s16le samples: two tones and a little deterministic noise, so that every
// byte position carries information.
Bytes Tone(std::size_t frames, unsigned channels, double rate) {
  // Samples are interleaved with two bytes each, so 66,150 stereo frames need 264,600 bytes.
  Bytes b(frames * channels * 2);
  unsigned x = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    for (unsigned ch = 0; ch < channels; ++ch) {
      // The fixed seed and the wrap of unsigned arithmetic at 32 bits give the same noise in every
      // run, so a failure can be repeated.
      x = x * 1103515245u + 12345u;
      double t = static_cast<double>(i) / rate;
      // The second channel has 550 Hz where the first has 440 Hz, so swapped channels would show.
      // The peak stays below 9000 + 4000 + 512 = 13512, well inside 16 bits, so the cast below
      // cannot overflow.
      double v = 9000.0 * std::sin(2 * M_PI * (440.0 + 110.0 * ch) * t) +
                 4000.0 * std::sin(2 * M_PI * 1234.5 * t) + static_cast<double>((x >> 16) % 512);
      auto s = static_cast<std::int16_t>(std::lround(v));
      // Frame 3, channel 1 of a stereo signal lands at byte (3 * 2 + 1) * 2 = 14.
      qel::PutLE16(&b[(i * channels + ch) * 2], static_cast<WORD>(s));
    }
  }
  return b;
}

bool Have(const char* program) { return !qeltest::FindProgram(program).empty(); }

// Runs cmd and returns its standard output (standard error kept apart).
std::string Output(const std::string& cmd, int* rc) {
  // The string also carries raw samples, zero bytes included, so callers must go by its size and
  // not treat it as C text. Diagnostics mixed into it would spoil the sample comparison.
  std::string out;
  *rc = qeltest::RunCommand(cmd, &out, false);
  return out;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class WaveReadersTest : public qeltest::QelTest {};

TEST_F(WaveReadersTest, PcmRecordingReadsBackSampleForSample) {
  if (!Have("sox") || !Have("ffmpeg") || !Have("ffprobe")) GTEST_SKIP() << "readers missing";
  const unsigned channels = 2, rate = 44100;
  Bytes in = Tone(rate * 3 / 2, channels, rate);  // 1.5 s, 264,600 bytes

  std::string path = Path("pcm.wav");
  Recorder rec;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  WAVEFORMATEX wf{};
  wf.wFormatTag = 1;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = static_cast<WORD>(channels * 2);
  wf.nAvgBytesPerSec = rate * wf.nBlockAlign;
  ASSERT_TRUE(rec->SetFormat(&wf, 1, 2, 0, 0));
  // Whole frames in blocks of changing size, one larger than the buffer.
  std::size_t pos = 0;
  // These sizes are multiples of the 4-byte block align, and so is the input length. No write
  // splits a frame, and no odd block brings a pad byte into the samples.
  const std::size_t sizes[] = {4, 4096, 300000, 1764, 17640};
  for (std::size_t k = 0; pos < in.size(); ++k) {
    std::size_t n = std::min(sizes[k % 5], in.size() - pos);
    ASSERT_TRUE(rec->WriteAudioData(in.data() + pos, static_cast<LONG>(n)));
    pos += n;
  }
  // An odd-length extra chunk and a checksum follow the audio, so the readers must still find the
  // right samples with foreign data behind them.
  Bytes note = {'n', 'o', 't', 'e', '!'};
  ASSERT_TRUE(rec->FileWriteData(MakeFourCC("note"), note.data(), 5));
  ASSERT_TRUE(rec->SetCheckSumData(note.data(), 5));
  // The readers may run only after this call, because the sizes in the head are put in place at
  // close.
  rec->CloseFile();

  int rc = 0;
  std::string probe = Output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels"
                             " -of default=nw=1 " + ShellQuote(path), &rc);
  ASSERT_EQ(rc, 0) << probe;
  EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;

  // The output is headerless little-endian 16-bit data, the very layout Tone produces, so it can
  // be compared with the input byte for byte.
  Bytes viaFfmpeg = ToBytes(Output("ffmpeg -v error -i " + ShellQuote(path) + " -f s16le -", &rc));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(viaFfmpeg.size(), in.size());
  EXPECT_TRUE(viaFfmpeg == in) << "ffmpeg samples differ from the input";

  Bytes viaSox = ToBytes(Output("sox " + ShellQuote(path) + " -t raw -", &rc));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(viaSox.size(), in.size());
  EXPECT_TRUE(viaSox == in) << "sox samples differ from the input";
}

// Real IMA ADPCM blocks (505 samples of mono in 256 bytes) from ffmpeg's
// encoder, recorded block by block: ffmpeg decodes the recording to exactly
// the samples it decodes from its own file.
TEST_F(WaveReadersTest, ImaAdpcmRecordingDecodesLikeTheEncodersOwnFile) {
  if (!Have("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  std::string raw = Path("in.raw"), ref = Path("ref.wav"), path = Path("ima.wav");
  qeltest::WriteFileBytes(raw, Tone(8000 * 2, 1, 8000));
  int rc = 0;
  // The encoder writes to a file here, so joining standard error to the output is harmless and
  // puts its message into the log.
  std::string log = Output("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + ShellQuote(raw) +
                               " -c:a adpcm_ima_wav -block_size 256 " + ShellQuote(ref) + " 2>&1",
                           &rc);
  ASSERT_EQ(rc, 0) << log;

  // The encoder's data chunk, cut into its blocks.
  Bytes enc = qeltest::ReadFileBytes(ref);
  // The first 12 bytes are the RIFF id, the size and the WAVE type; the chunk walk starts behind
  // them.
  ASSERT_GT(enc.size(), 12u);
  std::size_t p = 12, dataAt = 0, dataLen = 0;
  WORD blockAlign = 0;
  while (p + 8 <= enc.size()) {
    DWORD id = GetLE32(&enc[p]), size = GetLE32(&enc[p + 4]);
    // The block align lies 12 bytes into the fmt payload, after tag (2), channels (2), rate (4)
    // and average bytes (4).
    if (id == MakeFourCC("fmt ")) blockAlign = GetLE16(&enc[p + 8 + 12]);
    if (id == MakeFourCC("data")) {
      dataAt = p + 8;
      // A declared size that runs past the end of the file is cut to the bytes present, so the
      // copy loop below stays inside enc.
      dataLen = std::min<std::size_t>(size, enc.size() - dataAt);
      break;
    }
    // RIFF chunks start at even offsets: a 5-byte payload advances p by 8 + 5 + 1 = 14.
    p += 8 + size + (size & 1);
  }
  // The walk stops at the data chunk, so this also fails if no fmt chunk came before it.
  ASSERT_EQ(blockAlign, 256);
  ASSERT_GT(dataLen, 0u);
  ASSERT_EQ(dataLen % 256, 0u);

  Recorder rec;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  WAVEFORMATEX wf{};
  wf.wFormatTag = 0x0011;
  wf.nChannels = 1;
  wf.nSamplesPerSec = 8000;
  // Average rate of the compressed stream: 2,048,000 / 505 gives 4055 in whole numbers.
  wf.nAvgBytesPerSec = 8000 * 256 / 505;
  wf.nBlockAlign = 256;
  wf.wBitsPerSample = 4;
  wf.cbSize = 0;  // the recorder supplies cbSize 2 and 505 samples per block
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  for (std::size_t off = 0; off < dataLen; off += 256)
    ASSERT_TRUE(rec->WriteAudioData(enc.data() + dataAt + off, 256));
  rec->CloseFile();

  std::string probe = Output("ffprobe -v error -show_entries stream=codec_name,block_align"
                             " -of default=nw=1 " + ShellQuote(path), &rc);
  ASSERT_EQ(rc, 0) << probe;
  EXPECT_NE(probe.find("codec_name=adpcm_ima_wav"), std::string::npos) << probe;

  Bytes mine = ToBytes(Output("ffmpeg -v error -i " + ShellQuote(path) + " -f s16le -", &rc));
  ASSERT_EQ(rc, 0);
  Bytes theirs = ToBytes(Output("ffmpeg -v error -i " + ShellQuote(ref) + " -f s16le -", &rc));
  ASSERT_EQ(rc, 0);
  // A 256-byte block decodes to 505 samples of two bytes, so 32 blocks would give 32,320 bytes.
  EXPECT_EQ(mine.size(), dataLen / 256 * 505 * 2);
  EXPECT_EQ(mine.size(), theirs.size());
  EXPECT_TRUE(mine == theirs) << "decoded samples differ";
}

}  // namespace
