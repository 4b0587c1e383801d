/*
 * Builds and reads message chains whose first entry is the outermost. Both factories recognise an
 * Error by dynamic_cast and copy its chain, so nested causes stay separate messages.
 */
#include "support/error.h"

namespace vellano::support {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) { chain_.push_back(std::move(message)); }

Error Error::wrap(std::string context, const std::exception& cause, ErrorKind kind) {
  Error e;
  e.kind_ = kind;
  e.chain_.push_back(std::move(context));
  if (const auto* inner = dynamic_cast<const Error*>(&cause)) {
    // Wrapping the chain "write", "disk full" in "save" gives three entries, and full() returns
    // "save: write: disk full".
    e.chain_.insert(e.chain_.end(), inner->chain_.begin(), inner->chain_.end());
  } else {
    e.chain_.emplace_back(cause.what());
  }
  return e;
}

Error Error::with_kind(const std::exception& error, ErrorKind kind) {
  Error e;
  e.kind_ = kind;
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    e.chain_ = ours->chain_;
  } else {
    e.chain_.emplace_back(error.what());
  }
  return e;
}

// front() needs a non-empty chain; the public constructor and both factories put in at least one
// message.
const char* Error::what() const noexcept { return chain_.front().c_str(); }

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::optional<ErrorKind> kind_of(const std::exception& e) noexcept {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
  return std::nullopt;
}

}  // namespace vellano::support
