// The recording writer's audio, GPS, extra-chunk and checksum paths, the
// audio-only WAV mode and the recording mark, checked on real files written
// with direct I/O and read back by this test's own parser and by ffmpeg,
// ffprobe and sox.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "share/share_layout.h"
#include "support/avi_check.h"
#include "support/test_env.h"
#include "writer/CheckSum.h"
#include "writer/QelEditAVICore.h"

namespace {

using Bytes = std::vector<BYTE>;
using qeltest::Pattern;
using qel::GetLE16;
using qel::GetLE32;
using qel::MakeFourCC;

// Bits for the flags argument of SetFormat. The AVI tests combine audio, GPS and mark; StartWave
// passes the WAV bit alone.
constexpr DWORD kFlagAudio = 0x2;
constexpr DWORD kFlagGps = 0x4;
constexpr DWORD kFlagWave = 0x8;
constexpr DWORD kFlagMark = 0x10;

std::string Text(FOURCC id) { return qel::FourCCToText(id).text; }
// Reads exactly four characters, so `s` must have at least that many. The empty GPS ids of the
// audio_only case must not get here, and `hasGps` keeps them out.
FOURCC Id(const char* s) { return MakeFourCC(s[0], s[1], s[2], s[3]); }

// ---- Reading the recordings ----------------------------------------------------

using Chunk = qeltest::AviChunk;
using AviFile = qeltest::AviLayout;

// Reads the whole file with the independent checker; every structural fault
// is a test failure, and so is a trailer that is not the checksum list.
void ParseAvi(const Bytes& b, AviFile* f) {
  *f = qeltest::CheckAvi(b);
  // A fatal assertion in a helper leaves only the helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_EQ(f->error, "");
  if (f->hasTrailer) ASSERT_EQ(f->trailer.id, "LIST");
}

// The mark recomputed from the frames' chunks as they lie in the file: every
// 300th frame (or, when that frame has an empty payload, the next frame with
// both payloads) counts the odd bytes of its two chunks, headers included;
// the record goes to the slot of the frame that supplies it, and the length
// covers the highest slot written.
Bytes RecomputeMark(const AviFile& f) {
  // Pointers into `f.movi`, valid while the caller's AviFile is unchanged. Audio and GPS chunks
  // are passed over, so a pair's position here is its frame number.
  std::vector<std::pair<const Chunk*, const Chunk*>> frames;
  for (std::size_t i = 0; i + 1 < f.movi.size(); ++i) {
    const std::string id = f.movi[i].id;
    if (id == "00db" || id == "00dc") {
      const std::string next = f.movi[i + 1].id;
      EXPECT_TRUE(next == "01db" || next == "01dc") << "video chunk not followed by its data";
      frames.emplace_back(&f.movi[i], &f.movi[i + 1]);
      // Steps over the data chunk just paired with its video chunk; the loop's own increment then
      // moves to the next candidate.
      ++i;
    }
  }
  // The 16-byte head comes first and the 8-byte slots follow. Its last field counts two chunks per
  // frame, so 2400 frames give 4800.
  Bytes mark(16, 0);
  std::memcpy(mark.data(), "mark", 4);
  qel::PutLE32(&mark[4], 300);
  qel::PutLE32(&mark[8], 0x00010005);
  qel::PutLE32(&mark[12], static_cast<DWORD>(2 * frames.size()));
  bool pending = false;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    // While a record is pending every frame is tried, not just multiples of 300. If frame 900 has
    // no data, frame 901 supplies the record.
    if (!pending && n % 300 != 0) continue;
    const Chunk& v = *frames[n].first;
    const Chunk& d = *frames[n].second;
    if (v.size == 0 || d.size == 0) {
      pending = true;
      continue;
    }
    pending = false;
    DWORD odd = 0;
    // Counts the 8 header bytes and the payload of both chunks. A pad byte after an odd payload
    // lies beyond `size` and is left out.
    for (const Chunk* c : {&v, &d})
      for (DWORD i = 0; i < 8 + c->size; ++i) odd += f.bytes[c->offset + i] & 1u;
    // The slot comes from the supplying frame, not from the one that was due. A record due at 1500
    // but supplied by frame 1806 goes to slot 6.
    const std::size_t slot = n / 300;
    // Growth fills with zeros, so a skipped slot reads as an empty record. Writing slot 6 directly
    // after slot 4 also creates slot 5.
    if (mark.size() < 16 + 8 * (slot + 1)) mark.resize(16 + 8 * (slot + 1), 0);
    // Only the first byte of the 8-byte slot is filled, with the low eight bits of the count.
    mark[16 + 8 * slot] = static_cast<BYTE>(odd);
  }
  return mark;
}

// ---- Audio formats -----------------------------------------------------------------

// A WAVEFORMATEX followed by room for extra bytes, as SetFormat reads it.
struct AudioFormat {
  // The 18 fixed bytes end with the cbSize field, and 16 more leave space for format-specific data
  // behind it.
  BYTE bytes[18 + 16] = {};
  AudioFormat(WORD tag, WORD channels, DWORD rate, WORD blockAlign, WORD bits, WORD cbSize) {
    qel::PutLE16(bytes + 0, tag);
    qel::PutLE16(bytes + 2, channels);
    qel::PutLE32(bytes + 4, rate);
    // Average bytes per second. For 16-bit stereo at 16000 Hz the 4-byte block gives 64000.
    qel::PutLE32(bytes + 8, rate * blockAlign);
    qel::PutLE16(bytes + 12, blockAlign);
    qel::PutLE16(bytes + 14, bits);
    qel::PutLE16(bytes + 16, cbSize);
  }
  // Hands out the object's own bytes, and SetFormat may write to them: the IMA test reads back a
  // changed cbSize. Pass a named object that outlives the call.
  void* get() { return bytes; }
};

// A block of one byte makes every byte count a whole number of samples, so tests can use odd audio
// sizes with this format.
AudioFormat PcmU8Mono() { return AudioFormat(1, 1, 8000, 1, 8, 0); }
AudioFormat PcmS16Stereo() { return AudioFormat(1, 2, 16000, 4, 16, 0); }

// ---- JPEG frames from ffmpeg's test source ----------------------------------------

const std::vector<Bytes>& JpegFrames() {
  // Built on first use and shared by later callers, so ffmpeg runs once per process. A failed run
  // is kept as well, as an empty list, which is why the caller asserts 30 frames first.
  static std::vector<Bytes> frames = [] {
    std::vector<Bytes> out;
    std::string mjpeg;
    const int rc = qeltest::RunCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 30 "
        "-f image2pipe -vcodec mjpeg -",
        &mjpeg, false);
    if (rc != 0) return out;
    // Entropy-coded data stuffs every 0xFF, so FFD9 only ends an image.
    std::size_t start = 0;
    // Looks at two bytes at a time, so the loop stops one byte before the end.
    for (std::size_t i = 0; i + 1 < mjpeg.size(); ++i) {
      if (static_cast<BYTE>(mjpeg[i]) == 0xFF && static_cast<BYTE>(mjpeg[i + 1]) == 0xD9) {
        // The end is exclusive and the image keeps its closing marker. With FF D9 at bytes 98 and
        // 99, the image ends at 100 and the next one starts there.
        out.emplace_back(mjpeg.begin() + static_cast<std::ptrdiff_t>(start),
                         mjpeg.begin() + static_cast<std::ptrdiff_t>(i + 2));
        start = i + 2;
        ++i;
      }
    }
    return out;
  }();
  return frames;
}

