// What the fault campaigns share beyond the e2e harness.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>

namespace campaign {

// Output goes through write(2): the workers fork while others print, and a child must never
// inherit a stdio lock.
inline void Say(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace campaign
