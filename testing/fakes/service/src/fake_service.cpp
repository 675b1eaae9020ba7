/*
 * Plays an OAuth authorization server and a small bearer-protected REST API on a local HTTPS
 * server, for tests. A handler made by route() locks the shared State, uses up a scripted answer
 * queued for its endpoint, and otherwise lets behave() answer. Approving an authorization stores a
 * code, exchanging the code opens a session, and access tokens refer to that session by its index.
 * The handlers share ownership of the State, so they go on using the same data after the
 * FakeService object is moved.
 */
#include "velmora/testing/fake_service.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "velmora/http/form.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Endpoints are written without base_path; route() and the approval page put it in front. Scripted
// answers are keyed by the same short form.
constexpr std::string_view authorize_endpoint = "/oauth/authorize";
// Where the approval page's two links lead.
constexpr std::string_view approve_endpoint = "/oauth/authorize/approve";
constexpr std::string_view deny_endpoint = "/oauth/authorize/deny";
constexpr std::string_view token_endpoint = "/oauth/token";
constexpr std::string_view revoke_endpoint = "/oauth/revoke";
constexpr std::string_view services_endpoint = "/v1/services";
constexpr std::string_view grant_type = "zelto";
constexpr std::string_view loopback_redirect_prefix = "http://127.0.0.1:";
constexpr std::size_t token_bytes = 32;

// The actions decide() grants even when the approval does not allow writes. Other names count as
// writes there.
const std::vector<std::string>& read_actions() {
  static const std::vector<std::string> actions = {"filemanager/listdirectory", "filemanager/statsfile",
                                                   "filemanager/readfile"};
  return actions;
}

// The length libsodium gives includes the terminating null, so 32 bytes need a buffer of 44 for 43
// characters of text. Cutting at the null leaves only the text.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.find('\0'));
  return text;
}

// The result is the prefix followed by 43 URL-safe characters, so it can go into a query or an
// HTML attribute without escaping. start() must have initialised libsodium first.
std::string random_token(std::string_view prefix) {
  unsigned char bytes[token_bytes];
  randombytes_buf(bytes, sizeof bytes);
  return std::string(prefix) + base64url(bytes, sizeof bytes);
}

// The PKCE S256 transform. A 32-byte digest always encodes to 43 characters, which is the
// challenge length checked_request() insists on.
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

// With duplicate names the first one wins. A missing field gives nullopt, which differs from an
// empty value and compares unequal to any string, so callers can test a required value with a
// single !=.
std::optional<std::string> field(const std::vector<http::FormField>& fields, std::string_view name) {
  for (const auto& item : fields) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

Answer json_answer(unsigned status, const Json& body, std::vector<HeaderField> headers = {}) {
  headers.push_back({"Content-Type", "application/json"});
  return Answer{.status = status, .headers = std::move(headers), .body = body.dump()};
}

Answer oauth_error(std::string_view error) { return json_answer(400, Json{{"error", error}}); }

// Built as an array of exactly one object, the same shape checked_request() accepts from the
// client.
Json grant_json(const std::string& server_id, const std::vector<std::string>& actions) {
  return Json::array({Json{{"type", grant_type}, {"server_id", server_id}, {"actions", actions}}});
}

}  // namespace

// The methods here never lock; the caller must hold the mutex for the whole call, as route() and
// open_session() do.
struct FakeService::State {
  // A session is marked as ended but never removed, because access tokens find it by its position
  // in the vector.
  struct Session {
    std::string server_id;
    std::vector<std::string> actions;
    // Only the newest refresh token is valid; the ones it replaced move to the set below, so that
    // a second use can be recognised.
    std::string refresh_token;
    std::set<std::string> used_refresh_tokens;
    bool ended = false;
  };
  struct AccessGrant {
    // An index rather than a pointer, since adding a session may move the vector's elements.
    std::size_t session = 0;
    Clock::time_point expires;
  };
  // What was decided is copied in here, so a later set_approval() does not change a code already
  // handed out. The first two fields must match at the exchange.
  struct Code {
    std::string redirect_uri;
    std::string challenge;
    std::string server_id;
    std::vector<std::string> actions;
  };
  // An authorization request that passed its checks, waiting for the decision.
  struct Request {
    // The server is not kept here: decide() takes it from the approval in force when the decision
    // is made.
    std::string redirect_uri;
    std::string state;
    std::string challenge;
    std::vector<std::string> requested_actions;
  };