std::string Sh(const std::string& path) { return qeltest::ShellQuote(path); }

// ---- Fixture ---------------------------------------------------------------------------

class WriterAuxTest : public qeltest::QelTest {
 protected:
  // Each test gets its own initialized writer. A fatal failure here makes gtest skip the test body
  // but still run TearDown.
  void SetUp() override {
    QelTest::SetUp();
    writer_ = std::make_unique<CQelEditAVICore>();
    w_ = writer_.get();
    ASSERT_TRUE(w_->Init());
  }
  void TearDown() override {
    // Release needs the object alive, so it comes before the reset. The base class is torn down
    // last, in reverse order of SetUp.
    if (w_) w_->Release();
    writer_.reset();
    w_ = nullptr;
    QelTest::TearDown();
  }

  // Opens path and sets an AVI format (MJPG 160x120 at 30 frames per second).
  void StartAvi(const std::string& path, DWORD flags, AudioFormat* audio = nullptr) {
    ASSERT_TRUE(w_->OpenFile(path.c_str(), false, false)) << path;
    // The pair 10 and 300 gives the frame rate, 300 / 10 = 30. The GPS format is passed every
    // time, but only the GPS flag asks for a stream.
    ASSERT_TRUE(w_->SetFormat(160, 120, static_cast<LONG>(MakeFourCC("MJPG")), 10, 300, flags,
                              audio ? audio->get() : nullptr, gps_, nullptr));
    // An AVI recording starts with a 2048-byte header, the base from which the tests count their
    // expected sizes.
    ASSERT_EQ(2048u, w_->GetFileSize());
  }
  void StartWave(const std::string& path, AudioFormat* audio) {
    ASSERT_TRUE(w_->OpenFile(path.c_str(), false, false)) << path;
    // Picture size and rate are zero because this mode takes its whole description from the audio
    // format.
    ASSERT_TRUE(w_->SetFormat(0, 0, static_cast<LONG>(0), 0, 0, kFlagWave, audio->get(), nullptr,
                              nullptr));
  }
  // The payloads are copies, so nothing done through the pointers can alter the caller's expected
  // bytes. An empty payload is passed as null with length 0.
  bool Frame(bool key, Bytes video, Bytes data) {
    return w_->WriteData(key, video.empty() ? nullptr : video.data(),
                         static_cast<LONG>(video.size()), data.empty() ? nullptr : data.data(),
                         static_cast<LONG>(data.size()));
  }
  bool Audio(Bytes block) {
    return w_->WriteAudioData(block.data(), static_cast<LONG>(block.size()));
  }
  // GPS records have no write method of their own here: the record's length travels as the
  // command's number argument and its bytes as the pointer.
  bool Gps(Bytes rec) {
    return w_->ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(rec.size()),
                         rec.empty() ? nullptr : rec.data(), 0);
  }
  // Call after CloseFile, since the checker expects a finished file with its index. Wrap it in
  // ASSERT_NO_FATAL_FAILURE like ParseAvi.
  void Load(const std::string& path, AviFile* f) {
    ParseAvi(qeltest::ReadFileBytes(path), f);
  }

  std::unique_ptr<CQelEditAVICore> writer_;
  // Borrowed from `writer_`. TearDown tests this pointer, so it must be null whenever there is no
  // writer.
  CQelEditAVICore* w_ = nullptr;
  // A member and not a local, so the address given to SetFormat stays valid for the whole test.
  // The first two values repeat the video's 10 and 300.
  DWORD gps_[6] = {10, 300, 1, 2, 3, 4};
};

// ---- Interleaved AVI recordings ----------------------------------------------------

struct Expected {
  // One chunk as it should appear in movi. The payload excludes the 8-byte header and any pad.
  FOURCC id;
  Bytes payload;
};

