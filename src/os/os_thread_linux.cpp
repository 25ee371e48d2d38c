// Threads over pthreads: a trampoline that sets up the alternate signal stack, runs the procedure
// and drops the thread's reference; placement over sched_setaffinity.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "os/os_cpu_topology.h"
#include "os/os_entity.h"
#include "os/os_init.h"
#include "os/os_thread.h"

struct OsThreadData {
    pthread_t handle;
    u32 has_handle;
    OsThreadProc* proc;
    void* arg;
    std::atomic<i32> refs;  // creator + running thread
};

// The calling thread's alternate signal stack, when this layer made one.
static thread_local void* t_signal_stack;
// The alternate stack ours replaced (a sanitizer's, say), put back when ours goes: its owner frees
// it at the thread's end only when it finds it still in place.
static thread_local stack_t t_replaced_stack;

static void thread_drop_ref(OsEntity* e) {
    OsThreadData* t = os_entity_payload<OsThreadData>(e);
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) os_entity_release(e);
}

static void* thread_trampoline(void* param) {
    OsEntity* e = (OsEntity*)param;
    OsThreadData* t = os_entity_payload<OsThreadData>(e);
    os_thread_stack_guarantee();
    OsThreadProc* proc = t->proc;
    void* arg = t->arg;
    proc(arg);
    os_thread_stack_release();
    thread_drop_ref(e);
    return nullptr;
}

OsThread os_thread_create(OsThreadProc* proc, void* arg) {
    if (!proc) return nullptr;
    OsEntity* e = os_entity_alloc(OS_ENTITY_THREAD);
    if (!e) return nullptr;
    OsThreadData* t = os_entity_payload<OsThreadData>(e);
    t->proc = proc;
    t->arg = arg;
    t->refs.store(2, std::memory_order_relaxed);
    if (pthread_create(&t->handle, nullptr, thread_trampoline, e) != 0) {
        os_entity_release(e);
        return nullptr;
    }
    t->has_handle = 1;
    return e;
}

i32 os_thread_join(OsThread thread, u64 timeout_us) {
    if (!thread) return 0;
    OsThreadData* t = os_entity_payload<OsThreadData>(thread);
    if (!t->has_handle) return 0;
    int rc;
    if (timeout_us == 0) {
        rc = pthread_join(t->handle, nullptr);
    } else if (timeout_us < 1000) {
        rc = pthread_tryjoin_np(t->handle, nullptr);
    } else {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        u64 ms = timeout_us / 1000;
        u64 ns = (u64)deadline.tv_nsec + (ms % 1000) * 1000000ull;
        deadline.tv_sec += (time_t)(ms / 1000 + ns / 1000000000ull);
        deadline.tv_nsec = (long)(ns % 1000000000ull);
        rc = pthread_timedjoin_np(t->handle, nullptr, &deadline);
    }
    if (rc != 0) return 0;
    t->has_handle = 0;
    thread_drop_ref(thread);
    return 1;
}

void os_thread_detach(OsThread thread) {
    if (!thread) return;
    OsThreadData* t = os_entity_payload<OsThreadData>(thread);
    if (t->has_handle) {
        t->has_handle = 0;
        pthread_detach(t->handle);
    }
    thread_drop_ref(thread);
}

i32 os_utf8_prefix_len(const char* name, u32 max) {
    u32 i = 0, keep = 0;
    while (name[i]) {
        u8 c = (u8)name[i];
        u32 n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return -1;
        for (u32 k = 1; k < n; k++) {
            if (((u8)name[i + k] & 0xC0) != 0x80) return -1;
        }
        u8 c1 = (u8)name[i + 1];
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F))
            return -1;
        if (i + n > max) break;
        i += n;
        keep = i;
    }
    return (i32)keep;
}

static void thread_set_name_handle(pthread_t handle, const char* name) {
    i32 len = os_utf8_prefix_len(name, 15);
    if (len < 0) return;
    char cut[16];
    memcpy(cut, name, (size_t)len);
    cut[len] = 0;
    pthread_setname_np(handle, cut);
}

void os_thread_set_name(OsThread thread, const char* name) {
    if (!thread || !name) return;
    OsThreadData* t = os_entity_payload<OsThreadData>(thread);
    if (!t->has_handle) return;
    thread_set_name_handle(t->handle, name);
}

void os_thread_set_name_current(const char* name) {
    if (name) thread_set_name_handle(pthread_self(), name);
}

i32 os_thread_set_priority(i32 priority) {
    int nice_value = priority == 1 ? -1 : 0;
    return setpriority(PRIO_PROCESS, (id_t)os_thread_id(), nice_value) == 0;
}

// struct sched_attr of sched_setattr(2), which glibc does not wrap.
struct OsSchedAttr {
    u32 size;
    u32 policy;
    u64 flags;
    i32 nice;
    u32 priority;
    u64 runtime;  // for the normal policies: the thread's turn (slice) in ns
    u64 deadline;
    u64 period;
    u32 util_min;
    u32 util_max;
};

static bool sched_attr_get(OsSchedAttr* attr) {
    memset(attr, 0, sizeof *attr);
    return syscall(SYS_sched_getattr, 0, attr, (unsigned)sizeof *attr, 0u) == 0;
}

u64 os_thread_turn_ns(void) {
    OsSchedAttr attr;
    if (!sched_attr_get(&attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH)) return 0;
    return attr.runtime;
}

