// Loads the saved sign-in of a folder and refreshes it against the given service, as the
// application does; the interrupted-refresh test kills it while the request is out.
// Usage: account_refresh_child <data folder> <service host> <CA file> <server host suffix>
#include <iostream>

#include "velmora/desktop/account/saved_session.hpp"
#include "velmora/desktop/account/tokens.hpp"

int main(int argc, char** argv) {
  using namespace velmora::desktop;
  if (argc != 5) {
    std::cerr << "usage: account_refresh_child <data folder> <service host> <CA file> <suffix>\n";
    return 2;
  }
  AccountOptions options{.service_host = argv[2],
                         .server_host_suffix = argv[4],
                         .extra_ca_file = argv[3],
                         .time_limit = service_time_limit,
                         .body_limit = service_body_limit,
                         .clock = [] { return std::chrono::steady_clock::now(); }};
  auto client = load_oauth_session(argv[1], std::move(options));
  if (!client) {
    std::cerr << client.error() << "\n";
    return 1;
  }
  auto refreshed = refresh_access_token(*client);
  if (!refreshed) std::cerr << refreshed.error() << "\n";
  return refreshed ? 0 : 1;
}
