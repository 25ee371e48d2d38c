// Processor topology from /sys/devices/system/cpu, the allowed-processor mask and cgroup v2.
#include "os/os_cpu_topology.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "os/os_cpu_level.h"
#include "os/os_init.h"
#include "os/os_log.h"

// Builds one process-wide description of the usable processors, which readers get by pointer.
// os_cpu_info_build gathers a raw description per allowed processor from sysfs, or makes up a flat
// one when sysfs is incomplete, and os_cpu_topology_build sorts these and numbers classes, cache
// domains, cores and threads in a single pass. The brand name comes from CPUID and the quota from
// the cgroup files, both apart from the table. Readers see zero counts and a null table until the
// build has run.
static OsCpuInfo g_cpu_info;
static u32 g_cpu_info_built;

const OsCpuInfo* os_cpu_info(void) {
    return &g_cpu_info;
}

// The fallback covers a missing or empty file and text that does not start with a number; whatever
// follows the digits, such as the newline, is ignored.
static i64 read_number_file(const char* path, i64 fallback) {
    char buf[64];
    if (os_read_small_file(path, buf, sizeof buf) <= 0) return fallback;
    char* end = nullptr;
    long long v = strtoll(buf, &end, 10);
    return end == buf ? fallback : (i64)v;
}

// Parses a CPU list such as "0-3,8,10-11" into set.
static void parse_cpu_list(const char* text, cpu_set_t* set) {
    CPU_ZERO(set);
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        long a = strtol(p, &end, 10);
        if (end == p) break;
        // A lone number is a range of one. In "0-3,8" the first round sets 0 to 3 and stops at the
        // comma, the second sets 8 and ends at the terminator.
        long b = a;
        p = end;
        if (*p == '-') {
            b = strtol(p + 1, &end, 10);
            p = end;
        }
        // The bound on c keeps CPU_SET inside the set, however large the numbers in the text are.
        for (long c = a; c <= b && c >= 0 && c < CPU_SETSIZE; c++) CPU_SET((int)c, set);
        if (*p != ',') break;
        p++;
    }
}

static void cpu_brand(char* out) {
    out[0] = 0;
    if (os_cpuid(0x80000000u, 0).eax < 0x80000004u) return;
    char raw[49];
    // Three leaves give 16 bytes each, 48 in all, with the text running through eax, ebx, ecx and
    // edx in that order. The terminator is added by hand, as the text may fill all 48.
    for (u32 i = 0; i < 3; i++) {
        OsCpuidResult r = os_cpuid(0x80000002u + i, 0);
        memcpy(raw + i * 16 + 0, &r.eax, 4);
        memcpy(raw + i * 16 + 4, &r.ebx, 4);
        memcpy(raw + i * 16 + 8, &r.ecx, 4);
        memcpy(raw + i * 16 + 12, &r.edx, 4);
    }
    raw[48] = 0;
    const char* start = raw;
    while (*start == ' ' || *start == '\t') start++;
    u32 len = (u32)strlen(start);
    while (len > 0 &&
           (start[len - 1] == ' ' || start[len - 1] == '\t' || start[len - 1] == '\n' || start[len - 1] == '\r'))
        len--;
    // Keeps the terminator inside the 64-byte name that os_cpu_info_build passes.
    if (len > 63) len = 63;
    memcpy(out, start, len);
    out[len] = 0;
}

u32 os_cpu_quota_parse(const char* text) {
    if (!text) return 0;
    while (*text == ' ') text++;
    if (strncmp(text, "max", 3) == 0) return 0;
    char* end = nullptr;
    long long quota = strtoll(text, &end, 10);
    if (end == text || quota <= 0) return 0;
    char* end2 = nullptr;
    long long period = strtoll(end, &end2, 10);
    if (end2 == end || period <= 0) return 0;
    // Rounded up without adding first, and held to what a u32 counts: the kernel's largest quota
    // over its shortest period is some 17 billion processors.
    u64 cpus = (u64)quota / (u64)period + ((u64)quota % (u64)period != 0);
    return cpus < 0xFFFFFFFFull ? (u32)cpus : 0xFFFFFFFFu;
}

