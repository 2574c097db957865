// PLACEHOLDER: named mappings come next.
#include "platform/mapping.h"

HANDLE CreateFileMappingA(HANDLE, void*, DWORD, DWORD, DWORD, const char*) { return nullptr; }
HANDLE OpenFileMappingA(DWORD, BOOL, const char*) { return nullptr; }
void* MapViewOfFile(HANDLE, DWORD, DWORD, DWORD, std::size_t) { return nullptr; }
BOOL UnmapViewOfFile(const void*) { return FALSE; }
std::size_t QelGetMappingSize(HANDLE) { return 0; }
std::size_t QelGetViewSize(const void*) { return 0; }
