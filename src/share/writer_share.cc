// PLACEHOLDER until live sharing lands: sharing never starts.
#include "writer/QelEditAVICore.h"

bool CQelEditAVICore::CreateShareMemory() { return false; }
bool CQelEditAVICore::AddShareData(bool, DWORD, DWORD, DWORD) { return false; }
bool CQelEditAVICore::AddShareGps(DWORD) { return false; }
bool CQelEditAVICore::WriteBuffShareMemoryData() { return false; }
bool CQelEditAVICore::WriteShareMemoryData(bool, DWORD, DWORD, DWORD) { return false; }
bool CQelEditAVICore::WriteShareMemoryGpsData(DWORD) { return false; }
void CQelEditAVICore::CloseShareMemory() { m_bShareMemory = false; }
void CQelEditAVICore::FreePendingPages() {}
