// The named objects the fuzz targets keep in memory: the payload blocks of
// released objects are handed out again, and a new object must still begin
// as a new shared-memory object does, all zero, whatever an earlier one of
// the same size held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/named_object.h"
#include "share/ShareMem.h"
#include "share/share_layout.h"
#include "support/mem_objects.h"
#include "support/test_env.h"

namespace {

class MemObjectsTest : public qeltest::QelTest {};

TEST_F(MemObjectsTest, ANewObjectNeverSeesTheBytesOfAReleasedOne) {
  qeltest::MemObjects objects;
  objects.Install();
  // Small, one page, and a live-index segment; the same name again and
  // another name of the same size.
  for (DWORD size : {DWORD{1}, DWORD{4096}, qel::kDataIndex0Size}) {
    SCOPED_TRACE("size " + std::to_string(size));
    for (int round = 0; round < 3; ++round) {
      const std::string name = round == 2 ? "other" : "segment";
      CShareMem mem;
      BYTE* view = mem.Create(name.c_str(), size, FILE_MAP_WRITE);
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(objects.PayloadOf(qel::NamedKind::kMapping, name.c_str()), size);
      EXPECT_TRUE(std::all_of(view, view + size, [](BYTE b) { return b == 0; }))
          << "round " << round << " found bytes of a released object";
      std::memset(view, 0x5A, size);
      // A second handle sees the same bytes while the first lives.
      CShareMem again;
      ASSERT_TRUE(again.OpenHandle(name.c_str(), FILE_MAP_READ));
      BYTE last = 0;
      ASSERT_EQ(again.Read(size - 1, &last, 1), 1);
      EXPECT_EQ(last, 0x5A);
    }
  }
  EXPECT_EQ(objects.LiveObjects(), 0u) << "objects outlived their last handle";
  objects.Uninstall();
}

}  // namespace
