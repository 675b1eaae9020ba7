// Measures the update facility outside the tests: `verify FILE SIGNATURE_FILE PUBLIC_KEY` reads an
// installer into memory, as the update hand-off holds it, and checks its minisign signature (the
// signature file and the public key as base64 text, as the feed and the build carry them);
// `check FEED_URL CA_FILE` runs one feed check. Whole-process timings and peak memory come from
// outside (for example /usr/bin/time -v), against `b2sum FILE` as the yardstick.
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <string>

#include "velmora/update/updater.hpp"

namespace {

using namespace velmora::update;

// The whole file in one read into a string of its size, as a download with an announced length
// fills its reserved buffer.
std::string read_file(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::string contents(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  contents.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return contents;
}

int verify(const char* installer_path, const char* signature_path, const char* key_path) {
  const std::string installer = read_file(installer_path);
  const std::string signature = read_file(signature_path);
  const auto key = decode_public_key(read_file(key_path));
  if (!key) {
    std::cerr << "the public key is malformed\n";
    return 1;
  }
  // Processor time of the check alone, apart from loading the file.
  const std::clock_t start = std::clock();
  const auto verified = verify_file(installer, signature, *key);
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  std::cout << (verified ? "verified " : "refused ") << installer.size() << " bytes in " << seconds
            << " s of processor time\n";
  return verified ? 0 : 1;
}

int check(const char* feed_url, const char* ca_file) {
  UpdaterBuilder builder({.public_key = {}, .extra_ca_file = std::filesystem::path(ca_file)});
  if (!builder.endpoint(feed_url) || !builder.header("User-Agent", "Ferrowind-Mount/0.3.4")) return 1;
  builder.time_limit(std::chrono::seconds{30});
  const auto updater = builder.build();
  if (!updater) return 1;
  const auto offer = updater->check(*parse_version("0.3.4"), windows_x86_64);
  if (!offer) {
    std::cerr << "the check failed\n";
    return 1;
  }
  std::cout << (*offer ? "offered " + (*offer)->version.text() : std::string("no update")) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 5) return verify(argv[2], argv[3], argv[4]);
  if (mode == "check" && argc == 4) return check(argv[2], argv[3]);
  std::cerr << "usage: update_bench verify FILE SIGNATURE_FILE PUBLIC_KEY | check FEED_URL CA_FILE\n";
  return 2;
}
