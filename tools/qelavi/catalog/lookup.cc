/*
 * Delivers the up-to-date rows of a storage directory and answers questions about them in memory.
 * CurrentRows first updates the directory's own catalog; where that fails it indexes into a
 * temporary one and says so in *note. The remaining functions work on the rows alone: CameraRows
 * picks one camera's and sorts them by start, the order RecordingAt depends on.
 */
#include "catalog/lookup.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include "catalog/file_name.h"

namespace qelavi::catalog {

namespace fs = std::filesystem;

namespace {

// A directory of its own under the system's temporary directory, removed
// with everything in it (the database and SQLite's files beside it) when
// this goes out of scope.
class TemporaryDirectory {
 public:
  bool Create(std::string* error) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
      *error = "no temporary directory: " + ec.message();
      return false;
    }
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path p = base / ("qelavi-catalog-" + std::to_string(random()));
      // False without an error means that the directory already exists, so another name is tried;
      // a real error ends the loop.
      if (fs::create_directory(p, ec)) {
        // Creation leaves the mode to the umask; this narrows it to the owner.
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
        // Set only once the directory is made, so the destructor removes nothing that Create did
        // not make.
        path_ = p.string();
        return true;
      }
      if (ec) break;
    }
    *error = "cannot create a directory in " + base.string() +
             (ec ? ": " + ec.message() : std::string());
    return false;
  }
  ~TemporaryDirectory() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The connection closes on return, before the caller goes on with the file.
bool ReadRows(const std::string& file, std::vector<Row>* rows, std::string* error) {
  Database db;
  std::string why;
  return db.Open(file, Database::kRead, error, &why) && db.Rows(rows, error);
}

}  // namespace

bool CurrentRows(const std::string& root, std::vector<Row>* rows, std::string* note,
                 std::string* error, const ProgressFn& progress) {
  rows->clear();
  note->clear();
  const std::string own = root + "/" + kCatalogFileName;
  UpdateReport report;
  std::string ownError;
  if (UpdateCatalog(root, &report, &ownError, progress)) return ReadRows(own, rows, error);
  std::error_code ec;
  // A root that is not a directory cannot be indexed into another place either.
  if (!fs::is_directory(root, ec)) {
    *error = ownError;
    return false;
  }

  // Lives to the end of the function, so its files outlast every use of the temporary catalog
  // below.
  TemporaryDirectory temp;
  if (!temp.Create(error)) {
    *error = ownError + "; " + *error;
    return false;
  }
  const std::string file = temp.path() + "/" + kCatalogFileName;
  // Started from what root's catalog knows, only the files changed since
  // it was kept are read.
  std::vector<Row> known;
  std::string ignored;
  // A failure here costs only time: without known rows, the temporary catalog starts empty.
  if (ReadRows(own, &known, &ignored) && !known.empty()) {
    Database db;
    std::string why;
    // All rows go in under one transaction, and db closes at the end of this block, before
    // UpdateCatalogIn gets the file.
    bool ok = db.Open(file, Database::kWrite, error, &why) && db.Begin(error);
    for (std::size_t i = 0; ok && i < known.size(); ++i) ok = db.Put(known[i], error);
    if (!ok || !db.Commit(error)) {
      *error = ownError + "; " + *error;
      return false;
    }
  }
  std::string tempError;
  if (!UpdateCatalogIn(root, file, &report, &tempError, progress) || !ReadRows(file, rows, &tempError)) {
    *error = ownError + "; " + tempError;
    return false;
  }
  *note = ownError + "; indexed into a temporary catalog instead";
  return true;
}

// Rounded to the nearest microsecond: 29.97 frames per second give 33367. Without a rate it is
// 40000, that is 25 per second.
std::int64_t FrameIntervalUs(const Row& row) {
  return row.fps > 0 ? static_cast<std::int64_t>(1000000.0 / row.fps + 0.5) : 40000;
}

std::vector<Row> CameraRows(const std::vector<Row>& rows, const std::string& camera) {
  std::vector<Row> out;
  for (const Row& r : rows)
    if (r.camera == camera) out.push_back(r);
  // Equal start times fall back to the path, so the order does not depend on that of the input.
  std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) {
    return a.firstUs != b.firstUs ? a.firstUs < b.firstUs : a.path < b.path;
  });
  return out;
}

// The set drops duplicates and leaves the names sorted.
std::vector<std::string> CameraNames(const std::vector<Row>& rows) {
  std::set<std::string> names;
  for (const Row& r : rows) names.insert(r.camera);
  return {names.begin(), names.end()};
}

std::vector<Row> Overlapping(const std::vector<Row>& cameraRows, std::int64_t fromUs,
                             std::int64_t toUs) {
  std::vector<Row> out;
  for (const Row& r : cameraRows) {
    if (r.frames == 0) continue;
    // A frame interval to spare: a row whose rate rounds differently from
    // the file's own index is kept, and one the range misses adds nothing.
    const std::int64_t end = r.lastUs + 2 * FrameIntervalUs(r);
    // The range includes fromUs but not toUs. At 25 frames per second a last frame at 10000000
    // gives an end of 10080000, so a range from 10050000 still takes the row.
    if (r.firstUs < toUs && end > fromUs) out.push_back(r);
  }
  return out;
}

// Takes the recording that covers t, else the next to start, else the last row. With recordings
// over seconds 0 to 10 and 20 to 30, t at 5 gives the first, at 15 or 40 the second. Rows must be
// ordered by firstUs, and the pointer is good only while the vector stays unchanged.
const Row* RecordingAt(const std::vector<Row>& cameraRows, std::int64_t t) {
  for (const Row& r : cameraRows)
    if (r.frames > 0 && r.firstUs <= t && t < r.lastUs + FrameIntervalUs(r)) return &r;
  for (const Row& r : cameraRows)
    if (r.frames > 0 && r.firstUs > t) return &r;
  return cameraRows.empty() ? nullptr : &cameraRows.back();
}

}  // namespace qelavi::catalog
