/*
 * Checks how a CommandCall decodes its arguments and answers the page, and which calls admit_call
 * lets through. The CommandCall tests build their calls with a_call, and those about answers hand
 * it a RecordingChannel to see what was sent. Error texts are mostly compared in full, so
 * rewording one in the library means changing it here as well.
 */
#include "velmora/webview/command_call.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "permission_check.hpp"
#include "reply_channel.hpp"

namespace velmora::webview {
namespace {

using nlohmann::json;

// Records what reaches the page.
class RecordingChannel final : public detail::ReplyChannel {
 public:
  // Public so that tests can read it directly; this is done without the lock, hence only once no
  // other thread can still answer.
  std::vector<std::string> sent;

 private:
  // The prefix keeps the two kinds of answer apart in one list, so a resolved text cannot pass for
  // a rejection.
  void send_value(std::string value) override { record("value " + value); }
  void send_error(std::string text) override { record("error " + text); }
  void record(std::string entry) {
    // Answers come from several threads at once in one test. With the lock, a wrongly admitted
    // second answer shows up as an extra entry instead of a data race on the vector.
    std::lock_guard lock(mutex_);
    sent.push_back(std::move(entry));
  }
  std::mutex mutex_;
};

CommandCall a_call(std::string command, json arguments, bool bytes = false,
                   std::shared_ptr<detail::ReplyChannel> channel = nullptr) {
  // Tests that only decode arguments pass no channel and get one whose records nobody reads.
  if (!channel) channel = std::make_shared<RecordingChannel>();
  return CommandCall(std::move(command), "main", std::move(arguments), bytes, std::move(channel));
}

TEST(CommandCall, bool_arguments_accept_only_json_booleans) {
  struct Case {
    json arguments;
    std::expected<bool, std::string> decoded;
  };
  const std::string prefix = "invalid args `retry` for command `initialize`: ";
  // The inner braces of a row build a JSON object with one pair, such as {"retry":true}. The
  // number 1 and the text "yes" are listed because neither may be converted to a boolean.
  const std::vector<Case> cases = {
      {{{"retry", true}}, true},
      {{{"retry", false}}, false},
      {{{"retry", "yes"}}, std::unexpected(prefix + "invalid type: string \"yes\", expected a boolean")},
      {{{"retry", 1}}, std::unexpected(prefix + "invalid type: integer `1`, expected a boolean")},
      {{{"retry", nullptr}}, std::unexpected(prefix + "invalid type: null, expected a boolean")},
      {json::object(), std::unexpected(prefix + "command initialize missing required key retry")},
  };
  for (const auto& [arguments, decoded] : cases) {
    EXPECT_EQ(a_call("initialize", arguments).bool_argument("retry"), decoded) << arguments;
  }
}

TEST(CommandCall, text_arguments_accept_only_json_strings) {
  const std::string prefix = "invalid args `server` for command `mount_server`: ";
  EXPECT_EQ(a_call("mount_server", {{"server", "s-1"}}).text_argument("server"), "s-1");
  EXPECT_EQ(a_call("mount_server", {{"server", 7}}).text_argument("server"),
            std::unexpected(prefix + "invalid type: integer `7`, expected a string"));
  // The braces around 1 make the JSON array [1], which the message calls a sequence.
  EXPECT_EQ(a_call("mount_server", {{"server", {1}}}).text_argument("server"),
            std::unexpected(prefix + "invalid type: sequence, expected a string"));
  // The key is present and holds a proper string, yet the bytes flag alone must make the decoding
  // fail.
  EXPECT_EQ(a_call("mount_server", {{"server", "x"}}, true).text_argument("server"),
            std::unexpected(prefix +
                            "command mount_server expected a value for key server but the IPC "
                            "call used a bytes payload"));
}

TEST(CommandCall, only_the_first_answer_reaches_the_page_whatever_the_thread) {
  auto channel = std::make_shared<RecordingChannel>();
  // Each thread captures its own copy of the call, so the copies must share the record of having
  // been answered. Even indices resolve and odd ones reject, which lets both kinds of answer
  // compete.
  const auto call = a_call("snapshot", json::object(), false, channel);
  std::vector<std::thread> answering;
  for (int index = 0; index < 8; ++index) {
    answering.emplace_back([call, index] {
      index % 2 == 0 ? call.resolve(json{{"n", index}}) : call.reject("failed " + std::to_string(index));
    });
  }
  // Joining first ensures that the ninth answer, "late", comes after the other eight, and that
  // `sent` can be read without the lock.
  for (auto& thread : answering) thread.join();
  call.reject("late");
  // Which thread wins is up to the scheduler, so only the number of answers is checked.
  EXPECT_EQ(channel->sent.size(), 1u);
}

TEST(CommandCall, answers_carry_the_json_value_or_the_text_itself) {
  auto resolved = std::make_shared<RecordingChannel>();
  a_call("snapshot", json::object(), false, resolved).resolve(json{{"platform", "windows"}});
  auto empty = std::make_shared<RecordingChannel>();
  a_call("logout", json::object(), false, empty).resolve();
  auto rejected = std::make_shared<RecordingChannel>();
  a_call("logout", json::object(), false, rejected).reject("Cannot check mount status.");
  auto unencodable = std::make_shared<RecordingChannel>();
  // The byte 0xFF is not valid UTF-8, and the JSON library refuses to serialise it by default. The
  // page must then receive an error rather than nothing; the exact wording is left open below.
  a_call("logout", json::object(), false, unencodable).resolve(std::string("\xff"));

  EXPECT_EQ(resolved->sent, std::vector<std::string>{"value {\"platform\":\"windows\"}"});
  EXPECT_EQ(empty->sent, std::vector<std::string>{"value null"});
  EXPECT_EQ(rejected->sent, std::vector<std::string>{"error Cannot check mount status."});
  ASSERT_EQ(unencodable->sent.size(), 1u);
  EXPECT_TRUE(unencodable->sent[0].starts_with("error "));
}

TEST(CommandCall, state_not_managed_text_names_field_and_command) {
  EXPECT_EQ(state_not_managed_text("desktop", "snapshot"),
            "state not managed for field `desktop` on command `snapshot`. You must call "
            "`.manage()` before using this command");
}

TEST(PermissionCheck, admits_listen_unlisten_and_the_application_commands_of_window_main) {
  PermissionSet permissions;
  // The two event calls are admitted through this capability, while `snapshot` and `exit_app` are
  // admitted by their plain names in application_commands.
  permissions.capabilities.push_back(
      {"main", {"main"}, {"core:event:allow-listen", "core:event:allow-unlisten"}});
  permissions.application_commands = {"snapshot", "exit_app"};
  using detail::CallRoute;
  struct Case {
    std::string window;
    bool own_origin;
    std::string command;
    std::expected<CallRoute, std::string> admitted;
  };
  // An unlisted plain name from window main is "not found", whereas a name with a prefix, another
  // window or a foreign origin is "not allowed". Names must match whole and in case: `exit` does
  // not pass for `exit_app`, nor `Snapshot` for `snapshot`.
  const std::vector<Case> cases = {
      {"main", true, "snapshot", CallRoute::application},
      {"main", true, "core:event|listen", CallRoute::event_listen},
      {"main", true, "core:event|unlisten", CallRoute::event_unlisten},
      {"main", true, "Snapshot", std::unexpected("Command Snapshot not found")},
      {"main", true, "exit", std::unexpected("Command exit not found")},
      {"main", true, "core:event|emit",
       std::unexpected("core:event|emit not allowed by the permission set of this window")},
      {"main", true, "core:window|show",
       std::unexpected("core:window|show not allowed by the permission set of this window")},
      {"main", true, "plugin:dialog|open",
       std::unexpected("plugin:dialog|open not allowed by the permission set of this window")},
      {"other", true, "snapshot",
       std::unexpected("snapshot not allowed by the permission set of this window")},
      {"main", false, "snapshot",
       std::unexpected("snapshot not allowed by the permission set of this window")},
      {"main", false, "core:event|listen",
       std::unexpected("core:event|listen not allowed by the permission set of this window")},
  };
  for (const auto& [window, own_origin, command, admitted] : cases) {
    EXPECT_EQ(detail::admit_call(permissions, window, own_origin, command), admitted)
        << window << " " << own_origin << " " << command;
  }
}

}  // namespace
}  // namespace velmora::webview
