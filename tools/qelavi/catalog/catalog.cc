/*
 * Stores one row per recording in an SQLite file and reads the rows back. Open checks the file,
 * brings its schema forward and prepares the statements that Put, Remove and Rows then reuse, so
 * those three need a successful Open first. The helpers Open calls leave their SQLite result in
 * lastCode_, and Open judges from it whether a failure may pass by itself or the file has to be
 * replaced. The key frames of a row travel as one packed blob, encoded in Put and decoded in Rows.
 */
#include "catalog/catalog.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qelavi::catalog {

namespace {

// A writer that finds the database busy (another process in a write
// transaction) waits this long before it gives up on the statement.
constexpr int kBusyTimeoutMs = 5000;

// migrations[v] takes a database of schema v to v + 1, setting user_version
// in the same transaction so that a kill leaves one version or the other.
// Version 0 is an empty file.
constexpr const char* kMigrations[] = {
    "CREATE TABLE recordings ("
    "  path TEXT PRIMARY KEY NOT NULL,"
    "  camera TEXT NOT NULL,"
    "  camera_number INTEGER,"
    "  first_us INTEGER NOT NULL,"
    "  last_us INTEGER NOT NULL,"
    "  frames INTEGER NOT NULL,"
    "  bytes INTEGER NOT NULL,"
    "  codec INTEGER NOT NULL,"
    "  width INTEGER NOT NULL,"
    "  height INTEGER NOT NULL,"
    "  fps REAL NOT NULL,"
    "  state TEXT NOT NULL CHECK (state IN ('recording', 'closed', 'repaired', 'unfinished')),"
    "  timed INTEGER NOT NULL,"
    "  key_frames BLOB NOT NULL,"
    "  file_size INTEGER NOT NULL,"
    "  mtime_ns INTEGER NOT NULL,"
    "  inode INTEGER NOT NULL);"
    "CREATE INDEX recordings_by_camera ON recordings (camera, first_us);"
    "PRAGMA user_version = 1;",
};
// One migration per version keeps kMigrations[version] in range for every version below
// kSchemaVersion.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == Database::kSchemaVersion);

// The statements are whole literals: values are only ever bound.
#define QEL_CATALOG_COLUMNS                                                                    \
  "path, camera, camera_number, first_us, last_us, frames, bytes, codec, width, height, fps, " \
  "state, timed, key_frames, file_size, mtime_ns, inode"
// The column order is shared by three places: the binds in Put count it from 1, the reads in Rows
// from 0. A new column has to be added to all of them, to the placeholders here and to a
// migration.
constexpr char kPut[] = "INSERT OR REPLACE INTO recordings (" QEL_CATALOG_COLUMNS
                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                        "?15, ?16, ?17)";
constexpr char kRows[] = "SELECT " QEL_CATALOG_COLUMNS " FROM recordings ORDER BY path";
#undef QEL_CATALOG_COLUMNS

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02. The
// loop body runs before its test so that 0 still takes one byte.
void PutVarint(std::string* out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out->push_back(static_cast<char>(b));
  } while (v);
}

// Moves *at past the bytes it reads, so successive calls walk through a blob. False when the input
// ends inside a number.
bool GetVarint(const std::string& in, std::size_t* at, std::uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*at >= in.size()) return false;
    const auto b = static_cast<std::uint8_t>(in[(*at)++]);
    *v |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  // Ten bytes, at shifts 0 to 63, hold any 64-bit value; a tenth that still asks for more is
  // malformed.
  return false;
}

// SQLite integers are signed. A value of 2^63 or more is stored as negative, and the cast back in
// Rows restores it.
std::int64_t I64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

