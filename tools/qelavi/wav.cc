// wav: a tone recorded into a WAV file, as 16-bit PCM or as IMA ADPCM blocks,
// through the WAV recorder (or the recording writer's audio-only mode).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "recording/avi_file.h"
#include "boundary/interfaces.h"
#include "common/le.h"
#include "recording/extra.h"
#include "support/messages.h"
#include "tool.h"

namespace qelavi {

namespace {

constexpr double kPi = 3.14159265358979323846;
// One sample in the head and two codes in each of 252 bytes: 1 + 504.
constexpr int kImaSamplesPerBlock = 505;
constexpr int kImaBlockAlign = 256;  // 4-byte head + 252 bytes of 4-bit codes, mono

// Step sizes by step index. A decoder uses the same table, so the values are part of the format;
// the index is clamped to 0..88 to stay inside it.
constexpr int kImaStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// How far a code moves the step index. The sign bit (8) makes no difference, so both halves are
// equal: small differences shrink the step slowly, large ones widen it fast.
constexpr int kImaIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// One mono IMA ADPCM block of 505 samples: the first sample and the step
// index in the head, then 504 samples as 4-bit codes, low nibble first.
void EncodeImaBlock(const std::int16_t* s, std::uint8_t* out, int* index) {
  // Each block starts again from an exact sample, while the step index carries on from the block
  // before through *index. The head holds the index as it is before the first code, so a decoder
  // can begin at any block.
  int predictor = s[0];
  qel::PutLE16(out, static_cast<WORD>(static_cast<std::int16_t>(predictor)));
  out[2] = static_cast<std::uint8_t>(*index);
  out[3] = 0;
  for (int i = 1; i < kImaSamplesPerBlock; ++i) {
    int step = kImaStep[*index];
    int diff = s[i] - predictor;
    int code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    // delta is the change a decoder will work out from the code: an eighth of the step, plus the
    // whole, half or quarter step for bits 4, 2 and 1. With step 16 and diff 21, bit 4 leaves 5,
    // half a step (8) does not fit and a quarter (4) does: code 5, delta 2 + 16 + 4 = 22.
    int delta = step >> 3;
    if (diff >= step) { code |= 4; diff -= step; delta += step; }
    step >>= 1;
    if (diff >= step) { code |= 2; diff -= step; delta += step; }
    step >>= 1;
    if (diff >= step) { code |= 1; delta += step; }
    // Follows the decoded value, not the true sample, so rounding errors are made good by the next
    // code instead of adding up. The clamp is the decoder's as well.
    predictor += (code & 8) ? -delta : delta;
    predictor = std::clamp(predictor, -32768, 32767);
    *index = std::clamp(*index + kImaIndex[code], 0, 88);
    int pos = i - 1;
    std::uint8_t& b = out[4 + pos / 2];
    // Sample 1 goes to the low half of out[4], sample 2 to its high half, and sample 504 to the
    // high half of out[255]. The low half comes first and overwrites the byte, so out needs no
    // clearing.
    if (pos % 2 == 0) b = static_cast<std::uint8_t>(code);
    else b = static_cast<std::uint8_t>(b | (code << 4));
  }
}

bool ParseStart(const std::string& text, SYSTEMTIME* t) {
  int y, mo, d, h, mi, s, ms = 0;
  // Six fields are enough, and the milliseconds then stay 0. The second try takes a space in place
  // of the T.
  int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  if (n < 6) n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  // The count is tested first, so fields that sscanf() did not fill are not read. The years are
  // the range of SYSTEMTIME.
  if (n < 6 || y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 ||
      mi > 59 || s > 59 || ms < 0 || ms > 999 || h < 0 || mi < 0 || s < 0)
    return false;
  *t = SYSTEMTIME{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d),
                  static_cast<WORD>(h), static_cast<WORD>(mi), static_cast<WORD>(s),
                  static_cast<WORD>(ms)};
  return true;
}

}  // namespace

