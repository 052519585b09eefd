#include "core/tasks.h"

namespace core {

TaskRunner::~TaskRunner() {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    for (auto& [name, q] : queues_) q->jobs.clear(), q->head = 0;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void TaskRunner::configure(const std::string& queue, Limits limits) {
  std::lock_guard lock(mu_);
  auto& q = queues_[queue];
  if (!q) q = std::make_unique<Queue>();
  q->limits = limits;
}

bool TaskRunner::post(const std::string& queue, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (draining_) return false;
    auto& q = queues_[queue];
    if (!q) q = std::make_unique<Queue>();
    if (q->jobs.size() - q->head >= q->limits.maxWaiting) return false;
    q->jobs.push_back(std::move(job));
    // A new worker only when none is free and the queue may have another.
    if (q->idle == 0 && q->workers < q->limits.workers) {
      ++q->workers;
      threads_.emplace_back([this, qp = q.get()] { work(*qp); });
    }
  }
  cv_.notify_all();
  return true;
}

void TaskRunner::work(Queue& q) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++q.idle;
    cv_.wait(lock, [&] { return q.head < q.jobs.size() || (draining_ && q.head >= q.jobs.size()); });
    --q.idle;
    if (q.head >= q.jobs.size()) return;  // draining and nothing left
    std::function<void()> job = std::move(q.jobs[q.head++]);
    if (q.head == q.jobs.size()) {
      q.jobs.clear();
      q.head = 0;
    }
    ++q.busy;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job held is released before it counts as ended
    lock.lock();
    --q.busy;
    doneCv_.notify_all();
  }
}

bool TaskRunner::drain(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // Jobs may still post the jobs that follow them (an archive update posts
  // its hub sync), so posting stays open until everything has ended.
  const bool idle = doneCv_.wait_for(lock, deadline, [&] {
    for (auto& [name, q] : queues_)
      if (q->busy > 0 || q->head < q->jobs.size()) return false;
    return true;
  });
  draining_ = true;
  cv_.notify_all();
  return idle;
}

size_t TaskRunner::waiting(const std::string& queue) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(queue);
  return it == queues_.end() ? 0 : it->second->jobs.size() - it->second->head;
}

size_t TaskRunner::threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

TaskRunner& tasks() {
  // Never destroyed: jobs may still run while the program exits.
  static TaskRunner* runner = [] {
    auto* r = new TaskRunner();
    // Hub requests: a handful at a time, whatever the backlog.
    r->configure("transcribe", {.workers = 4, .maxWaiting = 64});
    r->configure("translate", {.workers = 2, .maxWaiting = 2048});
    r->configure("feed", {.workers = 2, .maxWaiting = 2048});
    r->configure("hub-sync", {.workers = 2, .maxWaiting = 1024});
    r->configure("upload", {.workers = 2, .maxWaiting = 1024});
    r->configure("screenshot", {.workers = 1, .maxWaiting = 64});
    r->configure("archive", {.workers = 1, .maxWaiting = 1024});
    return r;
  }();
  return *runner;
}

}  // namespace core
