// Bringing a directory's catalog up to date with its files, and checking
// the two against each other.
//
// The files are the truth. A file whose size, modification time or inode
// differs from its row is indexed again, a row whose file is gone is
// dropped, a file without a row gets one. The walk stays inside the
// directory: real directories and regular files only, no link followed.
#ifndef QELAVI_CATALOG_UPDATE_H_
#define QELAVI_CATALOG_UPDATE_H_

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qelavi::catalog {

// The .avi files beneath root, relative to it, sorted.
std::vector<std::string> ListRecordingFiles(const std::string& root);

// Camera numbers by name, from the status file a recorder keeps in root
// (status.json); empty when there is none.
std::map<std::string, int> StatusCameraNumbers(const std::string& root);

struct UpdateReport {
  std::size_t files = 0;      // .avi files found
  std::size_t rows = 0;       // rows the catalog holds after the update
  std::size_t indexed = 0;    // rows written
  std::size_t unchanged = 0;  // files their rows still describe
  std::size_t dropped = 0;    // rows whose file is gone
  std::size_t ignored = 0;    // files that are not recordings
  std::string rebuilt;        // why the database was started anew; "" when not
  std::vector<std::string> errors;  // files that could not be read
};

// (done, total) after each file.
using ProgressFn = std::function<void(std::size_t, std::size_t)>;

// Opens or creates the catalog in root and brings it up to date. False only
// when the database itself cannot be written; files that cannot be read are
// listed in report->errors and keep the rows they had.
bool UpdateCatalog(const std::string& root, UpdateReport* report, std::string* error,
                   const ProgressFn& progress = nullptr);
// The same, with the catalog of root kept in the database file `database`
// (one outside a directory that cannot be written).
bool UpdateCatalogIn(const std::string& root, const std::string& database, UpdateReport* report,
                     std::string* error, const ProgressFn& progress = nullptr);

struct CheckReport {
  std::vector<std::string> rowsWithoutFiles;
  std::vector<std::string> filesWithoutRows;
  std::vector<std::string> changed;  // a row that no longer describes its file
  std::string unusable;  // why the database cannot be read; "" when it can
  bool differs() const {
    return !unusable.empty() || !rowsWithoutFiles.empty() || !filesWithoutRows.empty() ||
           !changed.empty();
  }
};

// Compares the catalog with the files, changing nothing. False when the
// directory cannot be read.
bool CheckCatalog(const std::string& root, CheckReport* report, std::string* error);

}  // namespace qelavi::catalog

#endif  // QELAVI_CATALOG_UPDATE_H_
