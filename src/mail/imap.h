// The studio's mailbox over IMAP with implicit TLS: one session is one libcurl handle and
// so one connection, logged in once and kept for every command of a poll cycle.
//
// Messages are named by UID, never by sequence number: another client's expunge renumbers
// the messages of a session, and a flag change by number would then hit a mail that was
// never read. Whole messages are fetched with the URL form ".../INBOX/;UID=n" (a BODY[]
// fetch, which sets \Seen as a side effect); custom FETCH commands are not used, because
// libcurl hands their literal to the header callback line by line and cuts long lines.
//
// The user name and password go to libcurl's own login only (AUTHENTICATE PLAIN when the
// server offers it); they are never part of a URL, a command line, an error text or a log
// line. No verbose output is enabled. A session is used by one thread at a time and must
// not be used under the database mutex (every call may wait on the network). libcurl must
// have been set up (support::http::global_init) before the first session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellano::mail::imap {

// The answer when the server's TLS certificate is not trusted (a company or self-made
// certificate, a wrong host name): what to do, instead of the transport's English text.
inline constexpr std::string_view kImapCertificateText =
    "IMAP bağlantısı kurulamadı: sunucunun sertifikasına güvenilmiyor. Sunucu kendi (kurum içi) sertifikasını "
    "kullanıyorsa, onu imzalayan sertifika yetkilisini (CA) sistemin güvenilen sertifikalarına ekleyin; sunucu adının "
    "sertifikadaki adla aynı olduğunu da kontrol edin.";

struct Account {
  std::string host;
  std::uint16_t port = 993;
  std::string user;
  std::string password;
};

// The IMAP date of a UTC instant, "dd-Mon-yyyy" with the English month abbreviation,
// whatever the process locale. Pure.
std::string imap_date(std::chrono::system_clock::time_point t);

class Session {
 public:
  // Prepares the handle; nothing is sent before the first command. Throws support::Error
  // when the host cannot form an address.
  explicit Session(const Account& account);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one command in the INBOX (the first call connects, logs in and selects INBOX)
  // and returns the server's untagged output. Throws support::Error with the client's
  // text and the server's reply line on any failure; a refused login sets login_refused.
  std::string command(const std::string& line);

  // "UID SEARCH {criteria}": the UIDs found, ascending.
  std::vector<std::uint32_t> search_uids(const std::string& criteria);

  // The whole message of a UID, byte for byte; none when the mailbox holds no such UID
  // (expunged meanwhile). A stalled transfer is cut after the stall time-out. Throws
  // support::Error on any other failure.
  std::optional<std::string> fetch(std::uint32_t uid);

  // "UID STORE {uid} {change}", e.g. "-FLAGS (\\Seen)".
  void store(std::uint32_t uid, const std::string& change);

  // Whether the last failure was the server refusing the login, and the server's reason
  // (its reply line without tag and status word; never the password).
  bool login_refused() const { return login_refused_; }
  const std::string& server_reason() const { return server_reason_; }

 private:
  struct Handle;
  // The output; none only for a fetch that found no message.
  std::optional<std::string> perform(const std::string& url, const std::string& what, bool fetch);

  std::unique_ptr<Handle> h_;
  Account account_;
  std::string inbox_url_;
  bool login_refused_ = false;
  std::string server_reason_;
};

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Transport seams: a CA file to trust and shorter time-outs (connect, each command, a
// fetch without a byte). Process-wide; set before the sessions that need them.
struct Transport {
  std::string ca_file;
  long connect_timeout_ms = 15000;
  long command_timeout_ms = 60000;
  long stall_timeout_s = 60;
};
void set_transport(const Transport& t);
void reset_transport();
}  // namespace testing
#endif

}  // namespace vellano::mail::imap
