// The one-time code fixture: the delivery fixture's SQLite file with one job, bcrypt at its
// lowest cost, conversations about the job made straight in the table, and the test clock.
// Each test file is its own program and includes this once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/time.h"
#include "delivery/delivery_fixture.h"
#include "support/clock.h"
#include "support/uuid.h"
#include "verification/otp.h"

namespace vellano::testing {

class OtpFixture : public DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    verification::testing::set_bcrypt_cost(4);
    job_ = make_job();
  }
  void TearDown() override {
    verification::testing::set_bcrypt_cost(12);
    DeliveryFixture::TearDown();
  }
  // A new conversation of the sender about the job, idle.
  std::string session(const std::string& sender = "musteri@example.com") {
    const std::string id = support::new_uuid_v4();
    auto g = db().lock();
    g->execute(
        "INSERT INTO message_sessions (id, channel, sender_id, wedding_id, state, attempt_count, created_at, "
        "updated_at) VALUES (?1, 'email', ?2, ?3, 'IDLE', 0, ?4, ?4)",
        id, sender, job_, db::now_iso());
    return id;
  }
  // A column of the conversation, as text ('' for none).
  std::string col(const std::string& s, const std::string& c) {
    auto g = db().lock();
    return g->query_row("SELECT CAST(COALESCE(" + c + ", '') AS TEXT) FROM message_sessions WHERE id = ?1",
                        [](const db::Statement& st) { return st.text(0); }, s);
  }
  void advance(int seconds) { support::clock::testing::advance(std::chrono::seconds(seconds)); }
  std::string job_;
};

}  // namespace vellano::testing
