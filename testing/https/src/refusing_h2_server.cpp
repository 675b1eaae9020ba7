#include "velmora/testing/refusing_h2_server.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmora/testing/stand_in_program.hpp"

namespace velmora::testing {
namespace {

constexpr const char* received_file = "received.jsonl";

bool write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary);
  file << contents;
  return static_cast<bool>(file.flush());
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

std::optional<std::uint16_t> port_of(std::string_view line) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (error != std::errc() || end != line.data() + line.size() || port == 0) return std::nullopt;
  return port;
}

// The folder the program reads its identity and answer from: cert.pem, key.pem, answer.json.
std::expected<std::filesystem::path, std::string> prepare_folder(const std::filesystem::path& folder,
                                                                 RefusingH2Options& options) {
  if (!options.authority) {
    auto authority = TestAuthority::create(folder);
    if (!authority) return std::unexpected(authority.error());
    options.authority = std::move(*authority);
  }
  const auto identity = options.authority->issue({"127.0.0.1", "localhost"});
  if (!identity) return std::unexpected(identity.error());
  const nlohmann::json answer = {{"status", options.status}, {"body", options.body}};
  if (!write_file(folder / "cert.pem", identity->certificate_pem) ||
      !write_file(folder / "key.pem", identity->private_key_pem) || !write_file(folder / "answer.json", answer.dump())) {
    return std::unexpected(std::string("Cannot write the files of the HTTP/2 stand-in."));
  }
  return options.authority->ca_file();
}

}  // namespace

std::expected<RefusingH2Server, std::string> RefusingH2Server::start(RefusingH2Options options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-h2-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("Cannot make a folder for the HTTP/2 stand-in."));
  const std::filesystem::path folder = pattern;

  const auto ca_file = prepare_folder(folder, options);
  if (!ca_file) {
    remove_folder(folder);
    return std::unexpected(ca_file.error());
  }
  auto program = start_program({VELMORA_NODE, VELMORA_H2_REFUSING_SERVER_SCRIPT, folder.string()});
  if (!program) {
    remove_folder(folder);
    return std::unexpected(program.error());
  }
  const auto port = port_of(program->ready_line);
  if (!port) {
    stop_program(program->pid);
    remove_folder(folder);
    return std::unexpected("The HTTP/2 stand-in did not start: \"" + program->ready_line + "\".");
  }
  return RefusingH2Server(folder, *ca_file, program->pid, *port);
}

RefusingH2Server::RefusingH2Server(std::filesystem::path folder, std::filesystem::path ca_file, pid_t pid,
                                   std::uint16_t port)
    : folder_(std::move(folder)), ca_file_(std::move(ca_file)), pid_(pid), port_(port) {}

RefusingH2Server::RefusingH2Server(RefusingH2Server&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      ca_file_(std::move(other.ca_file_)),
      pid_(std::exchange(other.pid_, 0)),
      port_(other.port_) {}

RefusingH2Server& RefusingH2Server::operator=(RefusingH2Server&& other) noexcept {
  if (this != &other) {
    stop();
    folder_ = std::exchange(other.folder_, {});
    ca_file_ = std::move(other.ca_file_);
    pid_ = std::exchange(other.pid_, 0);
    port_ = other.port_;
  }
  return *this;
}

RefusingH2Server::~RefusingH2Server() { stop(); }

void RefusingH2Server::stop() {
  if (pid_ > 0) stop_program(std::exchange(pid_, 0));
  remove_folder(std::exchange(folder_, {}));
}

std::string RefusingH2Server::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<ArrivedRequest> RefusingH2Server::requests() const {
  std::vector<ArrivedRequest> arrived;
  std::ifstream file(folder_ / received_file);
  for (std::string line; std::getline(file, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    arrived.push_back({record.value("version", ""), record.value("method", ""), record.value("path", ""),
                       record.value("body", "")});
  }
  return arrived;
}

}  // namespace velmora::testing