// Records the same 30 frames with three stream combinations and keeps its own list of chunks and
// its own byte count. The finished file is then compared with both, and afterwards with what the
// decoders make of it.
TEST_F(WriterAuxTest, InterleavedRecordingReadsBackByChunkIndexAndDecoders) {
  const auto& jpegs = JpegFrames();
  ASSERT_EQ(30u, jpegs.size()) << "ffmpeg could not make the test frames";

  // Video and frame data are streams 00 and 01. Audio takes 02 when present, and GPS the next free
  // number: 03 beside audio, 02 without it.
  struct Case {
    const char* name;
    DWORD flags;
    const char* gpsDb;
    const char* gpsDc;
    int streams;
  };
  const Case cases[] = {
      {"audio_gps", kFlagAudio | kFlagGps, "03db", "03dc", 4},
      {"gps_only", kFlagGps, "02db", "02dc", 3},
      {"audio_only", kFlagAudio, "", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool hasAudio = (c.flags & kFlagAudio) != 0;
    const bool hasGps = (c.flags & kFlagGps) != 0;
    const std::string path = Path(std::string(c.name) + ".avi");
    // Also passed in the gps_only case, where the missing audio flag must keep the stream count at
    // 3.
    AudioFormat fmt = PcmU8Mono();
    ASSERT_NO_FATAL_FAILURE(StartAvi(path, c.flags, &fmt));

    std::vector<Expected> movi;
    Bytes pcm;
    // Expected file size, advanced by hand with each chunk and compared with the writer's count
    // after every round.
    DWORD logical = 2048;
    for (std::size_t i = 0; i < jpegs.size(); ++i) {
      const bool key = i % 5 == 0;
      const Bytes data = Pattern(7 + i % 4, static_cast<std::uint32_t>(i));  // odd and even
      ASSERT_TRUE(Frame(key, jpegs[i], data));
      // The video id follows the key flag, while the data id is 01db for the first frame only.
      // Frame 5 is a key frame and so gives 00db with 01dc.
      movi.push_back({MakeFourCC(key ? "00db" : "00dc"), jpegs[i]});
      movi.push_back({MakeFourCC(i == 0 ? "01db" : "01dc"), data});
      // Two 8-byte headers, both payloads, and a pad byte for each odd payload. The 7 data bytes
      // of frame 0 thus take 8 + 7 + 1 = 16.
      logical += 16 + static_cast<DWORD>(jpegs[i].size() + data.size()) +
                 static_cast<DWORD>((jpegs[i].size() & 1) + (data.size() & 1));
      if (hasGps) {
        // The fourth record is empty. It still becomes a chunk, adds 8 bytes and is counted, so
        // the total stays at 30.
        const Bytes rec = i == 3 ? Bytes{} : Pattern(20 + i % 3, 1000u + static_cast<DWORD>(i));
        ASSERT_TRUE(Gps(rec));
        movi.push_back({Id(i == 0 ? c.gpsDb : c.gpsDc), rec});
        logical += 8 + static_cast<DWORD>(rec.size() + (rec.size() & 1));
      }
      // Every second frame gets an audio block, 15 in all, which makes audio and GPS alternate
      // irregularly in movi.
      if (hasAudio && i % 2 == 1) {
        const Bytes block = Pattern(265 + i, 5000u + static_cast<DWORD>(i));  // 8000 Hz, odd sizes too
        ASSERT_TRUE(Audio(block));
        movi.push_back({MakeFourCC("02wb"), block});
        pcm.insert(pcm.end(), block.begin(), block.end());
        logical += 8 + static_cast<DWORD>(block.size() + (block.size() & 1));
      }
      ASSERT_EQ(logical, w_->GetFileSize());
    }
    EXPECT_EQ(30u, w_->GetFrameCount());
    EXPECT_EQ(hasGps ? 30u : 0u, w_->m_dwGpsCount);
    EXPECT_EQ(hasAudio ? 15u : 0u, w_->m_dwAudioCount);
    // Extra chunks after idx1 (odd size, no pad) and host checksum data.
    const Bytes extra = {1, 2, 3, 4, 5};
    // Queued while the recording is still open, yet expected after idx1, so the writer has to hold
    // these chunks until close.
    ASSERT_TRUE(w_->FileWriteData(MakeFourCC("xtr1"), const_cast<BYTE*>(extra.data()), 5));
    ASSERT_TRUE(w_->FileWriteData(MakeFourCC("xtr2"), nullptr, 0));
    Bytes firstSum = {'s', 'u', 'm', '1', 9, 9};
    // Differs from the first checksum in both length and content, so a trailer that kept or
    // appended the first one would be noticed.
    Bytes sum = {'h', 'o', 's', 't', 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(w_->SetCheckSumData(firstSum.data(), static_cast<LONG>(firstSum.size())));
    ASSERT_TRUE(w_->SetCheckSumData(sum.data(), static_cast<LONG>(sum.size())));
    w_->CloseFile();
    // Closing resets the counters. The expected totals must therefore come from `logical` and the
    // file, not from the writer.
    EXPECT_EQ(0u, w_->GetFrameCount());
    EXPECT_EQ(0u, w_->GetFileSize());

    AviFile f;
    ASSERT_NO_FATAL_FAILURE(Load(path, &f));
    // Header totals.
    EXPECT_EQ(static_cast<DWORD>(c.streams), GetLE32(&f.bytes[56]));
    // The main AVI header's fields start at byte 32, after 12 bytes of RIFF, 12 of LIST and 8 of
    // avih. Total frames lie 16 bytes in, at 48, and the stream count 24 bytes in, at 56.
    EXPECT_EQ(30u, GetLE32(&f.bytes[48]));
    // The movi list's size counts from its type id, which fills the last four header bytes, 2044
    // to 2047.
    EXPECT_EQ(logical - 2044, f.moviSize);

    // movi, chunk by chunk, in call order.
    ASSERT_EQ(movi.size(), f.movi.size());
    for (std::size_t i = 0; i < movi.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Text(movi[i].id), f.movi[i].id);
      EXPECT_EQ(movi[i].payload.size(), f.movi[i].size);
      EXPECT_EQ(movi[i].payload, f.movi[i].payload);
    }

    // idx1: all frame pairs, then every audio entry, then every GPS entry.
    std::vector<const Chunk*> frameChunks, audioChunks, gpsChunks;
    for (const Chunk& ch : f.movi) {
      const std::string id = ch.id;
      // Audio is picked out first by its full id, because in the gps_only case GPS also uses
      // stream 02. What is neither audio nor stream 00 or 01 is then GPS.
      if (id == "02wb") audioChunks.push_back(&ch);
      else if (id[0] == '0' && (id[1] == '0' || id[1] == '1')) frameChunks.push_back(&ch);
      else gpsChunks.push_back(&ch);
    }
    // Each movi chunk has one 16-byte index entry. The check is fatal because the loops below
    // index idx1 by these group sizes.
    ASSERT_EQ(frameChunks.size() + audioChunks.size() + gpsChunks.size(), f.idx1.size());
    EXPECT_EQ(16u * f.idx1.size(), f.idx1Size);
    // Runs on through all three loops, so every group has to start exactly where the one before it
    // ended.
    std::size_t e = 0;
    for (std::size_t i = 0; i < frameChunks.size(); ++i, ++e) {
      SCOPED_TRACE(e);
      const Chunk& ch = *frameChunks[i];
      const std::string id = ch.id;
      EXPECT_EQ(id, f.idx1[e].id);
      // 0x10 is the AVI key-frame flag. Here it goes with the db ids, so a data entry carries it
      // for frame 0 only, even when a later frame is a key frame.
      const bool flagged = id == "00db" || id == "01db";
      EXPECT_EQ(flagged ? 0x10u : 0u, f.idx1[e].flags);
      // Index offsets are relative to the movi type id at 2044, so the first chunk, at 2048, has
      // offset 4.
      EXPECT_EQ(ch.offset - 2044, f.idx1[e].offset);
      EXPECT_EQ(ch.size, f.idx1[e].length);
    }
    for (std::size_t i = 0; i < audioChunks.size(); ++i, ++e) {
      SCOPED_TRACE(e);
      EXPECT_EQ("02wb", f.idx1[e].id);
      // Every audio entry is flagged, unlike GPS, where the first entry alone is.
      EXPECT_EQ(0x10u, f.idx1[e].flags);
      EXPECT_EQ(audioChunks[i]->offset - 2044, f.idx1[e].offset);
      EXPECT_EQ(audioChunks[i]->size, f.idx1[e].length);
    }
    for (std::size_t i = 0; i < gpsChunks.size(); ++i, ++e) {
      SCOPED_TRACE(e);
      EXPECT_EQ(i == 0 ? c.gpsDb : c.gpsDc, f.idx1[e].id);
      EXPECT_EQ(i == 0 ? 0x10u : 0u, f.idx1[e].flags);
      EXPECT_EQ(gpsChunks[i]->offset - 2044, f.idx1[e].offset);
      EXPECT_EQ(gpsChunks[i]->size, f.idx1[e].length);
    }

    // Extra chunks, then the host's second checksum data as the trailer.
    ASSERT_EQ(2u, f.extras.size());
    EXPECT_EQ("xtr1", f.extras[0].id);
    EXPECT_EQ(extra, f.extras[0].payload);
    EXPECT_EQ("xtr2", f.extras[1].id);
    EXPECT_EQ(0u, f.extras[1].size);
    // After movi come the 8-byte idx1 header, its entries, 8 + 5 bytes for the first extra chunk
    // and 8 for the empty second. The trailer is not part of the RIFF size.
    EXPECT_EQ(logical + 8 + 16 * f.idx1.size() + 13 + 8, f.riffSize + 8u);
    ASSERT_TRUE(f.hasTrailer);
    EXPECT_EQ(sum, f.trailer.payload);
    EXPECT_EQ(1u, f.trailer.offset % 2) << "the trailer follows an unpadded 5-byte chunk";

    // ffmpeg: the video packets are the JPEG frames, and they decode to the
    // same pictures as the frames themselves.
    Bytes allJpeg;
    for (const auto& j : jpegs) allJpeg.insert(allJpeg.end(), j.begin(), j.end());
    std::string copied;
    // Copies packets without decoding. The image2pipe output joins them back to back, so it can be
    // compared with the joined input frames.
    ASSERT_EQ(0, qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) +
                                         " -map 0:v -c copy -f image2pipe -",
                                     &copied, false));
    EXPECT_TRUE(Bytes(copied.begin(), copied.end()) == allJpeg) << "video packets differ";
    const std::string source = Path(std::string(c.name) + ".mjpeg");
    qeltest::WriteFileBytes(source, allJpeg);
    // Takes the last comma-separated field of each framemd5 line, the hash, and drops the '#'
    // header lines. Timestamps may differ between the AVI and the bare MJPEG stream and must not
    // affect the comparison.
    auto hashes = [](const std::string& text) {
      std::vector<std::string> out;
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; `pos` then moves past it and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
        pos = end + 1;
      }
      return out;
    };
    std::string fromAvi, fromSource;
    ASSERT_EQ(0, qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) +
                                         " -map 0:v -f framemd5 -",
                                     &fromAvi, false));
    ASSERT_EQ(0, qeltest::RunCommand("ffmpeg -nostdin -v error -f mjpeg -i " + Sh(source) +
                                         " -f framemd5 -",
                                     &fromSource, false));
    // Checked separately, because two empty hash lists would also compare equal.
    EXPECT_EQ(30u, hashes(fromAvi).size());
    EXPECT_EQ(hashes(fromSource), hashes(fromAvi));

    if (hasAudio) {
      std::string decoded;
      ASSERT_EQ(0, qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) +
                                           " -map 0:a -f u8 -",
                                       &decoded, false));
      // The length is compared first, so lost or added bytes show as numbers before the contents
      // are compared as a single yes or no.
      EXPECT_EQ(pcm.size(), decoded.size());
      EXPECT_TRUE(Bytes(decoded.begin(), decoded.end()) == pcm) << "decoded audio differs";
      std::string probe;
      ASSERT_EQ(0, qeltest::RunCommand("ffprobe -v error -select_streams a -show_entries "
                                           "stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                           Sh(path),
                                       &probe, false));
      EXPECT_EQ("pcm_u8,8000,1\n", probe);
    }
  }
}

