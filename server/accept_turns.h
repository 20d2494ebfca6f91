#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace pelvar::server {

// Which of the threads waiting for a connection watches the listening
// socket, where the system wakes every watcher of a socket for each
// connection (Windows' select()). One thread at a time has the turn and
// watches; the others wait in a line, each for a wake-up of its own, so a
// connection wakes one thread, not all of them. The holder passes the turn
// on as soon as it has its connection, to the thread that joined the line
// last: under light traffic the same few threads take turns, and those that
// joined first stay untouched until their quiet time runs out, however many
// connections come meanwhile.
class AcceptTurns {
 public:
  enum class Outcome {
    kTurn,    // this thread has the turn
    kQuiet,   // `quiet` passed first; the thread has left the line
    kClosed,  // Close() was called
  };

  // Takes the turn at once when no thread holds it; otherwise waits in the
  // line until the turn is passed to this thread, `quiet` passes or Close()
  // is called.
  Outcome Wait(std::chrono::milliseconds quiet);
  // By the holder of the turn: hands it to the thread that joined the line
  // last, or, with none in the line, to the next one that calls Wait().
  void Pass();
  // Every thread in the line, and every later Wait(), gets kClosed.
  void Close();

  // Threads in the line (the holder of the turn not counted).
  std::size_t in_line() const;

 private:
  struct Waiter {
    std::condition_variable wake;
    bool has_turn = false;
  };

  mutable std::mutex mutex_;
  bool turn_held_ = false;
  bool closed_ = false;
  std::vector<Waiter*> line_;  // joined last at the back
};

}  // namespace pelvar::server
