// Pages and heaps: block shape, failures (real and injected) and the accounting a driver's
// teardown test relies on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/vxd/ifs.h"
#include "platform/vxd/vxd.h"
#include "platform/vxd/vxd_host.h"

namespace {

using acs::vxd::outstanding;
using acs::vxd::Resource;

class Memory : public ::testing::Test {
 protected:
  void TearDown() override { acs::vxd::clear_injected_failures(); }
};

TEST_F(Memory, LogPageIsOneZeroedAlignedBlockOf64Pages) {
  const long before = outstanding(Resource::pages);
  std::uint32_t phys = 0xDEADBEEF;
  auto* page = static_cast<unsigned char*>(_PageAllocate(64, PG_SYS, nullptr, 0, 0, 0, &phys, PAGELOCKED));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page) % VXD_PAGE_SIZE, 0u);
  EXPECT_EQ(phys, 0u);
  const std::size_t bytes = 64u * VXD_PAGE_SIZE;
  for (std::size_t i = 0; i < bytes; i += 997) ASSERT_EQ(page[i], 0) << i;
  EXPECT_EQ(page[bytes - 1], 0);
  std::memset(page, 0xA5, bytes);  // the whole block is ours (AddressSanitizer checks the ends)
  EXPECT_EQ(outstanding(Resource::pages), before + 1);
  EXPECT_EQ(_PageFree(page, 0), 1);
  EXPECT_EQ(outstanding(Resource::pages), before);
}

TEST_F(Memory, PageFreeLeavesUnknownBlocksAlone) {
  int not_a_page = 0;
  EXPECT_EQ(_PageFree(nullptr, 0), 0);
  EXPECT_EQ(_PageFree(&not_a_page, 0), 0);
  void* page = _PageAllocate(1, PG_SYS, nullptr, 0, 0, 0, nullptr, 0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(_PageFree(page, 0), 1);
  EXPECT_EQ(_PageFree(page, 0), 0);  // a second free of the same block is refused
}

TEST_F(Memory, RefusedSizes) {
  EXPECT_EQ(_PageAllocate(0, PG_SYS, nullptr, 0, 0, 0, nullptr, PAGELOCKED), nullptr);
  EXPECT_EQ(_PageAllocate(0xFFFFFFFFu, PG_SYS, nullptr, 0, 0, 0, nullptr, PAGELOCKED), nullptr);
  EXPECT_EQ(_HeapAllocate(0, 0), nullptr);
  EXPECT_EQ(IFSMgr_GetHeap(0), nullptr);
  EXPECT_EQ(_HeapFree(nullptr, 0), 0);
  IFSMgr_RetHeap(nullptr);
}

TEST_F(Memory, HeapZeroInitAndAccounting) {
  const long heap = outstanding(Resource::heap);
  const long ifs = outstanding(Resource::ifs_heap);
  auto* block = static_cast<unsigned char*>(_HeapAllocate(300, HEAPZEROINIT));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], 0);
  void* name = IFSMgr_GetHeap(260);
  ASSERT_NE(name, nullptr);
  std::memset(name, 'x', 260);
  EXPECT_EQ(outstanding(Resource::heap), heap + 1);
  EXPECT_EQ(outstanding(Resource::ifs_heap), ifs + 1);
  EXPECT_EQ(_HeapFree(block, 0), 1);
  IFSMgr_RetHeap(name);
  EXPECT_EQ(outstanding(Resource::heap), heap);
  EXPECT_EQ(outstanding(Resource::ifs_heap), ifs);
}

// Each kind fails exactly the requests asked for, after the successes asked for, and no other kind.
TEST_F(Memory, InjectedFailuresHitTheRightRequests) {
  struct Case {
    Resource kind;
    int skip;
    int count;
  };
  const Case cases[] = {
      {Resource::heap, 0, 1},  {Resource::heap, 2, 2},     {Resource::pages, 0, 1},
      {Resource::pages, 1, 3}, {Resource::ifs_heap, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    acs::vxd::inject_failures(c.kind, c.skip, c.count);
    for (int i = 0; i < c.skip + c.count + 2; ++i) {
      void* block = nullptr;
      void* other = nullptr;  // another kind, never failed by this injection
      switch (c.kind) {
        case Resource::heap:
          block = _HeapAllocate(16, 0);
          other = IFSMgr_GetHeap(16);
          break;
        case Resource::pages:
          block = _PageAllocate(1, PG_SYS, nullptr, 0, 0, 0, nullptr, 0);
          other = _HeapAllocate(16, 0);
          break;
        default:
          block = IFSMgr_GetHeap(16);
          other = _PageAllocate(1, PG_SYS, nullptr, 0, 0, 0, nullptr, 0);
          break;
      }
      const bool should_fail = i >= c.skip && i < c.skip + c.count;
      EXPECT_EQ(block == nullptr, should_fail) << "request " << i;
      EXPECT_NE(other, nullptr);
      // Free with the right function for what each pointer is.
      if (c.kind == Resource::heap) {
        _HeapFree(block, 0);
        IFSMgr_RetHeap(other);
      } else if (c.kind == Resource::pages) {
        _PageFree(block, 0);
        _HeapFree(other, 0);
      } else {
        IFSMgr_RetHeap(block);
        _PageFree(other, 0);
      }
    }
  }
}

TEST_F(Memory, ClearingEndsAnInjection) {
  acs::vxd::inject_failures(Resource::heap, 0, 100);
  EXPECT_EQ(_HeapAllocate(8, 0), nullptr);
  acs::vxd::clear_injected_failures();
  void* block = _HeapAllocate(8, 0);
  EXPECT_NE(block, nullptr);
  _HeapFree(block, 0);
}

}  // namespace
