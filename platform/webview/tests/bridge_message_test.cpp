/*
 * Pins the contract of decode_bridge_message from both sides: texts it must refuse and texts it
 * must turn into command, arguments, bytes flag and key. Every refusal is expected to carry the
 * same sentence, malformed_message_text, whatever the cause. The nesting helper feeds both sides,
 * so the accepted and the refused depths are tested with the same message shape.
 */
#include "bridge_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::webview::detail {
namespace {

using nlohmann::json;

// `{"command":"echo","args":` and `depth` nested arrays.
std::string nested_arguments(std::size_t depth) {
  // A depth of 2 gives `[[]]` as the arguments; the object around them adds one more level.
  return R"({"command":"echo","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(BridgeMessage, malformed_messages_are_refused_with_one_sentence) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bytes given as text", R"({"command":"snapshot","bytes":"yes"})"},
      {"bytes given as a number", R"({"command":"snapshot","bytes":1})"},
      {"bytes given as null", R"({"command":"snapshot","bytes":null})"},
      {"args nested 20,000 arrays deep", nested_arguments(20'000)},
      {"args nested 1,000 arrays deep", nested_arguments(1'000)},
      {"no command", R"({"args":{}})"},
      {"a command that is a number", R"({"command":7})"},
      {"a command that is null", R"({"command":null})"},
      {"a key that is no text", R"({"command":"echo","key":5})"},
      {"the command given twice", R"({"command":"echo","command":"fail"})"},
      {"an argument given twice", R"({"command":"echo","args":{"retry":true,"retry":false}})"},
      {"a member given twice deep inside args", R"({"command":"echo","args":[{"a":{"b":1,"b":2}}]})"},
      {"an array instead of an object", R"(["echo",{},false])"},
      {"a bare string", R"("echo")"},
      {"not JSON", "echo"},
      {"empty", ""},
      {"text after the object", R"({"command":"echo"} x)"},
      {"two objects", R"({"command":"echo"}{"command":"echo"})"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"command\":\"echo\"}"},
      {"a command that is not UTF-8", "{\"command\":\"\xFF\"}"},
      {"a lone surrogate", R"({"command":"\ud800"})"},
  };
  for (const auto& [name, text] : cases) {
    // Comparing with std::unexpected checks the failure and its text at once, so a refusal with a
    // more specific sentence fails too.
    EXPECT_EQ(decode_bridge_message(text), std::unexpected(std::string(malformed_message_text))) << name;
  }
}

TEST(BridgeMessage, a_well_formed_message_gives_command_arguments_bytes_and_key) {
  // The unknown member `extra` must not cause a refusal.
  const auto full = decode_bridge_message(
      R"({"command":"mount_server","args":{"server":"s-1","deep":[[1]]},"bytes":false,"key":"k","extra":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->command, "mount_server");
  EXPECT_EQ(full->arguments, json({{"server", "s-1"}, {"deep", {{1}}}}));
  EXPECT_FALSE(full->bytes_payload);
  EXPECT_EQ(full->page_key, "k");

  // Left out, `args` becomes an empty object; given as null, as in the upload message below, it
  // stays null.
  const auto bare = decode_bridge_message(R"({"command":"snapshot"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->arguments, json::object());
  EXPECT_FALSE(bare->bytes_payload);
  EXPECT_EQ(bare->page_key, std::nullopt);

  const auto bytes = decode_bridge_message(R"({"command":"upload","args":null,"bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->bytes_payload);
  EXPECT_TRUE(bytes->arguments.is_null());  // the argument decoding reports the missing keys
}

TEST(BridgeMessage, nesting_that_a_page_could_mean_is_accepted) {
  const auto nested = decode_bridge_message(nested_arguments(100));
  ASSERT_TRUE(nested);
  // 100 levels must pass and 1,000 must be refused, so the decoder's limit can move between these
  // without failing a test.
  EXPECT_EQ(nested->arguments.dump(), std::string(100, '[') + std::string(100, ']'));
}

}  // namespace
}  // namespace velmora::webview::detail
