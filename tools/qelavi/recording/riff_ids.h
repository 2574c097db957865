// What the recording piece's parsers share: the chunk ids of the RIFF
// structure and the numbers of their messages.
#ifndef QELAVI_RECORDING_RIFF_IDS_H_
#define QELAVI_RECORDING_RIFF_IDS_H_

#include <cstdint>
#include <string>

#include "common/le.h"

namespace qelavi::riff {

inline constexpr FOURCC kRiff = qel::MakeFourCC("RIFF");
inline constexpr FOURCC kList = qel::MakeFourCC("LIST");
inline constexpr FOURCC kJunk = qel::MakeFourCC("JUNK");
inline constexpr FOURCC kIdx1 = qel::MakeFourCC("idx1");

inline std::string Num(std::uint64_t v) { return std::to_string(v); }

}  // namespace qelavi::riff

#endif  // QELAVI_RECORDING_RIFF_IDS_H_
