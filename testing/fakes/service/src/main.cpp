// fake-ferrowind-service: the stand-in Ferrowind service as a program, for the end-to-end tests
// and the demo. Usage: fake-ferrowind-service [--port N] [--ca-folder DIR] [--config FILE]
// The config file is JSON: {"servers": [{"id", "name", "host", "key", "secret"}...],
// "approval": {"server_id", "allow_writes", "deny", "ask"}, "access_lifetime": seconds}; with
// "ask" true the authorization step shows a page with an approve and a deny link (for a person
// trying the application in a real browser). When it listens it
// writes one JSON line {"port", "service_host", "base_url", "ca_file"} to standard output, then
// serves until SIGINT or SIGTERM. Control endpoints below /_fake/ let a test change it while it
// runs: POST script, servers, approval, expire-access-tokens (JSON bodies, or form-encoded with
// the JSON in the field "json"); GET requests, revoked.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "velmora/testing/control_requests.hpp"
#include "velmora/testing/fake_service.hpp"
#include "velmora/testing/stand_in_program.hpp"

namespace {

using velmora::testing::Answer;
using velmora::testing::Approval;
using velmora::testing::Ending;
using velmora::testing::FakeServer;
using velmora::testing::FakeService;
using velmora::testing::FakeServiceOptions;
using velmora::testing::OptionRefusal;
using velmora::testing::ReceivedRequest;
using Json = nlohmann::json;

constexpr std::string_view control_prefix = "/_fake";

FakeServer server_from(const Json& value) {
  return FakeServer{value.value("id", ""), value.value("name", ""), value.value("host", ""),
                    value.value("key", ""), value.value("secret", "")};
}

std::vector<FakeServer> servers_from(const Json& value) {
  std::vector<FakeServer> servers;
  for (const Json& item : value) servers.push_back(server_from(item));
  return servers;
}

Approval approval_from(const Json& value) {
  return Approval{value.value("server_id", ""), value.value("allow_writes", true), value.value("deny", false),
                  value.value("ask", false)};
}

Answer answer_from(const Json& value) {
  Answer answer;
  answer.status = value.value("status", 200U);
  const Json headers = value.value("headers", Json::object());
  for (const auto& [name, header_value] : headers.items()) {
    answer.headers.push_back({name, header_value.get<std::string>()});
  }
  answer.body = value.value("body", "");
  if (value.contains("declared_length")) answer.declared_length = value["declared_length"].get<std::uint64_t>();
  std::string ending = value.value("ending", "complete");
  answer.ending = ending == "endless" ? Ending::endless : ending == "dropped" ? Ending::dropped : Ending::complete;
  answer.delay = std::chrono::milliseconds(value.value("delay_ms", 0));
  return answer;
}

using velmora::testing::control_json;
using velmora::testing::read_options;
using velmora::testing::unknown_option;

Answer ok(const Json& body = Json::object()) { return velmora::testing::json_ok(body); }

// Runs `change` with the request's JSON; a request without JSON answers 400.
template <class Change>
velmora::testing::Handler with_json_body(Change change) {
  return [change](const ReceivedRequest& request) {
    auto body = control_json(request);
    if (body.is_discarded()) return Answer{.status = 400, .headers = {}, .body = "body is not JSON"};
    try {
      return change(body);
    } catch (const Json::exception&) {
      return Answer{.status = 400, .headers = {}, .body = "unexpected JSON"};
    }
  };
}

void add_control_endpoints(FakeService& service) {
  auto path = [](std::string_view name) { return std::string(control_prefix) + "/" + std::string(name); };
  service.handle(path("script"), with_json_body([&service](const Json& body) {
    std::vector<Answer> answers;
    for (const Json& item : body.at("answers")) answers.push_back(answer_from(item));
    service.script(body.at("endpoint").get<std::string>(), std::move(answers));
    return ok();
  }));
  service.handle(path("servers"), with_json_body([&service](const Json& body) {
    service.set_servers(servers_from(body));
    return ok();
  }));
  service.handle(path("approval"), with_json_body([&service](const Json& body) {
    service.set_approval(approval_from(body));
    return ok();
  }));
  service.handle(path("expire-access-tokens"), [&service](const ReceivedRequest&) {
    service.expire_access_tokens();
    return ok();
  });
  service.handle(path("requests"),
                 [&service](const ReceivedRequest&) { return velmora::testing::request_listing(service.requests()); });
  service.handle(path("revoked"), [&service](const ReceivedRequest&) { return ok(Json(service.revoked_tokens())); });
}

constexpr velmora::testing::StartFailure fail{"fake-ferrowind-service"};

}  // namespace

int main(int argc, char** argv) {
  FakeServiceOptions options;
  std::optional<std::filesystem::path> ca_folder;
  const auto refused = read_options({argv + 1, argv + argc}, [&](std::string_view option, const std::string& value) {
    if (option == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (option == "--ca-folder") {
      ca_folder = value;
    } else if (option == "--config") {
      std::ifstream file(value);
      auto config = Json::parse(file, nullptr, false);
      if (config.is_discarded()) return OptionRefusal("the config file is not JSON");
      options.servers = servers_from(config.value("servers", Json::array()));
      if (config.contains("approval")) options.approval = approval_from(config["approval"]);
      options.access_lifetime = config.value("access_lifetime", options.access_lifetime);
    } else {
      return unknown_option(option);
    }
    return OptionRefusal();
  });
  if (refused) return fail(*refused);

  auto authority = velmora::testing::authority_in(ca_folder);
  if (!authority) return fail(authority.error());
  options.authority = std::move(*authority);

  // Before any thread starts, so that only the wait below receives them.
  velmora::testing::block_stop_signals();

  auto service = FakeService::start(std::move(options));
  if (!service) return fail(service.error());
  add_control_endpoints(*service);

  std::cout << Json{{"port", service->port()},
                    {"service_host", service->service_host()},
                    {"base_url", service->base_url()},
                    {"ca_file", service->ca_file().string()}}
                   .dump()
            << std::endl;

  velmora::testing::wait_for_stop_signal();
  return 0;
}
