#include "server/memory_return.h"

namespace pelvar::server {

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
  ReturnFreeMemory();
  ++returns_;
}

}  // namespace pelvar::server
