#include "velmora/desktop/account/records.hpp"

#include <array>
#include <limits>

namespace velmora::desktop {
namespace {

using Members = std::vector<const json::Value*>;

std::optional<std::string> text_of(const json::Value& value) {
  auto text = json::read_text(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::vector<std::string>> texts_of(const json::Value& value) {
  return json::read_list(value, text_of);
}

std::optional<std::vector<Grant>> grants_of(const json::Value& value) {
  return json::read_list(value, read_grant);
}

template <class Record>
std::optional<Record> parse_body(std::string_view body,
                                 std::optional<Record> (*read)(const json::Value&)) {
  auto document = json::parse_document(body);
  if (!document) return std::nullopt;
  return read(*document);
}

std::optional<Token> read_token(const json::Value& value) {
  static constexpr std::array<std::string_view, 6> names = {
      "access_token", "token_type", "expires_in", "refresh_token", "scope", "authorization_details"};
  auto members = json::record_members(value, names);
  if (!members) return std::nullopt;
  const Members& m = *members;
  auto access_token = text_of(*m[0]);
  auto token_type = text_of(*m[1]);
  auto expires_in = json::read_unsigned(*m[2]);
  auto refresh_token = text_of(*m[3]);
  auto scope = text_of(*m[4]);
  auto details = grants_of(*m[5]);
  if (!access_token || !token_type || !expires_in || !refresh_token || !scope || !details) return std::nullopt;
  return Token{std::move(*access_token), std::move(*token_type), *expires_in,
               std::move(*refresh_token), std::move(*scope), std::move(*details)};
}

std::optional<Services> read_services(const json::Value& value) {
  static constexpr std::array<std::string_view, 1> names = {"services"};
  auto members = json::record_members(value, names);
  if (!members) return std::nullopt;
  auto servers = json::read_list(*(*members)[0], read_server);
  if (!servers) return std::nullopt;
  return Services{std::move(*servers)};
}

std::optional<Credentials> read_credentials(const json::Value& value) {
  static constexpr std::array<std::string_view, 5> names = {"id", "host", "key", "secret",
                                                            "authorization_details"};
  auto members = json::record_members(value, names);
  if (!members) return std::nullopt;
  const Members& m = *members;
  auto id = text_of(*m[0]);
  auto host = text_of(*m[1]);
  auto key = text_of(*m[2]);
  auto secret = text_of(*m[3]);
  auto details = grants_of(*m[4]);
  if (!id || !host || !key || !secret || !details) return std::nullopt;
  return Credentials{std::move(*id), std::move(*host), std::move(*key), std::move(*secret),
                     std::move(*details)};
}

}  // namespace

std::optional<Grant> read_grant(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> names = {"type", "server_id", "actions"};
  auto members = json::record_members(value, names);
  if (!members) return std::nullopt;
  const Members& m = *members;
  auto type = text_of(*m[0]);
  auto server_id = text_of(*m[1]);
  auto actions = texts_of(*m[2]);
  if (!type || !server_id || !actions) return std::nullopt;
  return Grant{std::move(*type), std::move(*server_id), std::move(*actions)};
}

std::optional<Server> read_server(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> names = {"id", "name", "host"};
  auto members = json::record_members(value, names);
  if (!members) return std::nullopt;
  const Members& m = *members;
  auto id = text_of(*m[0]);
  auto name = text_of(*m[1]);
  auto host = text_of(*m[2]);
  if (!id || !name || !host) return std::nullopt;
  return Server{.id = std::move(*id), .name = std::move(*name), .host = std::move(*host), .key = {}, .secret = {}};
}

std::optional<Saved> read_saved(const json::Value& value) {
  static constexpr std::array<std::string_view, 7> names = {
      "version", "issuer", "client_id", "refresh_token", "selected", "grants", "refresh_in_flight"};
  auto members = json::record_members(value, names);
  if (!members) return std::nullopt;
  const Members& m = *members;
  auto version = json::read_unsigned(*m[0]);
  auto issuer = text_of(*m[1]);
  auto client_id = text_of(*m[2]);
  auto refresh_token = text_of(*m[3]);
  auto selected = text_of(*m[4]);
  auto grants = grants_of(*m[5]);
  auto in_flight = json::read_bool(*m[6]);
  if (!version || *version > std::numeric_limits<std::uint8_t>::max() || !issuer || !client_id ||
      !refresh_token || !selected || !grants || !in_flight) {
    return std::nullopt;
  }
  return Saved{static_cast<std::uint8_t>(*version), std::move(*issuer), std::move(*client_id),
               std::move(*refresh_token), std::move(*selected), std::move(*grants), *in_flight};
}

std::optional<Token> parse_token(std::string_view body) { return parse_body(body, read_token); }

std::optional<Services> parse_services(std::string_view body) { return parse_body(body, read_services); }

std::optional<Credentials> parse_credentials(std::string_view body) {
  return parse_body(body, read_credentials);
}

OrderedJson server_json(const Server& server) {
  OrderedJson value = OrderedJson::object();
  value["id"] = server.id;
  value["name"] = server.name;
  value["host"] = server.host;
  return value;
}

OrderedJson grant_json(const Grant& grant) {
  OrderedJson value = OrderedJson::object();
  value["type"] = grant.type;
  value["server_id"] = grant.server_id;
  value["actions"] = grant.actions;
  return value;
}

OrderedJson saved_json(const Saved& saved) {
  OrderedJson grants = OrderedJson::array();
  for (const Grant& grant : saved.grants) grants.push_back(grant_json(grant));
  OrderedJson value = OrderedJson::object();
  value["version"] = saved.version;
  value["issuer"] = saved.issuer;
  value["client_id"] = saved.client_id;
  value["refresh_token"] = saved.refresh_token;
  value["selected"] = saved.selected;
  value["grants"] = std::move(grants);
  value["refresh_in_flight"] = saved.refresh_in_flight;
  return value;
}

}  // namespace velmora::desktop