// ---- Audio-only WAV recordings ---------------------------------------------------------

struct WaveLayout {
  // Fields read from the file. `dataOffset` is where the samples begin.
  DWORD riffSize, fmtSize, dataSize, dataOffset;
};

// All offsets shift by cbSize. The fmt payload starts at 20 and is 18 + cbSize long, so fact is at
// 38 + cbSize, data 12 bytes later, and the samples at 58 + cbSize.
void ParseWave(const Bytes& b, WORD cbSize, WaveLayout* w) {
  // Has to come first, since the reads below assume a complete header.
  ASSERT_GE(b.size(), 58u + cbSize);
  ASSERT_EQ(0, std::memcmp(b.data(), "RIFF", 4));
  ASSERT_EQ(0, std::memcmp(b.data() + 8, "WAVE", 4));
  ASSERT_EQ(0, std::memcmp(b.data() + 12, "fmt ", 4));
  w->riffSize = GetLE32(&b[4]);
  w->fmtSize = GetLE32(&b[16]);
  ASSERT_EQ(18u + cbSize, w->fmtSize);
  ASSERT_EQ(0, std::memcmp(&b[38 + cbSize], "fact", 4));
  ASSERT_EQ(4u, GetLE32(&b[42 + cbSize]));
  ASSERT_EQ(0, std::memcmp(&b[50 + cbSize], "data", 4));
  w->dataSize = GetLE32(&b[54 + cbSize]);
  w->dataOffset = 58u + cbSize;
}

TEST_F(WriterAuxTest, WaveRecordingsHoldBlocksWithPadsAndReadBack) {
  struct Case {
    const char* name;
    AudioFormat fmt;
    std::vector<DWORD> blocks;
    const char* rawFormat;  // ffmpeg/sox raw output of the samples
    const char* probe;
  };
  const Case cases[] = {
      {"u8_3_then_4", PcmU8Mono(), {3, 4}, "u8", "pcm_u8,8000,1\n"},
      {"u8_odd_blocks", PcmU8Mono(), {1001, 999, 2500, 7}, "u8", "pcm_u8,8000,1\n"},
      {"s16_past_head", PcmS16Stereo(), {2000, 4000, 1200}, "s16le", "pcm_s16le,16000,2\n"},
  };
  // Copies the case, because `get()` needs a modifiable format and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".wav");
    ASSERT_NO_FATAL_FAILURE(StartWave(path, &c.fmt));
    ASSERT_EQ(58u, w_->GetFileSize());
    Bytes data;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      // The seed depends on the block number, so blocks written in the wrong order would not
      // compare equal.
      const Bytes block = Pattern(c.blocks[i], static_cast<std::uint32_t>(i + 77));
      ASSERT_TRUE(Audio(block));
      data.insert(data.end(), block.begin(), block.end());
      // Each odd block is followed by a zero byte that becomes part of the data chunk. Blocks of 3
      // and 4 bytes give 3 + 1 + 4 = 8 data bytes and a 66-byte file.
      if (block.size() & 1) data.push_back(0);
    }
    EXPECT_EQ(58u + data.size(), w_->GetFileSize());
    EXPECT_EQ(c.blocks.size(), w_->m_dwAudioCount);
    // The head buffer keeps a copy of at most the first 4096 bytes. The first case uses 66 of
    // them; the other two run past the limit.
    EXPECT_EQ(std::min<std::size_t>(4096, 58 + data.size()), w_->m_dwHeadBufUsed);
    w_->CloseFile();

    const Bytes file = qeltest::ReadFileBytes(path);
    WaveLayout lay{};
    ASSERT_NO_FATAL_FAILURE(ParseWave(file, 0, &lay));
    ASSERT_EQ(58u + data.size(), file.size());
    EXPECT_EQ(file.size() - 8, lay.riffSize);
    EXPECT_EQ(data.size(), lay.dataSize);
    EXPECT_TRUE(Bytes(file.begin() + 58, file.end()) == data);
    if (std::string(c.name) == "u8_3_then_4") {
      // Index 3 is the pad, so the second block's bytes start at 4.
      EXPECT_EQ(Bytes(file.begin() + 58, file.end()),
                (Bytes{data[0], data[1], data[2], 0, data[4], data[5], data[6], data[7]}));
    }
    // The head written at close is the file's first bytes.
    const std::size_t head = std::min<std::size_t>(4096, file.size());
    // The buffer is read after CloseFile, so closing must leave its contents in place.
    EXPECT_EQ(0, std::memcmp(w_->m_pHeadBuf, file.data(), head));

    std::string probe, viaSox, viaFfmpeg;
    ASSERT_EQ(0, qeltest::RunCommand("ffprobe -v error -show_entries "
                                         "stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                         Sh(path),
                                     &probe, false));
    EXPECT_EQ(c.probe, probe);
    ASSERT_EQ(0, qeltest::RunCommand("sox " + Sh(path) + " -t raw -", &viaSox, false));
    // The pads count as data, so the decoders must return them as samples too.
    EXPECT_TRUE(Bytes(viaSox.begin(), viaSox.end()) == data) << "sox samples differ";
    ASSERT_EQ(0, qeltest::RunCommand("ffmpeg -nostdin -v error -i " + Sh(path) + " -f " +
                                         c.rawFormat + " -",
                                     &viaFfmpeg, false));
    EXPECT_TRUE(Bytes(viaFfmpeg.begin(), viaFfmpeg.end()) == data) << "ffmpeg samples differ";
  }
}

