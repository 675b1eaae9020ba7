#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/http/client.hpp"
#include "velmora/testing/stand_in_program.hpp"
#include "velmora/update/updater.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// fake-update-host started on port 443 of updates.localhost with its own CA; its ready line.
class FakeUpdateHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-update-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    const auto program = start_program({VELMORA_FAKE_UPDATE_HOST_PROGRAM, "--folder", folder + "/host",
                                        "--ca-folder", folder + "/ca", "--feed", "no_content"});
    ASSERT_TRUE(program) << program.error();
    child = program->pid;
    const std::string& line = program->ready_line;
    ready = Json::parse(line, nullptr, false);
    ASSERT_TRUE(ready.is_object()) << line;
  }

  void TearDown() override {
    if (child > 0) {
      EXPECT_TRUE(stop_program(child));
    }
    std::filesystem::remove_all(folder);
  }

  update::Updater updater() const {
    update::UpdaterBuilder builder({.public_key = ready["public_key"].get<std::string>(),
                                    .extra_ca_file = ready["ca_file"].get<std::string>()});
    EXPECT_TRUE(builder.endpoint(ready["feed_url"].get<std::string>()));
    builder.time_limit(30s);
    return builder.build().value();
  }

  std::string folder;
  pid_t child = 0;
  Json ready;
};

TEST_F(FakeUpdateHostProgram, serves_on_port_443_answers_as_told_and_its_installer_verifies) {
  EXPECT_EQ(ready["port"], 443);
  EXPECT_EQ(ready["feed_url"], "https://updates.localhost/apps/Ferrowind/mount/latest.json");
  const auto installed = *update::parse_version("0.3.4");
  const auto nothing = updater().check(installed, update::windows_x86_64);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  auto control = http::Client::create({.roots = http::CertificateRoots::system,
                                       .extra_ca_file = ready["ca_file"].get<std::string>()})
                     .value();
  auto told = control.send({.method = http::Method::post,
                            .url = "https://updates.localhost/_fake/feed",
                            .form = {{"json", R"({"mode": "offer"})"}}});
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status(), 200);

  const auto offer = updater().check(installed, update::windows_x86_64);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->download_url.text(), ready["installer_url"]);
  const auto installer = updater().download(**offer, {});
  ASSERT_TRUE(installer);
  EXPECT_TRUE(updater().verify(*installer, **offer));
}

}  // namespace
}  // namespace velmora::testing
