// The WAV recorder against the machine's disk: file layout, the 0x4151 rate,
// lengths, the head rewrite, staging and the calling order.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "support/riff_layout.h"
#include "support/test_env.h"
#include "support/wave_test_util.h"
#include "wave/QelEditWaveCore.h"

namespace {

using qel::GetLE16;
using qel::GetLE32;
using qel::MakeFourCC;
using qeltest::FaultEnv;
using Bytes = std::vector<std::uint8_t>;
using qeltest::Pattern;
using wavetest::Recorder;

// Builds a format with derived fields: 2 channels of 16 bits at 44,100 give a block align of 4 and
// 176,400 bytes per second. With bits 0 a sample counts as one byte. With 4 bits the division
// yields 0, so tests of such formats set nBlockAlign themselves or leave it at 0. Extra bytes
// announced by cbSize are not part of the result; the caller must place them behind the structure.
WAVEFORMATEX Format(WORD tag, WORD channels, DWORD rate, WORD bits, WORD cbSize = 0) {
  WAVEFORMATEX wf{};
  wf.wFormatTag = tag;
  wf.nChannels = channels;
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = bits;
  wf.nBlockAlign = static_cast<WORD>(channels * (bits ? bits / 8 : 1));
  wf.nAvgBytesPerSec = rate * wf.nBlockAlign;
  wf.cbSize = cbSize;
  return wf;
}

// The day of the week stays 0; the stored text, as the tests expect it, is made of the seven
// fields given here.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms) {
  SYSTEMTIME t{};
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

// One chunk found by Parse. The payload leaves out the 8-byte header, while offset is the position
// of that header in the file.
struct Chunk {
  DWORD id;
  Bytes payload;
  std::size_t offset;
};

// A finished recording taken apart along its layout. error is empty when
// every fixed field holds what the layout gives.
struct Wave {
  // Tests must check this first: after a failure the fields that were not reached still hold their
  // defaults.
  std::string error;
  DWORD riffSize = 0;
  DWORD fmtSize = 0;
  WORD tag = 0, channels = 0, blockAlign = 0, bits = 0, cbSize = 0;
  DWORD rate = 0, avgBytes = 0;
  Bytes extra;
  DWORD factValue = 0;
  std::size_t dataOffset = 0;
  DWORD dataSize = 0;
  // The second and third arguments of SetFormat, read back from the start-time record.
  DWORD info1 = 0, info2 = 0;
  std::string startText;
  std::vector<Chunk> chunks;  // after the start-time record, inside RIFF
  Bytes outside;              // after the RIFF form
};

// Walks the file from front to back and stops at the first mismatch with a text that names it.
// Each length is checked before the bytes behind it are read, so a damaged recording gives an
// error and not a read past the vector. The order of the checks therefore matters.
Wave Parse(const Bytes& f) {
  using namespace qeltest::riff;
  using namespace qeltest::wav;
  Wave w;
  auto fail = [&](const std::string& e) {
    w.error = e;
    return w;
  };
  if (f.size() < kPlainHeaderSize) return fail("short file");
  if (GetLE32(&f[0]) != MakeFourCC("RIFF") || GetLE32(&f[kFormTypeOffset]) != MakeFourCC("WAVE") ||
      GetLE32(&f[kFmtOffset]) != MakeFourCC("fmt "))
    return fail("RIFF/WAVE/fmt ids");
  w.riffSize = GetLE32(&f[kRiffSizeOffset]);
  w.fmtSize = GetLE32(&f[kFmtSizeOffset]);
  // Once this holds, the fmt payload, the fact chunk and the data chunk's header lie inside the
  // file, so the reads down to the data size need no further check.
  if (w.fmtSize < kWaveFormatSize || kFormatOffset + w.fmtSize + kDataAfterFormat > f.size())
    return fail("fmt size");
  const BYTE* fmt = &f[kFormatOffset];
  w.tag = GetLE16(fmt + kWaveFormatTagInFormat);
  w.channels = GetLE16(fmt + kWaveChannelsInFormat);
  w.rate = GetLE32(fmt + kWaveSamplesPerSecInFormat);
  w.avgBytes = GetLE32(fmt + kWaveAvgBytesPerSecInFormat);
  w.blockAlign = GetLE16(fmt + kWaveBlockAlignInFormat);
  w.bits = GetLE16(fmt + kWaveBitsPerSampleInFormat);
  w.cbSize = GetLE16(fmt + kWaveCbSizeInFormat);
  if (w.cbSize != w.fmtSize - kWaveFormatSize) return fail("cbSize does not match fmt size");
  // The extra bytes lie between the 18-byte structure and the end of the fmt chunk; with cbSize 0
  // the range is empty.
  w.extra.assign(f.begin() + kPlainFormatEnd, f.begin() + kFormatOffset + w.fmtSize);
  std::size_t p = kFormatOffset + w.fmtSize;
  if (GetLE32(&f[p]) != MakeFourCC("fact") || GetLE32(&f[p + kFactSizeAfterFormat]) != 4)
    return fail("fact");
  w.factValue = GetLE32(&f[p + kFactValueAfterFormat]);
  if (GetLE32(&f[p + kDataIdAfterFormat]) != MakeFourCC("data")) return fail("data id");
  w.dataSize = GetLE32(&f[p + kDataSizeAfterFormat]);
  w.dataOffset = p + kDataAfterFormat;
  // The data size already counts pad bytes, so the start-time record begins right at its end
  // without rounding.
  std::size_t r = w.dataOffset + w.dataSize;
  if (r + kStartRecordSize > f.size()) return fail("no room for the start-time record");
  const std::uint8_t* s = &f[r];
  // The two sizes nest: 124 is 4 bytes of INFO, 8 bytes of QXTZ header and the 112-byte payload.
  // With the LIST header in front the record takes 132 bytes.
  if (GetLE32(s) != MakeFourCC("LIST") || GetLE32(s + kStartListSizeInRecord) != 124 ||
      GetLE32(s + kStartInfoInRecord) != MakeFourCC("INFO") ||
      GetLE32(s + kStartQxtzInRecord) != MakeFourCC("QXTZ") ||
      GetLE32(s + kStartQxtzSizeInRecord) != 112 || GetLE32(s + kStartVersionInRecord) != 8300)
    return fail("start-time record fixed fields");
  w.info1 = GetLE32(s + kStartInfo1InRecord);
  w.info2 = GetLE32(s + kStartInfo2InRecord);
  // The text is taken at a fixed length and not up to a terminator, so a stray zero byte inside it
  // would make the comparisons fail.
  w.startText.assign(reinterpret_cast<const char*>(s + kStartTextInRecord), qeltest::wav::kStartTextSize);
  for (std::size_t i = kStartTextInRecord + qeltest::wav::kStartTextSize; i < kStartRecordSize; ++i)
    if (s[i] != 0) return fail("start-time record tail not zero at " + std::to_string(i));
  // The RIFF size leaves out its own 8-byte header. A checksum lies beyond this end and is not
  // walked as a chunk.
  std::size_t riffEnd = static_cast<std::size_t>(w.riffSize) + kChunkHeaderSize;
  if (riffEnd > f.size()) return fail("RIFF size beyond the file");
  p = r + kStartRecordSize;
  while (p < riffEnd) {
    // The header must fit before its size field is read, and the payload must fit before it is
    // copied.
    if (p + kChunkHeaderSize > riffEnd) return fail("chunk header crosses the RIFF end");
    DWORD size = GetLE32(&f[p + kChunkSizeInHeader]);
    if (p + kChunkHeaderSize + size > riffEnd) return fail("chunk crosses the RIFF end");
    w.chunks.push_back({GetLE32(&f[p]),
                        Bytes(f.begin() + p + kChunkHeaderSize, f.begin() + p + kChunkHeaderSize + size), p});
    // There is no rounding to even here: the recorder packs these chunks, so a 3-byte payload puts
    // the next header 11 bytes further on.
    p += kChunkHeaderSize + size;
  }
  w.outside.assign(f.begin() + riffEnd, f.end());
  return w;
}

// Usable only after Parse has returned without an error, since that is what keeps the range inside
// f. Pad bytes are part of the result.
Bytes DataOf(const Bytes& f, const Wave& w) {
  return Bytes(f.begin() + w.dataOffset, f.begin() + w.dataOffset + w.dataSize);
}

class WaveRecorderTest : public qeltest::QelTest {};

TEST_F(WaveRecorderTest, PcmRecordingHasItsLayoutToTheByte) {
  std::string path = Path("pcm.wav");
  Recorder rec;
  SYSTEMTIME start = Time(2024, 3, 7, 9, 5, 2, 45);
  ASSERT_TRUE(rec->OpenFile(path.c_str(), &start));
  WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 16);
  ASSERT_TRUE(rec->SetFormat(&wf, 0x11223344, 0xA5A5A5A5, 0, 0));
  // The odd block stands between two even ones so that the pad byte and the alignment of the block
  // after it can both be seen.
  Bytes a = Pattern(320, 1), odd = Pattern(101, 2), c = Pattern(640, 3);
  ASSERT_TRUE(rec->WriteAudioData(a.data(), 320));
  ASSERT_TRUE(rec->WriteAudioData(odd.data(), 101));
  ASSERT_TRUE(rec->WriteAudioData(c.data(), 640));
  EXPECT_EQ(rec.core()->m_dwBlockCount, 3u);
  rec->CloseFile();