// A short WAV recording's extra chunks and trailer lie below offset 4096; the
// head rewritten at close must carry them.
TEST_F(WriterAuxTest, WaveCloseKeepsExtraChunkAndTrailerInsideHead) {
  struct Case {
    const char* name;
    bool trailer;
  };
  for (const Case c : {Case{"extra", false}, Case{"extra_and_trailer", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".wav");
    AudioFormat ima(0x11, 1, 8000, 256, 4, 0);  // IMA ADPCM: the writer makes cbSize 2
    ASSERT_NO_FATAL_FAILURE(StartWave(path, &ima));
    EXPECT_EQ(2, GetLE16(ima.bytes + 16));
    // The two extra format bytes raise the header from 58 to 60.
    ASSERT_EQ(60u, w_->GetFileSize());
    Bytes audio;
    // Four even blocks of 250 bytes fill 60 to 1059 without pads and put the extra chunk at 1060.
    for (int i = 0; i < 4; ++i) {
      const Bytes block = Pattern(250, static_cast<std::uint32_t>(i));
      ASSERT_TRUE(Audio(block));
      audio.insert(audio.end(), block.begin(), block.end());
    }
    const Bytes extra = Pattern(10, 99);
    ASSERT_TRUE(w_->FileWriteData(MakeFourCC("note"), const_cast<BYTE*>(extra.data()), 10));
    const Bytes sum = {'s', 'u', 'm', 's', 7};
    if (c.trailer) {
      ASSERT_TRUE(w_->SetCheckSumData(const_cast<BYTE*>(sum.data()), 5));
    }
    w_->CloseFile();

    const Bytes file = qeltest::ReadFileBytes(path);
    WaveLayout lay{};
    ASSERT_NO_FATAL_FAILURE(ParseWave(file, 2, &lay));
    // These two bytes form 0x01F9, or 505: the samples in a 256-byte mono IMA block, one in its
    // 4-byte header and two in each of the other 252 bytes.
    EXPECT_EQ(0xF9, file[38]);
    EXPECT_EQ(0x01, file[39]);
    // The extra chunk takes 8 + 10 = 18 bytes and ends at 1078. The RIFF size is 1078 - 8 and the
    // data size 1000 + 18; neither changes when a trailer follows.
    EXPECT_EQ(1070u, lay.riffSize);
    EXPECT_EQ(1018u, lay.dataSize);
    // The trailer adds an 8-byte header and 5 bytes, with no pad after its odd length.
    ASSERT_EQ(c.trailer ? 1078u + 8u + 5u : 1078u, file.size());
    EXPECT_TRUE(Bytes(file.begin() + 60, file.begin() + 1060) == audio);
    EXPECT_EQ("note", Text(GetLE32(&file[1060])));
    EXPECT_EQ(10u, GetLE32(&file[1064]));
    EXPECT_TRUE(Bytes(file.begin() + 1068, file.begin() + 1078) == extra);
    if (c.trailer) {
      EXPECT_EQ("LIST", Text(GetLE32(&file[1078])));
      EXPECT_EQ(5u, GetLE32(&file[1082]));
      EXPECT_TRUE(Bytes(file.begin() + 1086, file.end()) == sum);
    }
    // The whole file, at most 1091 bytes, lies inside the head, so the comparison covers the extra
    // chunk and the trailer as well.
    EXPECT_EQ(0, std::memcmp(w_->m_pHeadBuf, file.data(), file.size()));
  }
}

// ---- The recording mark ------------------------------------------------------------------

struct MarkedFrame {
  bool key;
  Bytes video, data;
};

// The same seed gives the same frames. Video is 40 to 100 bytes and data 8 to 12, so no payload is
// empty unless a test clears it. The 100000 offset keeps data seeds apart from video seeds.
std::vector<MarkedFrame> MarkFrames(DWORD count, std::uint32_t seed) {
  std::vector<MarkedFrame> frames;
  for (DWORD n = 0; n < count; ++n) {
    MarkedFrame fr;
    fr.key = n % 30 == 0;
    fr.video = Pattern(40 + (n * 7) % 61, seed + n);
    fr.data = Pattern(8 + n % 5, seed + 100000 + n);
    frames.push_back(std::move(fr));
  }
  return frames;
}

TEST_F(WriterAuxTest, MarkTrailerMatchesRecomputationFromTheFileChunks) {
  // Frames 0 to 2399 make eight windows of 300.
  auto frames = MarkFrames(2400, 1);
  // A due frame without data (record 3 waits one frame) and a window whose
  // every frame lacks data (record 5 lands in slot 6, slot 5 stays empty).
  frames[900].data.clear();
  for (DWORD n = 1500; n <= 1805; ++n) frames[n].data.clear();

  const std::string path = Path("mark.avi");
  AudioFormat fmt = PcmU8Mono();
  ASSERT_NO_FATAL_FAILURE(StartAvi(path, kFlagMark | kFlagAudio | kFlagGps, &fmt));
  Bytes hostSum = {'h', 'o', 's', 't'};
  ASSERT_TRUE(w_->SetCheckSumData(hostSum.data(), 4));  // the mark replaces it
  for (DWORD n = 0; n < frames.size(); ++n) {
    ASSERT_TRUE(Frame(frames[n].key, frames[n].video, frames[n].data));
    // GPS and audio chunks of odd size lie between the frames. They shift the offsets but must not
    // enter the mark, which counts the two frame chunks alone.
    ASSERT_TRUE(Gps(Pattern(17, n)));
    if (n % 10 == 0) {
      ASSERT_TRUE(Audio(Pattern(101, n)));
    }
  }
  w_->CloseFile();

  AviFile f;
  ASSERT_NO_FATAL_FAILURE(Load(path, &f));
  ASSERT_TRUE(f.hasTrailer);
  const Bytes expected = RecomputeMark(f);
  // The last due frame is 2100, so the highest slot is 7 and the mark has 16 + 64 = 80 bytes.
  EXPECT_EQ(16u + 8u * 8u, expected.size());  // slots 0 to 7
  // The record due at 1500 is still pending at 1800, and frame 1806 settles both due points with
  // one record in slot 6.
  EXPECT_EQ(0, expected[16 + 8 * 5]);
  EXPECT_EQ(expected.size(), f.trailer.size);
  EXPECT_TRUE(f.trailer.payload == expected) << "mark differs from its recomputation";
  EXPECT_EQ(4800u, GetLE32(&f.trailer.payload[12]));
  // The RIFF form ends before the trailer.
  EXPECT_EQ(f.trailer.offset, f.riffSize + 8);
}

TEST_F(WriterAuxTest, MarkBuffersAlternateAcrossRecordings) {
  // The mark object does not exist until the first recording with the mark flag asks for it.
  ASSERT_EQ(nullptr, w_->m_pCheckSum);
  std::vector<Bytes> trailers;
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const std::string path = Path("alt" + std::to_string(r) + ".avi");
    ASSERT_NO_FATAL_FAILURE(StartAvi(path, kFlagMark));
    ASSERT_NE(nullptr, w_->m_pCheckSum);
    // The 650, 750 and 850 frames each include due frames 0, 300 and 600 and no more, so every
    // mark has 16 + 3 * 8 = 40 bytes. The seeds differ, which gives the recordings different
    // contents.
    const auto frames = MarkFrames(650 + 100 * r, 10u * static_cast<std::uint32_t>(r));
    for (const auto& fr : frames) ASSERT_TRUE(Frame(fr.key, fr.video, fr.data));
    if (r > 0) {
      // The previous recording's mark is still intact in the other buffer.
      MyGetBuf& other = r % 2 == 1 ? w_->m_pCheckSum->m_bufA : w_->m_pCheckSum->m_bufB;
      ASSERT_NE(nullptr, other.m_pData);
      EXPECT_EQ(0, std::memcmp(other.m_pData, trailers.back().data(), trailers.back().size()));
    }
    // The comparison above comes before this close, while the current recording has already filled
    // its own buffer.
    w_->CloseFile();
    // Each close switches the index: 1, 0, 1 after the three recordings.
    EXPECT_EQ((r + 1) % 2, w_->m_pCheckSum->m_nCurIndex);
    AviFile f;
    ASSERT_NO_FATAL_FAILURE(Load(path, &f));
    ASSERT_TRUE(f.hasTrailer);
    EXPECT_TRUE(f.trailer.payload == RecomputeMark(f));
    EXPECT_EQ(40u, f.trailer.size);  // three records
    trailers.push_back(f.trailer.payload);
  }
  // A recording without the mark flag keeps the host's checksum data.
  ASSERT_NO_FATAL_FAILURE(StartAvi(Path("plain.avi"), 0));
  ASSERT_TRUE(Frame(true, {1, 2}, {3}));
  Bytes sum = {'h', 'o', 's', 't', 1};
  // The mark object still exists from the earlier recordings, but without the flag it must not
  // replace the host's bytes.
  ASSERT_TRUE(w_->SetCheckSumData(sum.data(), 5));
  w_->CloseFile();
  AviFile plain;
  ASSERT_NO_FATAL_FAILURE(Load(Path("plain.avi"), &plain));
  ASSERT_TRUE(plain.hasTrailer);
  EXPECT_EQ(sum, plain.trailer.payload);
}

