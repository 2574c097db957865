#include "capture/loop.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <vector>

#include "camera/mjpeg.h"
#include "capture/writer.h"

namespace qelavi {

namespace {

std::string Seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", s);
  return b;
}

// A frame shown this much after it is decoded or more is taken for a
// broken timestamp, not a B-frame: it is shown when it is decoded.
constexpr std::int64_t kMaxPtsOffsetUs = 10000000;

// Bytes the close adds after the last frame: idx1 (16 bytes per chunk
// entry, two per frame) and its header, with room for the header rewrite.
std::uint64_t CloseBytes(std::uint64_t frames, std::uint64_t audio) {
  return 8 + 32 * frames + 16 * audio + 4096;
}

// The reorder depth beyond which decoding times are not rebuilt: more
// frames than any codec holds back.
constexpr std::ptrdiff_t kMaxReorderFrames = 16;

// The decoding times of the video frames of `ahead` from its first key frame
// on, rebuilt from their presentation times when the source told them by
// guessing. libavformat tells an RTSP camera's decoding times from the
// presentation times it has seen, holding back as many frames as the stream
// reorders (d): each frame is decoded at the d-th presentation time before
// its own place in presentation order. A connection that joins the stream
// between two key frames never saw the frames sent before it, and its
// guesses for the first frames after the join leave those out: one frame
// seems decoded two intervals after the one before it, which would be
// recorded as a gap. From the first key frame on every frame is there: the
// decoding times are the frames' presentation times in order, d frames
// behind, with d read off the last frame, whose guess no missing frame
// disturbs any more. Nothing changes when the times do not fit that
// pattern.
void DecodingTimesFromKeyFrame(std::deque<CameraPacket>* ahead, std::int64_t intervalUs) {
  std::vector<CameraPacket*> v;
  for (CameraPacket& q : *ahead)
    if (q.video && (q.key || !v.empty())) v.push_back(&q);
  if (v.size() < 2 || !v.back()->hasDts) return;
  std::vector<std::int64_t> shown;
  for (std::size_t j = 0; j < v.size(); ++j) {
    // Only the key frame may lack a presentation time (guessed already).
    if (!v[j]->hasPts || (j > 0 && v[j]->ptsGuessed)) return;
    shown.push_back(v[j]->ptsUs);
  }
  std::sort(shown.begin(), shown.end());
  const std::int64_t lastDts = v.back()->dtsUs;
  auto at = std::lower_bound(shown.begin(), shown.end(), lastDts);
  if (at == shown.end() || *at != lastDts) return;
  const std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(v.size() - 1) - (at - shown.begin());
  if (depth < 0 || depth > kMaxReorderFrames) return;
  std::vector<std::int64_t> dts(v.size());
  for (std::size_t j = 0; j < v.size(); ++j) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(j) - depth;
    dts[j] = k >= 0 ? shown[static_cast<std::size_t>(k)] : shown[0] + k * intervalUs;
    if (dts[j] > v[j]->ptsUs || (j > 0 && dts[j] <= dts[j - 1])) return;
  }
  for (std::size_t j = 0; j < v.size(); ++j) {
    v[j]->dtsUs = dts[j];
    v[j]->hasDts = true;
  }
}

// Times for the frames at the start of a connection that came without them:
// the first ones of an RTSP session (before the sender's clock is known none
// has a timestamp) and, from a camera that sends B-frames, the first few
// decoding times (told only after a few frames). A frame without a decoding
// time is decoded one frame interval before the next frame that has one; a
// frame without any timestamp is shown one interval before the first frame
// shown after it (in a stream without B-frames, the next one).
void FillStartTimes(std::deque<CameraPacket>* ahead, std::int64_t intervalUs) {
  bool guessed = false;
  for (const CameraPacket& q : *ahead) guessed = guessed || (q.video && !q.hasDts);
  std::int64_t nextDts = 0, minPtsAfter = 0;
  bool haveNext = false, havePtsAfter = false;
  for (auto it = ahead->rbegin(); it != ahead->rend(); ++it) {
    if (!it->video) continue;
    if (it->hasDts) {
      nextDts = it->dtsUs;
      haveNext = true;
    } else if (haveNext) {
      nextDts -= intervalUs;
      it->dtsUs = nextDts;
      it->hasDts = true;
      if (!it->hasPts) {
        it->ptsUs = havePtsAfter ? std::max(minPtsAfter - intervalUs, nextDts) : nextDts;
        it->hasPts = it->ptsGuessed = true;
      }
      // A presentation time before the decoding time is no time a frame
      // can be shown at.
      it->ptsUs = std::max(it->ptsUs, it->dtsUs);
    }
    if (it->hasPts && !it->ptsGuessed && (!havePtsAfter || it->ptsUs < minPtsAfter)) {
      minPtsAfter = it->ptsUs;
      havePtsAfter = true;
    }
  }
  if (guessed) DecodingTimesFromKeyFrame(ahead, intervalUs);
}

}  // namespace

