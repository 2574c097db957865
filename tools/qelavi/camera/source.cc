/*
 * Reads video and audio from a URL or standard input through libavformat and hands them out as
 * packets with microsecond times. Open drops the earlier session, probes the input, settles the
 * video codec and frame rate and builds a wave format for usable audio; Next then returns one
 * packet per call and fails if nothing is open. Length-prefixed H.264 and H.265 pass through a
 * bitstream filter on the way. Blocking calls share one deadline, set by Arm and polled by
 * Interrupted, which also notices Stop. While a call runs, a thread-local pointer steers
 * libavformat's log lines to the source at work.
 */
#include "camera/source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "camera/mjpeg.h"
#include "codec/annexb.h"
#include "common/le.h"
#include "support/terminal.h"

namespace qelavi {

namespace {

// Wall-clock time, for arrival stamps; it can jump when the system clock is set, so the deadlines
// use SteadyNowNs instead.
std::int64_t WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// av_strerror writes a generic text even for a code it does not know, so its result needs no
// check.
std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The time base of every time in a CameraPacket: one tick is a microsecond.
constexpr AVRational kMicros = {1, 1000000};

}  // namespace

// Where libavformat's lines go while a thread works on a source. The log
// callback is one for the whole process; libavformat speaks on the thread
// that called it, and each source belongs to one thread, so the thread tells
// whose line it is.
struct CameraSource::LogSink {
  std::function<void(const std::string&)> log;
  std::string password;  // of the URL's user information, masked in lines
  std::string pending;   // a line libavformat hands over in pieces
};

namespace {

// Null while the thread is in no source call; RouteLibavLine then falls back to libavformat's
// default handler.
thread_local CameraSource::LogSink* tCurrentSink = nullptr;

// Makes a sink current for the length of a call. The previous pointer is put back on every way
// out, so scopes can nest and no pointer to a destroyed sink stays behind.
class SinkScope {
 public:
  explicit SinkScope(CameraSource::LogSink* s) : prev_(tCurrentSink) { tCurrentSink = s; }
  ~SinkScope() { tCurrentSink = prev_; }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  CameraSource::LogSink* prev_;
};

// The password runs from the first ':' after the scheme to the last '@', so it may itself hold
// either character. Without an '@' a ':' only introduces a port, and the result is empty, as it is
// when the '@' comes before the ':'.
std::string PasswordOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const std::size_t at = url.rfind('@');
  const std::size_t colon = url.find(':', scheme + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return "";
  return url.substr(colon + 1, at - colon - 1);
}

// Lines of threads that read no source (muxing, decoding) keep
// libavformat's own handling.
void RouteLibavLine(void* avcl, int level, const char* fmt, va_list vl) {
  CameraSource::LogSink* sink = tCurrentSink;
  if (!sink) {
    av_log_default_callback(avcl, level, fmt, vl);
    return;
  }
  // Both limits count: the process-wide level can make this stricter, but nothing less severe than
  // a warning gets through.
  if (level > av_log_get_level() || level > AV_LOG_WARNING) return;
  char buf[1024];
  // One piece is cut at 1023 characters; longer lines survive only when they come in several
  // pieces.
  std::vsnprintf(buf, sizeof buf, fmt, vl);
  sink->pending += buf;
  // A line is held back until its newline arrives. At 4096 bytes it is passed on regardless, so
  // output without newlines cannot grow the buffer without end.
  if (sink->pending.empty() || sink->pending.back() != '\n') {
    if (sink->pending.size() < 4096) return;
  }
  std::string line;
  // The swap empties pending before anything else happens, so the next piece starts a new line
  // even when this one is dropped below.
  line.swap(sink->pending);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || !sink->log) return;
  // libav's convention is that a logging context starts with a pointer to its AVClass, hence the
  // double indirection; the class supplies the name put in front of the line.
  const AVClass* cls = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
  const char* name = cls && cls->item_name ? cls->item_name(avcl) : nullptr;
  if (name && *name) line = std::string(name) + ": " + line;
  if (!sink->password.empty())
    for (std::size_t at; (at = line.find(sink->password)) != std::string::npos;)
      line.replace(at, sink->password.size(), "***");
  sink->log(line);
}

}  // namespace

