// os_cpu_topology.h: the logical processors the process may use, grouped into cores, cache
// domains (processors sharing a last-level cache) and core classes (efficiency classes of hybrid
// processors, lowest class first), plus the processor's brand name and the cgroup quota.
// Callers: os_init builds it once; the lane plan places lanes by it; thread placement maps
// processor indexes to CPU sets through it; start-up logs its one-line description.
// Threads: built before other threads start, read-only afterwards.
// Never: changes after os_cpu_info_build.
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_OS_CPU_CLASS_MAX 8u

// One logical processor.
struct OsCpuLogical {
    u32 core_index;
    u32 logical;     // the processor's system number
    u32 cpu_set_id;  // logical + 1 here; 0 when unknown
    u16 cache_domain;
    u8 class_index;
    u8 thread_index;  // within its core, capped at 255
};

struct OsCpuInfo {
    char name[64];
    OsCpuLogical* processors;  // topology order: class, cache domain, core, processor number
    u32 logical_count;
    u32 core_count;
    u32 cache_domain_count;
    u32 class_count;
    u32 cores_per_class[QV_OS_CPU_CLASS_MAX];
    u32 processor_quota;  // processors the cgroup's cpu.max allows (rounded up); 0 = no limit
    u32 flags[3];         // all 1 when the table came from the system's topology, 0 on the fallback
};

// What the system tells about one processor, before sorting.
struct OsCpuDesc {
    u64 core_key;   // package << 32 | core id
    u64 cache_key;  // package << 32 | last-level cache id
    u32 efficiency_class;
    u32 logical;
    u32 cpu_set_id;
};

const OsCpuInfo* os_cpu_info(void);
// Fills the process's OsCpuInfo from /sys/devices/system/cpu and the cgroup; os_init calls it
// once. Later calls do nothing.
void os_cpu_info_build(void);
// Sorts and numbers the descriptions (copied; the input is left alone) into info's table, taken
// from the allocator, and fills the counts.
void os_cpu_topology_build(OsCpuInfo* info, const OsCpuDesc* descs, u32 count, Allocator* allocator);
// The one-line description ("cpu: NAME, 16 class-0 cores + 8 class-1 cores, 32 logical, 2 cache
// domains") written into out; its length.
u32 os_cpu_topology_format(const OsCpuInfo* info, char* out, u32 capacity);
// Logs that line at INFO with module "os".
void os_cpu_topology_text(const OsCpuInfo* info);
// Processors allowed by a cgroup v2 cpu.max text ("max 100000" or "QUOTA PERIOD"), rounded up and
// held to 0xFFFFFFFF; 0 for no limit or an unreadable text.
u32 os_cpu_quota_parse(const char* text);
