// A bounded pool of threads for request handlers: it starts a thread when a task arrives and no
// thread is free (up to the limit; beyond it tasks wait in order), and a thread that has had
// nothing to do for the idle time ends, so an idle server keeps no handler threads.
// Internal to lib/http. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::http::internal {

class Pool {
 public:
  Pool(int maxThreads, std::chrono::milliseconds idle);
  ~Pool();  // Shutdown()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs task on a pool thread. After Shutdown the task is dropped (destroyed unrun).
  void Submit(std::function<void()> task);
  // Runs the tasks already queued, waits for them and for running ones, and ends every thread.
  void Shutdown();

  // Threads alive now (for tests).
  int Threads();

 private:
  void work(std::list<std::thread>::iterator self);
  void reapLocked(std::vector<std::thread>& out);

  const int max_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;  // threads that ended, to be joined
  int idleThreads_ = 0;
  bool stopping_ = false;
};

}  // namespace vantor::http::internal
