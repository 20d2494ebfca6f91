#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/capture/newest_picture.h"

struct pw_context;

namespace pelvar::capture {

// A PipeWire video stream of a screen, received into a NewestPicture: the
// stream offers memory that can be mapped (MemFd, MemPtr) and no DMA-BUF,
// takes 32-bit pixels in any byte order with an unused or alpha byte, honours
// each buffer's stride and chunk offset, and reads the pointer from the
// cursor metadata. It lives on the thread of its PipeWire loop: make it, use
// it and destroy it there.
class ScreenStream {
 public:
  struct Events {
    // The first picture arrived.
    std::function<void()> first_picture;
    // The stream stopped for good (its node went away, an error, a broken
    // connection); says why. Called at most once.
    std::function<void(const std::string& reason)> stopped;
  };

  // Connects to the node `node` through `fd`, a PipeWire connection (such as
  // the portal's OpenPipeWireRemote gives), which the stream takes over; with
  // fd -1, through the user's own PipeWire. Asks for at most 1000 /
  // interval_ms pictures a second. Throws std::runtime_error when it cannot
  // connect.
  ScreenStream(pw_context* context, int fd, std::uint32_t node, int interval_ms, NewestPicture& picture, Events events);
  // Disconnects; the newest picture stays in `picture` as a copy.
  ~ScreenStream();
  ScreenStream(const ScreenStream&) = delete;
  ScreenStream& operator=(const ScreenStream&) = delete;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace pelvar::capture
