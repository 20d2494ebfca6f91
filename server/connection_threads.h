#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "common/unique_fd.h"
#include "server/request_log.h"

namespace pelvar::server {

// Serves each connection on a thread of its own, without limit on their
// number. A thread whose connection is done waits a short while for the next
// connection before it ends: starting and ending a thread per request (and
// the kernel work of giving back and faulting in its stack) would otherwise
// cost a busy server more than the request itself.
class ConnectionThreads {
 public:
  // Serves one connection; must not throw.
  using Work = std::function<void(UniqueFd)>;

  struct Options {
    // The stack of each thread: address space reserved, memory only as touched.
    std::size_t stack_bytes;
    // Threads kept waiting for a connection at most; further ones end.
    std::size_t max_waiting;
    // How long a thread waits for its next connection before it ends.
    std::chrono::milliseconds wait_time;
  };

  ConnectionThreads(Work work, RequestLog& log, Options options);
  // Wakes the waiting threads and waits until every thread has ended.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Hands `socket` to a waiting thread, or to a new one. When no thread can
  // be started, the socket is closed and the failure logged.
  void Run(UniqueFd socket) noexcept;

  // How many threads were started so far, and how many wait for a connection now.
  std::size_t threads_started() const;
  std::size_t threads_waiting() const;

 private:
  // A POSIX semaphore: its waits go to sleep at once, where std::binary_semaphore
  // first spins with sched_yield, which costs a busy server more than it saves.
  class Semaphore {
   public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void Release();
    void Acquire();
    // False when `timeout` passed first.
    bool TryAcquireFor(std::chrono::milliseconds timeout);

   private:
    sem_t semaphore_;
  };

  // A thread waiting for its next connection. Run takes it off the list,
  // sets `socket` and then releases `ready`; after that it touches it no more.
  struct Waiting {
    Semaphore ready;
    UniqueFd socket;  // empty when the thread is released to end
  };
  struct Start;

  static void* ThreadMain(void* start);
  void Loop(UniqueFd socket);

  const Work work_;
  RequestLog& log_;
  const Options options_;
  pthread_attr_t attributes_;

  mutable std::mutex mutex_;
  std::vector<Waiting*> waiting_;  // last in, first out: the most recent thread is warmest
  std::size_t live_threads_ = 0;
  std::size_t threads_started_ = 0;
  bool closing_ = false;
  std::condition_variable all_ended_;
};

}  // namespace pelvar::server
