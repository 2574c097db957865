/*
 * Reconciles a database of recordings with the .avi files beneath a directory, or compares the two
 * without writing. An update loads the rows into a map by path, takes the files in sorted order
 * and decides for each whether its row stands, is rewritten or is left out of the kept set; old
 * rows missing from that set are removed at the end. Size, modification time and inode alone
 * decide whether a row still describes its file, so an unchanged file is not parsed again. The
 * check shares the same walk and comparison and returns the differences as lists of paths.
 */
#include "catalog/update.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "catalog/catalog.h"
#include "catalog/file_name.h"
#include "catalog/index.h"
#include "recording/avi_file.h"
#include "recording/file_reader.h"

namespace qelavi::catalog {

namespace fs = std::filesystem;

namespace {

// Rows written between commits: a reader sees the catalog fill up, and a
// kill loses at most this much work.
constexpr std::size_t kRowsPerCommit = 256;

bool EndsWithAvi(const std::string& name) {
  // At least one character must stand before the extension: ".avi" alone is refused, while "a.AVI"
  // passes once its last four characters are lowered.
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".avi";
}

// Depth first; prefix grows by a folder and a slash at each level, so x.avi in cam is listed as
// "cam/x.avi". A directory without read permission counts as empty.
void Walk(const fs::path& dir, const std::string& prefix, std::vector<std::string>* out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code se;
    // Asks about the entry itself and not a link's target, so a link can neither lead the walk out
    // of root nor round in a loop.
    const fs::file_status st = it->symlink_status(se);
    if (se || fs::is_symlink(st)) continue;
    const std::string name = it->path().filename().string();
    if (fs::is_directory(st))
      Walk(it->path(), prefix + name + "/", out);
    else if (fs::is_regular_file(st) && EndsWithAvi(name))
      out->push_back(prefix + name);
  }
}

std::string CatalogFile(const std::string& root) { return root + "/" + kCatalogFileName; }

// The camera number the recorder's status gives the camera of a file in its
// folder DIR/NAME/.
int CameraNumber(const std::map<std::string, int>& numbers, const std::string& relative,
                 const std::string& camera) {
  // The first folder must equal the camera name in full. For camera "door", "door/a.avi" passes;
  // "door2/a.avi" and a plain "a.avi" give -1, as does a name the status lacks.
  const std::size_t slash = relative.find('/');
  if (slash == std::string::npos || relative.compare(0, slash, camera) != 0 ||
      slash != camera.size())
    return -1;
  auto it = numbers.find(camera);
  return it == numbers.end() ? -1 : it->second;
}

bool SameFile(const Row& row, const FileReader& r) {
  return row.fileSize == r.size() && row.mtimeNs == r.ModifiedNs() && row.inode == r.Inode();
}

}  // namespace

