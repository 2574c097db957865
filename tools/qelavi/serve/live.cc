/*
 * Follows cameras that are being recorded and hands their frames to viewers. Each Feed owns a
 * thread that, once per poll, asks the reader which file the camera names, opens it, and publishes
 * the frames added since the last round. Viewers pull from the queue by sequence number, each
 * keeping its own position. One mutex guards the queue, the counters and the stop flag, and one
 * condition variable wakes both viewers and the polling thread. LiveHub keeps only weak pointers,
 * so the viewers own the feeds.
 */
#include "serve/live.h"

#include "boundary/interfaces.h"
#include "codec/annexb.h"
#include "recording/frame_time.h"
#include "serve/catalog.h"
#include "serve/guard.h"

namespace qelavi::serve {

namespace {

// r is null when creation or Init fails, so users test it first. Release() is called only after a
// successful Init.
struct ReaderHolder {
  CQelReadAVI* r = QelReadAVI_Create();
  ReaderHolder() {
    if (r && !r->Init()) {
      QelReadAVI_Release(r);
      r = nullptr;
    }
  }
  ~ReaderHolder() {
    if (r) {
      r->Release();
      QelReadAVI_Release(r);
    }
  }
};

}  // namespace

bool IsKeyFrame(std::uint32_t fourcc, const std::uint8_t* data, std::size_t size) {
  const std::optional<VideoCodec> codec = VideoCodecFromFourCC(fourcc);
  return codec && qelavi::IsKeyFrame(*codec, data, size);
}

std::optional<std::string> LiveFile(int camera, const std::string& root) {
  if (camera < 0) return std::nullopt;
  ReaderHolder h;
  if (!h.r) return std::nullopt;
  char path[260] = {};
  if (!h.r->GetCameraFile(camera, path)) return std::nullopt;
  // Ends the text inside the buffer even if all 260 bytes were filled.
  path[sizeof path - 1] = 0;
  std::string canonical;
  if (!IsInside(root, path, &canonical)) return std::nullopt;
  return canonical;
}

// The thread starts in the initializer list and uses the other members at once, so thread_ has to
// stay the last member declared.
Feed::Feed(int camera, std::string root, int pollMs)
    : camera_(camera), root_(std::move(root)), pollMs_(pollMs), thread_([this] { Run(); }) {}

Feed::~Feed() {
  // The stop flag must be set before the join, or Run would keep polling and the join would not
  // return.
  Stop();
  thread_.join();
}

void Feed::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

namespace {

// The queue holds at most this many frames and bytes.
constexpr std::size_t kQueueFrames = 120;
constexpr std::size_t kQueueBytes = 32u << 20;

}  // namespace

std::shared_ptr<const LiveFrame> Feed::Next(std::uint64_t after, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop_) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const LiveFrame> pick;
    if (!queue_.empty() && queue_.back()->sequence > after) {
      // Held sequence numbers are consecutive, so the difference is the index: with 10 at the
      // front and after = 14, index 5 holds frame 15. The test above keeps the index within the
      // queue.
      if (after + 1 >= queue_.front()->sequence) {
        pick = queue_[static_cast<std::size_t>(after + 1 - queue_.front()->sequence)];
      } else {
        // Fallen behind: the newest frame that is due, else the oldest held.
        pick = queue_.front();
        for (const auto& f : queue_)
          if (f->due <= now) pick = f;
      }
    }
    if (pick && pick->due <= now) return pick;
    if (now >= deadline) return nullptr;
    // The pick is made anew after each wakeup, because the frame may have left the queue while the
    // lock was released.
    cv_.wait_until(lock, pick ? std::min(pick->due, deadline) : deadline);
  }
}

std::uint64_t Feed::BeforeNewestKey() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it)
    if ((*it)->key) return (*it)->sequence - 1;
  return 0;
}

void Feed::Publish(std::shared_ptr<LiveFrame> f, std::chrono::microseconds interval) {
  std::lock_guard<std::mutex> lock(mu_);
  f->sequence = ++sequence_;
  f->due = f->seen;
  // At a 40 ms interval, three frames read together at 0 ms are due at 0, 40 and 80 ms; one read
  // at 500 ms is due at once.
  if (!queue_.empty() && queue_.back()->due + interval > f->due) f->due = queue_.back()->due + interval;
  queueBytes_ += f->payload.size();
  queue_.push_back(std::move(f));
  // The newest frame stays even if it alone exceeds the byte limit. Dropping only from the front
  // keeps the sequence numbers consecutive, as Next() needs.
  while (queue_.size() > 1 && (queue_.size() > kQueueFrames || queueBytes_ > kQueueBytes)) {
    queueBytes_ -= queue_.front()->payload.size();
    queue_.pop_front();
  }
  cv_.notify_all();
}

