// What keeps a conversation's owed link from going (verification::PendingLink): the cause
// its latest try found, kept on the conversation so that the studio sees it there, on the
// dashboard and, once per cause, in the activity history — and so that a try that cannot
// succeed is not made again and again.
//
// A cause that waiting ends (a folder of the job not connected — the link waits for all
// of them, so that no part of the job goes as the whole —, nothing to send yet, no free
// space, no customer link) is tried again every cycle, quietly. One that waiting does
// not end (the package over the size limit, a ZIP that cannot be built) stops the tries
// until the studio acts or the job's folders change: the state of the job and of the
// conversation it was found in is kept, and the next try waits until that state differs
// (the job edited, a delivery of it sent or re-sent, its file index or folders changed by
// a scan, a message of the studio in the conversation).
//
// Functions taking db::Connection& run on the caller's hold of the database mutex and
// throw the database error; the others are pure.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "delivery/creation.h"
#include "verification/sessions.h"

namespace vellano::mail::link_wait {

enum class Cause { FolderNotConnected, NoFiles, NoSpace, NoAddress, TooLarge, ZipFailed };

// The code stored for the cause ("folder_not_connected", "no_files", "no_space",
// "no_address", "too_large", "zip_failed"), and back; an unknown code is none.
std::string_view code_of(Cause cause);
std::optional<Cause> cause_of_code(std::string_view code);

// Whether only the studio ends the cause (the tries stop until it acts).
bool lasting(Cause cause);

// The cause a check before the delivery found.
Cause cause_of_obstacle(delivery::PackageObstacle::Cause cause);

// The cause of a failed try from the failure's kind (a foreign exception: from its
// message, as the customer's texts read it); none for a failure that is no reason to
// wait (it is passed on). A FilesMissing failure reads as the folder not connected: the
// check before the delivery tells it apart from an empty folder.
std::optional<Cause> cause_of_error(const std::exception& error);

// The studio's text of a failed try of the cause: the failure's own message, with "ZIP
// oluşturulamadı: " before a ZIP writer's error.
std::string text_of_error(Cause cause, const std::exception& error);

// What a conversation shows of its wait.
struct Wait {
  Cause cause = Cause::NoAddress;
  std::string text;   // the studio's, in Turkish
  std::string since;  // when this cause was first found, as stored
  bool stopped = false;  // a lasting cause: no try until the studio acts
};

// Keys: "cause" (the code), "text", "since", "stopped".
nlohmann::ordered_json to_json(const Wait& wait);

// The conversation's wait; none when its link is not owed or nothing is recorded.
std::optional<Wait> read_wait(db::Connection& conn, const std::string& session_id);

// Records that the owed link waits for the cause: the cause and its text replace the
// ones stored (the time only when the cause is another), a cause not told before for this
// conversation writes one history entry for the job, and a lasting cause keeps the
// state the next try waits for a change of.
void record(db::Connection& conn, const verification::PendingLink& owed, Cause cause, const std::string& text);

// Whether the owed link waits for the studio: a lasting cause recorded and the state of
// the job and conversation unchanged since.
bool stopped_until_change(db::Connection& conn, const verification::PendingLink& owed);

}  // namespace vellano::mail::link_wait
