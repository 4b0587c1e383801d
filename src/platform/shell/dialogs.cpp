/*
 * Turns the page's JSON options into dialog requests, shows them with GTK and turns the outcome
 * back into JSON. The parse_* functions check the kinds of the values first, so the GTK code works
 * from typed requests. GtkDialogs builds a dialog, stores the callback in a small heap record and
 * returns; the response handler later takes the callback out, frees the record and the dialog, and
 * then calls it. A cancelled chooser travels as no value and a dismissed message as -1, which the
 * *_answer functions translate into null or the request's dismiss answer.
 */
#include "platform/shell/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>

#include "support/ascii.h"
#include "support/error.h"

namespace vellano::platform::shell {
namespace {

using nlohmann::json;

// The result refers into args, so args must outlive it. An "options" entry that is not an object
// is passed over and args itself is read; args may then be a non-object, which the readers below
// treat as having no options.
const json& options_of(const json& args) {
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end() && it->is_object()) return *it;
  }
  return args;
}

// Absent and null both read as empty, so callers cannot tell a missing title from "" and treat the
// two alike.
std::string opt_string(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw support::Error(std::string("Geçersiz pencere seçeneği: ") + key);
  return it->get<std::string>();
}

bool opt_bool(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw support::Error(std::string("Geçersiz pencere seçeneği: ") + key);
  return it->get<bool>();
}

