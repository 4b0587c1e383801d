// Replacing a job's placeholder contact values with the customer's real ones, once the
// customer is known.
//
// Both functions run on the caller's connection while the caller holds the database
// mutex; they open no transaction, so statements written before a failure stay written.
// They touch no file.
#pragma once

#include <optional>
#include <string>

#include "db/connection.h"

namespace vellano::scanner::auto_import {

// For a job confirmed for a sender: a placeholder primary e-mail takes the claimed address
// as given when it holds an "@"; a placeholder primary phone takes the normalised claimed
// phone when one is given and not empty. Nothing else is changed. Throws the repository's
// error for an unknown job and a database error of a statement.
void update_contact_if_placeholder(db::Connection& conn, const std::string& wedding_id,
                                   const std::string& email_claim,
                                   const std::optional<std::string>& phone_claim);

// For a customer verified through the web form: the e-mail (trimmed, lower-cased) fills a
// placeholder primary address, or becomes the second address when it differs from the
// primary one and no second address is on record; the normalised phone likewise fills a
// placeholder primary phone, or the second phone when that is absent, blank or the
// placeholder. A phone with fewer than 10 digits throws "Geçerli bir telefon numarası
// girin (ör. 05XX XXX XX XX)." after the e-mail step has been written.
void save_customer_contact_on_verify(db::Connection& conn, const std::string& wedding_id,
                                     const std::optional<std::string>& email,
                                     const std::optional<std::string>& phone);

}  // namespace vellano::scanner::auto_import
