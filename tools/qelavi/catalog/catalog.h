// The catalog of a storage directory: one row per recording, in an SQLite
// database file inside the directory (file_name.h). The files stay the
// truth: a database that cannot be read, is damaged, or was written by a
// newer schema is set aside and rebuilt from them, never trusted over them.
//
//   catalog::Database db;
//   std::string error, rebuilt;
//   if (!db.Open(dir + "/" + catalog::kCatalogFileName, catalog::Database::kWrite, &error,
//                &rebuilt)) ...
//   db.Put(row, &error);
//
// The database runs in WAL mode, so readers never block the one writer and
// the writer never blocks them; every statement is prepared once with its
// values bound, never built from text.
#ifndef QELAVI_CATALOG_CATALOG_H_
#define QELAVI_CATALOG_CATALOG_H_

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qelavi::catalog {

enum class State { kRecording, kClosed, kRepaired, kUnfinished };
// "recording", "closed", "repaired", "unfinished": as the database stores it.
const char* StateName(State s);
bool StateFromName(const std::string& name, State* s);

struct KeyFrame {
  std::uint64_t frame = 0;  // its number in the recording, from 0
  std::int64_t wallUs = 0;  // UTC microseconds since 1970
  bool operator==(const KeyFrame&) const = default;
};

struct Row {
  std::string path;    // relative to the storage directory
  std::string camera;  // the camera's name
  int cameraNumber = -1;  // -1: no recorder's status names it
  std::int64_t firstUs = 0, lastUs = 0;  // first and last frame, UTC microseconds
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // the recording's length as indexed
  std::uint32_t codec = 0;  // FOURCC of the video stream
  int width = 0, height = 0;
  double fps = 0;
  State state = State::kUnfinished;
  // Frames carry time records; else the times are placed from the file's
  // modification time (its last frame then) at the frame rate.
  bool timed = false;
  std::vector<KeyFrame> keyFrames;
  // What tells that the file changed since it was indexed.
  std::uint64_t fileSize = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t inode = 0;
  bool operator==(const Row&) const = default;
};

// Key frames as stored: per key frame the distance in frames and in
// microseconds from the one before, each an unsigned LEB128 number (a
// second's key frame interval takes 3 bytes for the time). Times that step
// back are stored as the time before them.
std::string EncodeKeyFrames(const std::vector<KeyFrame>& keys);
bool DecodeKeyFrames(const std::string& blob, std::vector<KeyFrame>* keys);

class Database {
 public:
  static constexpr int kSchemaVersion = 1;
  enum Mode { kRead, kWrite };
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the catalog at `file`. kWrite creates it when missing, migrates an
  // older schema forward, and rebuilds (empty) a file that is not a
  // database of this catalog, is damaged, or has a newer schema; *rebuilt
  // then says why. kRead never writes: such a file, or a missing one, is an
  // error, with *rebuilt the same reason; when it is the only connection,
  // it leaves the directory as it found it. A database that is busy (another
  // process holds it locked), or that cannot be read for want of space,
  // memory or a working disk, is an error in both modes, never rebuilt.
  bool Open(const std::string& file, Mode mode, std::string* error, std::string* rebuilt);
  void Close();
  bool open() const { return db_ != nullptr; }

  // Every row, by path.
  bool Rows(std::vector<Row>* out, std::string* error);
  // Inserts or replaces the row of row.path.
  bool Put(const Row& row, std::string* error);
  bool Remove(const std::string& path, std::string* error);
  // One transaction around many Puts and Removes.
  bool Begin(std::string* error);
  bool Commit(std::string* error);
  int SchemaVersion(std::string* error);

 private:
  bool Exec(const char* sql, std::string* error);
  bool Prepare(sqlite3_stmt** st, const char* sql, std::string* error);
  bool Migrate(std::string* error);
  bool Usable(std::string* why);
  std::string Message(const std::string& what) const;
  void Finalize();

  std::string file_;
  sqlite3* db_ = nullptr;
  int lastCode_ = 0;  // of the last call that Open looks at
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* rows_ = nullptr;
};

}  // namespace qelavi::catalog

#endif  // QELAVI_CATALOG_CATALOG_H_