const char* CaptureStateName(CaptureState s) {
  switch (s) {
    case CaptureState::kConnecting: return "connecting";
    case CaptureState::kRecording: return "recording";
    case CaptureState::kReconnecting: return "reconnecting";
    case CaptureState::kFailed: return "failed";
    case CaptureState::kStopped: return "stopped";
  }
  return "?";
}

// The library's recording writer for one camera, and the segment it writes.
struct CaptureLoop::Writer {
  CaptureWriter w;
  bool open = false;  // a segment is being recorded (its format was taken)
  bool withAudio = false;
  CaptureSegment seg;
  std::uint64_t bytesBefore = 0;  // logical length of earlier segments
  explicit Writer(int shareCamera) : w(shareCamera) {}
  ~Writer() {
    if (open) w.Close();
  }
};

// What one connection to the camera knows: its format, the clock that puts
// its timestamps on the wall clock, and where the timeline stands.
struct CaptureLoop::Connection {
  CameraVideo video;
  CameraAudio audio;
  bool live = false;
  std::int64_t openedUs = 0;
  std::int64_t intervalUs = 40000;
  bool keySeen = false;
  std::uint32_t sequence = 0;
  // Clock: wall = source time + offset. Live sources: the offset is the
  // smallest (arrival - timestamp) seen, the packet that travelled fastest;
  // it is raised again when every packet of a 10 s window arrived later than
  // it says (the camera's clock runs slow). Files: their own timeline,
  // starting when they were opened.
  bool clockSet = false;
  std::int64_t offsetUs = 0;
  std::int64_t windowMinUs = INT64_MAX;
  std::int64_t windowStartUs = 0;
  bool havePrev = false;
  std::int64_t prevDtsUs = 0, prevWallUs = 0, prevArrivalUs = 0;
  // Pacing of files in real time.
  std::int64_t paceStartNs = 0, paceFirstDtsUs = 0;
  // Input rate.
  std::int64_t fpsWindowNs = 0;
  std::uint64_t fpsCount = 0;

  // A live source's first packets come out of libavformat's probing
  // buffer all at once; the last of them arrived about when it was read,
  // so the clock starts from the fastest of them before any is placed.
  // The timestamp the clock and the gaps follow is the decoding time:
  // frames come in decoding order, and a camera that sends B-frames sends
  // a frame before the ones it is shown after, so its presentation times
  // step back and forth while its decoding times keep the frame rate.
  static std::int64_t TimeOf(const CameraPacket& p) { return p.dtsUs; }
  void Prime(const CameraPacket& p) {
    if (!live || !p.video || !p.hasPts) return;
    const std::int64_t late = p.arrivalUs - TimeOf(p);
    if (!clockSet || late < offsetUs) offsetUs = late;
    if (!clockSet) windowStartUs = p.arrivalUs;
    clockSet = true;
  }
  std::int64_t WallOf(const CameraPacket& p) {
    if (!p.hasPts) return p.arrivalUs;
    const std::int64_t late = p.arrivalUs - TimeOf(p);
    if (!clockSet) {
      offsetUs = live ? late : openedUs - p.dtsUs;
      windowStartUs = p.arrivalUs;
      clockSet = true;
    }
    if (live) {
      if (late < offsetUs) offsetUs = late;
      windowMinUs = std::min(windowMinUs, late);
      if (p.arrivalUs - windowStartUs >= 10000000) {
        if (windowMinUs - offsetUs > 500000) offsetUs = windowMinUs;
        windowMinUs = INT64_MAX;
        windowStartUs = p.arrivalUs;
      }
    }
    return TimeOf(p) + offsetUs;
  }
  // The source's timestamps jumped: the clock starts again at this packet,
  // one frame after the previous one.
  void Rebase(const CameraPacket& p) {
    offsetUs = live ? p.arrivalUs - TimeOf(p) : prevWallUs + intervalUs - TimeOf(p);
    windowMinUs = INT64_MAX;
    windowStartUs = p.arrivalUs;
  }
};

