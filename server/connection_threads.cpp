#include "server/connection_threads.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "server/server_error.h"

namespace pelvar::server {

struct ConnectionThreads::Start {
  ConnectionThreads* threads;
  UniqueFd socket;
};

ConnectionThreads::ConnectionThreads(Work work, RequestLog& log, Options options)
    : work_(std::move(work)), log_(log), options_(options) {
  if (::pthread_attr_init(&attributes_) != 0) throw std::runtime_error("Cannot prepare connection threads");
  if (::pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED) != 0 ||
      ::pthread_attr_setstacksize(&attributes_, options_.stack_bytes) != 0) {
    ::pthread_attr_destroy(&attributes_);
    throw std::runtime_error("Cannot prepare connection threads");
  }
}

ConnectionThreads::~ConnectionThreads() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  for (Waiting* waiting : waiting_) waiting->wake.notify_one();
  all_ended_.wait(lock, [this] { return live_threads_ == 0; });
  lock.unlock();
  ::pthread_attr_destroy(&attributes_);
}

std::size_t ConnectionThreads::threads_started() const {
  std::lock_guard lock(mutex_);
  return threads_started_;
}

std::size_t ConnectionThreads::threads_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void ConnectionThreads::Run(UniqueFd socket) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty()) {
      Waiting* waiting = waiting_.back();
      waiting_.pop_back();
      waiting->socket = std::move(socket);
      // Notified under the lock: once it is released the thread may run on
      // and end, and its Waiting (on its own stack) with it.
      waiting->wake.notify_one();
      return;
    }
    ++live_threads_;
    ++threads_started_;
  }
  int error_number = 0;
  std::string reason;
  try {
    auto start = std::make_unique<Start>(Start{this, std::move(socket)});
    pthread_t thread;
    error_number = ::pthread_create(&thread, &attributes_, ThreadMain, start.get());
    if (error_number == 0) {
      start.release();  // the thread owns it now
      return;
    }
    reason = SystemReason(error_number);
  } catch (const std::exception& error) {
    reason = error.what();
  }
  // No thread: the socket has been closed with `start`.
  {
    std::lock_guard lock(mutex_);
    --live_threads_;
    --threads_started_;
    if (live_threads_ == 0) all_ended_.notify_all();
  }
  log_.RequestError(error_kind::kThread, "Cannot start a thread for the connection: " + reason);
}

void* ConnectionThreads::ThreadMain(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  ConnectionThreads* threads = start->threads;
  UniqueFd socket = std::move(start->socket);
  start.reset();
  threads->Loop(std::move(socket));
  return nullptr;
}

void ConnectionThreads::Loop(UniqueFd socket) {
  Waiting waiting;
  while (true) {
    work_(std::move(socket));
    std::unique_lock lock(mutex_);
    if (closing_ || waiting_.size() >= options_.max_waiting) {
      if (--live_threads_ == 0) all_ended_.notify_all();
      return;
    }
    waiting_.push_back(&waiting);
    waiting.wake.wait_for(lock, options_.wait_time, [&] { return waiting.socket.valid() || closing_; });
    if (!waiting.socket.valid()) {
      std::erase(waiting_, &waiting);
      if (--live_threads_ == 0) all_ended_.notify_all();
      return;
    }
    socket = std::move(waiting.socket);
  }
}

}  // namespace pelvar::server
