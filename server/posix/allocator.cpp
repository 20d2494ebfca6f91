#include <malloc.h>

#include "server/memory_return.h"

namespace pelvar::server {

namespace {
constexpr int kOwnMappingBytes = 64 * 1024;
}  // namespace

void ConfigureAllocator() noexcept {
  // Setting the threshold also keeps it fixed: by default it rises to the
  // size of each mapped block freed, up to 32 MiB.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void ReturnFreeMemory() noexcept { ::malloc_trim(0); }

}  // namespace pelvar::server
