// memory_stats.h: the CPU memory report: every arena and heap of the allocator registry, largest
// committed first, with reserved, committed and used bytes and the used share, logged as one
// INFO message in category "engine".
// Callers: applications and tools, on demand. Threads: main thread only (elsewhere it returns
// without output). Never: keeps memory (its scratch comes from the temporary arena).
#pragma once

void memory_stats_print(void);
