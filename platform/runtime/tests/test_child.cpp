// A small program the runtime tests start as a child process. Its first argument picks what it does:
//   write-hex HEX                  writes the decoded bytes to standard output and exits with 0
//   write-hex-on-input HEX1 HEX2   writes HEX1, waits for a line on standard input, writes HEX2
//   write-long-line COUNT          writes COUNT bytes "x", then an LF and the line "next"
//   write-endlessly                writes "x" without a line end until its output is closed
//   echo-input                     writes "got " and each line of standard input; exits with 7 at its end
//   print-arguments ARG...         writes each further argument on a line of its own
//   print-environment NAME...      writes NAME=value, or NAME unset, for each name
//   print-descriptors              writes the number of each open file descriptor, one a line
//   hold                           writes "holding", then waits for a signal and ignores its input
//   exit CODE                      exits with CODE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <dirent.h>
#include <unistd.h>

namespace {

std::string decode_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(index, 2)), nullptr, 16)));
  }
  return bytes;
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written <= 0) std::exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "write-hex" && argc == 3) {
    write_all(decode_hex(argv[2]));
    return 0;
  }
  if (mode == "write-hex-on-input" && argc == 4) {
    write_all(decode_hex(argv[2]));
    std::string line;
    std::getline(std::cin, line);
    write_all(decode_hex(argv[3]));
    return 0;
  }
  if (mode == "write-long-line" && argc == 3) {
    write_all(std::string(std::stoul(argv[2]), 'x') + "\nnext\n");
    return 0;
  }
  if (mode == "write-endlessly") {
    const std::string block(65536, 'x');
    for (;;) write_all(block);
  }
  if (mode == "echo-input") {
    std::string line;
    while (std::getline(std::cin, line)) write_all("got " + line + "\n");
    return 7;
  }
  if (mode == "print-arguments") {
    for (int index = 2; index < argc; ++index) write_all(std::string(argv[index]) + "\n");
    return 0;
  }
  // GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  if (mode == "print-environment") {
    for (int index = 2; index < argc; ++index) {
      const char* value = std::getenv(argv[index]);
      write_all(std::string(argv[index]) + (value ? "=" + std::string(value) : " unset") + "\n");
    }
    return 0;
  }
#pragma GCC diagnostic pop
  if (mode == "print-descriptors") {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 3;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && std::stoi(name) != ::dirfd(folder)) write_all(name + "\n");
    }
    ::closedir(folder);
    return 0;
  }
  if (mode == "hold") {
    std::signal(SIGPIPE, SIG_IGN);
    write_all("holding\n");
    for (;;) ::pause();
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  return 2;
}
