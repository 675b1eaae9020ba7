// swapwright.exe: the update installer helper. Its exit code is 0 whatever happens; the desktop
// application learns the outcome from its status lines and the next start from result.txt.
#include "run_update.hpp"
#include "velmora/win/console.hpp"

int main(int argc, char** argv) {
  try {
    velmora::swapwright::run_update(velmora::win::program_arguments(argc, argv),
                                    {.write_line = velmora::win::write_output_line});
  } catch (...) {
    // Nothing is left to report to: the exit code stays 0.
  }
  return 0;
}
