// Drives the GDI screen source for the tests under wine: one command a line
// on stdin, one answer a line on stdout. Paths are Windows paths.
//   grab PATH      the primary display into PATH (rows of 4-byte pixels as
//                  grabbed); answers "grabbed W H X Y"
//   pointer PATH   the pointer; its image into PATH (premultiplied ARGB
//                  pixels, 4 bytes each); answers "pointer X Y W H HOT_X HOT_Y"
//                  or "pointer none"
//   release        ReleaseUntilNextGrab; answers "released HELD" (0 or 1)
//   tick PATH SHOW one tick of a sharing run (colour, the pointer drawn when
//                  SHOW is 1) writing the frame file PATH; answers
//                  "tick written" or "tick kept"
//   quit
// A command that throws answers "error TEXT".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/capture/capture.h"
#include "app/capture/gdi/gdi_source.h"
#include "app/capture/still_frame_rule.h"

namespace {

using pelvar::capture::gdi::GdiSource;

void WriteBytes(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The source, and the rule of the ticks, kept from one command to the next
// as a sharing run keeps them.
struct Run {
  GdiSource source;
  pelvar::capture::StillFrameRule rule;
};

std::string Answer(Run& run, const std::string& command, const std::string& argument) {
  GdiSource& source = run.source;
  std::string path = argument;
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
  } else if (command == "tick") {
    // The last word says whether the pointer is shown; the rest is the path.
    const std::size_t space = argument.rfind(' ');
    if (space == std::string::npos) throw std::runtime_error("tick wants a path and 0 or 1");
    path = argument.substr(0, space);
    const pelvar::capture::FrameSettings settings{argument.substr(space + 1) == "1", false, false};
    const pelvar::capture::TickResult result = pelvar::capture::CaptureTick(source, run.rule, path, settings);
    answer << "tick " << (result == pelvar::capture::TickResult::kWritten ? "written" : "kept");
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
  Run run;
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
      std::cout << Answer(run, command, path) << std::endl;
    } catch (const std::exception& error) {
      std::cout << "error " << error.what() << std::endl;
    }
  }
  return 0;
}
