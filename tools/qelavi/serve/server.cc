#include "serve/server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "codec/annexb.h"
#include "media/decode.h"
#include "media/muxer.h"
#include "media/recorded.h"
#include "recording/wall_index.h"
#include "serve/catalog.h"
#include "serve/guard.h"
#include "serve/live.h"
#include "serve/page.h"
#include "support/allocator.h"
#include "support/file_ops.h"
#include "support/messages.h"
#include "support/signals.h"
#include "support/sockets.h"

namespace qelavi::serve {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCookie = "qelavi_token";
constexpr const char* kBoundary = "qelaviframe";
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxBody = 4096;
constexpr int kSnapshotQuality = 92;
constexpr int kAllocatorAreas = 4;
// How long a live viewer waits for a camera's next recording (see
// AwaitLiveFile).
constexpr std::chrono::seconds kBetweenRecordings(10);
// A time this far after a recording's last frame still shows that frame.
constexpr std::int64_t kFrameSlackUs = 2000000;

std::string DayOf(std::int64_t us) { return FormatWallTime(us).substr(0, 10); }

// File and camera names are bytes on a disk, not always UTF-8: what is not
// is shown with replacement characters, never refused.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string JsonError(const std::string& what) { return Dump(json{{"error", what}}); }

// A name as the JSON answers show it.
std::string Shown(const std::string& name) { return json::parse(Dump(json(name))).get<std::string>(); }

// A name in a header line of a multipart part: a file name may hold any
// byte but '/' and NUL, and a line break would end the header.
std::string HeaderText(const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

void Fail(httplib::Response& res, int status, const std::string& what) {
  res.status = status;
  res.set_content(JsonError(what), "application/json");
}

// One JPEG of a multipart/x-mixed-replace stream; `extra` holds further
// header lines, each ending in CRLF. False when the viewer is gone.
bool WritePart(httplib::DataSink& sink, const std::vector<std::uint8_t>& jpeg,
               const std::string& extra) {
  const std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(jpeg.size()) + "\r\n" + extra + "\r\n";
  return sink.write(head.data(), head.size()) &&
         sink.write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()) &&
         sink.write("\r\n", 2);
}

const PageFile* FindPage(std::string_view name) {
  for (const PageFile& f : PageFiles())
    if (f.name == name) return &f;
  return nullptr;
}

std::string MimeOf(std::string_view name) {
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.substr(name.size() - s.size()) == s;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::int64_t> ParseTimeUs(const std::string& text) {
  // Plain seconds since 1970, as a page's script writes them, or a time as
  // people write it.
  const bool seconds = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
  std::int64_t us = 0;
  std::string error;
  if (!ParseWallTime(seconds ? "@" + text : text, &us, &error)) return std::nullopt;
  return us;
}

std::string FormatTimeUs(std::int64_t us) { return FormatWallTime(us); }

// The connections' threads. The HTTP library's own pool starts every thread
// at once and hands each connection to any idle one, so that over hours
// every thread of the pool runs sooner or later, each adding its stack and
// its share of the allocator's per-thread memory to the process. Here a
// thread starts only when no idle one is there, and a connection goes to the
// thread that became idle last: the threads that run are as many as the
// most connections at once, and the rest never start.
class Workers : public httplib::TaskQueue {
 public:
  explicit Workers(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}
  ~Workers() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (!idle_.empty()) {
      Idle* w = idle_.back();
      idle_.pop_back();
      w->wake = true;
      w->cv.notify_one();
    } else if (threads_.size() < most_) {
      threads_.emplace_back([this] { Work(); });
    }
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      for (Idle* w : idle_) {
        w->wake = true;
        w->cv.notify_one();
      }
      idle_.clear();
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  struct Idle {
    std::condition_variable cv;
    bool wake = false;
  };

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;  // what the job held goes before the thread waits
        lock.lock();
        continue;
      }
      if (stop_) return;
      Idle me;
      idle_.push_back(&me);
      me.cv.wait(lock, [&] { return me.wake; });
    }
  }

  const std::size_t most_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Idle*> idle_;  // the last one became idle last
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// The HTTP library listens with room for 5 waiting connections; a page with
// many cameras, or many viewers at once, opens more than that together.
class HttpServer : public httplib::Server {
 public:
  bool WidenBacklog(int backlog) { return os::SetListenBacklog(static_cast<int>(svr_sock_), backlog); }
};

struct Server::Impl {
  ServeOptions o;
  std::string root;
  std::string host;
  int port = 0;
  std::optional<std::string> token;
  HttpServer http;
  std::unique_ptr<Catalog> catalog;
  std::unique_ptr<LiveHub> hub;
  std::atomic<bool> stopping{false};
  std::mutex namesMu;
  std::map<int, std::string> liveNames;  // camera number -> name, of cameras seen live

