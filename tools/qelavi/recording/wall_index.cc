/*
 * Builds a timeline that gives each frame of a recording a wall-clock time in microseconds, and
 * answers time questions on it by binary search. Load parses a file and hands it to Build, which
 * fills the frame list and the list of key frames that the lookups share. The searches rely on
 * frame times that never decrease, an order Build enforces as it stores them. SegmentsCovering
 * uses the lookups of several indexes to pick the frame ranges for a span of time. The rest
 * converts times between text and UTC microseconds.
 */
#include "recording/wall_index.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <vector>

#include "recording/frame_time.h"
#include "support/local_time.h"

namespace qelavi {

// The old contents are cleared first, so an index can be built again. When a read fails, the
// frames before the failing one stay in the lists, so the index must not be used after false.
bool WallClockIndex::Build(FileReader& r, const AviFile& f, std::string* error) {
  FileReader::ReadAhead ahead(r);
  path_ = f.path;
  frames_.clear();
  keys_.clear();
  hasTimes_ = false;
  intervalUs_ = 0;
  if (f.videoStream >= 0 && static_cast<std::size_t>(f.videoStream) < f.streams.size()) {
    const Stream& v = f.streams[static_cast<std::size_t>(f.videoStream)];
    // Rounded to the nearest microsecond: rate 25 and scale 1 give 40000, rate 30000 and scale
    // 1001 give 33367.
    if (v.rate > 0)
      intervalUs_ = static_cast<std::int64_t>(1000000.0 * v.scale / v.rate + 0.5);
  }
  if (intervalUs_ <= 0 && f.microSecPerFrame > 0) intervalUs_ = f.microSecPerFrame;
  // The interval must end up positive, or frames timed by it would all fall on one moment.
  if (intervalUs_ <= 0) intervalUs_ = 40000;

  frames_.reserve(f.frames.size());
  for (std::size_t i = 0; i < f.frames.size(); ++i) {
    const Frame& fr = f.frames[i];
    const Chunk& data = f.movi[fr.data];
    const Chunk& video = f.movi[fr.video];
    std::optional<FrameTime> t;
    // A shorter chunk cannot hold a record, so it is not read and t stays empty. Up to 96 bytes
    // are taken, so that DecodeFrameTime also sees a presentation offset.
    if (data.size >= kFrameTimeSize) {
      std::uint8_t rec[kFrameTimeMaxSize];
      const std::size_t n = std::min<std::size_t>(data.size, sizeof rec);
      if (!r.ReadAt(data.PayloadOffset(), rec, n)) {
        *error = f.path + ": cannot read the private data of frame " + std::to_string(i) +
                 (r.failed() ? " (" + r.failure() + ")" : "");
        return false;
      }
      t = DecodeFrameTime(rec, n);
    }
    // The first frame decides for the whole recording. Without a record there, the times in later
    // records are ignored and frames count up from 0: 0, 40000, 80000 at 40000 a frame. With one,
    // a later frame that lacks a record is placed one interval after its predecessor.
    if (i == 0) hasTimes_ = t.has_value();
    TimedFrame tf;
    tf.key = fr.key;
    tf.gap = video.size == 0 || (t && (t->flags & kFrameTimeGap));
    if (hasTimes_ && t) {
      tf.wallUs = t->wallUs;
      tf.ptsOffsetUs = tf.gap ? 0 : t->ptsOffsetUs;
      // A time that steps back is raised to the one before it: 5000000 followed by 4900000 is
      // stored as 5000000 twice. Without this the list would not be sorted and the binary searches
      // would go wrong.
      if (i > 0 && tf.wallUs < frames_.back().wallUs) tf.wallUs = frames_.back().wallUs;
    } else {
      tf.wallUs = i == 0 ? 0 : frames_.back().wallUs + intervalUs_;
    }
    // Frame numbers go in ascending order, so keys_ is sorted by number and by time alike. A gap
    // has no picture to start decoding from, so it is left out even when flagged as key.
    if (tf.key && !tf.gap) keys_.push_back(i);
    frames_.push_back(tf);
  }
  return true;
}

// With a null file the parsed structure lives in a local and is gone on return; otherwise the
// caller keeps it.
bool WallClockIndex::Load(const std::string& path, WallClockIndex* out, AviFile* file,
                          std::string* error) {
  FileReader r;
  if (!r.Open(path, error)) return false;
  std::string why;
  if (DetectKind(r, &why) != FileKind::kAvi) {
    *error = path + ": " + (why.empty() ? "not an AVI recording" : why);
    return false;
  }
  AviFile local;
  AviFile& f = file ? *file : local;
  if (!ParseAvi(r, path, &f, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return out->Build(r, f, error);
}

// Frames sharing a time are all counted: with times 0, 40, 40, 80 and t = 40 the result is 3. The
// last frame at or before t is therefore the count minus one.
std::size_t WallClockIndex::CountAtOrBefore(std::int64_t t) const {
  auto it = std::upper_bound(frames_.begin(), frames_.end(), t,
                             [](std::int64_t v, const TimedFrame& f) { return v < f.wallUs; });
  return static_cast<std::size_t>(it - frames_.begin());
}

// A moment inside a gap yields the last real frame before that gap. There is no frame when t lies
// before the first one, at or after the end, or when gaps alone precede it.
std::optional<std::size_t> WallClockIndex::FrameAt(std::int64_t t) const {
  if (frames_.empty() || t >= endUs()) return std::nullopt;
  std::size_t n = CountAtOrBefore(t);
  while (n > 0 && frames_[n - 1].gap) --n;
  if (n == 0) return std::nullopt;
  return n - 1;
}

// The given frame itself counts: with key frames 0, 25 and 50, frame 25 gives 25 and frame 24
// gives 0.
std::optional<std::size_t> WallClockIndex::KeyFrameBefore(std::size_t frame) const {
  auto it = std::upper_bound(keys_.begin(), keys_.end(), frame);
  if (it == keys_.begin()) return std::nullopt;
  return *(it - 1);
}

std::optional<std::size_t> WallClockIndex::KeyFrameAtOrBefore(std::int64_t t) const {
  const std::size_t n = CountAtOrBefore(t);
  if (n == 0) return std::nullopt;
  return KeyFrameBefore(n - 1);
}

std::optional<std::size_t> WallClockIndex::KeyFrameAtOrAfter(std::int64_t t) const {
  // Searching keys_ by time works because frame times never decrease with the frame number.
  auto it = std::lower_bound(keys_.begin(), keys_.end(), t,
                             [&](std::size_t k, std::int64_t v) { return frames_[k].wallUs < v; });
  if (it == keys_.end()) return std::nullopt;
  return *it;
}

std::vector<Segment> SegmentsCovering(const std::vector<const WallClockIndex*>& indexes,
                                      std::int64_t fromUs, std::int64_t toUs) {
  // Holds positions in the caller's vector, and a Segment carries that position, so the vector
  // must keep its order while the result is in use. Null, empty and untimed indexes are left out.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < indexes.size(); ++i)
    if (indexes[i] && indexes[i]->hasTimes() && !indexes[i]->empty()) order.push_back(i);
  // Recordings that start at the same moment keep the caller's order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return indexes[a]->firstUs() < indexes[b]->firstUs();
  });
  std::vector<Segment> out;
  if (toUs <= fromUs) return out;
  // Time up to which earlier segments have shown the recording.
  std::int64_t shownUntil = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i : order) {
    const WallClockIndex& x = *indexes[i];
    if (x.firstUs() >= toUs || x.endUs() <= fromUs) continue;
    std::optional<std::size_t> first;
    // Decoding has to start at a key frame, so the first segment may begin before fromUs. If the
    // recording has no key frame that early, its first key frame is taken.
    if (out.empty()) {
      first = x.KeyFrameAtOrBefore(fromUs);
      if (!first) first = x.KeyFrameAtOrAfter(x.firstUs());
    } else {
      // Later segments begin after what was already shown. If the previous one ended with a frame
      // at 10000000, a recording with key frames at 9000000, 10000000 and 11000000 is entered at
      // 11000000.
      first = x.KeyFrameAtOrAfter(shownUntil);
    }
    if (!first || x.TimeOf(*first) >= toUs) continue;
    // The last frame captured before toUs.
    std::size_t last = *first;
    // Walks back from the end to the first frame earlier than toUs. It finds one at the latest at
    // *first, which was checked above.
    for (std::size_t n = x.size(); n > *first; --n)
      if (x.TimeOf(n - 1) < toUs) {
        last = n - 1;
        break;
      }
    out.push_back(Segment{i, *first, last});
    // One microsecond past the last frame, so that a key frame at that same time in an overlapping
    // recording is not shown again.
    shownUntil = x.TimeOf(last) + 1;
  }
  return out;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399: year -1 gives era -1 and yoe
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0. The -3 wraps in unsigned arithmetic and still gives m - 3. For
  // 1970-01-01 this is (153 * 10 + 2) / 5 + 0 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing: day 1460, a February 29, gives 1459 / 365
  // = 3 and stays in year 3 instead of opening year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool Digits(const std::string& s, std::size_t at, std::size_t n, int* v) {
  // *v is written on success alone, so a caller must not read it after false.
  if (at + n > s.size()) return false;
  int x = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    x = x * 10 + (s[i] - '0');
  }
  *v = x;
  return true;
}