CaptureLoop::CaptureLoop(CaptureOptions o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : SystemClock()) {
  status_.source = o_.source.url == "-" ? std::string("standard input")
                                        : MaskCredentials(o_.source.url);
}

CaptureLoop::~CaptureLoop() { Stop(); }

void CaptureLoop::Stop() {
  stop_.store(true);
  std::lock_guard<std::mutex> g(mu_);
  if (source_) source_->Stop();
  wake_.notify_all();
}

CaptureStatus CaptureLoop::Status() const {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}

void CaptureLoop::Log(const std::string& line) {
  if (o_.log) o_.log(line);
}

void CaptureLoop::SetState(CaptureState s, const std::string& error) {
  std::lock_guard<std::mutex> g(mu_);
  status_.state = s;
  if (!error.empty()) status_.lastError = error;
}

bool CaptureLoop::WaitRetry(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  std::int64_t until = clock_.SteadyNs() + static_cast<std::int64_t>(seconds * 1e9);
  if (endSteadyNs_ != 0) until = std::min(until, endSteadyNs_);
  clock_.WaitUntil(l, wake_, until, [&] { return stop_.load(); });
  return !stop_.load() && (endSteadyNs_ == 0 || clock_.SteadyNs() < endSteadyNs_);
}

bool CaptureLoop::Run() {
  if (!o_.pathFor) {
    SetState(CaptureState::kFailed, "no path for the recording");
    return false;
  }
  bool writerOk = true;
  {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = std::make_unique<Writer>(o_.shareCamera);
    if (!writer_->w.ok()) {
      status_.state = CaptureState::kFailed;
      status_.lastError = "the recording writer cannot start";
      writer_.reset();
      writerOk = false;
    }
  }
  if (!writerOk) {
    if (o_.images.fps > 0) Log("failed: the recording writer cannot start");
    return false;
  }
  if (o_.images.fps > 0) return RunImages();
  const bool network = IsNetworkSource(o_.source.url);
  if (o_.durationSeconds > 0 && network)
    endSteadyNs_ = clock_.SteadyNs() + static_cast<std::int64_t>(o_.durationSeconds * 1e9);
  double backoff = o_.retryFirstSeconds;
  bool ok = true;
  bool everRecorded = false;
  while (!Stopped()) {
    std::unique_ptr<FrameSource> source = o_.makeSource ? o_.makeSource() : MakeCameraFrameSource();
    FrameSource& src = *source;
    {
      std::lock_guard<std::mutex> g(mu_);
      source_ = &src;
      if (stop_.load()) src.Stop();
    }
    CameraSourceOptions so = o_.source;
    so.stopAtSteadyNs = endSteadyNs_;
    // libavformat says the same at every try of an outage: once is enough.
    if (!so.log)
      so.log = [this](const std::string& line) {
        if (line == lastLibavLine_) return;
        lastLibavLine_ = line;
        Log(status_.source + ": " + line);
      };
    std::string error;
    End end;
    std::uint64_t framesBefore = Status().framesWritten;
    if (!src.Open(so, &error)) {
      end = Stopped() || (endSteadyNs_ && clock_.SteadyNs() >= endSteadyNs_) ? End::kStopped
            : network                                                 ? End::kRetry
                                                                      : End::kFatal;
      if (end != End::kStopped) SetState(CaptureState::kReconnecting, error);
    } else {
      end = RunConnection(src);
      error = Status().lastError;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      source_ = nullptr;
    }
    if (Status().framesWritten > framesBefore) {
      everRecorded = true;
      backoff = o_.retryFirstSeconds;
    }
    if (end == End::kStopped || end == End::kSourceEnded) break;
    if (end == End::kFatal) {
      Log(status_.source + ": " + error);
      ok = false;
      break;
    }
    if (endSteadyNs_ && clock_.SteadyNs() >= endSteadyNs_) break;
    // The outage runs from the last frame recorded (a stall is noticed only
    // at the time-out), or from now when none came yet.
    if (outageSinceUs_ == 0 && everRecorded)
      outageSinceUs_ = writer_->seg.lastWallUs > 0 ? writer_->seg.lastWallUs : clock_.WallUs();
    Log(status_.source + ": " + error + "; reconnecting in " + Seconds(backoff) + " s");
    {
      std::lock_guard<std::mutex> g(mu_);
      status_.state = CaptureState::kReconnecting;
      ++status_.reconnects;
    }
    if (!WaitRetry(backoff)) break;
    backoff = std::min(backoff * 2, o_.retryMaxSeconds);
  }
  (void)everRecorded;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (status_.state != CaptureState::kFailed) status_.state = ok ? CaptureState::kStopped : CaptureState::kFailed;
    writer_.reset();
  }
  return ok;
}