bool Transient(int code) {
  // Open turns on extended result codes, which keep the primary code in the low byte: 266, a
  // failed read, masks to 10, SQLITE_IOERR.
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// These names must match the CHECK constraint on the state column, or Put fails.
const char* StateName(State s) {
  switch (s) {
    case State::kRecording: return "recording";
    case State::kClosed: return "closed";
    case State::kRepaired: return "repaired";
    case State::kUnfinished: return "unfinished";
  }
  return "unfinished";
}

// Leaves *s alone when the name is unknown; Rows relies on that to keep the default state of a
// Row.
bool StateFromName(const std::string& name, State* s) {
  for (State v : {State::kRecording, State::kClosed, State::kRepaired, State::kUnfinished})
    if (name == StateName(v)) {
      *s = v;
      return true;
    }
  return false;
}

// Writes the count, the first time, then a frame and time distance per key. Frames 0 and 50 at
// times 1000 and 3000 give the numbers 2, 1000, 0, 0, 50, 2000.
std::string EncodeKeyFrames(const std::vector<KeyFrame>& keys) {
  std::string out;
  out.reserve(keys.size() * 5);
  std::uint64_t frame = 0;
  std::int64_t time = keys.empty() ? 0 : keys.front().wallUs;
  PutVarint(&out, keys.size());
  if (!keys.empty()) PutVarint(&out, static_cast<std::uint64_t>(time));
  for (const KeyFrame& k : keys) {
    PutVarint(&out, k.frame - frame);
    // Keeps the distance from going negative, which as an unsigned number would take ten bytes.
    // Times 1000, 900, 1200 give distances 0, 0, 200 and decode as 1000, 1000, 1200.
    const std::int64_t t = k.wallUs < time ? time : k.wallUs;
    PutVarint(&out, static_cast<std::uint64_t>(t - time));
    frame = k.frame;
    time = t;
  }
  return out;
}

// An empty list is the single byte 0, so a blob of no bytes is an error. On false, *keys may hold
// the entries decoded so far.
bool DecodeKeyFrames(const std::string& blob, std::vector<KeyFrame>* keys) {
  keys->clear();
  std::size_t at = 0;
  std::uint64_t n = 0, first = 0;
  // Each key takes at least two bytes, so a count above the blob's size cannot be true. Checked
  // before the reserve below, which would otherwise ask for whatever memory a damaged count names.
  if (!GetVarint(blob, &at, &n) || n > blob.size()) return false;
  if (n && !GetVarint(blob, &at, &first)) return false;
  keys->reserve(n);
  std::uint64_t frame = 0;
  std::int64_t time = static_cast<std::int64_t>(first);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t df = 0, dt = 0;
    if (!GetVarint(blob, &at, &df) || !GetVarint(blob, &at, &dt)) return false;
    frame += df;
    time += static_cast<std::int64_t>(dt);
    keys->push_back({frame, time});
  }
  // Bytes left over mean that the count and the content disagree.
  return at == blob.size();
}

Database::~Database() { Close(); }

// Finalizing a null statement does nothing, and nulling each one lets Close run any number of
// times.
void Database::Finalize() {
  for (sqlite3_stmt** st : {&put_, &remove_, &rows_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
}

void Database::Close() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive until its last statement is
  // finalized.
  Finalize();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// sqlite3_errmsg describes the latest call on the connection, so this has to run before another
// call replaces the text.
std::string Database::Message(const std::string& what) const {
  return "catalog " + file_ + ": " + what + (db_ ? std::string(": ") + sqlite3_errmsg(db_) : "");
}

bool Database::Exec(const char* sql, std::string* error) {
  char* msg = nullptr;
  lastCode_ = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (lastCode_ == SQLITE_OK) return true;
  *error = "catalog " + file_ + ": " + (msg ? msg : sqlite3_errmsg(db_));
  // The message is SQLite's allocation and is released here once copied; freeing null is harmless.
  sqlite3_free(msg);
  return false;
}

bool Database::Prepare(sqlite3_stmt** st, const char* sql, std::string* error) {
  // The persistent flag tells SQLite that the statement will be kept and reused for long.
  lastCode_ = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr);
  if (lastCode_ == SQLITE_OK) return true;
  *error = Message("cannot prepare its statements");
  return false;
}

// Returns -1 on failure with the cause in lastCode_; a new, empty file reads as 0. Success leaves
// SQLITE_ROW in lastCode_, which Transient does not count as passing.
int Database::SchemaVersion(std::string* error) {
  sqlite3_stmt* st = nullptr;
  int version = -1;
  lastCode_ = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st, nullptr);
  if (lastCode_ == SQLITE_OK) lastCode_ = sqlite3_step(st);
  if (lastCode_ == SQLITE_ROW)
    version = sqlite3_column_int(st, 0);
  else
    *error = sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  return version;
}

// Whether the file is a database this catalog can trust: readable, whole,
// and of a schema it knows.
bool Database::Usable(std::string* why) {
  std::string error;
  // sqlite3_open_v2 does not read the file yet, so this first query is where a file that is no
  // database shows itself.
  const int version = SchemaVersion(&error);
  if (version < 0) {
    *why = (lastCode_ & 0xFF) == SQLITE_NOTADB ? "not a database (" + error + ")"
                                               : "damaged (" + error + ")";
    return false;
  }
  if (version > kSchemaVersion) {
    *why = "written by a newer catalog (schema " + std::to_string(version) + ", this one knows " +
           std::to_string(kSchemaVersion) + ")";
    return false;
  }
  sqlite3_stmt* st = nullptr;
  std::string result;
  // The first row is "ok" for a sound database and otherwise names a problem, so one step is
  // enough. If the check itself cannot run, lastCode_ keeps the cause, and Open can tell a busy
  // database from a damaged one.
  lastCode_ = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &st, nullptr);
  if (lastCode_ == SQLITE_OK) lastCode_ = sqlite3_step(st);
  if (lastCode_ == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    result = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    result = sqlite3_errmsg(db_);
  }
  sqlite3_finalize(st);
  if (result != "ok") {
    *why = "damaged (" + result + ")";
    return false;
  }
  return true;
}

