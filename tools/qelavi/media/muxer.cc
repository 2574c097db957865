/*
 * Packs already encoded video and audio into MP4, Matroska or MPEG-TS with libavformat, writing to
 * a file or to a caller's sink. ToFile and ToSink both go through Open, which sets up streams and
 * output, but the header waits for the first key frame, since that frame sets the time origin and
 * may supply the codec headers. From then on WriteVideo and WriteAudio pass through State::Write,
 * which converts microseconds to stream ticks and keeps them rising. Finish writes the trailer and
 * has to be called once at the end, as destroying the muxer only releases what it holds. A refusal
 * by the sink is remembered in State and fails later writes.
 */
#include "media/muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

#include "codec/annexb.h"
#include "media/av_util.h"

namespace qelavi::media {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int kSinkBufferSize = 64 * 1024;

// 8-bit PCM is unsigned; any other width is taken as signed 16-bit, low byte first.
AVCodecID AudioId(const AudioTrack& a) {
  switch (a.codec) {
    case AudioCodec::kPcm: return a.bitsPerSample == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
    case AudioCodec::kAlaw: return AV_CODEC_ID_PCM_ALAW;
    case AudioCodec::kMulaw: return AV_CODEC_ID_PCM_MULAW;
    case AudioCodec::kAac: return AV_CODEC_ID_AAC;
  }
  return AV_CODEC_ID_NONE;
}

// The three MP4 kinds share one libavformat muxer and differ only in the movflags that WriteHeader
// sets.
const char* FormatName(Container c) {
  switch (c) {
    case Container::kMp4:
    case Container::kFragmentedMp4:
    case Container::kLiveMp4: return "mp4";
    case Container::kMatroska: return "matroska";
    case Container::kMpegTs: return "mpegts";
  }
  return "mp4";
}

// Matroska takes any audio through its WAVEFORMATEX mapping; MPEG-TS takes
// AAC (the muxer adds the ADTS headers); MP4 what its tables list.
bool CarriesAudio(Container c, const AVOutputFormat* of, AVCodecID id) {
  if (c == Container::kMpegTs) return id == AV_CODEC_ID_AAC;
  // The query returns 1 for yes, 0 for no and a negative value when the muxer cannot tell.
  // Comparing with 1 treats the last as no.
  if (c == Container::kMatroska) return avformat_query_codec(of, id, FF_COMPLIANCE_UNOFFICIAL) == 1;
  return avformat_query_codec(of, id, FF_COMPLIANCE_NORMAL) == 1;
}

// An empty write succeeds without calling the sink.
bool WriteToSink(const WriteSink& sink, const std::uint8_t* buf, int size) {
  return size <= 0 || sink(buf, static_cast<std::size_t>(size));
}

}  // namespace

// A tag without a case, such as 0x0011 for IMA ADPCM, has no codec here, and the caller has to
// handle the empty result.
std::optional<AudioCodec> AudioCodecFromFormatTag(std::uint16_t tag) {
  switch (tag) {
    case 0x0001: return AudioCodec::kPcm;
    case 0x0006: return AudioCodec::kAlaw;
    case 0x0007: return AudioCodec::kMulaw;
    case 0x00FF: return AudioCodec::kAac;
    default: return std::nullopt;
  }
}

std::optional<Container> ContainerFromPath(const std::string& path) {
  // The path is lowered character by character, so "CAM.MP4" matches, but the ending passed in
  // must already be in lower case.
  auto ends = [&](const char* e) {
    const std::size_t n = std::strlen(e);
    if (path.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != e[i]) return false;
    return true;
  };
  // An .mp4 path always means plain MP4; the fragmented and live kinds cannot be chosen by name.
  if (ends(".mp4") || ends(".m4v")) return Container::kMp4;
  if (ends(".mkv")) return Container::kMatroska;
  if (ends(".ts")) return Container::kMpegTs;
  return std::nullopt;
}

