/*
 * Opens an AVI recording, derives muxer tracks from its stream headers and copies a range of its
 * frames, with the audio stored between them, into a Muxer. Opening parses the headers and then
 * builds the wall-clock index from the same reader. TracksOf needs just the parsed file, so a
 * muxer can be created from its result before WriteFrames runs. WriteFrames reads payloads through
 * the reader and takes times from the index, so reader, file and index must belong to the same
 * parse. Audio and video are interleaved by their position in the movi list, not by comparing
 * times.
 */
#include "media/recorded.h"

#include <algorithm>
#include <cstdio>

namespace qelavi::media {

std::unique_ptr<OpenedRecording> OpenedRecording::Open(const std::string& path,
                                                       std::string* error) {
  auto rec = std::make_unique<OpenedRecording>();
  if (!rec->reader.Open(path, error)) return nullptr;
  // Set before Parse, which passes it to ParseAvi and puts it in front of error messages.
  rec->path_ = path;
  if (!rec->Parse(error)) return nullptr;
  return rec;
}

std::unique_ptr<OpenedRecording> OpenedRecording::OpenBeneath(const std::string& root,
                                                              const std::string& relative,
                                                              std::string* error) {
  auto rec = std::make_unique<OpenedRecording>();
  if (!rec->reader.OpenBeneath(root, relative, error)) return nullptr;
  rec->path_ = root + "/" + relative;
  if (!rec->Parse(error)) return nullptr;
  return rec;
}

// Parse is skipped when the refresh fails. Once Parse has got past the kind check, the earlier
// file is gone, so after a failure the recording must not be used as if it still held the old
// parse.
bool OpenedRecording::Reread(std::string* error) {
  return reader.Refresh(error) && Parse(error);
}

bool OpenedRecording::Parse(std::string* error) {
  const std::string& path = path_;
  std::string why;
  if (DetectKind(reader, &why) != FileKind::kAvi) {
    *error = path + ": " + (why.empty() ? "not an AVI recording" : why);
    return false;
  }
  // Starts from an empty file, as the index does below, so a Reread carries nothing over from the
  // earlier parse.
  file = AviFile{};
  if (!ParseAvi(reader, path, &file, error)) {
    *error = path + ": " + *error;
    return false;
  }
  if (file.videoStream < 0) {
    *error = path + ": the recording has no video stream";
    return false;
  }
  index = WallClockIndex{};
  return index.Build(reader, file, error);
}

bool TracksOf(const AviFile& f, VideoTrack* video, std::optional<AudioTrack>* audio,
              std::string* audioNote, std::string* error) {
  audio->reset();
  audioNote->clear();
  if (f.videoStream < 0) {
    *error = f.path + ": the recording has no video stream";
    return false;
  }
  const Stream& v = f.streams[static_cast<std::size_t>(f.videoStream)];
  std::optional<VideoCodec> codec = VideoCodecFromFourCC(v.compression);
  // The handler is asked only when the compression field names no known codec.
  if (!codec) codec = VideoCodecFromFourCC(v.handler);
  if (!codec) {
    *error = f.path + ": video '" + FourCCString(v.compression) +
             "' is none of H.264, H.265, MJPEG or MPEG-4 video";
    return false;
  }
  *video = VideoTrack{};
  video->codec = *codec;
  video->width = v.width;
  // A negative height in a bitmap header marks the row order, not the size: -1080 becomes 1080.
  video->height = v.height < 0 ? -v.height : v.height;
  if (f.audioStream >= 0) {
    const Stream& a = f.streams[static_cast<std::size_t>(f.audioStream)];
    std::optional<AudioCodec> ac = AudioCodecFromFormatTag(a.formatTag);
    // A zero sample rate is refused here also because AudioClock divides by it for AAC. Audio that
    // is refused leaves a note and the video track still succeeds.
    if (!ac || a.samplesPerSec == 0 || a.channels == 0) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%04x", a.formatTag);
      *audioNote = std::string("audio of format ") + tag + " is left out";
    } else {
      AudioTrack t;
      t.codec = *ac;
      t.sampleRate = static_cast<int>(a.samplesPerSec);
      t.channels = a.channels;
      t.bitsPerSample = a.bitsPerSample ? a.bitsPerSample : 16;
      // WAVEFORMATEX is 18 bytes; what follows (cbSize of it) is the
      // codec's configuration, for AAC its AudioSpecificConfig.
      if (a.format.size() > 18 && a.cbSize > 0) {
        // Takes the smaller of the declared size and the bytes present: a 20-byte format with
        // cbSize 5 yields 2 bytes.
        const std::size_t n = std::min<std::size_t>(a.cbSize, a.format.size() - 18);
        t.extradata.assign(a.format.begin() + 18, a.format.begin() + 18 + static_cast<std::ptrdiff_t>(n));
      }
      if (t.codec == AudioCodec::kAac && t.extradata.empty()) {
        *audioNote = "AAC audio without its AudioSpecificConfig is left out";
      } else {
        *audio = t;
      }
    }
  }
  return true;
}

