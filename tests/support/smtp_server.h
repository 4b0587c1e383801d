#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellano::testing {

// A real SMTP server for tests (python3-aiosmtpd, run with /usr/bin/python3) on 127.0.0.1,
// with a self-signed certificate made by openssl for "localhost", "mail.vellano.test" and
// 127.0.0.1. Four listeners on free ports:
//   starttls_port  requires STARTTLS before AUTH and mail;
//   smtps_port     implicit TLS;
//   plain_port     never offers STARTTLS (AUTH over plain text allowed);
//   silent_port    accepts connections and never greets.
// Every connection is written to the connection log; every accepted mail is stored as one
// .eml file. Recipients in `rejected` get "550 5.1.1 User unknown". The destructor stops
// the server and waits for it.
class SmtpServer {
 public:
  explicit SmtpServer(std::vector<std::string> rejected = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  static constexpr const char* kUser = "studio@vellano.test";
  static constexpr const char* kPassword = "s3cret-ş-Parola";
  static constexpr const char* kHost = "mail.vellano.test";

  int starttls_port = 0;
  int smtps_port = 0;
  int plain_port = 0;
  int silent_port = 0;
  std::filesystem::path ca_file;

  // One line per connection accepted so far: "<listener> <peer>".
  std::vector<std::string> connections() const;
  // The stored mails, in arrival order.
  std::vector<std::filesystem::path> mails() const;
  // The envelope of each stored mail: {"from": ..., "to": [...]}, in arrival order.
  std::vector<nlohmann::json> envelopes() const;

  // A stored mail read back with Python's email package: {"headers": [[name, decoded
  // value], ...], "content_type", "charset", "body" (decoded text), "crlf_only" (every
  // line ends in CRLF), "defects"}.
  static nlohmann::json read_back(const std::filesystem::path& eml);
  // Every stored mail read back, in arrival order, each with "to" set to its envelope
  // recipients (an empty array while its envelope is not yet written).
  std::vector<nlohmann::json> received() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace vellano::testing