  Bytes f = qeltest::ReadFileBytes(path);
  using qeltest::wav::kPlainDataSizeOffset;
  using qeltest::wav::kPlainHeaderSize;
  // Expected bytes in file order: fmt size 18, tag 1, one channel, rate 0x1F40 = 8000, 0x3E80 =
  // 16,000 bytes per second, block align 2, 16 bits and cbSize 0, then a fact chunk with value 0.
  const std::uint8_t header[kPlainHeaderSize] = {
      'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0,
      1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 0, 0,
      'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  ASSERT_GE(f.size(), kPlainHeaderSize);
  for (std::size_t i = 0; i < kPlainHeaderSize; ++i) {
    const bool riffSize = i >= qeltest::riff::kRiffSizeOffset && i < qeltest::riff::kRiffSizeOffset + 4;
    if (riffSize || i >= kPlainDataSizeOffset) continue;  // sizes, checked below
    EXPECT_EQ(f[i], header[i]) << "header byte " << i;
  }
  Wave w = Parse(f);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.dataOffset, kPlainHeaderSize);
  EXPECT_EQ(w.dataSize, 320u + 102u + 640u) << "the pad byte is counted in the data chunk";
  Bytes data = DataOf(f, w);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), data.begin()));
  EXPECT_TRUE(std::equal(odd.begin(), odd.end(), data.begin() + 320));
  // The pad sits at 320 + 101 = 421, so the third block starts at 422.
  EXPECT_EQ(data[421], 0) << "pad byte after the 101-byte block";
  EXPECT_TRUE(std::equal(c.begin(), c.end(), data.begin() + 422)) << "next block at an even offset";
  EXPECT_EQ(w.info1, 0x11223344u);
  EXPECT_EQ(w.info2, 0xA5A5A5A5u);
  EXPECT_EQ(w.startText, "20240307090502045");
  EXPECT_TRUE(w.chunks.empty());
  EXPECT_TRUE(w.outside.empty());
  EXPECT_EQ(f.size(), static_cast<std::size_t>(w.riffSize) + 8);
  // Header 58, data 1062 and start-time record 132 make a file of 1252 bytes; the RIFF size is 8
  // less, 1244.
  EXPECT_EQ(w.riffSize, 58u + 1062u + 132u - 8u);
}