// The tightest cpu.max on the path from the process's cgroup up to the root (cgroup v2 only).
static u32 cgroup_quota(void) {
    char buf[4096];
    if (os_read_small_file("/proc/self/cgroup", buf, sizeof buf) <= 0) return 0;
    // The cgroup v2 entry has the form "0::/path"; without one there is no quota to find.
    const char* line = strstr(buf, "0::");
    if (!line) return 0;
    line += 3;
    char rel[2048];
    u32 len = 0;
    while (line[len] && line[len] != '\n' && len < sizeof rel - 1) {
        rel[len] = line[len];
        len++;
    }
    rel[len] = 0;
    u32 best = 0;
    // A parent's limit binds its children too, so each level is read and the smallest nonzero
    // quota kept. For "/a/b" the rounds read /a/b and then /a, and stop when only the leading
    // slash is left. A level without a readable cpu.max is passed over.
    for (;;) {
        char path[2200];
        snprintf(path, sizeof path, "/sys/fs/cgroup%s/cpu.max", strcmp(rel, "/") == 0 ? "" : rel);
        char text[128];
        if (os_read_small_file(path, text, sizeof text) > 0) {
            u32 q = os_cpu_quota_parse(text);
            if (q != 0 && (best == 0 || q < best)) best = q;
        }
        char* slash = strrchr(rel, '/');
        if (!slash || slash == rel) break;
        *slash = 0;
    }
    return best;
}

// The index of the last-level cache of a processor as a key, -1 when sysfs does not tell.
static i64 last_level_cache_key(u32 cpu) {
    i64 best_level = -1, best_id = -1;
    for (u32 index = 0; index < 16; index++) {
        char path[128];
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cache/index%u/level", cpu, index);
        i64 level = read_number_file(path, -1);
        // Cache indexes are consecutive, so the first missing one ends the search.
        if (level < 0) break;
        if (level < best_level) continue;
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cache/index%u/id", cpu, index);
        i64 id = read_number_file(path, -1);
        if (id < 0) {
            // Older kernels give no id: the first processor sharing the cache names it.
            char list[256];
            snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cache/index%u/shared_cpu_list", cpu, index);
            // Skipping before best_level changes keeps the level and the id from the same cache.
            // With a list of "0-7,16-23" the id becomes 0, the same for all processors that share
            // it.
            if (os_read_small_file(path, list, sizeof list) <= 0) continue;
            id = strtol(list, nullptr, 10);
        }
        best_level = level;
        best_id = id;
    }
    return best_id;
}

