// The JSON records of the Ferrowind service (Server, Grant, Token, Services, Credentials) and
// the saved sign-in (Saved): reading them by the strict record rules and writing the compact
// forms that the snapshot and oauth.dat hold. Used by the account client and the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/json/record_reader.hpp"

namespace velmora::desktop {

// A JSON value whose object members keep the order they were written in.
using OrderedJson = nlohmann::ordered_json;

// One entry of the authorization details (RFC 9396) the service granted.
struct Grant {
  std::string type;
  std::string server_id;
  std::vector<std::string> actions;

  bool operator==(const Grant&) const = default;
};

// One server of the account. `key` and `secret` never travel in JSON.
struct Server {
  std::string id;
  std::string name;
  std::string host;
  std::string key;
  std::string secret;

  bool operator==(const Server&) const = default;
};

// A successful answer of the token endpoint.
struct Token {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::string refresh_token;
  std::string scope;
  std::vector<Grant> authorization_details;
};

// The server list answer.
struct Services {
  std::vector<Server> services;
};

// The mount-credentials answer.
struct Credentials {
  std::string id;
  std::string host;
  std::string key;
  std::string secret;
  std::vector<Grant> authorization_details;
};

// The saved sign-in, the content of oauth.dat.
struct Saved {
  std::uint8_t version = 1;
  std::string issuer;
  std::string client_id;
  std::string refresh_token;
  std::string selected;
  std::vector<Grant> grants;
  bool refresh_in_flight = false;

  bool operator==(const Saved&) const = default;
};

// Readers of one whole response body (white space around the value allowed); nothing when the
// body breaks a rule.
std::optional<Token> parse_token(std::string_view body);
std::optional<Services> parse_services(std::string_view body);
std::optional<Credentials> parse_credentials(std::string_view body);
// The refresh tokens a token answer that parse_token refuses still carries, each once: every
// string value of a "refresh_token" member of the outermost object, or the fourth value of an
// outermost array of a Token's six. The body is followed as far as its JSON structure goes, past
// bytes that are not UTF-8, repeated members and anything after the first value; a token that is
// not UTF-8 itself, or empty, is left out. A body over the answer limit is never read, so its
// token stays beyond reach.
std::vector<std::string> refresh_tokens_in(std::string_view body);

// Readers of an already parsed value.
std::optional<Grant> read_grant(const json::Value& value);
std::optional<Server> read_server(const json::Value& value);
std::optional<Saved> read_saved(const json::Value& value);

// Written forms, members in their fixed order: Server as id, name, host (never key or secret);
// Grant as type, server_id, actions; Saved as its seven fields in declared order.
OrderedJson server_json(const Server& server);
OrderedJson grant_json(const Grant& grant);
OrderedJson saved_json(const Saved& saved);

}  // namespace velmora::desktop