// Takes one version per turn and reads the version again after each commit. A new file goes from 0
// through kMigrations[0] to 1, and the next turn returns.
bool Database::Migrate(std::string* error) {
  for (;;) {
    const int version = SchemaVersion(error);
    if (version < 0) return false;
    if (version >= kSchemaVersion) return true;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    if (!Exec(kMigrations[version], error)) {
      // The ROLLBACK overwrites lastCode_, but Open needs the code of the migration's failure.
      const int code = lastCode_;
      std::string ignored;
      Exec("ROLLBACK", &ignored);
      lastCode_ = code;
      return false;
    }
    if (!Exec("COMMIT", error)) return false;
  }
}

// In kWrite, a first attempt that finds the file unusable removes it and its side files, and the
// second creates it empty. *rebuilt keeps the first reason through the second attempt, so a caller
// sees why the rows are gone.
bool Database::Open(const std::string& file, Mode mode, std::string* error, std::string* rebuilt) {
  Close();
  file_ = file;
  rebuilt->clear();
  namespace fs = std::filesystem;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present here and is left
    // to SQLITE_OPEN_NOFOLLOW below to refuse.
    if (mode == kRead && !fs::exists(fs::symlink_status(file, ec))) {
      *rebuilt = "missing";
      *error = "catalog " + file + ": missing";
      return false;
    }
    // A reader opens read-write, without creating, and writes nothing
    // (query_only): a read-only connection cannot remove the WAL files it
    // makes, and would leave them behind; the last connection to close
    // removes them.
    const int flags = mode == kRead ? SQLITE_OPEN_READWRITE
                                    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      *error = Message("cannot open");
      // A failed open usually still yields a handle, which has to be closed after Message has read
      // its text.
      Close();
      return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    std::string why;
    bool ok = mode == kWrite || Exec("PRAGMA query_only = 1", &why);
    ok = ok && Usable(&why);
    // Usable accepts older schemas because a writer migrates them; a reader cannot, so it has to
    // refuse.
    if (ok && mode == kRead && SchemaVersion(error) < kSchemaVersion) {
      why = "of an older schema, not yet brought forward";
      ok = false;
    }
    // Only after Usable, since switching to WAL writes to the file. Under WAL, NORMAL does not
    // sync at each commit: a power loss may drop the latest commits but leaves the database
    // consistent.
    if (ok && mode == kWrite) {
      // WAL: readers see the last commit while the writer goes on.
      ok = Exec("PRAGMA journal_mode = WAL", &why) && Exec("PRAGMA synchronous = NORMAL", &why) &&
           Migrate(&why);
    }
    if (ok) {
      std::string prep;
      // Preparing resolves table and column names, so a database with another layout fails here. A
      // reader gets rows_ alone; Put and Remove need kWrite.
      ok = Prepare(&rows_, kRows, &prep) &&
           (mode == kRead || (Prepare(&put_, kPut, &prep) &&
                              Prepare(&remove_, "DELETE FROM recordings WHERE path = ?1", &prep)));
      if (!ok) why = "not a catalog of this layout (" + prep + ")";
    }
    if (ok) return true;
    if (Transient(lastCode_)) {
      // Busy, locked, out of space or memory, an I/O error: nothing says
      // the database is wrong, so it is not rebuilt.
      *error = "catalog " + file + ": " + why;
      Close();
      return false;
    }
    // The connection must be gone before its files are removed below.
    Close();
    *rebuilt = why;
    if (mode == kRead || attempt > 0) {
      *error = "catalog " + file + ": " + why;
      return false;
    }
    // Set aside: the files hold what it held, and a rebuild finds it again.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix, ec);
  }
  // Not reached: the second attempt returns on every path.
  return false;
}

// IMMEDIATE takes the write lock now, so any wait for another writer happens here and not at the
// first Put.
bool Database::Begin(std::string* error) { return Exec("BEGIN IMMEDIATE", error); }
bool Database::Commit(std::string* error) { return Exec("COMMIT", error); }

