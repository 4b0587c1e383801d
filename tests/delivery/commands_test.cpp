// ctest-labels: delivery
#include "commands/delivery.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/bridge_fixture.h"
#include "delivery/creation.h"
#include "delivery/links.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/smtp.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/clock.h"
#include "support/http_test_server.h"
#include "support/smtp_server.h"
#include "support/uuid.h"
#include "tunnel/manager.h"
#include "tunnel/public_base.h"
#include "wedding/placeholders.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
namespace delivery = vellano::delivery;
namespace tunnel = vellano::tunnel;
using nlohmann::json;
using vellano::testing::HttpTestServer;

// Calls the delivery commands by name with JSON arguments and checks their replies, the database
// rows they leave and the mails a local SMTP server receives. Set-up replaces the tunnel status,
// the free disk space and the clock with fixed test values, and tear-down puts them back. A case
// usually sets the workspace preset, creates a job with real files on disk, and then runs a
// command. Commands that do not index the files themselves need the job scanned first.
class DeliveryCommands : public vellano::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Gives the same answer to any request. It has to be running before its base address is handed
    // to the tunnel status below.
    health_.emplace([](const vellano::testing::RecordedRequest&) { return HttpTestServer::reply(200, "OK", "Vellano OK"); });
    tunnel::testing::accept_loopback_bases(true);
    tunnel::testing::set_tunnel_wait(std::chrono::milliseconds(200), std::chrono::milliseconds(50));
    // 2^50 bytes, so the real free space of the test machine cannot decide whether packaging goes
    // ahead.
    delivery::testing::set_free_space(std::uint64_t{1} << 50);
    // The clock stands still from here on; a case that needs time to pass advances it explicitly.
    vellano::support::clock::testing::set(std::chrono::system_clock::now());
    tunnel(true, health_->base());
    // The health server stands in for the program's own customer server.
    state().download_server->set_listening_for_tests(true);
    // Resolves symbolic links in the temporary path, so the folder and file paths stored in the
    // database have one spelling.
    root_ = fs::canonical(vellano::testing::make_temp_dir("jobs"));
  }
  void TearDown() override {
    // These overrides live outside the fixture object, so they would carry over into the next test
    // of the same process if they were not put back here.
    vellano::support::clock::testing::reset();
    delivery::testing::set_free_space(std::nullopt);
    tunnel::testing::accept_loopback_bases(false);
    tunnel::testing::set_tunnel_wait(std::chrono::seconds(10), std::chrono::seconds(1));
    AppFixture::TearDown();
  }
  // Running and ready change together here, so the tests know two states: usable with an address,
  // or off.
  void tunnel(bool on, std::optional<std::string> url) {
    vellano::tunnel::TunnelStatus s;
    s.running = on;
    s.ready = on;
    s.url = std::move(url);
    state().tunnel->set_status_for_tests(s);
  }
  void preset(const std::string& p) {
    // The guard holds the database until the function returns, so the lock is free again before a
    // test calls a command. The blocks in the tests that take the lock are scoped for the same
    // reason.
    auto g = db->lock();
    vellano::settings::store::set_setting(g.conn(), "workspace_preset", p);
  }
  // A job whose folder holds the given files.
  std::string job(const std::vector<std::string>& files, const std::string& email = "musteri@example.com",
                  const std::string& date = "2024-06-01", const std::string& venue = "Hilton") {
    // A new folder name for each job keeps jobs with equal file names apart on disk.
    const fs::path folder = root_ / vellano::support::new_uuid_v4();
    fs::create_directories(folder);
    // The content is "veri-" plus the file name, so sizes can be predicted: a.jpg holds
    // "veri-a.jpg", 10 bytes. The preview test adds these sizes up.
    for (const auto& f : files) vellano::testing::write_file(folder / f, "veri-" + f);
    vellano::wedding::CreateWeddingInput in;
    in.date = date;
    in.venue = venue;
    in.bride_name = std::string("Ayşe");
    in.groom_name = std::string("Can");
    in.email_primary = email;
    in.phone_primary = "+905321234567";
    auto g = db->lock();
    const auto id = vellano::wedding::repository::create_wedding(g.conn(), in).id;
    vellano::wedding::repository::add_folder(g.conn(), id, folder.string(), "Ana klasör");
    folders_[id] = folder;
    return id;
  }
  // Indexes the job's files as a scan of the studio would.
  std::string scanned(const std::string& id) {
    ok("scan_wedding_folder", {{"weddingId", id}});
    return id;
  }
  std::string error_of(const std::string& name, json args) {
    auto r = call(name, std::move(args));
    // A command that unexpectedly succeeds is recorded as a failure with its name, but the test
    // goes on. The fatal ASSERT form cannot be used in a function that returns a value.
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  std::optional<HttpTestServer> health_;
  fs::path root_;
  std::map<std::string, fs::path> folders_;
};