// A recording that fails must not hand its partial mark to the next one,
// even when that one's first frame gives the mark nothing to start from.
TEST_F(WriterAuxTest, FailedRecordingLeavesNoPartialMark) {
  {
    // The fault ends with this block, so the recordings below write normally.
    qeltest::FaultEnv env;
    ASSERT_NO_FATAL_FAILURE(StartAvi(Path("failed.avi"), kFlagMark));
    const DWORD bufferSize = w_->m_dwBufferSize;
    env.FailWriteNumber(1, ENOSPC);
    // A third of the staging buffer per frame brings on the first real write after a few frames.
    // The limit of 700 only stops the loop if no write ever fails.
    const Bytes big(bufferSize / 3, 0x55);
    bool failed = false;
    for (int n = 0; n < 700 && !failed; ++n) failed = !Frame(true, big, {1, 2, 3});
    ASSERT_TRUE(failed);
    // The failed write has already ended the recording, so no CloseFile follows before the next
    // open.
    EXPECT_FALSE(w_->m_bFileOpen);
  }
  // The next recording without frames, and one whose frame 0 carries no
  // data: neither has a mark to store.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    const std::string path = Path("next" + std::to_string(variant) + ".avi");
    ASSERT_NO_FATAL_FAILURE(StartAvi(path, kFlagMark));
    const int frames = variant == 0 ? 0 : 400;
    // Frame 0 has video but no data. The later frames have both, and still no trailer is expected,
    // so RecomputeMark is not used here.
    for (int n = 0; n < frames; ++n) ASSERT_TRUE(Frame(n == 0, {4, 5}, n == 0 ? Bytes{} : Bytes{6}));
    w_->CloseFile();
    AviFile f;
    ASSERT_NO_FATAL_FAILURE(Load(path, &f));
    EXPECT_FALSE(f.hasTrailer);
    // The frames themselves are stored and indexed as usual: no entries for variant 0 and 800 for
    // variant 1.
    EXPECT_EQ(static_cast<std::size_t>(2 * frames), f.idx1.size());
  }
  // A normal recording afterwards has its full mark.
  ASSERT_NO_FATAL_FAILURE(StartAvi(Path("after.avi"), kFlagMark));
  // Frames 0 to 300 contain two due frames, so the mark is 16 + 2 * 8 = 32 bytes.
  for (const auto& fr : MarkFrames(301, 5)) ASSERT_TRUE(Frame(fr.key, fr.video, fr.data));
  w_->CloseFile();
  AviFile f;
  ASSERT_NO_FATAL_FAILURE(Load(Path("after.avi"), &f));
  ASSERT_TRUE(f.hasTrailer);
  EXPECT_EQ(32u, f.trailer.size);
  EXPECT_TRUE(f.trailer.payload == RecomputeMark(f));
}

// ---- ExCommand ---------------------------------------------------------------------------

