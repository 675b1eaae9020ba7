// A stand-in for the update host over HTTPS on 127.0.0.1: the release feed at
// /apps/Ferrowind/mount/latest.json and the installer of the offered version under
// /apps/Ferrowind/mount/releases/, signed at start with a key made by the real minisign tool.
// Tests tell it how to answer (no update, 404, 500, bad JSON, bytes that are not HTTP, a signature
// of another key, a slow, paced, broken, endless or oversized body); the program fake-update-host
// serves the same for the end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/testing/https_server.hpp"
#include "velmora/testing/test_authority.hpp"

namespace velmora::testing {

enum class FeedMode {
  offer,         // the feed document offering the version
  no_content,    // 204
  not_found,     // 404
  server_error,  // 500
  bad_json,      // 200 with a body that is not JSON
  slow,          // 200 whose body trickles in and never ends
  broken,        // 200 whose body ends before its declared length
  endless,       // 200 without a declared length whose body comes fast and never ends
  not_http,      // bytes that are no HTTP answer
};

enum class InstallerMode {
  prehashed,  // the installer, its signature made over its BLAKE2b-512 hash
  legacy,     // the installer, its signature made over the file itself
  wrong_key,  // the installer, signed with another key than the one the feed's clients trust
  not_found,  // 404
  slow,       // 200 whose body trickles in and never ends
  broken,     // 200 whose body ends before its declared length
  paced,      // the prehashed-signed installer in ten pieces, so a download shows progress
  endless,    // 200 without a declared length: the installer, then more bytes fast and without end
  oversized,  // 200 announcing a length of 1 TiB, whose body then trickles in
};

FeedMode feed_mode_named(std::string_view name);            // offer when unknown
InstallerMode installer_mode_named(std::string_view name);  // prehashed when unknown

struct FakeUpdateHostOptions {
  std::uint16_t port = 443;                // 0: any free port
  std::string host = "updates.localhost";  // the name in its certificate and in the download URL
  std::optional<TestAuthority> authority{};  // without one it makes its own
  std::filesystem::path folder{};          // keys, installers and signatures are kept here
  std::string version = "0.3.5";           // offered; the feed writes it with a leading "v"
  std::size_t installer_size = 256 * 1024;
  // A program to serve as the installer (the stand-in fake-installer); without one the installer
  // is `installer_size` random bytes.
  std::optional<std::filesystem::path> installer_program{};
  // Time between the pieces of a paced installer.
  std::chrono::milliseconds paced_interval = default_piece_interval;
};

class FakeUpdateHost {
 public:
  static constexpr std::string_view feed_path = "/apps/Ferrowind/mount/latest.json";

  static std::expected<FakeUpdateHost, std::string> start(FakeUpdateHostOptions options);

  FakeUpdateHost(FakeUpdateHost&&) noexcept;
  FakeUpdateHost& operator=(FakeUpdateHost&&) noexcept;
  ~FakeUpdateHost();

  std::uint16_t port() const;
  std::filesystem::path ca_file() const;
  // The update public key its clients trust: the base64 of a minisign public-key file.
  std::string public_key() const;
  // "https://<host>[:<port>]<feed path>" (no port when it is 443).
  std::string feed_url() const;
  // The installer's download URL for the offered version.
  std::string installer_url() const;
  // The installer's bytes.
  const std::string& installer() const;
  // The signature value the feed gives for the installer in that mode.
  std::string signature(InstallerMode mode) const;

  void set_feed(FeedMode mode);
  // Replaces the feed document the offer mode answers with; none: the offer of the version again.
  void set_feed_document(std::optional<std::string> document);
  void set_installer(InstallerMode mode);

  std::vector<ReceivedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  // Answers requests to `path` with the handler (the program's control endpoints).
  void handle(std::string path, Handler handler);

 private:
  struct State;
  FakeUpdateHost(HttpsServer server, std::shared_ptr<State> state);
  void route();

  HttpsServer server_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