const char* AudioCodecName(AudioCodec c) {
  switch (c) {
    case AudioCodec::kPcm: return "PCM";
    case AudioCodec::kAlaw: return "G.711 A-law";
    case AudioCodec::kMulaw: return "G.711 mu-law";
    case AudioCodec::kAac: return "AAC";
  }
  return "audio";
}

// Owns the libav objects of one output. The two streams belong to the format context and are not
// freed separately. In sink mode the I/O context keeps a pointer to this object, so it must stay
// at one address.
struct Muxer::State {
  Container container = Container::kMp4;
  VideoTrack video;
  std::optional<AudioTrack> audio;
  std::string audioLeftOut;
  WriteSink sink;
  bool toSink = false;
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;  // sink mode: ours; file mode: the format context's
  AVStream* vs = nullptr;
  AVStream* as = nullptr;
  AVPacket* pkt = nullptr;
  bool headerWritten = false;
  bool finished = false;
  bool sinkFailed = false;
  // The time of the first key frame written, subtracted from all times so that the output starts
  // at zero.
  std::int64_t originUs = 0;
  std::int64_t lastVideoTs = AV_NOPTS_VALUE;  // in the stream's time base, after the header
  std::int64_t lastAudioTs = AV_NOPTS_VALUE;
  std::int64_t firstUs = 0, lastUs = 0;
  std::uint64_t videoPackets = 0, audioPackets = 0;

