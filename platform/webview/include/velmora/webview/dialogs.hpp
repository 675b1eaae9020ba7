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

// Shows the dialog without an owner window and returns when it is dismissed (any way). Opens the
// display itself; returns at once when there is none. Not for use while an App runs.
void run_message_dialog(const MessageDialog& dialog);

}  // namespace velmora::webview
