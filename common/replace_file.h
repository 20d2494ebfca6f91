#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvar {

// How hard ReplaceFile works to make the new content survive a power cut.
enum class Durability {
  kWritten,  // written to the kernel: readers and crashes of this process see whole files
  kSynced,   // also fsync'ed before the rename: survives a power cut (settings, memo)
};

// Replaces the file `target` whole with `content`, so that a reader sees
// either the old or the new file, never a part of one. The new content goes
// into a temporary file in the target's folder that has no name until it is
// complete (O_TMPFILE; a hidden named one where the file system lacks that),
// is flushed, then named and renamed over the target.
//
// The target stays the user's file:
// - a target that this user may not write (judged as the file system would,
//   with the effective ids) is refused and left as it is;
// - a symbolic link is followed: the file it leads to is replaced, the link stays;
// - the replacement keeps the old file's mode bits, and its owner and group
//   where this process may set them;
// - an existing writable file in a folder this user cannot write into is
//   written in place (truncated, then written): a crash in that moment can
//   leave it short.
//
// On failure the old file stays as it was (but for the in-place case), no
// temporary file is left, and std::runtime_error carries
// "Unable to create file \"<target>\": <reason>".
void ReplaceFile(const std::string& target, std::string_view content, Durability durability = Durability::kSynced);

// Removes what an interrupted ReplaceFile of `target` may have left behind:
// the hidden temporary files of this user named after the target
// (".NAME.tmp-" and 16 hex digits) in the folder of the file that `target`
// leads to. Call it only while no ReplaceFile of that target can run (the
// single-instance lock held). Best effort: what cannot be removed stays.
// Returns how many were removed.
std::size_t RemoveLeftoverTemporaries(const std::string& target);

// The error text that every failed file creation reports.
std::string CreateFileError(const std::string& target, int error_number);

namespace detail {

// Which temporary files ReplaceFile may use; tests run the named kind that
// serves file systems without O_TMPFILE.
enum class TemporaryFiles { kNamelessFirst, kNamedOnly };
void ReplaceFile(const std::string& target, std::string_view content, Durability durability,
                 TemporaryFiles temporaries);

}  // namespace detail

}  // namespace pelvar
