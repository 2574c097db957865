// Audio formats as real encoders write them, recorded by both WAV writers
// (the WAV recorder and the recording writer's audio-only mode): ffmpeg
// makes a reference file of each format, its fmt chunk is handed to the
// writer as the caller's format and its data chunk as the audio blocks, and
// ffprobe, ffmpeg and sox then read the recording as they read the encoder's
// own file, sample for sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "support/riff_layout.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::GetLE16;
using qel::GetLE32;
using qeltest::ShellQuote;
using namespace qeltest::riff;

struct RiffWave {
  Bytes fmt;   // the fmt chunk's payload: WAVEFORMATEX and its extra bytes
  Bytes data;  // the data chunk's payload
};

RiffWave ReadWave(const Bytes& f) {
  RiffWave w;
  if (f.size() < kFirstChunkOffset) return w;
  std::size_t p = kFirstChunkOffset;
  while (p + kChunkHeaderSize <= f.size()) {
    const DWORD id = GetLE32(&f[p]);
    const std::size_t size = std::min<std::size_t>(GetLE32(&f[p + kChunkSizeInHeader]),
                                                   f.size() - p - kChunkHeaderSize);
    const auto begin = f.begin() + static_cast<std::ptrdiff_t>(p + kChunkHeaderSize);
    if (id == qel::MakeFourCC("fmt ")) w.fmt.assign(begin, begin + static_cast<std::ptrdiff_t>(size));
    if (id == qel::MakeFourCC("data")) w.data.assign(begin, begin + static_cast<std::ptrdiff_t>(size));
    p += kChunkHeaderSize + size + (size & 1);
  }
  return w;
}

// stdout of a command (stderr apart); *rc its exit code.
Bytes Output(const std::string& cmd, int* rc) {
  std::string out;
  *rc = qeltest::RunCommand(cmd, &out, false);
  return Bytes(out.begin(), out.end());
}

enum class Writer { kRecorder, kWaveMode };

// Records the blocks with the caller's format through one of the writers.
void Record(Writer which, const std::string& path, Bytes format, const Bytes& audio,
            std::size_t block) {
  if (which == Writer::kRecorder) {
    CQelEditWave* w = QelEWav_Create(nullptr);
    ASSERT_TRUE(w->OpenFile(path.c_str(), nullptr));
    ASSERT_TRUE(w->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(format.data()), 0, 0, 0, 0));
    for (std::size_t off = 0; off < audio.size(); off += block) {
      const std::size_t n = std::min(block, audio.size() - off);
      ASSERT_TRUE(w->WriteAudioData(audio.data() + off, static_cast<LONG>(n)));
    }
    w->CloseFile();
    QelEWav_Release(w);
    return;
  }
  CQelEditAVI2* w = QelEA_Create();
  ASSERT_TRUE(w->Init());
  ASSERT_TRUE(w->OpenFile(path.c_str(), false, false));
  ASSERT_TRUE(w->SetFormat(0, 0, 0, 0, 0, QEA_FLAG_WAVE_ONLY, format.data(), nullptr, nullptr));
  for (std::size_t off = 0; off < audio.size(); off += block) {
    const std::size_t n = std::min(block, audio.size() - off);
    ASSERT_TRUE(w->WriteAudioData(const_cast<BYTE*>(audio.data() + off), static_cast<LONG>(n)));
  }
  w->CloseFile();
  QelEA_Release(w);
}

class WaveFormatsTest : public qeltest::QelTest {};

