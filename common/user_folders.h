#pragma once

// The user's own folders: the XDG base folders, the home folder, and folders
// that must be private to the user.

#include <string>

#include "common/unique_fd.h"

namespace pelvar {

// The value of the environment variable `name` when it is an absolute path;
// else empty (relative values are invalid for the XDG folders and ignored, as
// the desktop does).
std::string AbsoluteVariable(const char* name);

// The user's home folder: $HOME when absolute, else the password database's
// entry of the effective user; empty when neither tells. On Windows the
// profile folder (%USERPROFILE%).
std::string HomeFolder();

// Makes `folder` and its missing parents, each new one with mode 0700 (the
// rule of the XDG base folders); folders that exist are left as they are.
// Throws std::runtime_error "Cannot create the folder \"<folder>\" for
// <purpose>: <reason>" naming the first one that cannot be made.
void MakeFolders(const std::string& folder, const std::string& purpose);

// POSIX only (a Windows folder's privacy is its access list, which folders
// made in the user's profile inherit):
// Opens the folder `path` when it is a folder of this user (the effective id)
// with mode 0700, judged on the opened folder; a link in its place is refused.
// Throws std::runtime_error "The folder \"<path>\" for <purpose> must be this
// user's own with mode 0700: <reason>" otherwise.
UniqueFd OpenPrivateFolder(const std::string& path, const std::string& purpose);

}  // namespace pelvar
