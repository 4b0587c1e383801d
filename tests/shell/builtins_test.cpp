// ctest-labels: shell
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/shell/builtins.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace vellano::platform::shell;
using nlohmann::json;
using vellano::support::CommandReply;

namespace {

// Answers each dialog with what the test set, and keeps the request it was shown.
struct FakeDialogs : Dialogs {
  // No value stands for a cancelled dialog; a list is what the user chose.
  std::optional<std::vector<std::string>> open_result;
  std::string save_result;  // empty: the user cancelled
  // Index into the request's buttons, counted from 0; -1 means the dialog was closed without
  // pressing one.
  int pressed = -1;
  OpenRequest last_open;
  SaveRequest last_save;
  MessageRequest last_message;

  // Like the other two dialogs, answers before it returns. The request is copied first, so the
  // test can inspect it once the reply is in.
  void open(const OpenRequest& req, PathsDone done) override {
    last_open = req;
    done(open_result);
  }
  void save(const SaveRequest& req, PathDone done) override {
    last_save = req;
    done(save_result.empty() ? std::nullopt : std::optional<std::string>(save_result));
  }
  void message(const MessageRequest& req, ButtonDone done) override {
    last_message = req;
    done(pressed);
  }
};

// Wires the fake dialogs and a recording launcher into ShellServices. The services hold a pointer
// to dialogs and lambdas that capture this, so a Fixture has to stay where it was built: a copy
// would still report to the original.
struct Fixture {
  FakeDialogs dialogs;
  std::vector<std::string> opened;
  ShellServices services;
  OpenPathScopes scopes;

  Fixture() {
    services.dialogs = &dialogs;
    // The callbacks are, in order: open a URI, show items in a file manager, open with a named
    // desktop entry. The last two answer false, so a reveal has to fall back to opening the
    // folder, which then appears in opened.
    services.launcher = Launcher{[this](const std::string& uri) { opened.push_back(uri); },
                                 [](const std::vector<std::string>&) { return false; },
                                 [](const std::string&, const std::string&) { return false; }};
    // Reads scopes when it is called, so a test can fill them in after the fixture is built.
    services.open_path_scopes = [this] { return scopes; };
  }

  // Turns the callback interface into a plain return value. The promise is shared so that the
  // lambda can be copied and the promise lives as long as the callback does. The call blocks until
  // a reply comes: a command that never answers hangs the test, and a second answer makes
  // set_value throw.
  CommandReply call(const std::string& cmd, const json& args) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    call_shell_command(services, cmd, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
    return future.get();
  }
};

}  // namespace

