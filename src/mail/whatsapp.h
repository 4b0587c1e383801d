// The WhatsApp relay client. Customers' WhatsApp messages wait as jobs at the relay
// service at the `relay_url` setting; this module registers the installation as a relay
// client, fetches the waiting jobs, answers each through the conversation engine and
// reports it completed, and sends every WhatsApp text through the same relay.
//
// Every request is a single HTTP exchange of its own (support/http.h) with a time-out over
// the whole request, no redirect followed and at most 1 MiB of answer. The relay is only
// reached at an https address, or over http at a loopback host; any other address is
// refused before a request is made. Ids are percent-encoded where they enter an address.
// No error text and no log line holds the relay key, the WhatsApp token or a text just
// sent: an answer body quoted in an error is cut to 300 bytes with those replaced by "…".
//
// A relay job is answered once: its id is recorded in `relay_jobs` in the same
// transaction that stores the customer's message, with the reply it was answered with; a
// job offered again is only completed again with that stored reply.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "mail/services.h"
#include "settings/settings.h"

namespace vellano::mail::whatsapp {

inline constexpr const char* kRelayUrlMissingText = "Relay sunucu adresi yapılandırılmamış";
inline constexpr const char* kApiMissingText = "WhatsApp API bilgileri eksik";
inline constexpr const char* kUnsafeRelayUrlText = "Relay sunucu adresi https:// ile başlamalı";
inline constexpr const char* kApologyText = "Üzgünüz, mesajınız işlenirken bir sorun oluştu. Lütfen tekrar deneyin.";

// The status of the WhatsApp settings screen.
struct WhatsAppStatus {
  bool configured = false;
  bool connected = false;
  std::string phone_id;
  std::string message;
};

// Keys configured, connected, phone_id, message, in that order.
nlohmann::ordered_json to_json(const WhatsAppStatus& status);

// The base every request uses: `relay_url` trimmed of white space, every trailing "/"
// removed. Pure.
std::string relay_base(const std::string& relay_url);

// The base of `relay_url` when it may be reached: https, or http to a loopback host
// (localhost, 127.0.0.0/8, ::1). Throws support::Error(kUnsafeRelayUrlText) otherwise.
std::string checked_relay_base(const std::string& relay_url);

// One poll of the relay, called by the poller cycle on its thread: with the relay address,
// the phone id and the token set, gets the client id, fetches the waiting jobs, answers
// and completes each (a job the engine defers while the customer connection comes up is
// left uncompleted, so the relay offers it again), drops recorded jobs older than 30 days and stamps
// `whatsapp_last_poll_ok`. Returns without a request when one of the three is empty.
// Throws support::Error when the client id or the job list cannot be had (nothing is
// stamped then); single jobs' failures are log lines. Takes the database mutex for its own
// short steps; the caller must not hold it.
void poll_whatsapp(const Services& services);

// The stored `relay_client_id`, or a new one from the relay's registration (stored before
// it is returned). Throws support::Error with the registration's Turkish texts, or the
// database error. Takes the database mutex itself; the caller must not hold it.
std::string ensure_client_id(db::DbMutex& db, const settings::AppSettings& settings);

// Sends one WhatsApp text to a recipient number through the relay. Takes no lock; may be
// called with or without the database mutex held. Throws support::Error with a Turkish
// text when the text did not go out.
void send_whatsapp_message(const settings::AppSettings& settings, const std::string& to, const std::string& text);

// The settings screen's test: the relay's health address, then the client id. Returns
// "Relay bağlantısı başarılı. İstemci ID: {}"; throws support::Error with the first
// failure's text. Takes the database mutex for its reads and writes only.
std::string test_relay_connection(db::DbMutex& db);

// The status of the stored WhatsApp settings and of the last poll. Never throws: when the
// settings cannot be read (a locked secret store), it answers from the settings table
// alone, not configured and not connected, with the read's error as the message. Takes
// the database mutex twice, briefly; the caller must not hold it.
WhatsAppStatus get_whatsapp_status(db::DbMutex& db);

#ifdef VELLANO_TEST_BUILD
namespace testing {
// The time-outs of the five requests (jobs 15 s, completion 10 s, registration 15 s, send
// 30 s, health 10 s). Process-wide; set before the calls that need them.
struct Timeouts {
  std::chrono::milliseconds jobs{15'000};
  std::chrono::milliseconds complete{10'000};
  std::chrono::milliseconds registration{15'000};
  std::chrono::milliseconds send{30'000};
  std::chrono::milliseconds health{10'000};
};
void set_timeouts(const Timeouts& t);
void reset_timeouts();
}  // namespace testing
#endif

}  // namespace vellano::mail::whatsapp
