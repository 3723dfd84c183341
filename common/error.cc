#include "common/error.h"

namespace common {
namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

class CanceledError : public ErrorValue {
 public:
  std::string Text() const override { return "the run was interrupted"; }
};

}  // namespace

Error NewError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

Error Wrap(std::string text, Error cause) {
  return std::make_shared<WrappedError>(std::move(text), std::move(cause));
}

Error Canceled() {
  static const Error err = std::make_shared<CanceledError>();
  return err;
}

bool IsCanceled(const Error& err) { return As<CanceledError>(err) != nullptr; }

}  // namespace common
