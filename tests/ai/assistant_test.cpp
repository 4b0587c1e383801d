// ctest-labels: assistant
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "ai/assistant.h"
#include "ai/client.h"
#include "ai/open_export.h"
#include "ai/stub.h"
#include "app/bridge_fixture.h"
#include "platform/user_dirs.h"
#include "reports/read_back.h"
#include "settings/store.h"
#include "support/clock.h"

namespace vellano::testing {
namespace {

namespace as = ai::assistant;
namespace mem = ai::memory;
using as::ReportFormat;
using nlohmann::json;
using History = std::vector<mem::AssistantChatMessage>;

// Flattens a plan into comparable strings: the tool name, then a space and the raw JSON arguments,
// with arguments of exactly "{}" left out. The comparisons therefore pin the order of the tools
// and the exact argument text, so a changed space or key order inside the JSON fails them too.
std::vector<std::string> names(const std::vector<as::PlannedTool>& plan) {
  std::vector<std::string> out;
  for (const auto& t : plan) out.push_back(t.name + (t.arguments == "{}" ? "" : " " + t.arguments));
  return out;
}

// Each row pins a whole plan in order. One message can trigger several rules: "Teslime hazır
// düğünler" gives the "ready" list, a search, the "all" list and the deliveries. A message that
// matches nothing, such as "merhaba", still gets the dashboard figures. The search query is the
// studio's own message, with double quotes turned into single ones and a backslash escaped.
TEST(AssistantRouter, KeywordPlans) {
  struct Case {
    const char* message;
    std::vector<std::string> plan;
  } cases[] = {
      {"Düğünleri listele",
       {"get_dashboard_stats", R"(search_weddings {"query":"Düğünleri listele"})",
        R"(list_weddings_by_status {"status":"all"})"}},
      {"ara", {"get_dashboard_stats", R"(list_weddings_by_status {"status":"all"})"}},
      {"Teslime hazır düğünler",
       {"get_dashboard_stats", R"(list_weddings_by_status {"status":"ready"})",
        R"(search_weddings {"query":"Teslime hazır düğünler"})", R"(list_weddings_by_status {"status":"all"})",
        "list_recent_deliveries"}},
      {R"(mekan "Saray" \ x)",
       {"get_dashboard_stats", R"(search_weddings {"query":"mekan 'Saray' \\ x"})",
        R"(list_weddings_by_status {"status":"all"})"}},
      {"son mesajlar", {"get_dashboard_stats", "get_recent_activity"}},
      {"merhaba", {"get_dashboard_stats"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(as::keyword_plan(c.message)), c.plan) << c.message;
  // The message text ends up inside hand-checked JSON, so a quote or backslash in it must not
  // break the arguments. json::parse throws on malformed text, which fails the test for whichever
  // tool carried it.
  for (const auto& t : as::keyword_plan(R"(mekan "a\b")")) EXPECT_TRUE(json::parse(t.arguments).is_object());
}

// Covers the decisions taken from the wording alone: which files are wanted, whether a summary of
// activity is wanted, and how many months a report spans. Format lists come out with PDF before
// Excel, because the vectors are compared in order.
TEST(AssistantRouter, FormatsActivityAndMonths) {
  const History pdf_before{{"assistant", "PDF raporunuz hazır"}};
  const History none{{"assistant", "merhaba"}};
  using F = std::vector<ReportFormat>;
  const F both{ReportFormat::Pdf, ReportFormat::Excel};
  // "ikisini de" (both of them) has no meaning by itself: it yields both formats when the history
  // holds an assistant message about a PDF, and nothing when the history is just "merhaba". A
  // report request that names no format yields both, while "İNDİR rapor" yields none, so the word
  // "rapor" alone is not enough.
  struct Case {
    const char* message;
    const History* history;
    F formats;
  } formats[] = {
      {"PDF ve Excel rapor", &none, both}, {"excel", &none, {ReportFormat::Excel}}, {"bir pdf", &none, {ReportFormat::Pdf}},
      {"rapor hazırla", &none, both},      {"ikisini de", &pdf_before, both},     {"ikisini de", &none, {}},
      {"İNDİR rapor", &none, {}},          {"raporu gönder", &none, both},        {"detaylı rapor", &none, both},
  };
  for (const auto& c : formats) EXPECT_EQ(as::wanted_report_formats(c.message, *c.history), c.formats) << c.message;

  for (const char* yes : {"Geçen hafta ne oldu?", "son 1 ay", "aktivite", "son bir ay"}) {
    EXPECT_TRUE(as::wants_activity_summary(yes)) << yes;
  }
  // "son mesajlar" shares its first word with "son 1 ay" but must not count as a request for a
  // summary, so "son" needs a period after it to matter.
  for (const char* no : {"son mesajlar", "merhaba"}) EXPECT_FALSE(as::wants_activity_summary(no)) << no;

  // Numbers are matched whole and within limits: "112 ay" must not be read as 12 and "25 ay" is
  // refused, while 24 is accepted. In "1 ay ve 24 ay" the answer is 24, so the result is not
  // simply the first number in the text. "yıllık" stands for 12 without any digits.
  const std::pair<const char*, std::optional<std::uint32_t>> months[] = {
      {"12 aylık rapor", 12}, {"24 ay", 24},      {"son 3 ay", 3},       {"yıllık", 12},
      {"11 aylık", 11},       {"son 7 ay", 7},    {"rapor", std::nullopt}, {"25 ay", std::nullopt},
      {"112 ay", std::nullopt}, {"1 ay ve 24 ay", 24},
  };
  for (const auto& [text, n] : months) EXPECT_EQ(as::parse_report_months_from_text(text), n) << text;
  // The message names no period here, so the earlier "6 aylık olsun" from the history decides and
  // the passed default of 4 is ignored. With an empty history, as in the next check, the default
  // is what remains.
  EXPECT_EQ(as::report_months("rapor hazırla", History{{"user", "6 aylık olsun"}, {"assistant", "tamam"}}, 4), 6u);
  EXPECT_EQ(as::report_months("rapor hazırla", {}, 4), 4u);
  // A report plan gathers the figures and the activity before the generator runs, and adds a
  // generator just for the requested format. The months travel as a JSON number, not as a string;
  // a string would be unreadable to the tool.
  EXPECT_EQ(names(as::report_plan("3 aylık pdf", {}, {ReportFormat::Pdf})),
            (std::vector<std::string>{"get_dashboard_stats", "get_recent_activity",
                                      R"(generate_studio_report_pdf {"months":3})"}));
}

// Activity lines arrive as "• [event] message (time)" and leave as "• date: label — message".
// Parts that are missing take their punctuation with them: no time drops the "date: " prefix, and
// no message drops the dash. An event without a label keeps its raw name, and a time that is no
// date, such as "dün", is shown as it stands.
TEST(AssistantText, ActivityLinesBlocksAndLabels) {
  const std::pair<const char*, const char*> lines[] = {
      {"• [delivery_sent] Teslimat oluşturuldu (2024-05-03T10:00:00+00:00)",
       "• 03.05.2024: Teslimat gönderildi — Teslimat oluşturuldu"},
      {"• [custom_event] x", "• custom_event — x"},
      {"plain text", "• plain text"},
      {"• [link_refreshed] | yenilendi (dün)", "• dün: İndirme linki yenilendi — yenilendi"},
      {"• [reminder_sent] (2024-01-02)", "• 02.01.2024: Hatırlatma gönderildi"},
  };
  for (const auto& [in, out] : lines) EXPECT_EQ(as::humanize_activity_line(in, "wedding"), out) << in;
  // The contact file's event names the file the preset writes; the other labels are the
  // same under every preset.
  const std::pair<const char*, const char*> contact_files[] = {
      {"wedding", "contact.json"},       {"photo", ".vellano.json"},   {"video", ".vellano.json"},
      {"architecture", ".vellano.json"}, {"real_estate", ".vellano.json"}, {"generic", ".vellano.json"},
      {"", "contact.json"},
  };
  // An empty preset gives the same file name as "wedding". Both input shapes are tried, with a
  // time and a leading bar and with neither, because the label must follow the preset in each of
  // them.
  for (const auto& [preset, file] : contact_files) {
    EXPECT_EQ(as::humanize_activity_line("• [contact_json_saved] | Ana klasör (2024-05-03T10:00:00+00:00)", preset),
              fmt::format("• 03.05.2024: {} kaydedildi — Ana klasör", file))
        << preset;
    EXPECT_EQ(as::humanize_activity_line("• [contact_json_saved] Ana klasör", preset),
              fmt::format("• {} kaydedildi — Ana klasör", file))
        << preset;
    EXPECT_EQ(as::humanize_activity_line(lines[0].first, preset), lines[0].second) << preset;
  }
  // Tool results are joined as "[tool]" header, body and a blank line before the next header.
  // Extraction has to stop at that blank line: the block for get_dashboard_stats ends with "1.50
  // GB" and holds neither its own header nor the text of "[other]".
  const std::string data = "[get_dashboard_stats]\nBekleyen müşteri mesajı: 2\nToplam depolama: 1.50 GB\n\n[other]\nx";
  auto block = as::extract_tool_block(data, "get_dashboard_stats");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "Bekleyen müşteri mesajı: 2\nToplam depolama: 1.50 GB");
  // The label is matched with its colon and the value comes back without the space after it. A
  // label that is absent gives nullopt, which callers can tell apart from an empty value.
  EXPECT_EQ(as::parse_stat_line(*block, "Toplam depolama:"), "1.50 GB");
  EXPECT_EQ(as::parse_stat_line(*block, "Yok:"), std::nullopt);
  EXPECT_EQ(as::extract_tool_block(data, "missing"), std::nullopt);
  // A missing name and an empty one are treated differently. With no second name the first stands
  // alone, but a present, empty second name still gets the separator, giving "A & ". With neither
  // name the result is a dash.
  EXPECT_EQ(as::couple_label(std::string("Ayşe"), std::nullopt), "Ayşe");
  EXPECT_EQ(as::couple_label(std::nullopt, std::nullopt), "—");
  EXPECT_EQ(as::couple_label(std::string("A"), std::string("")), "A & ");
}

// The reply filter works on whole lines: a line that promises to send or prepare something later
// is dropped and the remaining lines are kept. The marker filter works inside the text and cuts
// out file markers that do not match the ones handed to it.
TEST(AssistantText, FilterAndMarkers) {
  EXPECT_EQ(as::filter_reply("Raporunuz hazırlanıyor, 5 dakika içinde gönderirim.\nToplam 3 teslimat var."),
            "Toplam 3 teslimat var.");
  // General lower-casing: "İ" becomes "i" + U+0307, so a capital dotted I does not match.
  EXPECT_EQ(as::filter_reply("Mail ile yollarım\r\nSize İleteceğim\r\nsize ileteceğim"), "Size İleteceğim");
  // An empty marker means that no file of that kind was made, so the Excel marker in the next
  // check is removed whatever its path. The PDF marker must match in full: the same kind with
  // another path is cut out, leaving the spaces on both sides of it.
  const as::Markers m{"[[PDF:/r/a.pdf]]", ""};
  EXPECT_EQ(as::keep_only_markers("x [[PDF:/r/a.pdf]] y [[PDF:/etc/passwd]] z [[EXCEL:/q.xlsx]]", m),
            "x [[PDF:/r/a.pdf]] y  z ");
  // Markers hidden inside markers: what a removal leaves is looked at again.
  const std::pair<const char*, const char*> nested[] = {
      {"[[PD[[PDF:x]]F:/etc/passwd]]", ""},
      {"a [[PD[[PD[[PDF:x]]F:y]]F:/etc/passwd]] b", "a  b"},
      {"[[[[PDF:x]]PDF:/etc/passwd]]", ""},
      {"[[PD[[EXCEL:x]]F:/etc/passwd]]", ""},
      {"[[EXC[[PDF:x]]EL:/etc/passwd]]", ""},
      {"[[PDF:/r/a.pdf]] [[PD[[PDF:/r/a.pdf]]F:/etc/passwd]]", "[[PDF:/r/a.pdf]] [[PD[[PDF:/r/a.pdf]]F:/etc/passwd]]"},
      {"[[PDF:/r/a.pdf]][[PDF:z]]", "[[PDF:/r/a.pdf]]"},
  };
  // Traced for the first row: cutting "[[PDF:x]]" out of the middle joins "[[PD" and
  // "F:/etc/passwd]]" into a new marker, which must be cut as well, so nothing is left. In the
  // sixth row the inner marker is the real one and stays, so the pieces around it never join and
  // the text comes back unchanged.
  for (const auto& [in, want] : nested) {
    const std::string out = as::keep_only_markers(in, m);
    EXPECT_EQ(out, want) << in;
    // A second check that does not depend on the expected strings: wherever a marker opens in the
    // output, the text from there on must be the real PDF marker. The search moves on by one
    // character, so an opening inside another one is found too.
    for (const char* open : {"[[PDF:", "[[EXCEL:"}) {
      for (auto at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
        EXPECT_EQ(out.compare(at, m.pdf.size(), m.pdf), 0) << in;  // only the real marker is left
      }
    }
  }
  // The marker is returned with its brackets, ready to be compared or appended to a reply. Without
  // the closing brackets there is no marker, even though the kind and path are there.
  EXPECT_EQ(as::extract_file_marker("a [[EXCEL:/x.xlsx]] b", "EXCEL"), "[[EXCEL:/x.xlsx]]");
  EXPECT_EQ(as::extract_file_marker("a [[EXCEL:/x.xlsx", "EXCEL"), std::nullopt);
}

// These replies are written without the model. The period comes from the "Dönem" line of the tool
// text and the counts from the "Düğün" line, while the markers decide which files are announced as
// ready.
TEST(AssistantText, LocalReplies) {
  const std::string data =
      "[generate_studio_report_excel]\nExcel rapor oluşturuldu.\nDönem: son 6 ay\nDüğün: 5 | Teslimat: 3\n"
      "[[EXCEL:/d/r.xlsx]]";
  // Both formats are asked for below but just the Excel marker exists. The reply must then
  // announce the Excel file, say that the PDF could not be made, and describe a single button.
  const as::Markers excel_only{"", "[[EXCEL:/d/r.xlsx]]"};
  auto r = as::try_local_report_reply("Ada", data, {ReportFormat::Pdf, ReportFormat::Excel}, excel_only);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "Merhaba Ada,\n\nSon 6 aylık detaylı stüdyo raporunuz Excel olarak hazır (PDF oluşturulamadı). Raporda "
            "Düğün: 5 | Teslimat: 3 kayıt var.\n\nExcel için «Excel dosyasını aç» butonuna tıklayın.\n\nDosyalar "
            "İndirilenler/Vellano Raporlar klasöründedir.\n\n[[EXCEL:/d/r.xlsx]]");
  // A marker in the data that no report tool returned gives no report reply.
  EXPECT_EQ(as::try_local_report_reply("Ada", data, {ReportFormat::Excel}, {}), std::nullopt);
  // The data "x" has neither a period nor counts. The reply falls back to 4 months and shows
  // dashes for the counts, since the marker alone is enough to say that the file is ready.
  auto p = as::try_local_report_reply("Ada", "x", {ReportFormat::Pdf}, {"[[PDF:/p.pdf]]", ""});
  EXPECT_NE(p->find("Son 4 aylık detaylı stüdyo raporunuz PDF olarak hazır. Raporda Düğün: — | Teslimat: — kayıt var."),
            std::string::npos);
  // The fallback wraps the collected data in an explanation of the token limit. The expected text
  // pins how the headers are treated: the one of the dashboard block stays and the one of the
  // deliveries block is gone.
  const std::string fb = as::fallback_local_reply("Ada", "[get_dashboard_stats]\nBekleyen: 1\n\n[list_recent_deliveries]\n• a", {});
  EXPECT_EQ(fb,
            "Merhaba Ada,\n\nGroq API dakikalık token limitine takıldık; birkaç saniye sonra tekrar deneyebilirsiniz. "
            "Ayarlar → Entegrasyonlar'dan «Llama 3.1 8B (hızlı)» modelini seçmek de kotayı rahatlatır.\n\nElimdeki "
            "veriler:\n[get_dashboard_stats]\nBekleyen: 1\n\n• a");
}

// Fixture for whole questions: settings and records go into the test database, the client is
// pointed at a local stub server, and ask() runs the same function that the app calls. Tests then
// look at the reply, at the requests the stub received and at the stored rows.
class AssistantTest : public AppFixture {
 protected:
  // The stub must outlive the questions asked after this call, since the configuration keeps just
  // its address. The empty sleep lets rate-limit retries run without real waiting. The padded name
  // is there to show trimming: replies greet "Ada". The stored model is not one of Groq's, which a
  // later test uses to check what is really sent.
  void groq(const StubServer& stub) {
    ai::client::Config c;
    c.groq_base = c.gemini_base = c.openai_base = stub.base();
    c.sleep = [](std::chrono::milliseconds) {};
    state().ai->set_config(c);
    set("ai_provider", "groq");
    set("groq_api_key", "gk");
    set("openai_model", "gpt-4o");
    set("photographer_name", "  Ada  ");
  }
  // The guard lives for this one call, so the database is free again before a test goes on to
  // ask() or to a command.
  void set(const std::string& k, const std::string& v) {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), k, v);
  }
  void exec(const std::string& sql) {
    auto g = db->lock();
    g->exec(sql);
  }
  std::string ask(const std::string& m, std::optional<std::string> t = std::nullopt) {
    return as::ask_studio_assistant(*state().ai, *state().db, tunnel::status_reader(state().tunnel), m, t);
  }
  // Returns the text of the thrown error. The fixed "(no error)" makes a question that
  // unexpectedly succeeds show up as a failed comparison instead of passing unnoticed.
  std::string ask_error(const std::string& m, std::optional<std::string> t = std::nullopt) {
    try {
      ask(m, t);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  // Two contrasting records: w1 is ready, has both names and a completed delivery, while w2 has
  // NULL names and a queued delivery without completed_at. The NULLs exercise the dashes in the
  // lists, and d2 is the later delivery although its wedding is the earlier one.
  void seed() {
    exec(
        "INSERT INTO weddings (id, date, venue, bride_name, groom_name, email_primary, phone_primary, status, created_at, updated_at) VALUES "
        "('w1', '2024-06-01', 'Grand Hotel', 'Ayşe', 'Ali', 'a@x.tr', '555', 'ready', 'c', 'c'),"
        "('w2', '2024-05-01', 'İncek', NULL, NULL, 'b@x.tr', '556', 'pending', 'c', 'c');"
        "INSERT INTO deliveries (id, wedding_id, status, created_at, completed_at) VALUES "
        "('d1', 'w1', 'sent', '2024-06-02T00:00:00+00:00', '2024-06-03T00:00:00+00:00'),"
        "('d2', 'w2', 'queued', '2024-06-04T00:00:00+00:00', NULL);"
        "INSERT INTO activity_log (id, event_type, message, created_at) VALUES "
        "('a1', 'delivery_sent', 'Teslimat oluşturuldu', '2024-05-03T10:00:00+00:00');");
  }
};

// Runs the tools by name as a plan would and pins their exact text, which is what the model gets
// to read.
TEST_F(AssistantTest, ToolsOnASeededDatabase) {
  seed();
  auto run = [&](const char* name, const char* args) { return as::execute_tool(*state().db, tunnel::status_reader(state().tunnel), {name, args}); };
  EXPECT_EQ(run("list_weddings_by_status", R"({"status":"all"})"),
            "Toplam 2 düğün (ilk 15):\n• Grand Hotel | 2024-06-01 | Ayşe & Ali | 0 foto | ready\n• İncek | 2024-05-01 | — | 0 foto | pending");
  // The status is compared exactly. "all" is the special word for no filter, whereas "ALL" is
  // taken as an ordinary status that no wedding has, so the list is empty. Leaving the status out
  // is an error, as the next check shows.
  EXPECT_EQ(run("list_weddings_by_status", R"({"status":"ALL"})"), "Bu filtrede düğün kaydı yok.");
  EXPECT_THROW(run("list_weddings_by_status", "{}"), std::exception);
  // The third column is completed_at, with a dash for the queued delivery. The delivery created on
  // 4 June comes before the one of 2 June, so the order follows the deliveries and not the wedding
  // dates.
  EXPECT_EQ(run("list_recent_deliveries", "{}"),
            "• İncek | 2024-05-01 | — | durum: queued | indirme: 0\n• Grand Hotel | 2024-06-01 | 2024-06-03T00:00:00+00:00 | durum: sent | indirme: 0");
  EXPECT_EQ(run("get_recent_activity", "{}"), "• [delivery_sent] Teslimat oluşturuldu (2024-05-03T10:00:00+00:00)");
  // The query may be a wedding's id and is trimmed first, so " w1 " finds it. Here and below,
  // rfind(text, 0) == 0 means "starts with text", which leaves the rest of the output unpinned.
  EXPECT_EQ(run("get_wedding_detail", R"({"query":" w1 "})").rfind("Mekan: Grand Hotel\nTarih: 2024-06-01\nÇift: Ayşe & Ali\nSalon: —", 0), 0u);
  EXPECT_EQ(run("get_wedding_detail", R"({"query":"zzzz qqqq"})"), "Düğün bulunamadı.");
  EXPECT_EQ(run("search_weddings", R"({"query":"zzzz qqqq"})"), "Eşleşen düğün bulunamadı.");
  // A name that is one letter off is an unknown tool. It gives a sentence rather than an
  // exception, so one wrong name in a plan does not end the whole question.
  EXPECT_EQ(run("get_wedding_details", "{}"), "Bilinmeyen araç: get_wedding_details");
  // Unreadable months count as 4.
  const std::string report = run("generate_studio_report_pdf", R"({"months":"3"})");
  EXPECT_EQ(report.rfind("PDF rapor oluşturuldu.\nDönem: son 4 ay\nDüğün: ", 0), 0u) << report;
  EXPECT_NE(report.find("\n[[PDF:"), std::string::npos) << report;
  // With the tables emptied, the list tools must give a full sentence instead of an empty string.
  exec("DELETE FROM activity_log; DELETE FROM deliveries;");
  EXPECT_EQ(run("get_recent_activity", "{}"), "Aktivite kaydı yok.");
  EXPECT_EQ(run("list_recent_deliveries", "{}"), "Henüz teslimat kaydı yok.");
}

// The tools hand back what they read; the local replies go by those values, not by the
// text the model is shown.
TEST_F(AssistantTest, ToolsReturnWhatTheyReadAndTheLocalRepliesUseIt) {
  seed();
  tunnel::TunnelStatus up;
  up.ready = true;
  up.url = "https://kapi.example";
  int reports = 0;
  // The tools take their inputs as a database, a function for the tunnel's status and a function
  // that makes the report. With the last two replaced, no tunnel is needed and no file is written.
  // The report function leaves the kind and the months unset, so the values checked further down
  // are filled in by the tool runner.
  const as::tools::Sources sources{*db, [&] { return up; },
                                   [&](bool, std::uint32_t) {
                                     ++reports;
                                     as::tools::ReportMade r;
                                     r.wedding_count = 7;
                                     r.delivery_count = 2;
                                     r.path = "/r/x.pdf";
                                     return r;
                                   }};
  // run() returns a variant with the values read, and render() turns it into the text for the
  // model. std::get throws when the variant holds another type, so the calls below also check
  // which type each tool returns.
  const auto dash = as::tools::run(sources, "get_dashboard_stats", "{}");
  ASSERT_TRUE(std::holds_alternative<as::tools::Dashboard>(dash));
  EXPECT_TRUE(std::get<as::tools::Dashboard>(dash).tunnel.ready);
  EXPECT_NE(as::tools::render(dash).find("\nMüşteri linki: aktif (https://kapi.example)"), std::string::npos);
  const auto report = as::tools::run(sources, "generate_studio_report_pdf", R"({"months":5})");
  const auto& made = std::get<as::tools::ReportMade>(report);
  // The dashboard tool ran before this as well, so a count of one shows that it did not make a
  // report on the side.
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(made.pdf);
  EXPECT_EQ(made.months, 5u);
  EXPECT_EQ(as::tools::marker(made), "[[PDF:/r/x.pdf]]");
  EXPECT_EQ(as::tools::render(report), "PDF rapor oluşturuldu.\nDönem: son 5 ay\nDüğün: 7 | Teslimat: 2\n[[PDF:/r/x.pdf]]");
  const auto activity = as::tools::run(sources, "get_recent_activity", "{}");
  EXPECT_EQ(std::get<as::tools::RecentActivity>(activity).entries.size(), 1u);

  // A data text that says otherwise does not change the replies built from the values.
  as::PlanResult r;
  r.data = "[get_dashboard_stats]\nBekleyen müşteri mesajı: 99\nDönem: son 9 ay\nDüğün: 1 | Teslimat: 1";
  r.dashboard = std::get<as::tools::Dashboard>(dash);
  // The text says 99 and the value says 3. Finding "3 bekleyen" in the summary proves that it was
  // built from the value; the same holds for 5 months against the 9 in the text, and 7 and 2
  // against 1 and 1.
  r.dashboard->pending_messages = 3;
  r.activity = std::get<as::tools::RecentActivity>(activity);
  r.report = made;
  r.markers.pdf = as::tools::marker(made);
  const auto summary = as::activity_summary("Ada", "wedding", r, "son aktiviteler", {});
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("3 bekleyen müşteri mesajınız var."), std::string::npos) << *summary;
  EXPECT_NE(summary->find("• 03.05.2024: Teslimat gönderildi — Teslimat oluşturuldu"), std::string::npos) << *summary;
  const auto reply = as::try_local_report_reply("Ada", r, {ReportFormat::Pdf});
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("Son 5 aylık detaylı stüdyo raporunuz PDF olarak hazır. Raporda Düğün: 7 | Teslimat: 2 kayıt"),
            std::string::npos)
      << *reply;
}

