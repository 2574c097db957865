// Writer-private pages of live index entries waiting for their bytes to reach
// the disk.
#ifndef QEL_SHARE_PENDING_H_
#define QEL_SHARE_PENDING_H_

#include "common/qel_types.h"

constexpr DWORD kPendingPageEntries = 600;

struct PendingEntry {
  bool bKey;
  DWORD dwOffset;
  DWORD dwVideoSize;
  DWORD dwDataSize;
  DWORD dwGpsSize;
};

// Frame entries and GPS sizes are two queues sharing the entries: the i-th
// frame entry and the i-th GPS size of a page use the same entry.
struct PendingPage {
  DWORD dwFrameCount;  // entries holding a queued frame (0 to 600)
  DWORD dwGpsCount;    // entries holding a queued GPS size (0 to 600)
  PendingEntry entries[kPendingPageEntries];
  PendingPage* next;
};

#endif  // QEL_SHARE_PENDING_H_
