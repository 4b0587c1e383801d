// How many answers of one customer link the server gives at once.
//
// Behind a tunnel every customer arrives from the same local address, so the server's own
// connection cap cannot tell one link's holder from everyone else: a client with one
// forwarded link could open hundreds of slow downloads and hold every slot. Each answer
// of a link (its pages, files and packages) therefore first takes one of the link's few
// places, and gives it back when the answer is over, however it ends. A request that
// finds every place of its link taken is told to try later at once, and its connection
// closes, so it never holds a slot of the server itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vellano::delivery {

class LinkGate {
 public:
  // A browser fetches up to six files of a page at once; with the package beside them,
  // a customer's own page still fits.
  static constexpr std::size_t kPlacesPerLink = 8;

  explicit LinkGate(std::size_t places_per_link = kPlacesPerLink);
  LinkGate(const LinkGate&) = delete;
  LinkGate& operator=(const LinkGate&) = delete;

  // One of the link's places, held until the last copy of the returned handle goes (it
  // may outlive the gate); null when every place of the link is taken. `link` names the
  // link by what its signature proves (its kind, id and expiry), so two spellings of one
  // token share their places. Any thread.
  std::shared_ptr<void> try_enter(const std::string& link);

  // The link's places taken now (tests and the log).
  std::size_t in_flight(const std::string& link) const;
  // Every link's places taken now.
  std::size_t in_flight() const;

  struct Counts;

 private:
  std::size_t places_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace vellano::delivery