// IMA ADPCM gets cbSize 2 and the samples per block of its own blocks (the
// caller's word is not trusted); every other format keeps the caller's extra
// bytes. A format whose fmt chunk would be odd, or an IMA ADPCM format
// without whole blocks, is refused and changes nothing.
TEST_F(WaveRecorderTest, FormatHeadersAndTheirExtraBytes) {
  struct Case {
    const char* what;
    WORD tag;
    WORD channels;
    WORD bits;
    WORD blockAlign;
    // The cbSize the caller claims, which for IMA ADPCM may differ from the wantCbSize that
    // reaches the file.
    WORD callerCbSize;
    Bytes callerExtra;  // bytes that follow the caller's 18-byte structure
    bool accepted;
    WORD wantCbSize;
    Bytes wantExtra;
  };
  // The IMA ADPCM counts follow from the block: take off 4 header bytes per channel, turn the rest
  // into samples and add the one held in the header. 256 mono bytes give 252 * 2 + 1 = 505 =
  // 0x01F9, 1024 mono bytes give 2041 = 0x07F9, and 1024 stereo bytes give 1017 = 0x03F9. An
  // 8-byte stereo block has nothing left after its headers. 8196 bytes at 1 bit give 8192 * 8 + 1
  // = 65,537, which no longer fits the 16-bit field.
  const Case cases[] = {
      {"IMA ADPCM, 256-byte mono blocks, caller cbSize 0", kWaveFormatImaAdpcm, 1, 4, 256, 0, {},
       true, 2, {0xF9, 0x01}},
      {"IMA ADPCM, 1024-byte mono blocks, the caller's word for 256", kWaveFormatImaAdpcm, 1, 4,
       1024, 6, {0xF9, 0x01, 9, 9, 9, 9}, true, 2, {0xF9, 0x07}},
      {"IMA ADPCM, 1024-byte stereo blocks, odd caller cbSize", kWaveFormatImaAdpcm, 2, 4, 1024,
       1, {0}, true, 2, {0xF9, 0x03}},
      {"0x4151 takes the caller's two extra bytes", kWaveFormatQel, 1, 4, 0, 2, {20, 8}, true, 2,
       {20, 8}},
      {"0x4151 with cbSize 4 takes all four", kWaveFormatQel, 1, 4, 0, 4, {7, 9, 0xEE, 0xED},
       true, 4, {7, 9, 0xEE, 0xED}},
      {"0x4151 with cbSize 0 carries no extra bytes", kWaveFormatQel, 1, 4, 0, 0, {}, true, 0, {}},
      {"PCM with cbSize 4 keeps its bytes", kWaveFormatPcm, 1, 16, 2, 4, {1, 2, 3, 4}, true, 4,
       {1, 2, 3, 4}},
      {"PCM with cbSize 3: an odd fmt chunk", kWaveFormatPcm, 1, 16, 2, 3, {1, 2, 3}, false, 0, {}},
      {"IMA ADPCM without a block size", kWaveFormatImaAdpcm, 1, 4, 0, 2, {}, false, 0, {}},
      {"IMA ADPCM with blocks of their headers alone", kWaveFormatImaAdpcm, 2, 4, 8, 2, {}, false,
       0, {}},
      {"IMA ADPCM without channels", kWaveFormatImaAdpcm, 0, 4, 256, 2, {}, false, 0, {}},
      {"IMA ADPCM without bits", kWaveFormatImaAdpcm, 1, 0, 256, 2, {}, false, 0, {}},
      {"IMA ADPCM whose count passes 16 bits", kWaveFormatImaAdpcm, 1, 1, 8196, 2, {}, false, 0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("fmt.wav");
    Recorder rec;
    ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
    // SetFormat finds the extra bytes directly behind the structure, so both must lie in one
    // buffer. Eight spare bytes hold the longest callerExtra of the table, which is six.
    Bytes fmt(sizeof(WAVEFORMATEX) + 8, 0);
    WAVEFORMATEX wf = Format(c.tag, c.channels, 8000, c.bits, c.callerCbSize);
    // Format derives 0 for 4-bit samples, so the table's value has to replace it before the
    // structure is copied.
    wf.nBlockAlign = c.blockAlign;
    std::memcpy(fmt.data(), &wf, sizeof wf);
    std::copy(c.callerExtra.begin(), c.callerExtra.end(), fmt.begin() + sizeof wf);
    const Bytes callerFormat = fmt;
    ASSERT_EQ(rec->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(fmt.data()), 0, 0, 0, 0),
              c.accepted);
    EXPECT_TRUE(fmt == callerFormat) << "the caller's format is not changed";
    if (!c.accepted) {
      // A refused format must leave no part of a header behind, or the header of the next accepted
      // one would start at the wrong place.
      EXPECT_EQ(rec.core()->m_dwFileSize, 0u);
      EXPECT_FALSE(rec->WriteAudioData(fmt.data(), 2)) << "still without a format";
      WAVEFORMATEX pcm = Format(kWaveFormatPcm, 1, 8000, 16);
      // SetFormat succeeds once per file, and a refusal must not use up that one chance.
      EXPECT_TRUE(rec->SetFormat(&pcm, 0, 0, 0, 0)) << "a format can still be set";
      rec->CloseFile();
      continue;
    }
    EXPECT_EQ(rec.core()->m_dwFileSize, 58u + c.wantCbSize) << "header length";
    // An even length keeps a pad byte out of the data chunk, so the data can be compared as a
    // whole.
    Bytes block = Pattern(256, 4);
    ASSERT_TRUE(rec->WriteAudioData(block.data(), 256));
    rec->CloseFile();
    Bytes f = qeltest::ReadFileBytes(path);
    Wave w = Parse(f);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.fmtSize, 18u + c.wantCbSize);
    EXPECT_EQ(w.cbSize, c.wantCbSize);
    EXPECT_EQ(w.extra, c.wantExtra);
    EXPECT_EQ(w.dataOffset, 58u + c.wantCbSize);
    EXPECT_EQ(DataOf(f, w), block);
    EXPECT_EQ(w.factValue, 0u);
  }
}

