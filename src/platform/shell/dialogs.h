// The native open, save and message dialogs the page asks for, behind a small interface so
// tests can answer them with a fake.
//
// The page sends its options as JSON; parse_* turn them into requests, *_answer turn the
// dialog's outcome back into the JSON value the page receives. Every dialog is shown and
// answered on the GTK main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;

namespace vellano::platform::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, "*" for any
};

struct OpenRequest {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

struct SaveRequest {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { info, warning, error };

struct MessageButton {
  std::string label;   // what the button shows
  std::string answer;  // what the page receives when it is pressed
};

struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::vector<MessageButton> buttons;  // in reading order, at least one
  // The answer when the dialog is dismissed (Escape, closing it): the cancelling button's.
  std::string dismiss_answer;
};

// What a file chooser shows: its window title and the labels of its two buttons. The
// page's title when it gave one, otherwise a Turkish one for what is being chosen, so no
// chooser carries the desktop's own English default.
struct ChooserTexts {
  std::string title;
  std::string accept;
  std::string cancel;
};
ChooserTexts chooser_texts(const OpenRequest& req);
ChooserTexts chooser_texts(const SaveRequest& req);

// Outcome callbacks: none / -1 means the user cancelled or dismissed the dialog.
using PathsDone = std::function<void(std::optional<std::vector<std::string>>)>;
using PathDone = std::function<void(std::optional<std::string>)>;
using ButtonDone = std::function<void(int pressed_index)>;

// Shows dialogs. Each call returns at once and calls `done` exactly once, later, on the
// main thread (a fake may call it before returning).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void open(const OpenRequest& req, PathsDone done) = 0;
  virtual void save(const SaveRequest& req, PathDone done) = 0;
  virtual void message(const MessageRequest& req, ButtonDone done) = 0;
};

// Native dialogs modal over `parent` (GtkFileChooserNative, GtkMessageDialog). The parent
// must outlive every dialog shown; main thread only.
std::unique_ptr<Dialogs> make_gtk_dialogs(GtkWindow* parent);

// The button a message dialog focuses and presses on Enter: the one whose answer is the
// dismiss answer (the cancelling one, or the only one); -1 when no button answers so.
int safe_button_index(const MessageRequest& req);

// {"options": {title, defaultPath, filters: [{name, extensions}], multiple, directory}}
// (the options object may also be the argument object itself). Throws support::Error on a
// value of the wrong kind.
OpenRequest parse_open_args(const nlohmann::json& args);
SaveRequest parse_save_args(const nlohmann::json& args);

// {message, title, kind: "info"|"warning"|"error", buttons} where buttons is "Ok",
// "OkCancel", "YesNo", "YesNoCancel", {"OkCustom": ok}, {"OkCancelCustom": [ok, cancel]}
// or {"YesNoCancelCustom": [yes, no, cancel]}; okLabel / cancelLabel are read when no
// buttons are given. Plain kinds show Turkish labels and answer "Ok", "Cancel", "Yes",
// "No"; custom buttons answer their own label. Throws support::Error on a wrong kind.
MessageRequest parse_message_args(const nlohmann::json& args);

// The page's value: null when cancelled; one path, or a list when `multiple`.
nlohmann::json open_answer(const OpenRequest& req, const std::optional<std::vector<std::string>>& paths);
nlohmann::json save_answer(const std::optional<std::string>& path);
// The pressed button's answer; the dismiss answer for -1 or an index out of range.
nlohmann::json message_answer(const MessageRequest& req, int pressed_index);

}  // namespace vellano::platform::shell
