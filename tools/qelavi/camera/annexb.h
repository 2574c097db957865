// H.264 and H.265 frames as the recording stores them: Annex B (start codes),
// with the parameter sets in front of every key frame, so that a player that
// starts at any key frame of a segment, or a follower that joins a live
// recording there, can decode on its own.
#ifndef QELAVI_CAMERA_ANNEXB_H_
#define QELAVI_CAMERA_ANNEXB_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelavi {

enum class VideoCodec { kH264, kHevc, kMjpeg, kMpeg4 };

// True when the bytes start with a start code (00 00 01 or 00 00 00 01).
bool IsAnnexB(const std::uint8_t* data, std::size_t size);

// The NAL unit types of an Annex B frame, in order (H.264: 5 bits of the
// first byte; H.265: 6 bits).
std::vector<int> NalTypes(VideoCodec codec, const std::uint8_t* data, std::size_t size);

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

#endif  // QELAVI_CAMERA_ANNEXB_H_