// The average rate of this format is worked out at close as data size times blocks per second,
// divided by the number of blocks: 5000 * 4 / 10 = 2000. An empty block raises the divisor: 4500 *
// 4 / 10 = 1800. The closing pad counts as data: 333 + 334 = 667 bytes become 668, and 668 * 4 / 2
// = 1336. Without blocks the rate is 0 and nothing is divided.
TEST_F(WaveRecorderTest, Format4151RateAndClosingPad) {
  struct Case {
    const char* what;
    std::vector<LONG> blocks;
    DWORD blocksPerSec;
    DWORD wantDataSize;
    DWORD wantAvg;
  };
  const Case cases[] = {
      {"10 blocks, 5,000 bytes, 4 per second", std::vector<LONG>(10, 500), 4, 5000, 2000},
      {"blocks per second 0 selects 4", std::vector<LONG>(10, 500), 0, 5000, 2000},
      {"8 per second", std::vector<LONG>(10, 500), 8, 5000, 4000},
      {"a block of length 0 counts", {500, 500, 500, 500, 500, 500, 500, 500, 500, 0}, 4, 4500,
       1800},
      {"odd blocks unpadded, odd total padded once", {333, 334}, 4, 668, 1336},
      {"no block: no rate", {}, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("q.wav");
    Recorder rec;
    ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
    Bytes fmt(sizeof(WAVEFORMATEX) + 2, 0);
    WAVEFORMATEX wf = Format(kWaveFormatQel, 1, 8000, 0, 2);
    // A value none of the cases expects, so a rate passed through from the caller would be
    // noticed.
    wf.nAvgBytesPerSec = 77777;
    std::memcpy(fmt.data(), &wf, sizeof wf);
    // The two extra bytes announced by cbSize 2 lie right behind the 18-byte structure.
    fmt[18] = 20;
    fmt[19] = 8;
    ASSERT_TRUE(rec->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(fmt.data()), 1, 2,
                               c.blocksPerSec, 0));
    // Collects the blocks without padding. For this format odd blocks stay unpadded, so the data
    // chunk must begin with exactly these bytes.
    Bytes all;
    unsigned seed = 10;
    for (LONG n : c.blocks) {
      Bytes b = Pattern(static_cast<std::size_t>(n), seed++);
      ASSERT_TRUE(rec->WriteAudioData(b.data(), n));
      all.insert(all.end(), b.begin(), b.end());
    }
    rec->CloseFile();
    Bytes f = qeltest::ReadFileBytes(path);
    Wave w = Parse(f);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.dataSize, c.wantDataSize);
    EXPECT_EQ(w.avgBytes, c.wantAvg);
    Bytes data = DataOf(f, w);
    // This must come before the comparison, which reads all.size() bytes from data.
    ASSERT_GE(data.size(), all.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), data.begin())) << "blocks back to back";
    // The data is longer only when the total was odd, and then its last byte is the zero pad.
    if (data.size() > all.size()) {
      EXPECT_EQ(data.back(), 0);
    }
    EXPECT_EQ(f.size(), static_cast<std::size_t>(w.riffSize) + 8);
  }
}

// The product has to be formed in more than 32 bits: 4 * 0x50000000 = 0x140000000, halved for two
// blocks, is 0xA0000000. Cut to 32 bits first, it would give 0x20000000.
TEST_F(WaveRecorderTest, Format4151RateDoesNotWrapPast32Bits) {
  std::string path = Path("big.wav");
  Recorder rec;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  WAVEFORMATEX wf = Format(kWaveFormatQel, 1, 8000, 0, 0);
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 4, 0));
  Bytes b = Pattern(100, 5);
  ASSERT_TRUE(rec->WriteAudioData(b.data(), 100));
  ASSERT_TRUE(rec->WriteAudioData(b.data(), 100));
  // Stand in for 1.25 GiB of audio in two blocks: 4 x 0x50000000 passes 32 bits.
  rec.core()->m_dwDataSize = 0x50000000;
  rec->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  // Parse is not used here: the header now claims far more data than the 200 bytes in the file, so
  // the start-time record would not be found.
  ASSERT_GE(f.size(), 58u);
  // Offset 28 is the average rate: the format starts at 20 and the field lies 8 bytes into it.
  EXPECT_EQ(GetLE32(&f[28]), 0xA0000000u);
}

TEST_F(WaveRecorderTest, FileLengthWithAndWithoutChecksum) {
  struct Case {
    const char* what;
    bool checksum;
    Bytes checksumPayload;
  };
  const Case cases[] = {
      {"no checksum", false, {}},
      {"checksum of 5 bytes", true, {1, 2, 3, 4, 5}},
      {"empty checksum", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("len.wav");
    Recorder rec;
    ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
    Bytes odd = {0xA1, 0xA2, 0xA3}, even = {0xB1, 0xB2, 0xB3, 0xB4};
    // Queued before SetFormat, replaced checksum: the last one counts.
    ASSERT_TRUE(rec->FileWriteData(MakeFourCC("gps1"), odd.data(), 3));
    if (c.checksum) {
      // Longer than either replacement and different in content, so a checksum that was kept or
      // appended to would change both the length and the bytes.
      Bytes stale = {9, 9, 9, 9, 9, 9, 9};
      ASSERT_TRUE(rec->SetCheckSumData(stale.data(), 7));
    }
    WAVEFORMATEX wf = Format(kWaveFormatPcm, 2, 44100, 16);
    ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
    Bytes a = Pattern(4000, 6);
    ASSERT_TRUE(rec->WriteAudioData(a.data(), 4000));
    ASSERT_TRUE(rec->FileWriteData(MakeFourCC("gps2"), even.data(), 4));
    // A null pointer is accepted together with length 0 and yields a chunk that is only a header.
    ASSERT_TRUE(rec->FileWriteData(MakeFourCC("none"), nullptr, 0));
    if (c.checksum) {
      // In the empty case this call replaces the stale bytes with nothing, yet a checksum stays
      // set: the file still ends in an 8-byte LIST header.
      ASSERT_TRUE(rec->SetCheckSumData(c.checksumPayload.data(),
                                       static_cast<LONG>(c.checksumPayload.size())));
    }
    rec->CloseFile();
    Bytes f = qeltest::ReadFileBytes(path);
    Wave w = Parse(f);
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.chunks.size(), 3u);
    // The chunks come out in the order they were queued, whether they were handed over before or
    // after SetFormat.
    EXPECT_EQ(w.chunks[0].id, MakeFourCC("gps1"));
    EXPECT_EQ(w.chunks[0].payload, odd);
    EXPECT_EQ(w.chunks[1].id, MakeFourCC("gps2"));
    // The header, data and start-time record end at 58 + 4000 + 132 = 4190. The first chunk takes
    // 8 + 3 bytes, so the second starts at 4201.
    EXPECT_EQ(w.chunks[1].offset % 2, 1u) << "an odd chunk is not padded";
    EXPECT_EQ(w.chunks[1].payload, even);
    EXPECT_EQ(w.chunks[2].id, MakeFourCC("none"));
    EXPECT_TRUE(w.chunks[2].payload.empty());
    if (!c.checksum) {
      EXPECT_EQ(f.size(), static_cast<std::size_t>(w.riffSize) + 8);
      EXPECT_TRUE(w.outside.empty());
    } else {
      // The RIFF form ends at riffSize + 8; the checksum adds its own 8-byte header and its
      // payload.
      EXPECT_EQ(f.size(), w.riffSize + 16 + c.checksumPayload.size());
      ASSERT_EQ(w.outside.size(), 8 + c.checksumPayload.size());
      EXPECT_EQ(GetLE32(&w.outside[0]), MakeFourCC("LIST"));
      EXPECT_EQ(GetLE32(&w.outside[4]), c.checksumPayload.size());
      EXPECT_TRUE(std::equal(c.checksumPayload.begin(), c.checksumPayload.end(),
                             w.outside.begin() + 8));
    }
  }
}