// Owns all libav objects of one opened input. Open builds a new one each time, so a half-finished
// Open leaves nothing that the destructor or the next Open does not release.
struct CameraSource::Av {
  AVFormatContext* fmt = nullptr;
  AVIOContext* pb = nullptr;  // standard input
  AVBSFContext* bsf = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVCodecContext* parserCtx = nullptr;
  AVPacket* pkt = nullptr;
  int videoIndex = -1;
  int audioIndex = -1;
  // Set once the filter has been sent its end-of-stream packet; from then on no more input may be
  // read for it.
  bool drainingBsf = false;
  // True when the AudioSpecificConfig was made up from stream parameters, in which case Next takes
  // the ADTS header off each audio packet.
  bool stripAdts = false;
  ~Av() {
    av_packet_free(&pkt);
    av_bsf_free(&bsf);
    if (parser) av_parser_close(parser);
    avcodec_free_context(&parserCtx);
    // The format context goes before pb because it still refers to it; with custom I/O,
    // avformat_close_input leaves pb to its owner.
    avformat_close_input(&fmt);
    if (pb) {
      // The buffer is freed through pb, not through the pointer first allocated, because
      // libavformat may have replaced it with another.
      av_freep(&pb->buffer);
      avio_context_free(&pb);
    }
  }
};

// Monotonic, so a change of the system clock neither fires a deadline early nor puts it off.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string MaskCredentials(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t hostStart = scheme + 3;
  // The last '@' ends the user information even when the password holds
  // '@' or '/' unescaped; masking a little too much is better than showing
  // part of a password.
  const std::size_t at = url.rfind('@');
  if (at == std::string::npos || at < hostStart) return url;
  // The first ':' after the scheme ends the user name, so a password such as "a:b" is masked whole
  // while the user name stays readable. A URL with a user name alone comes back unchanged.
  const std::size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool IsNetworkSource(const std::string& url) {
  // Matched as lower-case prefixes from the first character. Open takes the answer for live_, and
  // InputTakesScheme uses the same table by adding "://" to a bare scheme.
  static const char* const kSchemes[] = {"rtsp://", "rtsps://", "http://", "https://", "udp://",
                                         "tcp://",  "rtp://",   "srt://",  "rtmp://"};
  for (const char* s : kSchemes)
    if (url.compare(0, std::strlen(s), s) == 0) return true;
  return false;
}

bool InputTakesScheme(const std::string& scheme) {
  // RTSP is read by a demuxer of its own, not through a protocol.
  if (IsNetworkSource(scheme + "://")) return true;
  // The enumeration keeps its place in opaque and starts over from null; the 0 asks for input
  // protocols, not output ones.
  void* opaque = nullptr;
  while (const char* name = avio_enum_protocols(&opaque, 0))
    if (scheme == name) return true;
  return false;
}

CameraSource::CameraSource() : sink_(std::make_unique<LogSink>()) {
  // The callback belongs to the process, so it is installed once however many sources are made,
  // and from whichever thread comes first.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&RouteLibavLine); });
}

CameraSource::~CameraSource() {
  // Closing the input can still log, so the sink is made current and av_ is released here, while
  // sink_ is certain to exist.
  SinkScope scope(sink_.get());
  av_.reset();
}

// libavformat polls this during blocking work, and a non-zero result makes it give up. It only
// leaves flags behind; Open and Next read stop_ and timedOut_ afterwards to tell a stop from a
// stall.
int CameraSource::Interrupted(void* self) {
  auto* me = static_cast<CameraSource*>(self);
  if (me->stop_.load()) return 1;
  // Reaching the planned end sets stop_, so it is reported as a stop, not as a time-out, and stays
  // in force for later calls. Zero means no planned end.
  if (me->stopAtNs_ != 0 && SteadyNowNs() > me->stopAtNs_) {
    me->stop_.store(true);
    return 1;
  }
  const std::int64_t deadline = me->deadlineNs_.load();
  if (deadline != 0 && SteadyNowNs() > deadline) {
    me->timedOut_.store(true);
    return 1;
  }
  return 0;
}

