#pragma once

#include <cstdio>
#include <cstdlib>

// Names the broken property on stderr before ending the run, so a crash
// report says which property an input broke.
#define Check(condition) ::pelvar::fuzz::CheckAt(condition, #condition, __LINE__)

namespace pelvar::fuzz {

inline void CheckAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "property broken at line %d: %s\n", line, text);
  std::abort();
}

}  // namespace pelvar::fuzz
