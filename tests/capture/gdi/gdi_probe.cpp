// Drives the GDI screen source for the tests under wine: one command a line
// on stdin, one answer a line on stdout. Paths are Windows paths.
//   grab PATH      the primary display into PATH (rows of 4-byte pixels as
//                  grabbed); answers "grabbed W H X Y"
//   pointer PATH   the pointer; its image into PATH (premultiplied ARGB
//                  pixels, 4 bytes each); answers "pointer X Y W H HOT_X HOT_Y"
//                  or "pointer none"
//   release        ReleaseUntilNextGrab; answers "released HELD" (0 or 1)
//   quit
// A command that throws answers "error TEXT".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/capture/gdi/gdi_source.h"

namespace {

using pelvar::capture::gdi::GdiSource;

void WriteBytes(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Answer(GdiSource& source, const std::string& command, const std::string& path) {
  std::ostringstream answer;
  if (command == "grab") {
    const pelvar::capture::GrabbedFrame grabbed = source.Grab();
    std::string packed;
    for (int y = 0; y < grabbed.pixels.height; ++y) {
      packed.append(reinterpret_cast<const char*>(grabbed.pixels.Row(y)),
                    static_cast<std::size_t>(grabbed.pixels.width) * 4);
    }
    WriteBytes(path, packed.data(), packed.size());
    answer << "grabbed " << grabbed.pixels.width << ' ' << grabbed.pixels.height << ' ' << grabbed.origin.x << ' '
           << grabbed.origin.y;
  } else if (command == "pointer") {
    const std::optional<pelvar::capture::Pointer> pointer = source.ReadPointer();
    if (!pointer) return "pointer none";
    const pelvar::capture::CursorImage& image = pointer->image;
    WriteBytes(path, image.argb.data(), image.argb.size() * 4);
    answer << "pointer " << pointer->position.x << ' ' << pointer->position.y << ' ' << image.width << ' '
           << image.height << ' ' << image.hot_x << ' ' << image.hot_y;
  } else if (command == "release") {
    source.ReleaseUntilNextGrab();
    answer << "released " << source.HoldsPicture();
  } else {
    answer << "error unknown command " << command;
  }
  return answer.str();
}

}  // namespace

int main() {
  GdiSource source;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command, path;
    words >> command;
    std::getline(words >> std::ws, path);
    if (command == "quit") break;
    try {
      std::cout << Answer(source, command, path) << std::endl;
    } catch (const std::exception& error) {
      std::cout << "error " << error.what() << std::endl;
    }
  }
  return 0;
}
