#pragma once

// How the page server hands memory back to the system after a burst of
// connections. The allocator's own calls are the system's
// (server/posix/allocator.cpp, server/windows/allocator.cpp).

#include <atomic>

namespace pelvar::server {

// Sets how the allocator keeps memory, before any connection thread starts:
// blocks of 64 KiB and more (a request body near its limit) are mapped on
// their own and unmapped as soon as they are freed, instead of staying in the
// allocator's pools and raising its threshold for the next ones.
void ConfigureAllocator() noexcept;

// Hands the memory the allocator holds free back to the system.
void ReturnFreeMemory() noexcept;

// Counts the connections being served. When the last connection of a burst
// ends (at least `burst` were served at once since the server was last
// idle), the memory the allocator holds free is handed back to the system
// (ReturnFreeMemory; glibc's malloc_trim takes about 0.2 ms), so a burst does not leave the server holding
// its peak. Light traffic never pays for it. Safe to call from any thread.
class IdleMemoryReturn {
 public:
  explicit IdleMemoryReturn(int burst) noexcept : burst_(burst) {}
  void ConnectionStarts() noexcept;
  void ConnectionEnds() noexcept;
  // How often memory was handed back so far.
  int returns() const noexcept { return returns_.load(); }

 private:
  const int burst_;
  std::atomic<int> busy_ = 0;
  std::atomic<int> most_busy_ = 0;  // since the server was last idle
  std::atomic<int> returns_ = 0;
};

}  // namespace pelvar::server
