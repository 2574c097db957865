// Settings file, debugger output, tick count and local time.
#ifndef QEL_PLATFORM_WINAPI_H_
#define QEL_PLATFORM_WINAPI_H_

#include "common/qel_types.h"

// ---- Settings ("QelEA.ini") ------------------------------------------------
// A file name without a directory is looked up in QEL_SETTINGS_DIR, else in
// $XDG_CONFIG_HOME, else in ~/.config. Sections and keys are
// case-insensitive; the leading integer of the value is parsed; the default
// is returned when the file, section or key is absent.
UINT GetPrivateProfileIntA(const char* appName, const char* keyName, int defaultValue,
                           const char* fileName);
// Copies the value (or the default) into out, at most size-1 characters and
// a zero; returns the number of characters copied.
DWORD GetPrivateProfileStringA(const char* appName, const char* keyName,
                               const char* defaultValue, char* out, DWORD size,
                               const char* fileName);
// Replaces the key's value or adds it (value null removes the key), keeping
// the rest of the file; writes a temporary file and renames it over the old
// one. Refuses keys or values that hold a line break, and keys that hold '='
// or ']'. FALSE on failure.
BOOL WritePrivateProfileStringA(const char* appName, const char* keyName,
                                const char* value, const char* fileName);

// ---- Debugger output -------------------------------------------------------
// Lines go to a process-wide sink: by default nowhere (no debugger attached);
// QEL_DEBUG_OUTPUT=stderr or QEL_DEBUG_OUTPUT=/path/file sends them there; a
// host can install a callback. The environment seam sees every line first.
void OutputDebugStringA(const char* text);

namespace qel {
using DebugOutputCallback = void (*)(const char* text, void* context);
// Replaces the sink (null restores the default one).
void SetDebugOutputCallback(DebugOutputCallback callback, void* context);
}  // namespace qel

// ---- Time --------------------------------------------------------------------
// Milliseconds of the monotonic clock, wrapping at 32 bits.
DWORD GetTickCount();
// Local wall-clock time to the millisecond.
void GetLocalTime(SYSTEMTIME* time);

#endif  // QEL_PLATFORM_WINAPI_H_
