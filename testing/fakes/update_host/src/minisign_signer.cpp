#include "velmora/testing/minisign_signer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <sodium.h>

extern char** environ;

namespace velmora::testing {
namespace {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("Cannot read " + path.string() + ".");
  std::ostringstream contents;
  contents << file.rdbuf();
  return std::move(contents).str();
}

// GCC 12 warns falsely on moving a short std::string (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// Runs minisign with the arguments, standard input empty and output discarded; true when it
// ended with status 0.
bool run_minisign(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VELMORA_MINISIGN);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#pragma GCC diagnostic pop

}  // namespace

MinisignSigner::MinisignSigner(std::filesystem::path folder, std::string public_key_file)
    : folder_(std::move(folder)), public_key_file_(std::move(public_key_file)) {}

std::expected<MinisignSigner, std::string> MinisignSigner::generate(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto public_key = folder / "minisign.pub";
  const auto secret_key = folder / "minisign.key";
  if (!run_minisign({"-G", "-f", "-W", "-p", public_key.string(), "-s", secret_key.string()})) {
    return std::unexpected(std::string("minisign could not generate a key pair."));
  }
  auto text = read_file(public_key);
  if (!text) return std::unexpected(text.error());
  return MinisignSigner(folder, std::move(*text));
}

std::string MinisignSigner::public_key_base64() const { return base64_of(public_key_file_); }

std::expected<std::string, std::string> MinisignSigner::sign_file(const std::filesystem::path& file,
                                                                  const SignOptions& options) const {
  const auto signature = folder_ / (file.filename().string() + ".minisig");
  std::vector<std::string> arguments = {"-S", "-s", (folder_ / "minisign.key").string(), "-m", file.string(),
                                        "-x", signature.string(), "-t", options.trusted_comment};
  if (options.legacy) arguments.push_back("-l");
  if (!run_minisign(std::move(arguments))) return std::unexpected("minisign could not sign " + file.string() + ".");
  return read_file(signature);
}

std::expected<std::string, std::string> MinisignSigner::signature_base64(const std::filesystem::path& file,
                                                                         const SignOptions& options) const {
  auto text = sign_file(file, options);
  if (!text) return std::unexpected(text.error());
  return base64_of(*text);
}

std::string base64_of(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace velmora::testing
