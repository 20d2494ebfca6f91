#include "server/accept_turns.h"

#include <algorithm>

namespace pelvar::server {

AcceptTurns::Outcome AcceptTurns::Wait(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  if (closed_) return Outcome::kClosed;
  if (!turn_held_) {
    turn_held_ = true;
    return Outcome::kTurn;
  }
  Waiter self;
  line_.push_back(&self);
  const auto give_up = std::chrono::steady_clock::now() + quiet;
  self.wake.wait_until(lock, give_up, [&] { return self.has_turn || closed_; });
  // The turn decides over a quiet time that ran out at the same moment: the
  // holder has already left the turn to this thread.
  if (self.has_turn) return Outcome::kTurn;
  line_.erase(std::find(line_.begin(), line_.end(), &self));
  return closed_ ? Outcome::kClosed : Outcome::kQuiet;
}

void AcceptTurns::Pass() {
  std::lock_guard lock(mutex_);
  if (line_.empty()) {
    turn_held_ = false;
    return;
  }
  Waiter* next = line_.back();
  line_.pop_back();
  next->has_turn = true;
  // Notified under the lock: once the lock is free, the waiter may leave
  // and its condition variable be gone.
  next->wake.notify_one();
}

void AcceptTurns::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Waiter* waiter : line_) waiter->wake.notify_one();
}

std::size_t AcceptTurns::in_line() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace pelvar::server
