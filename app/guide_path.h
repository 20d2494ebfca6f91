#pragma once

namespace pelvar {

// The user guide, relative to the app folder. It ships with the programs, so
// it opens without a network and always matches the version that runs.
inline constexpr char kGuidePath[] = "docs/guide.html";

}  // namespace pelvar
