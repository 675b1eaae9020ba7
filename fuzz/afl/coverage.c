/* Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc hook, which GCC calls at the
 * start of every basic block: each call counts the edge from the thread's previous block to this
 * one in AFL++'s 64 KiB map. Until a fuzz driver attaches the shared map, counts go into a private
 * one, so that every other program of a coverage build runs as usual. Built without the hook. */
#include <stdint.h>
#include <stdlib.h>
#include <sys/shm.h>

#include "coverage.h"

enum { map_size = 1 << 16 };

static uint8_t private_map[map_size];
static uint8_t* map = private_map;
static __thread uintptr_t previous_block;

void __sanitizer_cov_trace_pc(void) {
  const uintptr_t block = (uintptr_t)((uint64_t)(uintptr_t)__builtin_return_address(0) * 0x9E3779B97F4A7C15ULL >> 48);
  uint8_t* count = &map[(block ^ previous_block) & (map_size - 1)];
  *count = (uint8_t)(*count + 1 + (*count == UINT8_MAX)); /* a count that wraps stays above zero */
  previous_block = block >> 1;
}

int velmora_coverage_attach(void) {
  const char* id = getenv("__AFL_SHM_ID");
  if (id == NULL) return 0;
  void* shared = shmat(atoi(id), NULL, 0);
  if (shared == (void*)-1) return 0;
  map = shared;
  return 1;
}

void velmora_coverage_start_run(void) { previous_block = 0; }
