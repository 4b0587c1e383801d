// The error type of the core: a chain of messages, outermost first.
//
// A function that adds context wraps the error it caught: the new sentence becomes the
// outermost message and the old chain stays beneath it as the cause. what() answers the
// outermost message alone, which is what the command layer shows to the studio;
// full() joins the whole chain for log lines.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace vellano::support {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // The context sentence over the cause. A cause that is not a support::Error
  // contributes its what() as a single message.
  static Error wrap(std::string context, const std::exception& cause);

  const char* what() const noexcept override;
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // "outer: inner: innermost".
  std::string full() const;

 private:
  Error() = default;
  std::vector<std::string> chain_;
};

// Runs fn; an exception it throws is rethrown as context over that exception.
template <typename Fn>
auto with_context(const std::string& context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw Error::wrap(context, e);
  }
}

}  // namespace vellano::support
