// Camera recordings for tests: a clip encoded by ffmpeg (H.264 or H.265 with
// audio), demuxed with libavformat into the access units a camera sends
// (Annex B, parameter sets before every key frame), and written through the
// library's writer with a time record per frame, as a recorder of that
// camera stores them.
#ifndef QEL_TESTS_MEDIA_TEST_UTIL_H_
#define QEL_TESTS_MEDIA_TEST_UTIL_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "recording/frame_time.h"
#include "support/test_env.h"

namespace mediatest {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
  Bytes data;
  bool key = false;
  // Decoding and presentation time from the clip's start; they differ for
  // B-frames and the frames they refer to.
  std::int64_t dtsUs = 0, ptsUs = 0;
};

struct Clip {
  std::string fourcc;  // "H264", "HEVC" or "FMP4"
  int width = 0, height = 0;
  int rate = 25;
  std::vector<Packet> video;
  std::uint16_t audioTag = 0;  // 0: no audio; 0x0006 A-law, 0x00FF AAC
  int sampleRate = 0, channels = 0;
  Bytes audioConfig;  // AAC AudioSpecificConfig
  std::vector<Bytes> audio;
  std::vector<std::int64_t> audioUs;  // start of each audio packet from 0
};

// Runs a command through the shell and gives its stdout; a test failure
// when it does not exit with `want`.
inline std::string Shell(const std::string& cmd, int want = 0) {
  std::string out;
  EXPECT_EQ(qeltest::RunCommand(cmd, &out, false), want) << cmd << "\n" << out;
  return out;
}

// Size and hash of each video packet as ffmpeg's framemd5 gives them:
// copied, in Annex B (which leaves Annex B input as it is), without the
// parameter sets and access unit delimiters that containers add or move
// (MPEG-TS adds delimiters; a reader of MP4 adds the track's parameter sets
// to its key frames).
// A file that may end in the middle of a packet (a stream cut off) is read
// as far as it goes when `mayBeCut` is set.
inline std::vector<std::string> PacketHashes(const std::string& input, const std::string& codec,
                                             const std::string& format = "", bool mayBeCut = false) {
  const std::string cmd = " " + format + " -i " + qeltest::ShellQuote(input) + " -map 0:v -c copy -bsf:v " +
                          qeltest::ShellQuote(codec + "_mp4toannexb,filter_units=remove_types=" +
                                              (codec == "hevc" ? "32|33|34|35" : "7|8|9")) +
                          " -f framemd5 -";
  std::string out;
  if (mayBeCut)
    qeltest::RunCommand("ffmpeg -nostdin -v quiet" + cmd, &out, false);
  else
    out = Shell("ffmpeg -nostdin -v error" + cmd);
  std::vector<std::string> hashes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // "stream, dts, pts, duration, size, hash[, side data]"
    std::vector<std::string> cols;
    std::istringstream ls(line);
    for (std::string col; std::getline(ls, col, ',');) cols.push_back(col);
    if (cols.size() >= 6) hashes.push_back(cols[4] + cols[5]);
  }
  return hashes;
}

// ffmpeg's test source encoded as `vcodec` (libx264 or libx265) with a key
// frame every `gop` frames and no B-frames, and a tone
// as `acodec` (pcm_alaw, aac, or empty for none), into a Matroska file.
inline bool EncodeClip(const std::string& path, const std::string& vcodec, double seconds, int rate,
                       int gop, const std::string& size, const std::string& acodec,
                       const std::string& extra = "") {
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=" + std::to_string(rate) + " ";
  if (!acodec.empty()) cmd += "-f lavfi -i sine=frequency=440:sample_rate=8000 ";
  cmd += "-t " + std::to_string(seconds) + " -map 0:v ";
  if (!acodec.empty()) cmd += "-map 1:a -c:a " + acodec + " -ar 8000 -ac 1 ";
  cmd += "-c:v " + vcodec + " -pix_fmt yuv420p -bf 0 -g " + std::to_string(gop) +
         " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 ";
  if (vcodec == "libx265") cmd += "-x265-params log-level=error:bframes=0:keyint=" + std::to_string(gop) + " ";
  cmd += extra + " " + qeltest::ShellQuote(path);
  std::string out;
  return qeltest::RunCommand(cmd, &out) == 0;
}

