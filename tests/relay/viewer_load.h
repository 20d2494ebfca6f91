#pragma once

// Simulated viewers for the relay's tests and benchmark: each one asks for
// the picture and the memo as the viewer page does, and every answer is kept
// for the caller to check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvar::test {

using LoadClock = std::chrono::steady_clock;

enum class ViewerPath { kPage, kPicture, kMemo };

// One request of one viewer and what came back.
struct ViewerAnswer {
  int viewer = 0;
  ViewerPath path = ViewerPath::kPicture;
  LoadClock::time_point started;
  LoadClock::time_point finished;
  int status = 0;         // 0: no answer (connection failed or closed, time-out)
  std::string failure;    // why there was no complete answer
  bool complete = false;  // a Content-Length, and a body of exactly that length
  std::uint64_t body_size = 0;
  std::uint64_t body_hash = 0;  // ContentHash of the body
  bool jpeg_ends = false;       // the body starts with SOI and ends with EOI
};

struct ViewerLoadOptions {
  int port = 0;  // on 127.0.0.1
  int viewers = 300;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds duration{20000};
  // Kept-alive HTTP/1.1 connections, as browsers keep them to nginx; false:
  // "Connection: close" and a new connection for every request, as the page
  // server closes each one anyway.
  bool keep_alive = true;
  // Each viewer first loads the page "/", as a browser does.
  bool load_page = true;
  // Set to end the run early; requests under way still finish.
  const std::atomic<bool>* stop = nullptr;
  // Called with every answer as it comes, on the thread that runs the load.
  std::function<void(const ViewerAnswer&)> on_answer;
};

// Runs the viewers for `options.duration` (or until `options.stop`), then
// waits for the requests under way. Each viewer starts at a random moment of
// the first interval and then behaves as the page does: one request at a
// time; a picture request one interval after the previous one started (at
// once when that one took longer); the memo right after a picture request
// when max(5 s, interval) have passed since the last one; every request
// with the page's counting query ("/desktop.jpg?N") so that no cache could
// tell them apart by their address; max(15 s, 4 intervals) for an answer.
// Throws std::runtime_error when the event loop itself fails.
std::vector<ViewerAnswer> RunViewerLoad(const ViewerLoadOptions& options);

// A 64-bit hash of bytes that arrive in pieces, eight bytes a step: fast
// enough for a few hundred megabytes a second, and plenty to tell frames
// apart (it guards against accidents, not against an adversary).
class ContentHash {
 public:
  void Add(std::string_view bytes);
  std::uint64_t Value() const;

 private:
  void Mix(std::uint64_t word);

  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
  std::uint64_t length_ = 0;
  unsigned char pending_[8] = {};
  std::size_t pending_size_ = 0;
};

std::uint64_t HashOf(std::string_view bytes);

const char* PathName(ViewerPath path);

}  // namespace pelvar::test
