/*
 * Runs the fake-server-health program as a child process and checks it over real HTTPS. The
 * fixture writes a configuration with one server, starts the program, and builds a client from the
 * CA file named in the program's ready line. The test then reads the health document, tries a
 * wrong secret, and switches the mode through the control endpoint.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "velmora/http/client.hpp"
#include "velmora/testing/stand_in_program.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

// fake-server-health started on port 50000 with its own CA and the servers of a stand-in service
// configuration.
class FakeServerHealthProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-server-health-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program reads it.
    std::ofstream(folder_ / "service.json")
        << R"({"servers": [{"id": "alpha", "name": "Alpha", "host": "alpha.servers.localhost",)"
        << R"( "key": "alpha-key", "secret": "alpha-secret"}]})";
    const auto program = start_program({VELMORA_FAKE_SERVER_HEALTH_PROGRAM, "--ca-folder", (folder_ / "ca").string(),
                                        "--config", (folder_ / "service.json").string()});
    ASSERT_TRUE(program) << program.error();
    // Stored before the remaining assertions, so that TearDown still stops the program if one of
    // them fails.
    child_ = program->pid;
    ready_ = Json::parse(program->ready_line, nullptr, false);
    ASSERT_TRUE(ready_.is_object()) << program->ready_line;
    client_ = http::Client::create({.extra_ca_file = ready_["ca_file"].get<std::string>()}).value();
  }

  void TearDown() override {
    if (child_ > 0) {
      EXPECT_TRUE(stop_program(child_));
    }
    std::filesystem::remove_all(folder_);
  }

  // The status of GET /health on alpha's host with that key and secret.
  int health_status(const std::string& key, const std::string& secret) {
    auto answer = client_->send({.url = "https://alpha.servers.localhost:50000/health",
                                 .headers = {{"x-api-key", key}, {"x-api-secret", secret}}});
    // -1 stands for no answer at all and cannot be mistaken for an HTTP status.
    return answer ? answer->status() : -1;
  }

  std::filesystem::path folder_;
  pid_t child_ = 0;
  Json ready_;
  std::optional<http::Client> client_;
};

TEST_F(FakeServerHealthProgram, answers_the_servers_keys_on_port_50000_and_changes_mode_when_told) {
  EXPECT_EQ(ready_["port"], 50000);
  auto answer = client_->send({.url = "https://alpha.servers.localhost:50000/health",
                               .headers = {{"x-api-key", "alpha-key"}, {"x-api-secret", "alpha-secret"}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  const Json document = Json::parse(answer->read_all(std::nullopt).value(), nullptr, false);
  EXPECT_EQ(document["status"], "healthy");
  EXPECT_EQ(health_status("alpha-key", "wrong"), 401);

  auto told = client_->send({.method = http::Method::post,
                             .url = "https://alpha.servers.localhost:50000/_fake/mode",
                             .form = {{"json", R"({"mode": "not_found"})"}}});
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status(), 200);
  // The same credentials were answered with 200 above, so 404 here shows the mode change; refused
  // credentials would give 401.
  EXPECT_EQ(health_status("alpha-key", "alpha-secret"), 404);
}

}  // namespace
}  // namespace velmora::testing