  bool Authorized(const httplib::Request& req) const {
    if (!token) return true;
    const std::string cookies = req.get_header_value("Cookie");
    if (auto v = CookieValue(cookies, kCookie))
      if (ConstantTimeEqual(*v, *token)) return true;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.compare(0, 7, "Bearer ") == 0 && ConstantTimeEqual(auth.substr(7), *token))
      return true;
    return false;
  }

  // Without a token the server answers only requests addressed to it by a
  // loopback name, so that a web page elsewhere cannot reach it through a
  // name that it points at 127.0.0.1.
  bool HostAllowed(const httplib::Request& req) const {
    if (token || !req.has_header("Host")) return true;
    std::string h = req.get_header_value("Host");
    if (!h.empty() && h.front() == '[') {
      std::size_t close = h.find(']');
      h = close == std::string::npos ? h : h.substr(1, close - 1);
    } else if (std::size_t colon = h.rfind(':'); colon != std::string::npos) {
      h.resize(colon);
    }
    return IsLoopbackHost(h) || h == host;
  }

  // The camera a request names: `camera` is a camera's name, whatever it
  // looks like (a camera may be called "1234"); `number` a live camera's
  // number, naming the camera it records, or recorded last while this server
  // watched. False, with the answer set, when the request is wrong; an empty
  // name when the number names no camera.
  bool CameraParam(const httplib::Request& req, httplib::Response& res, std::string* camera,
                   int* number) {
    *number = -1;
    camera->clear();
    const bool named = req.has_param("camera"), numbered = req.has_param("number");
    if (named && numbered) {
      Fail(res, 400, "camera (a name) or number (a live camera's number), not both");
      return false;
    }
    if (named) {
      *camera = req.get_param_value("camera");
      // A name that is not UTF-8 on the disk is listed with replacement
      // characters, and asked for as it was listed.
      if (camera->find("\xEF\xBF\xBD") != std::string::npos)
        for (const Recording& r : catalog->Scan())
          if (Shown(r.camera) == *camera) {
            *camera = r.camera;
            break;
          }
      return true;
    }
    if (!numbered) {
      Fail(res, 400, "camera: a camera's name, or number: a live camera's number");
      return false;
    }
    const std::string n = req.get_param_value("number");
    if (!ParseNumber(n, number)) {
      Fail(res, 400, "number: a live camera's number");
      return false;
    }
    *camera = LiveName(*number);
    return true;
  }

  static bool ParseNumber(const std::string& text, int* number) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return false;
    *number = std::stoi(text);
    return true;
  }

  // The name of camera `number`: of the file its camera record names, else
  // of the last file it was seen recording. Between two recordings (until
  // the next one has its first buffer on the disk) the record names nothing,
  // and the camera's recordings are still there to play.
  std::string LiveName(int number, const std::optional<std::string>& file) {
    std::lock_guard<std::mutex> lock(namesMu);
    if (file) return liveNames[number] = CameraName(RelativeOf(*file));
    auto it = liveNames.find(number);
    return it == liveNames.end() ? "" : it->second;
  }
  std::string LiveName(int number) { return LiveName(number, LiveFile(number, root)); }

  // The file camera `number` records now, for a live viewer. Between two
  // recordings the camera record names nothing (from the end of one until
  // the next has its first buffer on the disk: a fraction of a second, more
  // on a busy machine), so a viewer that comes then waits for the next
  // recording, if this server has seen the camera recording; it is not
  // told that the camera does not record.
  std::optional<std::string> AwaitLiveFile(int number) {
    auto file = LiveFile(number, root);
    if (!file && !LiveName(number, std::nullopt).empty()) {
      const auto deadline = std::chrono::steady_clock::now() + kBetweenRecordings;
      while (!file && !stopping && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        file = LiveFile(number, root);
      }
    }
    if (file) LiveName(number, file);
    return file;
  }

  std::string RelativeOf(const std::string& canonical) const {
    return canonical.size() > root.size() + 1 ? canonical.substr(root.size() + 1) : canonical;
  }

  void Routes();
  void Cameras(const httplib::Request& req, httplib::Response& res);
  void Recordings(const httplib::Request& req, httplib::Response& res);
  void Live(const httplib::Request& req, httplib::Response& res);
  void LiveMp4(int number, const Parsed& p, httplib::Response& res);
  void PlayMp4(const std::string& camera, std::int64_t from, std::optional<std::int64_t> to,
               httplib::Response& res);
  void Snapshot(const httplib::Request& req, httplib::Response& res);
  bool FollowMp4(media::Muxer& mux, std::unique_ptr<media::OpenedRecording> rec,
                 std::string path, std::size_t next,
                 std::optional<std::int64_t> to, const std::string& camera,
                 const media::VideoTrack& video, httplib::DataSink& sink);
  void Play(const httplib::Request& req, httplib::Response& res);
  void File(const httplib::Request& req, httplib::Response& res);
  void Login(const httplib::Request& req, httplib::Response& res);
};