TEST_F(AssistantTest, ConfigurationAndMessageChecksComeFirst) {
  set("ai_provider", "off");
  // Both problems are present, no provider and a blank message, so the error shows which is
  // checked first. The blank message is then checked with a provider set, and the unknown thread
  // last. No step may send a request or store a message.
  EXPECT_EQ(ask_error("   "), as::kNotConfiguredText);
  StubServer stub({{200, chat_body("x")}});
  groq(stub);
  EXPECT_EQ(ask_error(" \n "), "Mesaj boş olamaz");
  EXPECT_EQ(ask_error("teslimatlar", std::string("yok-boyle")), "Sohbet bulunamadı");
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_EQ(count_rows("assistant_messages"), 0);
}

TEST_F(AssistantTest, FiguresQuestionSendsOneRequestAndStoresTheExchange) {
  seed();
  StubServer stub({{200, chat_body("Toplam 2 teslimat var.\nSize ileteceğim.")}});
  groq(stub);
  const auto t = mem::create_thread(*db, "");
  // Gives h0 to h7, with the role "assistant" on odd numbers and "other" on even ones. The blank
  // message added after the loop is the ninth, so the last six are h3 to h7 and the blank one.
  for (int i = 0; i < 8; ++i) mem::append_chat_message(*db, t.id, i % 2 ? "assistant" : "other", fmt::format("h{}", i));
  mem::append_chat_message(*db, t.id, "user", "   ");
  // The message and the thread id are both padded. The thread is found all the same, and the
  // question is sent and stored without the spaces.
  const std::string reply = ask("  Teslimatlar nasıl?  ", std::string("  ") + t.id + " ");
  EXPECT_EQ(reply, "Toplam 2 teslimat var.");
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json body = json::parse(reqs[0]["body"].get<std::string>());
  // The "gpt-4o" stored by groq() is not sent to Groq; the assistant uses this model instead. No
  // tools are offered either, because their results are already part of the last message.
  EXPECT_EQ(body["model"], "llama-3.1-8b-instant");
  EXPECT_EQ(body["max_tokens"], 700);
  EXPECT_FALSE(body.contains("tools"));
  const auto& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 1u + 5u + 1u);  // the blank one of the last six is skipped
  EXPECT_EQ(msgs[0]["content"], as::system_prompt("Ada", "wedding"));
  EXPECT_EQ(msgs[0]["content"].get<std::string>().rfind("Sen Vellano'in stüdyo asistanısın.", 0), 0u);
  EXPECT_EQ(msgs[1]["content"], "h3");
  // h3 has an odd number and keeps its role. h4 was stored as "other" and must go out as "user".
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[2]["role"], "user");
  const std::string last = msgs.back()["content"];
  EXPECT_EQ(last.rfind("Fotoğrafçının sorusu: Teslimatlar nasıl?\n\n--- Sistem verileri (buna sadık kal) ---\n", 0), 0u);
  EXPECT_NE(last.find("[list_recent_deliveries]\n• İncek"), std::string::npos);
  // The API key belongs in a header and must not reach the body. The check is a plain search for
  // two letters, so a prompt that happens to contain "gk" would fail it as well.
  EXPECT_EQ(body.dump().find("gk"), std::string::npos);
  // The history keeps the bare question, without the system data that was attached for the model,
  // and the filtered reply, without the line that promised to send something. Storing the full
  // prompt would repeat old data in later questions.
  auto hist = mem::load_chat_history(*db, t.id, 100);
  ASSERT_GE(hist.size(), 2u);
  EXPECT_EQ(hist[hist.size() - 2].content, "Teslimatlar nasıl?");
  EXPECT_EQ(hist.back().content, "Toplam 2 teslimat var.");
  EXPECT_EQ(mem::get_active_thread_id(*db), t.id);
  EXPECT_EQ(count_rows("assistant_memory"), 1);
  EXPECT_NE(as::system_prompt("Ada", "photo"), as::system_prompt("Ada", "wedding"));
}