void Feed::Run() {
  ReaderHolder h;
  if (!h.r) return;
  std::string file;           // the recording being followed, canonical
  std::uint64_t shown = 0;    // frames of it the feed has looked at
  bool started = false;       // the feed has passed on a frame
  std::vector<std::uint8_t> buf(1 << 20);
  auto wait = [&] {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(pollMs_), [&] { return stop_; });
    return !stop_;
  };
  // A continue in this loop jumps to the wait() condition, so a failed round also pauses for the
  // poll time and notices a stop.
  do {
    char raw[260] = {};
    if (!h.r->GetCameraFile(camera_, raw)) continue;
    raw[sizeof raw - 1] = 0;
    std::string canonical;
    // A camera that records outside the served directory is not shown.
    if (!IsInside(root_, raw, &canonical)) continue;
    if (canonical != file) {
      // The camera's next recording is followed from its first frame, once
      // the feed is running.
      file = canonical;
      shown = 0;
    }
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    LONG r = h.r->Open(raw, &bih, &fps);
    if (r != 1) {
      if (r == 0 || r == -1 || r == -2) h.r->Close();
      continue;
    }
    DWORD count = 0;
    if (h.r->GetFrameCount(&count) == 1 && count > shown) {
      // A viewer starts at the newest frame of the recording it finds; later
      // frames are all passed on.
      if (!started) {
        // With 500 frames on disk only frame 499 is passed on. started stays true afterwards, so a
        // later file begins at frame 0.
        shown = count - 1;
        started = true;
      }
      // 25 fps gives 40000 us; zero or a rate above 1000 falls back to 33333 us, about 30 fps.
      const std::chrono::microseconds interval(fps > 0 && fps <= 1000 ? 1000000 / fps : 33333);
      for (DWORD i = static_cast<DWORD>(shown); i < count; ++i) {
        DWORD size = static_cast<DWORD>(buf.size());
        LONG rr = h.r->ReadFrame(0, i, &size, buf.data());
        if (rr == -1 && size <= (64u << 20)) {
          buf.resize(size);
          rr = h.r->ReadFrame(0, i, &size, buf.data());
        }
        // shown has not moved yet, so the next round asks for this frame again.
        if (rr != 1) break;
        shown = i + 1;
        if (size == 0) continue;  // a gap in the camera's stream
        auto f = std::make_shared<LiveFrame>();
        f->file = file;
        f->frame = i;
        f->codec = bih.biCompression;
        f->seen = std::chrono::steady_clock::now();
        f->payload.assign(buf.begin(), buf.begin() + size);
        f->key = IsKeyFrame(f->codec, f->payload.data(), f->payload.size());
        f->wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
        // The frame's time record follows its video payload in the file.
        std::uint8_t rec[256];
        DWORD recSize = sizeof rec;
        if (h.r->ReadFrame(1, i, &recSize, rec) == 1)
          if (auto t = DecodeFrameTime(rec, recSize)) {
            f->wallUs = t->wallUs;
            f->ptsOffsetUs = t->ptsOffsetUs;
          }
        Publish(std::move(f), interval);
      }
    }
    h.r->Close();
  } while (wait());
}

std::shared_ptr<Feed> LiveHub::Watch(int camera) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return nullptr;
  for (auto it = feeds_.begin(); it != feeds_.end();)
    it = it->second.expired() ? feeds_.erase(it) : std::next(it);
  // The lock is held from this lookup until the new feed is stored, so two viewers arriving
  // together share one feed.
  if (auto f = feeds_[camera].lock()) return f;
  auto f = std::make_shared<Feed>(camera, root_, pollMs_);
  feeds_[camera] = f;
  return f;
}

void LiveHub::StopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the same lock that Watch takes, so no feed can start after this pass. The threads
  // are joined later, as each Feed is destroyed.
  stopped_ = true;
  for (auto& [camera, weak] : feeds_)
    if (auto f = weak.lock()) f->Stop();
}

std::size_t LiveHub::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  // Entries of ended feeds remain until the next Watch clears them, so they are skipped here.
  for (auto& [camera, weak] : feeds_) n += !weak.expired();
  return n;
}

}  // namespace qelavi::serve