std::vector<FileFilter> parse_filters(const json& obj) {
  std::vector<FileFilter> out;
  if (!obj.is_object()) return out;
  auto it = obj.find("filters");
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw support::Error("Geçersiz pencere seçeneği: filters");
  for (const auto& f : *it) {
    FileFilter filter;
    filter.name = opt_string(f, "name");
    // find on a value that is not an object gives end(), so a filter such as "pdf" or 5 is refused
    // here. An empty extensions list is accepted.
    auto ext = f.find("extensions");
    if (ext == f.end() || !ext->is_array()) throw support::Error("Geçersiz pencere seçeneği: filters");
    for (const auto& e : *ext) {
      if (!e.is_string()) throw support::Error("Geçersiz pencere seçeneği: filters");
      std::string s = e.get<std::string>();
      // Strips one leading dot and drops what is then empty: ".pdf" becomes "pdf", ".tar.gz"
      // becomes "tar.gz" and "." vanishes.
      if (!s.empty() && s.front() == '.') s.erase(0, 1);
      if (!s.empty()) filter.extensions.push_back(s);
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The count is exact: a list of three for a two-button dialog is refused rather than cut, since a
// label's position decides its role.
std::vector<std::string> string_list(const json& v, size_t count) {
  if (!v.is_array() || v.size() != count) throw support::Error("Geçersiz pencere düğmeleri");
  std::vector<std::string> out;
  for (const auto& s : v) {
    if (!s.is_string()) throw support::Error("Geçersiz pencere düğmeleri");
    out.push_back(s.get<std::string>());
  }
  return out;
}

// dismiss_answer must equal the answer of one of the buttons, because safe_button_index finds the
// default button by that match. YesNo has no cancelling button, so closing that dialog counts as
// "No".
void set_plain_buttons(MessageRequest& req, const std::string& kind) {
  const MessageButton ok{"Tamam", "Ok"}, cancel{"İptal", "Cancel"}, yes{"Evet", "Yes"}, no{"Hayır", "No"};
  if (kind == "Ok") {
    req.buttons = {ok};
    req.dismiss_answer = "Ok";
  } else if (kind == "OkCancel") {
    req.buttons = {ok, cancel};
    req.dismiss_answer = "Cancel";
  } else if (kind == "YesNo") {
    req.buttons = {yes, no};
    req.dismiss_answer = "No";
  } else if (kind == "YesNoCancel") {
    req.buttons = {yes, no, cancel};
    req.dismiss_answer = "Cancel";
  } else {
    throw support::Error("Geçersiz pencere düğmeleri");
  }
}

// The label itself is the answer, and the last label is the dismissing one: ["Sil", "Vazgeç"]
// answers "Vazgeç" on Escape. labels must not be empty, because back() is undefined on an empty
// vector; the callers pass one to three.
void set_custom_buttons(MessageRequest& req, const std::vector<std::string>& labels) {
  req.buttons.clear();
  for (const auto& l : labels) req.buttons.push_back({l, l});
  req.dismiss_answer = labels.back();
}

void add_gtk_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.empty() ? "Dosyalar" : f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // These patterns match case-sensitively, so both forms are added: "Pdf" gives *.pdf and
      // *.PDF. An extension without letters, such as "001", has equal forms and is added once.
      const std::string lower = support::ascii_lower(ext), upper = support::ascii_upper(ext);
      gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
      if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& default_path, bool saving) {
  if (default_path.empty()) return;
  std::error_code ec;
  std::filesystem::path p(default_path);
  // The error_code overloads report a path that cannot be looked up as false instead of throwing,
  // so a stale default does not stop the dialog from opening.
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  // A save target need not exist yet. "/home/a/rapor.pdf" opens /home/a if that is a folder and
  // proposes "rapor.pdf"; if the folder is gone, the name is still proposed.
  if (saving) {
    if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
    if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (std::filesystem::exists(p, ec)) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

struct ChooserCall {
  PathsDone done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  std::optional<std::vector<std::string>> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    // The list and the strings in it belong to the caller: each string is freed after copying,
    // then the list nodes.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    if (!paths.empty()) result = std::move(paths);
  }
  // The callback is moved out before its record is deleted and runs last, so it may open another
  // dialog with this one already released. The unref gives back the reference from
  // gtk_file_chooser_native_new; a native dialog is no widget, and GTK does not own it.
  PathsDone done = std::move(call->done);
  delete call;
  g_object_unref(dialog);
  done(std::move(result));
}

struct MessageCall {
  ButtonDone done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<MessageCall*>(data);
  ButtonDone done = std::move(call->done);
  delete call;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Buttons carry their index as response id; Escape and closing give a negative id.
  done(response >= 0 ? response : -1);
}

}  // namespace

ChooserTexts chooser_texts(const OpenRequest& req) {
  std::string title = req.title;
  if (title.empty()) {
    title = req.directory ? (req.multiple ? "Klasörleri Seçin" : "Klasör Seçin")
                          : (req.multiple ? "Dosyaları Seçin" : "Dosya Seçin");
  }
  return {std::move(title), "Seç", "İptal"};
}

ChooserTexts chooser_texts(const SaveRequest& req) {
  return {req.title.empty() ? std::string("Dosyayı Kaydet") : req.title, "Kaydet", "İptal"};
}

int safe_button_index(const MessageRequest& req) {
  for (size_t i = 0; i < req.buttons.size(); ++i) {
    if (req.buttons[i].answer == req.dismiss_answer) return static_cast<int>(i);
  }
  return -1;
}

namespace {

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

  void open(const OpenRequest& req, PathsDone done) override {
    GtkFileChooserAction action =
        req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const ChooserTexts texts = chooser_texts(req);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        texts.title.c_str(), parent_, action, texts.accept.c_str(), texts.cancel.c_str());
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, req.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!req.directory) add_gtk_filters(chooser, req.filters);
    apply_default_path(chooser, req.default_path, false);
    show(native, std::move(done));
  }

  void save(const SaveRequest& req, PathDone done) override {
    const ChooserTexts texts = chooser_texts(req);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        texts.title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, texts.accept.c_str(),
        texts.cancel.c_str());
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_gtk_filters(chooser, req.filters);
    apply_default_path(chooser, req.default_path, true);
    show(native, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
      if (paths && !paths->empty()) {
        done(paths->front());
      } else {
        done(std::nullopt);
      }
    });
  }

  void message(const MessageRequest& req, ButtonDone done) override {
    GtkMessageType type = req.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                          : req.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
    // The text is passed as an argument to "%s", so a percent sign in the page's message is shown
    // as it is and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", req.message.c_str());
    if (!req.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), req.title.c_str());
    GtkWidget* safe = nullptr;
    const int safe_index = safe_button_index(req);
    for (size_t i = 0; i < req.buttons.size(); ++i) {
      // The index becomes the response id, which on_message_response passes on and message_answer
      // uses to look up the button. GTK's predefined ids are negative and cannot collide with it.
      GtkWidget* button =
          gtk_dialog_add_button(GTK_DIALOG(dialog), req.buttons[i].label.c_str(), static_cast<gint>(i));
      if (static_cast<int>(i) == safe_index) safe = button;
    }
    // The cancelling button is the default and holds the focus, so that Enter or Space
    // pressed as the dialog opens (a key still held, a second press of the key that
    // opened it) cancels; the other buttons run only when chosen on purpose.
    if (safe) gtk_dialog_set_default_response(GTK_DIALOG(dialog), safe_index);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageCall{std::move(done)});
    gtk_widget_show_all(dialog);
    // Again after showing: showing may hand the focus to the first button.
    if (safe) gtk_widget_grab_focus(safe);
  }

 private:
  void show(GtkFileChooserNative* native, PathsDone done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // The record is freed by on_chooser_response. The handler is connected before the dialog is
    // shown, so that no response can be missed.
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), new ChooserCall{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  GtkWindow* parent_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(GtkWindow* parent) { return std::make_unique<GtkDialogs>(parent); }

OpenRequest parse_open_args(const json& args) {
  const json& o = options_of(args);
  OpenRequest req;
  req.title = opt_string(o, "title");
  req.default_path = opt_string(o, "defaultPath");
  req.filters = parse_filters(o);
  req.multiple = opt_bool(o, "multiple");
  req.directory = opt_bool(o, "directory");
  return req;
}

SaveRequest parse_save_args(const json& args) {
  const json& o = options_of(args);
  SaveRequest req;
  req.title = opt_string(o, "title");
  req.default_path = opt_string(o, "defaultPath");
  req.filters = parse_filters(o);
  return req;
}

MessageRequest parse_message_args(const json& args) {
  const json& o = options_of(args);
  MessageRequest req;
  req.message = opt_string(o, "message");
  req.title = opt_string(o, "title");
  const std::string kind = opt_string(o, "kind");
  if (kind == "warning") {
    req.kind = MessageKind::warning;
  } else if (kind == "error") {
    req.kind = MessageKind::error;
  } else if (kind.empty() || kind == "info") {
    req.kind = MessageKind::info;
  } else {
    throw support::Error("Geçersiz pencere türü");
  }

  auto it = o.is_object() ? o.find("buttons") : o.end();
  // A non-null "buttons" settles the matter and returns; the label keys further down are read when
  // it is absent or null.
  if (it != o.end() && !it->is_null()) {
    if (it->is_string()) {
      set_plain_buttons(req, it->get<std::string>());
    } else if (it->is_object() && it->size() == 1) {
      // A custom set is an object whose single key names the variant, such as {"OkCancelCustom":
      // ["Sil", "Vazgeç"]}. An object with two keys does not get here, as it would name two
      // variants at once.
      const std::string variant = it->begin().key();
      const json& value = it->begin().value();
      if (variant == "OkCustom" && value.is_string()) {
        set_custom_buttons(req, {value.get<std::string>()});
      } else if (variant == "OkCancelCustom") {
        set_custom_buttons(req, string_list(value, 2));
      } else if (variant == "YesNoCancelCustom") {
        set_custom_buttons(req, string_list(value, 3));
      } else {
        throw support::Error("Geçersiz pencere düğmeleri");
      }
    } else {
      throw support::Error("Geçersiz pencere düğmeleri");
    }
    return req;
  }

  // Older callers name the labels directly.
  std::string ok = opt_string(o, "okLabel");
  if (ok.empty()) ok = opt_string(o, "okButtonLabel");
  std::string cancel = opt_string(o, "cancelLabel");
  if (cancel.empty()) cancel = opt_string(o, "cancelButtonLabel");
  if (!ok.empty() && !cancel.empty()) {
    set_custom_buttons(req, {ok, cancel});
  } else if (!ok.empty()) {
    set_custom_buttons(req, {ok});
  } else {
    set_plain_buttons(req, "Ok");
  }
  return req;
}

// With `multiple` even a single path comes back as a list, ["/a"] and not "/a", so the shape
// follows the request and not the number of files chosen.
json open_answer(const OpenRequest& req, const std::optional<std::vector<std::string>>& paths) {
  if (!paths || paths->empty()) return nullptr;
  if (req.multiple) return json(*paths);
  return json(paths->front());
}

json save_answer(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  return json(*path);
}

// For YesNoCancel, index 1 answers "No" and -1 answers "Cancel". The sign is tested before the
// cast, since -1 as size_t would become a huge number.
json message_answer(const MessageRequest& req, int pressed_index) {
  if (pressed_index < 0 || static_cast<size_t>(pressed_index) >= req.buttons.size()) {
    return json(req.dismiss_answer);
  }
  return json(req.buttons[static_cast<size_t>(pressed_index)].answer);
}

}  // namespace vellano::platform::shell
