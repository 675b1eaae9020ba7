// fake-server-health: the stand-in health endpoint of the mounted servers as a program, for the
// end-to-end tests and the demo.
// Usage: fake-server-health [--port N] [--ca-folder DIR] [--name NAME]... [--config FILE]
//        [--mode MODE] [--slow-ms N]
// Port 50000 by default, so run it where that port is free (a private network namespace in the
// tests). --config takes the stand-in service's configuration file and accepts the key and secret
// of each of its servers. When it listens it writes one JSON line {"port", "ca_file"} to standard
// output, then serves until SIGINT or SIGTERM. Control endpoints: POST /_fake/mode {"mode"} (a
// JSON body, or form-encoded with the JSON in the field "json"), GET /_fake/requests.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing/control_requests.hpp"
#include "velmora/testing/fake_server_health.hpp"
#include "velmora/testing/stand_in_program.hpp"

namespace {

using velmora::testing::Answer;
using velmora::testing::FakeServerHealth;
using velmora::testing::HealthCredentials;
using velmora::testing::OptionRefusal;
using velmora::testing::ReceivedRequest;
using Json = nlohmann::json;

using velmora::testing::control_json;
using velmora::testing::read_options;
using velmora::testing::unknown_option;
using velmora::testing::json_ok;

Answer bad_request() { return Answer{.status = 400, .headers = {}, .body = "expected a JSON object"}; }

// The keys and secrets of the servers in a configuration file of the stand-in service.
std::optional<std::vector<HealthCredentials>> credentials_from(const std::string& file) {
  std::ifstream input(file);
  std::stringstream text;
  text << input.rdbuf();
  const Json config = Json::parse(text.str(), nullptr, false);
  if (!input || !config.is_object() || !config.contains("servers") || !config["servers"].is_array()) {
    return std::nullopt;
  }
  std::vector<HealthCredentials> accepted;
  for (const auto& server : config["servers"]) {
    if (!server.is_object()) return std::nullopt;
    accepted.push_back({server.value("key", ""), server.value("secret", "")});
  }
  return accepted;
}

void add_control_endpoints(FakeServerHealth& health) {
  health.handle("/_fake/mode", [&health](const ReceivedRequest& request) {
    const Json body = control_json(request);
    if (!body.is_object() || !body.contains("mode") || !body["mode"].is_string()) return bad_request();
    health.set_mode(velmora::testing::health_mode_named(body["mode"].get<std::string>()));
    return json_ok();
  });
  health.handle("/_fake/requests", [&health](const ReceivedRequest&) {
    auto checks = health.requests();
    std::erase_if(checks, [](const ReceivedRequest& request) { return request.path() != FakeServerHealth::health_path; });
    return velmora::testing::request_listing(checks, {.headers = false, .body = false});
  });
}

constexpr velmora::testing::StartFailure fail{"fake-server-health"};

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::FakeServerHealthOptions options;
  std::optional<std::filesystem::path> ca_folder;
  std::vector<std::string> names;
  std::string mode = "healthy";
  const auto refused = read_options({argv + 1, argv + argc}, [&](std::string_view option, const std::string& value) {
    if (option == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (option == "--ca-folder") {
      ca_folder = value;
    } else if (option == "--name") {
      names.push_back(value);
    } else if (option == "--config") {
      auto accepted = credentials_from(value);
      if (!accepted) return OptionRefusal("cannot read the servers of " + value);
      options.accepted = std::move(*accepted);
    } else if (option == "--mode") {
      mode = value;
    } else if (option == "--slow-ms") {
      options.slow_delay = std::chrono::milliseconds(std::stoul(value));
    } else {
      return unknown_option(option);
    }
    return OptionRefusal();
  });
  if (refused) return fail(*refused);
  if (!names.empty()) options.names = std::move(names);

  auto authority = velmora::testing::authority_in(ca_folder);
  if (!authority) return fail(authority.error());
  options.authority = std::move(*authority);

  // Before any thread starts, so that only the wait below receives them.
  velmora::testing::block_stop_signals();

  auto health = FakeServerHealth::start(std::move(options));
  if (!health) return fail(health.error());
  health->set_mode(velmora::testing::health_mode_named(mode));
  add_control_endpoints(*health);

  std::cout << Json{{"port", health->port()}, {"ca_file", health->ca_file().string()}}.dump() << std::endl;

  velmora::testing::wait_for_stop_signal();
  return 0;
}