void Server::Impl::Routes() {
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    if (req.headers.size() > kMaxHeaders) {
      Fail(res, 431, "too many header fields");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!HostAllowed(req)) {
      Fail(res, 403, "this server answers to its loopback address only");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" &&
        !(req.method == "POST" && req.path == "/login")) {
      Fail(res, 405, "this server only reads");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/login" || Authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path == "/" || req.path == "/index.html") {
      const PageFile* login = FindPage("login.html");
      res.status = 401;
      res.set_content(login->data, login->size, "text/html; charset=utf-8");
    } else if (req.path == "/style.css") {
      return httplib::Server::HandlerResponse::Unhandled;  // the login page's looks
    } else {
      Fail(res, 401, "the access token is missing or wrong");
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  for (const PageFile& f : PageFiles()) {
    if (f.name == "login.html") continue;
    const std::string route = f.name == "index.html" ? "/" : "/" + std::string(f.name);
    const PageFile* file = &f;
    http.Get(route, [file](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; "
                     "frame-ancestors 'none'");
      res.set_content(file->data, file->size, MimeOf(file->name).c_str());
    });
  }
  http.Post("/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
  http.Get("/api/cameras", [this](const httplib::Request& q, httplib::Response& s) { Cameras(q, s); });
  http.Get("/api/recordings",
           [this](const httplib::Request& q, httplib::Response& s) { Recordings(q, s); });
  http.Get("/live", [this](const httplib::Request& q, httplib::Response& s) { Live(q, s); });
  http.Get("/snapshot", [this](const httplib::Request& q, httplib::Response& s) { Snapshot(q, s); });
  http.Get("/play", [this](const httplib::Request& q, httplib::Response& s) { Play(q, s); });
  http.Get(R"(/files/(.*))", [this](const httplib::Request& q, httplib::Response& s) { File(q, s); });
  // What went wrong inside goes to the log; the answer says only that
  // something did.
  http.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Error("serve: " + HeaderText(req.path) + ": " + what);
        res.status = 500;
        res.set_content(JsonError("the server could not answer this request"), "application/json");
      });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(JsonError("HTTP " + std::to_string(res.status)),
                                          "application/json");
  });
}