  // Also runs when Open gives up halfway, hence the null tests. A file is closed before the
  // context that points to it is freed. In sink mode the buffer is freed through io->buffer,
  // because libavformat may have replaced the one it was given.
  ~State() {
    if (fmt) {
      if (!toSink && fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    av_packet_free(&pkt);
  }

  // Called by libavformat when its buffer is to be emptied. After the first refusal the sink is
  // not called again, and the flag lets the callers report that instead of the bare error code.
  static int SinkWrite(void* opaque, std::uint8_t* buf, int size) {
    auto* s = static_cast<State*>(opaque);
    if (s->sinkFailed || !WriteToSink(s->sink, buf, size)) {
      s->sinkFailed = true;
      return AVERROR(EPIPE);
    }
    return size;
  }

  bool WriteHeader(std::string* error) {
    AVCodecParameters* p = vs->codecpar;
    if (!video.extradata.empty()) {
      // libavformat frees this memory with the stream, so it has to come from av_mallocz and
      // cannot point into the vector. The zeroed padding is what libav's readers may read past the
      // end.
      p->extradata = static_cast<std::uint8_t*>(
          av_mallocz(video.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!p->extradata) {
        *error = "out of memory";
        return false;
      }
      std::memcpy(p->extradata, video.extradata.data(), video.extradata.size());
      p->extradata_size = static_cast<int>(video.extradata.size());
    }
    AVDictionary* opts = nullptr;
    // Both fragmented kinds write an empty moov at the start, so the muxer need not seek back. The
    // first starts a fragment at each key frame; the live one makes a fragment of every frame,
    // which costs some bytes but lets a player show it at once.
    if (container == Container::kFragmentedMp4)
      av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    if (container == Container::kLiveMp4)
      av_dict_set(&opts, "movflags", "frag_every_frame+empty_moov+default_base_moof", 0);
    if (container == Container::kMpegTs) av_dict_set(&opts, "mpegts_flags", "resend_headers", 0);
    const int r = avformat_write_header(fmt, &opts);
    // The muxer takes out the options it uses and leaves the rest, so the dictionary is freed on
    // success and failure alike.
    av_dict_free(&opts);
    if (r < 0) {
      *error = sinkFailed ? "the output refused the data" : "cannot start the " +
                                                                std::string(FormatName(container)) +
                                                                " output: " + AvError(r);
      return false;
    }
    headerWritten = true;
    return true;
  }

  // The common path for video and audio; last is the previous timestamp of that stream and is
  // updated here. The header must have been written, because the muxer may change a stream's time
  // base while writing it.
  bool Write(AVStream* st, const std::uint8_t* data, std::size_t size, std::int64_t timeUs,
             std::int64_t ptsOffsetUs, bool key, std::int64_t* last, std::string* error) {
    av_packet_unref(pkt);
    if (av_new_packet(pkt, static_cast<int>(size)) < 0) {
      *error = "out of memory";
      return false;
    }
    std::memcpy(pkt->data, data, size);
    // At 90 kHz, 40000 microseconds after the origin become 3600 ticks.
    std::int64_t ts = av_rescale_q(timeUs - originUs, kMicroseconds, st->time_base);
    // The muxer refuses timestamps that do not rise. Two Matroska frames 0.3 ms apart can round to
    // the same millisecond; the second then moves one tick later.
    if (*last != AV_NOPTS_VALUE && ts <= *last) ts = *last + 1;
    *last = ts;
    // dts follows the recorded order. A frame shown later than it is decoded brings an offset, and
    // its pts is kept from falling below dts, which would make the packet invalid.
    pkt->dts = ts;
    // Rounded from the presentation time itself, so that the offset between
    // two frames' presentation times comes out as it was recorded.
    pkt->pts = ptsOffsetUs > 0
                   ? std::max(ts, av_rescale_q(timeUs + ptsOffsetUs - originUs, kMicroseconds, st->time_base))
                   : ts;
    pkt->stream_index = st->index;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    // This call takes over the packet's data and leaves the packet blank for the next use, also on
    // failure. It may hold packets back to interleave the streams by time.
    const int r = av_interleaved_write_frame(fmt, pkt);
    if (r < 0) {
      *error = sinkFailed ? "the output refused the data" : "cannot write a packet: " + AvError(r);
      return false;
    }
    if (toSink) {
      // Without the flush the bytes would wait until the buffer is full, and a live viewer with
      // them. It also brings out a refusal by the sink now instead of some packets later.
      avio_flush(fmt->pb);
      if (sinkFailed) {
        *error = "the output refused the data";
        return false;
      }
    }
    return true;
  }
};

Muxer::Muxer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Muxer::~Muxer() = default;

std::unique_ptr<Muxer> Muxer::ToFile(const std::string& path, Container container,
                                     const VideoTrack& video, const AudioTrack* audio,
                                     std::string* error) {
  return Open(&path, nullptr, container, video, audio, error);
}

std::unique_ptr<Muxer> Muxer::ToSink(WriteSink sink, Container container, const VideoTrack& video,
                                     const AudioTrack* audio, std::string* error) {
  if (container == Container::kMp4) {
    *error = "plain MP4 needs a seekable file; stream fragmented MP4 instead";
    return nullptr;
  }
  if (!sink) {
    *error = "no sink to write to";
    return nullptr;
  }
  return Open(nullptr, std::move(sink), container, video, audio, error);
}

// A null path selects sink mode. On an early return the State goes out of scope and its destructor
// releases whatever was set up by then.
std::unique_ptr<Muxer> Muxer::Open(const std::string* path, WriteSink sink, Container container,
                                   const VideoTrack& video, const AudioTrack* audio,
                                   std::string* error) {
  QuietLibav();
  auto s = std::make_unique<State>();
  s->container = container;
  s->video = video;
  s->toSink = path == nullptr;
  s->sink = std::move(sink);
  s->pkt = av_packet_alloc();
  if (!s->pkt) {
    *error = "out of memory";
    return nullptr;
  }
  const AVOutputFormat* of = av_guess_format(FormatName(container), nullptr, nullptr);
  if (!of || avformat_alloc_output_context2(&s->fmt, of, nullptr, path ? path->c_str() : nullptr) < 0) {
    *error = std::string("no ") + FormatName(container) + " muxer in this libavformat";
    return nullptr;
  }
  // Keeps library versions and similar varying data out of the output, so that equal input gives
  // equal bytes.
  s->fmt->flags |= AVFMT_FLAG_BITEXACT;

  s->vs = avformat_new_stream(s->fmt, nullptr);
  if (!s->vs) {
    *error = "out of memory";
    return nullptr;
  }
  AVCodecParameters* vp = s->vs->codecpar;
  vp->codec_type = AVMEDIA_TYPE_VIDEO;
  vp->codec_id = VideoCodecId(video.codec);
  vp->width = video.width;
  vp->height = video.height;
  // Zero lets the muxer choose the tag that fits its container.
  vp->codec_tag = 0;
  // Timestamps come in microseconds; MP4 tracks get the usual 90 kHz.
  s->vs->time_base = container == Container::kMatroska ? AVRational{1, 1000} : AVRational{1, 90000};

  if (audio) {
    const AVCodecID id = AudioId(*audio);
    // Audio that does not fit is no error: the output goes on with video alone, the reason is kept
    // for audioLeftOut, and WriteAudio then passes over every block.
    if (!CarriesAudio(container, of, id)) {
      s->audioLeftOut = std::string(AudioCodecName(audio->codec)) + " audio cannot go into " +
                        (container == Container::kMpegTs ? "MPEG-TS" : container == Container::kMatroska ? "Matroska" : "MP4");
    } else {
      s->audio = *audio;
      s->as = avformat_new_stream(s->fmt, nullptr);
      if (!s->as) {
        *error = "out of memory";
        return nullptr;
      }
      AVCodecParameters* ap = s->as->codecpar;
      ap->codec_type = AVMEDIA_TYPE_AUDIO;
      ap->codec_id = id;
      ap->sample_rate = audio->sampleRate;
      av_channel_layout_default(&ap->ch_layout, audio->channels);
      if (audio->codec == AudioCodec::kPcm) ap->bits_per_coded_sample = audio->bitsPerSample;
      if (audio->codec == AudioCodec::kAlaw || audio->codec == AudioCodec::kMulaw)
        ap->bits_per_coded_sample = 8;
      ap->codec_tag = 0;
      if (audio->codec == AudioCodec::kAac) ap->frame_size = 1024;
      if (!audio->extradata.empty()) {
        ap->extradata = static_cast<std::uint8_t*>(
            av_mallocz(audio->extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ap->extradata) {
          *error = "out of memory";
          return nullptr;
        }
        std::memcpy(ap->extradata, audio->extradata.data(), audio->extradata.size());
        ap->extradata_size = static_cast<int>(audio->extradata.size());
      }
      // One tick is one sample, so audio times lose nothing beyond the microsecond input. The
      // fallback avoids a zero denominator.
      s->as->time_base = AVRational{1, audio->sampleRate > 0 ? audio->sampleRate : 90000};
    }
  }

  if (path) {
    // The file is opened last, so a setup that fails earlier neither creates it nor empties an
    // existing one.
    const int r = avio_open(&s->fmt->pb, path->c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
      *error = "cannot write " + *path + ": " + AvError(r);
      return nullptr;
    }
  } else {
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kSinkBufferSize));
    if (!buf) {
      *error = "out of memory";
      return nullptr;
    }
    // The State is handed to SinkWrite as its opaque pointer. Moving the unique_ptr into the Muxer
    // below does not move the object, so the pointer stays valid.
    s->io = avio_alloc_context(buf, kSinkBufferSize, 1, s.get(), nullptr, &State::SinkWrite, nullptr);
    if (!s->io) {
      // No context owns the buffer yet, so the destructor would not find it.
      av_free(buf);
      *error = "out of memory";
      return nullptr;
    }
    // Tells the muxer that it cannot go back to fill in sizes.
    s->io->seekable = 0;
    s->fmt->pb = s->io;
    s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  return std::unique_ptr<Muxer>(new Muxer(std::move(s)));
}

bool Muxer::WriteVideo(const std::uint8_t* data, std::size_t size, std::int64_t timeUs, bool key,
                       std::string* error) {
  return WriteVideo(data, size, timeUs, 0, key, error);
}

bool Muxer::WriteVideo(const std::uint8_t* data, std::size_t size, std::int64_t timeUs,
                       std::int64_t ptsOffsetUs, bool key, std::string* error) {
  State& s = *s_;
  if (s.finished) {
    *error = "the output is finished";
    return false;
  }
  if (!data || size == 0) return true;
  // libavcodec takes an int size and adds padding to it, so both must fit.
  if (size > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    *error = "a frame of " + std::to_string(size) + " bytes is too large";
    return false;
  }
  if (!s.headerWritten) {
    // Frames before the first key frame cannot be decoded; they are dropped and still reported as
    // success.
    if (!key) return true;
    // Extradata given by the caller wins. Otherwise the headers are copied out of this key frame,
    // which is why the output header could not be written in Open. Motion JPEG needs none.
    if (s.video.extradata.empty()) {
      if (s.video.codec == VideoCodec::kH264 || s.video.codec == VideoCodec::kHevc)
        s.video.extradata = CopyParameterSets(s.video.codec, data, size);
      else if (s.video.codec == VideoCodec::kMpeg4)
        s.video.extradata = Mpeg4Headers(data, size);
    }
    s.originUs = timeUs;
    s.firstUs = timeUs;
    if (!s.WriteHeader(error)) return false;
  }
  if (!s.Write(s.vs, data, size, timeUs, ptsOffsetUs, key, &s.lastVideoTs, error)) return false;
  s.lastUs = timeUs;
  ++s.videoPackets;
  return true;
}

bool Muxer::WriteAudio(const std::uint8_t* data, std::size_t size, std::int64_t timeUs,
                       std::string* error) {
  State& s = *s_;
  if (s.finished) {
    *error = "the output is finished";
    return false;
  }
  // Audio from before the first video frame would get a negative time, so it is dropped, as is
  // audio that has no stream to go to.
  if (!s.as || !s.headerWritten || !data || size == 0 || timeUs < s.originUs) return true;
  if (size > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    *error = "an audio block of " + std::to_string(size) + " bytes is too large";
    return false;
  }
  if (!s.Write(s.as, data, size, timeUs, 0, true, &s.lastAudioTs, error)) return false;
  ++s.audioPackets;
  return true;
}

// The flag is set before the work, so a second call returns true without doing anything; the
// result of the first call is the one that counts.
bool Muxer::Finish(std::string* error) {
  State& s = *s_;
  if (s.finished) return true;
  s.finished = true;
  if (!s.headerWritten) {
    *error = "no key frame was written";
    return false;
  }
  const int r = av_write_trailer(s.fmt);
  if (r < 0 || s.sinkFailed) {
    *error = s.sinkFailed ? "the output refused the data" : "cannot finish the output: " + AvError(r);
    return false;
  }
  if (s.toSink) {
    avio_flush(s.fmt->pb);
  } else if (s.fmt->pb) {
    // Write errors are kept in the I/O context and may not show in the trailer's result, so they
    // are checked before closing.
    if (s.fmt->pb->error < 0) {
      *error = "cannot write the output: " + AvError(s.fmt->pb->error);
      return false;
    }
    // Closing writes out what is still buffered and can fail by itself. It also clears the
    // pointer, so the destructor does not close the file again.
    const int c = avio_closep(&s.fmt->pb);
    if (c < 0) {
      *error = "cannot close the output: " + AvError(c);
      return false;
    }
  }
  if (s.sinkFailed) {
    *error = "the output refused the data";
    return false;
  }
  return true;
}

bool Muxer::hasAudio() const { return s_->as != nullptr; }
const std::string& Muxer::audioLeftOut() const { return s_->audioLeftOut; }
std::uint64_t Muxer::videoPackets() const { return s_->videoPackets; }
std::uint64_t Muxer::audioPackets() const { return s_->audioPackets; }
// Both times are those of video frames on the recording's own clock, and stay 0 until a key frame
// has arrived. Audio does not move them.
std::int64_t Muxer::firstTimeUs() const { return s_->firstUs; }
std::int64_t Muxer::lastTimeUs() const { return s_->lastUs; }

}  // namespace qelavi::media
