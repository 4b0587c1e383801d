// The error type of the core: a chain of messages, outermost first.
//
// A function that adds context wraps the error it caught: the new sentence becomes the
// outermost message and the old chain stays beneath it as the cause. what() answers the
// outermost message alone, which is what the command layer shows to the studio;
// full() joins the whole chain for log lines.
//
// An error also carries a kind, set where it arises, for the few answers that depend on
// what went wrong rather than on the words used to say it (the customer's reply to a
// failed delivery, the wait before another reminder mail, the assistant's answer when the
// AI provider is rate limited). Most errors are Unclassified: their message is all there is.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vellano::support {

enum class ErrorKind {
  Unclassified,
  // The customer link was checked from outside and could not be reached.
  LinkUnreachable,
  // The files to send are no longer in the job's folder.
  FilesMissing,
  // The record, job or file asked for does not exist (or no longer does).
  NotFound,
  // The recipient address is refused: by the mail server, or by our own check before it.
  RecipientRejected,
  // The mail server could not be reached (connection, DNS, time-out).
  MailServerUnreachable,
  // The AI provider refused the request for its rate limit.
  RateLimited,
  // A package of several files over the size a delivery may have.
  PackageTooLarge,
  // Not enough free space in the deliveries folder for the package.
  NoSpace,
  // The package's ZIP could not be built.
  PackageFailed,
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Unclassified);

  // The context sentence over the cause. A cause that is not a support::Error
  // contributes its what() as a single message. The context says anew what failed, so
  // the cause's kind is not taken over: the wrapper has the kind given here.
  static Error wrap(std::string context, const std::exception& cause, ErrorKind kind = ErrorKind::Unclassified);

  // The same messages (a foreign exception's what() as the one message) with the kind
  // given: for a failure that is known for what it is only where it is caught.
  static Error with_kind(const std::exception& error, ErrorKind kind);

  const char* what() const noexcept override;
  ErrorKind kind() const noexcept { return kind_; }
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // "outer: inner: innermost".
  std::string full() const;

 private:
  Error() = default;
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Unclassified;
};

// The kind of a support::Error; none for any other exception (a library's or the
// standard library's), whose message is then the only thing known about it.
std::optional<ErrorKind> kind_of(const std::exception& e) noexcept;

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