TEST_F(WaveRecorderTest, ReusingALongerFileYieldsExactlyTheNewLength) {
  std::string path = Path("reuse.wav");
  // One MiB of old content, far more than the new recording needs. What lies past the new end has
  // to be cut off at close, and any byte left over would show as 0xEE.
  qeltest::WriteFileBytes(path, Bytes(1 << 20, 0xEE));
  Recorder rec;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 8);
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  // More than the default buffer of 262,144 bytes, so the file is reused across several writes and
  // not just by the one at close.
  Bytes a = Pattern(300000, 7);
  ASSERT_TRUE(rec->WriteAudioData(a.data(), 300000));
  rec->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  Wave w = Parse(f);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(f.size(), 58u + 300000u + 132u);
  EXPECT_EQ(DataOf(f, w), a);
}

// A recording shorter than the head lies wholly in the mirror that is
// written back at close; on a 4096-byte-sector disk that head is 4096 bytes.
TEST_F(WaveRecorderTest, ShortRecordingKeepsItsTrailerThroughTheHeadRewrite) {
  for (DWORD sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    FaultEnv env;
    // The sector size must be set before OpenFile, which fits the buffer to it.
    env.SetSectorSize(sector);
    std::string path = Path("short.wav");
    Recorder rec;
    SYSTEMTIME start = Time(2031, 12, 31, 23, 59, 59, 999);
    ASSERT_TRUE(rec->OpenFile(path.c_str(), &start));
    WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 16);
    ASSERT_TRUE(rec->SetFormat(&wf, 5, 6, 0, 0));
    Bytes a = Pattern(999, 8);
    ASSERT_TRUE(rec->WriteAudioData(a.data(), 999));
    Bytes extra = Pattern(77, 9), sum = Pattern(33, 10);
    ASSERT_TRUE(rec->FileWriteData(MakeFourCC("xtra"), extra.data(), 77));
    ASSERT_TRUE(rec->SetCheckSumData(sum.data(), 33));
    env.ResetCounts();
    rec->CloseFile();
    Bytes f = qeltest::ReadFileBytes(path);
    // The whole file is 58 + 1000 + 132 + 85 + 41 = 1316 bytes, so the trailer too lies in the
    // head. A rewrite from a mirror that lacked the trailer would wipe it out.
    EXPECT_LT(f.size(), 2048u);
    Wave w = Parse(f);
    ASSERT_EQ(w.error, "");
    // 999 bytes and one pad byte.
    EXPECT_EQ(w.dataSize, 1000u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), f.begin() + qeltest::wav::kPlainHeaderSize));
    EXPECT_EQ(w.startText, "20311231235959999");
    EXPECT_EQ(w.info1, 5u);
    ASSERT_EQ(w.chunks.size(), 1u);
    EXPECT_EQ(w.chunks[0].payload, extra);
    ASSERT_EQ(w.outside.size(), 41u);
    EXPECT_TRUE(std::equal(sum.begin(), sum.end(), w.outside.begin() + 8));
    // Writes cover whole sectors although the file's length is no multiple of one, so the exact
    // length has to be set apart from the writes.
    for (const auto& wr : env.Writes()) {
      EXPECT_EQ(wr.offset % sector, 0u);
      EXPECT_EQ(wr.length % sector, 0u);
    }
  }
}

TEST_F(WaveRecorderTest, BlockLargerThanTheBufferIsWrittenWholeAndInOrder) {
  FaultEnv env;
  std::string path = Path("large.wav");
  Recorder rec;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  WAVEFORMATEX wf = Format(kWaveFormatPcm, 2, 48000, 16);
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  Bytes small = Pattern(1000, 11), large = Pattern(600000, 12);
  env.ResetCounts();
  ASSERT_TRUE(rec->WriteAudioData(small.data(), 1000));
  ASSERT_TRUE(rec->WriteAudioData(large.data(), 600000));
  auto during = env.Writes();
  // The 58-byte header and both blocks make 601,058 bytes. Two full buffers take 524,288 of them,
  // and the remaining 76,770 wait in the buffer until close.
  ASSERT_EQ(during.size(), 2u) << "600,000 bytes fill two 262,144-byte buffers";
  for (std::size_t i = 0; i < during.size(); ++i) {
    EXPECT_EQ(during[i].offset, i * kWaveDefaultBufferSize);
    EXPECT_EQ(during[i].length, kWaveDefaultBufferSize);
  }
  rec->CloseFile();
  auto all = env.Writes();
  // The head must come after the last buffer because its sizes are known only when everything else
  // has been laid down.
  ASSERT_EQ(all.size(), 4u) << "last buffer, then the head";
  EXPECT_EQ(all[2].offset, 2u * kWaveDefaultBufferSize);
  EXPECT_EQ(all[3].offset, 0u);
  EXPECT_EQ(all[3].length % 512, 0u);
  Bytes f = qeltest::ReadFileBytes(path);
  Wave w = Parse(f);
  ASSERT_EQ(w.error, "");
  Bytes data = DataOf(f, w);
  ASSERT_EQ(data.size(), 601000u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
  // The large block starts in the middle of a buffer and crosses two buffer ends; a slip in the
  // copy position would break the match from that point on.
  EXPECT_TRUE(std::equal(large.begin(), large.end(), data.begin() + 1000));
}

TEST_F(WaveRecorderTest, NullStartTimeStoresTheLocalTimeAtOpening) {
  FaultEnv env;
  // The clock is set before OpenFile, since that call is the one that must read it.
  env.SetLocalTime(Time(2009, 1, 2, 3, 4, 5, 6));
  std::string path = Path("now.wav");
  Recorder rec;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  env.SetLocalTime(Time(2010, 10, 10, 10, 10, 10, 100));  // later calls must not matter
  WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 16);
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  rec->CloseFile();
  Wave w = Parse(qeltest::ReadFileBytes(path));
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.startText, "20090102030405006");
  // A recording closed without audio is still complete: header, empty data chunk and start-time
  // record.
  EXPECT_EQ(w.dataSize, 0u);
}

