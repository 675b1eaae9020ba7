/*
 * Answers update-feed and installer requests over HTTPS with whatever behaviour a test has
 * selected. Starting it prepares the installer bytes in memory and on disk, signs the file in
 * three ways, brings up the server, and only then registers the two routes. Each request builds a
 * fresh answer from a state object shared by the host and its handlers, so a mode change shows in
 * the next answer without a restart. The installer mode reaches into both routes: it shapes the
 * download and also picks the signature the feed offers.
 */
#include "velmora/testing/fake_update_host.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "velmora/testing/minisign_signer.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view release_folder = "/apps/Ferrowind/mount/releases/";
constexpr std::string_view publication_time = "2025-06-02T09:30:00Z";
constexpr std::uint16_t default_https_port = 443;

// Builds both the advertised URL and the registered route, so the two cannot drift apart. Version
// "0.3.5" gives /apps/Ferrowind/mount/releases/0.3.5/FerrowindMount-0.3.5-win-x64-setup.exe,
// without the "v" that the feed puts before the version.
std::string installer_path_of(const std::string& version) {
  return std::string(release_folder) + version + "/FerrowindMount-" + version + "-win-x64-setup.exe";
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers opening, writing and flushing: a stream that failed to open stays failed, so
  // the write does nothing and the flush reports it. Missing parent folders are not created and
  // end up here too.
  if (!file.flush()) return std::unexpected("Cannot write " + path.string() + ".");
  return {};
}

Answer answer_with(std::string body, std::string_view type) {
  return Answer{.status = 200, .headers = {{"Content-Type", std::string(type)}}, .body = std::move(body)};
}

// The head and part of the body, then the connection closes before the declared length.
Answer broken(std::string body, std::string_view type) {
  Answer answer = answer_with(body.substr(0, body.size() / 2), type);
  // Declares the full length while only half is sent: a 262144-byte installer announces 262144 but
  // delivers 131072.
  answer.declared_length = body.size();
  return answer;
}

// The head and a first byte, then one byte now and then.
Answer trickling(std::string_view type) {
  Answer answer = answer_with("{", type);
  answer.ending = Ending::trickle;
  return answer;
}

// The head without a length and the body, then more bytes as fast as they go, without end.
Answer endless(std::string body, std::string_view type) {
  Answer answer = answer_with(std::move(body), type);
  answer.ending = Ending::endless;
  return answer;
}

// Far more than any client holds in memory.
constexpr std::uint64_t oversized_length = 1ULL << 40;
// What a peer that is no HTTP server might answer.
constexpr std::string_view not_http_bytes = "SSH-2.0-OpenSSH_9.2\r\n";

}  // namespace

// "offer" has no test of its own and takes the same fallback as a misspelled name, so a typo
// silently yields a working feed. A new mode needs a line here as well as a case in feed_answer().
FeedMode feed_mode_named(std::string_view name) {
  if (name == "no_content") return FeedMode::no_content;
  if (name == "not_found") return FeedMode::not_found;
  if (name == "server_error") return FeedMode::server_error;
  if (name == "bad_json") return FeedMode::bad_json;
  if (name == "slow") return FeedMode::slow;
  if (name == "broken") return FeedMode::broken;
  if (name == "endless") return FeedMode::endless;
  if (name == "not_http") return FeedMode::not_http;
  return FeedMode::offer;
}

InstallerMode installer_mode_named(std::string_view name) {
  if (name == "legacy") return InstallerMode::legacy;
  if (name == "wrong_key") return InstallerMode::wrong_key;
  if (name == "not_found") return InstallerMode::not_found;
  if (name == "slow") return InstallerMode::slow;
  if (name == "broken") return InstallerMode::broken;
  if (name == "paced") return InstallerMode::paced;
  if (name == "endless") return InstallerMode::endless;
  if (name == "oversized") return InstallerMode::oversized;
  return InstallerMode::prehashed;
}

// Owned jointly by the host and the route handlers. The fields above the mutex are filled in by
// start() before the routes exist and are not changed afterwards, so they are read without
// locking; the three below it change while requests are served and need the lock.
struct FakeUpdateHost::State {
  std::string version;
  std::string origin;  // "https://host[:port]"
  std::string public_key;
  std::string installer;
  std::string prehashed_signature;
  std::string legacy_signature;
  std::string other_key_signature;
  std::chrono::milliseconds paced_interval{};

