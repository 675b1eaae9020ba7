// Windows command-line text taken apart the way Windows programs take it apart
// (CommandLineToArgvW): the program name first, then arguments split at blanks outside double
// quotes, with its backslash rules; and an argument list put together so that it comes apart
// again the same way. Used where Windows hands a program one text and Linux wants an argument
// list (the "runas" start and the start-up value), and where Windows starts a program with one
// text (CreateProcess).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::win {

struct ProgramAndRest {
  std::string program;  // without its double quotes
  std::string_view rest;  // the text after the program name
};

ProgramAndRest split_program(std::string_view command_line);

std::vector<std::string> split_arguments(std::string_view text);

// The argument as command-line text that split_arguments gives back unchanged: bare when it has
// no blank and no double quote, else in double quotes with the backslashes before a quote doubled.
std::string quote_argument(std::string_view argument);

// The program in double quotes (a Windows path holds none), then each argument quoted as needed.
std::string join_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace velmora::win
