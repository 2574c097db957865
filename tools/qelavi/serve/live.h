// Live cameras: what their camera records name, and one feed per watched
// camera that follows it through the live reader.
//
// A feed polls the live reader and keeps the frames of the last moments in a
// short queue. The writer publishes frames a staging buffer at a time, so
// they arrive in bursts; the feed gives each frame the moment it is due, one
// frame interval after the one before it (never before it arrived), and a
// viewer gets each frame at its moment. A viewer that falls so far behind
// that its next frame has left the queue skips ahead to the newest frame due,
// instead of anything queueing up for it: a feed holds at most the queue,
// however many viewers it has. The feed follows the camera to its next
// recording when the camera record names a new file.
#ifndef QELAVI_SERVE_LIVE_H_
#define QELAVI_SERVE_LIVE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qelavi::serve {

// Whether a frame of a recording with this FOURCC holds a picture a decoder
// can start from (every MJPEG frame; never a frame of a codec not known).
bool IsKeyFrame(std::uint32_t fourcc, const std::uint8_t* data, std::size_t size);

// What a camera record names, resolved inside the served directory.
// Nothing when the camera is not recording, or records into a file outside
// the directory.
std::optional<std::string> LiveFile(int camera, const std::string& root);

struct LiveFrame {
  std::uint64_t sequence = 0;  // counts the feed's frames from 1
  std::string file;            // recording it came from
  std::uint64_t frame = 0;     // its number in that recording
  std::uint32_t codec = 0;
  bool key = false;           // a decoder can start here (every MJPEG frame)
  std::int64_t wallUs = 0;    // capture time: its time record, else when the feed read it
  std::int64_t ptsOffsetUs = 0;  // shown this long after wallUs (B-frames)
  std::chrono::steady_clock::time_point seen;  // when the feed read it
  std::chrono::steady_clock::time_point due;   // when a viewer gets it
  std::vector<std::uint8_t> payload;
};

class Feed {
 public:
  Feed(int camera, std::string root, int pollMs);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The frame after `after` (a sequence number) once it is due, or the
  // newest due frame when that one has left the queue; waits at most `wait`.
  // Null when none came or the feed stops.
  std::shared_ptr<const LiveFrame> Next(std::uint64_t after, std::chrono::milliseconds wait);
  // The sequence number just before the newest key frame held, so that
  // Next() of it starts a decoder there; 0 when no key frame is held.
  std::uint64_t BeforeNewestKey();
  void Stop();
  int camera() const { return camera_; }

 private:
  void Run();
  void Publish(std::shared_ptr<LiveFrame> f, std::chrono::microseconds interval);

  const int camera_;
  const std::string root_;
  const int pollMs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const LiveFrame>> queue_;
  std::size_t queueBytes_ = 0;
  std::uint64_t sequence_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The feeds of the cameras being watched: the first viewer of a camera starts
// its feed, the last one to leave ends it.
class LiveHub {
 public:
  LiveHub(std::string root, int pollMs) : root_(std::move(root)), pollMs_(pollMs) {}
  std::shared_ptr<Feed> Watch(int camera);
  // Ends every feed's waits (the server is stopping).
  void StopAll();
  // Feeds running now.
  std::size_t Running();

 private:
  std::string root_;
  int pollMs_;
  std::mutex mu_;
  std::map<int, std::weak_ptr<Feed>> feeds_;
  bool stopped_ = false;
};

}  // namespace qelavi::serve

#endif  // QELAVI_SERVE_LIVE_H_
