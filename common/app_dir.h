#pragma once

#include <string>

namespace pelvar {

// The folder of the running executable, with its trailing "/". Taken from the
// kernel's view of the executable (/proc/self/exe), never from the working
// folder or argv[0]. Throws std::runtime_error when the kernel cannot tell.
std::string AppDir();

// Everything of `path` up to and including its last "/"; empty when it has none.
std::string FolderOf(const std::string& path);

}  // namespace pelvar
