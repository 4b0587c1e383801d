#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vellano::testing {

// A real IMAP server for tests: dovecot (run as root, in the foreground, as a child of
// the test) with one user whose Maildir the test fills directly, listening with implicit
// TLS on a free port of 127.0.0.1. The certificate is self-made for "localhost" and
// 127.0.0.1. Mails are files in Maildir/new; their flags are read back from the file
// names dovecot gives them ("name:2,S" once seen). The destructor stops the server.
class ImapServer {
 public:
  explicit ImapServer(const std::string& password = kPassword);
  ~ImapServer();
  ImapServer(const ImapServer&) = delete;
  ImapServer& operator=(const ImapServer&) = delete;

  static constexpr const char* kUser = "studio@vellano.test";
  // Quote, backslash, space and a Turkish letter: none may break the login.
  static constexpr const char* kPassword = "gizli \"söz\" \\ ş-99";

  int port = 0;
  std::filesystem::path ca_file;

  // Puts a mail into Maildir/new under `name`; its file time (dovecot's received date)
  // lies `age` in the past.
  void deliver(const std::string& name, const std::string& content,
               std::chrono::seconds age = std::chrono::seconds(0));

  // The mail's flag letters ("" while unseen, "S" once seen), or none when no file of that
  // name exists (expunged).
  std::optional<std::string> flags(const std::string& name) const;

  // Stops the server now (the destructor then does nothing more).
  void stop();

 private:
  std::filesystem::path dir_;
  std::filesystem::path maildir_;
  pid_t pid_ = -1;
};

// A TCP listener on 127.0.0.1 that accepts connections and never answers: with `tls`
// false it does not even take part in the TLS handshake; with `tls` true it completes the
// handshake (with its own certificate) and then stays silent, never greeting.
class SilentServer {
 public:
  explicit SilentServer(bool tls);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port = 0;
  std::filesystem::path ca_file;

 private:
  pid_t pid_ = -1;
};

}  // namespace vellano::testing