TEST_F(WriterAuxTest, ExCommandTable) {
  LONG value = 0;
  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_VERSION, 0, &value, 0));
  EXPECT_EQ(8400, value);
  // The version is returned through the pointer, so a null pointer makes the command fail.
  EXPECT_FALSE(w_->ExCommand(QEA_EXCMD_VERSION, 0, nullptr, 0));

  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_SET_CAMERA, 3, nullptr, 0));
  EXPECT_EQ(3, w_->m_nCameraIndex);
  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_SET_CAMERA, -5, nullptr, 0));
  // A negative index is stored as -1, whatever its value.
  EXPECT_EQ(-1, w_->m_nCameraIndex);
  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_SET_CAMERA, 2, nullptr, 0));
  EXPECT_EQ(2, w_->m_nCameraIndex);
  // Leaves the index at -1 before the file is opened, the value checked again after the ignored
  // command below.
  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_SET_CAMERA, -1, nullptr, 0));

  BYTE rec[4] = {1, 2, 3, 4};
  EXPECT_FALSE(w_->ExCommand(QEA_EXCMD_GPS_DATA, 4, rec, 0));  // no file open
  ASSERT_NO_FATAL_FAILURE(StartAvi(Path("cmd.avi"), kFlagGps));
  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_GPS_DATA, 4, rec, 0));
  EXPECT_EQ(1u, w_->m_dwGpsCount);
  EXPECT_FALSE(w_->WriteAudioData(rec, 4));  // no audio stream
  // Only the GPS chunk was added, 8 + 4 bytes; the refused audio left the size alone.
  EXPECT_EQ(2048u + 12u, w_->GetFileSize());
  // Returns true although it changes nothing, so the result does not tell a caller that the camera
  // was set.
  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_SET_CAMERA, 7, nullptr, 0));  // ignored while open
  EXPECT_EQ(-1, w_->m_nCameraIndex);
  for (int cmd : {3, 7, -1}) EXPECT_FALSE(w_->ExCommand(cmd, 1, &value, 0)) << cmd;
  w_->CloseFile();
  EXPECT_FALSE(w_->ExCommand(QEA_EXCMD_GPS_DATA, 4, rec, 0));

  AviFile f;
  ASSERT_NO_FATAL_FAILURE(Load(Path("cmd.avi"), &f));
  ASSERT_EQ(1u, f.movi.size());
  // Without audio, GPS is stream 02.
  EXPECT_EQ("02db", f.movi[0].id);
  EXPECT_EQ(Bytes(rec, rec + 4), f.movi[0].payload);
}

// ---- Failures and refusals ---------------------------------------------------------------

// A failed audio or GPS write ends the recording: false, its own line, the
// handle closed (the same path can be recorded again at once), the open-file
// event and the live-sharing objects gone; the writer then records the next
// file correctly.
TEST_F(WriterAuxTest, FailedAudioOrGpsWriteEndsRecordingCleanly) {
  struct Case {
    const char* name;
    DWORD flags;
    int what;    // 0 audio chunk, 1 GPS record, 2 WAV block
    bool share;  // live sharing on camera 0, with the camera record published
    const char* line;
  };
  const Case cases[] = {
      {"audio", kFlagAudio | kFlagGps, 0, false, ">>QEA<< Write Audio Data CFileException..\n"},
      {"gps", kFlagAudio | kFlagGps, 1, false, ">>QEA<< Write GPS Data CFileException..\n"},
      {"wave", kFlagWave, 2, false, ">>QEA<< Write Audio Data CFileException..\n"},
      {"audio_shared", kFlagAudio | kFlagGps, 0, true,
       ">>QEA<< Write Audio Data CFileException..\n"},
      {"gps_shared", kFlagGps, 1, true, ">>QEA<< Write GPS Data CFileException..\n"},
  };
  // A separate reader, used to look at the camera record from outside the writer.
  CQelReadAVI* reader = QelReadAVI_Create();
  ASSERT_NE(nullptr, reader);
  ASSERT_TRUE(reader->Init());
  char published[300] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the count below cover this case's lines only.
    ClearDebugLines();
    const std::string path = Path(std::string(c.name) + ".rec");
    AudioFormat fmt = PcmU8Mono();
    {
      // Covers the failing part alone; the second recording of the same path runs after the fault
      // has ended.
      qeltest::FaultEnv env;
      if (c.share) {
        // Has to come before the file is opened, because the command is ignored during a
        // recording.
        ASSERT_TRUE(w_->ExCommand(QEA_EXCMD_SET_CAMERA, 0, nullptr, 0));
      }
      if (c.what == 2) {
        ASSERT_NO_FATAL_FAILURE(StartWave(path, &fmt));
      } else {
        ASSERT_NO_FATAL_FAILURE(StartAvi(path, c.flags, &fmt));
        // Gives every counter and the extra-chunk list something to clear, so the checks for zero
        // and null below prove a reset.
        ASSERT_TRUE(Frame(true, {1, 2, 3}, {4}));
        if (c.flags & kFlagAudio) {
          ASSERT_TRUE(Audio({5, 6, 7}));
        }
        ASSERT_TRUE(Gps({8, 9}));
        ASSERT_TRUE(w_->FileWriteData(MakeFourCC("xtra"), fmt.bytes, 4));
      }
      if (c.share) {
        // A frame that fills the staging buffer: after its write the frames
        // are published and the camera record names the file.
        ASSERT_TRUE(w_->m_bShareMemory);
        // Too large to stay in the staging buffer beside what is already there, so it causes
        // exactly one write.
        ASSERT_TRUE(Frame(false, Pattern(w_->m_dwBufferSize, 8), {1}));
        ASSERT_TRUE(Gps({8, 9}));
        ASSERT_EQ(1u, env.WriteCalls());
        ASSERT_TRUE(reader->GetCameraFile(0, published));
        EXPECT_NE(nullptr, std::strstr(published, (std::string(c.name) + ".rec").c_str()));
      }
      // Aims at the next write, whether or not the sharing part has already made one.
      const std::uint64_t failing = env.WriteCalls() + 1;
      env.FailWriteNumber(failing, ENOSPC);
      // Larger than the staging buffer, so the call has to write now and cannot merely keep the
      // bytes.
      Bytes big = Pattern(w_->m_dwBufferSize + 100, 3);
      const bool ok = c.what == 1 ? Gps(big) : Audio(big);
      EXPECT_FALSE(ok);
      // Exactly one more write was tried, so the failed one is not repeated.
      EXPECT_EQ(failing, env.WriteCalls());
    }
    EXPECT_TRUE(HasDebugLine(c.line));
    // The failure is reported once, with no second line from the cleanup.
    EXPECT_EQ(1u, DebugLines().size());
    EXPECT_FALSE(w_->m_bFileOpen);
    EXPECT_EQ(0u, w_->m_dwFlags);
    EXPECT_EQ(0u, w_->GetFileSize());
    EXPECT_EQ(0u, w_->m_dwFrameCount);
    EXPECT_EQ(0u, w_->m_dwAudioCount);
    EXPECT_EQ(0u, w_->m_dwGpsCount);
    EXPECT_EQ(0u, w_->m_dwBufferUsed);
    EXPECT_FALSE(w_->m_bCheckSumData);
    EXPECT_EQ(nullptr, w_->m_fileData.next);
    EXPECT_EQ(nullptr, w_->m_pFileOpenEvent);
    EXPECT_FALSE(w_->m_bShareMemory);
    EXPECT_EQ(nullptr, w_->m_pShareMutex);
    EXPECT_TRUE(w_->m_keyListMem.empty());
    EXPECT_TRUE(w_->m_dataIndexMem.empty());
    EXPECT_FALSE(reader->GetCameraFile(0, published)) << "camera record left behind";
    ULONGLONG device = 0, inode = 0;
    // The open-file event is named after the file's device and inode. The failed recording stays
    // on disk, so the name can still be worked out from its path.
    ASSERT_TRUE(QelGetPathIdentity(path.c_str(), &device, &inode));
    const std::string eventName = qel::FileOpenEventName(qel::RecordingName(device, inode)).str();
    CEvent::OpenResult res = CEvent::kOpened;
    std::unique_ptr<CEvent> ev(CEvent::OpenExisting(eventName.c_str(), &res));
    EXPECT_EQ(nullptr, ev.get());
    // Null alone could also mean that an existing event failed to open; this result shows that
    // there is none.
    EXPECT_EQ(CEvent::kMissing, res);
    // Later writes behave as for a closed file.
    EXPECT_FALSE(Audio({1}));
    EXPECT_FALSE(Gps({1}));
    EXPECT_FALSE(Frame(true, {1}, {1}));

    // The same path again: only possible when the failed recording's handle
    // (and its write lock) is gone.
    ASSERT_TRUE(w_->ExCommand(QEA_EXCMD_SET_CAMERA, -1, nullptr, 0));
    // Always an AVI recording, also on the path that held the failed WAV.
    ASSERT_NO_FATAL_FAILURE(StartAvi(path, kFlagAudio | kFlagGps, &fmt));
    ASSERT_TRUE(Frame(true, {1, 2, 3}, {4}));
    ASSERT_TRUE(Gps({8, 9, 10}));
    ASSERT_TRUE(Audio({5, 6, 7, 8}));
    w_->CloseFile();
    AviFile f;
    ASSERT_NO_FATAL_FAILURE(Load(path, &f));
    // Only the new recording's chunks are present, and each stream starts again with its db id, so
    // no first-chunk state is left over.
    ASSERT_EQ(4u, f.movi.size());
    EXPECT_EQ("00db", f.movi[0].id);
    EXPECT_EQ("01db", f.movi[1].id);
    EXPECT_EQ("03db", f.movi[2].id);
    EXPECT_EQ("02wb", f.movi[3].id);
    EXPECT_EQ(4u, f.idx1.size());
    // The extra chunk queued before the failure must not turn up in this file.
    EXPECT_TRUE(f.extras.empty());
    EXPECT_FALSE(f.hasTrailer);
    EXPECT_EQ(f.bytes.size(), f.riffSize + 8u);
  }
  // Releases what Init set up before the factory's release function takes the object back.
  reader->Release();
  QelReadAVI_Release(reader);
}

