/*
 * Shows GTK message boxes and a folder picker. run_message_dialog blocks in a loop of its own and
 * needs no App, while the two App methods post their GTK work as a job. show_message does not wait
 * for the user; pick_folder waits on a future that is settled when the dialog's response handler
 * is released.
 */
#include "velmora/webview/dialogs.hpp"

#include <future>

#include <gtk/gtk.h>

#include "app_core.hpp"
#include "callback_guard.hpp"
#include "velmora/webview/app.hpp"

namespace velmora::webview {

namespace {

constexpr std::string_view picker_on_main_thread_text =
    "The folder picker cannot be waited for on the main thread.";
constexpr std::string_view picker_gone_text = "The folder picker could not be shown.";

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

GtkWidget* new_message_dialog(const MessageDialog& dialog) {
  // The text is passed as an argument to "%s", so percent signs in it are not read as format
  // directives.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.kind),
                                             GTK_BUTTONS_OK, "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  return widget;
}

// What an open picker reports when it goes away: the folder chosen, if any.
struct PickerState {
  std::promise<std::optional<PickedFolder>> chosen_promise;
  std::optional<PickedFolder> chosen;
};

// The accepted choice: its local path, else its URL; none when the chooser holds neither.
std::optional<PickedFolder> accepted_folder(GtkFileChooser* chooser) {
  // GTK gives no file name for a folder without a local path, in which case the URL is tried. Both
  // strings belong to the caller and are freed once copied.
  if (gchar* folder = gtk_file_chooser_get_filename(chooser)) {
    PickedFolder picked{PickedFolder::Kind::path, folder};
    g_free(folder);
    return picked;
  }
  if (gchar* address = gtk_file_chooser_get_uri(chooser)) {
    PickedFolder picked{PickedFolder::Kind::url, address};
    g_free(address);
    return picked;
  }
  return std::nullopt;
}

}  // namespace

void run_message_dialog(const MessageDialog& dialog) {
  // Without a display this returns false and no message is shown; plain gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* widget = new_message_dialog(dialog);
  gtk_dialog_run(GTK_DIALOG(widget));
  // No main loop need be running here, so the pending events are worked off below to let the
  // window really disappear.
  gtk_widget_destroy(widget);
  while (gtk_events_pending()) gtk_main_iteration();
}

void App::show_message(MessageDialog dialog) const {
  post([core = core_, dialog = std::move(dialog)] {
    GtkWidget* widget = new_message_dialog(dialog);
    g_signal_connect(widget, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    core->track_dialog(widget);
    gtk_widget_show(widget);
  });
}

std::expected<std::optional<PickedFolder>, std::string> App::pick_folder(std::string title) const {
  // Waiting here would block the very loop that has to show the dialog and handle its response.
  if (on_main_thread()) return std::unexpected(std::string(picker_on_main_thread_text));
  auto state = std::make_unique<PickerState>();
  auto chosen = state->chosen_promise.get_future();
  // The job owns the state. If it is dropped unrun, the promise dies with it, and get() below
  // throws a future_error in place of waiting forever.
  const bool posted = post([core = core_, title = std::move(title), state = std::move(state)]() mutable {
    GtkWidget* widget = gtk_file_chooser_dialog_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    auto on_response = +[](GtkDialog* dialog, int response, void* data) {
      auto& picker = *static_cast<PickerState*>(data);
      if (response == GTK_RESPONSE_ACCEPT) {
        // On an exception `chosen` stays empty, so the caller sees the same result as after Cancel
        // or a closed window.
        detail::guarded("folder picker", [&] { picker.chosen = accepted_folder(GTK_FILE_CHOOSER(dialog)); });
      }
      gtk_widget_destroy(GTK_WIDGET(dialog));
    };
    // The state settles the waiting thread when the dialog goes, however it goes.
    auto on_destroy = +[](void* data, GClosure*) {
      // Takes back the state that the signal connection held, so it is freed here after the
      // promise is set.
      std::unique_ptr<PickerState> picker(static_cast<PickerState*>(data));
      detail::guarded("folder picker", [&] { picker->chosen_promise.set_value(picker->chosen); });
    };
    g_signal_connect_data(widget, "response", G_CALLBACK(on_response), state.release(), on_destroy,
                          GConnectFlags{});
    core->track_dialog(widget);
    gtk_widget_show(widget);
  });
  if (!posted) return std::unexpected(std::string(picker_gone_text));
  try {
    // Two levels of result: an error means the picker could not be shown, an empty optional that
    // no folder was chosen.
    return chosen.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(picker_gone_text));
  }
}

}  // namespace velmora::webview