TEST_F(WaveRecorderTest, SetBufferSizeRules) {
  struct Case {
    LONG size;
    bool ok;
  };
  // The limit is 0x200000, inclusive. Zero is accepted but leaves the size as it was, because it
  // only turns staging off. The entries run on one recorder, so each starts from the size the one
  // before it left.
  const Case cases[] = {{0x200001, false}, {-1, false},    {-0x40000, false}, {1, true},
                        {2047, true},      {2048, true},  {0x200000, true},  {0, true},
                        {0x40000, true}};
  Recorder rec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    DWORD before = rec.core()->m_dwBufferSize;
    EXPECT_EQ(rec->SetBufferSize(c.size), c.ok);
    // An odd size such as 1 or 2047 is stored as given here; it is fitted to the sectors only when
    // a file is opened.
    DWORD want = c.ok && c.size > 0 ? static_cast<DWORD>(c.size) : before;
    EXPECT_EQ(rec.core()->m_dwBufferSize, want);
  }
  ASSERT_TRUE(rec->OpenFile(Path("open.wav").c_str(), nullptr));
  EXPECT_FALSE(rec->SetBufferSize(0x10000)) << "refused while a file is open";
  // Zero would not change the size, yet it is refused too: an open file locks the staging switch
  // along with the size.
  EXPECT_FALSE(rec->SetBufferSize(0));
  rec->CloseFile();
}

// Staging buffers smaller than the 2048-byte head: the header goes out
// through them in pieces, the head is mirrored from every buffer that holds
// part of it, and the file is the one a large buffer makes, written in whole
// sectors.
TEST_F(WaveRecorderTest, BuffersSmallerThanTheHeadMakeTheSameFile) {
  // Makes one recording with the given buffer size and returns its bytes. Start time, patterns and
  // block lengths are fixed, so two calls that differ only in path and buffer size must return the
  // same file.
  auto record = [&](const std::string& path, LONG bufferSize, DWORD audioBytes, WORD cbSize) {
    FaultEnv env;
    env.SetSectorSize(512);
    Recorder rec;
    // Has to precede OpenFile, since the size cannot change while a file is open.
    EXPECT_TRUE(rec->SetBufferSize(bufferSize));
    SYSTEMTIME start = Time(2024, 6, 30, 23, 59, 58, 7);
    EXPECT_TRUE(rec->OpenFile(path.c_str(), &start));
    // Opening turns a size such as 1 or 2047 into whole sectors, without which the writes could
    // not be whole sectors either.
    EXPECT_EQ(rec.core()->m_dwBufferSize % 512, 0u);
    // PCM with cbSize extra bytes behind the 18-byte structure.
    WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 16, cbSize);
    // The extra bytes must follow the structure in the same buffer. Their pattern steps by 7, so a
    // piece of the header that is lost or written twice shows up.
    Bytes format(sizeof wf + cbSize);
    std::memcpy(format.data(), &wf, sizeof wf);
    for (WORD i = 0; i < cbSize; ++i) format[sizeof wf + i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_TRUE(rec->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(format.data()), 1, 2, 0, 0));
    DWORD written = 0;
    for (unsigned i = 0; written < audioBytes; ++i) {
      // The lengths grow as 301, 398, 495 and so on, so odd and even blocks alternate and buffer
      // ends fall at changing places. The last block is cut to what is left: 700 bytes are written
      // as 301, 398 and 1.
      Bytes b = Pattern(std::min<DWORD>(301 + 97 * i, audioBytes - written), 30 + i);
      EXPECT_TRUE(rec->WriteAudioData(b.data(), static_cast<LONG>(b.size())));
      written += static_cast<DWORD>(b.size());
    }
    // Odd lengths again, so the end of the file falls on no convenient boundary.
    Bytes x = Pattern(45, 71), sum = Pattern(13, 72);
    EXPECT_TRUE(rec->FileWriteData(MakeFourCC("xtra"), x.data(), 45));
    EXPECT_TRUE(rec->SetCheckSumData(sum.data(), 13));
    rec->CloseFile();
    for (const auto& wr : env.Writes()) {
      if (wr.path != path) continue;
      EXPECT_EQ(wr.offset % 512, 0u);
      EXPECT_EQ(wr.length % 512, 0u);
    }
    return qeltest::ReadFileBytes(path);
  };
  struct Case {
    const char* what;
    DWORD audio;
    WORD cbSize;
  };
  // A recording shorter than the head, one just past it, a longer one, and
  // a header of 1,058 bytes that none of the small buffers holds whole.
  const Case cases[] = {{"shorter than the head", 700, 0},
                        {"just past the head", 2100, 0},
                        {"many buffers", 40000, 0},
                        {"long header", 5000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At 0x40000 bytes the buffer holds any of these recordings whole, so the reference never has
    // its header or head split.
    Bytes ref = record(Path("ref.wav"), 0x40000, c.audio, c.cbSize);
    Wave w = Parse(ref);
    ASSERT_EQ(w.error, "");
    // Makes sure that the reference is right by itself; otherwise two equally wrong files would
    // pass as equal.
    EXPECT_EQ(w.dataOffset, 58u + c.cbSize);
    for (LONG size : {1, 512, 1024, 1536, 2047}) {
      SCOPED_TRACE(size);
      // The same path serves every round, so going from the 40,000-byte case to the 5,000-byte one
      // also needs the old tail to be cut off.
      EXPECT_EQ(record(Path("small.wav"), size, c.audio, c.cbSize), ref);
    }
  }
}