  // Not recursive: code running under route()'s lock must not call a FakeService method that locks
  // it again.
  mutable std::mutex mutex;
  std::vector<FakeServer> servers;
  Approval approval;
  std::uint64_t access_lifetime = 300;
  std::vector<Session> sessions;
  // std::less<> allows a lookup by string_view, as bearer_session() does with a part of the
  // header.
  std::map<std::string, AccessGrant, std::less<>> access_tokens;
  std::map<std::string, Code, std::less<>> codes;
  std::map<std::string, Request, std::less<>> asked;  // by the id the approval page carries
  std::string issuer;                                 // the base address, named in every redirect
  std::map<std::string, std::deque<Answer>, std::less<>> scripted;
  // Holds the refresh tokens whose revocation ended a session, in the order they came.
  std::vector<std::string> revoked;

  // Gives nullopt both for an endpoint never scripted and for a queue that has run empty. After
  // two scripted answers, the third request therefore gets the normal behaviour again.
  std::optional<Answer> next_scripted(std::string_view endpoint) {
    auto queue = scripted.find(endpoint);
    if (queue == scripted.end() || queue->second.empty()) return std::nullopt;
    Answer answer = std::move(queue->second.front());
    queue->second.pop_front();
    return answer;
  }

  // The pointer leads into the servers vector, so it is good only until the list is replaced and
  // must not outlive the lock. If ids repeat, the first entry is found.
  const FakeServer* server(std::string_view id) const {
    auto found = std::find_if(servers.begin(), servers.end(), [&](const FakeServer& item) { return item.id == id; });
    return found == servers.end() ? nullptr : &*found;
  }

  // A new access token and rotated refresh token for the session, as the token endpoint answers.
  Answer issue_tokens(std::size_t index) {
    Session& session = sessions[index];
    // Overwrites the current refresh token, so refresh() has to record the old one as used before
    // it calls this. Access tokens issued earlier stay valid until their own expiry.
    session.refresh_token = random_token("rt-");
    std::string access_token = random_token("at-");
    // The steady clock keeps the lifetime independent of changes to the system time. A lifetime of
    // 0 gives a token that is already expired, because bearer_session() rejects at the exact
    // moment of expiry too.
    access_tokens[access_token] = {index, Clock::now() + std::chrono::seconds(access_lifetime)};
    return json_answer(200, Json{{"access_token", access_token},
                                 {"token_type", "Bearer"},
                                 {"expires_in", access_lifetime},
                                 {"refresh_token", session.refresh_token},
                                 {"scope", granted_scope},
                                 {"authorization_details", grant_json(session.server_id, session.actions)}});
  }

  // The new session has no refresh token yet; both callers pass the index straight to
  // issue_tokens(), which sets it.
  std::size_t new_session(std::string server_id, std::vector<std::string> actions) {
    sessions.push_back(Session{std::move(server_id), std::move(actions), {}, {}, false});
    return sessions.size() - 1;
  }

  // Takes what follows the first question mark: "/a?x=1" gives "x=1", and a target without one
  // gives an empty string.
  static std::string query_of(const ReceivedRequest& request) {
    auto query_start = request.target.find('?');
    return query_start == std::string::npos ? std::string() : request.target.substr(query_start + 1);
  }

