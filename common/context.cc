#include "common/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace common {

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::list<std::function<void()>> callbacks;
  std::shared_ptr<void> parent_link;  // keeps our callback registered on the parent

  void Cancel() {
    std::list<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& fn : fns) fn();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->parent_link = parent.OnDone([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return Context(child);
}

void Context::Cancel() const { s_->Cancel(); }

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

Error Context::Err() const { return Done() ? Canceled() : nullptr; }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  std::unique_lock lock(s_->mu);
  if (s_->done) {
    lock.unlock();
    fn();
    return nullptr;
  }
  auto it = s_->callbacks.insert(s_->callbacks.end(), std::move(fn));
  std::weak_ptr<State> weak = s_;
  return std::shared_ptr<void>(nullptr, [weak, it](void*) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      if (!s->done) s->callbacks.erase(it);
    }
  });
}

}  // namespace common
