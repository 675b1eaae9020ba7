// fake-installer: a stand-in for a downloaded installer, served signed by the stand-in update host
// and started by the update helper. It appends one JSON line to the file named by
// VELMORA_FAKE_INSTALLER_LOG (when set), {"arguments": [...], "monotonic_ns": N}, where N is the
// monotonic clock's reading at its start (the clock the stand-in mount program's log uses, so the
// two can be ordered), and ends with the exit code given in VELMORA_FAKE_INSTALLER_EXIT_CODE, or 0.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  if (const char* log = std::getenv("VELMORA_FAKE_INSTALLER_LOG")) {
    nlohmann::json arguments = nlohmann::json::array();
    for (int index = 1; index < argc; ++index) arguments.push_back(std::string(argv[index]));
    const nlohmann::json record{
        {"arguments", arguments},
        {"monotonic_ns",
         std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count()}};
    std::ofstream(log, std::ios::app) << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                      << '\n';
  }
  const char* exit_code = std::getenv("VELMORA_FAKE_INSTALLER_EXIT_CODE");
  return exit_code ? std::atoi(exit_code) : 0;
}