TEST_F(WaveFormatsTest, EncodersFormatsPlayLikeTheEncodersOwnFiles) {
  for (const char* tool : {"ffmpeg", "ffprobe", "sox"})
    if (qeltest::FindProgram(tool).empty()) GTEST_SKIP() << tool << " missing";
  struct Case {
    const char* what;
    const char* ffmpegArgs;  // input and encoder of the reference file, for the shell
    const char* codec;       // as ffprobe names it
    int channels;
    WORD tag;
    WORD cbSize;
    bool pcm;  // decoded samples are the data bytes themselves
  };
  const Case kCases[] = {
      {"6-channel extensible PCM",
       "-f lavfi -i 'aevalsrc=exprs=sin(440*2*PI*t)|sin(550*2*PI*t)|sin(660*2*PI*t)|"
       "sin(770*2*PI*t)|0.3*sin(110*2*PI*t)|sin(880*2*PI*t):s=8000:d=0.5:c=5.1' -c:a pcm_s16le",
       "pcm_s16le", 6, 0xFFFE, 22, true},
      {"IMA ADPCM with 1024-byte blocks",
       "-f lavfi -i sine=f=440:sample_rate=8000:d=2 -c:a adpcm_ima_wav -block_size 1024",
       "adpcm_ima_wav", 1, 0x11, 2, false},
      {"stereo IMA ADPCM with 2048-byte blocks",
       "-f lavfi -i 'aevalsrc=exprs=sin(440*2*PI*t)|0.5*sin(300*2*PI*t):s=8000:d=2:c=stereo' "
       "-c:a adpcm_ima_wav -block_size 2048",
       "adpcm_ima_wav", 2, 0x11, 2, false},
      {"MS ADPCM with its coefficient table",
       "-f lavfi -i sine=f=440:sample_rate=8000:d=2 -c:a adpcm_ms", "adpcm_ms", 1, 0x02, 32,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string ref = Path("ref.wav");
    int rc = 0;
    std::string log;
    ASSERT_EQ(qeltest::RunCommand("ffmpeg -nostdin -v error -y " + std::string(c.ffmpegArgs) +
                                      " " + ShellQuote(ref),
                                  &log),
              0)
        << log;
    const RiffWave enc = ReadWave(qeltest::ReadFileBytes(ref));
    ASSERT_GE(enc.fmt.size(), kWaveFormatSize);
    ASSERT_EQ(GetLE16(&enc.fmt[kWaveFormatTagInFormat]), c.tag);
    ASSERT_EQ(GetLE16(&enc.fmt[kWaveCbSizeInFormat]), c.cbSize);
    ASSERT_EQ(enc.fmt.size(), kWaveFormatSize + c.cbSize);
    const WORD blockAlign = GetLE16(&enc.fmt[kWaveBlockAlignInFormat]);
    ASSERT_GT(enc.data.size(), 4u * blockAlign);
    // Whole blocks only, as a recorder hands them over.
    const Bytes audio(enc.data.begin(),
                      enc.data.end() - static_cast<std::ptrdiff_t>(enc.data.size() % blockAlign));
    const std::size_t block = c.pcm ? 100u * blockAlign : blockAlign;

    const std::string refCut = Path("ref_cut.wav");
    {
      // The encoder's own file holding just those blocks, for the decoders.
      Bytes f = qeltest::ReadFileBytes(ref);
      Bytes out(f.begin(), f.begin() + kFirstChunkOffset);
      std::size_t p = kFirstChunkOffset;
      while (p + kChunkHeaderSize <= f.size()) {
        const DWORD id = GetLE32(&f[p]);
        const DWORD size = GetLE32(&f[p + kChunkSizeInHeader]);
        const DWORD keep = id == qel::MakeFourCC("data") ? static_cast<DWORD>(audio.size()) : size;
        if (id != qel::MakeFourCC("fact")) {
          BYTE head[kChunkHeaderSize];
          qel::PutChunkHeader(head, id, keep);
          out.insert(out.end(), head, head + kChunkHeaderSize);
          out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(p + kChunkHeaderSize),
                     f.begin() + static_cast<std::ptrdiff_t>(p + kChunkHeaderSize + keep));
          if (keep & 1) out.push_back(0);
        }
        p += kChunkHeaderSize + size + (size & 1);
      }
      qel::PutLE32(&out[kRiffSizeOffset], static_cast<DWORD>(out.size() - kChunkHeaderSize));
      qeltest::WriteFileBytes(refCut, out);
    }
    const Bytes ffmpegRef =
        Output("ffmpeg -nostdin -v error -i " + ShellQuote(refCut) + " -f s16le -", &rc);
    ASSERT_EQ(rc, 0);
    const Bytes soxRef = Output("sox -V1 " + ShellQuote(refCut) + " -t s16 -", &rc);
    ASSERT_EQ(rc, 0);
    if (c.pcm) {
      ASSERT_TRUE(ffmpegRef == audio);
    } else {
      // Every sample of every block: the header sample and two per byte
      // after the headers.
      const std::size_t perBlock =
          c.tag == 0x11 ? (blockAlign - 4u * c.channels) * 2u + c.channels
                        : (blockAlign - 7u * c.channels) * 2u + 2u * c.channels;
      ASSERT_EQ(ffmpegRef.size(), audio.size() / blockAlign * perBlock * 2);
    }

    for (Writer which : {Writer::kRecorder, Writer::kWaveMode}) {
      SCOPED_TRACE(which == Writer::kRecorder ? "WAV recorder" : "recording writer");
      const std::string path = Path("mine.wav");
      Record(which, path, enc.fmt, audio, block);
      if (HasFatalFailure()) return;
      const RiffWave mine = ReadWave(qeltest::ReadFileBytes(path));
      EXPECT_TRUE(mine.fmt == enc.fmt) << "the fmt chunk differs from the encoder's";
      EXPECT_TRUE(mine.data == audio);

      const Bytes probe = Output("ffprobe -v error -show_entries stream=codec_name,channels"
                              " -of default=nw=1 " + ShellQuote(path), &rc);
      const std::string text(probe.begin(), probe.end());
      EXPECT_EQ(rc, 0) << text;
      EXPECT_NE(text.find(std::string("codec_name=") + c.codec), std::string::npos) << text;
      EXPECT_NE(text.find("channels=" + std::to_string(c.channels)), std::string::npos) << text;

      const Bytes ffmpegMine =
          Output("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -f s16le -", &rc);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(ffmpegMine.size(), ffmpegRef.size());
      EXPECT_TRUE(ffmpegMine == ffmpegRef) << "ffmpeg decodes other samples";
      const Bytes soxMine = Output("sox -V1 " + ShellQuote(path) + " -t s16 -", &rc);
      EXPECT_EQ(rc, 0) << "sox refuses the recording";
      EXPECT_EQ(soxMine.size(), soxRef.size());
      EXPECT_TRUE(soxMine == soxRef) << "sox decodes other samples";
    }
  }
}

}  // namespace
