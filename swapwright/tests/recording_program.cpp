// A stand-in for the installer package.exe and for VelmoraMount.exe in the helper's tests. Run as
// <path>, it writes its arguments, each followed by "|", as one line to <path>.arguments (a file
// or a FIFO the test reads) and ends with the exit code written in <path>.exit-code, or 0.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  {
    std::ofstream record(self + ".arguments", std::ios::binary);
    for (int index = 1; index < argc; ++index) record << argv[index] << '|';
    record << '\n';
  }
  int exit_code = 0;
  std::ifstream chosen(self + ".exit-code");
  chosen >> exit_code;
  return exit_code;
}
