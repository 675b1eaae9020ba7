// Starts a program as the desktop application starts the update helper: its standard output on a
// pipe that the test reads, for the first line or to the end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmora::swapwright::testing {

// The longest argument a command line can carry here (Windows: 32,767 characters in all).
#ifdef _WIN32
inline constexpr std::size_t longest_argument = 30 * 1024;
#else
inline constexpr std::size_t longest_argument = 100 * 1024;
#endif

enum class Reader { reads_to_the_end, leaves_after_the_first_line };

struct Finished {
  std::string output;
  bool ended_with_code_zero = false;
  std::string how_it_ended;  // for a failure message
};

// arguments are bytes. On Windows, bytes that are not UTF-8 reach the program as unpaired
// surrogates one by one, so that an argument that is not Unicode text here is none there either.
// before_wait gets the output once it has been read (or left) and runs before the program is
// waited for.
Finished run_program(const std::string& program, const std::vector<std::string>& arguments, Reader reader,
                     const std::function<void(const std::string& output)>& before_wait = {});

}  // namespace velmora::swapwright::testing