namespace {

// Microseconds of audio before the given chunk of the recording's audio:
// sample counts for PCM and G.711, 1024 samples a chunk for AAC.
struct AudioClock {
  const Stream* s = nullptr;
  // Both counts run from the recording's first audio chunk, not from the range being written. At
  // 16000 bytes a second, 8000 bytes before give 500000 us; for AAC at 48000 Hz, 3 chunks before
  // give 64000 us.
  std::int64_t Offset(std::uint64_t bytesBefore, std::size_t chunksBefore) const {
    if (s->formatTag == 0x00FF)
      return static_cast<std::int64_t>(chunksBefore) * 1024 * 1000000 /
             static_cast<std::int64_t>(s->samplesPerSec);
    const std::uint64_t perSec = s->avgBytesPerSec ? s->avgBytesPerSec
                                                   : std::uint64_t(s->samplesPerSec) * s->blockAlign;
    if (perSec == 0) return 0;
    return static_cast<std::int64_t>(bytesBefore * 1000000 / perSec);
  }
};

}  // namespace

bool WriteFrames(Muxer& mux, OpenedRecording& rec, std::size_t first, std::size_t last,
                 std::string* error) {
  AviFile& f = rec.file;
  if (first > last || last >= f.frames.size()) {
    *error = f.path + ": no frames " + std::to_string(first) + " to " + std::to_string(last);
    return false;
  }
  const bool audio = mux.hasAudio() && f.audioStream >= 0 && !f.audio.empty();
  AudioClock clock;
  std::int64_t audioStartUs = 0;
  if (audio) {
    clock.s = &f.streams[static_cast<std::size_t>(f.audioStream)];
    // The frame stored last before the first audio chunk starts the audio.
    const std::size_t firstAudio = f.audio.front();
    std::size_t before = 0;
    // Ends on the last frame stored ahead of the first audio chunk: with frames at movi 0, 2 and 4
    // and audio first at 3, that is frame 1. Frame 0 stands in when audio comes first.
    for (std::size_t i = 0; i < f.frames.size() && f.frames[i].video < firstAudio; ++i) before = i;
    audioStartUs = rec.index.TimeOf(before);
  }
  // Audio chunks are matched to frames by their place in movi.
  std::size_t a = 0;
  std::uint64_t audioBytes = 0;
  // Passes over chunks without reading them but still counts their bytes, so the first chunk
  // written gets its true offset.
  auto skipAudioBefore = [&](std::size_t moviIndex) {
    while (a < f.audio.size() && f.audio[a] < moviIndex) {
      audioBytes += f.movi[f.audio[a]].size;
      ++a;
    }
  };
  auto writeAudioBefore = [&](std::size_t moviIndex) -> bool {
    while (a < f.audio.size() && f.audio[a] < moviIndex) {
      const Chunk& c = f.movi[f.audio[a]];
      bool ok = false;
      std::vector<std::uint8_t> bytes = rec.reader.ReadBytes(c.PayloadOffset(), c.size, &ok);
      if (!ok) {
        *error = f.path + ": cannot read an audio chunk at " + std::to_string(c.offset) +
                 (rec.reader.failed() ? " (" + rec.reader.failure() + ")" : "");
        return false;
      }
      // The offset uses the counts before this chunk, so both are advanced only after the write.
      if (!mux.WriteAudio(bytes.data(), bytes.size(), audioStartUs + clock.Offset(audioBytes, a),
                          error))
        return false;
      audioBytes += c.size;
      ++a;
    }
    return true;
  };
  if (audio) skipAudioBefore(f.frames[first].video);
  for (std::size_t i = first; i <= last; ++i) {
    const Frame& fr = f.frames[i];
    if (audio && !writeAudioBefore(fr.video)) return false;
    const Chunk& c = f.movi[fr.video];
    // The audio stored ahead of an empty frame has already been written by now.
    if (c.size == 0) continue;
    bool ok = false;
    std::vector<std::uint8_t> bytes = rec.reader.ReadBytes(c.PayloadOffset(), c.size, &ok);
    if (!ok) {
      *error = f.path + ": cannot read frame " + std::to_string(i) +
               (rec.reader.failed() ? " (" + rec.reader.failure() + ")" : "");
      return false;
    }
    if (!mux.WriteVideo(bytes.data(), bytes.size(), rec.index.TimeOf(i),
                        rec.index.frames()[i].ptsOffsetUs, fr.key, error))
      return false;
  }
  // The audio stored after the last frame, up to the next one.
  if (audio) {
    // Stopping at the next frame's position lets a following call that starts at last + 1 skip
    // exactly the audio written here, with no chunk repeated or lost between the two.
    const std::size_t end = last + 1 < f.frames.size() ? f.frames[last + 1].video : f.movi.size();
    if (!writeAudioBefore(end)) return false;
  }
  return true;
}

}  // namespace qelavi::media
