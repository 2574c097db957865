// Finding a camera's recordings in a storage directory through its catalog.
// The catalog is brought up to date with the files first, as `qelavi
// catalog --dir` does, so a segment written since it was last kept is
// found and a deleted one is not.
#ifndef QELAVI_CATALOG_LOOKUP_H_
#define QELAVI_CATALOG_LOOKUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/update.h"

namespace qelavi::catalog {

// The rows of root's catalog, brought up to date. When the catalog in root
// cannot be kept (a store mounted read-only, a directory of another user's),
// the files are indexed into a temporary database outside root instead,
// started from the rows root's catalog holds when it can be read; *note
// then says so. False, with the reason, when neither works.
// progress is called as UpdateCatalog calls it.
bool CurrentRows(const std::string& root, std::vector<Row>* rows, std::string* note,
                 std::string* error, const ProgressFn& progress = nullptr);

// One frame interval of the row's rate, in microseconds.
std::int64_t FrameIntervalUs(const Row& row);

// The camera's rows in time order (by first frame, then path).
std::vector<Row> CameraRows(const std::vector<Row>& rows, const std::string& camera);
// The camera names the rows hold, sorted, each once.
std::vector<std::string> CameraNames(const std::vector<Row>& rows);

// Of a camera's rows in time order: those with frames in [fromUs, toUs).
// A row whose last frame is on show into the range counts.
std::vector<Row> Overlapping(const std::vector<Row>& cameraRows, std::int64_t fromUs,
                             std::int64_t toUs);

// Of a camera's rows in time order: the one whose frames are on show at t,
// else the first that starts after t, else the last; nullptr when there are
// no rows.
const Row* RecordingAt(const std::vector<Row>& cameraRows, std::int64_t t);

}  // namespace qelavi::catalog

#endif  // QELAVI_CATALOG_LOOKUP_H_