  mutable std::mutex mutex;
  FeedMode feed_mode = FeedMode::offer;
  InstallerMode installer_mode = InstallerMode::prehashed;
  std::optional<std::string> feed_document;

  std::string installer_url() const { return origin + installer_path_of(version); }

  const std::string& signature_for(InstallerMode mode) const {
    if (mode == InstallerMode::legacy) return legacy_signature;
    if (mode == InstallerMode::wrong_key) return other_key_signature;
    // The remaining modes, including broken, paced and oversized, share the prehashed signature,
    // so there the download is what differs and not the feed.
    return prehashed_signature;
  }

  // Takes the mode as a parameter and does not lock, because feed_answer() calls it while already
  // holding the non-recursive mutex.
  std::string offer_document(InstallerMode mode) const {
    const Json entry = {{"url", installer_url()}, {"signature", signature_for(mode)}};
    return Json{{"version", "v" + version},
                {"notes", "Stand-in release."},
                {"pub_date", publication_time},
                {"platforms", {{"windows-x86_64", entry}}}}
        .dump();
  }

  Answer feed_answer() const {
    std::lock_guard lock(mutex);
    // A replacement document also feeds the broken and endless modes, not just offer. The default
    // offer is built even when it is not used, since value_or evaluates its argument first.
    const std::string document = feed_document.value_or(offer_document(installer_mode));
    constexpr std::string_view type = "application/json";
    switch (feed_mode) {
      case FeedMode::no_content:
        return Answer{.status = 204};
      case FeedMode::not_found:
        return Answer{.status = 404};
      case FeedMode::server_error:
        return Answer{.status = 500};
      case FeedMode::bad_json:
        return answer_with("{\"version\": \"0.3.5\", \"platforms\": {", type);
      case FeedMode::slow:
        return trickling(type);
      case FeedMode::broken:
        return broken(document, type);
      case FeedMode::endless:
        return endless(document, type);
      case FeedMode::not_http:
        return Answer{.raw = std::string(not_http_bytes)};
      case FeedMode::offer:
        break;
    }
    return answer_with(document, type);
  }

  Answer installer_answer() const {
    std::lock_guard lock(mutex);
    constexpr std::string_view type = "application/octet-stream";
    switch (installer_mode) {
      case InstallerMode::not_found:
        return Answer{.status = 404};
      case InstallerMode::slow:
        return trickling(type);
      case InstallerMode::broken:
        return broken(installer, type);
      case InstallerMode::paced: {
        Answer answer = answer_with(installer, type);
        answer.ending = Ending::paced;
        answer.piece_interval = paced_interval;
        return answer;
      }
      case InstallerMode::endless:
        return endless(installer, type);
      case InstallerMode::oversized: {
        Answer answer = trickling(type);
        // Overrides the unset length of the trickling answer with 1ULL << 40, which is
        // 1099511627776 bytes, so a client can refuse on the header alone.
        answer.declared_length = oversized_length;
        return answer;
      }
      // Prehashed, legacy and wrong_key all send the same intact bytes; only the signature in the
      // feed tells them apart.
      default:
        break;
    }
    return answer_with(installer, type);
  }
};

FakeUpdateHost::FakeUpdateHost(HttpsServer server, std::shared_ptr<State> state)
    : server_(std::move(server)), state_(std::move(state)) {}
FakeUpdateHost::FakeUpdateHost(FakeUpdateHost&&) noexcept = default;
FakeUpdateHost& FakeUpdateHost::operator=(FakeUpdateHost&&) noexcept = default;
FakeUpdateHost::~FakeUpdateHost() = default;