// The read callback of the custom AVIOContext. It must return a byte count above zero or an
// AVERROR code, so the end of input is AVERROR_EOF and never 0.
int CameraSource::ReadStdin(void* self, std::uint8_t* buf, int size) {
  auto* me = static_cast<CameraSource*>(self);
  // Bytes already taken from standard input by the caller are replayed first. A request may be
  // answered short: with 10 prefix bytes left and 65536 asked for, it returns 10 and the next call
  // reads the descriptor.
  if (me->stdinPrefixUsed_ < me->stdinPrefix_.size()) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size),
                                                me->stdinPrefix_.size() - me->stdinPrefixUsed_);
    std::memcpy(buf, me->stdinPrefix_.data() + me->stdinPrefixUsed_, n);
    me->stdinPrefixUsed_ += n;
    return static_cast<int>(n);
  }
  for (;;) {
    const std::int64_t n = os::ReadSome(0, buf, static_cast<std::size_t>(size), 100);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (n == -1) return AVERROR(EIO);
    // Any other negative result means no data yet, so the loop goes round again, but only after a
    // look at the stop flag and the deadline.
    if (Interrupted(self)) return AVERROR_EXIT;
  }
}

// Starts a fresh allowance and forgets an earlier time-out. It has to run before each blocking
// step, or that step inherits the time already used up by the one before.
void CameraSource::Arm(double seconds) {
  timedOut_.store(false);
  deadlineNs_.store(SteadyNowNs() + static_cast<std::int64_t>(seconds * 1e9));
}

// Only raises a flag, so another thread may call it; the blocked call returns when it next polls
// Interrupted. Open does not lower the flag, so a stop that arrives before or during Open is not
// lost.
void CameraSource::Stop() { stop_.store(true); }