// Microseconds of a fraction "250" (after the point), up to 6 digits kept.
bool Fraction(const std::string& s, std::size_t* at, std::int64_t* us) {
  // Digits past the sixth are skipped, not rounded: "25" gives 250000 and "1234569" gives 123456.
  // *at moves past all of them, and at least one digit is required.
  std::int64_t v = 0;
  int digits = 0;
  std::size_t i = *at;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    if (digits < 6) {
      v = v * 10 + (s[i] - '0');
      ++digits;
    }
    ++i;
  }
  if (i == *at) return false;
  for (; digits < 6; ++digits) v *= 10;
  *us = v;
  *at = i;
  return true;
}

}  // namespace

namespace {

// Times are written with a four-digit year: one before the year 0 would
// print as a time that no longer reads back (its year takes a sign).
bool NotBeforeYearZero(const std::string& text, std::int64_t us, std::string* error) {
  constexpr std::int64_t kYearZeroUs = -62167219200LL * 1000000;  // 0000-01-01T00:00:00Z
  if (us >= kYearZeroUs) return true;
  *error = "'" + text + "' lies before the year 0";
  return false;
}

}  // namespace

// On failure *error is set, but *us may already hold a value when the year check is what fails.
bool ParseWallTime(const std::string& text, std::int64_t* us, std::string* error) {
  const std::string bad = "'" + text +
                          "' is not a time (YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM], local time "
                          "unless a zone is given, or @SECONDS)";
  if (!text.empty() && text[0] == '@') {
    std::size_t at = 1;
    // The sign is kept apart and applied to seconds and fraction together, so "@-1.5" becomes
    // -1500000.
    bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    std::int64_t secs = 0;
    const std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      // At most 9e12 seconds, so that the microseconds fit in 64 bits.
      secs = secs * 10 + (text[at] - '0');
      // Tested after each digit, so a long run of digits is refused before secs can overflow.
      if (secs > 9000000000000LL) {
        *error = bad;
        return false;
      }
      ++at;
    }
    std::int64_t frac = 0;
    if (at == start) {
      *error = bad;
      return false;
    }
    if (at < text.size() && text[at] == '.') {
      ++at;
      if (!Fraction(text, &at, &frac)) {
        *error = bad;
        return false;
      }
    }
    if (at != text.size()) {
      *error = bad;
      return false;
    }
    *us = (secs * 1000000 + frac) * (negative ? -1 : 1);
    return NotBeforeYearZero(text, *us, error);
  }
  int y, mo, d, h, mi, s;
  // The length test comes before the single characters are indexed, and && and || stop at the
  // first mismatch.
  if (!Digits(text, 0, 4, &y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != ' ') ||
      !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' ||
      !Digits(text, 17, 2, &s)) {
    *error = bad;
    return false;
  }
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows February 29 and the leap test then refuses it in years such as 2100. Second
  // 60 is accepted as a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || s > 60) {
    *error = "'" + text + "' is not a valid date and time";
    return false;
  }
  std::size_t at = 19;
  std::int64_t frac = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    if (!Fraction(text, &at, &frac)) {
      *error = bad;
      return false;
    }
  }
  std::int64_t offsetS = 0;
  bool zoned = false;
  // Anything after the seconds and fraction must be a zone. An unknown character leaves at where
  // it is and fails the end check below.
  if (at < text.size()) {
    zoned = true;
    if (text[at] == 'Z' || text[at] == 'z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      const int sign = text[at] == '+' ? 1 : -1;
      int oh = 0, om = 0;
      ++at;
      if (!Digits(text, at, 2, &oh)) {
        *error = bad;
        return false;
      }
      at += 2;
      // The colon and the minutes are optional: "+01", "+0100" and "+01:00" mean the same.
      if (at < text.size() && text[at] == ':') ++at;
      if (at < text.size()) {
        if (!Digits(text, at, 2, &om)) {
          *error = bad;
          return false;
        }
        at += 2;
      }
      if (oh > 23 || om > 59) {
        *error = bad;
        return false;
      }
      offsetS = sign * (oh * 3600 + om * 60);
    }
  }
  if (at != text.size()) {
    *error = bad;
    return false;
  }
  std::int64_t secs = 0;
  if (zoned) {
    const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // A zone ahead of UTC is subtracted: 12:00:00+01:00 is 11:00:00 UTC. Second 60 runs over into
    // the next minute.
    secs = days * 86400 + h * 3600 + mi * 60 + s - offsetS;
  } else {
    // Local time, as the clock on the wall shows it. A leap second is the
    // second after :59. Of a time shown twice (when the clocks go back), the
    // first.
    const std::vector<std::int64_t> moments = os::LocalTimeMoments(y, mo, d, h, mi, std::min(s, 59));
    if (moments.empty()) {
      *error = "'" + text + "' is a local time the clocks skip here; give its zone (Z, +01:00)";
      return false;
    }
    secs = moments.front() + (s == 60 ? 1 : 0);
  }
  *us = secs * 1000000 + frac;
  return NotBeforeYearZero(text, *us, error);
}

// The result is in UTC with six decimals, and ParseWallTime reads it back for years 0 to 9999.
std::string FormatWallTime(std::int64_t us) {
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow here and again for the
  // days. -500000 becomes second -1 with fraction 500000, then day -1 with 86399 seconds:
  // 1969-12-31T23:59:59.500000Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char b[64];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60),
                static_cast<long long>(frac));
  return b;
}

}  // namespace qelavi
