// The parts of ConnectionThreads that are the same on every system: starting
// and counting the threads (POSIX threads on both; mingw-w64 has them), the
// count of waiting threads and the share of each client address. Accepting
// and closing are in posix/ and windows/.

#include "server/connection_threads.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "server/server_error.h"

namespace pelvar::server {

ConnectionThreads::ConnectionThreads(NativeSocket listener, Work work, Fatal fatal, RequestLog& log, Options options)
    : listener_(listener), work_(std::move(work)), fatal_(std::move(fatal)), log_(log), options_(options) {
  if (options_.max_per_client > 0) clients_.emplace(options_.max_per_client);
  if (::pthread_attr_init(&attributes_) != 0) throw std::runtime_error("Cannot prepare connection threads");
  if (::pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED) != 0 ||
      ::pthread_attr_setstacksize(&attributes_, options_.stack_bytes) != 0) {
    ::pthread_attr_destroy(&attributes_);
    throw std::runtime_error("Cannot prepare connection threads");
  }
}

void ConnectionThreads::Start() {
  for (int started = 0; started < std::max(1, options_.min_waiting); ++started) {
    if (!StartThread()) throw std::runtime_error("Cannot start a connection thread");
  }
}

bool ConnectionThreads::StartThread() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++live_threads_;
  }
  ++waiting_;  // counted before it runs, so no other thread starts one for the same place
  pthread_t thread;
  const int error_number = ::pthread_create(&thread, &attributes_, ThreadMain, this);
  if (error_number == 0) {
    ++threads_started_;
    return true;
  }
  --waiting_;
  EndThread();
  try {
    log_.RequestError(error_kind::kThread,
                      "Cannot start a connection thread: " + std::generic_category().message(error_number));
  } catch (const std::exception&) {
    // Nothing more to do without memory.
  }
  return false;
}

void ConnectionThreads::EndThread() noexcept {
  std::lock_guard lock(mutex_);
  if (--live_threads_ == 0) all_ended_.notify_all();
}

void* ConnectionThreads::ThreadMain(void* threads) {
  static_cast<ConnectionThreads*>(threads)->Loop();
  return nullptr;
}

bool ConnectionThreads::TryWaitAgain() noexcept {
  int waiting = waiting_.load();
  while (waiting < options_.max_waiting) {
    if (waiting_.compare_exchange_weak(waiting, waiting + 1)) return true;
  }
  return false;
}

bool ConnectionThreads::TryStopWaiting() noexcept {
  int waiting = waiting_.load();
  while (waiting > 1) {
    if (waiting_.compare_exchange_weak(waiting, waiting - 1)) return true;
  }
  return false;
}

bool ConnectionThreads::Admit(const sockaddr_storage& peer, std::optional<ClientLimit::Ticket>& ticket) {
  if (!clients_) return true;
  std::string report;
  ticket = clients_->Admit(peer, report);
  if (!report.empty()) log_.RequestError(error_kind::kSocket, report);
  return ticket.has_value();
}

}  // namespace pelvar::server