  // The checked request, or the 400 answer it gets.
  static std::expected<Request, Answer> checked_request(const ReceivedRequest& received) {
    const Answer invalid_request{.status = 400, .headers = {}, .body = "invalid authorization request"};
    const Answer invalid_details{.status = 400, .headers = {}, .body = "invalid authorization details"};
    auto query = http::form_decode(query_of(received));
    auto redirect_uri = field(query, "redirect_uri");
    auto state = field(query, "state");
    auto challenge = field(query, "code_challenge");
    auto details = field(query, "authorization_details");
    // A missing client_id, response_type or code_challenge_method fails here as well, because
    // nullopt is unequal to the expected text. The pointers into optionals are read only after the
    // test that they hold a value.
    if (field(query, "client_id") != client_id || field(query, "response_type") != "code" || !redirect_uri ||
        !redirect_uri->starts_with(loopback_redirect_prefix) || !state || state->empty() || !challenge ||
        challenge->size() != 43 || field(query, "code_challenge_method") != "S256" || !details) {
      return std::unexpected(invalid_request);
    }
    // With exceptions turned off, malformed JSON gives a discarded value; that is not an array, so
    // it ends in the same 400 as a wrong shape.
    auto requested = Json::parse(*details, nullptr, false);
    // The order matters: the element is reached only once the array is known to hold one, and
    // value() would throw on anything but an object.
    if (!requested.is_array() || requested.size() != 1 || !requested[0].is_object() ||
        requested[0].value("type", "") != grant_type || !requested[0].contains("actions") ||
        !requested[0]["actions"].is_array()) {
      return std::unexpected(invalid_details);
    }
    Request request{*redirect_uri, *state, *challenge, {}};
    for (const auto& action : requested[0]["actions"]) {
      // One entry that is not a string refuses the whole request, while an empty list is accepted
      // and leads to a grant without actions.
      if (!action.is_string()) return std::unexpected(invalid_details);
      request.requested_actions.push_back(action.get<std::string>());
    }
    return request;
  }

  Answer authorize(const ReceivedRequest& received) {
    auto request = checked_request(received);
    if (!request) return request.error();
    // Without asking, the deny flag decides at once. When ask is set, the deny flag is not
    // consulted: the link followed on the page decides.
    if (!approval.ask) return decide(*request, !approval.deny);
    std::string id = random_token("request-");
    asked[id] = std::move(*request);
    return approval_page(id);
  }

  // The page a person at the browser decides on; each link carries only the request's id.
  Answer approval_page(const std::string& id) const {
    // The id comes from random_token(), so it needs no escaping in the links.
    const std::string request = "?request=" + id;
    std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Ferrowind sign-in</title></head>"
        "<body><h1>Ferrowind (stand-in service)</h1><p>Ferrowind Mount asks for access to the server " +
        approval.server_id + ".</p><p><a id=\"approve\" href=\"" + std::string(base_path) +
        std::string(approve_endpoint) + request + "\">Approve</a> <a id=\"deny\" href=\"" + std::string(base_path) +
        std::string(deny_endpoint) + request + "\">Deny</a></p></body></html>\n";
    return Answer{.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(page)};
  }

  Answer decide_asked(const ReceivedRequest& received, bool approve) {
    auto id = field(http::form_decode(query_of(received)), "request");
    // A missing id and an unknown one both end up as end(), and so get the same 400.
    auto found = id ? asked.find(*id) : asked.end();
    if (found == asked.end()) return Answer{.status = 400, .headers = {}, .body = "unknown authorization request"};
    // Taken out before deciding, so each request is decided once; following either link a second
    // time finds nothing. The move has to come before the erase, which destroys the element.
    Request request = std::move(found->second);
    asked.erase(found);
    return decide(request, approve);
  }

  // Sends the browser back to the loopback redirect with a code, or with access_denied; both name
  // the issuer.
  Answer decide(const Request& request, bool approve) {
    // The reply keeps a fixed order: code or error first, then state, then iss.
    std::vector<http::FormField> reply;
    if (approve) {
      std::vector<std::string> actions;
      for (const auto& name : request.requested_actions) {
        // Actions that may not be granted are dropped without an error. A request for readfile and
        // writefile with allow_writes off yields a code for readfile alone, and the client learns
        // this from the authorization_details of the token answer.
        bool readable = std::find(read_actions().begin(), read_actions().end(), name) != read_actions().end();
        if (readable || approval.allow_writes) actions.push_back(name);
      }
      std::string code = random_token("code-");
      // The redirect address and challenge are stored so that exchange_code() can demand the same
      // address and the verifier behind the challenge.
      codes[code] = Code{request.redirect_uri, request.challenge, approval.server_id, std::move(actions)};
      reply.push_back({"code", code});
    } else {
      reply.push_back({"error", "access_denied"});
    }
    reply.push_back({"state", request.state});
    reply.push_back({"iss", issuer});
    return Answer{.status = 302,
                  .headers = {{"Location", request.redirect_uri + "?" + http::form_encode(reply)}},
                  .body = {}};
  }

