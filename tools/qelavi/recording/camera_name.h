// Which camera a recording belongs to, from its path relative to the
// directory that holds it.
//
// A camera's recordings are the files that share a name once the segment
// number is taken off: cam-0001.avi and cam-0002.avi are camera "cam", and
// lobby/door-cam3-0012.avi is camera "lobby/door-cam3". The recorder's
// segments, NAME/NAME_YYYYMMDD-HHMMSS.avi (maybe with "_N" after the time),
// are camera NAME whatever day they start on (site/door/door_20270104-154423.avi
// is camera "site/door").
#ifndef QELAVI_RECORDING_CAMERA_NAME_H_
#define QELAVI_RECORDING_CAMERA_NAME_H_

#include <string>

namespace qelavi {

std::string CameraName(const std::string& relative);

}  // namespace qelavi

#endif  // QELAVI_RECORDING_CAMERA_NAME_H_
