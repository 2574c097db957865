// Local time as the clocks of the zone in TZ show it.
#ifndef QELAVI_SUPPORT_LOCAL_TIME_H_
#define QELAVI_SUPPORT_LOCAL_TIME_H_

#include <cstdint>
#include <vector>

namespace qelavi::os {

// The moments (seconds since 1970) at which the local time zone (TZ) shows
// the date and time y-m-d h:mi:s: none for a time its clocks skip, two for
// one they pass twice (the earlier first), else one.
std::vector<std::int64_t> LocalTimeMoments(int y, int mo, int d, int h, int mi, int s);

}  // namespace qelavi::os

#endif  // QELAVI_SUPPORT_LOCAL_TIME_H_
