/*
 * Runs submitted tasks on a bounded set of threads that are started on demand and that end
 * themselves after the idle time. Submit queues a task and either wakes an idle thread or starts a
 * new one. Each thread loops in work, taking tasks under mu_ and running them unlocked. A thread
 * that times out records its own list position in ended_, and the next Submit joins it outside the
 * lock. Shutdown sets stopping_, lets the threads drain the queue, and joins every thread still in
 * threads_.
 */
#include "lib/http/internal/pool.h"

namespace vantor::http::internal {

Pool::Pool(int maxThreads, std::chrono::milliseconds idle)
    : max_(maxThreads > 0 ? maxThreads : 1), idle_(idle) {}

Pool::~Pool() { Shutdown(); }

void Pool::Submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Threads that ended on their own are taken out of threads_ here, but they are joined only
    // after the lock is released, at the loop below.
    reapLocked(finished);
    tasks_.push_back(std::move(task));
    // Example: with 1 idle thread and 1 queued task, a waiting thread is woken. With 0 idle
    // threads, 2 threads and a limit of 4, a new thread is started. At the limit, the task waits
    // in the queue in order.
    if (idleThreads_ >= static_cast<int>(tasks_.size()) ||
        static_cast<int>(threads_.size()) >= max_) {
      cv_.notify_one();
    } else {
      // The element is created first so that its list iterator, which stays valid while other
      // elements come and go, can be handed to the thread it will hold.
      threads_.emplace_front();
      auto it = threads_.begin();
      *it = std::thread([this, it] { work(it); });
    }
  }
  for (std::thread& t : finished) t.join();
}

void Pool::reapLocked(std::vector<std::thread>& out) {
  for (auto it : ended_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

void Pool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idleThreads_;
    bool woke = cv_.wait_for(lock, idle_, [&] { return stopping_ || !tasks_.empty(); });
    --idleThreads_;
    // A timeout with nothing queued ends the thread. When stopping, the thread keeps taking tasks
    // until the queue is empty.
    if (!woke || tasks_.empty()) break;  // idle for too long, or stopping with nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before taking the lock again
    lock.lock();
  }
  // While stopping, Shutdown pops and joins the threads straight from threads_, so only a thread
  // ending on its own must be recorded for reaping.
  if (!stopping_) ended_.push_back(self);
}

void Pool::Shutdown() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    // Makes a second call, including the one from the destructor, return at once once every thread
    // has been joined.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // Threads may still be draining the queue; wait for every one of them.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      t = std::move(threads_.front());
      threads_.pop_front();
    }
    // A thread that ended earlier but was never reaped is still in threads_ and is joined here;
    // its entry in ended_ is dropped below.
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  tasks_.clear();
  ended_.clear();
}

int Pool::Threads() {
  std::lock_guard lock(mu_);
  // Threads that have ended but are not reaped yet are still in threads_, so they are subtracted.
  return static_cast<int>(threads_.size() - ended_.size());
}

}  // namespace vantor::http::internal