  Answer token(const ReceivedRequest& request) {
    auto form = http::form_decode(request.body);
    // The client is checked before the grant type, so a wrong client_id gives invalid_client
    // whatever else the form holds.
    if (field(form, "client_id") != client_id) return oauth_error("invalid_client");
    auto kind = field(form, "grant_type");
    if (kind == "authorization_code") return exchange_code(form);
    if (kind == "refresh_token") return refresh(form);
    return oauth_error("unsupported_grant_type");
  }

  Answer exchange_code(const std::vector<http::FormField>& form) {
    auto code = field(form, "code");
    auto verifier = field(form, "code_verifier");
    auto found = code ? codes.find(*code) : codes.end();
    // The test against end() must stay first, as the later comparisons read the entry it found.
    if (found == codes.end() || !verifier || field(form, "redirect_uri") != found->second.redirect_uri ||
        s256_challenge(*verifier) != found->second.challenge) {
      // A failed attempt uses up a code that exists, so a second try with the right verifier is
      // refused too.
      if (found != codes.end()) codes.erase(found);
      return oauth_error("invalid_grant");
    }
    // The code is erased on success as well, so it opens one session at most.
    Code approved = std::move(found->second);
    codes.erase(found);
    return issue_tokens(new_session(std::move(approved.server_id), std::move(approved.actions)));
  }

  Answer refresh(const std::vector<http::FormField>& form) {
    auto presented = field(form, "refresh_token");
    if (!presented) return oauth_error("invalid_request");
    for (std::size_t index = 0; index < sessions.size(); ++index) {
      Session& session = sessions[index];
      // Used tokens are looked at before the current one, and in ended sessions too. If A was
      // exchanged for B and A comes back, the session ends; B then fails the check below, and the
      // session's access tokens stop working through bearer_session().
      if (session.used_refresh_tokens.contains(*presented)) {
        // A refresh token used twice means it leaked: the whole session ends.
        session.ended = true;
        return oauth_error("invalid_grant");
      }
      if (!session.ended && session.refresh_token == *presented) {
        // Must happen before issue_tokens(), which replaces session.refresh_token; otherwise a
        // later reuse would go unnoticed.
        session.used_refresh_tokens.insert(*presented);
        return issue_tokens(index);
      }
    }
    return oauth_error("invalid_grant");
  }

  Answer revoke(const ReceivedRequest& request) {
    auto form = http::form_decode(request.body);
    if (field(form, "client_id") != client_id) return oauth_error("invalid_client");
    auto presented = field(form, "token");
    if (!presented) return oauth_error("invalid_request");
    for (Session& session : sessions) {
      // Only a current refresh token ends a session. An access token, an already replaced refresh
      // token or an unknown one changes nothing and still gets the 200 below, and revoking twice
      // records the token once.
      if (!session.ended && session.refresh_token == *presented) {
        session.ended = true;
        revoked.push_back(*presented);
      }
    }
    return Answer{.status = 200, .headers = {}, .body = {}};
  }

  // The session of a valid bearer token, or nothing.
  std::optional<std::size_t> bearer_session(const ReceivedRequest& request) const {
    auto header = request.header("Authorization");
    constexpr std::string_view scheme = "bearer ";
    // A header that holds the scheme and no token is refused here, which also guarantees that the
    // substr below has enough characters.
    if (!header || header->size() <= scheme.size()) return std::nullopt;
    std::string given_scheme = header->substr(0, scheme.size());
    // Authentication schemes are compared without regard to case. The byte is taken as unsigned
    // char because tolower() is undefined for negative values.
    std::transform(given_scheme.begin(), given_scheme.end(), given_scheme.begin(),
                   [](unsigned char byte) { return static_cast<char>(std::tolower(byte)); });
    if (given_scheme != scheme) return std::nullopt;
    auto found = access_tokens.find(std::string_view(*header).substr(scheme.size()));
    // An ended session invalidates its access tokens even when their time has not run out.
    if (found == access_tokens.end() || Clock::now() >= found->second.expires ||
        sessions[found->second.session].ended) {
      return std::nullopt;
    }
    return found->second.session;
  }