// The activity summary the assistant writes itself names the contact file of the
// studio's preset, without asking the model.
TEST_F(AssistantTest, ActivitySummaryNamesThePresetsContactFile) {
  // The stub has an answer ready, so a question that did reach the model would get "x" back. The
  // count at the end shows that none did.
  StubServer stub({{200, chat_body("x")}});
  groq(stub);
  exec("INSERT INTO activity_log (id, event_type, message, created_at) VALUES "
       "('a1', 'contact_json_saved', 'Ana klasör', '2024-05-03T10:00:00+00:00');");
  const std::pair<const char*, const char*> rows[] = {
      {"wedding", "• 03.05.2024: contact.json kaydedildi — Ana klasör"},
      {"architecture", "• 03.05.2024: .vellano.json kaydedildi — Ana klasör"},
      {"real_estate", "• 03.05.2024: .vellano.json kaydedildi — Ana klasör"},
  };
  for (const auto& [preset, line] : rows) {
    set("workspace_preset", preset);
    const std::string reply = ask("son 1 ay aktivite");
    EXPECT_NE(reply.find(line), std::string::npos) << preset << "\n" << reply;
  }
  EXPECT_TRUE(stub.requests().empty());
}

// The limit itself is still allowed: 3500 characters pass unchanged, directly followed by the
// closing separator. The second text has one character more, and it is a two-byte one, so it is
// cut back to the 3500 and a note says that the list was shortened.
TEST_F(AssistantTest, DataIsCutAtThirtyFiveHundredCharacters) {
  const std::string exact(3500, 'x');
  auto m = as::model_messages("Ada", "wedding", "q", {}, exact);
  EXPECT_NE(m.back()["content"].get<std::string>().find(exact + "\n\n---"), std::string::npos);
  const std::string longer = std::string(3500, 'y') + "ş";
  m = as::model_messages("Ada", "wedding", "q", {}, longer);
  EXPECT_NE(m.back()["content"].get<std::string>().find(std::string(3500, 'y') +
                                                         "\n\n[Uzun veri listesi kısaltıldı — özeti kullan]\n\n---"),
            std::string::npos);
}

