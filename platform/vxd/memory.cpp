// Pages, the ring-0 heap and the IFS manager's heap, on the C library's allocator, so that
// AddressSanitizer sees overruns and LeakSanitizer sees blocks a driver forgot.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/vxd/ifs.h"
#include "platform/vxd/internal.h"
#include "platform/vxd/vxd.h"

using acs::vxd::Resource;
namespace internal = acs::vxd::internal;

namespace {

// One block: 64 pages for a log page; a bound keeps a bad count from asking for absurd sizes.
constexpr uint32_t kMaxPagesPerBlock = 65536;  // 256 MiB

std::mutex g_pages_lock;
// Page blocks handed out, with their sizes and whether mlock took.
struct PageBlock {
  size_t bytes;
  bool locked;
};
std::unordered_map<void*, PageBlock>& page_blocks() {
  static auto* blocks = new std::unordered_map<void*, PageBlock>;  // lives for the whole run
  return *blocks;
}

}  // namespace

extern "C" void* _PageAllocate(uint32_t npages, uint32_t /*page_type*/, VMHANDLE /*vm*/,
                               uint32_t /*align_mask*/, uint32_t /*min_phys*/, uint32_t /*max_phys*/,
                               void* phys_addr_out, uint32_t flags) {
  if (phys_addr_out != nullptr) std::memset(phys_addr_out, 0, sizeof(uint32_t));
  if (npages == 0 || npages > kMaxPagesPerBlock) return nullptr;
  if (internal::should_fail(Resource::pages)) return nullptr;
  const size_t bytes = static_cast<size_t>(npages) * VXD_PAGE_SIZE;
  void* block = std::aligned_alloc(VXD_PAGE_SIZE, bytes);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  // Locked where the system lets us (RLIMIT_MEMLOCK); a refusal leaves the block pageable.
  const bool locked = (flags & PAGELOCKED) != 0 && mlock(block, bytes) == 0;
  {
    std::lock_guard<std::mutex> hold(g_pages_lock);
    page_blocks().emplace(block, PageBlock{bytes, locked});
  }
  internal::account(Resource::pages, +1);
  return block;
}

extern "C" int _PageFree(void* block, uint32_t /*flags*/) {
  if (block == nullptr) return 0;
  PageBlock info{};
  {
    std::lock_guard<std::mutex> hold(g_pages_lock);
    auto it = page_blocks().find(block);
    if (it == page_blocks().end()) return 0;
    info = it->second;
    page_blocks().erase(it);
  }
  if (info.locked) munlock(block, info.bytes);
  std::free(block);
  internal::account(Resource::pages, -1);
  return 1;
}

extern "C" void* _HeapAllocate(uint32_t nbytes, uint32_t flags) {
  if (nbytes == 0 || internal::should_fail(Resource::heap)) return nullptr;
  void* block = (flags & HEAPZEROINIT) != 0 ? std::calloc(1, nbytes) : std::malloc(nbytes);
  if (block != nullptr) internal::account(Resource::heap, +1);
  return block;
}

extern "C" int _HeapFree(void* block, uint32_t /*flags*/) {
  if (block == nullptr) return 0;
  std::free(block);
  internal::account(Resource::heap, -1);
  return 1;
}

extern "C" void* IFSMgr_GetHeap(uint32_t size) {
  if (size == 0 || internal::should_fail(Resource::ifs_heap)) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) internal::account(Resource::ifs_heap, +1);
  return block;
}

extern "C" void IFSMgr_RetHeap(void* block) {
  if (block == nullptr) return;
  std::free(block);
  internal::account(Resource::ifs_heap, -1);
}
