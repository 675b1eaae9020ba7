/* The coverage hook's controls, for the AFL++ driver. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Counts into AFL++'s shared map named by __AFL_SHM_ID; 0 when there is none. */
int velmora_coverage_attach(void);

/* Forgets the previous block, so that a run's first edge does not depend on the run before. */
void velmora_coverage_start_run(void);

#ifdef __cplusplus
}
#endif
