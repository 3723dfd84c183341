// Errors as values: operations return an Error (null means success) or a
// std::expected<T, Error>; nothing is thrown across a layer's boundary.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace common {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text, including the text of any wrapped cause.
  virtual std::string Text() const = 0;
  // The wrapped cause, or null.
  virtual std::shared_ptr<const ErrorValue> Unwrap() const { return nullptr; }
};

using Error = std::shared_ptr<const ErrorValue>;

// A plain error with the given text.
Error NewError(std::string text);

// An error whose text is `text` (which normally already quotes the cause's
// text) and that keeps `cause` reachable through Unwrap.
Error Wrap(std::string text, Error cause);

// The first error in the chain that is a T, or null.
template <class T>
const T* As(const Error& err) {
  for (const ErrorValue* e = err.get(); e != nullptr;) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
    auto next = e->Unwrap();
    e = next.get();
  }
  return nullptr;
}

// The error of a context that was cancelled.
Error Canceled();
bool IsCanceled(const Error& err);

}  // namespace common