TEST_F(DeliveryCommands, SendRefusalsWriteNothing) {
  struct Case {
    const char* preset;
    std::string email, date, venue;
    std::string error;
  };
  const std::string mail_text =
      "Müşteri e-postası tanımlı değil. Kaydı düzenleyip geçerli bir Gmail/e-posta adresi girin (musteri-bekleniyor@… "
      "olmamalı).";
  // The second case breaks both rules, a blank venue and a placeholder address, and expects the
  // venue text, which fixes the order of the checks. The photo cases have no date or venue and
  // still get as far as the address check.
  const Case cases[] = {
      {"wedding", "musteri@example.com", "2024-06-01", "   ", vellano::commands::delivery::kWeddingNeedsDateVenueText},
      {"wedding", std::string(vellano::wedding::placeholders::kEmail), "2024-06-01", "  ",
       vellano::commands::delivery::kWeddingNeedsDateVenueText},
      {"wedding", std::string(vellano::wedding::placeholders::kEmail), "2024-06-01", "Hilton", mail_text},
      {"photo", "x@vellano.invalid.com", "", "", mail_text},
      {"photo", "musteri.example.com", "", "", mail_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " " + c.venue);
    preset(c.preset);
    const auto id = job({"a.jpg"}, c.email, c.date, c.venue);
    EXPECT_EQ(error_of("send_test_delivery", {{"weddingId", id}}), c.error);
    // The database is kept across the loop, so zero here covers the earlier cases too. An empty
    // file_index shows that the refusal comes before the job's files are indexed.
    EXPECT_EQ(count_rows("deliveries"), 0);
    EXPECT_EQ(count_rows("file_index"), 0);
  }
}

TEST_F(DeliveryCommands, RefusedLoginKeepsTheDeliverySentWithTheHint) {
  vellano::testing::SmtpServer server;
  vellano::mail::smtp::testing::Transport t;
  // The client has to trust the test server's own certificate, or the TLS handshake would fail
  // before the login that this case is about.
  t.ca_file = server.ca_file.string();
  vellano::mail::smtp::testing::set_transport(t);
  {
    auto g = db->lock();
    auto s = vellano::settings::load_settings(g.conn());
    s.smtp_host = "127.0.0.1";
    s.smtp_port = static_cast<std::uint16_t>(server.starttls_port);
    s.smtp_user = vellano::testing::SmtpServer::kUser;
    s.smtp_password = "yanlis-Parola-55";
    vellano::settings::save_settings(g.conn(), s);
  }
  preset("photo");
  const auto id = job({"a.jpg"}, "musteri@example.com", "", "");
  const auto r = ok("send_test_delivery", {{"weddingId", id}});
  vellano::mail::smtp::testing::reset_transport();
  const std::string hint =
      "SMTP girişi başarısız. Gmail kullanıyorsanız normal şifre yerine uygulama şifresi girin (Ayarlar → SMTP).";
  EXPECT_EQ(r["email_sent"], false);
  EXPECT_EQ(r["email_error"], hint);
  // The status describes the package and its link, not the mail: a refused login is reported in
  // email_error, and email_sent_at stays null.
  EXPECT_EQ(r["delivery"]["status"], "sent");
  EXPECT_EQ(r["delivery"]["email_error"], hint);
  EXPECT_EQ(r["delivery"]["email_sent_at"], nullptr);
  // Exactly one connection means that the refused login was not tried again.
  EXPECT_EQ(server.connections(), std::vector<std::string>{"starttls 127.0.0.1"});
  EXPECT_TRUE(server.mails().empty());
}