bool CameraSource::Open(const CameraSourceOptions& o, std::string* error) {
  SinkScope scope(sink_.get());
  // The old session is closed before the sink gets its new log and password, so its last lines
  // still go where they belong.
  av_.reset();
  sink_->log = o.log;
  sink_->password = PasswordOf(o.url);
  sink_->pending.clear();
  av_ = std::make_unique<Av>();
  video_ = CameraVideo{};
  audio_ = CameraAudio{};
  audioLeftOut_.clear();
  sets_.reset();
  masked_ = MaskCredentials(o.url);
  live_ = IsNetworkSource(o.url);
  // Zero or a negative value selects 5 seconds.
  timeout_ = o.timeoutSeconds > 0 ? o.timeoutSeconds : 5;
  stopAtNs_ = o.stopAtSteadyNs;
  openedUs_ = WallUs();

  av_->fmt = avformat_alloc_context();
  av_->pkt = av_packet_alloc();
  if (!av_->fmt || !av_->pkt) {
    *error = "out of memory";
    return false;
  }
  // Set before avformat_open_input, so that connecting can be interrupted too and not only the
  // later reads.
  av_->fmt->interrupt_callback.callback = &CameraSource::Interrupted;
  av_->fmt->interrupt_callback.opaque = this;
  AVDictionary* opts = nullptr;
  if (!o.rtspTransport.empty()) av_dict_set(&opts, "rtsp_transport", o.rtspTransport.c_str(), 0);
  std::string url = o.url;
  if (o.url == "-") {
    // Read through poll(), so that a stall and Stop() reach a reader
    // blocked on a pipe.
    stdinPrefix_ = o.stdinPrefix;
    stdinPrefixUsed_ = 0;
    constexpr int kBuffer = 1 << 16;
    // Must come from av_malloc, since libavformat may free or reallocate it. Once
    // avio_alloc_context succeeds, pb owns it; until then it has to be freed here.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    av_->pb = buffer ? avio_alloc_context(buffer, kBuffer, 0, this, &CameraSource::ReadStdin, nullptr, nullptr)
                     : nullptr;
    if (!av_->pb) {
      av_free(buffer);
      *error = "out of memory";
      return false;
    }
    av_->fmt->pb = av_->pb;
    // Tells libavformat that pb belongs to the caller and must not be closed along with the
    // context.
    av_->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    url = "";
  }
  Arm(timeout_);
  int rc = avformat_open_input(&av_->fmt, url.c_str(), nullptr, &opts);
  // Open leaves the options it did not use in the dictionary, so it is freed on success and on
  // failure alike.
  av_dict_free(&opts);
  if (rc < 0) {
    // avformat_open_input frees the context on failure.
    av_->fmt = nullptr;
    // An interrupted call returns only a generic error code, so the flags are asked first. Adding
    // 0.5 rounds the time-out for the message: 2.5 s reads as 3 s.
    if (stop_.load()) *error = "stopped";
    else if (timedOut_.load())
      *error = "no answer within " + std::to_string(static_cast<int>(timeout_ + 0.5)) + " s";
    else
      *error = AvError(rc);
    return false;
  }
  // The description may need a key frame or two to arrive: allow the
  // probing time on top of the time-out.
  Arm(timeout_ + 5.0);
  rc = avformat_find_stream_info(av_->fmt, nullptr);
  // A time-out is let through here, because the streams found so far may be enough. If no video is
  // among them, the check below reports it.
  if (rc < 0 && !timedOut_.load() && !stop_.load()) {
    *error = AvError(rc);
    return false;
  }
  if (stop_.load()) {
    *error = "stopped";
    return false;
  }
  // The audio stream is chosen later with this index as the related stream, so that both come from
  // the same programme where the input has several.
  av_->videoIndex = av_find_best_stream(av_->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (av_->videoIndex < 0) {
    *error = timedOut_.load() ? "no video within " + std::to_string(static_cast<int>(timeout_ + 5.5)) + " s"
                              : std::string("no video stream");
    return false;
  }
  if (!SetUpVideo(error)) return false;
  // Returns nothing: audio that cannot be recorded leaves its reason in audioLeftOut_ and the
  // video goes on without it.
  SetUpAudio();
  Arm(timeout_);
  return true;
}

bool CameraSource::SetUpVideo(std::string* error) {
  AVStream* st = av_->fmt->streams[av_->videoIndex];
  AVCodecParameters* par = st->codecpar;
  const char* bsfName = nullptr;
  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
      video_.codec = VideoCodec::kH264;
      video_.codecName = "H.264";
      // A first byte of 1 is the version of a length-prefixed avcC record; Annex B begins with a
      // zero byte and needs no filter. The H.265 case tells hvcC apart the same way.
      if (par->extradata_size > 0 && par->extradata[0] == 1) bsfName = "h264_mp4toannexb";
      break;
    case AV_CODEC_ID_HEVC:
      video_.codec = VideoCodec::kHevc;
      video_.codecName = "H.265";
      if (par->extradata_size > 0 && par->extradata[0] == 1) bsfName = "hevc_mp4toannexb";
      break;
    case AV_CODEC_ID_MJPEG:
      video_.codec = VideoCodec::kMjpeg;
      video_.codecName = "MJPEG";
      break;
    case AV_CODEC_ID_MPEG4:
      video_.codec = VideoCodec::kMpeg4;
      video_.codecName = "MPEG-4 Part 2";
      break;
    default: {
      const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
      *error = std::string("video is ") + (d ? d->name : "of an unknown codec") +
               "; only H.264, H.265, MJPEG and MPEG-4 Part 2 are recorded";
      return false;
    }
  }
  video_.fourcc = FourCCOf(video_.codec);
  video_.width = par->width;
  video_.height = par->height;

  // The recording's rate: the stream's average frame rate, else its base
  // rate, else 25 frames per second.
  auto usable = [](AVRational r) { return r.num > 0 && r.den > 0 && av_q2d(r) >= 0.5 && av_q2d(r) <= 1000; };
  AVRational r{0, 0};
  if (usable(st->avg_frame_rate)) {
    r = st->avg_frame_rate;
    video_.rateFrom = "the stream's average frame rate";
  } else if (usable(st->r_frame_rate)) {
    r = st->r_frame_rate;
    video_.rateFrom = "the stream's base frame rate";
  } else {
    r = {25, 1};
    video_.rateFrom = "assumed: the stream gives no frame rate";
  }
  // Brings the fraction to lowest terms with both parts at most 1000000: 50/2 becomes 25/1, while
  // 30000/1001 stays as it is.
  av_reduce(&r.num, &r.den, r.num, r.den, 1000000);
  video_.rate = static_cast<std::uint32_t>(r.num);
  video_.scale = static_cast<std::uint32_t>(r.den);

  if (bsfName) {
    const AVBitStreamFilter* f = av_bsf_get_by_name(bsfName);
    if (!f || av_bsf_alloc(f, &av_->bsf) < 0 || avcodec_parameters_copy(av_->bsf->par_in, par) < 0) {
      *error = std::string("cannot set up ") + bsfName;
      return false;
    }
    // The filter needs its input parameters and time base before av_bsf_init, which works out
    // par_out and time_base_out from them.
    av_->bsf->time_base_in = st->time_base;
    if (int rc = av_bsf_init(av_->bsf); rc < 0) {
      *error = std::string("cannot set up ") + bsfName + ": " + AvError(rc);
      return false;
    }
    // From here on the filter's output parameters count: their extradata is in Annex B form, which
    // ParameterSets can use, unlike the record in the stream.
    par = av_->bsf->par_out;
  }
  sets_ = std::make_unique<ParameterSets>(video_.codec, par->extradata,
                                          static_cast<std::size_t>(std::max(0, par->extradata_size)));
  if (video_.codec == VideoCodec::kH264 || video_.codec == VideoCodec::kHevc) {
    av_->parser = av_parser_init(par->codec_id);
    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    av_->parserCtx = avcodec_alloc_context3(dec);
    // The demuxer delivers whole frames, so the parser must not wait for the start of the next
    // one; it serves only to read the picture size in FinishVideo.
    if (av_->parser) av_->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  }
  return true;
}

