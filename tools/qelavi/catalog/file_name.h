// The catalog's database file in a storage directory, apart from the rest
// of the piece so that whoever keeps names out of the directory (the
// recorder's config) knows it without linking the database.
#ifndef QELAVI_CATALOG_FILE_NAME_H_
#define QELAVI_CATALOG_FILE_NAME_H_

namespace qelavi::catalog {

// DIR/.catalog.sqlite3; SQLite keeps "-wal" and "-shm" files beside it.
inline constexpr char kCatalogFileName[] = ".catalog.sqlite3";

}  // namespace qelavi::catalog

#endif  // QELAVI_CATALOG_FILE_NAME_H_
