// What the recorder's status tells: how long a camera's last error stays on
// show, and what is left to show of a recorder that no longer runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "recorder/status.h"

namespace {

using qelavi::recorder::CameraEntry;
using qelavi::recorder::CameraStatus;
using qelavi::recorder::LastErrorExpiry;
using qelavi::recorder::Status;
using Clock = LastErrorExpiry::Clock;

// One step of a camera's timeline. The time counts from the start of the case, not from the step
// before, and frames is a running total, so two steps with the same number mean that no frame came
// between them.
struct Report {
  int atSeconds;
  const char* state;
  const char* error;
  std::uint64_t frames;
  const char* shown;  // the last error the status then carries
};

// The minute runs from the first recording report after the trouble, not from the error itself: in
// the first case recording resumes at 5 s, so the error still shows at 64 s and goes at 65 s. A
// failure or a changed error text moves that start, as in the third case, where new text at 50 s
// holds until 110 s.
TEST(RecorderStatusTest, TheLastErrorGoesAfterAMinuteOfCleanRecording) {
  struct Case {
    const char* what;
    std::vector<Report> reports;
  };
  const Case cases[] = {
      {"a minute of frames after the error clears it",
       {{0, "reconnecting", "Connection refused", 100, "Connection refused"},
        {5, "recording", "Connection refused", 110, "Connection refused"},
        {64, "recording", "Connection refused", 1500, "Connection refused"},
        {65, "recording", "Connection refused", 1525, ""},
        {200, "recording", "Connection refused", 5000, ""}}},
      {"a failure within the minute starts it again",
       {{0, "recording", "Connection refused", 10, "Connection refused"},
        {40, "reconnecting", "the stream ended", 1000, "the stream ended"},
        {45, "recording", "the stream ended", 1010, "the stream ended"},
        {70, "recording", "the stream ended", 1600, "the stream ended"},
        {105, "recording", "the stream ended", 2500, ""}}},
      {"a new error while recording starts it again",
       {{0, "recording", "Connection refused", 10, "Connection refused"},
        {50, "recording", "no answer within 5 s", 1200, "no answer within 5 s"},
        {100, "recording", "no answer within 5 s", 2400, "no answer within 5 s"},
        {110, "recording", "no answer within 5 s", 2700, ""}}},
      {"a minute without a frame is no clean minute",
       {{0, "recording", "Connection refused", 10, "Connection refused"},
        {90, "recording", "Connection refused", 10, "Connection refused"}}},
      {"a failed camera keeps its error",
       {{0, "failed", "disk full", 10, "disk full"},
        {600, "failed", "disk full", 10, "disk full"}}},
      {"a camera that starts again after the minute shows its new error",
       {{0, "recording", "Connection refused", 10, "Connection refused"},
        {61, "recording", "Connection refused", 1500, ""},
        {62, "reconnecting", "Connection refused", 1500, "Connection refused"},
        {70, "recording", "Connection refused", 1510, "Connection refused"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Apply remembers earlier reports, so each case needs its own instance, and its steps must be
    // applied in order of time.
    LastErrorExpiry expiry;
    const Clock::time_point t0{};
    for (const Report& r : c.reports) {
      // A new status for each step carries the camera's raw error again, since Apply edits the
      // text in place. The camera goes on repeating an error already cleared, and the expiry has
      // to keep hiding it, as at 200 s in the first case.
      CameraStatus s;
      s.state = r.state;
      s.lastError = r.error;
      s.frames = r.frames;
      // The time is passed in, so minutes go by without any waiting.
      expiry.Apply(&s, t0 + std::chrono::seconds(r.atSeconds));
      EXPECT_EQ(s.lastError, r.shown) << "at " << r.atSeconds << " s";
    }
  }
}

// The state held in the status gives way to "not running", and the frame rate and count are
// dropped. A last error is kept, on a line of its own.
TEST(RecorderStatusTest, AStoppedRecorderShowsItsCamerasWithoutFigures) {
  Status s;
  s.updated = 1798168500;
  s.pid = 4711;
  s.directory = "/srv/rec";
  CameraEntry door;
  door.name = "door";
  door.number = 1;
  door.status.state = "recording";
  door.status.inputFps = 25;
  door.status.frames = 1234567;
  door.status.segment = "/srv/rec/door/door_20261225-041500.avi";
  CameraEntry yard;
  yard.name = "yard";
  yard.number = 2;
  yard.status.state = "reconnecting";
  yard.status.lastError = "Connection refused";
  s.cameras = {door, yard};
  // The segment loses its folder, and a camera without one shows a dash. The comparison is exact,
  // column padding included.
  EXPECT_EQ(qelavi::recorder::StoppedTable(s),
            "CAMERA           NUMBER  STATE        LAST SEGMENT\n"
            "door                  1  not running  door_20261225-041500.avi\n"
            "yard                  2  not running  -\n"
            "    last error: Connection refused\n");
}

}  // namespace