CaptureLoop::End CaptureLoop::RunConnection(FrameSource& src) {
  Connection c;
  c.video = src.video();
  c.audio = o_.audio ? src.audio() : CameraAudio{};
  c.live = src.live();
  c.openedUs = src.openedUs();
  c.intervalUs = std::max<std::int64_t>(
      1000, static_cast<std::int64_t>(1e6 * c.video.scale / std::max<std::uint32_t>(1, c.video.rate)));
  char desc[160];
  std::snprintf(desc, sizeof desc, "%s %dx%d, %s fps", c.video.codecName.c_str(), c.video.width,
                c.video.height,
                Seconds(static_cast<double>(c.video.rate) / c.video.scale).c_str());
  bool firstConnection = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    firstConnection = status_.video.empty();
    status_.video = desc;
    status_.state = CaptureState::kRecording;
  }
  if (firstConnection) {
    Log(status_.source + ": " + desc + " (rate " + std::to_string(c.video.rate) + "/" +
        std::to_string(c.video.scale) + " from " + c.video.rateFrom + ")" +
        (c.audio.present ? ", audio " + c.audio.description : ""));
    if (o_.audio && !src.audioLeftOut().empty()) Log(status_.source + ": " + src.audioLeftOut());
  } else if (outageSinceUs_ != 0) {
    const std::int64_t outS = (clock_.WallUs() - outageSinceUs_ + 500000) / 1000000;
    Log("reconnected after " + std::to_string(std::max<std::int64_t>(0, outS)) + " s: " + desc +
        " from " + status_.source);
  }
  outageSinceUs_ = 0;
  lastLibavLine_.clear();
  Writer& wr = *writer_;

  auto closeSegment = [&]() {
    if (!wr.open) return;
    wr.w.Close();
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(wr.seg.path, ec);
    wr.seg.bytes = ec ? 0 : size;
    wr.seg.seconds = static_cast<double>(wr.seg.frames) * c.video.scale / c.video.rate;
    {
      std::lock_guard<std::mutex> g(mu_);
      wr.open = false;
      wr.bytesBefore += wr.seg.bytes;
      status_.bytesWritten = wr.bytesBefore;
      status_.segment.clear();
      status_.segmentBytes = 0;
      ++status_.segments;
    }
    recordedSeconds_ += wr.seg.seconds;
    if (o_.segmentClosed) o_.segmentClosed(wr.seg);
  };
  auto fatal = [&](const std::string& e) {
    closeSegment();
    SetState(CaptureState::kFailed, e);
    return End::kFatal;
  };
  // Opens segment n at the key frame p, of size w x h.
  auto openSegment = [&](const CameraPacket& p, std::int64_t wall, int w, int h, std::string* e) {
    ++segmentNumber_;
    std::string path = o_.pathFor(segmentNumber_, wall, e);
    if (path.empty()) return false;
    if (!wr.w.Open(path)) {
      *e = "cannot open " + path + " for recording";
      return false;
    }
    // The header takes even sizes; an odd one is stored one smaller (the
    // frames carry their own size).
    if (!wr.w.SetFormat(w & ~1, h & ~1, c.video.fourcc, c.video.scale, c.video.rate,
                        c.audio.present ? c.audio.waveFormat : std::vector<std::uint8_t>{})) {
      wr.w.Close();
      if (o_.discard) {
        o_.discard(path);
      } else {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
      *e = "the writer refused the format of " + path;
      return false;
    }
    SegmentOpened(path, wall, w, h, c.audio.present);
    (void)p;
    return true;
  };
  auto writeFrame = [&](bool key, std::vector<std::uint8_t>* data, const FrameTime& t) {
    std::uint8_t rec[kFrameTimeMaxSize];
    const std::size_t recSize = EncodeFrameTimeWithOffset(t, rec);
    if (!wr.w.Frame(key, *data, rec, recSize)) return false;
    ++wr.seg.frames;
    if (key) ++wr.seg.keyFrames;
    if (t.flags & kFrameTimeGap) ++wr.seg.gapFrames;
    wr.seg.lastWallUs = t.wallUs;
    const std::uint64_t size = wr.w.FileSize();
    std::lock_guard<std::mutex> g(mu_);
    if (t.flags & kFrameTimeGap) ++status_.gapFrames;
    else ++status_.framesWritten;
    status_.bytesWritten = wr.bytesBefore + size;
    status_.segmentBytes = size;
    return true;
  };

  CameraPacket p;
  std::string error;
  // Live sources: what libavformat buffered while probing is read ahead (it
  // comes without waiting), so that the clock is set before it is placed.
  std::deque<CameraPacket> ahead;
  FrameSource::Result aheadEnd = FrameSource::Result::kPacket;
  std::string aheadError;
  if (c.live) {
    std::int64_t minLate = 0;
    bool haveLate = false;
    for (int n = 0; n < 1000; ++n) {
      const std::int64_t before = clock_.SteadyNs();
      CameraPacket q;
      const FrameSource::Result r = src.Next(&q, &aheadError);
      if (r != FrameSource::Result::kPacket) {
        aheadEnd = r;
        break;
      }
      const bool waited = clock_.SteadyNs() - before > 3000000;
      // A frame whose timestamp ran ahead of the frames before it by more
      // than the time between their arrivals came out of the buffer, however
      // long a loaded machine took to hand it over: a wait alone ends the
      // reading ahead only once the frames come in step with their
      // timestamps (or for packets that carry no video decoding time).
      bool buffered = false;
      if (q.video && q.hasDts) {
        const std::int64_t late = q.arrivalUs - c.TimeOf(q);
        buffered = haveLate && late < minLate - c.intervalUs / 2;
        if (!haveLate || late < minLate) minLate = late;
        haveLate = true;
      }
      ahead.push_back(std::move(q));
      if (waited && !buffered) break;  // waited for the network
    }
    FillStartTimes(&ahead, c.intervalUs);
    for (const CameraPacket& q : ahead) c.Prime(q);
  }
  auto next = [&](CameraPacket* out, std::string* e) {
    if (!ahead.empty()) {
      *out = std::move(ahead.front());
      ahead.pop_front();
      return FrameSource::Result::kPacket;
    }
    if (aheadEnd != FrameSource::Result::kPacket) {
      *e = aheadError;
      return aheadEnd;
    }
    return src.Next(out, e);
  };
  for (;;) {
    if (Stopped()) {
      closeSegment();
      return End::kStopped;
    }
    if (!c.live && o_.durationSeconds > 0 &&
        recordedSeconds_ + static_cast<double>(wr.open ? wr.seg.frames : 0) * c.video.scale / c.video.rate >=
            o_.durationSeconds) {
      closeSegment();
      return End::kStopped;
    }
    const FrameSource::Result r = next(&p, &error);
    if (r == FrameSource::Result::kStopped) {
      closeSegment();
      return End::kStopped;
    }
    if (r == FrameSource::Result::kEnd) {
      closeSegment();
      if (c.live) {
        SetState(CaptureState::kReconnecting, "the stream ended");
        return End::kRetry;
      }
      Log(status_.source + ": the input ended");
      return End::kSourceEnded;
    }
    if (r == FrameSource::Result::kStalled || r == FrameSource::Result::kFailed) {
      closeSegment();
      SetState(CaptureState::kReconnecting, error);
      if (!c.live) {
        Log(status_.source + ": " + error + "; the recording ends here");
        return End::kSourceEnded;
      }
      return End::kRetry;
    }
    if (!p.video) {
      if (wr.open && wr.withAudio && !p.data.empty()) {
        if (!wr.w.Audio(p.data))
          return fatal("writing audio to " + wr.seg.path + " failed");
        ++wr.seg.audioChunks;
      }
      continue;
    }

    // Input rate over about a second.
    const std::int64_t now = clock_.SteadyNs();
    if (c.fpsWindowNs == 0) c.fpsWindowNs = now;
    ++c.fpsCount;
    if (now - c.fpsWindowNs >= 1000000000) {
      std::lock_guard<std::mutex> g(mu_);
      status_.inputFps = static_cast<double>(c.fpsCount) * 1e9 / static_cast<double>(now - c.fpsWindowNs);
      c.fpsWindowNs = now;
      c.fpsCount = 0;
    }
    if (o_.realtime && !c.live && p.hasPts) {
      if (c.paceStartNs == 0) {
        c.paceStartNs = now;
        c.paceFirstDtsUs = p.dtsUs;
      }
      const std::int64_t due = c.paceStartNs + (p.dtsUs - c.paceFirstDtsUs) * 1000;
      std::unique_lock<std::mutex> l(mu_);
      clock_.WaitUntil(l, wake_, due, [&] { return stop_.load(); });
    }

    if (!c.keySeen && !p.key) {
      std::lock_guard<std::mutex> g(mu_);
      ++status_.framesDropped;
      continue;
    }
    c.keySeen = true;
    if (!p.hasPts && c.havePrev) {
      p.ptsUs = p.dtsUs = c.prevDtsUs + c.intervalUs;
      p.hasPts = p.ptsGuessed = true;
    }
    std::int64_t wall = c.WallOf(p);

    // Gaps in the timestamps become zero-length frames; a jump that the
    // wall clock does not confirm (or a step back) restarts the clock.
    std::uint64_t gaps = 0;
    if (c.havePrev && p.hasPts) {
      const std::int64_t delta = c.TimeOf(p) - c.prevDtsUs;
      const std::int64_t bound = c.live ? (p.arrivalUs - c.prevArrivalUs) + 2 * c.intervalUs
                                        : std::int64_t{600} * 1000000;
      if (delta < -c.intervalUs || delta > bound) {
        c.Rebase(p);
        wall = c.TimeOf(p) + c.offsetUs;
      } else if (delta * 2 > c.intervalUs * 3) {
        gaps = static_cast<std::uint64_t>(std::llround(static_cast<double>(delta) / static_cast<double>(c.intervalUs)) - 1);
      }
    }

    // Where a segment ends: the frame size changed, the segment is long
    // enough, or the file would grow past its limit.
    if (wr.open && p.key) {
      const bool resized = p.width > 0 && p.height > 0 && (p.width != wr.seg.width || p.height != wr.seg.height);
      const double segSeconds = static_cast<double>(wr.seg.frames + gaps) * c.video.scale / c.video.rate;
      const std::uint64_t soft = o_.maxSegmentBytes > (std::uint64_t{256} << 20) ? o_.maxSegmentBytes - (std::uint64_t{256} << 20)
                                                                               : o_.maxSegmentBytes / 2;
      if (resized) {
        Log(status_.source + ": the frames changed size from " + std::to_string(wr.seg.width) + "x" +
            std::to_string(wr.seg.height) + " to " + std::to_string(p.width) + "x" +
            std::to_string(p.height) + "; a new segment starts");
        closeSegment();
      } else if ((o_.segmentSeconds > 0 && segSeconds >= o_.segmentSeconds) ||
                 wr.w.FileSize() + CloseBytes(wr.seg.frames, wr.seg.audioChunks) >= soft) {
        closeSegment();
      }
    }
    if (wr.open) {
      const std::uint64_t need = wr.w.FileSize() + p.data.size() + 1 +
                                 (gaps + 1) * (16 + kFrameTimeMaxSize) + CloseBytes(wr.seg.frames + gaps + 1, wr.seg.audioChunks);
      if (need >= o_.maxSegmentBytes) {
        // Past the last chance to cut at a key frame: end the file here and
        // wait for the next key frame.
        closeSegment();
        if (!p.key) {
          c.keySeen = false;
          std::lock_guard<std::mutex> g(mu_);
          ++status_.framesDropped;
          continue;
        }
      }
    }
    if (!wr.open) {
      if (!p.key) {
        std::lock_guard<std::mutex> g(mu_);
        ++status_.framesDropped;
        continue;
      }
      const int w = p.width > 0 ? p.width : c.video.width;
      const int h = p.height > 0 ? p.height : c.video.height;
      if (!openSegment(p, wall, w, h, &error)) return fatal(error);
      gaps = 0;
    }
    for (std::uint64_t k = 1; k <= gaps; ++k) {
      FrameTime t;
      t.flags = kFrameTimeGap;
      t.wallUs = c.prevWallUs + static_cast<std::int64_t>(k) * c.intervalUs;
      t.ptsUs = c.prevDtsUs + static_cast<std::int64_t>(k) * c.intervalUs;
      t.sequence = c.sequence;
      std::vector<std::uint8_t> none;
      if (!writeFrame(false, &none, t)) return fatal("writing to " + wr.seg.path + " failed");
    }
    FrameTime t;
    t.wallUs = wall;
    const bool timed = p.hasPts && !p.ptsGuessed;
    t.ptsUs = timed ? p.ptsUs : 0;
    t.flags = timed ? 0 : kFrameTimeNoPts;
    t.sequence = c.sequence++;
    // Shown this long after it is decoded: a camera's B-frames and the
    // frames they refer to.
    const std::int64_t shownAfter = p.hasPts ? p.ptsUs - p.dtsUs : 0;
    if (shownAfter > 0 && shownAfter < kMaxPtsOffsetUs) t.ptsOffsetUs = shownAfter;
    if (!writeFrame(p.key, &p.data, t)) return fatal("writing to " + wr.seg.path + " failed");
    if (o_.frameStored) o_.frameStored(p, t);
    c.havePrev = true;
    c.prevDtsUs = p.dtsUs;
    c.prevWallUs = wall;
    c.prevArrivalUs = p.arrivalUs;
  }
}

