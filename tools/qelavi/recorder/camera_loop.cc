/*
 * Adapts the shared segment salvage to CameraStatus, passing its counters by pointer for in-place
 * updates.
 */
#include "recorder/camera_loop.h"

namespace qelavi::recorder {

Salvage SalvageSegment(CameraHost& host, const std::string& path, std::uint64_t frames,
                       CameraStatus* status, std::uint64_t* bytes) {
  // Needs a non-null status, since its members' addresses are taken here.
  return qelavi::SalvageSegment(host, path, frames, &status->frames, &status->dropped, bytes);
}

}  // namespace qelavi::recorder