int RunWav(const WavOptions& o) {
  SYSTEMTIME start{};
  bool haveStart = !o.start.empty();
  // Bad arguments are reported before the old output file is removed below.
  if (haveStart && !ParseStart(o.start, &start)) {
    Error("wav: --start must be YYYY-MM-DDTHH:MM:SS[.mmm], not '" + o.start + "'");
    return kExitUsage;
  }
  std::vector<ExtraChunk> extras;
  if (std::string error; !ParseExtras(o.extras, &extras, &error)) {
    Error("wav: " + error);
    return kExitUsage;
  }
  const bool ima = o.format == "ima";
  const std::uint32_t rate = static_cast<std::uint32_t>(o.sampleRate);
  WAVEFORMATEX wfx{};
  wfx.nChannels = 1;
  wfx.nSamplesPerSec = rate;
  if (ima) {
    wfx.wFormatTag = 0x11;
    wfx.nBlockAlign = kImaBlockAlign;
    wfx.wBitsPerSample = 4;
    // At 8000 samples a second, 8000 * 256 / 505 gives 4055 bytes.
    wfx.nAvgBytesPerSec = static_cast<DWORD>(
        std::llround(static_cast<double>(rate) * kImaBlockAlign / kImaSamplesPerBlock));
    // Announces the two bytes that follow the structure, the samples per block.
    wfx.cbSize = 2;
  } else {
    wfx.wFormatTag = 1;
    wfx.nBlockAlign = 2;
    wfx.wBitsPerSample = 16;
    wfx.nAvgBytesPerSec = rate * 2;
  }
  // The format with its extra bytes (wSamplesPerBlock for IMA ADPCM).
  std::uint8_t format[20] = {};
  std::memcpy(format, &wfx, sizeof wfx);
  // WAVEFORMATEX takes 18 bytes, so the extra field starts at 18. It is filled for PCM too, where
  // cbSize 0 says that nothing follows.
  qel::PutLE16(format + 18, kImaSamplesPerBlock);

  std::error_code ec;
  std::filesystem::remove(o.output, ec);  // the recorders overwrite without truncating
  // From here on just one of the two is set; the writes, the extra chunks and the closing all
  // choose by whether wave is null.
  CQelEditWave* wave = nullptr;
  CQelEditAVI2* avi = nullptr;
  if (o.writer == "wave") {
    wave = QelEWav_Create(nullptr);
    if (!wave || !wave->OpenFile(o.output.c_str(), haveStart ? &start : nullptr)) {
      Error("wav: cannot open " + o.output + " for recording");
      if (wave) QelEWav_Release(wave);
      return kExitFail;
    }
    if (!wave->SetFormat(reinterpret_cast<WAVEFORMATEX*>(format), o.info1, o.info2, 0, 0)) {
      Error("wav: the WAV recorder refused the format");
      wave->CloseFile();
      QelEWav_Release(wave);
      return kExitFail;
    }
  } else {
    avi = QelEA_Create();
    // The order counts: each step needs the one before it, and the first failure skips the rest.
    if (!avi || !avi->Init() || !avi->OpenFile(o.output.c_str(), false, false)) {
      Error("wav: cannot open " + o.output + " for recording");
      if (avi) {
        avi->Release();
        QelEA_Release(avi);
      }
      return kExitFail;
    }
    if (!avi->SetFormat(0, 0, COMPRESSTYPE_MJPG, 0, 0, QEA_FLAG_WAVE_ONLY, format, nullptr,
                        nullptr)) {
      Error("wav: the writer refused the audio format");
      avi->CloseFile();
      avi->Release();
      QelEA_Release(avi);
      return kExitFail;
    }
  }
  auto write = [&](std::vector<std::uint8_t>& b) {
    return wave ? wave->WriteAudioData(b.data(), static_cast<LONG>(b.size()))
                : avi->WriteAudioData(b.data(), static_cast<LONG>(b.size()));
  };

  const std::uint64_t samples = static_cast<std::uint64_t>(std::llround(o.duration * rate));
  // At least one sample, or the loop below would not advance. 250 ms at 8000 Hz make 2000 samples.
  std::uint64_t perBlock = std::max<std::uint64_t>(1, std::llround(o.blockMs / 1000.0 * rate));
  // Rounded down to whole ADPCM blocks, but at least one: 2000 samples become 3 blocks, 1515
  // samples.
  if (ima) perBlock = std::max<std::uint64_t>(1, perBlock / kImaSamplesPerBlock) * kImaSamplesPerBlock;
  // Phase and step index live outside the loop, so the tone runs on across blocks without a jump.
  double phase = 0;
  int imaIndex = 0;
  std::vector<std::int16_t> pcm;
  std::vector<std::uint8_t> block;
  std::uint64_t done = 0, blocks = 0, bytes = 0;
  bool ok = true;
  Progress progress;
  while (done < samples && ok) {
    std::uint64_t count = std::min(perBlock, samples - done);
    // 5 s at 8000 Hz ask for 40000 samples; 27 writes of 1515 make 40905, or 5.11 s.
    if (ima) count = perBlock;  // whole ADPCM blocks; the last one runs past the end
    pcm.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      // At 0.3 of full scale the peaks are 9830, well inside 16 bits.
      pcm[i] = static_cast<std::int16_t>(std::sin(phase) * 0.3 * 32767.0);
      phase += 2 * kPi * o.toneHz / rate;
      // Taking off a full turn leaves the sine unchanged and, for a tone below the sample rate,
      // keeps phase within one turn.
      if (phase > 2 * kPi) phase -= 2 * kPi;
    }
    if (ima) {
      std::uint64_t n = count / kImaSamplesPerBlock;
      block.assign(n * kImaBlockAlign, 0);
      for (std::uint64_t b = 0; b < n; ++b)
        EncodeImaBlock(pcm.data() + b * kImaSamplesPerBlock, block.data() + b * kImaBlockAlign,
                       &imaIndex);
    } else {
      block.resize(count * 2);
      for (std::uint64_t i = 0; i < count; ++i)
        qel::PutLE16(block.data() + 2 * i, static_cast<WORD>(pcm[i]));
    }
    // A failed write ends the loop, but the error waits until the recorder has been closed and
    // released below.
    ok = write(block);
    done += count;
    ++blocks;
    bytes += block.size();
    // Tested here so that the text is not built when nobody sees it.
    if (progress.enabled())
      progress.Update("recording " + o.output + ": " + std::to_string(done * 100 / samples) + "%");
  }
  progress.Done();
  // The extra chunks follow the audio and have to go in before CloseFile().
  for (const ExtraChunk& e : extras) {
    std::vector<std::uint8_t> p = e.payload;
    DWORD id = qel::MakeFourCC(e.id[0], e.id[1], e.id[2], e.id[3]);
    if (wave) wave->FileWriteData(id, p.data(), static_cast<LONG>(p.size()));
    else avi->FileWriteData(id, p.data(), static_cast<LONG>(p.size()));
  }
  if (wave) {
    wave->CloseFile();
    QelEWav_Release(wave);
  } else {
    avi->CloseFile();
    avi->Release();
    QelEA_Release(avi);
  }
  if (!ok) {
    Error("wav: writing audio to " + o.output + " failed");
    return kExitFail;
  }
  // Report what the file says, start time included.
  FileReader r;
  WavFile w;
  std::string error;
  std::string when;
  // The length check keeps every substr() below in range: "20240131120000250" prints as 2024-01-31
  // 12:00:00.250. A file that cannot be read back only loses the start time from the report.
  if (r.Open(o.output, &error) && ParseWav(r, o.output, &w, &error) && w.hasStartTime &&
      w.startTime.size() == 17) {
    const std::string& t = w.startTime;
    when = ", start " + t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " +
           t.substr(8, 2) + ":" + t.substr(10, 2) + ":" + t.substr(12, 2) + "." + t.substr(14, 3);
  }
  // For IMA ADPCM, blocks counts the writes, each of which may hold several 256-byte blocks: 27
  // writes of 768 bytes are 81 blocks.
  std::string what = ima ? "IMA ADPCM, " + std::to_string(bytes / kImaBlockAlign) +
                               " blocks of 505 samples in " + std::to_string(blocks) + " writes"
                         : "PCM 16-bit, " + std::to_string(blocks) + " blocks";
  std::printf("%s: %s, %llu audio bytes, %.2f s%s\n", o.output.c_str(), what.c_str(),
              static_cast<unsigned long long>(bytes), static_cast<double>(done) / rate,
              when.c_str());
  return kExitOk;
}

