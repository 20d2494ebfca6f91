#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelvar::app {

// The text files of the capture app (the memo) are UTF-8 without byte-order
// mark, each line followed by CR LF, the last one included.

// The file content for `lines`.
std::string JoinLinesCrLf(const std::vector<std::string>& lines);

// The lines of a text file's content: split at CR LF, LF or CR; a line break
// at the end closes the last line and opens no new one; a UTF-8 byte-order
// mark at the start is dropped.
std::vector<std::string> SplitLines(std::string_view content);

// Replaces FileName whole with `lines`. Throws std::runtime_error
// "Unable to create file \"...\": ..." and then leaves the old file as it was.
void WriteTextLines(const std::string& FileName, const std::vector<std::string>& lines);

// Writes Text as the only line of FileName (an empty Text makes an empty
// file). Throws as WriteTextLines does.
void WriteTextFile(const std::string& FileName, const std::string& Text);

// The lines of FileName. Throws std::runtime_error
// "Unable to open file \"...\": ..." when it cannot be read.
std::vector<std::string> ReadTextLines(const std::string& FileName);

}  // namespace pelvar::app