void CameraSource::SetUpAudio() {
  const int index = av_find_best_stream(av_->fmt, AVMEDIA_TYPE_AUDIO, -1, av_->videoIndex, nullptr, 0);
  // No audio at all is not worth a message, so audioLeftOut_ stays empty.
  if (index < 0) return;
  AVCodecParameters* par = av_->fmt->streams[index]->codecpar;
  const int channels = par->ch_layout.nb_channels;
  const int rate = par->sample_rate;
  const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
  const std::string name = d ? d->name : "unknown";
  // Everything below relies on these limits: 1 to 8 channels and a rate of 1 to 384000 Hz.
  if (channels <= 0 || channels > 8 || rate <= 0 || rate > 384000) {
    audioLeftOut_ = "audio (" + name + ") left out: no usable channel count or sample rate";
    return;
  }
  WORD tag = 0, bits = 0, blockAlign = 0;
  DWORD avgBytes = 0;
  std::vector<std::uint8_t> extra;
  std::string kind;
  switch (par->codec_id) {
    case AV_CODEC_ID_PCM_S16LE: tag = 1; bits = 16; kind = "PCM 16 bit"; break;
    case AV_CODEC_ID_PCM_U8: tag = 1; bits = 8; kind = "PCM 8 bit"; break;
    case AV_CODEC_ID_PCM_ALAW: tag = 6; bits = 8; kind = "G.711 A-law"; break;
    case AV_CODEC_ID_PCM_MULAW: tag = 7; bits = 8; kind = "G.711 mu-law"; break;
    case AV_CODEC_ID_AAC:
      tag = 0x00FF;
      kind = "AAC";
      if (par->extradata_size >= 2 && par->extradata_size <= 64) {
        extra.assign(par->extradata, par->extradata + par->extradata_size);
        // The stream header keeps its chunks at even sizes: a zero byte
        // after the AudioSpecificConfig is read past by every decoder.
        if (extra.size() % 2) extra.push_back(0);
      } else {
        // ADTS (MPEG-TS, raw .aac): the AudioSpecificConfig follows from the
        // stream's profile, rate and channels, and each packet's ADTS header
        // is taken off.
        static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
        // The index in kRates is the sampling frequency index of the AudioSpecificConfig, so the
        // order of the table matters; -1 marks a rate that has none.
        int sf = -1;
        for (int i = 0; i < 13; ++i)
          if (kRates[i] == rate) sf = i;
        // Object types are numbered one above libavcodec's profiles: low complexity is profile 1
        // and object type 2, which is also the fallback for an unknown or extended profile.
        const int object = par->profile >= 0 && par->profile < 4 ? par->profile + 1 : 2;
        // Channel configuration 7 stands for eight channels. Seven channels have no configuration
        // of their own and are turned down below.
        const int config = channels == 8 ? 7 : channels;
        if (sf < 0 || channels > 8 || channels == 7) {
          audioLeftOut_ = "audio (AAC) left out: no AudioSpecificConfig for " + std::to_string(rate) +
                          " Hz, " + std::to_string(channels) + " ch";
          return;
        }
        // Packs 5 bits of object type, 4 of rate index and 4 of channel configuration. Low
        // complexity at 48000 Hz in stereo is 2, 3 and 2, which gives 0x11 0x90.
        extra = {static_cast<std::uint8_t>(object << 3 | sf >> 1),
                 static_cast<std::uint8_t>((sf & 1) << 7 | config << 3)};
        av_->stripAdts = true;
      }
      break;
    default:
      audioLeftOut_ = "audio (" + name + ") left out: only PCM, G.711 and AAC are recorded";
      return;
  }
  if (tag == 0x00FF) {
    blockAlign = 1;
    // Without a stated bit rate, 16000 bytes per second is assumed, that is 128 kbit/s.
    avgBytes = par->bit_rate > 0 ? static_cast<DWORD>(par->bit_rate / 8) : 16000;
  } else {
    // Bytes per sample frame: 2 channels of 16 bits give 4, and at 48000 Hz avgBytes is 192000.
    blockAlign = static_cast<WORD>(channels * bits / 8);
    avgBytes = static_cast<DWORD>(rate) * blockAlign;
  }
  // Laid out by hand as a WAVEFORMATEX: 18 packed little-endian bytes, the last two holding the
  // length of the codec data that follows. Writing field by field avoids struct padding.
  std::vector<std::uint8_t> w(18 + extra.size());
  qel::PutLE16(w.data(), tag);
  qel::PutLE16(w.data() + 2, static_cast<WORD>(channels));
  qel::PutLE32(w.data() + 4, static_cast<DWORD>(rate));
  qel::PutLE32(w.data() + 8, avgBytes);
  qel::PutLE16(w.data() + 12, blockAlign);
  qel::PutLE16(w.data() + 14, bits);
  qel::PutLE16(w.data() + 16, static_cast<WORD>(extra.size()));
  std::copy(extra.begin(), extra.end(), w.begin() + 18);
  // Reached only when no case has turned the audio down. Until audioIndex is set it stays -1,
  // which matches no packet, so Next drops audio that was left out.
  audio_.present = true;
  audio_.waveFormat = std::move(w);
  audio_.description = kind + ", " + std::to_string(channels) + " ch, " + std::to_string(rate) + " Hz";
  av_->audioIndex = index;
}

