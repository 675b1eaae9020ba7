// What the stand-in programs (fake-ferrowind-service, fake-update-host, fake-server-health) share
// for their control endpoints below /_fake/ and their start: the JSON a control request carries,
// the JSON answer, the listing of the requests received, the test authority made in the folder
// given on the command line, the reading of their options, and the report of a start that failed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/testing/https_server.hpp"
#include "velmora/testing/test_authority.hpp"

namespace velmora::testing {

// The body itself, or the form field "json" of a form-encoded body (what the application's own
// HTTP client sends); a discarded value when neither holds JSON.
nlohmann::json control_json(const ReceivedRequest& request);

// 200 with the JSON body.
Answer json_ok(const nlohmann::json& body = nlohmann::json::object());

// What GET /_fake/requests shows of each request besides its method and target.
struct ListedParts {
  bool headers = true;  // an object of name and value
  bool body = true;
};

// The answer of GET /_fake/requests: the requests in the order they came, each an object of
// "method", "target" and the parts asked for.
Answer request_listing(const std::vector<ReceivedRequest>& requests, ListedParts parts = {});

// A new authority in `folder` (created when missing); none without a folder.
std::expected<std::optional<TestAuthority>, std::string> authority_in(const std::optional<std::filesystem::path>& folder);

// What the handler of one command-line option answers: nothing when it took the value, else why
// the program cannot start.
using OptionRefusal = std::optional<std::string>;
using OptionHandler = std::function<OptionRefusal(std::string_view name, const std::string& value)>;

// Reads a stand-in program's command line (the words after its name) as "--name value" pairs in
// order, handing each to `take`. Gives why the program cannot start: a name without its value,
// a refusal of `take`, or "the value of {name} cannot be read" when `take` throws (a number that
// does not convert, a file that does not hold what it must).
OptionRefusal read_options(std::span<char* const> words, const OptionHandler& take);

// The refusal of an option the program does not know: "unknown option {name}".
OptionRefusal unknown_option(std::string_view name);

// How a stand-in program ends when it cannot start: "{program}: {reason}" on its error stream, and
// the exit code it returns.
struct StartFailure {
  std::string_view program;
  int operator()(std::string_view reason) const;
};

}  // namespace velmora::testing
