// The context of one request or call: an optional deadline, a cancellation flag shared by all
// copies, and request-scoped values stored under typed keys. Copies share the cancellation flag
// and the values present when they were copied; adding a value to a copy does not change the
// original. Thread-safe for concurrent reads and for Cancel(); With/Put are not synchronised.
//
//   struct flowKey { using Value = Flow; };
//   ctx.Put<flowKey>(std::make_shared<Flow>(...));
//   std::shared_ptr<Flow> f = ctx.Get<flowKey>();
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

namespace vantor {

class Context {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Context() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  // A copy whose deadline is the earlier of its own and d.
  Context WithDeadline(Deadline d) const {
    Context c = *this;
    if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
    return c;
  }
  Context WithTimeout(std::chrono::nanoseconds t) const {
    return WithDeadline(std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
  }
  // A copy with a cancellation flag of its own (cancelling it leaves this one running); it is
  // also done when this context is.
  Context WithCancel() const {
    Context c = *this;
    c.parents_.push_back(cancelled_);
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  const std::optional<Deadline>& deadline() const { return deadline_; }
  void Cancel() const { cancelled_->store(true); }
  // True once cancelled or past the deadline.
  bool Done() const {
    if (cancelledAny()) return true;
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }
  // "context canceled" or "context deadline exceeded" once Done(), else "".
  const char* Err() const {
    if (cancelledAny()) return "context canceled";
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return "context deadline exceeded";
    return "";
  }

  template <class Key>
  void Put(std::shared_ptr<typename Key::Value> v) {
    values_[std::type_index(typeid(Key))] = std::move(v);
  }
  template <class Key>
  std::shared_ptr<typename Key::Value> Get() const {
    auto it = values_.find(std::type_index(typeid(Key)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<typename Key::Value>(it->second);
  }

 private:
  bool cancelledAny() const {
    if (cancelled_->load()) return true;
    for (const auto& p : parents_) {
      if (p->load()) return true;
    }
    return false;
  }

  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::vector<std::shared_ptr<std::atomic<bool>>> parents_;  // every ancestor's flag
  std::optional<Deadline> deadline_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vantor