// The mail tells the package's own photos and videos: not the file count as photos, not
// the job's whole index as the package.
TEST_F(DeliveryCommands, TheMailTellsThePackagesOwnCounts) {
  vellano::testing::SmtpServer server;
  vellano::mail::smtp::testing::Transport t;
  t.ca_file = server.ca_file.string();
  vellano::mail::smtp::testing::set_transport(t);
  // The destructor restores the transport even when one of the ASSERT lines below leaves the test
  // early.
  struct TransportReset {
    ~TransportReset() { vellano::mail::smtp::testing::reset_transport(); }
  } transport_reset;
  {
    auto g = db->lock();
    auto s = vellano::settings::load_settings(g.conn());
    s.smtp_host = "127.0.0.1";
    s.smtp_port = static_cast<std::uint16_t>(server.starttls_port);
    s.smtp_user = vellano::testing::SmtpServer::kUser;
    s.smtp_password = vellano::testing::SmtpServer::kPassword;
    vellano::settings::save_settings(g.conn(), s);
  }
  preset("wedding");
  std::vector<std::string> names;
  // Zero padding makes name order equal number order, IMG_0001.jpg to IMG_0012.jpg, which the
  // sorted query below relies on.
  for (int i = 1; i <= 12; ++i) names.push_back(fmt::format("IMG_{:04}.jpg", i));
  names.push_back("klip.mp4");
  names.push_back("sozlesme.pdf");  // a document: in the package, in neither count
  const auto id = job(names);
  // The counts line of the n-th mail received, as the customer reads it.
  auto body_of = [&](std::size_t n) {
    const auto mails = server.received();
    if (mails.size() <= n) return std::string("(no mail)");
    const std::string body = mails[n]["body"].get<std::string>();
    const auto at = body.find(" fotoğraf, ");
    // Without the marker the whole body is returned, so a failed comparison prints what was really
    // sent.
    if (at == std::string::npos) return body;
    const auto start = body.find_last_of('\n', at);
    const auto end = body.find_first_of("\r\n", at);
    // Cuts out the line around the marker. If no newline comes before it, start is npos and end -
    // start - 1 wraps round to exactly end, so the length is still right; without a line end, the
    // rest of the body is taken.
    return body.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? end : end - start - 1);
  };

  const auto all = ok("send_test_delivery", {{"weddingId", id}});
  ASSERT_EQ(all["email_sent"], true) << all.dump();
  // 12 photos, one video and the document make 14 files, while the mail's two counts add up to 13.
  EXPECT_EQ(all["delivery"]["file_count"], 14);
  EXPECT_EQ(body_of(0), "12 fotoğraf, 1 video");

  // A chosen part of the job: three photos, no video (the job itself has one).
  std::vector<std::string> three;
  {
    auto g = db->lock();
    // The send above has already indexed the job, so the rows exist. The ordering makes three[0]
    // IMG_0001.jpg.
    auto st = g->prepare("SELECT id FROM file_index WHERE wedding_id = ?1 AND file_type = 'photo' ORDER BY filename LIMIT 3");
    st.bind(1, id);
    while (st.step()) three.push_back(st.text(0));
  }
  ASSERT_EQ(three.size(), 3u);
  const auto part = ok("send_test_delivery", {{"weddingId", id}, {"fileIds", three}});
  ASSERT_EQ(part["email_sent"], true) << part.dump();
  EXPECT_EQ(body_of(1), "3 fotoğraf, 0 video");

  // The resend tells the same package, also after files left the job's index; a delivery
  // packaged before the counts were kept is counted from its stored selection.
  {
    auto g = db->lock();
    // This photo belongs to both deliveries. The partial one must still report 3, because its
    // counts were stored when it was packaged.
    g->execute("DELETE FROM file_index WHERE id = ?1", three[0]);
  }
  ok("resend_delivery_email", {{"deliveryId", part["delivery"]["id"]}});
  EXPECT_EQ(body_of(2), "3 fotoğraf, 0 video");
  {
    auto g = db->lock();
    // Clears the stored counts of the full delivery, which forces the fallback: its selection is
    // counted against the index, where 12 - 1 = 11 photos and one video remain. The partial
    // delivery keeps its stored 3 and 0.
    g->execute("UPDATE deliveries SET photo_count = NULL, video_count = NULL WHERE id = ?1",
               all["delivery"]["id"].get<std::string>());
    EXPECT_EQ(delivery::package_counts(g.conn(), all["delivery"]["id"].get<std::string>()), (std::pair<std::int64_t, std::int64_t>{11, 1}));
    EXPECT_EQ(delivery::package_counts(g.conn(), part["delivery"]["id"].get<std::string>()), (std::pair<std::int64_t, std::int64_t>{3, 0}));
  }
  ok("resend_delivery_email", {{"deliveryId", all["delivery"]["id"]}});
  EXPECT_EQ(body_of(3), "11 fotoğraf, 1 video");
}

