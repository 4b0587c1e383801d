#include "support/error.h"

namespace vellano::support {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::wrap(std::string context, const std::exception& cause) {
  Error e;
  e.chain_.push_back(std::move(context));
  if (const auto* inner = dynamic_cast<const Error*>(&cause)) {
    e.chain_.insert(e.chain_.end(), inner->chain_.begin(), inner->chain_.end());
  } else {
    e.chain_.emplace_back(cause.what());
  }
  return e;
}

const char* Error::what() const noexcept { return chain_.front().c_str(); }

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace vellano::support