// Staging "off" keeps staging, so the file and every write are the same as
// with staging on.
TEST_F(WaveRecorderTest, StagingOffStillWritesWholeSectorBuffers) {
  // The environment comes from outside and sees both recordings, so the check of the writes has to
  // pick them out by path.
  auto record = [&](const std::string& path, bool stagingOff, FaultEnv& env) {
    Recorder rec;
    EXPECT_TRUE(rec->SetBufferSize(8192));
    if (stagingOff) {
      // Zero clears the flag but keeps the size of 8192, which is why both recordings work with
      // equal buffers.
      EXPECT_TRUE(rec->SetBufferSize(0));
      EXPECT_FALSE(rec.core()->m_bUseBuffer);
    }
    EXPECT_TRUE(rec->OpenFile(path.c_str(), nullptr));
    WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 16);
    EXPECT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
    for (unsigned i = 0; i < 9; ++i) {
      // The lengths run from 1001 to 6601 in steps of 700. They are all odd, so each block is
      // padded, and together they fill several 8192-byte buffers.
      Bytes b = Pattern(1001 + i * 700, 20 + i);
      EXPECT_TRUE(rec->WriteAudioData(b.data(), static_cast<LONG>(b.size())));
    }
    rec->CloseFile();
    for (const auto& wr : env.Writes()) {
      if (wr.path != path) continue;
      EXPECT_EQ(wr.offset % 512, 0u);
      EXPECT_EQ(wr.length % 512, 0u);
    }
    if (stagingOff) {
      // Possible only after CloseFile. Setting the size it already has is still not idle, since a
      // positive size turns the flag back on.
      EXPECT_TRUE(rec->SetBufferSize(8192)) << "the current size turns staging on again";
      EXPECT_TRUE(rec.core()->m_bUseBuffer);
    }
  };
  FaultEnv env;
  record(Path("on.wav"), false, env);
  record(Path("off.wav"), true, env);
  Bytes on = qeltest::ReadFileBytes(Path("on.wav"));
  Bytes off = qeltest::ReadFileBytes(Path("off.wav"));
  ASSERT_EQ(Parse(off).error, "");
  EXPECT_EQ(on.size(), off.size());
  // The start-time record differs only if the clock moved between the two.
  Wave a = Parse(on), b = Parse(off);
  // The comparison stops at the end of the data because the next bytes are the start-time record,
  // which holds the clock's time at opening.
  EXPECT_TRUE(std::equal(on.begin(), on.begin() + static_cast<long>(a.dataOffset + a.dataSize),
                         off.begin()));
  EXPECT_EQ(a.dataSize, b.dataSize);
}

// Takes one recorder through several files to show which calls each state accepts and that nothing
// of one file leaks into the next.
TEST_F(WaveRecorderTest, CallingOrder) {
  std::string first = Path("first.wav");
  Recorder rec;
  WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 16);
  Bytes a = Pattern(200, 30);
  // The format itself is valid and is accepted further down, so the refusal can only come from the
  // missing file.
  EXPECT_FALSE(rec->SetFormat(&wf, 0, 0, 0, 0)) << "no file open";
  EXPECT_FALSE(rec->WriteAudioData(a.data(), 200));
  EXPECT_FALSE(rec->FileWriteData(MakeFourCC("abcd"), a.data(), 4));
  EXPECT_FALSE(rec->SetCheckSumData(a.data(), 4));
  rec->CloseFile();  // nothing open: nothing happens

  ASSERT_TRUE(rec->OpenFile(first.c_str(), nullptr));
  // The refused call must leave the open file alone: the recording goes on below and has to end up
  // complete.
  EXPECT_FALSE(rec->OpenFile(Path("second.wav").c_str(), nullptr)) << "one file at a time";
  EXPECT_FALSE(rec->SetFormat(nullptr, 0, 0, 0, 0));
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  EXPECT_FALSE(rec->SetFormat(&wf, 0, 0, 0, 0)) << "once per file";
  ASSERT_TRUE(rec->WriteAudioData(a.data(), 200));
  rec->CloseFile();
  // Kept to be compared at the very end, after the same recorder has written other files.
  Bytes firstBytes = qeltest::ReadFileBytes(first);
  ASSERT_EQ(Parse(firstBytes).error, "");

  // The mirror still holds the first file's head: a file closed without a
  // format of its own must not receive it.
  std::string fresh = Path("fresh.wav");
  ASSERT_TRUE(rec->OpenFile(fresh.c_str(), nullptr));
  EXPECT_FALSE(rec->WriteAudioData(a.data(), 200)) << "no header laid down yet";
  // Extra chunks are accepted as soon as a file is open, even before a format.
  ASSERT_TRUE(rec->FileWriteData(MakeFourCC("abcd"), a.data(), 4));
  rec->CloseFile();
  EXPECT_TRUE(qeltest::FileExists(fresh));
  // Without a format nothing is written at close, so the queued chunk is dropped and the file
  // stays empty.
  EXPECT_EQ(qeltest::FileLength(fresh), 0u);

  std::string existing = Path("existing.bin");
  Bytes old = Pattern(5000, 31);
  qeltest::WriteFileBytes(existing, old);
  // Opening does not truncate. An existing file that is closed again without a format keeps its
  // length and its bytes.
  ASSERT_TRUE(rec->OpenFile(existing.c_str(), nullptr));
  rec->CloseFile();
  EXPECT_EQ(qeltest::ReadFileBytes(existing), old);

  // SetFormat after audio fails; the recorder goes on to the next file.
  ASSERT_TRUE(rec->OpenFile(Path("third.wav").c_str(), nullptr));
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  ASSERT_TRUE(rec->WriteAudioData(a.data(), 200));
  EXPECT_FALSE(rec->SetFormat(&wf, 0, 0, 0, 0));
  rec->CloseFile();
  // The first file is still what it was at its own close, although the recorder has gone through
  // three more files since.
  EXPECT_EQ(qeltest::ReadFileBytes(first), firstBytes);
  EXPECT_EQ(Parse(qeltest::ReadFileBytes(Path("third.wav"))).error, "");
}

