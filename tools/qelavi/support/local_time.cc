#include "support/local_time.h"

#include <time.h>

#include <algorithm>
#include <ctime>

namespace qelavi::os {

std::vector<std::int64_t> LocalTimeMoments(int y, int mo, int d, int h, int mi, int s) {
  // mktime() settles on one reading of the fields, chosen by the daylight
  // saving flag; each reading counts only when the zone shows that very
  // time at that moment.
  std::vector<std::int64_t> out;
  for (int dst : {0, 1, -1}) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    std::tm back{};
    if (!::localtime_r(&t, &back)) continue;
    if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d ||
        back.tm_hour != h || back.tm_min != mi || back.tm_sec != s)
      continue;
    const std::int64_t moment = static_cast<std::int64_t>(t);
    if (std::find(out.begin(), out.end(), moment) == out.end()) out.push_back(moment);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qelavi::os