void CaptureLoop::ImageTrouble(CaptureState s, const std::string& error) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    changed = status_.state != s || status_.lastError != error;
    status_.state = s;
    status_.lastError = error;
    status_.inputFps = 0;
  }
  if (changed) Log(std::string(CaptureStateName(s)) + ": " + error);
}

bool CaptureLoop::OpenImageSegment(int width, int height, std::uint32_t rate) {
  Writer& wr = *writer_;
  ++segmentNumber_;
  std::string error;
  const std::int64_t wall = clock_.WallUs();
  const std::string path = o_.pathFor(segmentNumber_, wall, &error);
  if (!wr.w.Open(path) || !wr.w.SetMjpegFormat(width, height, 1000, rate)) {
    wr.w.Close();
    // Only a file this recording created goes: an open refused because
    // another writer holds the file leaves that writer's recording alone.
    if (o_.discard) o_.discard(path);
    CaptureSegment none;
    none.path = path;
    if (o_.segmentClosed) o_.segmentClosed(none);
    ImageTrouble(CaptureState::kFailed, "cannot open " + path + " for recording");
    return false;
  }
  SegmentOpened(path, wall, width, height, false);
  return true;
}

void CaptureLoop::SegmentOpened(const std::string& path, std::int64_t wallUs, int width, int height,
                                bool withAudio) {
  Writer& wr = *writer_;
  std::lock_guard<std::mutex> g(mu_);
  wr.open = true;
  wr.withAudio = withAudio;
  wr.seg = CaptureSegment{};
  wr.seg.path = path;
  wr.seg.firstWallUs = wallUs;
  wr.seg.width = width;
  wr.seg.height = height;
  status_.segment = path;
  status_.segmentBytes = 0;
}