TEST_F(WaveRecorderTest, RefusesBadLengthsPathsAndHeaders) {
  Recorder rec;
  std::string path = Path("refuse.wav");
  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  rec->CloseFile();
  // The directory, the slash and the filler make 261 characters, one more than the 260 of
  // MAX_PATH.
  std::string longPath = Dir() + "/" + std::string(260 - Dir().size(), 'x');
  ASSERT_EQ(longPath.size(), 261u);
  EXPECT_FALSE(rec->OpenFile(longPath.c_str(), nullptr));
  // The name of the last file stays after close, and a refused path must be turned down before it
  // is copied over it.
  EXPECT_STREQ(rec.core()->m_pszFileName, path.c_str()) << "nothing copied";
  EXPECT_FALSE(rec->OpenFile(nullptr, nullptr));

  ASSERT_TRUE(rec->OpenFile(path.c_str(), nullptr));
  // A header longer than the 2048-byte head cannot be patched at close.
  Bytes big(sizeof(WAVEFORMATEX) + 2000, 0);
  WAVEFORMATEX wf = Format(kWaveFormatPcm, 1, 8000, 16, 1991);
  std::memcpy(big.data(), &wf, sizeof wf);
  EXPECT_FALSE(rec->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(big.data()), 0, 0, 0, 0));
  wf.cbSize = 1990;  // 58 + 1990 = 2048
  // Only the structure is copied again; the extra bytes behind it stay zero.
  std::memcpy(big.data(), &wf, sizeof wf);
  ASSERT_TRUE(rec->SetFormat(reinterpret_cast<const WAVEFORMATEX*>(big.data()), 0, 0, 0, 0));

  Bytes a = Pattern(64, 40);
  // A negative length, or a null pointer with a positive length, is refused by each of the three
  // calls. A refusal must not count a block, queue a chunk or set a checksum, which the checks
  // further down confirm.
  EXPECT_FALSE(rec->WriteAudioData(a.data(), -1));
  EXPECT_FALSE(rec->WriteAudioData(nullptr, 10));
  EXPECT_FALSE(rec->FileWriteData(MakeFourCC("abcd"), a.data(), -5));
  EXPECT_FALSE(rec->FileWriteData(MakeFourCC("abcd"), nullptr, 5));
  EXPECT_FALSE(rec->SetCheckSumData(a.data(), -1));
  EXPECT_FALSE(rec->SetCheckSumData(nullptr, 3));
  EXPECT_EQ(rec.core()->m_dwBlockCount, 0u);
  // It matters for the count and not for the data: the data size below is still 64.
  EXPECT_TRUE(rec->WriteAudioData(nullptr, 0)) << "an empty block is a block";
  ASSERT_TRUE(rec->WriteAudioData(a.data(), 64));
  rec->CloseFile();
  Bytes f = qeltest::ReadFileBytes(path);
  Wave w = Parse(f);
  ASSERT_EQ(w.error, "");
  // The header fills the head exactly, so the audio begins on the first byte behind it.
  EXPECT_EQ(w.dataOffset, 2048u);
  EXPECT_EQ(w.dataSize, 64u);
  EXPECT_TRUE(w.chunks.empty());
  EXPECT_TRUE(w.outside.empty()) << "refused checksum data leaves no chunk";
}

// On a 4096-byte-sector disk every write is whole 4096-byte sectors, a
// buffer size that is not a whole number of them is enlarged at opening, and
// the file's bytes are those of the same recording on a 512-byte-sector disk.
TEST_F(WaveRecorderTest, FourKSectorDisk) {
  // Records the same material for a given sector and buffer size. The fixed start time is what
  // lets whole files be compared across disks.
  auto record = [&](const std::string& path, DWORD sector, LONG bufferSize) {
    FaultEnv env;
    env.SetSectorSize(sector);
    Recorder rec;
    EXPECT_TRUE(rec->SetBufferSize(bufferSize));
    SYSTEMTIME start = Time(2020, 2, 29, 12, 0, 0, 1);
    EXPECT_TRUE(rec->OpenFile(path.c_str(), &start));
    EXPECT_EQ(rec.core()->m_dwBufferSize % sector, 0u);
    // The size is only ever raised: 6144 is no multiple of 4096, so it has to become at least
    // 8192.
    EXPECT_GE(rec.core()->m_dwBufferSize, static_cast<DWORD>(bufferSize));
    WAVEFORMATEX wf = Format(kWaveFormatPcm, 2, 16000, 16);
    EXPECT_TRUE(rec->SetFormat(&wf, 3, 4, 0, 0));
    for (unsigned i = 0; i < 12; ++i) {
      // Twelve blocks from 777 to 6420 bytes, every second one odd, come to about 43,000 bytes
      // with their pads.
      Bytes b = Pattern(777 + 513 * i, 50 + i);
      EXPECT_TRUE(rec->WriteAudioData(b.data(), static_cast<LONG>(b.size())));
    }
    Bytes x = Pattern(21, 70);
    EXPECT_TRUE(rec->FileWriteData(MakeFourCC("xtra"), x.data(), 21));
    rec->CloseFile();
    std::vector<qeltest::WriteRecord> writes;
    for (const auto& wr : env.Writes()) {
      if (wr.path != path) continue;
      writes.push_back(wr);
      EXPECT_EQ(wr.offset % sector, 0u);
      EXPECT_EQ(wr.length % sector, 0u);
    }
    // The file of 43,407 bytes needs six buffers of 8192 bytes, or more of a smaller size, and
    // then the head. A buffer of 0x40000 takes it whole, which leaves one write and the head.
    EXPECT_GE(writes.size(), bufferSize < 0x10000 ? 6u : 2u);
    if (!writes.empty()) {
      EXPECT_EQ(writes.back().offset, 0u) << "the head is rewritten last";
      // The head is 2048 bytes but grows to a full sector where sectors are larger, so it is 4096
      // bytes on the 4K disk.
      EXPECT_EQ(writes.back().length, std::max<DWORD>(2048, sector));
    }
    return qeltest::ReadFileBytes(path);
  };
  // The reference comes from the 512-byte-sector disk with a large buffer and is checked by itself
  // before the others are held against it.
  Bytes ref = record(Path("ref.wav"), 512, 0x40000);
  ASSERT_EQ(Parse(ref).error, "");
  // The first size is whole 4096-byte sectors; 6144 and 2048 are not and have to be enlarged at
  // opening.
  for (LONG size : {0x40000, 6144, 2048}) {
    SCOPED_TRACE(size);
    Bytes f = record(Path("4k.wav"), 4096, size);
    EXPECT_EQ(f, ref);
  }
}

}  // namespace