// Numbers the processors by sorting them so that members of a group are neighbours, then comparing
// each with the one before. The temporary items go back to the allocator, while the table stays in
// its memory and must live as long as info is used. A count of 0 leaves a null table and zero
// counts.
void os_cpu_topology_build(OsCpuInfo* info, const OsCpuDesc* descs, u32 count, Allocator* allocator) {
    info->logical_count = info->core_count = info->cache_domain_count = info->class_count = 0;
    memset(info->cores_per_class, 0, sizeof info->cores_per_class);
    info->processors = nullptr;
    if (count == 0) return;
    // Distinct efficiency classes, ascending; the lowest becomes index 0, the eighth and later
    // share index 7.
    u32 classes[256];
    u32 distinct = 0;
    for (u32 i = 0; i < count; i++) {
        u32 v = descs[i].efficiency_class;
        u32 k = 0;
        while (k < distinct && classes[k] < v) k++;
        // Classes already listed are skipped, and so are new ones once the list holds 256.
        if ((k < distinct && classes[k] == v) || distinct == 256) continue;
        memmove(classes + k + 1, classes + k, (distinct - k) * sizeof(u32));
        classes[k] = v;
        distinct++;
    }
    u32 class_count = distinct < QV_OS_CPU_CLASS_MAX ? distinct : QV_OS_CPU_CLASS_MAX;
    struct Item {
        OsCpuDesc d;
        u32 class_index;
    };
    Item* items = (Item*)allocator->alloc(allocator->user, sizeof(Item) * count, alignof(Item), 0);
    for (u32 i = 0; i < count; i++) {
        items[i].d = descs[i];
        // Stopping at the last entry keeps k in range, even for a class that found no room in the
        // list. Classes 0, 4 and 9 become indexes 0, 1 and 2.
        u32 k = 0;
        while (k + 1 < distinct && classes[k] < descs[i].efficiency_class) k++;
        items[i].class_index = k < QV_OS_CPU_CLASS_MAX - 1 ? k : QV_OS_CPU_CLASS_MAX - 1;
    }
    // The numbering pass below depends on this order: class first, then cache, then core, with the
    // processor number settling the rest.
    auto less = [](const Item& a, const Item& b) {
        if (a.class_index != b.class_index) return a.class_index < b.class_index;
        if (a.d.cache_key != b.d.cache_key) return a.d.cache_key < b.d.cache_key;
        if (a.d.core_key != b.d.core_key) return a.d.core_key < b.d.core_key;
        return a.d.logical < b.d.logical;
    };
    for (u32 i = 1; i < count; i++) {  // stable insertion sort
        Item x = items[i];
        u32 j = i;
        while (j > 0 && less(x, items[j - 1])) {
            items[j] = items[j - 1];
            j--;
        }
        items[j] = x;
    }
    OsCpuLogical* table =
        (OsCpuLogical*)allocator->alloc(allocator->user, sizeof(OsCpuLogical) * count, alignof(OsCpuLogical), 1);
    u32 core = 0, domain = 0, thread = 0;
    for (u32 i = 0; i < count; i++) {
        if (i == 0) {
            // The first processor opens core 0 and domain 0, which is why the totals at the end
            // add 1.
            info->cores_per_class[items[i].class_index]++;
        } else if (items[i].d.cache_key != items[i - 1].d.cache_key ||
                   items[i].class_index != items[i - 1].class_index) {
            // A change of class opens a new domain even under the same cache key, so performance
            // and efficient cores sharing one cache count as two domains. The core advances too,
            // since a core belongs to one domain.
            domain++;
            core++;
            thread = 0;
            info->cores_per_class[items[i].class_index]++;
        } else if (items[i].d.core_key == items[i - 1].d.core_key) {
            // The next hardware thread of the same core. Core keys 5, 5, 9, 9 under one cache give
            // core indexes 0, 0, 1, 1 and thread indexes 0, 1, 0, 1.
            thread++;
        } else {
            core++;
            thread = 0;
            info->cores_per_class[items[i].class_index]++;
        }
        table[i].core_index = core;
        table[i].logical = items[i].d.logical;
        table[i].cpu_set_id = items[i].d.cpu_set_id;
        table[i].cache_domain = (u16)domain;
        table[i].class_index = (u8)items[i].class_index;
        table[i].thread_index = (u8)(thread > 255 ? 255 : thread);
    }
    allocator->free(allocator->user, items);
    info->processors = table;
    info->logical_count = count;
    info->core_count = core + 1;
    info->cache_domain_count = domain + 1;
    info->class_count = class_count;
}

