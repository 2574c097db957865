#include "serve/live.h"

#include "boundary/interfaces.h"
#include "serve/guard.h"

namespace qelavi::serve {

namespace {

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

std::optional<std::string> LiveFile(int camera, const std::string& root) {
  if (camera < 0) return std::nullopt;
  ReaderHolder h;
  if (!h.r) return std::nullopt;
  char path[260] = {};
  if (!h.r->GetCameraFile(camera, path)) return std::nullopt;
  path[sizeof path - 1] = 0;
  std::string canonical;
  if (!IsInside(root, path, &canonical)) return std::nullopt;
  return canonical;
}

Feed::Feed(int camera, std::string root, int pollMs)
    : camera_(camera), root_(std::move(root)), pollMs_(pollMs), thread_([this] { Run(); }) {}

Feed::~Feed() {
  Stop();
  thread_.join();
}

void Feed::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

std::shared_ptr<const LiveFrame> Feed::Next(std::uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [&] { return stop_ || (newest_ && newest_->sequence > after); });
  if (stop_ || !newest_ || newest_->sequence <= after) return nullptr;
  return newest_;
}

void Feed::Publish(std::shared_ptr<LiveFrame> f) {
  std::lock_guard<std::mutex> lock(mu_);
  f->sequence = ++sequence_;
  newest_ = std::move(f);
  cv_.notify_all();
}

void Feed::Run() {
  ReaderHolder h;
  if (!h.r) return;
  std::string file;           // the recording being followed, canonical
  std::uint64_t shown = 0;    // frames of it the feed has looked at
  std::vector<std::uint8_t> buf(1 << 20);
  auto wait = [&] {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(pollMs_), [&] { return stop_; });
    return !stop_;
  };
  do {
    char raw[260] = {};
    if (!h.r->GetCameraFile(camera_, raw)) continue;
    raw[sizeof raw - 1] = 0;
    std::string canonical;
    // A camera that records outside the served directory is not shown.
    if (!IsInside(root_, raw, &canonical)) continue;
    if (canonical != file) {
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
      // Only the newest frame matters to a viewer; frames of no video (gaps)
      // are passed over backwards.
      for (DWORD i = count; i-- > shown;) {
        DWORD size = static_cast<DWORD>(buf.size());
        LONG rr = h.r->ReadFrame(0, i, &size, buf.data());
        if (rr == -1 && size <= (64u << 20)) {
          buf.resize(size);
          rr = h.r->ReadFrame(0, i, &size, buf.data());
        }
        if (rr != 1) break;
        if (size == 0) continue;
        auto f = std::make_shared<LiveFrame>();
        f->file = file;
        f->frame = i;
        f->codec = bih.biCompression;
        f->seen = std::chrono::steady_clock::now();
        f->payload.assign(buf.begin(), buf.begin() + size);
        Publish(std::move(f));
        break;
      }
      shown = count;
    }
    h.r->Close();
  } while (wait());
}

std::shared_ptr<Feed> LiveHub::Watch(int camera) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return nullptr;
  for (auto it = feeds_.begin(); it != feeds_.end();)
    it = it->second.expired() ? feeds_.erase(it) : std::next(it);
  if (auto f = feeds_[camera].lock()) return f;
  auto f = std::make_shared<Feed>(camera, root_, pollMs_);
  feeds_[camera] = f;
  return f;
}

void LiveHub::StopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  for (auto& [camera, weak] : feeds_)
    if (auto f = weak.lock()) f->Stop();
}

std::size_t LiveHub::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (auto& [camera, weak] : feeds_) n += !weak.expired();
  return n;
}

}  // namespace qelavi::serve