cli::Command WavCommand() {
  // The options write through plain pointers into *o, and the action's copy of the shared pointer
  // keeps it alive until the command has run. RunWav() leans on the checks: a sample rate above 0
  // to divide by, and known names, since it takes any format but "ima" as PCM and any writer but
  // "wave" as avi.
  auto o = std::make_shared<WavOptions>();
  return {
      "wav",
      "Record a tone into a WAV file through the WAV recorder",
      {
          cli::Option("OUT", &o->output, "Output file (.wav)").Required(),
          cli::Option("-d,--duration", &o->duration, "Seconds (default 5)").Check(cli::Above(0)),
          cli::Option("--tone", &o->toneHz, "Tone frequency in Hz (default 440)")
              .Check(cli::Between(1, 20000)),
          cli::Option("--sample-rate", &o->sampleRate, "Sample rate (default 8000)")
              .Check(cli::Whole(1000, 192000)),
          cli::Option("-F,--format", &o->format,
                      "pcm (16-bit) or ima (IMA ADPCM, 505-sample blocks)")
              .Check(cli::OneOf({"pcm", "ima"})),
          {"--start", &o->start,
           "Start time stored in the file, YYYY-MM-DDTHH:MM:SS[.mmm] (default: now)"},
          cli::Option("--block-ms", &o->blockMs, "Milliseconds of audio per block (default 250)")
              .Check(cli::Between(1, 10000)),
          {"-x,--extra", &o->extras, "Extra chunk: ID=TEXT or ID=@FILE; repeatable"},
          {"--info", &o->info1, "First info value of the start-time record"},
          {"--info2", &o->info2, "Second info value of the start-time record"},
          cli::Option(
              "--writer", &o->writer,
              "wave (the WAV recorder, default) or avi (the recording writer's audio-only mode)")
              .Check(cli::OneOf({"wave", "avi"})),
      },
      [o](const std::string&) { return RunWav(*o); }};
}

}  // namespace qelavi
