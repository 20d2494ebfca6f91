#include "server/memory_return.h"

#include <malloc.h>

namespace pelvar::server {

namespace {
constexpr int kOwnMappingBytes = 64 * 1024;
}  // namespace

void ConfigureAllocator() noexcept {
  // Setting the threshold also keeps it fixed: by default it rises to the
  // size of each mapped block freed, up to 32 MiB.
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void IdleMemoryReturn::ConnectionStarts() noexcept {
  const int busy = ++busy_;
  int most = most_busy_.load();
  while (busy > most && !most_busy_.compare_exchange_weak(most, busy)) {
  }
}

void IdleMemoryReturn::ConnectionEnds() noexcept {
  if (--busy_ != 0) return;
  // The last one out after a burst; a connection that starts meanwhile only
  // makes the return a little early.
  if (most_busy_.exchange(0) < burst_) return;
  ::malloc_trim(0);
  ++returns_;
}

}  // namespace pelvar::server
