// Frame sources of JPEG images: the moving test pattern and raw MJPEG files
// (JPEG images one after the other, without times). Every image is a key
// frame of its own and comes without a timestamp; the loop that records
// them paces them at the camera's rate. A file opened again starts again
// from its beginning; the pattern and a stream go on where they were.
#ifndef QELAVI_CAPTURE_IMAGE_SOURCES_H_
#define QELAVI_CAPTURE_IMAGE_SOURCES_H_

#include <istream>
#include <memory>
#include <string>

#include "capture/frame_source.h"

namespace qelavi {

// Frame n of the pattern of camera `camera` (camera/mjpeg.h), width x height,
// at JPEG quality `quality`.
std::unique_ptr<FrameSource> MakePatternFrameSource(int width, int height, int camera,
                                                    int quality = 80);
// The images of an MJPEG file. Next() reports kEnd at the end of the file
// (with *error left as it was) and kFailed with *error set when an image
// was cut off or the file cannot be read.
std::unique_ptr<FrameSource> MakeMjpegFileFrameSource(const std::string& path);
// The images of an MJPEG stream the caller holds open (standard input, a
// pipe), read once: opening it again goes on where it was. Next() reports as
// the file's source does.
std::unique_ptr<FrameSource> MakeMjpegStreamFrameSource(std::istream& in);

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_IMAGE_SOURCES_H_
