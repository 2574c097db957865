// What the two WAV writers derive from a caller's audio format.
#ifndef QEL_COMMON_WAVE_FORMAT_H_
#define QEL_COMMON_WAVE_FORMAT_H_

#include "common/qel_types.h"

namespace qel {

// Samples per block of IMA ADPCM (the wSamplesPerBlock word of its format):
// each channel's block starts with a 4-byte header that holds one sample,
// and the rest of the block holds `bits` per sample. 505 for 256-byte mono
// blocks of 4 bits, 2041 for 1024-byte ones. false when the format
// describes no block (no channel, no bits, a block no larger than its
// headers) or one whose count does not fit the 16-bit word.
inline bool ImaSamplesPerBlock(WORD blockAlign, WORD channels, WORD bits, WORD* samples) {
  if (channels == 0 || bits == 0) return false;
  const DWORD headers = 4u * channels;
  if (blockAlign <= headers) return false;
  const DWORD n = (static_cast<DWORD>(blockAlign) - headers) * 8u /
                      (static_cast<DWORD>(bits) * channels) + 1u;
  if (n > 0xFFFFu) return false;
  *samples = static_cast<WORD>(n);
  return true;
}

}  // namespace qel

#endif  // QEL_COMMON_WAVE_FORMAT_H_
