#include "velmora/testing/control_requests.hpp"

#include <exception>
#include <iostream>
#include <system_error>

#include "velmora/http/form.hpp"

namespace velmora::testing {

nlohmann::json control_json(const ReceivedRequest& request) {
  using Json = nlohmann::json;
  const auto type = request.header("Content-Type");
  if (type && type->starts_with("application/x-www-form-urlencoded")) {
    for (const auto& field : http::form_decode(request.body)) {
      if (field.name == "json") return Json::parse(field.value, nullptr, false);
    }
    return Json(Json::value_t::discarded);
  }
  return Json::parse(request.body, nullptr, false);
}

Answer json_ok(const nlohmann::json& body) {
  return Answer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

Answer request_listing(const std::vector<ReceivedRequest>& requests, ListedParts parts) {
  using Json = nlohmann::json;
  Json listed = Json::array();
  for (const ReceivedRequest& request : requests) {
    Json entry = {{"method", request.method}, {"target", request.target}};
    if (parts.headers) {
      Json headers = Json::object();
      for (const auto& field : request.headers) headers[field.name] = field.value;
      entry["headers"] = std::move(headers);
    }
    if (parts.body) entry["body"] = request.body;
    listed.push_back(std::move(entry));
  }
  return json_ok(listed);
}

std::expected<std::optional<TestAuthority>, std::string> authority_in(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  auto authority = TestAuthority::create(*folder);
  if (!authority) return std::unexpected(authority.error());
  return std::move(*authority);
}

OptionRefusal read_options(std::span<char* const> words, const OptionHandler& take) {
  for (std::size_t index = 0; index < words.size(); index += 2) {
    const std::string_view name = words[index];
    if (index + 1 >= words.size()) return "missing value after " + std::string(name);
    try {
      if (auto refused = take(name, words[index + 1])) return refused;
    } catch (const std::exception&) {
      return "the value of " + std::string(name) + " cannot be read";
    }
  }
  return std::nullopt;
}

OptionRefusal unknown_option(std::string_view name) { return "unknown option " + std::string(name); }

int StartFailure::operator()(std::string_view reason) const {
  std::cerr << program << ": " << reason << "\n";
  return 2;
}

}  // namespace velmora::testing
