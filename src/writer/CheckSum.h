// The recording mark: a small record of odd-byte counts over the frames and
// their data payloads, stored by the writer at close as the trailer
// "LIST" of type "mark".
#ifndef QEL_WRITER_CHECKSUM_H_
#define QEL_WRITER_CHECKSUM_H_

#include <cstdint>

#include "common/qel_types.h"

// A growable byte buffer allocated through the environment.
class MyGetBuf {
 public:
  MyGetBuf();
  virtual ~MyGetBuf();
  MyGetBuf(const MyGetBuf&) = delete;
  MyGetBuf& operator=(const MyGetBuf&) = delete;

  // Returns a buffer of at least `size` bytes. Growth starts at 1024 bytes
  // and doubles until `size` fits; with `keep` the old content is copied.
  // Returns nullptr when memory is exhausted (the old buffer stays valid).
  BYTE* GetBuf(DWORD size, bool keep);
  // Zeroes the whole buffer.
  void Zero();
  // Releases the buffer.
  void Free();

  BYTE* m_pData;
  DWORD m_nSize;
};

class CCheckSum {
 public:
  CCheckSum();
  virtual ~CCheckSum();
  CCheckSum(const CCheckSum&) = delete;
  CCheckSum& operator=(const CCheckSum&) = delete;

  // Switches marking on and empties the mark being built; always true.
  // The writer also calls it as the reset at every SetFormat with the mark
  // flag and after a failed recording. It never touches the buffer handed
  // out by the last TakeMark.
  bool Init();
  // Frees both buffers and switches marking off.
  void Release();
  // Accounts frame `n` (zero-based) of the recording. Returns 1 when the
  // frame was accounted, 0 when it was refused (nothing changes then).
  int32_t AddFrame(DWORD n, bool key, const BYTE* video, DWORD vlen, const BYTE* data, DWORD dlen,
                   DWORD interval);
  // Hands out the mark built so far (*out, *len) and switches to the other
  // buffer. Returns 1 when handed out (a length of 0 means the recording has
  // no mark), 0 when marking is off (the outputs are untouched then). The
  // memory stays valid and unchanged until the next TakeMark.
  int32_t TakeMark(BYTE** out, DWORD* len);

  DWORD m_nMarkLen;
  MyGetBuf* m_pCurBuf;
  int32_t m_nCurIndex;
  MyGetBuf m_bufA;
  MyGetBuf m_bufB;
  bool m_bEnabled;
  bool m_bPending;
};

#endif  // QEL_WRITER_CHECKSUM_H_
