// One camera's recording loop as the recorder runs it on its own thread: it
// takes frames from the camera's source, writes them through the library
// into segment files the recorder names, and tells the recorder what it does.
// The loop never touches another camera; its failures and reconnects stay
// inside it.
#ifndef QELAVI_RECORDER_CAMERA_LOOP_H_
#define QELAVI_RECORDER_CAMERA_LOOP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/salvage.h"
#include "recorder/config.h"

namespace qelavi::recorder {

struct CameraStatus {
  std::string state = "starting";  // recording, reconnecting, failed, stopped
  std::string lastError;
  double inputFps = 0;
  std::uint64_t frames = 0;   // written, over every segment of this run
  std::uint64_t bytes = 0;    // of the segments closed so far plus the open one
  std::uint64_t dropped = 0;  // taken from the source but not written
  std::uint64_t segments = 0;
  std::string segment;        // being written now, "" between files
  std::uint64_t segmentBytes = 0;  // what that file's recording holds so far
  std::int64_t since = 0;     // seconds since 1970 when this camera started
};

// What the recorder offers a camera's loop. Every call is thread-safe.
class CameraHost : public SegmentStore {
 public:
  // One line on the log; the camera's name is put in front.
  void Log(const std::string& line) override = 0;
  // The path of the next segment: DIR/NAME/NAME_YYYYMMDD-HHMMSS.avi in UTC,
  // or NAME_YYYYMMDD-HHMMSS_N.avi when that name is taken. The file is
  // created new and empty for the loop (never one that was there before:
  // another recorder's file keeps its name); the folder exists.
  virtual std::string NextSegmentPath() = 0;
  // Removes a segment file NextSegmentPath created when no frame of it
  // reached the disk (its open or its format was refused, or it was never
  // opened). A file it did not create, one since put in its place, or one a
  // writer holds stays as it is.
  void Discard(const std::string& path) override = 0;
  // The loop opens and closes its segments between these two calls: a file
  // between them is never deleted by retention.
  virtual void SegmentOpened(const std::string& path) = 0;
  void SegmentClosed(const std::string& path, std::uint64_t frames,
                     std::uint64_t bytes) override = 0;
  // A write failed for want of space: deletes the oldest finished recordings
  // until `bytes` are free. False when nothing is left to delete.
  bool MakeRoom(std::uint64_t bytes) override = 0;
  // Finishes a segment whose writer could not close it (as a repair would);
  // *framesKept tells how many of its frames reached the disk.
  bool Repair(const std::string& path, std::uint64_t* framesKept) override = 0;
  virtual void Report(const CameraStatus& status) = 0;
};

class CameraLoop {
 public:
  virtual ~CameraLoop() = default;
  // Records until stop is set, then closes its segment and returns.
  virtual void Run(const CameraConfig& camera, const std::atomic<bool>& stop,
                   CameraHost& host) = 0;
};

// Chooses the loop for a camera's source; null (with why) when no loop
// takes it.
using CameraLoopFactory =
    std::function<std::unique_ptr<CameraLoop>(const CameraConfig&, std::string* why)>;

using qelavi::ClosedCleanly;
using qelavi::Salvage;
// The salvage of capture/salvage.h for a camera of the recorder: frames that
// never reached the disk move from status->frames to status->dropped.
Salvage SalvageSegment(CameraHost& host, const std::string& path, std::uint64_t frames,
                       CameraStatus* status, std::uint64_t* bytes);

// The test pattern, "pattern" or "pattern:WIDTHxHEIGHT", and raw MJPEG files
// (.mjpeg, .mjpg: JPEG images one after the other, without times), read again
// from the start at their end and paced at the camera's rate.
std::unique_ptr<CameraLoop> MakeMjpegLoop(const CameraConfig& camera, std::string* why);

// Every other source, through the camera input: rtsp://, http://, udp://,
// tcp:// and files of any container (read again from the start at their end,
// paced by their own times).
std::unique_ptr<CameraLoop> MakeCameraInputLoop(const CameraConfig& camera, std::string* why);

// The loop that takes the camera's source.
std::unique_ptr<CameraLoop> MakeCameraLoop(const CameraConfig& camera, std::string* why);

}  // namespace qelavi::recorder

#endif  // QELAVI_RECORDER_CAMERA_LOOP_H_