void Server::Impl::Login(const httplib::Request& req, httplib::Response& res) {
  if (!token) {
    res.status = 303;
    res.set_header("Location", "/");
    return;
  }
  std::string given;
  httplib::Params form;
  httplib::detail::parse_query_text(req.body, form);
  if (auto it = form.find("token"); it != form.end()) given = it->second;
  if (!ConstantTimeEqual(given, *token)) {
    const PageFile* login = FindPage("login.html");
    res.status = 401;
    res.set_content(login->data, login->size, "text/html; charset=utf-8");
    return;
  }
  res.status = 303;
  res.set_header("Location", "/");
  res.set_header("Set-Cookie", std::string(kCookie) + "=" + *token +
                                   "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
}

void Server::Impl::Cameras(const httplib::Request&, httplib::Response& res) {
  json out = json::array();
  for (int n = 0; n < o.cameras; ++n) {
    auto file = LiveFile(n, root);
    if (!file) continue;
    LiveName(n, file);
    auto p = catalog->Load(*file);
    json cam{{"number", n}, {"file", RelativeOf(*file)}, {"name", CameraName(RelativeOf(*file))}};
    if (p) {
      cam["codec"] = CodecName(p->rec.codec);
      cam["width"] = p->rec.width;
      cam["height"] = p->rec.height;
      cam["fps"] = p->rec.fps;
      cam["frames"] = p->rec.frames;
      cam["recording_since"] = FormatTimeUs(p->rec.startUs);
      cam["recording_since_us"] = p->rec.startUs;
      const auto codec = media::VideoCodecFromFourCC(p->rec.codec);
      cam["live"] = codec == media::VideoCodec::kMjpeg  ? "mjpeg"
                    : codec == media::VideoCodec::kH264 ? "mp4"
                                                        : "snapshot";
    } else {
      cam["live"] = "none";  // nothing on disk yet
    }
    out.push_back(cam);
  }
  res.set_content(Dump(out), "application/json");
}

void Server::Impl::Recordings(const httplib::Request& req, httplib::Response& res) {
  int number = -1;
  std::string camera;
  const bool one = req.has_param("camera") || req.has_param("number");
  if (one) {
    if (!CameraParam(req, res, &camera, &number)) return;
    if (camera.empty()) return Fail(res, 404, "no such camera");
  }
  std::optional<std::int64_t> from, to;
  if (req.has_param("from") && !(from = ParseTimeUs(req.get_param_value("from"))))
    return Fail(res, 400, "from: not a time");
  if (req.has_param("to") && !(to = ParseTimeUs(req.get_param_value("to"))))
    return Fail(res, 400, "to: not a time");
  json cams = json::array();
  json* cur = nullptr;
  for (const Recording& r : catalog->Scan()) {
    if (one && r.camera != camera) continue;
    if ((from && r.endUs < *from) || (to && r.startUs > *to)) continue;
    if (!cur || (*cur)["camera"] != r.camera) {
      cams.push_back(json{{"camera", r.camera}, {"days", json::array()}});
      cur = &cams.back();
    }
    json& days = (*cur)["days"];
    const std::string day = DayOf(r.startUs);
    if (days.empty() || days.back()["day"] != day)
      days.push_back(json{{"day", day}, {"recordings", json::array()}});
    days.back()["recordings"].push_back(json{
        {"file", r.file},
        {"start", FormatTimeUs(r.startUs)},
        {"end", FormatTimeUs(r.endUs)},
        {"start_us", r.startUs},
        {"end_us", r.endUs},
        {"duration_s", static_cast<double>(r.endUs - r.startUs) / 1e6},
        {"frames", r.frames},
        {"fps", r.fps},
        {"width", r.width},
        {"height", r.height},
        {"codec", CodecName(r.codec)},
        {"being_recorded", r.growing},
        {"timed", r.timed},
        {"bytes", r.bytes},
    });
  }
  res.set_content(Dump(cams), "application/json");
}

void Server::Impl::Live(const httplib::Request& req, httplib::Response& res) {
  // Live pictures come through camera records, which have numbers only;
  // `camera` here is the older spelling of `number`.
  const std::string c = req.has_param("number") ? req.get_param_value("number")
                                                : req.get_param_value("camera");
  int number = -1;
  if (!ParseNumber(c, &number)) return Fail(res, 400, "number: a live camera's number");
  if (number >= o.cameras) return Fail(res, 404, "no such camera");
  auto file = AwaitLiveFile(number);
  if (!file) return Fail(res, 404, "camera " + c + " is not recording");
  auto p = catalog->Load(*file);
  if (!p) return Fail(res, 404, "camera " + c + " has nothing on disk yet");
  const auto codec = media::VideoCodecFromFourCC(p->rec.codec);
  if (codec == media::VideoCodec::kH264) return LiveMp4(number, *p, res);
  if (!IsMjpeg(p->rec.codec))
    return Fail(res, 415, "camera " + c + " records '" + CodecName(p->rec.codec) +
                              "', which browsers do not play; its snapshot shows it");
  std::shared_ptr<Feed> feed = hub->Watch(number);
  if (!feed) return Fail(res, 503, "the server is stopping");
  res.set_header("X-Accel-Buffering", "no");
  auto last = std::make_shared<std::uint64_t>(0);
  res.set_chunked_content_provider(
      std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
      [this, feed, last](std::size_t, httplib::DataSink& sink) {
        while (!stopping) {
          auto f = feed->Next(*last, std::chrono::milliseconds(1000));
          if (!f) {
            if (!sink.is_writable()) return false;
            continue;
          }
          *last = f->sequence;
          if (!IsMjpeg(f->codec)) break;  // the camera moved on to another codec
          return WritePart(sink, f->payload,
                           "X-Frame: " + std::to_string(f->frame) + "\r\nX-Recording: " +
                               HeaderText(RelativeOf(f->file)) + "\r\n");
        }
        sink.done();
        return true;
      });
}

// H.264 live as fragmented MP4 for a <video>: from the newest key frame the
// feed holds, each frame copied as recorded, a fragment per frame (a frame
// goes out when the next one comes, not a group of pictures later). A viewer that falls behind (its
// next frame left the feed's queue) waits for the next key frame and goes on
// from there.
void Server::Impl::LiveMp4(int number, const Parsed& p, httplib::Response& res) {
  std::shared_ptr<Feed> feed = hub->Watch(number);
  if (!feed) return Fail(res, 503, "the server is stopping");
  struct State {
    std::unique_ptr<media::Muxer> mux;
    httplib::DataSink* sink = nullptr;
    std::uint64_t last = 0;
    bool waitKey = true;
    std::int64_t lastUs = 0;
  };
  auto st = std::make_shared<State>();
  st->last = feed->BeforeNewestKey();
  const media::VideoTrack track{media::VideoCodec::kH264, p.rec.width, p.rec.height, {}};
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "video/mp4", [this, feed, st, track](std::size_t, httplib::DataSink& sink) {
        st->sink = &sink;
        while (!stopping) {
          auto f = feed->Next(st->last, std::chrono::milliseconds(1000));
          if (!f) {
            if (!sink.is_writable()) return false;
            continue;
          }
          if (f->sequence != st->last + 1) st->waitKey = true;  // frames were skipped
          st->last = f->sequence;
          if (media::VideoCodecFromFourCC(f->codec) != media::VideoCodec::kH264) break;
          if (st->waitKey && !f->key) continue;
          st->waitKey = false;
          std::string error;
          if (!st->mux) {
            media::VideoTrack withConfig = track;
            withConfig.extradata =
                CopyParameterSets(VideoCodec::kH264, f->payload.data(), f->payload.size());
            st->mux = media::Muxer::ToSink(
                [st](const std::uint8_t* d, std::size_t n) {
                  // The HTTP library takes an empty write for the end of the body.
                  if (!st->sink) return false;
                  if (n == 0) return true;
                  return st->sink->write(reinterpret_cast<const char*>(d), n);
                },
                media::Container::kLiveMp4, withConfig, nullptr, &error);
            if (!st->mux) return false;
          }
          // Times only move forward, whatever the camera's clock does.
          const std::int64_t t = std::max(f->wallUs, st->lastUs + 1000);
          st->lastUs = t;
          return st->mux->WriteVideo(f->payload.data(), f->payload.size(), t, f->ptsOffsetUs,
                                     f->key, &error);
        }
        sink.done();
        return true;
      },
      [st](bool) {
        // The connection is gone: the muxer must not write to it any more.
        st->sink = nullptr;
        st->mux.reset();
      });
}

