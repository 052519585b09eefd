/*
 * Implements the locked parts of the shared state: the updater's JSON snapshot, a bounded event
 * queue whose writers never wait while readers wait with a timeout, and the hub token's accessors.
 * Each piece takes its own mutex, so none blocks another.
 */
#include "core/tool.h"

namespace core {

Json updaterState::snapshot() {
  std::lock_guard lock(mu);
  Json j = jsonMap({
      {"current_version", currentVersion},
      {"latest_version", latestVersion},
      {"update_ready", updateReady},
      {"last_checked", rfc3339(lastChecked)},
      {"last_error", lastError},
  });
  return j;
}

bool EventQueue::tryPut(EventMessage msg) {
  {
    std::lock_guard lock(mu_);
    // A full or closed queue refuses the message at once, and the caller learns this only from the
    // false result.
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(std::move(msg));
  }
  // Notifying after the lock is released lets the woken reader take the mutex straight away.
  cv_.notify_one();
  return true;
}

bool EventQueue::waitPop(EventMessage& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; })) return false;
  // Messages still queued at close are handed out first; only an empty queue reports false once it
  // is closed.
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

bool EventQueue::waitPop(std::string& out, std::chrono::milliseconds timeout) {
  EventMessage msg;
  if (!waitPop(msg, timeout)) return false;
  out = *msg;
  return true;
}

size_t EventQueue::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::string Tool::token() const {
  std::lock_guard lock(tokenMu_);
  return token_;
}

void Tool::setToken(std::string t) {
  std::lock_guard lock(tokenMu_);
  token_ = std::move(t);
}

}  // namespace core
