#pragma once

#include <cstdlib>
#include <memory>

namespace pelvar::capture {

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// Memory that a C library allocated with malloc and handed over, such as
// xcb's replies, events and errors.
template <typename T>
using MallocOwned = std::unique_ptr<T, FreeDeleter>;

}  // namespace pelvar::capture
