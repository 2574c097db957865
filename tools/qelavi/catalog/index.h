// Indexing one recording for its catalog row, reading only what a listing
// needs: the header, idx1, and the time records of the first, the last and
// the key frames. A closed recording's idx1 names every frame; a recording
// without one (being recorded, or left unfinished) has its movi walked
// instead, the one place the chunks themselves say where the frames are.
#ifndef QELAVI_CATALOG_INDEX_H_
#define QELAVI_CATALOG_INDEX_H_

#include <string>

#include "catalog/catalog.h"
#include "recording/file_reader.h"

namespace qelavi::catalog {

enum class IndexResult {
  kIndexed,
  kNotRecording,  // not an AVI recording of this layout; no row
  kFailed,        // a read failed; *error says which
};

// The row of the recording open in `r`, `relative` its path beneath
// `root`. Camera names come from the path (recording/camera_name.h); the
// camera number is left at -1 for the caller to fill.
IndexResult IndexRecording(FileReader& r, const std::string& root, const std::string& relative,
                           Row* row, std::string* error);

}  // namespace qelavi::catalog

#endif  // QELAVI_CATALOG_INDEX_H_