i32 os_thread_set_turn(u64 slice_ns) {
    // The record carries the nice value: read it whole and change only the turn.
    OsSchedAttr attr;
    if (!sched_attr_get(&attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH)) return 0;
    u64 before = attr.runtime;
    attr.size = sizeof attr;
    attr.flags &= 1;  // SCHED_FLAG_RESET_ON_FORK stays; the others would ask for more changes
    attr.runtime = slice_ns;
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return 0;
    // Kernels without per-thread turns accept the call and ignore the field (it reads back 0, or
    // the old turn); the system may also round the turn into its bounds.
    u64 after = os_thread_turn_ns();
    return after != 0 && (after != before || before == slice_ns);
}

i32 os_thread_set_affinity(const u32* indexes, u32 count, u32 ideal) {
    (void)ideal;  // no ideal-processor hint on Linux
    const OsCpuInfo* info = os_cpu_info();
    cpu_set_t set;
    CPU_ZERO(&set);
    u32 selected = 0;
    for (u32 i = 0; i < count && indexes; i++) {
        if (indexes[i] >= info->logical_count) continue;
        u32 id = info->processors[indexes[i]].cpu_set_id;
        if (id == 0 || id - 1 >= CPU_SETSIZE) continue;
        CPU_SET(id - 1, &set);
        selected++;
    }
    if (selected == 0) return 1;
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Every processor of the table: where the process may run.
static u32 process_cpu_set(cpu_set_t* set) {
    const OsCpuInfo* info = os_cpu_info();
    CPU_ZERO(set);
    u32 n = 0;
    for (u32 i = 0; i < info->logical_count; i++) {
        u32 id = info->processors[i].cpu_set_id;
        if (id == 0 || id - 1 >= CPU_SETSIZE) continue;
        CPU_SET(id - 1, set);
        n++;
    }
    return n;
}

void os_thread_affinity_save(OsThreadAffinity* out) {
    memset(out, 0, sizeof *out);
    cpu_set_t current, all;
    process_cpu_set(&all);
    if (sched_getaffinity(0, sizeof current, &current) == 0 && !CPU_EQUAL(&current, &all)) {
        out->cpu_set_count = (u32)CPU_COUNT(&current);
    }
}

void os_thread_affinity_restore(const OsThreadAffinity* saved) {
    (void)saved;
    cpu_set_t all;
    if (process_cpu_set(&all) > 0) sched_setaffinity(0, sizeof all, &all);
}

i32 os_thread_times(u32 thread_id, u64* user_ns, u64* kernel_ns) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", thread_id);
    char buf[1024];
    if (os_read_small_file(path, buf, sizeof buf) <= 0) return 0;
    // The command name (field 2) may hold blanks and parentheses: fields resume after the last ')'.
    char* p = strrchr(buf, ')');
    if (!p) return 0;
    p++;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 are skipped; 14 and 15 are user and system time in clock ticks.
    if (sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return 0;
    u64 ns_per_tick = 1000000000ull / (u64)hz;
    if (user_ns) *user_ns = (u64)utime * ns_per_tick;
    if (kernel_ns) *kernel_ns = (u64)stime * ns_per_tick;
    return 1;
}

i32 os_thread_list(u32* ids, u32 capacity) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    u32 count = 0;
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        unsigned long id = strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0 || id == 0 || id > 0xFFFFFFFFul) continue;  // "." and ".."
        if (count < capacity) ids[count] = (u32)id;
        count++;
    }
    closedir(dir);
    return (i32)count;
}

u64 os_thread_cpu_time_ns(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

i32 os_thread_stack_guarantee(void) {
    if (t_signal_stack) return 1;
    // Our own stack's mapping, with a guard page below it so an overflowing handler faults
    // instead of running into other memory.
    u64 page = (u64)sysconf(_SC_PAGESIZE);
    u8* block = (u8*)mmap(nullptr, QV_OS_SIGNAL_STACK_SIZE + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return 0;
    mprotect(block, page, PROT_NONE);
    stack_t ss = {};
    ss.ss_sp = block + page;
    ss.ss_size = QV_OS_SIGNAL_STACK_SIZE;
    if (sigaltstack(&ss, &t_replaced_stack) != 0) {
        munmap(block, QV_OS_SIGNAL_STACK_SIZE + page);
        return 0;
    }
    t_signal_stack = block;
    return 1;
}

void os_thread_stack_release(void) {
    if (!t_signal_stack) return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(t_replaced_stack.ss_flags & SS_DISABLE || !t_replaced_stack.ss_sp ? &ss : &t_replaced_stack, nullptr);
    t_replaced_stack = {};
    munmap(t_signal_stack, QV_OS_SIGNAL_STACK_SIZE + (u64)sysconf(_SC_PAGESIZE));
    t_signal_stack = nullptr;
}

u32 os_thread_id(void) {
    return (u32)syscall(SYS_gettid);
}

i32 os_yield(void) {
    return sched_yield() == 0;
}

u32 os_runnable_threads(void) {
    // "0.52 0.58 0.59 3/1234 5678": the fourth field is runnable/total scheduling entities.
    // The file stays open for the process's life: a count is one pread, where an open, read and
    // close cost three system calls on a path that lane waits take every few milliseconds while
    // the processors are contended. Threads racing to open it keep the first descriptor.
    static std::atomic<int> loadavg_fd{-1};
    int fd = loadavg_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        int opened = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
        if (opened < 0) return 0;
        if (loadavg_fd.compare_exchange_strong(fd, opened, std::memory_order_acq_rel))
            fd = opened;
        else
            close(opened);
    }
    char text[128];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = 0;
    const char* p = text;
    for (int field = 0; field < 3; field++) {
        p = strchr(p, ' ');
        if (!p) return 0;
        p++;
    }
    char* end = nullptr;
    unsigned long runnable = strtoul(p, &end, 10);
    return end != p && *end == '/' ? (u32)runnable : 0;
}