// A packet of delimiters and SEI alone: what libavformat's parser hands over
// of an access unit cut off when the camera's connection ends. It holds no
// picture and no parameter sets, and is no frame of the recording.
static bool HoldsNoPicture(VideoCodec codec, const std::uint8_t* data, std::size_t size) {
  // Data without start codes cannot be examined this way and is kept as a frame.
  if ((codec != VideoCodec::kH264 && codec != VideoCodec::kHevc) || !IsAnnexB(data, size))
    return false;
  const std::vector<int> types = NalTypes(codec, data, size);
  for (int t : types) {
    // H.264: SEI, delimiter, end of sequence or stream, filler; H.265: the
    // same, 35 to 40.
    const bool aside = codec == VideoCodec::kH264 ? (t == 6 || (t >= 9 && t <= 12))
                                                  : (t >= 35 && t <= 40);
    // One NAL unit outside the list is enough to keep the packet, and that includes parameter
    // sets: H.264 types 7 and 8, H.265 types 32 to 34.
    if (!aside) return false;
  }
  return true;
}

// Turns av_->pkt into a video packet, for filtered and unfiltered streams alike. Next sets
// arrivalUs beforehand and releases the packet afterwards.
bool CameraSource::FinishVideo(CameraPacket* p) {
  AVPacket* pkt = av_->pkt;
  AVStream* st = av_->fmt->streams[av_->videoIndex];
  p->video = true;
  p->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
  p->data.assign(pkt->data, pkt->data + pkt->size);
  // A filter may change the time base, so the times of its packets have to be read in its output
  // base and not in the stream's.
  const AVRational tb = av_->bsf ? av_->bsf->time_base_out : st->time_base;
  p->hasPts = pkt->pts != AV_NOPTS_VALUE || pkt->dts != AV_NOPTS_VALUE;
  p->ptsGuessed = false;
  p->hasDts = pkt->dts != AV_NOPTS_VALUE;
  // Each time stands in for the other when one is missing; with neither, both end up 0 and hasPts
  // is false. A pts of 180000 in a 1/90000 base becomes 2000000 us.
  const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  const std::int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  p->ptsUs = p->hasPts ? av_rescale_q(pts, tb, kMicros) : 0;
  p->dtsUs = p->hasPts ? av_rescale_q(dts, tb, kMicros) : 0;
  p->durationUs = 0;
  // Zero means the size is not known; only key frames are looked at.
  p->width = p->height = 0;
  // Done before the parser runs, so that a key frame that came without parameter sets already has
  // the known ones in front when its size is read from them.
  if (sets_) sets_->Apply(p->key, &p->data);
  if (p->key) {
    if (video_.codec == VideoCodec::kMjpeg) {
      JpegSize(p->data, &p->width, &p->height);
    } else if (av_->parser && av_->parserCtx) {
      std::uint8_t* out = nullptr;
      int outSize = 0;
      av_parser_parse2(av_->parser, av_->parserCtx, &out, &outSize, p->data.data(),
                       static_cast<int>(p->data.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (av_->parser->width > 0 && av_->parser->height > 0) {
        p->width = av_->parser->width;
        p->height = av_->parser->height;
      }
    }
  }
  return true;
}

// Each turn of the loop empties the filter first, then reads one packet. Packets that yield
// nothing go round again, and every path releases pkt before it is reused.
CameraSource::Result CameraSource::Next(CameraPacket* p, std::string* error) {
  SinkScope scope(sink_.get());
  if (!av_ || !av_->fmt) {
    *error = "not open";
    return Result::kFailed;
  }
  AVPacket* pkt = av_->pkt;
  for (;;) {
    if (stop_.load()) return Result::kStopped;
    // Packets the bitstream filter still holds come first.
    if (av_->bsf) {
      int rc = av_bsf_receive_packet(av_->bsf, pkt);
      if (rc == 0) {
        if (HoldsNoPicture(video_.codec, pkt->data, static_cast<std::size_t>(pkt->size))) {
          av_packet_unref(pkt);
          continue;
        }
        p->arrivalUs = WallUs();
        FinishVideo(p);
        av_packet_unref(pkt);
        return Result::kPacket;
      }
      // AVERROR_EOF comes after draining. EAGAIN only means that the filter wants more input, so
      // control falls through to the read.
      if (rc == AVERROR_EOF) return Result::kEnd;
      if (rc != AVERROR(EAGAIN)) {
        *error = AvError(rc);
        return Result::kFailed;
      }
      if (av_->drainingBsf) return Result::kEnd;
    }
    // Renewed for each read, but every packet counts: audio that keeps coming also keeps a source
    // from being reported as stalled.
    Arm(timeout_);
    int rc = av_read_frame(av_->fmt, pkt);
    const std::int64_t arrival = WallUs();
    if (rc < 0) {
      // The flags come before the error code, because an interrupted read can end in any of
      // several codes.
      if (stop_.load()) return Result::kStopped;
      if (timedOut_.load()) {
        *error = "no packet for " + std::to_string(static_cast<int>(timeout_ + 0.5)) + " s";
        return Result::kStalled;
      }
      // An error with the byte stream at its end counts as a normal end, not as a failure.
      if (rc == AVERROR_EOF || avio_feof(av_->fmt->pb)) {
        if (av_->bsf && !av_->drainingBsf) {
          av_->drainingBsf = true;
          // A null packet tells the filter that the input is over; the loop then collects what it
          // still holds before reporting the end.
          av_bsf_send_packet(av_->bsf, nullptr);
          continue;
        }
        return Result::kEnd;
      }
      *error = AvError(rc);
      return Result::kFailed;
    }
    if (stop_.load() || timedOut_.load()) {
      // The read was cut short: libavformat then flushes its parsers, and
      // what it hands over is the part of an access unit that had come in
      // (a few bytes, no picture), not a packet the camera sent.
      av_packet_unref(pkt);
      if (stop_.load()) return Result::kStopped;
      *error = "no packet for " + std::to_string(static_cast<int>(timeout_ + 0.5)) + " s";
      return Result::kStalled;
    }
    if (pkt->stream_index == av_->videoIndex) {
      if (av_->bsf) {
        // On success the filter takes over the packet's data and leaves pkt blank, ready to
        // receive the output. On failure it still belongs to this function and must be released.
        if (int s = av_bsf_send_packet(av_->bsf, pkt); s < 0) {
          av_packet_unref(pkt);
          *error = "the bitstream filter refused a packet: " + AvError(s);
          return Result::kFailed;
        }
        continue;  // taken out at the top of the loop
      }
      if (HoldsNoPicture(video_.codec, pkt->data, static_cast<std::size_t>(pkt->size))) {
        av_packet_unref(pkt);
        continue;
      }
      p->arrivalUs = arrival;
      FinishVideo(p);
      av_packet_unref(pkt);
      return Result::kPacket;
    }
    if (pkt->stream_index == av_->audioIndex && pkt->size > 0) {
      AVStream* st = av_->fmt->streams[av_->audioIndex];
      p->video = false;
      // Every audio packet is marked as a key.
      p->key = true;
      std::size_t skip = 0;
      // The header is removed only where the 12 sync bits are found, so a packet that arrives
      // without one is kept whole.
      if (av_->stripAdts && pkt->size >= 7 && pkt->data[0] == 0xFF && (pkt->data[1] & 0xF0) == 0xF0)
        skip = (pkt->data[1] & 1) ? 7 : 9;  // protection_absent: no CRC
      // A packet with nothing behind its header carries no sound and is dropped.
      if (skip >= static_cast<std::size_t>(pkt->size)) {
        av_packet_unref(pkt);
        continue;
      }
      p->data.assign(pkt->data + skip, pkt->data + pkt->size);
      p->hasPts = pkt->pts != AV_NOPTS_VALUE;
      p->ptsGuessed = false;
      p->hasDts = p->hasPts;
      p->ptsUs = p->hasPts ? av_rescale_q(pkt->pts, st->time_base, kMicros) : 0;
      // Audio is not reordered, so decoding and presentation time are the same.
      p->dtsUs = p->ptsUs;
      p->durationUs = pkt->duration > 0 ? av_rescale_q(pkt->duration, st->time_base, kMicros) : 0;
      p->arrivalUs = arrival;
      p->width = p->height = 0;
      av_packet_unref(pkt);
      return Result::kPacket;
    }
    // Packets of other streams, and empty audio packets, end here.
    av_packet_unref(pkt);
  }
}

}  // namespace qelavi
