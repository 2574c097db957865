// Repair of a recording: finish one whose writer never closed it (killed, power
// lost, disk full), or whose close was cut short part-way (a header written
// only in part, some of its fields patched and others not). Everything that
// reached the disk as a complete chunk is kept; what the close would have
// written is rebuilt from those chunks, and the partial tail is cut off.
//
// The repair writes only header fields inside the first 2048 bytes and the
// bytes from the end of the last kept chunk on (idx1, and the mark when
// asked for); the kept chunks themselves are never rewritten. idx1 goes to
// the disk before the header names it, so a repair that is itself
// interrupted leaves a file that a second repair still understands. Before
// anything is written, the file as the repair would leave it is read back
// through a view of the planned writes; a plan that would not give a
// recording closed cleanly is never carried out.
#include "recording/repair.h"

#include <algorithm>

#include "common/le.h"
#include "recording/avi_file.h"
#include "support/file_ops.h"

namespace qelavi {

namespace {

std::string Num(std::uint64_t v) { return std::to_string(v); }

// The recording cut down to its first `keep` movi chunks.
AviFile KeepFirst(const AviFile& f, std::size_t keep) {
  AviFile g = f;
  g.movi.resize(keep);
  g.frames.clear();
  g.audio.clear();
  g.gps.clear();
  g.keyFrames = 0;
  g.audioBytes = 0;
  for (const Frame& fr : f.frames)
    if (fr.data < keep) {
      g.frames.push_back(fr);
      if (fr.key) ++g.keyFrames;
    }
  for (std::size_t a : f.audio)
    if (a < keep) {
      g.audio.push_back(a);
      g.audioBytes += f.movi[a].size;
    }
  for (std::size_t p : f.gps)
    if (p < keep) g.gps.push_back(p);
  return g;
}

Patch Field(std::uint64_t offset, std::uint32_t v) {
  Patch p{offset, std::vector<std::uint8_t>(4)};
  qel::PutLE32(p.bytes.data(), v);
  return p;
}

// What a repair writes, in order: `tail` at tailOffset (synced before the
// header names it), then the header fields, then the length.
struct Plan {
  enum Kind { kCut, kPatch, kRebuild } kind = kRebuild;
  std::uint64_t tailOffset = 0;
  std::vector<std::uint8_t> tail;
  std::vector<Patch> fields;  // the RIFF size, when written, comes last
  std::uint64_t length = 0;
  std::size_t markRecords = 0;
};

// The header fields a close writes for these frames, those that differ
// from what the file holds; the RIFF size is left to the caller.
std::vector<Patch> CountFields(FileReader& r, const AviFile& g, std::uint64_t moviEnd,
                               std::vector<std::string>* names) {
  const std::uint32_t frames = static_cast<std::uint32_t>(g.frames.size());
  struct Want {
    std::uint64_t offset;
    std::uint32_t value;
    const char* name;
  };
  std::vector<Want> want = {
      {kAvihTotalFramesOffset, frames, "avih frame count"},
      {g.streams[0].strhOffset + kStrhLength, frames, "video length"},
      {g.streams[1].strhOffset + kStrhLength, frames, "private-data length"},
      {kMoviSizeOffset, static_cast<std::uint32_t>(moviEnd - kMoviTypeOffset), "movi size"}};
  if (g.gpsStream >= 0) {
    // As the close does: the GPS stream takes the video time base.
    const Stream& gps = g.streams[g.gpsStream];
    want.push_back({gps.strhOffset + kStrhScale, g.streams[0].scale, "GPS scale"});
    want.push_back({gps.strhOffset + kStrhRate, g.streams[0].rate, "GPS rate"});
    want.push_back({gps.strhOffset + kStrhLength, frames, "GPS length"});
  }
  std::vector<Patch> out;
  for (const Want& w : want) {
    std::uint32_t have = 0;
    if (r.ReadLE32(w.offset, &have) && have == w.value) continue;
    out.push_back(Field(w.offset, w.value));
    if (names) names->push_back(w.name);
  }
  return out;
}

// Reads the file as the plan would leave it. "" when that is a recording
// closed cleanly with `frames` frames; what is wrong otherwise. *unreadable
// is set when the file could not be read, which says nothing about the plan.
std::string CheckPlan(const std::string& path, const Plan& plan, std::size_t frames,
                      bool* unreadable) {
  FileReader v;
  std::string error;
  if (!v.Open(path, &error)) {
    *unreadable = true;
    return error;
  }
  std::vector<Patch> view;
  if (!plan.tail.empty()) view.push_back({plan.tailOffset, plan.tail});
  view.insert(view.end(), plan.fields.begin(), plan.fields.end());
  v.SetView(plan.length, std::move(view));
  AviFile after;
  if (!ParseAvi(v, path, &after, &error)) {
    *unreadable = v.failed();
    return error;
  }
  if (!after.closedCleanly)
    return after.problems.empty() ? std::string("it would not read as closed")
                                  : after.problems.front();
  if (after.frames.size() != frames)
    return "it would hold " + Num(after.frames.size()) + " frames, not " + Num(frames);
  return "";
}

std::vector<std::uint8_t> IndexChunk(const std::vector<IndexEntry>& index) {
  std::vector<std::uint8_t> tail(8 + 16 * index.size());
  qel::PutChunkHeader(tail.data(), qel::MakeFourCC("idx1"), static_cast<DWORD>(16 * index.size()));
  for (std::size_t i = 0; i < index.size(); ++i) {
    std::uint8_t* e = tail.data() + 8 + 16 * i;
    qel::PutLE32(e, index[i].id);
    qel::PutLE32(e + 4, index[i].flags);
    qel::PutLE32(e + 8, index[i].offset);
    qel::PutLE32(e + 12, index[i].length);
  }
  return tail;
}

void AppendMark(std::vector<std::uint8_t>* tail, const std::vector<std::uint8_t>& mark) {
  std::size_t at = tail->size();
  tail->resize(at + 8 + mark.size());
  qel::PutChunkHeader(tail->data() + at, qel::MakeFourCC("LIST"), static_cast<DWORD>(mark.size()));
  std::copy(mark.begin(), mark.end(), tail->begin() + static_cast<std::ptrdiff_t>(at + 8));
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RepairStatus RepairRecording(const std::string& path, const RepairSettings& o,
                             RepairReport* report) {
  *report = RepairReport{};
  auto refuse = [&](const std::string& why) {
    report->error = "not repairing: " + why + "; the file is left as it was";
    return RepairStatus::kRefused;
  };
  FileReader r;
  std::string error, why;
  if (!r.Open(path, &error)) {
    report->error = error;
    return RepairStatus::kRefused;
  }
  FileKind kind = DetectKind(r, &why);
  if (kind != FileKind::kAvi)
    return refuse(kind == FileKind::kWav
                      ? std::string("a WAV file; only AVI recordings are repaired")
                      : why);
  // A file a writer holds is growing: its header counts are zero and its
  // tail is cut off because it is being written, not because it was left.
  if (os::WriterHoldsLock(path)) {
    report->error = "being recorded now (a writer holds it); repair it once its writer is gone";
    return RepairStatus::kBeingRecorded;
  }
  AviFile f;
  if (!ParseAvi(r, path, &f, &error)) return refuse(error);
  if (f.closedCleanly) return RepairStatus::kClosedAlready;
  if (!f.headerProblems.empty())
    return refuse("its header is damaged (" + f.headerProblems.front() + ")");
  if (f.hasIdx1 && f.idx1.offset != f.moviEnd) {
    // A closed recording whose movi chunks stop short of its idx1: damage
    // inside movi, not an interruption; cutting there would lose frames.
    return refuse("movi is damaged at " + Num(f.moviEnd) + " (" + f.moviStop +
                  ") while its idx1 lies at " + Num(f.idx1.offset));
  }

  os::LockedFile file;
  if (!o.dryRun && !file.Acquire(path, &error)) {
    if (os::WriterHoldsLock(path)) {
      report->error = "being recorded now (a writer holds it); repair it once its writer is gone";
      return RepairStatus::kBeingRecorded;
    }
    report->error = "not repairing: " + error;
    return RepairStatus::kRefused;
  }

  // movi runs to what reached the disk. A frame whose private data did not
  // make it is dropped with everything after it; a chunk that belongs to no
  // frame anywhere else is damage this repair does not guess about.
  std::size_t keep = f.movi.size();
  for (std::size_t s : f.strayChunks) {
    const Chunk& c = f.movi[s];
    bool lastVideo = s + 1 == f.movi.size() && (c.id & 0xFFFF) == (qel::MakeFourCC("00db") & 0xFFFF);
    if (lastVideo)
      keep = s;
    else
      return refuse("chunk '" + FourCCString(c.id) + "' at " + Num(c.offset) +
                    " belongs to no frame");
  }
  AviFile g = KeepFirst(f, keep);
  const std::uint64_t end = keep ? g.movi.back().End(true) : kMoviDataOffset;
  if (end < kMoviDataOffset || end > 0xFFFFFFFFull)
    return refuse("movi end " + Num(end) + " is outside the recording");
  const std::size_t frames = g.frames.size();
  const std::vector<IndexEntry> index = ExpectedIndex(g);

  // The plans, from the least written to the most; the first one that
  // leaves a recording closed cleanly is carried out.
  std::vector<Plan> plans;
  std::vector<std::string> patchedNames;
  bool markKept = false;
  // Neither of the first two plans lengthens the file: a trailer cut off
  // by the end of the file is not made whole with zeros.
  if (f.finished && keep == f.movi.size() && f.expectedLength < f.fileSize) {
    // Closed, and only the stale end of its last buffer is left because the
    // file could not be cut to length.
    Plan cut;
    cut.kind = Plan::kCut;
    cut.length = f.expectedLength;
    plans.push_back(cut);
  }
  if (f.finished && keep == f.movi.size() && f.hasIdx1 && f.idx1Complete && f.index == index &&
      f.logicalEnd >= f.idx1.End(true) && f.expectedLength <= f.fileSize) {
    // The close wrote idx1, the extra chunks and the trailer, and then its
    // header only in part: the header fields are patched, the rest is kept.
    Plan patch;
    patch.kind = Plan::kPatch;
    patch.fields = CountFields(r, g, end, &patchedNames);
    patch.length = f.expectedLength;
    if (o.mark && !f.hasTrailer) {
      std::vector<std::uint8_t> mark = ComputeMark(r, g, &error);
      if (!mark.empty()) {
        patch.tailOffset = f.logicalEnd;
        AppendMark(&patch.tail, mark);
        patch.length = f.logicalEnd + patch.tail.size();
        patch.markRecords = (mark.size() - 16) / 8;
      }
    }
    markKept = f.mark.has_value();
    plans.push_back(patch);
  }
  Plan rebuild;
  rebuild.kind = Plan::kRebuild;
  rebuild.tailOffset = end;
  rebuild.tail = IndexChunk(index);
  const std::uint64_t logicalEnd = end + rebuild.tail.size();
  if (logicalEnd > 0xFFFFFFFFull) return refuse("the repaired recording would pass 4 GiB");
  if (o.mark) {
    std::vector<std::uint8_t> mark = ComputeMark(r, g, &error);
    if (mark.empty()) {
      report->error = "cannot compute the mark: " + (error.empty() ? "no frames" : error) +
                      "; the file is left as it was";
      return RepairStatus::kRefused;
    }
    AppendMark(&rebuild.tail, mark);
    rebuild.markRecords = (mark.size() - 16) / 8;
  }
  rebuild.fields = CountFields(r, g, end, nullptr);
  rebuild.fields.push_back(Field(kRiffSizeOffset, static_cast<std::uint32_t>(logicalEnd - 8)));
  rebuild.length = end + rebuild.tail.size();
  plans.push_back(rebuild);

  // The plans were drawn from bytes that could not all be read.
  if (r.failed()) return refuse(r.failure());
  const Plan* chosen = nullptr;
  std::string lastProblem;
  for (const Plan& p : plans) {
    bool unreadable = false;
    lastProblem = CheckPlan(path, p, frames, &unreadable);
    if (unreadable) return refuse(lastProblem);
    if (lastProblem.empty()) {
      chosen = &p;
      break;
    }
  }
  if (!chosen) return refuse("a repair would leave it inconsistent (" + lastProblem + ")");
  const Plan& plan = *chosen;
  report->framesKept = frames;
  report->length = plan.length;
  auto line = [&](const char* label, const std::string& text) {
    report->lines.emplace_back(label, text);
  };

  if (plan.kind == Plan::kCut) {
    report->headline = "closed, with " + Num(f.fileSize - plan.length) + " stale bytes after its end";
    line("cut to", Num(plan.length) + " bytes");
  } else {
    line("kept", Num(g.frames.size()) + " frames (" + Num(g.keyFrames) + " key), " +
                     Num(g.audio.size()) + " audio chunks, " + Num(g.gps.size()) +
                     " GPS records");
    if (plan.kind == Plan::kPatch) {
      std::string fields;
      for (const std::string& n : patchedNames) fields += (fields.empty() ? "" : ", ") + n;
      line("kept", "idx1 of " + Num(index.size()) + " entries at " + Num(f.idx1.offset) + ", " +
                       Plural(f.extras.size(), "extra chunk", "extra chunks") + ", " +
                       (f.hasTrailer ? (markKept ? "the mark" : "the checksum trailer")
                                     : "no trailer"));
      line("patched", (fields.empty() ? std::string("nothing") : fields) +
                          " (the close wrote its header only in part)");
      if (f.fileSize > plan.length)
        line("dropped", Num(f.fileSize - plan.length) + " stale bytes after the end");
    } else {
      std::string dropped;
      if (keep < f.movi.size())
        dropped = "frame at " + Num(f.movi[keep].offset) + " without its private data, ";
      line("dropped", dropped + Num(f.fileSize > end ? f.fileSize - end : 0) +
                          " bytes after movi (" + f.moviStop + ")");
      line("index", "idx1 of " + Num(index.size()) + " entries at " + Num(end));
    }
    if (plan.markRecords)
      line("mark", Plural(plan.markRecords, "record", "records"));
    else if (o.mark && plan.kind == Plan::kPatch && f.hasTrailer)
      line("mark", markKept ? "kept as the file holds it"
                            : "not added: the file keeps its checksum trailer");
    line("length", Num(plan.length) + " bytes");
  }
  if (o.dryRun) return RepairStatus::kWouldRepair;

  // Until the RIFF size is written the file reads as unfinished; after it,
  // as closed with its frames counted and indexed.
  bool riffWritten = false;
  auto fail = [&](const std::string& step) {
    report->error = "repair failed " + step + ": " + error;
    report->left = riffWritten
                       ? "the file is closed, but may be longer than its end; repair it again "
                         "where there is room"
                       : "the file is still unfinished, its " + Plural(frames, "frame", "frames") +
                             " untouched; repair it again where there is room";
    return RepairStatus::kFailed;
  };
  if (plan.kind == Plan::kCut) {
    riffWritten = true;
    if (!file.Truncate(plan.length, &error)) return fail("cutting it to length");
    if (!file.Sync(&error)) return fail("syncing it");
    return RepairStatus::kRepaired;
  }
  if (plan.kind == Plan::kRebuild && f.riffSize != 0) {
    // A RIFF size left from a close that was cut short says "closed" while
    // idx1 is rewritten; it is cleared first and set again last.
    Patch clear = Field(kRiffSizeOffset, 0);
    if (!file.WriteAt(clear.offset, clear.bytes.data(), 4, &error) || !file.Sync(&error))
      return fail("clearing the RIFF size");
  }
  riffWritten = plan.kind == Plan::kPatch && f.riffSize != 0;
  if (!plan.tail.empty() &&
      (!file.WriteAt(plan.tailOffset, plan.tail.data(), plan.tail.size(), &error) ||
       !file.Sync(&error)))
    return fail("writing the index");
  for (const Patch& p : plan.fields) {
    if (!file.WriteAt(p.offset, p.bytes.data(), p.bytes.size(), &error))
      return fail("patching the header");
    if (p.offset == kRiffSizeOffset) riffWritten = true;
  }
  if (!file.Truncate(plan.length, &error)) return fail("cutting it to length");
  if (!file.Sync(&error)) return fail("syncing it");
  return RepairStatus::kRepaired;
}

}  // namespace qelavi
