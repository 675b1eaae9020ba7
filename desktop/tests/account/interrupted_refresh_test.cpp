#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "account_fixture.hpp"

extern char** environ;

namespace velmora::desktop::test {
namespace {

using namespace std::chrono_literals;

class InterruptedRefreshTest : public AccountTest {};

TEST_F(InterruptedRefreshTest, ProcessKilledWhileTheRefreshIsOutLeavesTheFlagSetOnDisk) {
  AccountClient client = signed_in_client();
  ASSERT_FALSE(saved_on_disk().refresh_in_flight);
  // The service holds the refresh request until the child is gone.
  service.script(token_endpoint, {Answer{.status = 200, .headers = {}, .body = {}, .declared_length = std::nullopt,
                                         .ending = Ending::complete, .delay = 60s}});

  std::string data_folder = folder.windows();
  std::string host = service.service_host();
  std::string ca_file = service.ca_file().string();
  std::string suffix(server_suffix);
  std::vector<char*> arguments = {const_cast<char*>(VELMORA_ACCOUNT_REFRESH_CHILD), data_folder.data(), host.data(),
                                  ca_file.data(), suffix.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, VELMORA_ACCOUNT_REFRESH_CHILD, nullptr, nullptr, arguments.data(), environ), 0);

  bool received = service.wait_for_requests(1, 60s);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  ASSERT_TRUE(received);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(requests_to(token_endpoint).size(), 1U);
  Saved on_disk = saved_on_disk();
  EXPECT_TRUE(on_disk.refresh_in_flight);
  EXPECT_EQ(on_disk.refresh_token, client.saved->refresh_token);
}

}  // namespace
}  // namespace velmora::desktop::test