// False when the recording has to stop.
bool CaptureLoop::CloseImageSegment() {
  Writer& wr = *writer_;
  if (!wr.open) return true;
  wr.w.Close();
  {
    std::lock_guard<std::mutex> g(mu_);
    wr.open = false;
    status_.segment.clear();
    status_.segmentBytes = 0;
    ++status_.segments;
  }
  if (!ClosedCleanly(wr.seg.path)) return ImageSegmentBroken(wr.seg.path);
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(wr.seg.path, ec);
  wr.seg.bytes = ec ? 0 : size;
  wr.seg.seconds = static_cast<double>(wr.seg.frames) / o_.images.fps;
  {
    std::lock_guard<std::mutex> g(mu_);
    wr.bytesBefore += wr.seg.bytes;
    status_.bytesWritten = wr.bytesBefore;
  }
  if (o_.segmentClosed) o_.segmentClosed(wr.seg);
  return true;
}

bool CaptureLoop::ImageSegmentBroken(const std::string& path) {
  Writer& wr = *writer_;
  std::uint64_t written = 0, dropped = 0, bytes = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    written = status_.framesWritten;
    dropped = status_.framesDropped;
  }
  const Salvage s = SalvageSegment(*o_.images.store, path, wr.seg.frames, &written, &dropped, &bytes);
  {
    std::lock_guard<std::mutex> g(mu_);
    status_.framesWritten = written;
    status_.framesDropped = dropped;
    wr.bytesBefore += bytes;
    status_.bytesWritten = wr.bytesBefore;
  }
  if (s == Salvage::kFailed) ImageTrouble(CaptureState::kFailed, "writing to " + path + " failed");
  if (s != Salvage::kStop) return true;  // goes on in a new file
  const std::string error = "disk full and no finished recording left to delete; recording stopped";
  Log("failed: " + error);
  SetState(CaptureState::kFailed, error);
  return false;
}

