// fake-installer: a stand-in for a downloaded installer, served signed by the stand-in update host
// and started by the update helper. It appends its arguments as one JSON array line to the file
// named by VELMORA_FAKE_INSTALLER_LOG (when set) and ends with the exit code given in
// VELMORA_FAKE_INSTALLER_EXIT_CODE, or 0.
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("VELMORA_FAKE_INSTALLER_LOG")) {
    nlohmann::json arguments = nlohmann::json::array();
    for (int index = 1; index < argc; ++index) arguments.push_back(std::string(argv[index]));
    std::ofstream(log, std::ios::app) << arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                      << '\n';
  }
  const char* exit_code = std::getenv("VELMORA_FAKE_INSTALLER_EXIT_CODE");
  return exit_code ? std::atoi(exit_code) : 0;
}