std::expected<FakeUpdateHost, std::string> FakeUpdateHost::start(FakeUpdateHostOptions options) {
  // A negative result is the only failure: libsodium returns 1 when it is already initialised, so
  // several hosts can start in one process. This has to come before randombytes_buf.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start."));
  auto state = std::make_shared<State>();
  state->version = options.version;
  state->paced_interval = options.paced_interval;
  if (options.installer_program) {
    std::ifstream program(*options.installer_program, std::ios::binary);
    if (!program.is_open()) return std::unexpected("Cannot read " + options.installer_program->string() + ".");
    state->installer.assign(std::istreambuf_iterator<char>(program), std::istreambuf_iterator<char>());
  } else {
    state->installer.resize(options.installer_size);
    randombytes_buf(state->installer.data(), state->installer.size());
  }

  // The installer and its three signatures: prehashed and legacy with the trusted key, and one
  // made with a key nobody trusts.
  const auto installer_file = options.folder / "package.exe";
  // Signing works on a file while downloads are served from memory, so both must hold the same
  // bytes for the signatures to match.
  if (auto written = write_file(installer_file, state->installer); !written) return std::unexpected(written.error());
  auto signer = MinisignSigner::generate(options.folder / "trusted");
  auto other = MinisignSigner::generate(options.folder / "other");
  if (!signer) return std::unexpected(signer.error());
  if (!other) return std::unexpected(other.error());
  // All signatures are made up front, so switching modes later is only a choice between stored
  // strings.
  auto prehashed = signer->signature_base64(installer_file, {.legacy = false});
  auto legacy = signer->signature_base64(installer_file, {.legacy = true});
  auto other_key = other->signature_base64(installer_file, {.legacy = false});
  if (!prehashed || !legacy || !other_key) return std::unexpected(std::string("The installer could not be signed."));
  state->public_key = signer->public_key_base64();
  state->prehashed_signature = std::move(*prehashed);
  state->legacy_signature = std::move(*legacy);
  state->other_key_signature = std::move(*other_key);

  auto server = HttpsServer::start({.tls = true,
                                    .port = options.port,
                                    .authority = std::move(options.authority),
                                    .names = {options.host, "127.0.0.1"}});
  if (!server) return std::unexpected(server.error());
  state->origin = "https://" + options.host;
  if (server->port() != default_https_port) state->origin += ":" + std::to_string(server->port());

  FakeUpdateHost host(std::move(*server), std::move(state));
  host.route();
  return host;
}

void FakeUpdateHost::route() {
  // The handlers capture the shared state and not `this`: start() moves the host into its return
  // value, which would leave a captured `this` dangling.
  const std::shared_ptr<const State> state = state_;
  server_.handle(std::string(feed_path), [state](const ReceivedRequest&) { return state->feed_answer(); });
  server_.handle(installer_path_of(state->version),
                 [state](const ReceivedRequest&) { return state->installer_answer(); });
}

std::uint16_t FakeUpdateHost::port() const { return server_.port(); }
std::filesystem::path FakeUpdateHost::ca_file() const { return server_.ca_file(); }
std::string FakeUpdateHost::public_key() const { return state_->public_key; }
std::string FakeUpdateHost::feed_url() const { return state_->origin + std::string(feed_path); }
std::string FakeUpdateHost::installer_url() const { return state_->installer_url(); }
// Refers into the shared state without copying, so it must not be kept after the host is gone.
const std::string& FakeUpdateHost::installer() const { return state_->installer; }
std::string FakeUpdateHost::signature(InstallerMode mode) const { return state_->signature_for(mode); }

void FakeUpdateHost::set_feed(FeedMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->feed_mode = mode;
}

// Leaves the feed mode alone: while the mode is not_found, for example, clients still get 404 and
// the document waits until a mode that uses it is set.
void FakeUpdateHost::set_feed_document(std::optional<std::string> document) {
  std::lock_guard lock(state_->mutex);
  state_->feed_document = std::move(document);
}

// Also changes which signature the feed gives, so a client that fetched the feed earlier still
// holds the signature of the previous mode.
void FakeUpdateHost::set_installer(InstallerMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->installer_mode = mode;
}

std::vector<ReceivedRequest> FakeUpdateHost::requests() const { return server_.requests(); }

bool FakeUpdateHost::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return server_.wait_for_requests(count, limit);
}

void FakeUpdateHost::handle(std::string path, Handler handler) { server_.handle(std::move(path), std::move(handler)); }

}  // namespace velmora::testing