bool CaptureLoop::RunImages() {
  Writer& wr = *writer_;
  const double fps = o_.images.fps;
  const auto rate = static_cast<std::uint32_t>(std::llround(fps * 1000.0));
  const double periodNs = 1e9 / fps;
  const auto segmentNs = static_cast<std::int64_t>(o_.segmentSeconds * 1e9);
  std::unique_ptr<FrameSource> source = o_.makeSource();
  FrameSource& src = *source;
  {
    std::lock_guard<std::mutex> g(mu_);
    source_ = &src;
    if (stop_.load()) src.Stop();
  }
  std::string error;
  bool sourceOpen = false;
  bool failed = false;
  std::uint32_t sequence = 0;
  std::uint64_t n = 0;  // frames since the pacing clock started
  std::int64_t start = clock_.SteadyNs(), segmentStart = 0;
  std::deque<std::int64_t> recent;
  CameraPacket image;
  while (!Stopped()) {
    if (!sourceOpen) {
      if (!src.Open(CameraSourceOptions{}, &error)) {
        ImageTrouble(CaptureState::kReconnecting, error);
        if (!WaitRetry(o_.images.retrySeconds)) break;
        continue;
      }
      sourceOpen = true;
      sequence = 0;
    }
    if (src.Next(&image, &error) != FrameSource::Result::kPacket) {
      sourceOpen = false;
      if (!error.empty()) {
        ImageTrouble(CaptureState::kReconnecting, error);
        if (!WaitRetry(o_.images.retrySeconds)) break;
      } else if (sequence == 0) {
        ImageTrouble(CaptureState::kReconnecting, "the source holds no image");
        if (!WaitRetry(o_.images.retrySeconds)) break;
      }
      continue;  // a file read to its end starts again: a loop
    }
    int w = 0, h = 0;
    if (!JpegSize(image.data, &w, &h) || w % 2 || h % 2) {
      std::lock_guard<std::mutex> g(mu_);
      ++status_.framesDropped;
      continue;
    }
    if (wr.open && (w != wr.seg.width || h != wr.seg.height ||
                    clock_.SteadyNs() - segmentStart >= segmentNs)) {
      if (!CloseImageSegment()) {
        failed = true;
        break;
      }
    }
    if (!wr.open) {
      if (!OpenImageSegment(w, h, rate)) {
        failed = true;
        if (!WaitRetry(o_.images.retrySeconds)) break;
        continue;
      }
      segmentStart = clock_.SteadyNs();
    }
    const std::int64_t due = start + static_cast<std::int64_t>(periodNs * static_cast<double>(n));
    const std::int64_t now = clock_.SteadyNs();
    if (now - due > 1000000000) {
      start = now;
      n = 0;
    } else {
      std::unique_lock<std::mutex> l(mu_);
      clock_.WaitUntil(l, wake_, due, [&] { return stop_.load(); });
    }
    ++n;
    FrameTime t;
    t.wallUs = clock_.WallUs();
    t.flags = kFrameTimeNoPts;
    t.sequence = sequence++;
    std::uint8_t rec[kFrameTimeSize];
    EncodeFrameTime(t, rec);
    if (!wr.w.Frame(true, image.data, rec, sizeof rec)) {
      {
        std::lock_guard<std::mutex> g(mu_);
        ++status_.framesDropped;
      }
      wr.w.Close();
      {
        std::lock_guard<std::mutex> g(mu_);
        wr.open = false;
        status_.segment.clear();
        status_.segmentBytes = 0;
        ++status_.segments;
      }
      if (!ImageSegmentBroken(wr.seg.path)) {
        failed = true;
        break;
      }
      continue;
    }
    ++wr.seg.frames;
    ++wr.seg.keyFrames;
    wr.seg.lastWallUs = t.wallUs;
    const std::int64_t written = clock_.SteadyNs();
    recent.push_back(written);
    while (!recent.empty() && recent.back() - recent.front() > 2000000000) recent.pop_front();
    const std::uint64_t size = wr.w.FileSize();
    bool announce = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      ++status_.framesWritten;
      if (failed || status_.state != CaptureState::kRecording) {
        announce = true;
        status_.state = CaptureState::kRecording;
        status_.lastError.clear();
      }
      if (recent.size() > 1)
        status_.inputFps = static_cast<double>(recent.size() - 1) * 1e9 /
                           static_cast<double>(recent.back() - recent.front());
      status_.segmentBytes = size;
      status_.bytesWritten = wr.bytesBefore + size;
    }
    failed = false;
    if (announce) Log("receiving frames");
    if (o_.frameStored) o_.frameStored(image, t);
  }
  CloseImageSegment();
  std::lock_guard<std::mutex> g(mu_);
  source_ = nullptr;
  if (status_.state != CaptureState::kFailed) status_.state = CaptureState::kStopped;
  status_.inputFps = 0;
  writer_.reset();
  return status_.state != CaptureState::kFailed;
}

}  // namespace qelavi