// Sets apart the outcomes that still give the studio an answer from those that are errors. A rate
// limit, or a reply that is empty once its promises are filtered out, turns into the local
// fallback and is stored. A server error or a blank reply is thrown and leaves no rows behind.
TEST_F(AssistantTest, ModelOutcomes) {
  struct Case {
    StubAnswer answer;
    bool stored;
    std::string starts;  // reply prefix, or the error
  } cases[] = {
      {{429, "rate_limit_exceeded"}, true, "Merhaba Ada,\n\nGroq API dakikalık token limitine takıldık"},
      {{500, "boom"}, false, "AI isteği başarısız (500 Internal Server Error): boom"},
      {{200, chat_body("   ")}, false, "AI yanıtı boş"},
      {{200, chat_body("Raporunuz hazırlanıyor.")}, true, "Merhaba Ada,\n\nGroq API dakikalık"},
      {{200, chat_body("Bakın [[PDF:/etc/passwd]] burada")}, true, "Bakın  burada"},
  };
  for (const auto& c : cases) {
    StubServer stub({c.answer});
    groq(stub);
    // Each row needs an empty message table, since the expected count of 2 is the question plus
    // its reply.
    mem::clear_all_threads(*db);
    std::string out;
    try {
      out = ask("Merhaba");
    } catch (const std::exception& e) {
      out = e.what();
    }
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
    EXPECT_EQ(count_rows("assistant_messages"), c.stored ? 2 : 0) << c.starts;
  }
}