// H.264 or H.265 recordings of a wall-clock range as one fragmented MP4,
// copied as recorded, from the key frame at or before `from`. It goes out
// only as fast as the viewer reads it: the page reads while little is
// buffered ahead of what it plays, so the writes here wait for the player.
// "X-First-Frame-Time" names the wall-clock time of the video's time 0, so
// that a player can ask for more from where its buffer ends. When the range
// reaches the end of a recording still being written, the stream follows its
// growing end, and on to the camera's next recording when the writer moves on.
void Server::Impl::PlayMp4(const std::string& camera, std::int64_t from,
                           std::optional<std::int64_t> to, httplib::Response& res) {
  struct State {
    std::vector<std::unique_ptr<media::OpenedRecording>> recs;
    std::vector<Segment> segments;
    std::vector<std::string> paths;
  };
  auto st = std::make_shared<State>();
  std::string error;
  // Only the recordings of the range are opened: a camera's store holds
  // months of them. Without an end, the one holding `from` (or the first
  // after it) is enough; the stream goes on from recording to recording.
  for (const Recording& r : catalog->Scan()) {
    if (r.camera != camera || !r.timed || r.endUs < from) continue;
    if (to ? r.startUs >= *to : (!st->recs.empty() && r.startUs > from)) break;
    if (auto rec = media::OpenedRecording::OpenBeneath(root, r.file, &error)) {
      st->recs.push_back(std::move(rec));
      st->paths.push_back(r.path);
    }
  }
  std::vector<const WallClockIndex*> indexes;
  for (const auto& r : st->recs) indexes.push_back(&r->index);
  st->segments = SegmentsCovering(indexes, from, to ? *to : INT64_MAX);
  if (st->segments.empty())
    return Fail(res, 404, "camera " + camera + " recorded nothing in that time");
  media::VideoTrack video;
  std::optional<media::AudioTrack> audio;
  std::string note;
  if (!media::TracksOf(st->recs[st->segments[0].recording]->file, &video, &audio, &note, &error))
    return Fail(res, 415, error);
  const Segment& head = st->segments.front();
  res.set_header("X-First-Frame-Time",
                 FormatTimeUs(st->recs[head.recording]->index.TimeOf(head.firstFrame)));
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "video/mp4", [this, st, video, audio, to, camera](std::size_t, httplib::DataSink& sink) {
        std::string error;
        auto mux = media::Muxer::ToSink(
            [&sink](const std::uint8_t* d, std::size_t n) {
              // The HTTP library takes an empty write for the end of the body.
              return n == 0 || sink.write(reinterpret_cast<const char*>(d), n);
            },
            media::Container::kFragmentedMp4, video, audio ? &*audio : nullptr, &error);
        if (!mux) return false;
        for (const Segment& s : st->segments) {
          if (stopping) return false;
          if (!media::WriteFrames(*mux, *st->recs[s.recording], s.firstFrame, s.lastFrame, &error))
            return false;
        }
        const std::size_t last = st->segments.back().recording;
        if (!FollowMp4(*mux, std::move(st->recs[last]), st->paths[last],
                       st->segments.back().lastFrame + 1, to, camera, video, sink))
          return false;
        if (!mux->Finish(&error)) return false;
        sink.done();
        return true;
      });
}

