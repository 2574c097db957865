#include "recording/camera_name.h"

#include <algorithm>
#include <cstddef>

namespace qelavi {

namespace {

bool Digits(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Where "_YYYYMMDD-HHMMSS" starts in a file name without its extension, as
// the recorder names its segments, maybe followed by "_N" (a second segment
// begun within the same second); npos when it is not such a name.
std::size_t RecorderStamp(const std::string& base) {
  constexpr std::size_t kStamp = 16;
  auto stampAt = [&](std::size_t at) {
    return base[at] == '_' && Digits(base, at + 1, 8) && base[at + 9] == '-' &&
           Digits(base, at + 10, 6);
  };
  if (base.size() > kStamp && stampAt(base.size() - kStamp)) return base.size() - kStamp;
  const std::size_t under = base.rfind('_');
  if (under != std::string::npos && under + 1 < base.size() &&
      Digits(base, under + 1, base.size() - under - 1) && under > kStamp &&
      stampAt(under - kStamp))
    return under - kStamp;
  return std::string::npos;
}

}  // namespace

std::string CameraName(const std::string& relative) {
  std::string stem = relative;
  std::size_t dot = stem.rfind('.');
  std::size_t slash = stem.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  // The recorder's layout, NAME/NAME_YYYYMMDD-HHMMSS.avi: camera NAME on
  // every day it recorded.
  const std::string dir = slash == std::string::npos ? "" : stem.substr(0, slash);
  const std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
  const std::size_t stamp = RecorderStamp(base);
  if (stamp != std::string::npos && stamp > 0) {
    const std::string name = base.substr(0, stamp);
    const std::size_t up = dir.rfind('/');
    const std::string folder = up == std::string::npos ? dir : dir.substr(up + 1);
    if (folder == name) return dir;
    return dir.empty() ? name : dir + "/" + name;
  }
  // A trailing "-NNNN" is the segment number.
  std::size_t dash = stem.rfind('-');
  if (dash != std::string::npos && dash + 1 < stem.size() && stem.size() - dash - 1 >= 4 &&
      (slash == std::string::npos || dash > slash + 1) &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(dash + 1), stem.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    stem.resize(dash);
  return stem;
}

}  // namespace qelavi
