// fake-update-host: the stand-in update host as a program, for the end-to-end tests and the demo.
// Usage: fake-update-host --folder DIR [--port N] [--host NAME] [--ca-folder DIR] [--version V]
//        [--installer-size BYTES] [--installer-program PATH] [--feed MODE] [--installer MODE]
//        [--piece-interval-ms MS]
// Port 443 by default, so run it where that port is free (a private network namespace in the
// tests). When it listens it writes one JSON line {"port", "feed_url", "installer_url", "ca_file",
// "public_key"} to standard output, then serves until SIGINT or SIGTERM. Control endpoints: POST
// /_fake/feed {"mode"} or {"document"}, POST /_fake/installer {"mode"} (JSON bodies, or
// form-encoded with the JSON in the field "json"), GET /_fake/requests.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/testing/control_requests.hpp"
#include "velmora/testing/fake_update_host.hpp"
#include "velmora/testing/stand_in_program.hpp"

namespace {

using velmora::testing::Answer;
using velmora::testing::FakeUpdateHost;
using velmora::testing::OptionRefusal;
using velmora::testing::ReceivedRequest;
using Json = nlohmann::json;

using velmora::testing::control_json;
using velmora::testing::read_options;
using velmora::testing::unknown_option;
using velmora::testing::json_ok;

Answer bad_request() { return Answer{.status = 400, .headers = {}, .body = "expected a JSON object"}; }

void add_control_endpoints(FakeUpdateHost& host) {
  host.handle("/_fake/feed", [&host](const ReceivedRequest& request) {
    const Json body = control_json(request);
    if (!body.is_object()) return bad_request();
    if (body.contains("document") && body["document"].is_string()) host.set_feed_document(body["document"]);
    if (body.contains("mode") && body["mode"].is_string()) {
      host.set_feed(velmora::testing::feed_mode_named(body["mode"].get<std::string>()));
    }
    return json_ok();
  });
  host.handle("/_fake/installer", [&host](const ReceivedRequest& request) {
    const Json body = control_json(request);
    if (!body.is_object() || !body.contains("mode") || !body["mode"].is_string()) return bad_request();
    host.set_installer(velmora::testing::installer_mode_named(body["mode"].get<std::string>()));
    return json_ok();
  });
  host.handle("/_fake/requests", [&host](const ReceivedRequest&) {
    return velmora::testing::request_listing(host.requests(), {.body = false});
  });
}

constexpr velmora::testing::StartFailure fail{"fake-update-host"};

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::FakeUpdateHostOptions options;
  std::optional<std::filesystem::path> ca_folder;
  std::string feed_mode = "offer";
  std::string installer_mode = "prehashed";
  const auto refused = read_options({argv + 1, argv + argc}, [&](std::string_view option, const std::string& value) {
    if (option == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (option == "--host") {
      options.host = value;
    } else if (option == "--ca-folder") {
      ca_folder = value;
    } else if (option == "--folder") {
      options.folder = value;
    } else if (option == "--version") {
      options.version = value;
    } else if (option == "--installer-size") {
      options.installer_size = std::stoull(value);
    } else if (option == "--installer-program") {
      options.installer_program = value;
    } else if (option == "--feed") {
      feed_mode = value;
    } else if (option == "--installer") {
      installer_mode = value;
    } else if (option == "--piece-interval-ms") {
      options.paced_interval = std::chrono::milliseconds(std::stoul(value));
    } else {
      return unknown_option(option);
    }
    return OptionRefusal();
  });
  if (refused) return fail(*refused);
  if (options.folder.empty()) return fail("--folder is required");

  auto authority = velmora::testing::authority_in(ca_folder);
  if (!authority) return fail(authority.error());
  options.authority = std::move(*authority);

  // Before any thread starts, so that only the wait below receives them.
  velmora::testing::block_stop_signals();

  std::filesystem::create_directories(options.folder);
  auto host = FakeUpdateHost::start(std::move(options));
  if (!host) return fail(host.error());
  host->set_feed(velmora::testing::feed_mode_named(feed_mode));
  host->set_installer(velmora::testing::installer_mode_named(installer_mode));
  add_control_endpoints(*host);

  std::cout << Json{{"port", host->port()},
                    {"feed_url", host->feed_url()},
                    {"installer_url", host->installer_url()},
                    {"ca_file", host->ca_file().string()},
                    {"public_key", host->public_key()}}
                   .dump()
            << std::endl;

  velmora::testing::wait_for_stop_signal();
  return 0;
}