  // Missing, unknown and expired tokens and ended sessions all get this same answer.
  static Answer unauthorized() {
    return Answer{.status = 401, .headers = {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}}, .body = {}};
  }

  Answer list(const ReceivedRequest& request) {
    auto session = bearer_session(request);
    if (!session) return unauthorized();
    Json listed = Json::array();
    for (const FakeServer& item : servers) {
      // A session sees its own server only. If set_servers() has since dropped that server, the
      // list is empty and the status is still 200. Key and secret are left out; credentials()
      // gives those.
      if (item.id == sessions[*session].server_id) {
        listed.push_back(Json{{"id", item.id}, {"name", item.name}, {"host", item.host}});
      }
    }
    return json_answer(200, Json{{"services", listed}});
  }

  Answer credentials(const ReceivedRequest& request, const std::string& server_id) {
    auto session = bearer_session(request);
    if (!session) return unauthorized();
    const Session& owner = sessions[*session];
    const FakeServer* item = server(server_id);
    // The answer is the same 403 for another session's server and for one no longer configured.
    if (owner.server_id != server_id || item == nullptr) return json_answer(403, Json{{"error", "forbidden"}});
    return json_answer(200, Json{{"id", item->id},
                                 {"host", item->host},
                                 {"key", item->key},
                                 {"secret", item->secret},
                                 {"authorization_details", grant_json(owner.server_id, owner.actions)}});
  }

  // A known endpoint with the wrong method matches no branch and falls through to the 404.
  Answer behave(std::string_view endpoint, const ReceivedRequest& request) {
    if (endpoint == authorize_endpoint && request.method == "GET") return authorize(request);
    if (endpoint == approve_endpoint && request.method == "GET") return decide_asked(request, true);
    if (endpoint == deny_endpoint && request.method == "GET") return decide_asked(request, false);
    if (endpoint == token_endpoint && request.method == "POST") return token(request);
    if (endpoint == revoke_endpoint && request.method == "POST") return revoke(request);
    if (endpoint == services_endpoint && request.method == "GET") return list(request);
    constexpr std::string_view credentials_suffix = "/credentials";
    std::string services_prefix = std::string(services_endpoint) + "/";
    if (endpoint.starts_with(services_prefix) && endpoint.ends_with(credentials_suffix) && request.method == "GET") {
      // What lies between prefix and suffix is the server id: "/v1/services/alpha/credentials" has
      // 30 characters, less 13 and 12 leaves the 5 of "alpha".
      std::string id(endpoint.substr(services_prefix.size(),
                                     endpoint.size() - services_prefix.size() - credentials_suffix.size()));
      return credentials(request, id);
    }
    return Answer{.status = 404, .headers = {}, .body = {}};
  }
};

namespace {

// Must build the same form that State::behave() takes apart.
std::string credentials_endpoint(std::string_view server_id) {
  return std::string(services_endpoint) + "/" + std::string(server_id) + "/credentials";
}

}  // namespace

// The handler owns a share of the State rather than pointing at this object, which may be moved.
// The lock covers the whole answer, so routed requests change the state one at a time.
void FakeService::route(const std::string& endpoint) {
  server_.handle(std::string(base_path) + endpoint, [state = state_, endpoint](const ReceivedRequest& request) {
    std::lock_guard lock(state->mutex);
    // A scripted answer skips behave() completely: no method or token is checked, and no code,
    // token or session changes.
    if (auto answer = state->next_scripted(endpoint)) return std::move(*answer);
    return state->behave(endpoint, request);
  });
}

