// info and verify: what a recording holds, and whether it is what it claims.
#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <memory>

#include "recording/avi_file.h"
#include "recording/wall_index.h"
#include "support/file_ops.h"
#include "support/messages.h"
#include "tool.h"

namespace qelavi {

namespace {

using nlohmann::json;

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The last return covers a value outside the enumeration and gives the same word as kOther.
std::string StreamKindName(StreamKind k) {
  switch (k) {
    case StreamKind::kVideo: return "video";
    case StreamKind::kPrivateData: return "private-data";
    case StreamKind::kAudio: return "audio";
    case StreamKind::kGps: return "gps";
    case StreamKind::kOther: return "other";
  }
  return "other";
}

// Serves both the AVI streams and the WAV header. A tag without a case keeps its number in four
// hex digits, so 0x0055 reads "format 0x0055" and nothing is hidden from the user.
std::string AudioFormatName(std::uint16_t tag) {
  switch (tag) {
    case 0x0001: return "PCM";
    case 0x0006: return "G.711 A-law";
    case 0x0007: return "G.711 mu-law";
    case 0x0011: return "IMA ADPCM";
    case 0x00FF: return "AAC";
    case 0x4151: return "private block format 0x4151";
    default: {
      char b[24];
      std::snprintf(b, sizeof b, "format 0x%04x", tag);
      return b;
    }
  }
}

// Scale over rate is the time of one frame, so 250 frames at scale 1, rate 25 last 10 seconds. The
// count is that of the frames found, not the total the header declares. Stream 0 is read without a
// check: the file must have been parsed and hold at least one stream, with the video first.
double VideoSeconds(const AviFile& f) {
  const Stream& v = f.streams[0];
  if (v.rate == 0) return 0;
  return static_cast<double>(f.frames.size()) * v.scale / v.rate;
}

// The recording's audio stream header declares a constant byte rate, which
// AAC does not have; each AAC chunk of a camera recording holds one frame of
// 1024 samples, so its length follows from the chunk count.
double AudioSeconds(const AviFile& f, const Stream& a) {
  // For AAC, 500 chunks at 16000 Hz give 500 * 1024 / 16000 = 32 seconds. For the other formats
  // the byte count is divided by the declared byte rate: 80000 bytes at 8000 a second are 10
  // seconds. A zero rate gives 0 instead of a division by zero.
  if (a.formatTag == 0x00FF)
    return a.samplesPerSec ? static_cast<double>(f.audio.size()) * 1024 / a.samplesPerSec : 0;
  return a.avgBytesPerSec ? static_cast<double>(f.audioBytes) / a.avgBytesPerSec : 0;
}

// The inverse of the frame time in VideoSeconds: rate 30000 with scale 1001 is about 29.97 frames
// a second. A zero scale gives 0.
double FrameRate(const Stream& v) { return v.scale ? static_cast<double>(v.rate) / v.scale : 0; }

// The number of digits is passed through the "*" of the format, so Fixed(2.5, 3) is "2.500".
// snprintf cuts a text that would not fit the buffer.
std::string Fixed(double v, int digits) {
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// The state word for a recording: closed, unfinished, inconsistent; and
// whether a writer holds it right now.
std::string AviState(const AviFile& f, bool recording) {
  // The order of the tests decides. A held file is "recording" whatever its header says, since the
  // header is not final yet; "inconsistent" is what remains when a recording was finished but did
  // not pass as cleanly closed. PrintAvi compares these exact words.
  if (recording) return "recording";
  if (f.closedCleanly) return "closed";
  if (!f.finished) return "unfinished";
  return "inconsistent";
}

// A mark is a head of 16 bytes followed by records of 8 bytes, so 40 bytes hold (40 - 16) / 8 = 3
// records. The size test keeps the unsigned subtraction from wrapping on a shorter mark, and a
// partial record at the end is not counted.
std::size_t MarkRecords(const Mark& m) { return m.bytes.size() >= 16 ? (m.bytes.size() - 16) / 8 : 0; }

// Frames of camera recordings carry their capture time; the first and last
// are the span of the recording on the wall clock.
json WallClockJson(const WallClockIndex& w) {
  // JSON null stands for a recording without capture times, so the key is present in either case.
  // Past this test the index has at least one time, which firstUs and lastUs are asked for.
  if (!w.hasTimes() || w.empty()) return nullptr;
  return {{"first", FormatWallTime(w.firstUs())}, {"last", FormatWallTime(w.lastUs())},
          {"first_us", w.firstUs()}, {"last_us", w.lastUs()}};
}

// Chunks as {"id", "offset", "size"}; a file may hold thousands, so each is
// built in place rather than from an initializer list.
json ChunksJson(const std::vector<Chunk>& chunks) {
  json out = json::array();
  // Reserving needs the underlying array type, reached through get_ref. With room for every chunk
  // up front, appending does not move the elements already built.
  out.get_ref<json::array_t&>().reserve(chunks.size());
  for (const Chunk& c : chunks) {
    // The reference points into the array and is used only until the next element is appended.
    json& e = out.emplace_back(json::object());
    e["id"] = FourCCString(c.id);
    e["offset"] = c.offset;
    e["size"] = c.size;
  }
  return out;
}

// The frame, chunk and byte counts at the top come from what the parser found in the file, while
// the "header" object repeats the numbers the file declares, so a reader of the output can compare
// the two. The caller says whether a writer holds the file, as the parsed data alone cannot tell.
json AviJson(const AviFile& f, const WallClockIndex& w, bool recording) {
  json j;
  j["file"] = f.path;
  j["kind"] = "avi";
  j["size"] = f.fileSize;
  j["state"] = AviState(f, recording);
  j["closed_cleanly"] = f.closedCleanly;
  j["being_recorded"] = recording;
  j["width"] = f.width;
  j["height"] = f.height;
  j["frames"] = f.frames.size();
  j["key_frames"] = f.keyFrames;
  j["audio_chunks"] = f.audio.size();
  j["audio_bytes"] = f.audioBytes;
  j["gps_records"] = f.gps.size();
  j["duration_s"] = VideoSeconds(f);
  j["frame_rate"] = FrameRate(f.streams[0]);
  j["wall_clock"] = WallClockJson(w);
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array of
  // arrays. The same form is used for the other nested objects below.
  j["header"] = {{"riff_size", f.riffSize}, {"total_frames", f.totalFrames},
                 {"movi_size", f.moviSize}, {"streams", f.streamsDeclared}};
  json streams = json::array();
  for (std::size_t i = 0; i < f.streams.size(); ++i) {
    const Stream& s = f.streams[i];
    json js{{"index", i}, {"kind", StreamKindName(s.kind)}, {"type", FourCCString(s.type)},
            {"handler", FourCCString(s.handler)}, {"scale", s.scale}, {"rate", s.rate},
            {"length", s.length}};
    // Each kind adds just the fields that mean something for it; a stream of kind "other" keeps
    // the common ones and gets no chunk count.
    if (s.kind == StreamKind::kVideo) {
      js["compression"] = FourCCString(s.compression);
      js["width"] = s.width;
      js["height"] = s.height;
      js["chunks"] = f.frames.size();
    } else if (s.kind == StreamKind::kAudio) {
      js["format_tag"] = s.formatTag;
      js["format"] = AudioFormatName(s.formatTag);
      js["channels"] = s.channels;
      js["samples_per_sec"] = s.samplesPerSec;
      js["avg_bytes_per_sec"] = s.avgBytesPerSec;
      js["block_align"] = s.blockAlign;
      js["bits_per_sample"] = s.bitsPerSample;
      js["chunks"] = f.audio.size();
      js["duration_s"] = AudioSeconds(f, s);
    } else if (s.kind == StreamKind::kGps) {
      js["chunks"] = f.gps.size();
    } else if (s.kind == StreamKind::kPrivateData) {
      // The count for private data is taken from the frame list, the same one the video stream
      // uses.
      js["chunks"] = f.frames.size();
    }
    streams.push_back(std::move(js));
  }
  j["streams"] = std::move(streams);
  j["extra_chunks"] = ChunksJson(f.extras);
  // Both arms of the conditional must be of one type, hence json(nullptr) rather than a bare
  // nullptr. An index that is cut off is still listed, with "complete" false and the number of
  // entries that were read.
  j["idx1"] = f.hasIdx1 ? json{{"offset", f.idx1.offset}, {"entries", f.index.size()},
                               {"complete", f.idx1Complete}}
                        : json(nullptr);
  // A trailer is either a parsed mark or is reported as checksum data; f.mark tells which. The
  // mark's counter goes up by two for a frame, so a counter of 500 accounts for 250 frames.
  if (f.hasTrailer) {
    json t{{"offset", f.trailer.offset}, {"size", f.trailer.size}};
    if (f.mark) {
      t["type"] = "mark";
      t["mark"] = {{"interval", f.mark->interval}, {"version", f.mark->version},
                   {"frames_accounted", f.mark->counter / 2}, {"records", MarkRecords(*f.mark)}};
    } else {
      t["type"] = "checksum";
    }
    j["trailer"] = std::move(t);
  } else {
    j["trailer"] = nullptr;
  }
  j["movi_end"] = f.moviEnd;
  j["movi_stop"] = f.moviStop;
  // Present only for an unfinished recording: the bytes after the last complete part of movi. With
  // a size of 1000 and movi ending at 940 that is 60. The comparison keeps the subtraction from
  // going below zero.
  if (!f.finished) j["partial_tail_bytes"] = f.fileSize > f.moviEnd ? f.fileSize - f.moviEnd : 0;
  j["problems"] = f.problems;
  j["notes"] = f.notes;
  return j;
}

// Prints for a person what AviJson gives to a program, from the same helpers, so a change in how a
// value is derived shows in both. Fields that do not apply are mostly left out here where the JSON
// has null.
void PrintAvi(const AviFile& f, const WallClockIndex& w, bool recording) {
  std::string state = AviState(f, recording);
  // Any state word not named here falls through to the inconsistent text, so a new word in
  // AviState needs its own arm.
  std::string head = state == "closed" ? "closed cleanly"
                     : state == "recording" ? "being recorded now (a writer holds it)"
                     : state == "unfinished" ? "unfinished: never closed (interrupted, or still "
                                               "being written)"
                                             : "closed, but inconsistent";
  std::printf("%s: AVI recording, %s\n", f.path.c_str(), head.c_str());
  // The casts match the %llu in the format, because the type behind a 64-bit integer differs
  // between platforms.
  std::printf("  size        %llu bytes (%s)\n", static_cast<unsigned long long>(f.fileSize),
              HumanBytes(f.fileSize).c_str());
  const Stream& v = f.streams[0];
  std::printf("  duration    %s s (%zu frames at %s fps)\n", Fixed(VideoSeconds(f), 2).c_str(),
              f.frames.size(), Fixed(FrameRate(v), 3).c_str());
  // The same test as in WallClockJson, but here the line is dropped when there are no times. The
  // span is the last capture time less the first, in seconds: 2500000 microseconds print as 2.500.
  // It can differ from the duration above, which follows from the frame count.
  if (w.hasTimes() && !w.empty())
    std::printf("  wall clock  %s to %s (%s s)\n", FormatWallTime(w.firstUs()).c_str(),
                FormatWallTime(w.lastUs()).c_str(),
                Fixed(static_cast<double>(w.lastUs() - w.firstUs()) / 1e6, 3).c_str());
  for (std::size_t i = 0; i < f.streams.size(); ++i) {
    const Stream& s = f.streams[i];
    std::printf("  stream %zu    ", i);
    // The stream number is already printed without a line end, so each case has to finish the line
    // itself.
    switch (s.kind) {
      case StreamKind::kVideo:
        std::printf("video '%s' %dx%d, scale %u rate %u: %zu frames, %zu key frames\n",
                    FourCCString(s.compression).c_str(), s.width, s.height, s.scale, s.rate,
                    f.frames.size(), f.keyFrames);
        break;
      case StreamKind::kPrivateData:
        std::printf("private data '%s': %zu chunks\n", FourCCString(s.handler).c_str(),
                    f.frames.size());
        break;
      case StreamKind::kAudio:
        std::printf("audio %s, %u ch, %u Hz, %u bit: %zu chunks, %llu bytes (%s s)\n",
                    AudioFormatName(s.formatTag).c_str(), s.channels, s.samplesPerSec,
                    s.bitsPerSample, f.audio.size(), static_cast<unsigned long long>(f.audioBytes),
                    Fixed(AudioSeconds(f, s), 2).c_str());
        break;
      case StreamKind::kGps:
        std::printf("GPS '%s': %zu records\n", FourCCString(s.handler).c_str(), f.gps.size());
        break;
      case StreamKind::kOther:
        std::printf("'%s' '%s'\n", FourCCString(s.type).c_str(), FourCCString(s.handler).c_str());
        break;
    }
  }
  if (f.hasIdx1)
    std::printf("  index       idx1 at %llu, %zu entries%s\n",
                static_cast<unsigned long long>(f.idx1.offset), f.index.size(),
                f.idx1Complete ? "" : " (cut off)");
  else
    std::printf("  index       none\n");
  // FourCCChars returns a temporary that lives until the end of the printf call. Its text may be
  // used as an argument here but must not be kept.
  for (const Chunk& c : f.extras)
    std::printf("  extra       '%s' %u bytes at %llu\n", FourCCChars(c.id).text, c.size,
                static_cast<unsigned long long>(c.offset));
  if (f.hasTrailer) {
    if (f.mark)
      std::printf("  trailer     mark: %zu record%s, interval %u, %u frames accounted\n",
                  MarkRecords(*f.mark), MarkRecords(*f.mark) == 1 ? "" : "s", f.mark->interval,
                  f.mark->counter / 2);
    else
      std::printf("  trailer     checksum data, %u bytes\n", f.trailer.size);
  } else {
    std::printf("  trailer     none\n");
  }
  // Unfinished recordings get a line on what can be read so far and why the walk through movi
  // stopped. Repair is suggested only when no writer holds the file, since a recording in progress
  // is unfinished simply because it is not closed yet.
  if (!f.finished) {
    std::printf("  on disk     %zu complete frames; movi ends at %llu (%s)\n", f.frames.size(),
                static_cast<unsigned long long>(f.moviEnd), f.moviStop.c_str());
    if (!recording) std::printf("  hint        'qelavi repair %s' finishes it\n", f.path.c_str());
  }
  for (const std::string& p : f.problems) std::printf("  problem     %s\n", p.c_str());
  for (const std::string& n : f.notes) std::printf("  note        %s\n", n.c_str());
}

// IMA ADPCM packs a fixed number of samples in each block, so its length is blocks times samples
// per block. Other formats, and ADPCM with a zero block size or sample rate, use the declared byte
// rate, or 0 when that is zero too.
double WavSeconds(const WavFile& w) {
  if (w.formatTag == 0x11 && w.blockAlign && w.samplesPerSec) {
    // The samples per block are the first two extra format bytes, low byte first: 0xF9, 0x01 is
    // 249 + 256 = 505. The same 505 is assumed when the header lacks those bytes.
    std::uint32_t perBlock = w.extraFormat.size() >= 2
                                 ? std::uint32_t(w.extraFormat[0] | (w.extraFormat[1] << 8))
                                 : 505;
    // The inner division is on integers, so a block cut off at the end adds nothing. With blocks
    // of 256 bytes, 25600 bytes are 100 blocks, 50500 samples at 505 each, or 6.3125 seconds at
    // 8000 Hz.
    return double(w.audioBytes / w.blockAlign) * perBlock / w.samplesPerSec;
  }
  return w.avgBytesPerSec ? double(w.audioBytes) / w.avgBytesPerSec : 0;
}

// Only the length is checked: 17 characters are cut as YYYYMMDDhhmmssmmm and come out as
// YYYY-MM-DD hh:mm:ss.mmm. A text of another length is shown as it is stored, so substr never
// starts past the end.
std::string StartTimeText(const std::string& t) {
  if (t.size() != 17) return t;
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) +
         ":" + t.substr(10, 2) + ":" + t.substr(12, 2) + "." + t.substr(14, 3);
}

// The state words are those of AviState, derived differently: for a WAV file a RIFF size of zero
// is what marks it as never closed. The held file is tested first here too, as its sizes are not
// final. PrintWav repeats this chain, and the two must stay in step.
json WavJson(const WavFile& w, bool recording) {
  json j{{"file", w.path}, {"kind", "wav"}, {"size", w.fileSize},
         {"state", recording ? "recording" : w.closedCleanly ? "closed"
                                           : w.riffSize == 0 ? "unfinished" : "inconsistent"},
         {"closed_cleanly", w.closedCleanly}, {"being_recorded", recording},
         {"format_tag", w.formatTag}, {"format", AudioFormatName(w.formatTag)},
         {"channels", w.channels}, {"samples_per_sec", w.samplesPerSec},
         {"avg_bytes_per_sec", w.avgBytesPerSec}, {"block_align", w.blockAlign},
         {"bits_per_sample", w.bitsPerSample}, {"audio_bytes", w.audioBytes},
         {"duration_s", WavSeconds(w)}, {"riff_size", w.riffSize}};
  // The stored text is kept beside the readable form, so that nothing is lost when the text has an
  // unexpected length.
  j["start_time"] = w.hasStartTime ? json{{"text", w.startTime},
                                          {"readable", StartTimeText(w.startTime)},
                                          {"tag", w.startTimeTag}, {"info1", w.info1},
                                          {"info2", w.info2}}
                                   : json(nullptr);
  j["extra_chunks"] = ChunksJson(w.extras);
  j["trailer"] = w.hasTrailer ? json{{"offset", w.trailer.offset}, {"size", w.trailer.size}}
                              : json(nullptr);
  j["problems"] = w.problems;
  j["notes"] = w.notes;
  return j;
}

void PrintWav(const WavFile& w, bool recording) {
  std::printf("%s: WAV file, %s\n", w.path.c_str(),
              recording ? "being recorded now (a writer holds it)"
              : w.closedCleanly ? "closed cleanly"
              : w.riffSize == 0 ? "unfinished: never closed" : "closed, but inconsistent");
  std::printf("  size        %llu bytes (%s)\n", static_cast<unsigned long long>(w.fileSize),
              HumanBytes(w.fileSize).c_str());
  std::printf("  audio       %s, %u ch, %u Hz, %u bit, block %u: %llu bytes, %s s\n",
              AudioFormatName(w.formatTag).c_str(), w.channels, w.samplesPerSec, w.bitsPerSample,
              w.blockAlign, static_cast<unsigned long long>(w.audioBytes),
              Fixed(WavSeconds(w), 2).c_str());
  if (w.hasStartTime)
    std::printf("  start time  %s (info %u, %u)\n", StartTimeText(w.startTime).c_str(), w.info1,
                w.info2);
  for (const Chunk& c : w.extras)
    std::printf("  extra       '%s' %u bytes at %llu\n", FourCCChars(c.id).text, c.size,
                static_cast<unsigned long long>(c.offset));
  if (w.hasTrailer) std::printf("  trailer     checksum data, %u bytes\n", w.trailer.size);
  else std::printf("  trailer     none\n");
  for (const std::string& p : w.problems) std::printf("  problem     %s\n", p.c_str());
  for (const std::string& n : w.notes) std::printf("  note        %s\n", n.c_str());
}

}  // namespace

// Each file is handled by itself: a failure is reported, sets the exit code for the whole run and
// moves on to the next file. In JSON mode the results are collected and written once at the end,
// because the output must be a single document; in text mode each file is printed as it is done.
int RunInfo(const InfoOptions& o) {
  json all = json::array();
  int rc = kExitOk;
  for (const std::string& path : o.files) {
    FileReader r;
    std::string error, why;
    if (!r.Open(path, &error)) {
      Error(error);
      rc = kExitFail;
      continue;
    }
    // Asked once for each file and passed on, so that the state word and the "being_recorded"
    // field of one report cannot disagree.
    bool recording = os::WriterHoldsLock(path);
    FileKind kind = DetectKind(r, &why);
    if (kind == FileKind::kAvi) {
      AviFile f;
      if (!ParseAvi(r, path, &f, &error)) {
        Error(path + ": " + error);
        rc = kExitFail;
        continue;
      }
      WallClockIndex w;
      // The index is built after the parse, from the reader and the frames found. If it cannot be
      // built the file counts as failed and nothing is printed for it, even though the parse
      // succeeded.
      if (!w.Build(r, f, &error)) {
        Error(error);
        rc = kExitFail;
        continue;
      }
      if (o.json) all.push_back(AviJson(f, w, recording));
      else PrintAvi(f, w, recording);
    } else if (kind == FileKind::kWav) {
      WavFile w;
      if (!ParseWav(r, path, &w, &error)) {
        Error(path + ": " + error);
        rc = kExitFail;
        continue;
      }
      if (o.json) all.push_back(WavJson(w, recording));
      else PrintWav(w, recording);
    } else {
      Error(path + ": " + why);
      rc = kExitFail;
    }
  }
  // A bare object is written only when one file was asked for and it could be read. Two files of
  // which one fails give an array of one, and a single file that fails gives an empty array, so
  // the form depends on the request and not on luck with several files.
  if (o.json) {
    // Names of files need not be UTF-8: such bytes show as U+FFFD.
    const json& out = all.size() == 1 && o.files.size() == 1 ? all[0] : all;
    // The default error handler of dump throws on invalid UTF-8, which would lose the report of
    // every file because of one name.
    std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  }
  std::fflush(stdout);
  return rc;
}

// An AVI file has to pass up to three checks, mark, index and closed, and a WAV file only the
// last. They all run even after one fails, so the output shows everything that is wrong, and one
// failing file makes the exit code a failure while the others are still checked. Quiet mode
// silences these lines but not the errors about files that cannot be checked.
int RunVerify(const VerifyOptions& o) {
  int rc = kExitOk;
  // The check name is padded to seven characters so the verdicts line up, and the two spaces
  // before the detail are left out when there is none.
  auto say = [&](const std::string& path, const char* what, const char* verdict,
                 const std::string& detail) {
    if (!o.quiet)
      std::printf("%s: %-7s %s%s%s\n", path.c_str(), what, verdict, detail.empty() ? "" : "  ",
                  detail.c_str());
  };
  auto line = [&](const std::string& path, const char* what, bool ok, const std::string& detail) {
    say(path, what, ok ? "ok" : "FAIL", detail);
  };
  for (const std::string& path : o.files) {
    FileReader r;
    std::string error, why;
    if (!r.Open(path, &error)) {
      Error(error);
      rc = kExitFail;
      continue;
    }
    FileKind kind = DetectKind(r, &why);
    bool all = true;
    // A file of unknown kind skips the lock test and reaches the last branch, which reports why it
    // was not recognised.
    if (kind != FileKind::kUnknown && os::WriterHoldsLock(path)) {
      // Growing: its counts are zero and its tail is cut off because the
      // writer is not done, which says nothing of the recording.
      Error(path + ": being recorded now (a writer holds it); verify it once it is closed");
      rc = kExitFail;
      continue;
    }
    if (kind == FileKind::kWav) {
      WavFile w;
      if (!ParseWav(r, path, &w, &error)) {
        Error(path + ": " + error);
        rc = kExitFail;
        continue;
      }
      // The first problem the parser found explains the verdict. Without one, a zero RIFF size
      // means the file was never closed, and otherwise the detail stays empty.
      std::string d = w.problems.empty() ? (w.riffSize ? "" : "never closed") : w.problems.front();
      line(path, "closed", w.closedCleanly, d);
      all = w.closedCleanly;
    } else if (kind == FileKind::kAvi) {
      AviFile f;
      if (!ParseAvi(r, path, &f, &error)) {
        Error(path + ": " + error);
        rc = kExitFail;
        continue;
      }
      // The mark, recomputed from the frames as they are stored.
      if (f.mark) {
        // An empty result means that the mark could not be recomputed. It has to count as a
        // failure by itself, or an empty stored mark would compare equal to it.
        std::vector<std::uint8_t> want = ComputeMark(r, f, &error);
        const std::vector<std::uint8_t>& have = f.mark->bytes;
        bool ok = !want.empty() && want == have;
        std::string d;
        if (ok) {
          d = std::to_string(MarkRecords(*f.mark)) +
              (MarkRecords(*f.mark) == 1 ? " record, " : " records, ") +
              std::to_string(f.mark->counter / 2) + " frames accounted";
        } else if (want.empty()) {
          // An empty error text with an empty result is taken to mean that there were no frames;
          // otherwise the reading error is the reason.
          d = error.empty() ? "no frames to recompute it from" : error;
        } else if (want.size() != have.size()) {
          d = "stored mark is " + std::to_string(have.size()) + " bytes, recomputed " +
              std::to_string(want.size());
        } else {
          // The loop needs no bound: the sizes are equal here and the contents are not, so a
          // differing byte comes before the end.
          std::size_t i = 0;
          while (want[i] == have[i]) ++i;
          // The position of the first difference tells what is wrong. Bytes 12 to 15 are the frame
          // counter, bytes from 16 on are records, and the rest is the head. A difference at byte
          // 35 is in record (35 - 16) / 8 = 2, which starts at frame 2 * kMarkInterval; the two
          // values printed are single bytes, not whole records.
          if (i >= 12 && i < 16)
            d = "frame counter says " + std::to_string(f.mark->counter / 2) + " frames, file has " +
                std::to_string(f.frames.size());
          else if (i >= 16)
            d = "record " + std::to_string((i - 16) / 8) + " (frames from " +
                std::to_string((i - 16) / 8 * kMarkInterval) + ") differs: stored " +
                std::to_string(have[i]) + ", recomputed " + std::to_string(want[i]);
          else
            d = "mark head differs at byte " + std::to_string(i);
        }
        line(path, "mark", ok, d);
        all = all && ok;
      } else {
        // Most recordings carry no mark (the older writer cannot store one);
        // only a caller who relies on it makes its absence a failure.
        std::string d = f.hasTrailer ? "the trailer holds checksum data, not a mark"
                                     : "recorded without the mark";
        // This goes through say and not line because the verdict has a third word, "none", which
        // does not fail the file.
        say(path, "mark", o.requireMark ? "FAIL" : "none", o.requireMark ? "none: " + d : d);
        all = all && !o.requireMark;
      }
      // idx1 against movi.
      bool indexOk = f.hasIdx1 && f.idx1Complete;
      // The detail is filled by the first reason found and replaced at the end if the index holds.
      std::string d;
      if (!f.hasIdx1) d = f.finished ? "no idx1" : "no idx1: the recording was never closed";
      // The problems are told apart by words in their text, so the wording used by the parser
      // matters here: rename "idx1", "movi" or "frame pair" there and the index check would pass
      // over the problem. A problem without these words leaves this verdict alone and shows under
      // "closed".
      for (const std::string& p : f.problems)
        if (p.find("idx1") != std::string::npos || p.find("movi") != std::string::npos ||
            p.find("frame pair") != std::string::npos) {
          indexOk = false;
          if (d.empty()) d = p;
        }
      if (indexOk) d = std::to_string(f.index.size()) + " entries agree with movi";
      line(path, "index", indexOk, d);
      all = all && indexOk;
      // Header counts, sizes and length.
      std::string c;
      // An unfinished recording gets this reason before any listed problem, since its other
      // problems may follow from it.
      if (!f.finished) c = "header counts are zero: never closed";
      else if (!f.problems.empty()) c = f.problems.front();
      line(path, "closed", f.closedCleanly, c);
      all = all && f.closedCleanly;
    } else {
      Error(path + ": " + why);
      rc = kExitFail;
      continue;
    }
    // The last line for a file sums up its checks. Files that were refused earlier have left the
    // loop and get an error line instead.
    if (!o.quiet) std::printf("%s: %s\n", path.c_str(), all ? "OK" : "FAILED");
    if (!all) rc = kExitFail;
  }
  std::fflush(stdout);
  return rc;
}

// The option table holds plain pointers into the InfoOptions, which the parser fills later. The
// run function captures the shared pointer and so keeps the object alive; the command must
// therefore be kept until it has parsed and run.
cli::Command InfoCommand() {
  auto o = std::make_shared<InfoOptions>();
  return {"info",
          "Describe recordings: streams, counts, duration, extras, trailer, state",
          {
              cli::Option("FILE", &o->files, "AVI or WAV files").Required(),
              {"-j,--json", &o->json, "JSON output (one object, or an array for several files)"},
          },
          [o](const std::string&) { return RunInfo(*o); }};
}

// Ownership works as in InfoCommand. The hidden option has no field to write to, so giving it is
// accepted and changes nothing; it does not undo --require-mark.
cli::Command VerifyCommand() {
  auto o = std::make_shared<VerifyOptions>();
  return {
      "verify",
      "Recompute the recording mark and check idx1 against movi; exit 0 only when all holds",
      {
          cli::Option("FILE", &o->files, "AVI files (WAV files: structure only)").Required(),
          {"--require-mark", &o->requireMark, "Fail recordings made without the recording mark"},
          // Accepted for scripts written when a missing mark failed; it is the default now.
          cli::Option("--allow-no-mark", {}, "").Hidden(),
          {"--quiet", &o->quiet, "Print nothing; the exit code tells"},
      },
      [o](const std::string&) { return RunVerify(*o); }};
}

}  // namespace qelavi
