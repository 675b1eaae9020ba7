// Windows command-line text taken apart the way Windows programs take it apart
// (CommandLineToArgvW): the program name first, then arguments split at blanks outside double
// quotes, with its backslash rules. Used where Windows hands a program one text and Linux wants
// an argument list: the "runas" start and the start-up value.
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

}  // namespace velmora::win