// Goes on from frame `next` of the recording at `path` while it is being
// written: the frames that reach its disk are written as they come, the
// newest one held back until the next one (or the close) shows where the
// audio stored after it ends. When the writer closes it and the camera's
// next recording is of the same kind, that one follows from its first key
// frame. Ends at `to`, at a recording that has not grown for 30 s, or when
// nothing more follows; false when the viewer is gone.
bool Server::Impl::FollowMp4(media::Muxer& mux, std::unique_ptr<media::OpenedRecording> rec,
                             std::string path, std::size_t next,
                             std::optional<std::int64_t> to, const std::string& camera,
                             const media::VideoTrack& video, httplib::DataSink& sink) {
  std::string error;
  auto lastGrowth = Clock::now();
  bool first = false;  // from the first key frame of a recording handed over to
  bool fresh = true;   // rec was parsed just now
  while (!stopping) {
    // The recording is parsed again as it grows, through the descriptor it
    // was opened with.
    if (!rec || (!fresh && !rec->Reread(&error))) return true;
    fresh = false;
    const bool open = !rec->file.finished && os::WriterHoldsLock(path);
    std::size_t end = rec->index.size();  // frames that may be written: [next, end)
    if (open && end > 0) --end;
    if (first) {
      while (next < end && !rec->file.frames[next].key) ++next;
      if (next < end) first = false;
    }
    std::size_t last = next;
    while (last < end && !(to && rec->index.TimeOf(last) >= *to)) ++last;
    if (last > next) {
      if (!media::WriteFrames(mux, *rec, next, last - 1, &error)) return false;
      next = last;
      lastGrowth = Clock::now();
    }
    if (last < end) return true;  // reached `to`
    if (!open) {
      // Closed: the camera's next recording, when it is one this stream can
      // carry on with.
      std::string following;
      std::int64_t start = 0;
      for (const Recording& r : catalog->Scan())
        if (r.path == path) start = r.startUs;
      for (const Recording& r : catalog->Scan())
        if (r.camera == camera && r.timed && r.startUs > start && r.path != path) {
          following = r.path;
          break;
        }
      if (following.empty()) return true;
      auto n = media::OpenedRecording::OpenBeneath(root, RelativeOf(following), &error);
      media::VideoTrack v;
      std::optional<media::AudioTrack> a;
      std::string note;
      if (!n || !media::TracksOf(n->file, &v, &a, &note, &error) || v.codec != video.codec ||
          v.width != video.width || v.height != video.height || (to && n->index.firstUs() >= *to))
        return true;
      path = following;
      rec = std::move(n);
      fresh = true;
      next = 0;
      first = true;
      lastGrowth = Clock::now();
      continue;
    }
    if (Clock::now() - lastGrowth > std::chrono::seconds(30)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!sink.is_writable()) return false;
  }
  return false;
}

void Server::Impl::Snapshot(const httplib::Request& req, httplib::Response& res) {
  int number = -1;
  std::string camera;
  if (!CameraParam(req, res, &camera, &number)) return;
  if (camera.empty()) return Fail(res, 404, "no such camera");
  std::shared_ptr<const Parsed> p;
  std::uint64_t frame = 0;
  if (req.has_param("time")) {
    auto t = ParseTimeUs(req.get_param_value("time"));
    if (!t) return Fail(res, 400, "time: not a time");
    // The recording that holds that moment: the last one starting at or
    // before it.
    for (const Recording& r : catalog->Scan())
      if (r.camera == camera && r.startUs <= *t && r.frames > 0) p = catalog->Load(r.path);
    if (!p || catalog->FrameTimeUs(*p, p->avi.frames.size() - 1) + kFrameSlackUs < *t)
      return Fail(res, 404, "camera " + camera + " recorded nothing at that time");
    frame = catalog->FrameAt(*p, *t);
  } else {
    if (number >= 0)
      if (auto f = LiveFile(number, root)) p = catalog->Load(*f);
    if (!p)
      for (const Recording& r : catalog->Scan())
        if (r.camera == camera && r.frames > 0) p = catalog->Load(r.path);
    if (!p || p->avi.frames.empty()) return Fail(res, 404, "camera " + camera + " has no frame");
    frame = catalog->FrameAt(*p, INT64_MAX);
  }
  // Every frame read from the file that was parsed.
  FileReader file;
  if (!catalog->OpenFrames(*p, &file)) return Fail(res, 404, "the recording is gone");
  std::vector<std::uint8_t> jpeg;
  if (!catalog->ReadVideo(file, *p, frame, &jpeg))
    return Fail(res, 500, "cannot read frame " + std::to_string(frame));
  if (!IsJpeg(jpeg)) {
    // H.264 and H.265 frames are decoded from the key frame before them.
    const auto codec = media::VideoCodecFromFourCC(p->rec.codec);
    if (!codec || *codec == media::VideoCodec::kMjpeg)
      return Fail(res, 415, "'" + CodecName(p->rec.codec) + "' frames are not pictures this "
                                "server decodes");
    const auto key = p->index.KeyFrameBefore(static_cast<std::size_t>(frame));
    if (!key) return Fail(res, 404, "frame " + std::to_string(frame) + " has no key frame before it");
    // Fetched one at a time as the decoder takes them.
    const std::size_t first = *key;
    auto fetch = [&](std::size_t i, std::vector<std::uint8_t>* data, std::string* why) {
      if (catalog->ReadVideo(file, *p, first + i, data)) return true;
      *why = "cannot read frame " + std::to_string(first + i);
      return false;
    };
    media::Picture picture;
    std::string error;
    if (!media::DecodeLast(*codec, static_cast<std::size_t>(frame) - first + 1, fetch, &picture, &error) ||
        !media::EncodeJpeg(picture, kSnapshotQuality, &jpeg, &error))
      return Fail(res, 500, "frame " + std::to_string(frame) + ": " + error);
  }
  res.set_header("X-Frame", std::to_string(frame));
  res.set_header("X-Frame-Time", FormatTimeUs(catalog->FrameTimeUs(*p, frame)));
  res.set_header("X-Recording", HeaderText(p->rec.file));
  res.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
}

