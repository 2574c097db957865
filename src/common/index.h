// In-memory indexes of a recording, the queue of extra chunks and the live
// index record.
#ifndef QEL_COMMON_INDEX_H_
#define QEL_COMMON_INDEX_H_

#include <cstring>

#include "common/le.h"
#include "common/qel_types.h"
#include "platform/memory.h"

constexpr DWORD AVIIF_KEYFRAME = 0x10;

// The 16-byte idx1 entry. dwChunkOffset is the chunk header's file offset
// minus 2044 (the position of the "movi" FOURCC); dwChunkLength is the
// payload length without the pad byte.
struct AVIINDEXENTRY {
  DWORD ckid;
  DWORD dwFlags;
  DWORD dwChunkOffset;
  DWORD dwChunkLength;
};
static_assert(sizeof(AVIINDEXENTRY) == 16, "idx1 entry is 16 bytes");

// A frame's video chunk, then its private-data chunk.
struct FrameIndexEntry {
  AVIINDEXENTRY video;
  AVIINDEXENTRY data;
};
static_assert(sizeof(FrameIndexEntry) == 32, "frame entry is 32 bytes");

constexpr DWORD kIndexBlockCapacity = 9000;

// A block of index entries. Blocks are chained and never moved: right after
// an append brings a block's count to exactly 9000, a new empty block is
// linked as its next and becomes the block being filled.
template <class Entry>
struct IndexBlock {
  DWORD count;
  Entry entries[kIndexBlockCapacity];
  IndexBlock* next;
};
using FrameIndexBlock = IndexBlock<FrameIndexEntry>;
using ChunkIndexBlock = IndexBlock<AVIINDEXENTRY>;

namespace qel {

// An empty block (count 0, no next), or nullptr when memory is exhausted.
template <class Block>
Block* AllocIndexBlock() {
  auto* b = static_cast<Block*>(QelAlloc(sizeof(Block)));
  if (b) {
    b->count = 0;
    b->next = nullptr;
  }
  return b;
}

// Frees every block after head and empties head.
template <class Block>
void ResetIndexChain(Block* head) {
  if (!head) return;
  Block* b = head->next;
  while (b) {
    Block* next = b->next;
    QelFree(b);
    b = next;
  }
  head->next = nullptr;
  head->count = 0;
}

// Frees every block, head included, and nulls the pointer.
template <class Block>
void FreeIndexChain(Block*& head) {
  if (!head) return;
  ResetIndexChain(head);
  QelFree(head);
  head = nullptr;
}

// Appending one entry to the block being filled:
//   auto* spare = ...; if (!PrepareIndexAppend(cur, &spare)) refuse;
//   cur->entries[cur->count] = entry;
//   CommitIndexAppend(cur, spare);
// The next block is allocated before the entry is committed, so an exhausted
// memory refuses the append instead of leaving a full block with nowhere to
// chain.
template <class Block>
bool PrepareIndexAppend(Block* cur, Block** spare) {
  *spare = nullptr;
  if (cur->count + 1 >= kIndexBlockCapacity) {
    *spare = AllocIndexBlock<Block>();
    return *spare != nullptr;
  }
  return true;
}

template <class Block>
void CommitIndexAppend(Block*& cur, Block* spare) {
  ++cur->count;
  if (cur->count >= kIndexBlockCapacity) {
    cur->next = spare;
    cur = spare;
  }
}

// Number of entries in the whole chain.
template <class Block>
std::uint64_t IndexChainCount(const Block* head) {
  std::uint64_t n = 0;
  for (const Block* b = head; b; b = b->next) n += b->count;
  return n;
}

// Writes n entries to out in the idx1 byte layout (little-endian fields).
inline void SerializeIndexEntries(const AVIINDEXENTRY* entries, DWORD n, BYTE* out) {
  for (DWORD i = 0; i < n; ++i) {
    PutLE32(out + 16 * i, entries[i].ckid);
    PutLE32(out + 16 * i + 4, entries[i].dwFlags);
    PutLE32(out + 16 * i + 8, entries[i].dwChunkOffset);
    PutLE32(out + 16 * i + 12, entries[i].dwChunkLength);
  }
}

}  // namespace qel

// One queued chunk: identifier, byte count and an owned copy of the payload.
// A writer embeds one node as its checksum record; that node's link heads the
// queue of extra chunks.
struct FileDataNode {
  FOURCC ckid;
  LONG size;
  BYTE* pData;  // owned, allocated with QelAlloc; null when size is 0
  FileDataNode* next;
};

namespace qel {

inline void ClearFileDataNode(FileDataNode* node) {
  node->ckid = 0;
  node->size = 0;
  node->pData = nullptr;
  node->next = nullptr;
}

// Appends a node with a copy of size bytes at the tail of the queue headed by
// head->next. false (nothing changed) when memory is exhausted.
inline bool AppendFileDataNode(FileDataNode* head, FOURCC id, const void* data, LONG size) {
  auto* node = static_cast<FileDataNode*>(QelAlloc(sizeof(FileDataNode)));
  if (!node) return false;
  node->ckid = id;
  node->size = size;
  node->next = nullptr;
  node->pData = nullptr;
  if (size > 0) {
    node->pData = static_cast<BYTE*>(QelAlloc(static_cast<std::size_t>(size)));
    if (!node->pData) {
      QelFree(node);
      return false;
    }
    std::memcpy(node->pData, data, static_cast<std::size_t>(size));
  }
  FileDataNode* tail = head;
  while (tail->next) tail = tail->next;
  tail->next = node;
  return true;
}

// Unlinks the first queued node from head and returns it (nullptr when the
// queue is empty). The caller frees it with FreeFileDataNode.
inline FileDataNode* PopFileDataNode(FileDataNode* head) {
  FileDataNode* node = head->next;
  if (node) {
    head->next = node->next;
    node->next = nullptr;
  }
  return node;
}

inline void FreeFileDataNode(FileDataNode* node) {
  if (!node) return;
  QelFree(node->pData);
  QelFree(node);
}

// Empties the queue; every node is unlinked before it is freed.
inline void ClearFileDataQueue(FileDataNode* head) {
  while (FileDataNode* node = PopFileDataNode(head)) FreeFileDataNode(node);
}

// Replaces the payload of node (the checksum record) with a copy. false
// (nothing changed) when memory is exhausted.
inline bool SetFileDataPayload(FileDataNode* node, FOURCC id, const void* data, LONG size) {
  BYTE* copy = nullptr;
  if (size > 0) {
    copy = static_cast<BYTE*>(QelAlloc(static_cast<std::size_t>(size)));
    if (!copy) return false;
    std::memcpy(copy, data, static_cast<std::size_t>(size));
  }
  QelFree(node->pData);
  node->pData = copy;
  node->ckid = id;
  node->size = size;
  return true;
}

}  // namespace qel

// The 16-byte live index record of one frame (little-endian in the segment).
struct DataIndexRecord {
  DWORD dwOffset;     // file offset of the frame's video chunk header
  DWORD dwVideoSize;  // video payload length, no pad byte
  DWORD dwDataSize;   // private-data payload length, no pad byte
  DWORD dwGpsSize;    // GPS payload length after this frame; 0 until stored
};
static_assert(sizeof(DataIndexRecord) == 16, "live index record is 16 bytes");

#endif  // QEL_COMMON_INDEX_H_
