/*
 * Builds the default AVI header bytes of a recording in buffers supplied by the caller. The
 * two-stream function lays out a whole header for video and private data. The three-stream one
 * starts from that result, writes the audio list over the padding and puts shorter padding behind
 * it. The audio and GPS functions fill separate lists with offsets counted from 0, so a list can
 * be placed at any position in a header. Each buffer is cleared before it is filled, so fields
 * that are not set stay zero.
 */
#include "writer/avi_layout.h"

#include <cstring>

namespace qel {

namespace {

// The array reference takes exactly four characters plus the terminator, so "AVI" without its
// trailing space would not compile.
void Put4cc(BYTE* base, DWORD off, const char (&s)[5]) { PutLE32(base + off, MakeFourCC(s)); }

}  // namespace

// GPS has two pairs of ids because audio, when present, takes stream 02 and moves GPS to 03.
const FOURCC kChunkIds[9] = {kCkidVideoKey, kCkidDataFirst, kCkidVideo,
                             kCkidData, kCkidAudio, kCkidGpsFirstNoAudio,
                             kCkidGpsNoAudio, kCkidGpsFirstWithAudio, kCkidGpsWithAudio};

void CopyTwoStreamHeaderTemplate(BYTE h[kAviHeaderSize]) {
  std::memset(h, 0, kAviHeaderSize);
  Put4cc(h, 0, "RIFF");
  PutLE32(h + kRiffSizeOffset, 0);
  Put4cc(h, 8, "AVI ");
  Put4cc(h, 12, "LIST");
  // The list's contents start at 20, and 20 + 280 = 300 is where the JUNK chunk begins.
  PutLE32(h + kHdrlSizeOffset, kTwoStreamHdrlSize);
  Put4cc(h, 20, "hdrl");
  // avih
  Put4cc(h, 24, "avih");
  PutLE32(h + 28, 56);
  // Microseconds per frame for 30 frames a second, in step with the stream's rate / scale of 300 /
  // 10.
  PutLE32(h + kAvihMicroSecPerFrameOffset, 33333);
  PutLE32(h + kAvihMaxBytesPerSecOffset, 0xD2F0E300u);
  PutLE32(h + kAvihStreamsOffset, 2);
  PutLE32(h + kAvihSuggestedBufferSizeOffset, 921600);
  PutLE32(h + kAvihWidthOffset, 720);
  PutLE32(h + kAvihHeightOffset, 480);
  // video stream list
  Put4cc(h, kVideoStrlOffset, "LIST");
  // Counted from 96: 96 + 116 = 212, the start of the next stream list.
  PutLE32(h + kVideoStrlSizeOffset, 116);
  Put4cc(h, 96, "strl");
  Put4cc(h, 100, "strh");
  PutLE32(h + 104, 56);
  Put4cc(h, 108, "vids");
  Put4cc(h, kVideoStrhHandlerOffset, "QELX");
  PutLE32(h + kVideoStrhScaleOffset, 10);
  PutLE32(h + kVideoStrhRateOffset, 300);
  PutLE32(h + kVideoStrhSuggestedBufferSizeOffset, 921600);
  PutLE16(h + kVideoRcFrameRightOffset, 720);
  PutLE16(h + kVideoRcFrameBottomOffset, 480);
  Put4cc(h, 164, "strf");
  PutLE32(h + kVideoStrfSizeOffset, 40);
  PutLE32(h + kBiSizeOffset, 40);
  PutLE32(h + kBiWidthOffset, 720);
  PutLE32(h + kBiHeightOffset, 480);
  PutLE16(h + 184, 1);   // biPlanes
  PutLE16(h + 186, 24);  // biBitCount
  Put4cc(h, kBiCompressionOffset, "QELX");
  // 720 x 480 pixels at 3 bytes each.
  PutLE32(h + kBiSizeImageOffset, 1036800);
  // private-data stream list
  Put4cc(h, kDataStrlOffset, "LIST");
  PutLE32(h + 216, 80);
  Put4cc(h, 220, "strl");
  Put4cc(h, 224, "strh");
  PutLE32(h + 228, 56);
  Put4cc(h, 232, "txts");
  Put4cc(h, 236, "QRV.");
  PutLE32(h + kDataStrhScaleOffset, 10);
  PutLE32(h + kDataStrhRateOffset, 300);
  PutLE32(h + 268, 32);
  Put4cc(h, 288, "strf");
  PutLE32(h + 292, 4);
  PutLE32(h + 296, 4);
  // filler up to the movi list
  Put4cc(h, kJunkOffset, "JUNK");
  // 300 + 8 + 1728 = 2036, so the padding ends exactly at the movi list.
  PutLE32(h + kJunkOffset + 4, kJunkSize);
  Put4cc(h, kMoviListOffset, "LIST");
  PutLE32(h + kMoviSizeOffset, 0);
  Put4cc(h, kMoviFourccOffset, "movi");
}

void CopyAudioStreamListTemplate(BYTE a[kAudioListSize]) {
  std::memset(a, 0, kAudioListSize);
  Put4cc(a, 0, "LIST");
  // The list's 102 bytes less its 8-byte id and size.
  PutLE32(a + kAudioStrlSizeInList, 94);
  Put4cc(a, 8, "strl");
  Put4cc(a, 12, "strh");
  PutLE32(a + 16, 56);
  Put4cc(a, 20, "auds");
  Put4cc(a, 24, "None");
  PutLE32(a + kAudioStrhScaleInList, 2);
  PutLE32(a + kAudioStrhRateInList, 16000);
  PutLE32(a + kAudioStrhLengthInList, 61);
  PutLE32(a + kAudioStrhSuggestedBufferSizeInList, 4000);
  PutLE32(a + 60, 10000);  // dwQuality
  PutLE32(a + kAudioStrhSampleSizeInList, 2);
  Put4cc(a, 76, "strf");
  PutLE32(a + kAudioStrfSizeInList, 18);
  BYTE* w = a + kAudioWaveFormatInList;
  PutLE16(w + 0, 1);      // wFormatTag PCM
  PutLE16(w + 2, 1);      // nChannels
  PutLE32(w + 4, 8000);   // nSamplesPerSec
  PutLE32(w + 8, 8000);   // nAvgBytesPerSec
  PutLE16(w + 12, 1);     // nBlockAlign
  PutLE16(w + 14, 8);     // wBitsPerSample
  PutLE16(w + 16, 0);     // cbSize
}

// Laid out like the private-data list above, with another handler code; 8 + 80 gives the 88 bytes.
void CopyGpsStreamListTemplate(BYTE g[kGpsListSize]) {
  std::memset(g, 0, kGpsListSize);
  Put4cc(g, 0, "LIST");
  PutLE32(g + 4, 80);
  Put4cc(g, 8, "strl");
  Put4cc(g, 12, "strh");
  PutLE32(g + 16, 56);
  Put4cc(g, 20, "txts");
  Put4cc(g, 24, "GPS.");
  PutLE32(g + kGpsStrhScaleInList, 10);
  PutLE32(g + kGpsStrhRateInList, 300);
  PutLE32(g + 56, 32);
  Put4cc(g, 76, "strf");
  PutLE32(g + 80, 4);
  PutLE32(g + 84, 4);
}

void CopyThreeStreamHeaderTemplate(BYTE h[kAviHeaderSize]) {
  // This has to come first: it clears all 2048 bytes and would wipe an audio list already in
  // place.
  CopyTwoStreamHeaderTemplate(h);
  CopyAudioStreamListTemplate(h + kJunkOffset);
  // The 102-byte audio list makes it 280 + 102 = 382, and 20 + 382 = 402 is the new JUNK offset.
  PutLE32(h + kHdrlSizeOffset, kThreeStreamHdrlSize);
  PutLE32(h + kAvihStreamsOffset, 3);
  std::memset(h + kThreeStreamJunkOffset, 0, kMoviListOffset - kThreeStreamJunkOffset);
  Put4cc(h, kThreeStreamJunkOffset, "JUNK");
  // 402 + 8 + 1626 = 2036, so the movi list stays where the two-stream template put it.
  PutLE32(h + kThreeStreamJunkOffset + 4, kThreeStreamJunkSize);
}

FOURCC CompressTypeToFourCC(int codec) {
  switch (codec) {
    case 1: return MakeFourCC("IV50");
    case 2: return MakeFourCC("MJPG");
    case 3: return MakeFourCC("MPG4");
    case 4: return MakeFourCC("QELX");
    case 5: return MakeFourCC("QM20");
    case 6: return MakeFourCC("QMP4");
    case 7: return MakeFourCC("Q264");
    case 8: return MakeFourCC("QM40");
    default: return 0;
  }
}

}  // namespace qel