TEST_F(DeliveryCommands, FailedMailKeepsTheDeliverySent) {
  preset("photo");
  const auto id = job({"a.jpg", "b.jpg"}, "musteri@example.com", "", "");
  const auto r = ok("send_test_delivery", {{"weddingId", id}});
  EXPECT_EQ(r["email_sent"], false);
  EXPECT_EQ(r["email_error"], "SMTP ayarları yapılandırılmamış");
  EXPECT_EQ(r["delivery"]["status"], "sent");
  EXPECT_EQ(r["delivery"]["email_error"], "SMTP ayarları yapılandırılmamış");
  EXPECT_EQ(r["delivery"]["email_sent_at"], nullptr);
  EXPECT_EQ(r["delivery"]["file_count"], 2);
  // Two files are packed into a zip; the resend test below shows a single file being delivered
  // directly.
  EXPECT_EQ(r["delivery"]["packaging"], "zip");
  // rfind with position 0 can match only at the start, so this is a prefix test. The token after
  // it differs from link to link and is not compared.
  EXPECT_EQ(r["delivery"]["link_url"].get<std::string>().rfind(health_->base() + "/indir?t=", 0), 0u);
  // Checks the order of the first five keys in the reply. An object with sorted keys would put
  // channel before id and fail here.
  EXPECT_EQ(std::vector<std::string>({"id", "wedding_id", "session_id", "channel", "file_count"}),
            [&] {
              std::vector<std::string> keys;
              for (auto it = r["delivery"].begin(); keys.size() < 5; ++it) keys.push_back(it.key());
              return keys;
            }());
}

