#include <malloc.h>
#include <windows.h>

#include "server/memory_return.h"

namespace pelvar::server {

// The C library's heap on Windows is the process heap with its low-
// fragmentation front end, which needs no tuning for bodies near their limit.
void ConfigureAllocator() noexcept {}

void ReturnFreeMemory() noexcept {
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace pelvar::server