TEST(ShellBuiltins, OpenDialogArgumentsAndAnswers) {
  Fixture f;
  json args = {{"options",
                {{"title", "Profil fotoğrafı"},
                 {"multiple", false},
                 {"filters", json::array({{{"name", "Görsel"}, {"extensions", {"png", ".jpg", "webp"}}}})}}}};
  // With "multiple" false the reply is the bare path as a string, although the dialog hands back a
  // list.
  f.dialogs.open_result = std::vector<std::string>{"/home/u/Resimler/ben ğ.png"};
  CommandReply r = f.call("plugin:dialog|open", args);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "/home/u/Resimler/ben ğ.png");
  EXPECT_EQ(f.dialogs.last_open.title, "Profil fotoğrafı");
  ASSERT_EQ(f.dialogs.last_open.filters.size(), 1u);
  EXPECT_EQ(f.dialogs.last_open.filters[0].name, "Görsel");
  // The leading dot of ".jpg" is dropped, so both spellings give the dialog the same extension.
  EXPECT_EQ(f.dialogs.last_open.filters[0].extensions, (std::vector<std::string>{"png", "jpg", "webp"}));

  f.dialogs.open_result = std::vector<std::string>{"/a", "/b"};
  r = f.call("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  ASSERT_TRUE(r.ok);
  // With "multiple" true the reply is an array in the dialog's order.
  EXPECT_EQ(r.value, nlohmann::ordered_json({"/a", "/b"}));

  f.dialogs.open_result = std::vector<std::string>{"/srv/Arşiv"};
  r = f.call("plugin:dialog|open", {{"options", {{"directory", true}, {"defaultPath", "/srv"}}}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(f.dialogs.last_open.directory);
  EXPECT_EQ(f.dialogs.last_open.default_path, "/srv");
  EXPECT_EQ(r.value, "/srv/Arşiv");

  // Cancelling is a successful call with a null value, even when several files were allowed, so
  // the page need not tell an empty array from a cancel.
  f.dialogs.open_result.reset();
  r = f.call("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());

  // An option of the wrong type fails the whole call; it is not read as true or replaced by the
  // default.
  r = f.call("plugin:dialog|open", {{"options", {{"multiple", "evet"}}}});
  EXPECT_FALSE(r.ok);
}

TEST(ShellBuiltins, SaveDialogAnswersPathOrNull) {
  Fixture f;
  f.dialogs.save_result = "/home/u/Belgeler/yedek.zip";
  CommandReply r = f.call("plugin:dialog|save",
                          {{"options", {{"defaultPath", "vellano-yedek.zip"},
                                        {"filters", json::array({{{"name", "ZIP"}, {"extensions", {"zip"}}}})}}}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "/home/u/Belgeler/yedek.zip");
  EXPECT_EQ(f.dialogs.last_save.default_path, "vellano-yedek.zip");
  f.dialogs.save_result.clear();
  // The arguments hold no "options" at all, which is accepted; the empty save_result then acts as
  // a cancel.
  r = f.call("plugin:dialog|save", json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
}

// The chooser's window title and buttons, as the page's options leave them: the page's own
// title (the restore's "Yedek Dosyası Seçin"), or a Turkish one for what is chosen.
TEST(ShellBuiltins, FileChoosersSpeakTurkish) {
  struct Case {
    json options;
    std::string title, accept;
  };
  // Without a title of its own the chooser is named by two switches, folder or file and one or
  // several: directory with multiple gives "Klasörleri Seçin", neither gives "Dosya Seçin". The
  // accept label stays "Seç" throughout.
  const std::vector<Case> opens = {
      {{{"title", "Yedek Dosyası Seçin"}, {"multiple", false}, {"filters", json::array({{{"name", "ZIP"}, {"extensions", {"zip"}}}})}},
       "Yedek Dosyası Seçin", "Seç"},
      {{{"multiple", false}}, "Dosya Seçin", "Seç"},
      {{{"multiple", true}}, "Dosyaları Seçin", "Seç"},
      {{{"directory", true}, {"multiple", false}}, "Klasör Seçin", "Seç"},
      {{{"directory", true}, {"multiple", true}}, "Klasörleri Seçin", "Seç"},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(c.options.dump());
    // Parses the options as the command would and derives the texts from the result, so no dialog
    // is needed here.
    const ChooserTexts t = chooser_texts(parse_open_args({{"options", c.options}}));
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.accept, c.accept);
    EXPECT_EQ(t.cancel, "İptal");
  }
  const std::vector<Case> saves = {
      {{{"title", "Raporu Kaydet"}}, "Raporu Kaydet", "Kaydet"},
      {{{"defaultPath", "vellano-yedek.zip"}}, "Dosyayı Kaydet", "Kaydet"},
  };
  for (const auto& c : saves) {
    SCOPED_TRACE(c.options.dump());
    const ChooserTexts t = chooser_texts(parse_save_args({{"options", c.options}}));
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.accept, c.accept);
    EXPECT_EQ(t.cancel, "İptal");
  }
}

TEST(ShellBuiltins, MessageButtonsAndAnswers) {
  // The standard sets show Turkish labels but answer with fixed English words, while the custom
  // sets answer with the label itself. Closing the dialog (-1) counts as the last button: OkCancel
  // gives "Cancel", YesNo gives "No", and the three custom labels give "Dur". The safe button is
  // the last one in each row too, so Enter on a fresh dialog does not confirm.
  struct Case {
    json buttons;
    int pressed;
    std::vector<std::string> labels;
    std::string answer;
    std::string safe;  // the button the dialog focuses and presses on Enter
  } cases[] = {
      {"OkCancel", 0, {"Tamam", "İptal"}, "Ok", "İptal"},
      {"OkCancel", 1, {"Tamam", "İptal"}, "Cancel", "İptal"},
      {"OkCancel", -1, {"Tamam", "İptal"}, "Cancel", "İptal"},
      {"Ok", -1, {"Tamam"}, "Ok", "Tamam"},
      {"YesNo", -1, {"Evet", "Hayır"}, "No", "Hayır"},
      {"YesNoCancel", 1, {"Evet", "Hayır", "İptal"}, "No", "İptal"},
      {json{{"OkCancelCustom", {"Sil", "Vazgeç"}}}, 0, {"Sil", "Vazgeç"}, "Sil", "Vazgeç"},
      {json{{"OkCancelCustom", {"Sil", "Vazgeç"}}}, -1, {"Sil", "Vazgeç"}, "Vazgeç", "Vazgeç"},
      {json{{"YesNoCancelCustom", {"Kaydet", "Atla", "Dur"}}}, 1, {"Kaydet", "Atla", "Dur"}, "Atla", "Dur"},
      {json{{"YesNoCancelCustom", {"Kaydet", "Atla", "Dur"}}}, -1, {"Kaydet", "Atla", "Dur"}, "Dur", "Dur"},
      {json{{"OkCustom", "Anladım"}}, -1, {"Anladım"}, "Anladım", "Anladım"},
      {nullptr, 0, {"Tamam"}, "Ok", "Tamam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons.dump() + " " + std::to_string(c.pressed));
    Fixture f;
    f.dialogs.pressed = c.pressed;
    json args = {{"message", "Silinsin mi?"}, {"title", "Onay"}, {"kind", "warning"}};
    // The null row leaves "buttons" out altogether, which checks the default of a single "Tamam".
    if (!c.buttons.is_null()) args["buttons"] = c.buttons;
    CommandReply r = f.call("plugin:dialog|message", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.answer);
    std::vector<std::string> labels;
    for (const auto& b : f.dialogs.last_message.buttons) labels.push_back(b.label);
    EXPECT_EQ(labels, c.labels);
    const int safe = safe_button_index(f.dialogs.last_message);
    // Has to stop the test here: a negative index turned into size_t would read far outside
    // labels.
    ASSERT_GE(safe, 0);
    EXPECT_EQ(labels[static_cast<size_t>(safe)], c.safe);
    EXPECT_EQ(f.dialogs.last_message.message, "Silinsin mi?");
    EXPECT_EQ(f.dialogs.last_message.title, "Onay");
    EXPECT_EQ(f.dialogs.last_message.kind, MessageKind::warning);
  }
  Fixture f;
  // An unknown set name is refused, and so is a two-button custom set that brings only one label.
  EXPECT_FALSE(f.call("plugin:dialog|message", {{"message", "x"}, {"buttons", "Belki"}}).ok);
  EXPECT_FALSE(f.call("plugin:dialog|message", {{"message", "x"}, {"buttons", {{"OkCancelCustom", {"a"}}}}}).ok);
}

TEST(ShellBuiltins, OtherShellCommandsAreRefused) {
  Fixture f;
  for (const char* cmd : {"plugin:dialog|ask", "plugin:dialog|confirm", "plugin:fs|read_file",
                          "plugin:shell|execute", "plugin:opener|open", "plugin:window|close", "plugin:event|emit"}) {
    SCOPED_TRACE(cmd);
    // Being a shell command says only that the name belongs to the shell's namespace; these names
    // are recognised and still refused.
    EXPECT_TRUE(is_shell_command(cmd));
    CommandReply r = f.call(cmd, json::object());
    EXPECT_FALSE(r.ok);
    // One wording for every refusal, whether the bridge or the built-ins refuse.
    EXPECT_EQ(r.error, refused_shell_command_text(cmd));
    EXPECT_EQ(r.error, std::string("Bu komuta izin verilmiyor: ") + cmd);
  }
  EXPECT_TRUE(f.opened.empty());
}

TEST(ShellBuiltins, OpenerCommandsGoThroughTheLauncher) {
  Fixture f;
  fs::path downloads = vellano::testing::make_temp_dir("dl");
  vellano::testing::write_file(downloads / "rapor.pdf", "%PDF");
  // The root is stored in its resolved form, and the URIs expected below are built from resolved
  // paths as well.
  f.scopes.roots = {fs::canonical(downloads)};

  EXPECT_TRUE(f.call("plugin:opener|open_path", {{"path", (downloads / "rapor.pdf").string()}}).ok);
  // Naming a program to open the file with is refused, even though the same file opened a line
  // earlier.
  EXPECT_FALSE(f.call("plugin:opener|open_path", {{"path", (downloads / "rapor.pdf").string()}, {"with", "sh"}}).ok);
  EXPECT_FALSE(f.call("plugin:opener|open_path", json::object()).ok);
  EXPECT_TRUE(f.call("plugin:opener|open_url", {{"url", "mailto:a@b.c"}}).ok);
  EXPECT_FALSE(f.call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).ok);
  EXPECT_TRUE(f.call("plugin:opener|reveal_item_in_dir", {{"paths", {(downloads / "rapor.pdf").string()}}}).ok);
  // Three of the six calls succeed and each leaves one entry, in call order. The reveal leaves the
  // folder and not the file, since the fixture's file manager callback answers false. Refused
  // calls leave nothing.
  EXPECT_EQ(f.opened, (std::vector<std::string>{file_uri(fs::canonical(downloads / "rapor.pdf")), "mailto:a@b.c",
                                                file_uri(fs::canonical(downloads))}));
}
