#pragma once

#include <string>
#include <string_view>

namespace pelvar {

// How hard ReplaceFile works to make the new content survive a power cut.
enum class Durability {
  kWritten,  // written to the kernel: readers and crashes of this process see whole files
  kSynced,   // also fsync'ed before the rename: survives a power cut (settings, memo)
};

// Replaces the file `target` whole with `content`: writes a temporary file in
// the target's folder, flushes it and renames it over the target, so a reader
// sees either the old or the new file, never a part of one. On failure the
// old file stays exactly as it was, the temporary file is removed, and
// std::runtime_error carries "Unable to create file \"<target>\": <reason>".
void ReplaceFile(const std::string& target, std::string_view content, Durability durability = Durability::kSynced);

// The error text that every failed file creation reports.
std::string CreateFileError(const std::string& target, int error_number);

}  // namespace pelvar
