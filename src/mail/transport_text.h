// The studio's texts for a mail connection that failed before the server could answer:
// what went wrong and what to check, in Turkish, with libcurl's own words kept after
// "Teknik:" for whoever helps the studio. The text is chosen by libcurl's code (the
// resolver's failure included), never by reading libcurl's English message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellano::mail {

enum class MailServer { imap, smtp };

// The sentence for a transport failure of `curl_code` (a CURLcode) talking to `server`,
// without the technical part; nullopt for a code that is no transport failure (the
// server answered and refused, the login was denied, a local fault).
std::optional<std::string> transport_failure_sentence(int curl_code, MailServer server);

// "<sentence> Teknik: <cause>": the sentence ends with its own full stop, so a cause
// that ends with one is not given a second. An empty cause leaves the sentence alone.
std::string with_technical(std::string_view sentence, std::string_view cause);

}  // namespace vellano::mail