bool Database::Put(const Row& r, std::string* error) {
  sqlite3_stmt* st = put_;
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so this string and the row must
  // live until the step is done. The bindings dangle after that, and the next Put clears and
  // rebinds them before it steps.
  const std::string keys = EncodeKeyFrames(r.keyFrames);
  sqlite3_bind_text(st, 1, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, r.camera.data(), static_cast<int>(r.camera.size()), SQLITE_STATIC);
  // Any negative number is stored as NULL and comes back from Rows as -1.
  if (r.cameraNumber >= 0)
    sqlite3_bind_int(st, 3, r.cameraNumber);
  else
    sqlite3_bind_null(st, 3);
  sqlite3_bind_int64(st, 4, r.firstUs);
  sqlite3_bind_int64(st, 5, r.lastUs);
  sqlite3_bind_int64(st, 6, I64(r.frames));
  sqlite3_bind_int64(st, 7, I64(r.bytes));
  // Bound as 64 bits because an unsigned 32-bit code may not fit a signed int.
  sqlite3_bind_int64(st, 8, r.codec);
  sqlite3_bind_int(st, 9, r.width);
  sqlite3_bind_int(st, 10, r.height);
  sqlite3_bind_double(st, 11, r.fps);
  sqlite3_bind_text(st, 12, StateName(r.state), -1, SQLITE_STATIC);
  sqlite3_bind_int(st, 13, r.timed ? 1 : 0);
  sqlite3_bind_blob(st, 14, keys.data(), static_cast<int>(keys.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 15, I64(r.fileSize));
  sqlite3_bind_int64(st, 16, r.mtimeNs);
  sqlite3_bind_int64(st, 17, I64(r.inode));
  const int rc = sqlite3_step(st);
  // Ends the statement whatever the step returned, so that it does not stay active on the
  // connection.
  sqlite3_reset(st);
  if (rc == SQLITE_DONE) return true;
  *error = Message("cannot store the row of " + r.path);
  return false;
}

// Removing a path that has no row also succeeds, since the step ends in SQLITE_DONE either way.
bool Database::Remove(const std::string& path, std::string* error) {
  sqlite3_reset(remove_);
  sqlite3_bind_text(remove_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(remove_);
  sqlite3_reset(remove_);
  if (rc == SQLITE_DONE) return true;
  *error = Message("cannot drop the row of " + path);
  return false;
}

// On failure *out may hold the rows read before it.
bool Database::Rows(std::vector<Row>* out, std::string* error) {
  out->clear();
  sqlite3_stmt* st = rows_;
  sqlite3_reset(st);
  auto text = [&](int col) {
    // The text is fetched before its byte count, because the fetch may convert the value and
    // change its length.
    const unsigned char* t = sqlite3_column_text(st, col);
    return std::string(t ? reinterpret_cast<const char*>(t) : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
  };
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row r;
    r.path = text(0);
    r.camera = text(1);
    r.cameraNumber = sqlite3_column_type(st, 2) == SQLITE_NULL ? -1 : sqlite3_column_int(st, 2);
    r.firstUs = sqlite3_column_int64(st, 3);
    r.lastUs = sqlite3_column_int64(st, 4);
    r.frames = static_cast<std::uint64_t>(sqlite3_column_int64(st, 5));
    r.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st, 6));
    r.codec = static_cast<std::uint32_t>(sqlite3_column_int64(st, 7));
    r.width = sqlite3_column_int(st, 8);
    r.height = sqlite3_column_int(st, 9);
    r.fps = sqlite3_column_double(st, 10);
    StateFromName(text(11), &r.state);
    r.timed = sqlite3_column_int(st, 12) != 0;
    // SQLite returns null for a blob of no bytes, and a std::string may not be built from null.
    const void* blob = sqlite3_column_blob(st, 13);
    const std::string keys(static_cast<const char*>(blob ? blob : ""),
                           static_cast<std::size_t>(sqlite3_column_bytes(st, 13)));
    // One unreadable blob fails the whole read; the reset ends the unfinished SELECT, which would
    // otherwise keep its read transaction open.
    if (!DecodeKeyFrames(keys, &r.keyFrames)) {
      sqlite3_reset(st);
      *error = "catalog " + file_ + ": the key frames of " + r.path + " cannot be read";
      return false;
    }
    r.fileSize = static_cast<std::uint64_t>(sqlite3_column_int64(st, 14));
    r.mtimeNs = sqlite3_column_int64(st, 15);
    r.inode = static_cast<std::uint64_t>(sqlite3_column_int64(st, 16));
    out->push_back(std::move(r));
  }
  sqlite3_reset(st);
  if (rc == SQLITE_DONE) return true;
  *error = Message("cannot read its rows");
  return false;
}

}  // namespace qelavi::catalog
