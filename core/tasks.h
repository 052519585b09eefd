// Background work on a fixed number of threads per named queue, instead of a
// detached thread per job: an hour of chunks, feed posts or uploads never
// becomes hundreds of threads and requests at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core {

class TaskRunner {
 public:
  struct Limits {
    int workers = 1;          // threads that run the queue's jobs
    size_t maxWaiting = 4096;  // jobs beyond this are refused
  };

  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  // Sets a queue's limits; a queue never configured gets one worker.
  void configure(const std::string& queue, Limits limits);

  // Queues a job. False when the queue is full or the runner is draining:
  // the job is then not run and the caller decides what that means.
  bool post(const std::string& queue, std::function<void()> job);

  // Waits until every queued and running job has ended (jobs posted by jobs
  // included) or `deadline` has passed, then stops taking jobs; true when all
  // ended. Jobs still waiting then never run.
  bool drain(std::chrono::milliseconds deadline);

  // Jobs queued but not started, of one queue.
  size_t waiting(const std::string& queue);
  // Worker threads alive over all queues.
  size_t threads();

 private:
  struct Queue {
    Limits limits;
    std::vector<std::function<void()>> jobs;  // taken from `head`
    size_t head = 0;
    int workers = 0;
    int idle = 0;
    int busy = 0;
  };
  void work(Queue& q);

  std::mutex mu_;
  std::condition_variable cv_;      // jobs posted, or draining
  std::condition_variable doneCv_;  // a job ended
  std::map<std::string, std::unique_ptr<Queue>> queues_;
  std::vector<std::thread> threads_;
  bool draining_ = false;
};

// The program's runner, with the limits of its queues set on first use.
TaskRunner& tasks();

}  // namespace core