void Server::Impl::Play(const httplib::Request& req, httplib::Response& res) {
  int number = -1;
  std::string camera;
  if (!CameraParam(req, res, &camera, &number)) return;
  if (camera.empty()) return Fail(res, 404, "no such camera");
  auto from = ParseTimeUs(req.get_param_value("from"));
  if (!from) return Fail(res, 400, "from: a time is required");
  std::optional<std::int64_t> to;
  if (req.has_param("to") && !(to = ParseTimeUs(req.get_param_value("to"))))
    return Fail(res, 400, "to: not a time");
  // The recording holding `from`, else the first one after it.
  std::shared_ptr<const Parsed> first;
  for (const Recording& r : catalog->Scan()) {
    if (r.camera != camera || r.frames == 0) continue;
    if (r.startUs <= *from && *from <= r.endUs + kFrameSlackUs) first = catalog->Load(r.path);
    if (r.startUs > *from) {
      if (!first) first = catalog->Load(r.path);
      break;
    }
  }
  if (!first || (to && first->rec.startUs > *to))
    return Fail(res, 404, "camera " + camera + " recorded nothing in that time");
  const auto codec = media::VideoCodecFromFourCC(first->rec.codec);
  if (codec == media::VideoCodec::kH264 || codec == media::VideoCodec::kHevc)
    return PlayMp4(camera, *from, to, res);
  if (!IsMjpeg(first->rec.codec))
    return Fail(res, 415, "camera " + camera + " records '" + CodecName(first->rec.codec) +
                              "'; playback here shows MJPEG, H.264 and H.265 recordings");

  struct State {
    std::shared_ptr<const Parsed> p;
    // The recording's file, opened once when it is taken up: every frame of
    // it is read through this one descriptor.
    std::unique_ptr<FileReader> file;
    std::uint64_t frame = 0;
    std::int64_t firstUs = 0;
    Clock::time_point t0;
    Clock::time_point lastGrowth;
    bool started = false;
  };
  auto st = std::make_shared<State>();
  st->p = first;
  st->file = std::make_unique<FileReader>();
  if (!catalog->OpenFrames(*first, st->file.get()))
    return Fail(res, 404, "camera " + camera + " recorded nothing in that time");
  st->frame = catalog->FrameAt(*first, *from);
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
      [this, st, to, camera](std::size_t, httplib::DataSink& sink) {
        while (!stopping) {
          if (st->frame >= st->p->avi.frames.size()) {
            // At the end of what was on disk: a recording still being written
            // grows; a finished one hands over to the camera's next one.
            auto again = catalog->Load(st->p->rec.path);
            std::string error;
            if (again && again->avi.frames.size() > st->frame && st->file->Refresh(&error) &&
                st->file->size() >= again->rec.bytes) {
              st->p = again;
              st->lastGrowth = Clock::now();
              continue;
            }
            std::shared_ptr<const Parsed> next;
            for (const Recording& r : catalog->Scan())
              if (r.camera == camera && r.startUs > st->p->rec.startUs && r.frames > 0 &&
                  r.path != st->p->rec.path) {
                next = catalog->Load(r.path);
                break;
              }
            auto nextFile = std::make_unique<FileReader>();
            if (next && IsMjpeg(next->rec.codec) && !(to && next->rec.startUs > *to) &&
                catalog->OpenFrames(*next, nextFile.get())) {
              // The time between two recordings is not waited out.
              st->p = next;
              st->file = std::move(nextFile);
              st->frame = 0;
              st->started = false;
              continue;
            }
            const bool growing = again && again->rec.growing && os::WriterHoldsLock(again->rec.path);
            if (!growing || Clock::now() - st->lastGrowth > std::chrono::seconds(30)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!sink.is_writable()) return false;
            continue;
          }
          const std::uint64_t i = st->frame++;
          if (st->p->avi.movi[st->p->avi.frames[i].video].size == 0) continue;  // a gap
          const std::int64_t t = catalog->FrameTimeUs(*st->p, i);
          if (to && t > *to) break;
          if (!st->started) {
            st->started = true;
            st->firstUs = t;
            st->t0 = Clock::now();
            st->lastGrowth = st->t0;
          } else {
            // Real time: each frame leaves when its moment comes.
            const auto due = st->t0 + std::chrono::microseconds(t - st->firstUs);
            while (Clock::now() < due && !stopping) {
              std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(200)));
              if (!sink.is_writable()) return false;
            }
          }
          std::vector<std::uint8_t> jpeg;
          if (!catalog->ReadVideo(*st->file, *st->p, i, &jpeg)) break;
          return WritePart(sink, jpeg,
                           "X-Frame: " + std::to_string(i) + "\r\nX-Frame-Time: " +
                               FormatTimeUs(t) + "\r\nX-Recording: " + HeaderText(st->p->rec.file) +
                               "\r\n");
        }
        sink.done();
        return true;
      });
}

