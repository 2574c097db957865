// Index blocks and their chaining, the extra-chunk queue and the
// little-endian helpers.
#include <vector>

#include "common/index.h"
#include "common/le.h"
#include "support/test_env.h"

namespace {

class IndexTest : public qeltest::QelTest {};

// Appends n entries to a chain the way the writers do; false when an
// append was refused.
bool AppendFrames(FrameIndexBlock*& cur, DWORD n, DWORD firstValue = 0) {
  for (DWORD i = 0; i < n; ++i) {
    FrameIndexBlock* spare = nullptr;
    // Anything that can fail happens in this call, before an entry is written. The entry is then
    // filled at index count, which still lies outside the counted ones, and the commit makes it
    // count. As cur is a reference, the caller's pointer moves along when a block fills up.
    if (!qel::PrepareIndexAppend(cur, &spare)) return false;
    cur->entries[cur->count].video.dwChunkOffset = firstValue + i;
    qel::CommitIndexAppend(cur, spare);
  }
  return true;
}

TEST_F(IndexTest, NewBlockRightAfterTheAppendThatFillsOne) {
  struct Case {
    DWORD appends;
    int blocks;        // blocks in the chain
    DWORD curCount;    // entries in the block being filled
  };
  // A block holds 9000 entries, and the append that fills it already links the next one. So 9000
  // appends leave two blocks, the second empty, and 18000 leave three.
  const Case cases[] = {{8999, 1, 8999}, {9000, 2, 0}, {9001, 2, 1}, {18000, 3, 0}};
  for (const Case& c : cases) {
    FrameIndexBlock* head = qel::AllocIndexBlock<FrameIndexBlock>();
    ASSERT_NE(head, nullptr);
    FrameIndexBlock* cur = head;
    ASSERT_TRUE(AppendFrames(cur, c.appends));
    int blocks = 0;
    for (FrameIndexBlock* b = head; b; b = b->next) ++blocks;
    EXPECT_EQ(blocks, c.blocks) << c.appends;
    EXPECT_EQ(cur->count, c.curCount) << c.appends;
    EXPECT_EQ(qel::IndexChainCount(head), c.appends);
    if (c.appends > 9000) {
      EXPECT_EQ(head->count, 9000u);
      EXPECT_EQ(head->next->entries[0].video.dwChunkOffset, 9000u) << "entry 9000 opens block 2";
    }
    // Resetting keeps the head block and drops its successors; freeing takes the pointer by
    // reference and sets it to null.
    qel::ResetIndexChain(head);
    EXPECT_EQ(head->count, 0u);
    EXPECT_EQ(head->next, nullptr);
    qel::FreeIndexChain(head);
    EXPECT_EQ(head, nullptr);
  }
}

TEST_F(IndexTest, ExhaustedMemoryRefusesTheAppendThatWouldFillABlock) {
  FrameIndexBlock* head = qel::AllocIndexBlock<FrameIndexBlock>();
  FrameIndexBlock* cur = head;
  ASSERT_TRUE(AppendFrames(cur, 8999));
  {
    qeltest::FaultEnv env;
    // The limit is the size of a whole block, so smaller allocations still succeed. Append 9000
    // needs the next block and is refused before its commit.
    env.FailAllocationsOfAtLeast(sizeof(FrameIndexBlock));
    EXPECT_FALSE(AppendFrames(cur, 1));
    EXPECT_EQ(cur, head);
    EXPECT_EQ(head->count, 8999u) << "nothing committed";
  }
  // With the fault gone, the same append works on the untouched chain and moves cur to the new
  // block.
  EXPECT_TRUE(AppendFrames(cur, 1));
  EXPECT_EQ(head->count, 9000u);
  EXPECT_NE(cur, head);
  qel::FreeIndexChain(head);
}

TEST_F(IndexTest, ExtraChunkQueueKeepsOrderAndOwnsCopies) {
  // The head is a node on the stack that only anchors the list; queued entries hang from
  // head.next.
  FileDataNode head;
  qel::ClearFileDataNode(&head);
  std::vector<BYTE> a = {1, 2, 3, 4, 5};
  ASSERT_TRUE(qel::AppendFileDataNode(&head, qel::MakeFourCC("aaaa"), a.data(), 5));
  ASSERT_TRUE(qel::AppendFileDataNode(&head, qel::MakeFourCC("bbbb"), nullptr, 0));
  a[0] = 99;
  FileDataNode* first = qel::PopFileDataNode(&head);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ckid, qel::MakeFourCC("aaaa"));
  EXPECT_EQ(first->pData[0], 1) << "the queue holds its own copy";
  EXPECT_EQ(first->next, nullptr) << "unlinked before it is handed out";
  qel::FreeFileDataNode(first);
  EXPECT_EQ(head.next->ckid, qel::MakeFourCC("bbbb"));
  qel::ClearFileDataQueue(&head);
  EXPECT_EQ(head.next, nullptr);

