// Containers for recorded frames: the compressed packets of a recording
// (H.264 and H.265 in Annex B, MJPEG, MPEG-4 video; PCM, G.711 and AAC audio)
// copied as they are into MP4, fragmented MP4, Matroska or MPEG-TS, written
// to a file or handed to a write callback piece by piece. Nothing is
// re-encoded.
//
// Typical use, streaming fragmented MP4 to a socket:
//
//   media::VideoTrack v{media::VideoCodec::kH264, 1920, 1080};
//   std::string error;
//   auto mux = media::Muxer::ToSink(
//       [&](const std::uint8_t* p, std::size_t n) { return SendAll(sock, p, n); },
//       media::Container::kFragmentedMp4, v, nullptr, &error);
//   for (each frame from a key frame on)
//     if (!mux->WriteVideo(data, size, wallUs, key, &error)) break;
//   mux->Finish(&error);
//
// The sink receives the container's bytes in order, in pieces of any size;
// with fragmented MP4 the first pieces are the file header (ftyp, an empty
// moov) and each later fragment (moof + mdat) starts at a key frame. The
// muxer flushes after every packet, so a fragment reaches the sink as soon
// as the packet that completes it is written (the next key frame). Live MP4
// is fragmented MP4 with a fragment per frame: each frame reaches the sink
// when the next one is written (its duration is known then), not a whole
// group of pictures later.
#ifndef QELAVI_MEDIA_MUXER_H_
#define QELAVI_MEDIA_MUXER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/video_codec.h"

namespace qelavi::media {

// The codecs are the codec piece's; media names them too for its callers.
using qelavi::VideoCodec;
using qelavi::VideoCodecFromFourCC;
using qelavi::VideoCodecName;
enum class AudioCodec { kPcm, kAlaw, kMulaw, kAac };
enum class Container {
  kMp4,            // plain MP4: index at the end, needs a file
  kFragmentedMp4,  // empty moov, then one moof + mdat per key frame
  kLiveMp4,        // fragmented MP4 of one frame per fragment, for a live viewer
  kMatroska,
  kMpegTs,
};

// The audio codec of a WAVEFORMATEX format tag: 0x0001 PCM, 0x0006 A-law,
// 0x0007 mu-law, 0x00FF AAC.
std::optional<AudioCodec> AudioCodecFromFormatTag(std::uint16_t tag);
// The container a file name asks for: .mp4 and .m4v plain MP4, .mkv
// Matroska, .ts MPEG-TS.
std::optional<Container> ContainerFromPath(const std::string& path);
const char* AudioCodecName(AudioCodec c);

struct VideoTrack {
  VideoCodec codec = VideoCodec::kH264;
  int width = 0;
  int height = 0;
  // Codec configuration: H.264/H.265 parameter sets in Annex B, the MPEG-4
  // headers before the first picture. Empty: taken from the first key frame,
  // which for H.264/H.265 recordings carries its parameter sets.
  std::vector<std::uint8_t> extradata;
};

struct AudioTrack {
  AudioCodec codec = AudioCodec::kPcm;
  int sampleRate = 8000;
  int channels = 1;
  int bitsPerSample = 16;  // PCM: 8 (unsigned) or 16 (signed, little-endian)
  std::vector<std::uint8_t> extradata;  // AAC: the AudioSpecificConfig
};

// Receives the container's bytes. Returns false when the bytes cannot be
// taken (the peer went away); the write that produced them then fails.
using WriteSink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

class Muxer {
 public:
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // A muxer writing to a new file (replaced if it exists). Audio may be
  // null. Audio the container cannot carry is left out: the muxer still
  // opens, and audioLeftOut() says why.
  static std::unique_ptr<Muxer> ToFile(const std::string& path, Container container,
                                       const VideoTrack& video, const AudioTrack* audio,
                                       std::string* error);
  // A muxer writing to a sink. Plain MP4 needs a seekable file and is
  // refused here; fragmented MP4, Matroska and MPEG-TS are written straight
  // through.
  static std::unique_ptr<Muxer> ToSink(WriteSink sink, Container container,
                                       const VideoTrack& video, const AudioTrack* audio,
                                       std::string* error);

  // One compressed video frame as recorded (Annex B for H.264/H.265),
  // decoded and shown at timeUs, microseconds on any clock shared with the
  // audio (the wall clock of the recording, say). The first frame written must be a key frame:
  // frames before it are skipped (no decoder could use them), as are empty
  // frames. The first frame's time becomes time 0 of the output; a frame not
  // later than the one before it is placed one tick after it. False on a
  // write error (the sink refused, the disk is full).
  bool WriteVideo(const std::uint8_t* data, std::size_t size, std::int64_t timeUs, bool key,
                  std::string* error);
  // The same for a frame shown ptsOffsetUs after its decoding time timeUs
  // (a camera's B-frames and the frames they refer to; 0 for the others):
  // frames are written in decoding order, and the container marks when each
  // is shown (composition offsets in MP4). A negative offset is taken as 0.
  bool WriteVideo(const std::uint8_t* data, std::size_t size, std::int64_t timeUs,
                  std::int64_t ptsOffsetUs, bool key, std::string* error);
  // One block of audio as recorded (PCM samples, G.711 bytes, one AAC
  // frame) starting at timeUs. Audio before the first video frame is
  // skipped. Ignored when the muxer has no audio track.
  bool WriteAudio(const std::uint8_t* data, std::size_t size, std::int64_t timeUs,
                  std::string* error);
  // Writes what the container keeps for the end (the index of plain MP4,
  // the cues of Matroska) and flushes. Call once; nothing may follow.
  bool Finish(std::string* error);

  bool hasAudio() const;
  const std::string& audioLeftOut() const;  // empty when audio is carried or none was given
  std::uint64_t videoPackets() const;
  std::uint64_t audioPackets() const;
  std::int64_t firstTimeUs() const;  // time of the first frame written; 0 before it
  std::int64_t lastTimeUs() const;   // time of the last frame written

 private:
  struct State;
  explicit Muxer(std::unique_ptr<State> s);
  static std::unique_ptr<Muxer> Open(const std::string* path, WriteSink sink, Container container,
                                     const VideoTrack& video, const AudioTrack* audio,
                                     std::string* error);
  std::unique_ptr<State> s_;
};

}  // namespace qelavi::media

#endif  // QELAVI_MEDIA_MUXER_H_
