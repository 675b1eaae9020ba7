/* The AFL++ side of a fuzz target: attaches the coverage map, answers afl-fuzz's fork server
 * protocol on descriptors 198 and 199 in persistent mode (a forked child runs up to
 * runs_per_child inputs and stops itself after each, for afl-fuzz to continue it with the next),
 * and hands each input, read whole from standard input, to LLVMFuzzerTestOneInput. Started
 * without afl-fuzz, it runs the input on standard input once. */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coverage.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

enum {
  control_descriptor = 198,
  status_descriptor = 199,
  runs_per_child = 10000,
  largest_input = 1 << 20, /* afl-fuzz's own limit for a test case */
};

/* afl-fuzz looks for this text in the executable to know that the target is persistent. */
__attribute__((used)) static const char persistent_signature[] = "##SIG_AFL_PERSISTENT##";

static uint8_t input[largest_input];

static void write_status(uint32_t value) {
  if (write(status_descriptor, &value, sizeof value) != sizeof value) _exit(1);
}

/* Returns in each forked child; the server itself stays here until afl-fuzz goes away. */
static void serve_forks(void) {
  const uint32_t hello = 0; /* no options: the classic protocol */
  if (write(status_descriptor, &hello, sizeof hello) != sizeof hello) return; /* not under afl-fuzz */
  pid_t child = -1;
  int child_stopped = 0;
  for (;;) {
    uint32_t child_was_killed = 0;
    if (read(control_descriptor, &child_was_killed, sizeof child_was_killed) != sizeof child_was_killed) _exit(1);
    if (child_stopped && child_was_killed) {
      child_stopped = 0;
      if (waitpid(child, NULL, 0) < 0) _exit(1);
    }
    if (child_stopped) {
      kill(child, SIGCONT);
      child_stopped = 0;
    } else {
      child = fork();
      if (child < 0) _exit(1);
      if (child == 0) {
        close(control_descriptor);
        close(status_descriptor);
        return;
      }
    }
    write_status((uint32_t)child);
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) < 0) _exit(1);
    if (WIFSTOPPED(status)) child_stopped = 1;
    write_status((uint32_t)status);
  }
}

static size_t read_input(void) {
  size_t size = 0;
  while (size < sizeof input) {
    const ssize_t count = read(STDIN_FILENO, input + size, sizeof input - size);
    if (count <= 0) break;
    size += (size_t)count;
  }
  return size;
}

int main(void) {
  const int attached = velmora_coverage_attach();
  serve_forks();
  for (int run = 0; run < runs_per_child; ++run) {
    if (run > 0) raise(SIGSTOP);
    velmora_coverage_start_run();
    const size_t size = read_input();
    LLVMFuzzerTestOneInput(input, size);
    if (!attached) break;
  }
  return 0;
}
