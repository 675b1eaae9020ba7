#include "command_line.hpp"

namespace velmora::win {
namespace {

bool is_blank(char character) { return character == ' ' || character == '\t'; }

// Characters that make an argument need double quotes: where it would split, or be read as a quote.
constexpr std::string_view characters_needing_quotes = " \t\n\v\"";

}  // namespace

ProgramAndRest split_program(std::string_view command_line) {
  std::size_t start = 0;
  while (start < command_line.size() && is_blank(command_line[start])) ++start;
  if (start < command_line.size() && command_line[start] == '"') {
    std::size_t end = command_line.find('"', start + 1);
    if (end == std::string_view::npos) return {std::string(command_line.substr(start + 1)), {}};
    return {std::string(command_line.substr(start + 1, end - start - 1)), command_line.substr(end + 1)};
  }
  std::size_t end = start;
  while (end < command_line.size() && !is_blank(command_line[end])) ++end;
  return {std::string(command_line.substr(start, end - start)), command_line.substr(end)};
}

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool in_quotes = false;
  std::size_t index = 0;
  while (index < text.size()) {
    char character = text[index];
    if (is_blank(character) && !in_quotes) {
      if (in_argument) arguments.push_back(std::move(current));
      current.clear();
      in_argument = false;
      ++index;
      continue;
    }
    in_argument = true;
    if (character == '\\') {
      std::size_t run_end = text.find_first_not_of('\\', index);
      if (run_end == std::string_view::npos) run_end = text.size();
      std::size_t backslashes = run_end - index;
      if (run_end < text.size() && text[run_end] == '"') {
        // 2n backslashes before a quote are n backslashes and a quote mark; 2n+1 are n and a
        // literal quote.
        current.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          current += '"';
          index = run_end + 1;
        } else {
          index = run_end;
        }
      } else {
        current.append(backslashes, '\\');
        index = run_end;
      }
      continue;
    }
    if (character == '"') {
      if (in_quotes && index + 1 < text.size() && text[index + 1] == '"') {
        current += '"';
        index += 2;
      } else {
        in_quotes = !in_quotes;
        ++index;
      }
      continue;
    }
    current += character;
    ++index;
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(characters_needing_quotes) == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char character : argument) {
    if (character == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote mark are doubled and the quote escaped; elsewhere they stay.
    if (character == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += character;
  }
  // Before the closing quote, backslashes are doubled so that it stays a closing quote.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

// GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
std::string join_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& argument : arguments) line += ' ' + quote_argument(argument);
  return line;
}
#pragma GCC diagnostic pop

}  // namespace velmora::win
