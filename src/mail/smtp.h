// Outbound e-mail: every mail the program sends, from the studio's own account as the
// settings describe it, one plain-text UTF-8 message to one recipient, sent at once over
// SMTP on the calling thread; nothing is queued or retried.
//
// Every failure is a support::Error whose what() is one Turkish sentence for the studio
// (the recipient and settings checks as they are, a transfer failure through
// human_smtp_error). No error text and no log line holds the password, a one-time code or
// a mail body. Addresses are checked as one strict addr-spec before any connection, so no
// header can be injected through them.
//
// The functions keep no state and may run on any thread at once; each call opens its own
// connection and blocks for at most the connect time-out (15 s) plus the exchange time-out
// (60 s). Callers may hold the database mutex only where the design says so (the
// conversation engine's replies); nothing here touches the database. libcurl must have
// been set up (support::http::global_init, at start-up) before the first call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "customer_copy/customer_copy.h"
#include "mail/reply_thread.h"
#include "settings/settings.h"

namespace vellano::mail::smtp {

// The refusal when no SMTP host is set up.
inline constexpr const char* kSmtpNotConfiguredText = "SMTP ayarları yapılandırılmamış";
// The answer when the server's TLS certificate is not trusted (a company or self-made
// certificate, a wrong host name): what to do, instead of the transport's English text.
inline constexpr std::string_view kSmtpCertificateText =
    "E-posta gönderilemedi: SMTP sunucusunun sertifikasına güvenilmiyor. Sunucu kendi (kurum içi) sertifikasını "
    "kullanıyorsa, onu imzalayan sertifika yetkilisini (CA) sistemin güvenilen sertifikalarına ekleyin; sunucu adının "
    "sertifikadaki adla aynı olduğunu da kontrol edin.";

// Whether a mail is written by the program itself (code, delivery, reminder and engine
// mails): those carry "Auto-Submitted: auto-generated", so that the customer's mail
// program sends no automatic answer back. The studio's typed replies and the test mail
// are personal.
enum class Origin { Personal, Automatic };

// Sends one mail: the recipient (trimmed) is checked, then the settings (host, user), the
// sender (`smtp_from`, else `smtp_user`) and the recipient as mailboxes; then the message
// is built and sent (port 465: implicit TLS; any other port: STARTTLS required). Throws
// support::Error with the texts of those checks, or human_smtp_error of a transfer failure.
void send_email(const settings::AppSettings& settings, std::string_view recipient, std::string_view subject,
                std::string_view body, Origin origin);
// The same mail as an answer in a thread: with the thread's In-Reply-To and References
// (only its checked message ids, reply_thread::checked; an empty thread adds neither).
void send_email(const settings::AppSettings& settings, std::string_view recipient, std::string_view subject,
                std::string_view body, Origin origin, const reply_thread::MailThread& thread);

// The one-time-code mail, in the preset's texts and signed with `photographer_name`; with a
// requester it says who asked for the code.
void send_otp_email(const settings::AppSettings& settings, std::string_view recipient, std::string_view code,
                    const std::optional<std::string>& verify_link,
                    const std::optional<customer_copy::CodeRequester>& requester = std::nullopt);

// send_otp_email; on failure one line "OTP e-posta gönderilemedi: {error}" on standard
// error (never the code) and false.
bool deliver_otp(const settings::AppSettings& settings, std::string_view recipient, std::string_view code,
                 const std::optional<std::string>& verify_link,
                 const std::optional<customer_copy::CodeRequester>& requester = std::nullopt);

// One conversation reply by e-mail, subject "Vellano", after the four chat phrases that
// make no sense in a mail are rewritten. `origin` is the caller's: the engine's replies are
// automatic, the studio's own are personal. With a thread it answers the customer's mail
// in it (see send_email).
void send_customer_reply(const settings::AppSettings& settings, std::string_view recipient, std::string_view reply,
                         Origin origin, const reply_thread::MailThread& thread = {});

// The reply text as it goes out by e-mail (the four phrase rewrites, every occurrence).
std::string email_reply_text(std::string_view reply);

// The mail with the download link; `label` is the job's name as the caller built it. With
// a thread it answers the customer's mail in it (see send_email).
void send_delivery_email(const settings::AppSettings& settings, const std::string& recipient, const std::string& label,
                         std::int64_t photo_count, std::int64_t video_count, const std::string& link,
                         const reply_thread::MailThread& thread = {});

// Sends the test mail to the account itself (`smtp_from`, else `smtp_user`) and returns
// "Test e-postası {} adresine gönderildi". Both empty: "Gönderen adresi veya SMTP
// kullanıcısı gerekli", no connection made. Other failures as send_email.
std::string test_smtp(const settings::AppSettings& settings);

// The Turkish hint for the text of a failed transfer (the composed English text of the
// transport, or one of this module's own texts). Pure.
std::string human_smtp_error(std::string_view error_text);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// Transport seams: a CA file to trust, CURLOPT_CONNECT_TO entries ("host:port:addr:port"),
// and shorter time-outs. Process-wide; set before the calls that need them.
struct Transport {
  std::string ca_file;
  std::vector<std::string> connect_to;
  long connect_timeout_ms = 15000;
  long total_timeout_ms = 60000;
};
void set_transport(const Transport& t);
void reset_transport();
}  // namespace testing
#endif

}  // namespace vellano::mail::smtp
