// Named file mappings backed by shared memory (the paging-file mappings of
// the Win32 API), with the lifetime rules of sync.h: a mapping exists while a
// process holds a handle to it, one that nobody holds is absent, and the last
// handle to close removes the name. New mappings are zero-filled and owner
// only (mode 0600); sizes are reserved up front, so a full /dev/shm makes the
// creation fail instead of a later SIGBUS.
#ifndef QEL_PLATFORM_MAPPING_H_
#define QEL_PLATFORM_MAPPING_H_

#include <cstddef>

#include "common/qel_types.h"
#include "platform/file.h"  // HANDLE, CloseHandle

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// hFile must be INVALID_HANDLE_VALUE (shared memory). Creates the mapping of
// that name, or opens the live one of that name when it exists (whatever its
// size). Returns null on failure.
HANDLE CreateFileMappingA(HANDLE hFile, void* securityAttributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow,
                          const char* name);
// Opens a live mapping by name; null when none exists.
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, const char* name);
// Maps bytes from offset 0 (0: the whole object). Null when the object is
// smaller than asked or the access is not allowed.
void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh,
                    DWORD offsetLow, std::size_t bytes);
BOOL UnmapViewOfFile(const void* base);
// Size in bytes of the mapping object (what a view of 0 bytes maps).
std::size_t QelGetMappingSize(HANDLE mapping);
// Size of the view that starts at base, or 0 when base is not a view.
std::size_t QelGetViewSize(const void* base);
// Copies bytes of the mapping object from offset without mapping it: an
// object that another process has shrunk reads short instead of faulting.
// Returns the bytes copied, or -1 for a handle that is not a mapping.
long long QelReadMapping(HANDLE mapping, std::size_t offset, void* out, std::size_t bytes);
// Whether the last create or open of a named object on this thread failed
// because this account may not open it (its owner, group or mode).
bool QelLastNamedAccessDenied();
// Removes every named object of this namespace and user that no process
// holds any longer (its holders were killed).
void QelSweepNamedObjects();

#endif  // QEL_PLATFORM_MAPPING_H_