void os_cpu_info_build(void) {
    if (g_cpu_info_built) return;
    // Set before the work, so a build that stops early is not tried again.
    g_cpu_info_built = 1;
    OsCpuInfo* info = &g_cpu_info;
    cpu_brand(info->name);
    info->processor_quota = cgroup_quota();

    Arena* arena = arena_create_raw(QV_MB(4), QV_KB(64));
    // Without memory the name and quota stand, but the table stays null and its counts 0.
    if (!arena) return;
    Allocator allocator;
    arena_allocator(&allocator, arena);

    cpu_set_t allowed;
    // This fails when the kernel's mask is larger than cpu_set_t; the processors are then counted
    // by sysconf further down.
    bool have_mask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    // Hybrid Intel parts list their efficient and performance cores apart; the efficient ones are
    // the lower class, as on systems that number efficiency classes.
    cpu_set_t atom;
    CPU_ZERO(&atom);
    char list[1024];
    if (os_read_small_file("/sys/devices/cpu_atom/cpus", list, sizeof list) > 0) parse_cpu_list(list, &atom);
    // An absent or empty list means one kind of core, and every processor gets class 0.
    bool hybrid = CPU_COUNT(&atom) > 0;

    OsCpuDesc* descs = (OsCpuDesc*)allocator.alloc(allocator.user, sizeof(OsCpuDesc) * CPU_SETSIZE, 8, 1);
    u32 count = 0;
    bool from_system = have_mask;
    for (u32 cpu = 0; have_mask && cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        char path[128];
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology/core_id", cpu);
        i64 core_id = read_number_file(path, -1);
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology/physical_package_id", cpu);
        i64 package = read_number_file(path, 0);
        i64 cache = last_level_cache_key(cpu);
        // One processor without a core or cache id discards the whole reading, because real and
        // made-up keys cannot be grouped together.
        if (core_id < 0 || cache < 0) {
            from_system = false;
            break;
        }
        OsCpuDesc* d = &descs[count++];
        // Core ids repeat from one package to the next, so the package takes the high half:
        // package 1, core 3 gives 0x100000003.
        d->core_key = ((u64)(u32)package << 32) | (u32)core_id;
        d->cache_key = ((u64)(u32)package << 32) | (u32)cache;
        d->efficiency_class = hybrid ? (CPU_ISSET(cpu, &atom) ? 0u : 1u) : 0u;
        d->logical = cpu;
        d->cpu_set_id = cpu + 1;
    }
    if (!from_system) {
        // Every processor is its own core in one cache domain (virtual machines often list no
        // caches). Still only the processors the process may run on: a process pinned to a few of
        // them must not plan, or judge its load, by the whole machine.
        count = 0;
        for (u32 cpu = 0; have_mask && cpu < CPU_SETSIZE; cpu++) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            // The running count serves as the core key, so each processor is a core of its own. An
            // allowed set of 4 and 6 gives core keys 0 and 1 with system numbers 4 and 6.
            descs[count] = OsCpuDesc{count, 0, 0, cpu, cpu + 1};
            count++;
        }
        if (count == 0) {
            long n = sysconf(_SC_NPROCESSORS_ONLN);
            count = n > 0 ? (u32)n : 1;
            if (count > CPU_SETSIZE) count = CPU_SETSIZE;
            // Without a mask the numbers are merely counted from 0, so the CPU set id is 0,
            // meaning unknown.
            for (u32 i = 0; i < count; i++) descs[i] = OsCpuDesc{i, 0, 0, i, 0};
        }
    }
    // The table lives in the arena, which is not released here because g_cpu_info keeps pointing
    // into it.
    os_cpu_topology_build(info, descs, count, &allocator);
    u32 flag = from_system ? 1u : 0u;
    info->flags[0] = info->flags[1] = info->flags[2] = flag;
}

u32 os_cpu_topology_format(const OsCpuInfo* info, char* out, u32 capacity) {
    if (capacity == 0) return 0;
    u64 n = fmt_buf(out, capacity, "cpu: %, ", FMT_ARGS(info->name[0] ? info->name : "unknown"));
    // On the fallback every class index is 0 by assumption, so the line gives the plain core count
    // instead of classes.
    if (info->flags[0]) {
        for (u32 c = 0; c < info->class_count; c++) {
            u32 cores = info->cores_per_class[c];
            // The doubled percent sign is two placeholders, not an escape: the " + " separator,
            // empty for the first class, and then the core count.
            n += fmt_buf(out + n, capacity - n, "%% class-% core%",
                         FMT_ARGS(c ? " + " : "", cores, c, cores == 1 ? "" : "s"));
        }
    } else {
        n += fmt_buf(out + n, capacity - n, "% cores (classes unknown)", FMT_ARGS(info->core_count));
    }
    n += fmt_buf(out + n, capacity - n, ", % logical, % cache domain%",
                 FMT_ARGS(info->logical_count, info->cache_domain_count, info->cache_domain_count == 1 ? "" : "s"));
    if (info->processor_quota)
        n += fmt_buf(out + n, capacity - n, ", cgroup quota % cpus", FMT_ARGS(info->processor_quota));
    return (u32)n;
}

void os_cpu_topology_text(const OsCpuInfo* info) {
    char line[256];
    os_cpu_topology_format(info, line, sizeof line);
    QV_LOG_INFO("os", "%", line);
}