std::vector<std::string> ListRecordingFiles(const std::string& root) {
  std::vector<std::string> out;
  Walk(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, int> StatusCameraNumbers(const std::string& root) {
  std::map<std::string, int> out;
  const std::string path = root + "/status.json";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return out;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: broken or empty text gives a discarded value, which
  // the is_object() test refuses.
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains("cameras") || !j["cameras"].is_array()) return out;
  for (const auto& c : j["cameras"]) {
    if (!c.is_object() || !c.contains("name") || !c.contains("number") ||
        !c["name"].is_string() || !c["number"].is_number_integer())
      continue;
    const auto n = c["number"].get<long long>();
    // The range is tested before narrowing to int. A name listed twice keeps its last number in
    // range.
    if (n >= 0 && n <= 0x7fffffff) out[c["name"].get<std::string>()] = static_cast<int>(n);
  }
  return out;
}

bool UpdateCatalog(const std::string& root, UpdateReport* report, std::string* error,
                   const ProgressFn& progress) {
  return UpdateCatalogIn(root, CatalogFile(root), report, error, progress);
}

bool UpdateCatalogIn(const std::string& root, const std::string& database, UpdateReport* report,
                     std::string* error, const ProgressFn& progress) {
  *report = UpdateReport{};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    *error = root + ": not a directory";
    return false;
  }
  Database db;
  if (!db.Open(database, Database::kWrite, error, &report->rebuilt)) return false;
  std::vector<Row> rows;
  if (!db.Rows(&rows, error)) return false;
  std::map<std::string, Row> byPath;
  // The key is copied before the row is moved from, because std::pair builds its first member
  // before its second.
  for (Row& r : rows) byPath.emplace(r.path, std::move(r));

  const std::vector<std::string> files = ListRecordingFiles(root);
  const std::map<std::string, int> numbers = StatusCameraNumbers(root);
  report->files = files.size();
  // Paths whose rows survive this run. A branch below that means to keep a row must insert its
  // path here, or the last loop removes the row.
  std::set<std::string> kept;
  std::size_t pending = 0;
  bool inTransaction = false;
  // Begins a transaction with the first change, so a run that changes nothing begins none. The
  // 256th change commits, and the next one begins another: 600 changes make two full commits and a
  // last one of 88.
  auto write = [&](auto&& op) {
    if (!inTransaction && !db.Begin(error)) return false;
    inTransaction = true;
    if (!op()) return false;
    if (++pending >= kRowsPerCommit) {
      pending = 0;
      inTransaction = false;
      return db.Commit(error);
    }
    return true;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& rel = files[i];
    if (progress) progress(i, files.size());
    FileReader r;
    std::string why;
    if (!r.OpenBeneath(root, rel, &why)) {
      report->errors.push_back(why);
      if (byPath.count(rel)) kept.insert(rel);  // gone or unreadable: decided by the next pass
      continue;
    }
    auto old = byPath.find(rel);
    if (old != byPath.end() && SameFile(old->second, r)) {
      kept.insert(rel);
      // The number comes from the status file and not from the recording, so it can change while
      // the file does not; the row is then rewritten without parsing the file.
      const int number = CameraNumber(numbers, rel, old->second.camera);
      if (number == old->second.cameraNumber) {
        ++report->unchanged;
        continue;
      }
      Row row = old->second;
      row.cameraNumber = number;
      if (!write([&] { return db.Put(row, error); })) return false;
      ++report->indexed;
      continue;
    }
    Row row;
    switch (IndexRecording(r, root, rel, &row, &why)) {
      case IndexResult::kIndexed:
        row.cameraNumber = CameraNumber(numbers, rel, row.camera);
        if (!write([&] { return db.Put(row, error); })) return false;
        kept.insert(rel);
        ++report->indexed;
        break;
      case IndexResult::kNotRecording:
        ++report->ignored;
        break;  // a row it had goes below
      case IndexResult::kFailed:
        report->errors.push_back(why);
        // The old row stays though it no longer matches. As long as it differs from the file, each
        // later update tries the file again.
        if (old != byPath.end()) kept.insert(rel);
        break;
    }
  }
  for (const auto& entry : byPath) {
    const std::string& path = entry.first;
    if (kept.count(path)) continue;
    if (!write([&] { return db.Remove(path, error); })) return false;
    ++report->dropped;
  }
  if (inTransaction && !db.Commit(error)) return false;
  // The loop reports a file's index before working on it, so the full count is reached only here,
  // after the last commit. An empty directory gives the single call (0, 0).
  if (progress) progress(files.size(), files.size());
  report->rows = kept.size();
  return true;
}

bool CheckCatalog(const std::string& root, CheckReport* report, std::string* error) {
  *report = CheckReport{};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    *error = root + ": not a directory";
    return false;
  }
  Database db;
  std::vector<Row> rows;
  std::string why;
  // An unreadable database is a finding and not a failure: rows stays empty, every recording is
  // then listed as lacking a row, and the result is still true.
  if (!db.Open(CatalogFile(root), Database::kRead, &why, &report->unusable)) {
    if (report->unusable.empty()) report->unusable = why;
  } else if (!db.Rows(&rows, &why)) {
    report->unusable = why;
    rows.clear();
  }
  std::map<std::string, const Row*> byPath;
  // The map points into rows, so rows must not be changed from here on.
  for (const Row& r : rows) byPath.emplace(r.path, &r);
  std::set<std::string> seen;
  for (const std::string& rel : ListRecordingFiles(root)) {
    FileReader r;
    std::string openError;
    if (!r.OpenBeneath(root, rel, &openError)) continue;
    auto it = byPath.find(rel);
    if (it != byPath.end()) {
      seen.insert(rel);
      if (!SameFile(*it->second, r)) report->changed.push_back(rel);
      continue;
    }
    // Only recordings want a row: a file that is none is passed over here
    // as an update passes it over.
    AviFile f;
    std::string parseError, kindWhy;
    if (DetectKind(r, &kindWhy) == FileKind::kAvi && ParseAviHeader(r, rel, &f, &parseError) &&
        f.videoStream >= 0)
      report->filesWithoutRows.push_back(rel);
  }
  for (const Row& row : rows)
    if (!seen.count(row.path)) report->rowsWithoutFiles.push_back(row.path);
  return true;
}

}  // namespace qelavi::catalog
