// The two ends of a stand-in program (fake-ferrowind-service, fake-update-host): the program
// itself waits for SIGINT or SIGTERM after it has written its ready line, and a test starts it,
// reads that line and stops it again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace velmora::testing {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, so that
// only wait_for_stop_signal receives them. Call it before any thread starts.
void block_stop_signals();

// Waits until SIGINT or SIGTERM arrives.
void wait_for_stop_signal();

// A running stand-in program and the first line it wrote to its standard output.
struct StartedProgram {
  pid_t pid = 0;
  std::string ready_line;
};

// Starts the program (words[0]) with the arguments and reads its first output line.
std::expected<StartedProgram, std::string> start_program(std::vector<std::string> words);

// Sends SIGTERM and waits for the program; true when it then ended with status 0.
bool stop_program(pid_t pid);

}  // namespace velmora::testing
