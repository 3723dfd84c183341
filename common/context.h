// Cancellation context: every wait and every HTTP exchange of a Terraform call
// ends promptly once the call's context is cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"

namespace common {

class Context {
 public:
  // A context that is never cancelled unless Cancel() is called on it.
  static Context Background();
  // A child that ends when `parent` ends or when Cancel() is called on the child.
  static Context WithCancel(const Context& parent);

  void Cancel() const;
  bool Done() const;
  // Canceled() once done, null before.
  Error Err() const;
  // Blocks for `d` of real time or until the context ends; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs `fn` once when the context ends (at once if it already has). The
  // returned handle unregisters it when destroyed.
  std::shared_ptr<void> OnDone(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace common
