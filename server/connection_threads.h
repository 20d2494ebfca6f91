#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/native_handles.h"
#ifdef _WIN32
#include "server/accept_turns.h"
#endif
#include "server/client_limit.h"
#include "server/request_log.h"

namespace pelvar::server {

// Serves each connection of a listening socket on a thread of its own,
// without limit on their number (only on those of one client address, when
// max_per_client is set).
//
// Threads accept for themselves: every thread that has no connection waits
// in accept(), and the kernel wakes one of them per connection, which then
// serves it. Before it does, a thread that leaves fewer than `min_waiting`
// behind starts a new one, so threads always wait for the next connections
// (a few, so that a burst of connections does not wait for threads to start). A
// thread whose connection is done goes back to waiting; when accept() times
// out (the listening socket's receive time-out) it ends, the last one excepted. So a busy server neither starts a
// thread per request nor hands each connection from one thread to another, which would cost more than serving
// /memo.txt; and no connection ever waits for another one's thread.
//
// On Windows the threads cannot all wait on the listening socket: select()
// wakes every one of them for each connection. They take turns at it
// instead (AcceptTurns): one watches and accepts, the others wait each for
// its own wake-up, the thread back from its connection last is woken first,
// and the rest end after the quiet time even while connections keep coming.
class ConnectionThreads {
 public:
  // Serves one connection; must not throw.
  using Work = std::function<void(UniqueSocket)>;
  // Called from a connection thread when accepting fails for good (the
  // listening socket is broken); the message says why.
  using Fatal = std::function<void(const std::string& message)>;

  struct Options {
    // The stack of each thread: address space reserved, memory only as touched.
    std::size_t stack_bytes;
    // Threads kept waiting for a connection: a thread that accepts while
    // fewer wait starts one more first.
    int min_waiting;
    // Threads waiting for a connection at most; a thread done with its
    // connection ends rather than wait beyond them. Each thread in accept()
    // holds a descriptor number the kernel reserves for the connection to
    // come, so this also bounds the descriptors that waiting takes.
    int max_waiting;
    // Connections one client address may hold at once (see ClientLimit);
    // beyond them its connections are closed as soon as they are accepted.
    // 0: no limit.
    int max_per_client = 0;
  };

  // `listener` is a blocking listening socket. Accepted connections are
  // blocking too and keep the time-outs they inherit from it.
  ConnectionThreads(NativeSocket listener, Work work, Fatal fatal, RequestLog& log, Options options);
  // Shuts the listening socket for reading, which wakes every waiting
  // thread, and waits until every thread has ended. The program never gets
  // here: it ends by _exit. Tests do.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Starts the first threads (`min_waiting`, at least one). Throws
  // std::runtime_error when it cannot.
  void Start();

  // How many threads were started so far, and how many wait in accept now.
  std::size_t threads_started() const { return threads_started_.load(); }
  int threads_waiting() const { return waiting_.load(); }

 private:
  struct Start;
  static void* ThreadMain(void* threads);
  void Loop();
  // Counts this thread as waiting again, unless max_waiting wait already.
  bool TryWaitAgain() noexcept;
  // Counts this thread as no longer waiting, unless it is the last one.
  bool TryStopWaiting() noexcept;
  // Whether a connection from `peer` (as accept() gave it) is served: then
  // `ticket` holds its place among its address's connections until reset
  // (empty without a limit). The first refusal since the address last held
  // none is logged.
  bool Admit(const sockaddr_storage& peer, std::optional<ClientLimit::Ticket>& ticket);
  // Starts one more thread; false (and logged) when the system refuses.
  bool StartThread() noexcept;
  void EndThread() noexcept;

  const NativeSocket listener_;
  const Work work_;
  const Fatal fatal_;
  RequestLog& log_;
  const Options options_;
  pthread_attr_t attributes_;

  std::atomic<int> waiting_ = 0;  // threads in accept(), or on their way there
  std::atomic<std::size_t> threads_started_ = 0;
  std::atomic<bool> closing_ = false;
  std::atomic<bool> short_of_resources_ = false;

  std::optional<ClientLimit> clients_;
#ifdef _WIN32
  AcceptTurns turns_;
#endif

  std::mutex mutex_;
  std::size_t live_threads_ = 0;
  std::condition_variable all_ended_;
};

}  // namespace pelvar::server
