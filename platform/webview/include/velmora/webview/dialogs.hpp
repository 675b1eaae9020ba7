// Message dialogs and the folder picker. App::show_message and App::pick_folder use the running
// application; run_message_dialog serves the one message shown before any application exists.
#pragma once

#include <string>

namespace velmora::webview {

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;  // one OK button in every kind
};

// What the folder picker hands back: a local folder as a host path, or, for a location the file
// system cannot name (a network share the desktop reaches on its own, say), its URL.
struct PickedFolder {
  enum class Kind { path, url };
  Kind kind = Kind::path;
  std::string text;
};

// Shows the dialog without an owner window and returns when it is dismissed (any way). Opens the
// display itself; returns at once when there is none. Not for use while an App runs.
void run_message_dialog(const MessageDialog& dialog);

}  // namespace velmora::webview