// The path inside a reply's marker "[[{kind}:{path}]]", or empty.
std::string marker_path(const std::string& reply, const std::string& kind) {
  const std::string open = "[[" + kind + ":";
  const auto at = reply.find(open);
  if (at == std::string::npos) return {};
  const auto end = reply.find("]]", at);
  // For "[[PDF:/a.pdf]]" the marker starts at 0, the opening is 6 long and the end is found at 12,
  // so 6 characters are taken from position 6: "/a.pdf".
  return end == std::string::npos ? std::string() : reply.substr(at + open.size(), end - at - open.size());
}

// Follows a report from the question to the opened file: the reply's markers, the files on disk,
// the command behind the buttons, and last the reply when the folder cannot be used.
TEST_F(AssistantTest, ReportRequestWritesBothFilesAndEachOpens) {
  namespace fs = std::filesystem;
  seed();
  StubServer stub({{200, chat_body("x")}});
  groq(stub);
  // The desktop names its Downloads folder in Turkish.
  const fs::path dirs_file = *platform::config_dir() / "user-dirs.dirs";
  write_file(dirs_file, "XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n");
  // The destructor also runs when an ASSERT leaves the test early. Without it the folder setting
  // would stay for later tests, and the opener would keep references to a vector that is gone. The
  // error_code form of remove reports failure without throwing, which a destructor must not do.
  struct Restore {
    fs::path file;
    ~Restore() {
      std::error_code ec;
      fs::remove(file, ec);
      ai::open_export::set_export_opener({});
    }
  } restore{dirs_file};
  const fs::path folder = *platform::home_dir() / "İndirilenler" / "Vellano Raporlar";

  const std::string reply = ask("4 aylık detaylı rapor hazırla");
  EXPECT_TRUE(stub.requests().empty());
  const std::string pdf = marker_path(reply, "PDF"), xlsx = marker_path(reply, "EXCEL");
  ASSERT_FALSE(pdf.empty()) << reply;
  ASSERT_FALSE(xlsx.empty()) << reply;
  EXPECT_EQ(fs::path(pdf).parent_path(), folder);
  EXPECT_EQ(fs::path(xlsx).parent_path(), folder);
  EXPECT_EQ(fs::path(pdf).filename().string().rfind("vellano-rapor-", 0), 0u);
  EXPECT_EQ(fs::path(pdf).extension(), ".pdf");
  EXPECT_EQ(fs::path(xlsx).extension(), ".xlsx");
  // A look at the first bytes shows that real files were written: a PDF starts with "%PDF-", and
  // an xlsx file is a ZIP archive, which starts with "PK".
  EXPECT_EQ(read_file(pdf).rfind("%PDF-", 0), 0u);
  EXPECT_EQ(read_file(xlsx).rfind("PK", 0), 0u);
  EXPECT_EQ(count_rows("assistant_messages"), 2);

  // Each button opens its file through the command, with a recording launcher.
  std::vector<std::string> calls;
  ai::open_export::ExportOpener rec;
  rec.open_with = [&](const std::string& id, const std::string& p) {
    calls.push_back("with " + id + " " + p);
    return true;
  };
  rec.open_default = [&](const std::string& p) {
    calls.push_back("default " + p);
    return true;
  };
  rec.reveal = [&](const std::string& p) {
    calls.push_back("reveal " + p);
    return true;
  };
  ai::open_export::set_export_opener(rec);
  EXPECT_EQ(ok("open_assistant_export_cmd", json{{"path", pdf}}).dump(), R"({"opened":true,"message":null})");
  EXPECT_EQ(ok("open_assistant_export_cmd", json{{"path", xlsx}}).dump(), R"({"opened":true,"message":null})");
  // The two kinds take different routes: the PDF goes to the default program and the workbook to
  // LibreOffice Calc by name. Both get the canonical path, and as each launcher reports success,
  // the folder is not revealed.
  EXPECT_EQ(calls, (std::vector<std::string>{"default " + fs::canonical(pdf).string(),
                                             "with libreoffice-calc.desktop " + fs::canonical(xlsx).string()}));

  // A plain file where the reports folder belongs: no file, the failure paragraph, no request.
  fs::remove_all(folder);
  write_file(folder, "dosya");
  const std::string failed = ask("4 aylık detaylı rapor hazırla");
  EXPECT_NE(failed.find("Rapor oluşturulamadı — lütfen «4 aylık detaylı rapor hazırla»"), std::string::npos) << failed;
  // A failed report must not carry a marker of any kind, because a marker is what the reply's
  // button is made from.
  EXPECT_EQ(failed.find("[["), std::string::npos);
  EXPECT_TRUE(stub.requests().empty());
  // The plain file has to be still there: making the report may not replace something that the
  // user put in the folder's place.
  EXPECT_TRUE(fs::is_regular_file(folder));
}

