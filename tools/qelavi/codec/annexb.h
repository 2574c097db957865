// H.264 and H.265 frames as the recording stores them: Annex B (start codes),
// with the parameter sets in front of every key frame, so that a player that
// starts at any key frame of a segment, or a follower that joins a live
// recording there, can decode on its own. MPEG-4 Part 2 frames use start
// codes too, and the same walk serves them.
#ifndef QELAVI_CODEC_ANNEXB_H_
#define QELAVI_CODEC_ANNEXB_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/video_codec.h"

namespace qelavi {

// A NAL unit (or MPEG-4 start-code unit) inside an Annex B buffer: where its
// start code begins, where its header byte is, and where it ends.
struct NalUnit {
  std::size_t start;   // first byte of the start code
  std::size_t header;  // first byte after the start code
  std::size_t end;     // one past the unit's last byte
};

// The units of an Annex B buffer, in order. The zero in front of a 3-byte
// start code makes it a 4-byte one and is not part of the unit before.
std::vector<NalUnit> NalUnits(const std::uint8_t* data, std::size_t size);

// True when the bytes start with a start code (00 00 01 or 00 00 00 01).
bool IsAnnexB(const std::uint8_t* data, std::size_t size);

// The NAL unit types of an Annex B frame, in order (H.264: 5 bits of the
// first byte; H.265: 6 bits).
std::vector<int> NalTypes(VideoCodec codec, const std::uint8_t* data, std::size_t size);

// Whether a frame holds a picture a decoder can start from: an IDR picture
// of H.264, an IRAP picture of H.265, an I-VOP of MPEG-4 Part 2 (the first
// VOP of the frame decides); every MJPEG frame.
bool IsKeyFrame(VideoCodec codec, const std::uint8_t* data, std::size_t size);

// The parameter sets of an Annex B frame (H.264 SPS and PPS, H.265 VPS, SPS
// and PPS), each behind a four-byte start code, in the order they appear:
// what a container's codec configuration needs before the first frame.
// Empty when the frame has none, and for MJPEG and MPEG-4.
std::vector<std::uint8_t> CopyParameterSets(VideoCodec codec, const std::uint8_t* data,
                                            std::size_t size);

// MPEG-4 Part 2: the headers (visual object sequence, object, VOL) before
// the frame's first picture (a VOP, start code 00 00 01 B6); empty when the
// frame starts with its picture or holds none.
std::vector<std::uint8_t> Mpeg4Headers(const std::uint8_t* data, std::size_t size);

// Keeps the newest parameter sets seen (from the stream's extradata in
// Annex B form, and from every frame that carries them) and puts them in
// front of a key frame that lacks them. For MPEG-4 Part 2 the "parameter
// sets" are the configuration headers up to the first VOP (VOS/VO/VOL).
class ParameterSets {
 public:
  // extradata: the stream's codec configuration; used when it is Annex B
  // (a length-prefixed avcC/hvcC record is converted by the bitstream filter
  // before frames reach this class, and ignored here).
  ParameterSets(VideoCodec codec, const std::uint8_t* extradata, std::size_t size);
  // Learns from the frame; for a key frame without complete parameter sets,
  // prepends the ones known. Returns true when the frame was changed.
  bool Apply(bool key, std::vector<std::uint8_t>* frame);
  bool known() const { return !sets_.empty(); }

 private:
  bool Complete(const std::vector<int>& types) const;
  void Learn(const std::uint8_t* data, std::size_t size);
  VideoCodec codec_;
  std::vector<std::uint8_t> sets_;  // Annex B, start codes included
};

}  // namespace qelavi

#endif  // QELAVI_CODEC_ANNEXB_H_
