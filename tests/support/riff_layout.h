// Where the fields of the RIFF files the tests check sit: the RIFF form
// itself, the format structures inside a stream's or a WAV file's format
// chunk, and the WAV recorder's file (RIFF "WAVE": fmt, fact, data, then the
// start-time record, the extra chunks and the checksum list).
#ifndef QEL_TESTS_SUPPORT_RIFF_LAYOUT_H_
#define QEL_TESTS_SUPPORT_RIFF_LAYOUT_H_

#include <cstddef>

namespace qeltest::riff {

constexpr std::size_t kChunkHeaderSize = 8;  // id, then the payload's size
constexpr std::size_t kChunkSizeInHeader = 4;
constexpr std::size_t kRiffSizeOffset = 4;
constexpr std::size_t kFormTypeOffset = 8;     // "AVI ", "WAVE"
constexpr std::size_t kFirstChunkOffset = 12;  // the form's first chunk

// A WAVEFORMATEX, from its start.
constexpr std::size_t kWaveFormatTagInFormat = 0;  // 16 bits, as the channels
constexpr std::size_t kWaveChannelsInFormat = 2;
constexpr std::size_t kWaveSamplesPerSecInFormat = 4;   // 32 bits
constexpr std::size_t kWaveAvgBytesPerSecInFormat = 8;  // 32 bits
constexpr std::size_t kWaveBlockAlignInFormat = 12;     // 16 bits, as the next two
constexpr std::size_t kWaveBitsPerSampleInFormat = 14;
constexpr std::size_t kWaveCbSizeInFormat = 16;
constexpr std::size_t kWaveFormatSize = 18;  // the cbSize extra bytes follow

// A BITMAPINFOHEADER, from its start.
constexpr std::size_t kBiSizeInFormat = 0;
constexpr std::size_t kBiWidthInFormat = 4;
constexpr std::size_t kBiHeightInFormat = 8;
constexpr std::size_t kBiPlanesInFormat = 12;    // 16 bits
constexpr std::size_t kBiBitCountInFormat = 14;  // 16 bits
constexpr std::size_t kBiCompressionInFormat = 16;
constexpr std::size_t kBiSizeImageInFormat = 20;
constexpr std::size_t kBitmapInfoSize = 40;

}  // namespace qeltest::riff

namespace qeltest::wav {

constexpr std::size_t kFmtOffset = riff::kFirstChunkOffset;  // "fmt "
constexpr std::size_t kFmtSizeOffset = 16;
constexpr std::size_t kFormatOffset = 20;  // the WAVEFORMATEX
// After the format (at 20 + the fmt size): "fact", 4, the sample count,
// then "data" and its size.
constexpr std::size_t kFactSizeAfterFormat = 4;
constexpr std::size_t kFactValueAfterFormat = 8;
constexpr std::size_t kDataIdAfterFormat = 12;
constexpr std::size_t kDataSizeAfterFormat = 16;
constexpr std::size_t kDataAfterFormat = 20;  // the audio
// The same fields of a file whose format has no extra bytes.
constexpr std::size_t kPlainFormatEnd = kFormatOffset + riff::kWaveFormatSize;  // 38
constexpr std::size_t kPlainDataSizeOffset = kPlainFormatEnd + kDataSizeAfterFormat;  // 54
constexpr std::size_t kPlainHeaderSize = kPlainFormatEnd + kDataAfterFormat;          // 58

// The start-time record after the audio: LIST "INFO" holding one "QXTZ"
// chunk (a version, the caller's two values, the start time as 17 digits).
constexpr std::size_t kStartRecordSize = 132;
constexpr std::size_t kStartListSizeInRecord = 4;  // 124
constexpr std::size_t kStartInfoInRecord = 8;      // "INFO"
constexpr std::size_t kStartQxtzInRecord = 12;     // "QXTZ"
constexpr std::size_t kStartQxtzSizeInRecord = 16;  // 112
constexpr std::size_t kStartVersionInRecord = 20;   // 8300
constexpr std::size_t kStartInfo1InRecord = 24;
constexpr std::size_t kStartInfo2InRecord = 28;
constexpr std::size_t kStartTextInRecord = 32;
constexpr std::size_t kStartTextSize = 17;

}  // namespace qeltest::wav

#endif  // QEL_TESTS_SUPPORT_RIFF_LAYOUT_H_