// The clip's packets: H.264 and H.265 converted to Annex B with the
// parameter sets before every key frame, MPEG-4 video as stored, audio as
// stored.
inline bool DemuxClip(const std::string& path, Clip* clip) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
  int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVBSFContext* bsf = nullptr;
  if (ok && vi >= 0) {
    AVStream* vs = fmt->streams[vi];
    const bool hevc = vs->codecpar->codec_id == AV_CODEC_ID_HEVC;
    const bool mpeg4 = vs->codecpar->codec_id == AV_CODEC_ID_MPEG4;
    clip->fourcc = hevc ? "HEVC" : mpeg4 ? "FMP4" : "H264";
    clip->width = vs->codecpar->width;
    clip->height = vs->codecpar->height;
    const AVBitStreamFilter* f =
        av_bsf_get_by_name(hevc ? "hevc_mp4toannexb" : mpeg4 ? "null" : "h264_mp4toannexb");
    ok = f && av_bsf_alloc(f, &bsf) >= 0 && avcodec_parameters_copy(bsf->par_in, vs->codecpar) >= 0;
    if (ok) {
      bsf->time_base_in = vs->time_base;
      ok = av_bsf_init(bsf) >= 0;
    }
  } else {
    ok = false;
  }
  AVStream* as = ai >= 0 ? fmt->streams[ai] : nullptr;
  if (ok && as) {
    clip->audioTag = as->codecpar->codec_id == AV_CODEC_ID_AAC ? 0x00FF
                     : as->codecpar->codec_id == AV_CODEC_ID_PCM_ALAW ? 0x0006 : 0x0001;
    clip->sampleRate = as->codecpar->sample_rate;
    clip->channels = as->codecpar->ch_layout.nb_channels;
    clip->audioConfig.assign(as->codecpar->extradata,
                             as->codecpar->extradata + as->codecpar->extradata_size);
  }
  AVPacket* pkt = av_packet_alloc();
  std::int64_t videoOrigin = 0;
  while (ok && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi) {
      ok = av_bsf_send_packet(bsf, pkt) >= 0;
      while (ok && av_bsf_receive_packet(bsf, pkt) >= 0) {
        const AVRational tb = fmt->streams[vi]->time_base;
        const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        const std::int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pts;
        if (clip->video.empty()) videoOrigin = dts;
        clip->video.push_back(Packet{Bytes(pkt->data, pkt->data + pkt->size),
                                     (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                                     av_rescale_q(dts - videoOrigin, tb, AVRational{1, 1000000}),
                                     av_rescale_q(pts - videoOrigin, tb, AVRational{1, 1000000})});
        av_packet_unref(pkt);
      }
    } else if (as && pkt->stream_index == ai) {
      clip->audio.emplace_back(pkt->data, pkt->data + pkt->size);
      clip->audioUs.push_back(av_rescale_q(pkt->pts - (as->start_time == AV_NOPTS_VALUE ? 0 : as->start_time),
                                           as->time_base, AVRational{1, 1000000}));
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_bsf_free(&bsf);
  avformat_close_input(&fmt);
  return ok && !clip->video.empty();
}

struct RecordingPlan {
  std::size_t first = 0, count = 0;  // frames of the clip
  std::int64_t startWallUs = 0;      // capture time of its first frame
  std::vector<std::size_t> gaps;     // clip frames (absolute) written as zero-length gap frames
  int camera = -1;
};

// Writes clip frames [first, first + count) through the writer, frame i at
// startWallUs + (i - first) frame intervals (with its presentation offset
// when the clip has B-frames), and each audio packet after the last frame
// captured at or before it.
inline bool WriteRecording(const std::string& path, const Clip& clip, const RecordingPlan& plan) {
  CQelEditAVI2* w = QelEA_Create();
  if (!w || !w->Init()) return false;
  if (plan.camera >= 0)
    static_cast<CQelEditAVI2Ex*>(w)->ExCommand(QEA_EXCMD_SET_CAMERA, plan.camera, nullptr, 0);
  bool ok = w->OpenFile(path.c_str(), false, false);
  const std::int64_t interval = 1000000 / clip.rate;
  Bytes wfx;
  DWORD flags = 0;
  if (clip.audioTag) {
    flags |= QEA_FLAG_AUDIO;
    wfx.assign(18 + clip.audioConfig.size(), 0);
    const int bits = clip.audioTag == 0x00FF ? 16 : 8;
    qel::PutLE16(wfx.data(), clip.audioTag);
    qel::PutLE16(wfx.data() + 2, static_cast<std::uint16_t>(clip.channels));
    qel::PutLE32(wfx.data() + 4, static_cast<std::uint32_t>(clip.sampleRate));
    qel::PutLE32(wfx.data() + 8, clip.audioTag == 0x00FF ? 2000u : static_cast<std::uint32_t>(clip.sampleRate * clip.channels));
    qel::PutLE16(wfx.data() + 12, clip.audioTag == 0x00FF ? 1 : static_cast<std::uint16_t>(clip.channels));
    qel::PutLE16(wfx.data() + 14, static_cast<std::uint16_t>(clip.audioTag == 0x00FF ? 0 : bits));
    qel::PutLE16(wfx.data() + 16, static_cast<std::uint16_t>(clip.audioConfig.size()));
    std::memcpy(wfx.data() + 18, clip.audioConfig.data(), clip.audioConfig.size());
  }
  const std::uint32_t fourcc = qel::MakeFourCC(clip.fourcc[0], clip.fourcc[1], clip.fourcc[2], clip.fourcc[3]);
  ok = ok && w->SetFormat(clip.width, clip.height, static_cast<LONG>(fourcc), 1000,
                          static_cast<DWORD>(clip.rate * 1000), flags,
                          wfx.empty() ? nullptr : wfx.data(), nullptr, nullptr);
  std::size_t a = 0;
  const std::int64_t clipStartUs = static_cast<std::int64_t>(plan.first) * interval;
  while (a < clip.audioUs.size() && clip.audioUs[a] < clipStartUs) ++a;
  for (std::size_t i = plan.first; ok && i < plan.first + plan.count && i < clip.video.size(); ++i) {
    qelavi::FrameTime t;
    t.wallUs = plan.startWallUs + static_cast<std::int64_t>(i - plan.first) * interval;
    t.ptsUs = static_cast<std::int64_t>(i) * interval;
    t.sequence = static_cast<std::uint32_t>(i);
    bool gap = false;
    for (std::size_t g : plan.gaps) gap = gap || g == i;
    if (gap) t.flags = qelavi::kFrameTimeGap;
    // B-frames and the frames they refer to are shown after they are
    // decoded.
    if (!gap) t.ptsOffsetUs = clip.video[i].ptsUs - clip.video[i].dtsUs;
    std::uint8_t rec[qelavi::kFrameTimeMaxSize];
    const std::size_t recSize = qelavi::EncodeFrameTimeWithOffset(t, rec);
    Bytes v = gap ? Bytes{} : clip.video[i].data;
    ok = w->WriteData(!gap && clip.video[i].key, v.data(), static_cast<LONG>(v.size()), rec,
                      static_cast<LONG>(recSize));
    const std::int64_t clipUs = static_cast<std::int64_t>(i) * interval;
    while (ok && clip.audioTag && a < clip.audio.size() && clip.audioUs[a] <= clipUs) {
      Bytes b = clip.audio[a++];
      ok = w->WriteAudioData(b.data(), static_cast<LONG>(b.size()));
    }
  }
  w->CloseFile();
  w->Release();
  QelEA_Release(w);
  return ok;
}

}  // namespace mediatest

#endif  // QEL_TESTS_MEDIA_TEST_UTIL_H_