std::expected<FakeService, std::string> FakeService::start(FakeServiceOptions options) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  if (sodium_init() < 0) return std::unexpected("Cannot initialise libsodium.");
  auto server = HttpsServer::start(ServerOptions{
      .tls = true, .port = options.port, .authority = std::move(options.authority), .names = {"127.0.0.1", "localhost"}});
  if (!server) return std::unexpected(server.error());

  auto state = std::make_shared<State>();
  // Without an approval, the first configured server is approved with writes allowed, or an empty
  // id if there are no servers. This has to read options.servers before they are moved away below.
  state->approval = options.approval.value_or(
      Approval{.server_id = options.servers.empty() ? std::string() : options.servers.front().id, .allow_writes = true});
  state->access_lifetime = options.access_lifetime;
  FakeService service(std::move(*server), state);
  for (std::string_view endpoint :
       {authorize_endpoint, approve_endpoint, deny_endpoint, token_endpoint, revoke_endpoint, services_endpoint}) {
    service.route(std::string(endpoint));
  }
  // The issuer contains the port, which is known only once the server runs when the options ask
  // for port 0.
  state->issuer = service.base_url();
  service.set_servers(std::move(options.servers));
  return service;
}

FakeService::FakeService(HttpsServer server, std::shared_ptr<State> state)
    : server_(std::move(server)), state_(std::move(state)) {}
// The object moved from is left without a State, so its methods that lock must not be called any
// more.
FakeService::FakeService(FakeService&&) noexcept = default;
FakeService& FakeService::operator=(FakeService&&) noexcept = default;
FakeService::~FakeService() = default;

std::uint16_t FakeService::port() const { return server_.port(); }

std::string FakeService::service_host() const { return "localhost:" + std::to_string(server_.port()); }

std::string FakeService::base_url() const { return "https://" + service_host() + std::string(base_path); }

std::filesystem::path FakeService::ca_file() const { return server_.ca_file(); }

void FakeService::set_servers(std::vector<FakeServer> servers) {
  // Routes are added while the ids can still be read, before the move. Routes of servers that are
  // dropped remain, and credentials() then answers 403 to a valid token.
  for (const FakeServer& item : servers) route(credentials_endpoint(item.id));
  std::lock_guard lock(state_->mutex);
  state_->servers = std::move(servers);
}

// Applies to later decisions, including those on approval pages already shown; codes and sessions
// that exist keep what they were given.
void FakeService::set_approval(Approval approval) {
  std::lock_guard lock(state_->mutex);
  state_->approval = std::move(approval);
}

IssuedTokens FakeService::open_session(const std::string& server_id, std::vector<std::string> actions) {
  std::lock_guard lock(state_->mutex);
  // Skips the browser steps but uses the token endpoint's own code, so these tokens refresh,
  // expire and are revoked like others. The server id is not checked against the configured list.
  Answer answer = state_->issue_tokens(state_->new_session(server_id, std::move(actions)));
  auto body = Json::parse(answer.body);
  return IssuedTokens{body["access_token"].get<std::string>(), body["refresh_token"].get<std::string>()};
}

void FakeService::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  // Sessions and refresh tokens are untouched, so a client can get a new access token by
  // refreshing.
  state_->access_tokens.clear();
}

std::vector<std::string> FakeService::revoked_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->revoked;
}

void FakeService::script(std::string_view endpoint, std::vector<Answer> answers) {
  // Registers the endpoint first, so one without a behaviour of its own can be scripted too; once
  // its answers are used up it gives 404.
  route(std::string(endpoint));
  std::lock_guard lock(state_->mutex);
  // Replaces answers still waiting for the endpoint instead of adding to them, so an empty list
  // cancels the script.
  state_->scripted[std::string(endpoint)] = std::deque<Answer>(answers.begin(), answers.end());
}

std::vector<ReceivedRequest> FakeService::requests() const { return server_.requests(); }

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return server_.wait_for_requests(count, limit);
}

// The path is used as given, without base_path, and the handler runs without the State lock or
// scripted answers. It can therefore call the locking methods of this class.
void FakeService::handle(std::string path, Handler handler) { server_.handle(std::move(path), std::move(handler)); }

}  // namespace velmora::testing
