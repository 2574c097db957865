// The fixed layout of a recording's 2048-byte AVI header and its stream-list
// templates. Offsets are file offsets unless a name says "InList".
#ifndef QEL_WRITER_AVI_LAYOUT_H_
#define QEL_WRITER_AVI_LAYOUT_H_

#include "common/le.h"
#include "common/qel_types.h"

namespace qel {

constexpr DWORD kAviHeaderSize = 2048;
constexpr DWORD kMoviListOffset = 2036;   // "LIST", movi size, "movi"
constexpr DWORD kMoviSizeOffset = 2040;
constexpr DWORD kMoviFourccOffset = 2044;  // idx1 offsets are relative to this
constexpr DWORD kFirstChunkOffset = 2048;

// RIFF and hdrl.
constexpr DWORD kRiffSizeOffset = 4;
constexpr DWORD kHdrlSizeOffset = 16;
// avih.
constexpr DWORD kAvihMicroSecPerFrameOffset = 32;
constexpr DWORD kAvihMaxBytesPerSecOffset = 36;
constexpr DWORD kAvihFlagsOffset = 44;
constexpr DWORD kAvihTotalFramesOffset = 48;
constexpr DWORD kAvihStreamsOffset = 56;
constexpr DWORD kAvihSuggestedBufferSizeOffset = 60;
constexpr DWORD kAvihWidthOffset = 64;
constexpr DWORD kAvihHeightOffset = 68;
// Video stream list.
constexpr DWORD kVideoStrlOffset = 88;
constexpr DWORD kVideoStrlSizeOffset = 92;
constexpr DWORD kVideoStrhHandlerOffset = 112;
constexpr DWORD kVideoStrhScaleOffset = 128;
constexpr DWORD kVideoStrhRateOffset = 132;
constexpr DWORD kVideoStrhLengthOffset = 140;
constexpr DWORD kVideoStrhSuggestedBufferSizeOffset = 144;
constexpr DWORD kVideoRcFrameRightOffset = 160;   // 16 bits
constexpr DWORD kVideoRcFrameBottomOffset = 162;  // 16 bits
constexpr DWORD kVideoStrfSizeOffset = 168;
constexpr DWORD kBitmapInfoOffset = 172;  // BITMAPINFOHEADER
constexpr DWORD kBiSizeOffset = 172;
constexpr DWORD kBiWidthOffset = 176;
constexpr DWORD kBiHeightOffset = 180;
constexpr DWORD kBiCompressionOffset = 188;
constexpr DWORD kBiSizeImageOffset = 192;
constexpr DWORD kVideoExtraOffset = 212;  // where type-0 video extra data goes
constexpr DWORD kVideoExtraSize = 6;
// Private-data stream list.
constexpr DWORD kDataStrlOffset = 212;
constexpr DWORD kDataStrhScaleOffset = 252;
constexpr DWORD kDataStrhRateOffset = 256;
constexpr DWORD kDataStrhLengthOffset = 264;
// JUNK of the two-stream template.
constexpr DWORD kJunkOffset = 300;
constexpr DWORD kJunkSize = 1728;
constexpr DWORD kTwoStreamHdrlSize = 280;

// Audio stream list (102 bytes, cbSize extra format bytes follow).
constexpr DWORD kAudioListSize = 102;
constexpr DWORD kAudioStrlSizeInList = 4;
constexpr DWORD kAudioStrhScaleInList = 40;
constexpr DWORD kAudioStrhRateInList = 44;
constexpr DWORD kAudioStrhLengthInList = 52;
constexpr DWORD kAudioStrhSuggestedBufferSizeInList = 56;
constexpr DWORD kAudioStrhSampleSizeInList = 64;
constexpr DWORD kAudioStrfSizeInList = 80;
constexpr DWORD kAudioWaveFormatInList = 84;

// GPS stream list (88 bytes).
constexpr DWORD kGpsListSize = 88;
constexpr DWORD kGpsStrhScaleInList = 40;
constexpr DWORD kGpsStrhRateInList = 44;
constexpr DWORD kGpsStrhLengthInList = 52;

// Three-stream template (legacy writer): audio list at 300.
constexpr DWORD kThreeStreamHdrlSize = 382;
constexpr DWORD kThreeStreamJunkOffset = 402;
constexpr DWORD kThreeStreamJunkSize = 1626;

// Fills out with the template.
void CopyTwoStreamHeaderTemplate(BYTE out[kAviHeaderSize]);
void CopyThreeStreamHeaderTemplate(BYTE out[kAviHeaderSize]);
void CopyAudioStreamListTemplate(BYTE out[kAudioListSize]);
void CopyGpsStreamListTemplate(BYTE out[kGpsListSize]);

// Chunk identifiers, in the order of the table: "00db", "01db", "00dc",
// "01dc", "02wb", "02db", "02dc", "03db", "03dc".
constexpr FOURCC kCkidVideoKey = MakeFourCC("00db");
constexpr FOURCC kCkidDataFirst = MakeFourCC("01db");
constexpr FOURCC kCkidVideo = MakeFourCC("00dc");
constexpr FOURCC kCkidData = MakeFourCC("01dc");
constexpr FOURCC kCkidAudio = MakeFourCC("02wb");
constexpr FOURCC kCkidGpsFirstNoAudio = MakeFourCC("02db");
constexpr FOURCC kCkidGpsNoAudio = MakeFourCC("02dc");
constexpr FOURCC kCkidGpsFirstWithAudio = MakeFourCC("03db");
constexpr FOURCC kCkidGpsWithAudio = MakeFourCC("03dc");
extern const FOURCC kChunkIds[9];

constexpr FOURCC kFccRiff = MakeFourCC("RIFF");
constexpr FOURCC kFccAvi = MakeFourCC("AVI ");
constexpr FOURCC kFccList = MakeFourCC("LIST");
constexpr FOURCC kFccJunk = MakeFourCC("JUNK");
constexpr FOURCC kFccMovi = MakeFourCC("movi");
constexpr FOURCC kFccIdx1 = MakeFourCC("idx1");
constexpr FOURCC kFccWave = MakeFourCC("WAVE");
constexpr FOURCC kFccFmt = MakeFourCC("fmt ");
constexpr FOURCC kFccFact = MakeFourCC("fact");
constexpr FOURCC kFccData = MakeFourCC("data");
constexpr FOURCC kFccMark = MakeFourCC("mark");

// Room for the audio format's extra bytes in the 2048-byte header: the
// inserted lists must leave the JUNK chunk its 8-byte header before 2036.
constexpr DWORD kMaxAudioExtra = 1626;             // no GPS list
constexpr DWORD kMaxAudioExtraWithGps = 1538;
// With type-0 video extra data the lists, up to the JUNK header, must lie in
// the 512 bytes that are moved up by 6.
constexpr DWORD kVideoExtraMoveSize = 512;
constexpr DWORD kMaxAudioExtraMoved = 314;         // no GPS list
constexpr DWORD kMaxAudioExtraMovedWithGps = 226;
// Video extra data: strl, strf and biSize once the 6 bytes are inserted.
constexpr DWORD kVideoStrlSizeWithExtra = 122;
constexpr DWORD kVideoStrfSizeWithExtra = 46;

// Audio-only WAV file: "RIFF" size "WAVE", "fmt " size WAVEFORMATEX + cbSize,
// "fact" 4 value, "data" size. The header is 58 + cbSize bytes.
constexpr DWORD kWaveRiffSizeOffset = 4;
constexpr DWORD kWaveFmtSizeOffset = 16;
constexpr DWORD kWaveFormatOffset = 20;
constexpr DWORD kWaveFormatExtraOffset = 38;
constexpr DWORD kWaveHeaderBaseSize = 58;  // plus cbSize
constexpr DWORD kWaveHeadBufSize = 4096;
constexpr DWORD kMaxWaveExtra = kWaveHeadBufSize - kWaveHeaderBaseSize;  // 4038
constexpr WORD kWaveFormatImaAdpcm = 0x11;

// FOURCC of a COMPRESSTYPE_ID (1 "IV50" ... 8 "QM40"), 0 for any other.
FOURCC CompressTypeToFourCC(int codec);

}  // namespace qel

#endif  // QEL_WRITER_AVI_LAYOUT_H_