TEST_F(DeliveryCommands, EmptyFileIdsLeaveAFailedRow) {
  const auto id = job({"a.jpg"});
  // An empty list is not the same as a missing one: without fileIds the whole job is sent, whereas
  // an empty array is refused. The refusal comes after the delivery row was created, so the row
  // stays behind as failed, with its own wording.
  EXPECT_EQ(error_of("send_test_delivery", {{"weddingId", id}, {"fileIds", json::array()}}), delivery::kNoFilesText);
  const auto list = ok("list_deliveries", {{"weddingId", id}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[0]["error_msg"], delivery::kNoFilesRowText);
  EXPECT_EQ(error_of("create_delivery", {{"weddingId", id}, {"channel", "email"}, {"fileIds", json::array()}}),
            delivery::kNoFilesText);
}

TEST_F(DeliveryCommands, ResendRenewsTheLinkThoughTheMailFails) {
  const auto id = scanned(job({"a.jpg"}));
  const auto created = ok("create_delivery", {{"weddingId", id}, {"sessionId", nullptr}, {"channel", "whatsapp"}});
  EXPECT_EQ(created["session_id"], nullptr);
  EXPECT_EQ(created["channel"], "whatsapp");
  EXPECT_EQ(created["packaging"], "direct");
  const std::string did = created["id"];
  // With the clock standing still, the renewed link could get the same expiry time as the first
  // one.
  vellano::support::clock::testing::advance(std::chrono::seconds(90));
  // Here a mail failure is the command's error, unlike send_test_delivery, which succeeds and
  // reports it in its reply. The link has been renewed by then, as the next checks show.
  EXPECT_EQ(error_of("resend_delivery_email", {{"deliveryId", did}}), "E-posta gönderilemedi: SMTP ayarları yapılandırılmamış");
  const auto after = ok("get_delivery_status", {{"id", did}});
  EXPECT_NE(after["link_url"], created["link_url"]);
  EXPECT_NE(after["link_expires_at"], created["link_expires_at"]);
  EXPECT_EQ(after["email_error"], nullptr);  // a failed resend is not recorded

  {
    auto g = db->lock();
    // Sets the status directly to reach the refusals: resending and refreshing both require a sent
    // delivery, and each has its own text.
    g->execute("UPDATE deliveries SET status = 'failed' WHERE id = ?1", did);
  }
  EXPECT_EQ(error_of("resend_delivery_email", {{"deliveryId", did}}),
            vellano::commands::delivery::kResendNotSentText);
  EXPECT_EQ(error_of("refresh_delivery_link_cmd", {{"deliveryId", did}}), delivery::kRefreshNotSentText);
  EXPECT_EQ(error_of("get_delivery_status", {{"id", "yok"}}), std::string(vellano::db::kNoRowsText));
}

TEST_F(DeliveryCommands, RefreshCommandsMoveLinksToTheCurrentBase) {
  const auto id = scanned(job({"a.jpg"}));
  const auto created = ok("create_delivery", {{"weddingId", id}, {"channel", "email"}});
  // The link already points to the current base, so nothing is changed and the count is 0.
  EXPECT_EQ(ok("refresh_all_delivery_links_cmd"), 0);
  HttpTestServer other([](const vellano::testing::RecordedRequest&) { return HttpTestServer::reply(200, "OK", "Vellano OK"); });
  // Moves the public address to a second server while the delivery still carries a link to the
  // first. The next refresh therefore counts 1.
  tunnel(true, other.base());
  EXPECT_EQ(ok("refresh_all_delivery_links_cmd"), 1);
  const auto moved = ok("get_delivery_status", {{"id", created["id"]}});
  EXPECT_EQ(moved["link_url"].get<std::string>().rfind(other.base() + "/indir?t=", 0), 0u);
  const auto one = ok("refresh_delivery_link_cmd", {{"deliveryId", created["id"]}});
  EXPECT_EQ(one["link_url"].get<std::string>().rfind(other.base() + "/indir?t=", 0), 0u);
}

TEST_F(DeliveryCommands, WithoutAnAddressNothingIsCreated) {
  const auto id = job({"a.jpg"});
  tunnel(false, std::nullopt);
  for (const char* name : {"create_delivery", "send_test_delivery"}) {
    EXPECT_EQ(error_of(name, {{"weddingId", id}, {"channel", "email"}}), tunnel::kTunnelOffText) << name;
  }
  EXPECT_EQ(error_of("get_gallery_link", {{"weddingId", id}}), tunnel::kTunnelOffText);
  EXPECT_EQ(error_of("refresh_all_delivery_links_cmd", json::object()), tunnel::kTunnelOffText);
  // Unlike an empty file list, a missing address is refused before a delivery row is written.
  EXPECT_EQ(count_rows("deliveries"), 0);
}

TEST_F(DeliveryCommands, PreviewCountsOnlyFilesThatExist) {
  preset("photo");
  const auto id = job({"a.jpg", "b.jpg", "c.mp4"});
  // A second folder on a disk that is not there: its index row stays, its file is not counted.
  {
    auto g = db->lock();
    vellano::wedding::repository::add_folder(g.conn(), id, (root_ / "takili-degil").string(), "Harici disk");
    // Inserted by hand because a scan cannot find a file in a folder that does not exist. Its 1000
    // bytes would raise the total from 30 to 1030 if it were counted.
    g->execute(
        "INSERT INTO file_index (id, wedding_id, full_path, filename, extension, size_bytes, file_type, indexed_at) "
        "VALUES ('off', ?1, ?2, 'd.jpg', 'jpg', 1000, 'photo', '2024-01-01T00:00:00+00:00')",
        id, (root_ / "takili-degil" / "d.jpg").string());
  }
  const auto p = ok("get_delivery_preview", {{"weddingId", id}});
  // The label joins the bride's name and the venue; the groom's name is left out with this preset.
  EXPECT_EQ(p["couple_label"], "Ayşe — Hilton");
  EXPECT_EQ(p["email_primary"], "musteri@example.com");
  EXPECT_EQ(p["photo_count"], 2);
  EXPECT_EQ(p["video_count"], 1);
  EXPECT_EQ(p["total_size_bytes"], 10 + 10 + 10);
  ASSERT_EQ(p["files"].size(), 3u);
  EXPECT_EQ(p["files"][0]["filename"], "a.jpg");
  EXPECT_EQ(error_of("get_delivery_preview", {{"weddingId", "yok"}}), std::string(vellano::db::kNoRowsText));
}

TEST_F(DeliveryCommands, GalleryLinkOnTheCurrentBase) {
  // No job is created in this test, so a link is given out without looking the id up.
  const auto link = ok("get_gallery_link", {{"weddingId", "herhangi"}});
  EXPECT_EQ(link.get<std::string>().rfind(health_->base() + "/galeri?t=", 0), 0u);
}

TEST_F(DeliveryCommands, ListsWithoutAJob) {
  const auto a = scanned(job({"a.jpg"}));
  const auto b = scanned(job({"b.jpg"}));
  ok("create_delivery", {{"weddingId", a}, {"channel", "email"}});
  // Gives the two deliveries different creation times, so that the newest-first order checked
  // below does not depend on a tie.
  vellano::support::clock::testing::advance(std::chrono::seconds(1));
  ok("create_delivery", {{"weddingId", b}, {"channel", "email"}});
  const auto all = ok("list_deliveries", json::object());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["wedding_id"], b);
  // An explicit null means the same as leaving weddingId out: deliveries of both jobs are listed.
  EXPECT_EQ(ok("list_deliveries", {{"weddingId", nullptr}}).size(), 2u);
  EXPECT_EQ(ok("list_deliveries", {{"weddingId", a}}).size(), 1u);
}

}  // namespace