// First tries writes at a time when no stream can take them, then malformed arguments on an open
// recording, and compares the writer's state after each refusal.
TEST_F(WriterAuxTest, MalformedPayloadsAreRefusedWithoutChange) {
  const std::string path = Path("refuse.avi");
  AudioFormat fmt = PcmU8Mono();
  BYTE buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  // Before the header is laid down, even with an audio stream in the last
  // recording, audio is refused.
  ASSERT_NO_FATAL_FAILURE(StartAvi(Path("before.avi"), kFlagAudio, &fmt));
  EXPECT_FALSE(w_->ExCommand(QEA_EXCMD_GPS_DATA, 4, buf, 0));  // no GPS stream
  w_->CloseFile();
  // Opens without SetFormat, so there is a file but no header or stream yet, and the earlier
  // recording's audio stream must not count.
  ASSERT_TRUE(w_->OpenFile(path.c_str(), false, false));
  EXPECT_FALSE(w_->WriteAudioData(buf, 4));
  EXPECT_FALSE(w_->ExCommand(QEA_EXCMD_GPS_DATA, 4, buf, 0));
  EXPECT_EQ(0u, w_->GetFileSize());
  // Called directly, because StartAvi would open the file a second time.
  ASSERT_TRUE(w_->SetFormat(160, 120, static_cast<LONG>(MakeFourCC("MJPG")), 10, 300,
                            kFlagAudio | kFlagGps, fmt.get(), gps_, nullptr));

  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  // The calls are stored and run later in the loop, so each can be checked on its own. They refer
  // to `buf` and the fixture, which outlive the table.
  const Case cases[] = {
      {"audio null", [&] { return w_->WriteAudioData(nullptr, 5); }},
      {"audio negative", [&] { return w_->WriteAudioData(buf, -1); }},
      {"extra null", [&] { return w_->FileWriteData(MakeFourCC("xtra"), nullptr, 5); }},
      {"extra negative", [&] { return w_->FileWriteData(MakeFourCC("xtra"), buf, -2); }},
      {"checksum null", [&] { return w_->SetCheckSumData(nullptr, 5); }},
      {"checksum negative", [&] { return w_->SetCheckSumData(buf, -3); }},
      {"gps null", [&] { return w_->ExCommand(QEA_EXCMD_GPS_DATA, 5, nullptr, 0); }},
      {"gps negative", [&] { return w_->ExCommand(QEA_EXCMD_GPS_DATA, -4, buf, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    // Still the bare header: a refused call adds no bytes, counts nothing, queues nothing and does
    // not end the recording.
    EXPECT_EQ(2048u, w_->GetFileSize());
    EXPECT_EQ(0u, w_->m_dwAudioCount);
    EXPECT_EQ(0u, w_->m_dwGpsCount);
    EXPECT_FALSE(w_->m_bCheckSumData);
    EXPECT_EQ(nullptr, w_->m_fileData.next);
    EXPECT_TRUE(w_->m_bFileOpen);
  }
  // Empty payloads are fine.
  EXPECT_TRUE(w_->WriteAudioData(nullptr, 0));
  EXPECT_TRUE(w_->ExCommand(QEA_EXCMD_GPS_DATA, 0, nullptr, 0));
  w_->CloseFile();
  AviFile f;
  ASSERT_NO_FATAL_FAILURE(Load(path, &f));
  ASSERT_EQ(2u, f.movi.size());
  EXPECT_EQ(0u, f.movi[0].size);
  EXPECT_EQ(0u, f.movi[1].size);
  EXPECT_TRUE(f.extras.empty());
  EXPECT_FALSE(f.hasTrailer);

  // WAV mode refuses the same.
  AudioFormat pcm = PcmU8Mono();
  // The WAV mode keeps a head buffer too, so a refusal must leave both the file size and the
  // head's fill level at 58.
  ASSERT_NO_FATAL_FAILURE(StartWave(Path("refuse.wav"), &pcm));
  EXPECT_FALSE(w_->WriteAudioData(nullptr, 3));
  EXPECT_FALSE(w_->WriteAudioData(buf, -1));
  EXPECT_EQ(58u, w_->GetFileSize());
  EXPECT_EQ(58u, w_->m_dwHeadBufUsed);
  w_->CloseFile();
  // A recording without audio closes to its header alone.
  EXPECT_EQ(58u, qeltest::FileLength(Path("refuse.wav")));
}

}  // namespace
