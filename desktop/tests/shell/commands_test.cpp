#include "velmora/desktop/shell/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "velmora/runtime/runtime.hpp"

namespace velmora::desktop {
namespace {

webview::CommandCall a_call(std::string command, nlohmann::json arguments, bool bytes_payload = false) {
  return webview::CommandCall(std::move(command), "main", std::move(arguments), bytes_payload, nullptr);
}

std::string decoding_error(std::string_view command, nlohmann::json arguments, bool bytes = false) {
  const auto* spec = find_command(command);
  EXPECT_NE(spec, nullptr) << command;
  if (spec == nullptr) return {};
  const auto decoded = decode_arguments(*spec, a_call(std::string(command), std::move(arguments), bytes));
  return decoded ? std::string("decoded") : decoded.error();
}

TEST(CommandTable, holds_the_twenty_commands_four_of_them_on_the_main_thread) {
  std::vector<std::string_view> main_thread;
  for (const auto& spec : command_specs()) {
    if (spec.runs_on_main_thread()) main_thread.push_back(spec.name);
  }
  EXPECT_EQ(command_specs().size(), 20U);
  EXPECT_EQ(main_thread, (std::vector<std::string_view>{"cancel_login", "update_status",
                                                         "license_notices", "open_license_link"}));
}

TEST(CommandTable, names_compare_exactly) {
  for (const auto name : {"Snapshot", "exit", "snapshot ", "", "license-notices"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_NE(find_command("complete_onboarding"), nullptr);
}

struct DecodingCase {
  std::string_view name;
  std::string_view command;
  nlohmann::json arguments;
  bool bytes_payload;
  std::string_view error;
};

class ArgumentDecoding : public ::testing::TestWithParam<DecodingCase> {};

TEST_P(ArgumentDecoding, answers_the_bridge_text_before_the_body_runs) {
  EXPECT_EQ(decoding_error(GetParam().command, GetParam().arguments, GetParam().bytes_payload),
            GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentDecoding,
    ::testing::Values(
        DecodingCase{"bool_given_as_string", "initialize", {{"retry", "yes"}}, false,
                     "invalid args `retry` for command `initialize`: invalid type: string \"yes\", "
                     "expected a boolean"},
        DecodingCase{"missing_key", "initialize", nlohmann::json::object(), false,
                     "invalid args `retry` for command `initialize`: command initialize missing "
                     "required key retry"},
        DecodingCase{"text_given_as_number", "mount_server", {{"server", 5}}, false,
                     "invalid args `server` for command `mount_server`: invalid type: integer `5`, "
                     "expected a string"},
        DecodingCase{"bool_given_as_null", "login", {{"readOnly", nullptr}}, false,
                     "invalid args `readOnly` for command `login`: invalid type: null, expected a "
                     "boolean"},
        DecodingCase{"bytes_payload", "open_license_link", nullptr, true,
                     "invalid args `id` for command `open_license_link`: command open_license_link "
                     "expected a value for key id but the IPC call used a bytes payload"},
        DecodingCase{"first_failure_in_declared_order", "save_settings",
                     {{"cacheDirectory", "C:\\c"}, {"drive", 4}, {"readOnly", "no"}}, false,
                     "invalid args `drive` for command `save_settings`: invalid type: integer `4`, "
                     "expected a string"},
        DecodingCase{"all_settings_arguments", "save_settings",
                     {{"cacheDirectory", "C:\\c"},
                      {"drive", "M:"},
                      {"readOnly", false},
                      {"startWithWindows", true},
                      {"autoMount", true},
                      {"extra", 1}},
                     false, "decoded"},
        DecodingCase{"no_arguments_needed", "snapshot", nullptr, true, "decoded"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ArgumentDecoding, keeps_the_decoded_values_by_key) {
  const auto* spec = find_command("save_settings");
  ASSERT_NE(spec, nullptr);
  const auto decoded = decode_arguments(*spec, a_call("save_settings", {{"cacheDirectory", "C:\\c"},
                                                                        {"drive", "R:"},
                                                                        {"readOnly", true},
                                                                        {"startWithWindows", false},
                                                                        {"autoMount", true}}));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->text("cacheDirectory"), "C:\\c");
  EXPECT_EQ(decoded->text("drive"), "R:");
  EXPECT_TRUE(decoded->flag("readOnly"));
  EXPECT_FALSE(decoded->flag("startWithWindows"));
}

// What a body may throw: a library's exception whose text holds a secret, and values of types
// that are not exceptions at all.
const std::vector<std::function<void()>> throwers = {
    [] { throw std::runtime_error("refresh token rt-secret-1"); },
    [] { throw std::string("rt-secret-1"); },
    [] { throw 42; },
};

runtime::Task<CommandAnswer> task_that_runs(std::function<void()> body) {
  co_await runtime::sleep_for(std::chrono::milliseconds(0));
  body();
  co_return nullptr;
}

TEST(CommandAnswers, an_exception_of_any_type_becomes_a_refusal_that_names_the_command_only) {
  const CommandAnswer refusal = std::unexpected(std::string("The command snapshot ended unexpectedly."));
  runtime::Runtime runtime;
  for (std::size_t index = 0; index < throwers.size(); ++index) {
    const auto& thrower = throwers[index];
    EXPECT_EQ(answer_or_refusal("snapshot", [&]() -> CommandAnswer {
                thrower();
                return nullptr;
              }),
              refusal)
        << "main thread, thrower " << index;
    EXPECT_EQ(runtime.block_on(answer_or_refusal("snapshot", task_that_runs(thrower))), refusal)
        << "task, thrower " << index;
  }
}

TEST(CommandAnswers, a_body_that_ends_normally_keeps_its_answer_or_its_sentence) {
  runtime::Runtime runtime;
  const CommandAnswer sentence = std::unexpected(std::string("Cannot check mount status."));
  EXPECT_EQ(answer_or_refusal("snapshot", [&] { return sentence; }), sentence);
  EXPECT_EQ(runtime.block_on(answer_or_refusal("health", task_that_runs([] {}))), CommandAnswer(nullptr));
}

TEST(SnapshotJson, writes_the_records_in_order_without_secrets_or_device_id) {
  Snapshot snapshot;
  snapshot.authenticated = true;
  snapshot.servers = {{"a1", "Alpha", "alpha.servers.example"}};
  snapshot.settings.cache_directory = "C:\\cache";
  snapshot.settings.drive = "M:";
  snapshot.settings.device_id = "device";
  snapshot.drives = {{"D:\\", 1234}};
  snapshot.mounted = MountedDrive{"Alpha", "M:", "C:\\cache\\a1"};
  snapshot.connection_message = "Reconnecting.";
  snapshot.write_authorized = true;
  EXPECT_EQ(snapshot_json(snapshot).dump(),
            R"({"platform":"windows","authenticated":true,)"
            R"("servers":[{"id":"a1","name":"Alpha","host":"alpha.servers.example"}],)"
            R"("settings":{"cacheDirectory":"C:\\cache","drive":"M:","readOnly":false,)"
            R"("startWithWindows":true,"autoMount":true,"lastServer":null,"onboardingComplete":false},)"
            R"("drives":[{"path":"D:\\","available":1234}],)"
            R"("mounted":{"server":"Alpha","drive":"M:","cacheDirectory":"C:\\cache\\a1"},)"
            R"("connectionMessage":"Reconnecting.","writeAuthorized":true,"pendingRevocations":false})");
}

TEST(SnapshotJson, signed_out_and_unmounted) {
  const auto json = snapshot_json(Snapshot{});
  EXPECT_EQ(json["servers"], nlohmann::ordered_json::array());
  EXPECT_TRUE(json["mounted"].is_null());
  EXPECT_TRUE(json["connectionMessage"].is_null());
  EXPECT_FALSE(json["authenticated"].get<bool>());
  EXPECT_FALSE(json["writeAuthorized"].get<bool>());
}

}  // namespace
}  // namespace velmora::desktop