// Two summaries asked for within one minute: each reply links a file of its own, and the
// earlier reply's link still opens the earlier report.
TEST_F(AssistantTest, TwoReportsInOneMinuteEachOpenTheirOwnFile) {
  namespace fs = std::filesystem;
  using namespace std::chrono;
  seed();
  StubServer stub({{200, chat_body("x")}});
  groq(stub);
  // The test clock is shared by the whole process, so it is put back however the test ends.
  struct ClockReset {
    ~ClockReset() { support::clock::testing::reset(); }
  } clock_reset;
  // A minute well after the seeded records (their deliveries lack a channel, which the
  // summary would refuse to read).
  support::clock::testing::set(sys_days{year{2027} / 1 / 20} + hours{9} + minutes{15} + seconds{5});

  const std::string first_reply = ask("4 aylık detaylı rapor hazırla");
  // Moves from 09:15:05 to 09:15:35, still the same minute. The names would therefore be equal,
  // and the second file has to get the suffix "-2" instead of overwriting the first.
  support::clock::testing::advance(seconds{30});
  const std::string second_reply = ask("12 aylık detaylı rapor hazırla");
  const std::string first = marker_path(first_reply, "PDF"), second = marker_path(second_reply, "PDF");
  ASSERT_FALSE(first.empty()) << first_reply;
  ASSERT_FALSE(second.empty()) << second_reply;
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(second).parent_path(), fs::path(first).parent_path());
  const std::string stem = fs::path(first).stem().string();
  EXPECT_EQ(fs::path(second).filename().string(), stem + "-2.pdf");
  // The period is read from the finished files. If the second report had overwritten the first,
  // the first path would now say 12 months.
  EXPECT_NE(flat(tool("pdftotext '" + first + "' -")).find("Kapsam: Son 4 ay"), std::string::npos);
  EXPECT_NE(flat(tool("pdftotext '" + second + "' -")).find("Kapsam: Son 12 ay"), std::string::npos);

  std::vector<std::string> opened;
  // All three routes record just the path, because this test is about which file is opened and not
  // about the program that opens it.
  ai::open_export::ExportOpener rec;
  rec.open_with = [&](const std::string&, const std::string& p) {
    opened.push_back(p);
    return true;
  };
  rec.open_default = [&](const std::string& p) {
    opened.push_back(p);
    return true;
  };
  rec.reveal = [&](const std::string& p) {
    opened.push_back(p);
    return true;
  };
  ai::open_export::set_export_opener(rec);
  // Declared after the vector and so destroyed before it: the opener that refers to the vector is
  // removed while the vector still exists.
  struct OpenerReset {
    ~OpenerReset() { ai::open_export::set_export_opener({}); }
  } opener_reset;
  ok("open_assistant_export_cmd", json{{"path", first}});
  ok("open_assistant_export_cmd", json{{"path", second}});
  EXPECT_EQ(opened, (std::vector<std::string>{fs::canonical(first).string(), fs::canonical(second).string()}));
  EXPECT_TRUE(stub.requests().empty());
}

// A blank threadId counts as none given, so the first call is answered. An id that matches no
// thread is an error instead of starting a new one, and a call without a message fails.
TEST_F(AssistantTest, ChatCommandReadsItsArgumentsAndAnswersOnThePool) {
  StubServer stub({{200, chat_body("Selam")}});
  groq(stub);
  EXPECT_EQ(ok("studio_assistant_chat", json{{"message", "Merhaba"}, {"threadId", "  "}}), "Selam");
  auto r = call("studio_assistant_chat", json{{"message", "Merhaba"}, {"threadId", "nope"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Sohbet bulunamadı");
  EXPECT_FALSE(call("studio_assistant_chat", json::object()).ok);
}

}  // namespace
}  // namespace vellano::testing