void Server::Impl::File(const httplib::Request& req, httplib::Response& res) {
  // The size and every byte come from the one descriptor opened here.
  auto in = std::make_shared<FileReader>();
  std::string path;
  switch (OpenUnder(root, req.matches[1].str(), in.get(), &path)) {
    case PathVerdict::kForbidden:
      return Fail(res, 403, "not a recording or an export inside the served directory");
    case PathVerdict::kMissing:
      return Fail(res, 404, "no such file");
    case PathVerdict::kOk:
      break;
  }
  const std::uint64_t size = in->size();
  auto ends = [&](std::string_view e) {
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  const bool jpeg = ends(".jpg") || ends(".jpeg");
  res.set_content_provider(
      static_cast<std::size_t>(size), jpeg ? "image/jpeg" : "application/octet-stream",
      [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::uint8_t buf[65536];
        const std::size_t n = std::min(length, sizeof buf);
        if (!in->ReadAt(offset, buf, n)) return false;  // the file shrank
        return sink.write(reinterpret_cast<const char*>(buf), n);
      });
}

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { Stop(); }

bool Server::Start(const ServeOptions& o, std::string* error, bool* usage) {
  Impl& s = *impl_;
  *usage = true;
  s.o = o;
  if (!ParseListen(o.listen, &s.host, &s.port, error)) return false;
  if (!o.tokenFile.empty() && o.noAuth) {
    *error = "--token and --no-auth exclude each other";
    return false;
  }
  if (!IsLoopbackHost(s.host) && o.tokenFile.empty() && !o.noAuth) {
    *error = "listening on " + s.host + " (not the loopback) needs --token FILE, or --no-auth "
             "to let anyone who reaches it watch";
    return false;
  }
  *usage = false;
  auto root = CanonicalDir(o.dir, error);
  if (!root) return false;
  s.root = *root;
  if (!o.tokenFile.empty()) {
    s.token = ReadTokenFile(o.tokenFile, error);
    if (!s.token) return false;
  }
  s.catalog = std::make_unique<Catalog>(s.root);
  s.hub = std::make_unique<LiveHub>(s.root, o.pollMs);
  const int clients = o.maxClients;
  s.http.new_task_queue = [clients] { return new Workers(static_cast<std::size_t>(clients)); };
  s.http.set_payload_max_length(kMaxBody);
  s.http.set_read_timeout(o.idleSeconds, 0);
  s.http.set_write_timeout(10, 0);
  s.http.set_keep_alive_timeout(o.idleSeconds);
  s.http.set_keep_alive_max_count(100);
  s.http.set_tcp_nodelay(true);
  s.Routes();
  bool bound = false;
  if (s.port == 0) {
    int p = s.http.bind_to_any_port(s.host);
    if (p > 0) {
      s.port = p;
      bound = true;
    }
  } else {
    bound = s.http.bind_to_port(s.host, s.port);
  }
  if (!bound) {
    *error = "cannot listen on " + o.listen;
    return false;
  }
  s.http.WidenBacklog(std::max(64, o.maxClients));
  return true;
}

int Server::port() const { return impl_->port; }

std::string Server::url() const {
  const std::string& h = impl_->host;
  return "http://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
         std::to_string(impl_->port) + "/";
}

void Server::Run() { impl_->http.listen_after_bind(); }

void Server::Stop() {
  Impl& s = *impl_;
  s.stopping = true;
  if (s.hub) s.hub->StopAll();
  s.http.stop();
}

int RunServe(const ServeOptions& o) {
  // A connection's thread mostly waits for its viewer, and the frames it
  // sends were allocated by a feed's thread: the allocator's areas are
  // shared by all of them. With an area per thread (up to eight per core)
  // each area kept gaps of its own: with a hundred viewers the resident
  // memory rose for five minutes and settled 12 MiB higher, while the
  // memory in use stayed the same; with four shared areas the gaps are
  // filled again and it settles within two minutes.
  os::LimitAllocatorAreas(kAllocatorAreas);
  os::InstallStopHandlers();
  Server server;
  std::string error;
  bool usage = false;
  if (!server.Start(o, &error, &usage)) {
    Error("serve: " + error);
    return usage ? kExitUsage : kExitFail;
  }
  std::printf("serving %s on %s\n", o.dir.c_str(), server.url().c_str());
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread watch([&server, &done] {
    // Frames, recordings and connections come and go on many threads; what
    // they freed goes back to the system every few seconds.
    auto trimmed = Clock::now();
    while (!os::StopRequested() && !done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() - trimmed >= std::chrono::seconds(5)) {
        os::ReleaseFreeMemory();
        trimmed = Clock::now();
      }
    }
    server.Stop();
  });
  server.Run();
  done = true;
  watch.join();
  // Run also ends on its own when the listening socket fails.
  if (!os::StopRequested()) {
    Error("serve: stopped listening");
    return kExitFail;
  }
  return kExitOk;
}

}  // namespace qelavi::serve
