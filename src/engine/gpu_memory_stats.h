// gpu_memory_stats.h: the GPU memory report (the "gpumem" command): the GPU backend's tracked
// allocations merged by name and category, largest first, with their resident and used bytes
// and the totals, logged as one INFO message in category "engine".
// Callers: the "gpumem" console command, tools. Threads: main thread only (elsewhere it returns
// without output). Never: keeps memory (its scratch comes from the temporary arena).
#pragma once

void gpu_memory_stats_print(void);
