/*
 * Sorts libcurl's result codes into five groups, each with one Turkish sentence that names the
 * server, and separately joins a sentence with libcurl's own words for the technical part.
 */
#include "mail/transport_text.h"

#include <curl/curl.h>

#include <fmt/format.h>

namespace vellano::mail {

std::optional<std::string> transport_failure_sentence(int curl_code, MailServer server) {
  const bool imap = server == MailServer::imap;
  const char* name = imap ? "IMAP" : "SMTP";
  // Three sentences quote these ports: failed connection, timeout and failed TLS. IMAP gets one
  // number, SMTP one for each way of encrypting.
  const char* ports = imap ? "SSL için genellikle 993" : "SSL için genellikle 465, STARTTLS için 587";
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("{} sunucusu bulunamadı. Ayarlar → E-posta bölümündeki {} sunucu adresinin doğru yazıldığını "
                         "ve internet bağlantınızı kontrol edin.",
                         name, name);
    case CURLE_COULDNT_CONNECT:
      return fmt::format("{} sunucusuna bağlanılamadı. Sunucu adresini, port numarasını ({}) ve internet "
                         "bağlantınızı kontrol edin.",
                         name, ports);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("{} sunucusu zamanında yanıt vermedi. Port numarasını ({}) ve internet bağlantınızı "
                         "kontrol edip tekrar deneyin.",
                         name, ports);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_USE_SSL_FAILED:
      return fmt::format("{} sunucusuyla güvenli bağlantı kurulamadı. Port numarasının sunucunun şifreli bağlantı "
                         "portu olduğunu ({}) kontrol edin.",
                         name, ports);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return fmt::format("{} sunucusuyla bağlantı yarıda kesildi. İnternet bağlantınızı kontrol edip tekrar deneyin.",
                         name);
    // A code without a case of its own ends here, so a code newly treated as a transport failure
    // needs a case above.
    default:
      return std::nullopt;
  }
}

std::string with_technical(std::string_view sentence, std::string_view cause) {
  // Only the view shrinks; the caller's text stays as it is. "timed out\r\n" becomes "timed out",
  // and a cause made of blanks alone becomes empty, so no bare "Teknik:" follows the sentence.
  while (!cause.empty() && (cause.back() == ' ' || cause.back() == '\n' || cause.back() == '\r')) {
    cause.remove_suffix(1);
  }
  if (cause.empty()) return std::string(sentence);
  return fmt::format("{} Teknik: {}", sentence, cause);
}

}  // namespace vellano::mail
