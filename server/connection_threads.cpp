// The parts of ConnectionThreads that are the same on every system: the
// count of waiting threads and the share of each client address. Accepting
// and the threads themselves are in posix/ and windows/.

#include "server/connection_threads.h"

#include "server/server_error.h"

namespace pelvar::server {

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