  {
    qeltest::FaultEnv env;
    env.FailAllocationNumber(2);  // the payload copy
    EXPECT_FALSE(qel::AppendFileDataNode(&head, 1, a.data(), 5));
    EXPECT_EQ(head.next, nullptr);
    EXPECT_EQ(env.LiveAllocations(), 0) << "the node of a refused append is freed";
  }
  ASSERT_TRUE(qel::SetFileDataPayload(&head, qel::MakeFourCC("LIST"), a.data(), 3));
  // The second call replaces the first payload. It copies two bytes from a + 1, so the first byte
  // is 2, not the 99 written to a[0] above.
  ASSERT_TRUE(qel::SetFileDataPayload(&head, qel::MakeFourCC("LIST"), a.data() + 1, 2));
  EXPECT_EQ(head.size, 2);
  EXPECT_EQ(head.pData[0], 2);
  // Since head is on the stack, only its payload is freed.
  qel::QelFree(head.pData);
}

TEST_F(IndexTest, LittleEndianAndFourCC) {
  EXPECT_EQ(qel::MakeFourCC("00db"), 0x62643030u);
  EXPECT_EQ(qel::MakeFourCC('R', 'I', 'F', 'F'), qel::MakeFourCC("RIFF"));
  EXPECT_STREQ(qel::FourCCToText(qel::MakeFourCC("movi")).text, "movi");
  BYTE b[16] = {};
  // The bytes land as 00 E3 F0 D2. The set top bit would expose a sign extension on the way back.
  qel::PutLE32(b, 0xD2F0E300u);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[3], 0xD2);
  EXPECT_EQ(qel::GetLE32(b), 0xD2F0E300u);
  qel::PutLE16(b + 4, 0x01F9);
  EXPECT_EQ(b[4], 0xF9);
  EXPECT_EQ(qel::GetLE16(b + 4), 0x01F9);
  EXPECT_EQ(qel::PutChunkHeader(b + 8, qel::MakeFourCC("02wb"), 7), 8u);
  EXPECT_EQ(b[8], '0');
  EXPECT_EQ(b[12], 7);
  EXPECT_EQ(qel::PadOf(11), 1u);
  EXPECT_EQ(qel::PadOf(12), 0u);

  AVIINDEXENTRY e[2] = {{qel::MakeFourCC("00db"), 0x10, 4, 11}, {qel::MakeFourCC("01db"), 0x10, 24, 4}};
  BYTE out[32];
  // Each entry takes 16 bytes: id, flags, offset, length. The second one starts at byte 16, with
  // its length at 28.
  qel::SerializeIndexEntries(e, 2, out);
  EXPECT_EQ(qel::GetLE32(out + 16), qel::MakeFourCC("01db"));
  EXPECT_EQ(qel::GetLE32(out + 8), 4u);
  EXPECT_EQ(qel::GetLE32(out + 28), 4u);
}

}  // namespace
