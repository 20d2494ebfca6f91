#include "server/connection_threads.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "server/server_error.h"

namespace pelvar::server {

ConnectionThreads::Semaphore::Semaphore() {
  if (::sem_init(&semaphore_, 0, 0) != 0) throw std::runtime_error("Cannot make a semaphore: " + SystemReason(errno));
}

ConnectionThreads::Semaphore::~Semaphore() { ::sem_destroy(&semaphore_); }

void ConnectionThreads::Semaphore::Release() { ::sem_post(&semaphore_); }

void ConnectionThreads::Semaphore::Acquire() {
  while (::sem_wait(&semaphore_) != 0) {
    // Only EINTR can end the wait early.
  }
}

bool ConnectionThreads::Semaphore::TryAcquireFor(std::chrono::milliseconds timeout) {
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(timeout.count() / 1000);
  until.tv_nsec += static_cast<long>(timeout.count() % 1000) * 1'000'000;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  while (::sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &until) != 0) {
    if (errno != EINTR) return false;  // ETIMEDOUT
  }
  return true;
}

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
  for (Waiting* waiting : waiting_) waiting->ready.Release();  // without a socket: end
  waiting_.clear();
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
  Waiting* waiting = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_.empty()) {
      waiting = waiting_.back();
      waiting_.pop_back();
    } else {
      ++live_threads_;
      ++threads_started_;
    }
  }
  if (waiting != nullptr) {
    // Off the list, the thread waits for `ready` whatever its time-out says.
    waiting->socket = std::move(socket);
    waiting->ready.Release();
    return;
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
  const auto end_thread = [this](std::unique_lock<std::mutex>&) {
    if (--live_threads_ == 0) all_ended_.notify_all();
  };
  while (true) {
    work_(std::move(socket));
    {
      std::unique_lock lock(mutex_);
      if (closing_ || waiting_.size() >= options_.max_waiting) return end_thread(lock);
      waiting_.push_back(&waiting);
    }
    if (!waiting.ready.TryAcquireFor(options_.wait_time)) {
      std::unique_lock lock(mutex_);
      if (const auto listed = std::find(waiting_.begin(), waiting_.end(), &waiting); listed != waiting_.end()) {
        waiting_.erase(listed);  // nobody came for it
        return end_thread(lock);
      }
      lock.unlock();
      waiting.ready.Acquire();  // taken off the list just now: the connection is on its way
    }
    if (!waiting.socket) {
      std::unique_lock lock(mutex_);
      return end_thread(lock);  // released to end
    }
    socket = std::move(waiting.socket);
  }
}

}  // namespace pelvar::server
