// The CPU profiler's system services on Linux: thread samples through a real-time signal and
// tgkill, stack walks by libunwind's local unwinder (loaded at run time) or frame pointers, the
// module list from dl_iterate_phdr and real-time scheduling.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include "os/os_memory.h"
#include "os/os_profiler.h"
#include "os/os_thread.h"
#include "os/os_time.h"

#if __has_include(<libunwind.h>)
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#define QV_HAVE_LIBUNWIND 1
#else
#define QV_HAVE_LIBUNWIND 0
#endif

// ---- libunwind, loaded without exporting its symbols ----
//
// The library also defines the _Unwind_* functions of the C++ runtime; loaded with RTLD_LOCAL it
// cannot take their place, so exceptions and the crash path keep the compiler's unwinder.

#if QV_HAVE_LIBUNWIND
typedef int UnwInitLocal2Fn(unw_cursor_t*, unw_context_t*, int);
typedef int UnwInitLocalFn(unw_cursor_t*, unw_context_t*);
typedef int UnwStepFn(unw_cursor_t*);
typedef int UnwGetRegFn(unw_cursor_t*, unw_regnum_t, unw_word_t*);

struct Unwinder {
    UnwInitLocal2Fn* init_local2;
    UnwInitLocalFn* init_local;
    UnwStepFn* step;
    UnwGetRegFn* get_reg;
};
static Unwinder g_unw;
static pthread_once_t g_unw_once = PTHREAD_ONCE_INIT;

static void unwinder_load(void) {
    void* lib = dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    Unwinder u = {(UnwInitLocal2Fn*)dlsym(lib, "_ULx86_64_init_local2"),
                  (UnwInitLocalFn*)dlsym(lib, "_ULx86_64_init_local"), (UnwStepFn*)dlsym(lib, "_ULx86_64_step"),
                  (UnwGetRegFn*)dlsym(lib, "_ULx86_64_get_reg")};
    if (u.init_local2 && u.init_local && u.step && u.get_reg) g_unw = u;
}

static const Unwinder* unwinder(void) {
    pthread_once(&g_unw_once, unwinder_load);
    return g_unw.step ? &g_unw : nullptr;
}

// Walks from an initialised cursor; the first address is the cursor's own frame.
static u32 unwind_cursor(const Unwinder* u, unw_cursor_t* cursor, u64* out, u32 max) {
    u32 n = 0;
    while (n < max) {
        unw_word_t ip = 0;
        if (u->get_reg(cursor, UNW_REG_IP, &ip) < 0 || ip == 0) break;
        out[n++] = (u64)ip;
        if (u->step(cursor) <= 0) break;
    }
    return n;
}
#endif

i32 os_stack_walk_uses_tables(void) {
#if QV_HAVE_LIBUNWIND
    return unwinder() != nullptr;
#else
    return 0;
#endif
}

static void regs_to_ucontext(const OsRegisters* r, ucontext_t* uc) {
    memset(uc, 0, sizeof *uc);
    greg_t* g = uc->uc_mcontext.gregs;
    g[REG_RAX] = (greg_t)r->rax, g[REG_RBX] = (greg_t)r->rbx, g[REG_RCX] = (greg_t)r->rcx;
    g[REG_RDX] = (greg_t)r->rdx, g[REG_RDI] = (greg_t)r->rdi, g[REG_RSI] = (greg_t)r->rsi;
    g[REG_RBP] = (greg_t)r->rbp, g[REG_RSP] = (greg_t)r->rsp, g[REG_R8] = (greg_t)r->r8;
    g[REG_R9] = (greg_t)r->r9, g[REG_R10] = (greg_t)r->r10, g[REG_R11] = (greg_t)r->r11;
    g[REG_R12] = (greg_t)r->r12, g[REG_R13] = (greg_t)r->r13, g[REG_R14] = (greg_t)r->r14;
    g[REG_R15] = (greg_t)r->r15, g[REG_RIP] = (greg_t)r->rip, g[REG_EFL] = (greg_t)r->rflags;
}

// A context saved by a signal: the interrupted instruction is not a return address, so the
// unwinder must not step back into the previous instruction for the first frame. The table walk
// serves when it gets past the first frame or the frame-pointer chain gets no further.
static u32 walk_ucontext(ucontext_t* uc, u64* out, u32 max) {
    if (max == 0 || uc->uc_mcontext.gregs[REG_RIP] == 0) return 0;
    u32 n = 0;
#if QV_HAVE_LIBUNWIND
    if (const Unwinder* u = unwinder()) {
        unw_cursor_t cursor;
        if (u->init_local2(&cursor, uc, UNW_INIT_SIGNAL_FRAME) == 0) n = unwind_cursor(u, &cursor, out, max);
        if (n > 1) return n;
    }
#endif
    OsRegisters regs;
    os_regs_from_ucontext(uc, &regs);
    i32 fp = os_stack_unwind(&regs, out, (i32)max);
    return fp > (i32)n ? (u32)fp : n;
}

u32 os_stack_walk_regs(const OsRegisters* regs, u64* out, u32 max) {
    if (!regs || !out) return 0;
    ucontext_t uc;
    regs_to_ucontext(regs, &uc);
    return walk_ucontext(&uc, out, max);
}

struct HereWalk {
    u64* out;
    u32 max;
    u32 count;
    u32 skip;
};

static _Unwind_Reason_Code here_step(struct _Unwind_Context* ctx, void* param) {
    HereWalk* w = (HereWalk*)param;
    u64 ip = (u64)_Unwind_GetIP(ctx);
    if (ip == 0) return _URC_END_OF_STACK;
    if (w->skip) {
        w->skip--;
        return _URC_NO_REASON;
    }
    w->out[w->count++] = ip;
    return w->count < w->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

__attribute__((noinline)) u32 os_stack_walk_here(u64* out, u32 max) {
    if (!out || max == 0) return 0;
#if QV_HAVE_LIBUNWIND
    if (const Unwinder* u = unwinder()) {
        unw_context_t uc;
        if (getcontext(&uc) == 0) {
            unw_cursor_t cursor;
            if (u->init_local(&cursor, &uc) == 0 && u->step(&cursor) > 0) {
                u32 n = unwind_cursor(u, &cursor, out, max);
                if (n > 0) return n;
            }
        }
    }
#endif
    // The compiler's unwinder: its first frame is this function, skipped.
    HereWalk w = {out, max, 0, 1};
    _Unwind_Backtrace(here_step, &w);
    return w.count;
}

// ---- Samples through the sampling signal ----
//
// One batch at a time: the sampler fills a request per thread (its target, state "asked") and
// signals every target; the threads answer in parallel, each on its own processor time, so a
// thread that waits for a processor delays the batch only by its own wait. Only the target's
// handler that finds its request "asked" may claim it ("writing"), so a handler that runs after
// the sampler gave up (and set the request back to idle) writes nothing. Signals still pending at
// a thread (it blocks them, or has not run yet) are remembered so that no second one is queued
// behind them; such an entry is dropped after a second, when the thread may be gone.

enum : u32 { SAMPLE_IDLE = 0, SAMPLE_ASKED = 1, SAMPLE_WRITING = 2, SAMPLE_DONE = 3 };

#define QV_SAMPLE_PENDING 256u

struct SampleRequest {
    u32 state;
    u32 target;
    OsThreadSample sample;
};

static SampleRequest g_requests[QV_OS_SAMPLE_BATCH];
static u32 g_request_count;  // requests the handler looks at
static u32 g_request_max;    // addresses a walk may write
static u32 g_answers;        // requests done in this batch; the sampler sleeps on it
static u32 g_request_busy;
static u32 g_pending_tid[QV_SAMPLE_PENDING];
static u64 g_pending_since[QV_SAMPLE_PENDING];
static int g_sample_signal;
static pthread_once_t g_sampling_once = PTHREAD_ONCE_INIT;
static i32 g_sampling_installed;

static void sample_handler(int, siginfo_t*, void* uc_) {
    int saved_errno = errno;
    u32 me = (u32)syscall(SYS_gettid);
    for (u32 i = 0; i < QV_SAMPLE_PENDING; i++) {
        u32 expected = me;
        __atomic_compare_exchange_n(&g_pending_tid[i], &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
    u32 count = __atomic_load_n(&g_request_count, __ATOMIC_ACQUIRE);
    for (u32 i = 0; i < count && i < QV_OS_SAMPLE_BATCH; i++) {
        SampleRequest* r = &g_requests[i];
        u32 asked = SAMPLE_ASKED;
        if (__atomic_load_n(&r->target, __ATOMIC_ACQUIRE) != me ||
            !__atomic_compare_exchange_n(&r->state, &asked, (u32)SAMPLE_WRITING, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_RELAXED))
            continue;
        r->sample.time_ns = os_now_ns();
        r->sample.depth = walk_ucontext((ucontext_t*)uc_, r->sample.addresses, g_request_max);
        __atomic_store_n(&r->state, (u32)SAMPLE_DONE, __ATOMIC_RELEASE);
        __atomic_fetch_add(&g_answers, 1u, __ATOMIC_ACQ_REL);
        os_wake_by_address_all(&g_answers);
        break;
    }
    errno = saved_errno;
}

static void sampling_install_once(void) {
#if QV_HAVE_LIBUNWIND
    unwinder();  // loaded here, never inside the handler
#endif
    // One above the crash path's capture signal.
    g_sample_signal = SIGRTMIN + 5;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = sample_handler;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls restart where the system allows it; the rest see EINTR, which the
    // platform layer's blocking calls handle.
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    g_sampling_installed = sigaction(g_sample_signal, &sa, nullptr) == 0;
}

i32 os_sampling_install(void) {
    pthread_once(&g_sampling_once, sampling_install_once);
    return g_sampling_installed;
}

// Remembers a signal sent to tid; false when one is still pending there. Only the sampler that
// holds the batch writes entries; handlers only clear their own.
static bool pending_claim(u32 tid) {
    u64 now = os_now_ns();
    i32 free_slot = -1;
    for (u32 i = 0; i < QV_SAMPLE_PENDING; i++) {
        u32 t = __atomic_load_n(&g_pending_tid[i], __ATOMIC_ACQUIRE);
        // Any entry older than a second goes, not only the asked thread's: a thread that ended
        // with its signal pending, or is no longer asked, would otherwise hold it for good, and
        // once every entry is held no thread is asked again.
        if (t != 0 && now - g_pending_since[i] >= 1000000000ull) {
            __atomic_store_n(&g_pending_tid[i], 0u, __ATOMIC_RELEASE);
            t = 0;
        }
        if (t == tid) return false;
        if (t == 0 && free_slot < 0) free_slot = (i32)i;
    }
    if (free_slot < 0) return false;
    g_pending_since[free_slot] = now;
    __atomic_store_n(&g_pending_tid[free_slot], tid, __ATOMIC_RELEASE);
    return true;
}

static void pending_drop(u32 tid) {
    for (u32 i = 0; i < QV_SAMPLE_PENDING; i++) {
        u32 expected = tid;
        __atomic_compare_exchange_n(&g_pending_tid[i], &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}

// Requests still "asked" or "writing".
static u32 batch_outstanding(u32 count) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        u32 state = __atomic_load_n(&g_requests[i].state, __ATOMIC_ACQUIRE);
        n += state == SAMPLE_ASKED || state == SAMPLE_WRITING;
    }
    return n;
}

u32 os_threads_sample(const u32* thread_ids, u32 count, OsThreadSample* out, u8* answered, u32 max, u64 timeout_us) {
    if (count > QV_OS_SAMPLE_BATCH) count = QV_OS_SAMPLE_BATCH;
    for (u32 i = 0; i < count; i++) answered[i] = 0;
    if (count == 0 || !os_sampling_install()) return 0;
    u32 idle = 0;
    if (!__atomic_compare_exchange_n(&g_request_busy, &idle, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return 0;
    g_request_max = max < QV_OS_SAMPLE_MAX_DEPTH ? max : QV_OS_SAMPLE_MAX_DEPTH;
    u32 me = os_thread_id();
    for (u32 i = 0; i < count; i++) {
        u32 tid = thread_ids[i];
        bool ask = tid != 0 && tid != me && pending_claim(tid);
        __atomic_store_n(&g_requests[i].target, ask ? tid : 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&g_requests[i].state, ask ? (u32)SAMPLE_ASKED : (u32)SAMPLE_IDLE, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&g_answers, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_request_count, count, __ATOMIC_RELEASE);
    pid_t pid = getpid();
    for (u32 i = 0; i < count; i++) {
        u32 tid = g_requests[i].target;
        if (!tid || syscall(SYS_tgkill, (long)pid, (long)tid, (long)g_sample_signal) == 0) continue;
        // Gone (or the signal queue is full): nothing will answer.
        pending_drop(tid);
        __atomic_store_n(&g_requests[i].state, (u32)SAMPLE_IDLE, __ATOMIC_RELEASE);
    }
    u64 start = os_now_ns();
    for (;;) {
        u32 answers = __atomic_load_n(&g_answers, __ATOMIC_ACQUIRE);
        if (batch_outstanding(count) == 0) break;
        u64 waited_us = (os_now_ns() - start) / 1000;
        if (waited_us >= timeout_us) {
            // Give up on the requests no handler claimed; a claimed one is being written and
            // ends soon.
            for (u32 i = 0; i < count; i++) {
                u32 asked = SAMPLE_ASKED;
                __atomic_compare_exchange_n(&g_requests[i].state, &asked, (u32)SAMPLE_IDLE, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED);
            }
            if (batch_outstanding(count) == 0) break;
            os_wait_on_address_timeout(&g_answers, (i32)answers, 1000);
            continue;
        }
        // Sleeps rather than spins: a target may need this very processor to answer.
        os_wait_on_address_timeout(&g_answers, (i32)answers, timeout_us - waited_us);
    }
    u32 taken = 0;
    for (u32 i = 0; i < count; i++) {
        SampleRequest* r = &g_requests[i];
        if (__atomic_load_n(&r->state, __ATOMIC_ACQUIRE) == SAMPLE_DONE) {
            out[i].time_ns = r->sample.time_ns;
            out[i].depth = r->sample.depth;
            memcpy(out[i].addresses, r->sample.addresses, sizeof(u64) * r->sample.depth);
            answered[i] = 1;
            taken++;
        }
        __atomic_store_n(&r->state, (u32)SAMPLE_IDLE, __ATOMIC_RELEASE);
        __atomic_store_n(&r->target, 0u, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&g_request_count, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_request_busy, 0u, __ATOMIC_RELEASE);
    return taken;
}

i32 os_thread_sample(u32 thread_id, OsThreadSample* out, u32 max, u64 timeout_us) {
    u8 answered = 0;
    return out && os_threads_sample(&thread_id, 1, out, &answered, max, timeout_us) == 1;
}

// ---- Scheduling ----

i32 os_thread_set_realtime(void) {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    // The lowest real-time priority already runs before every normal thread; higher ones would
    // compete with the kernel's own per-CPU threads while a short wait spins.
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// ---- Modules ----

struct ModuleWalk {
    OsModule* out;
    u32 capacity;
    u32 count;
};

static void module_name(const char* path, char* out) {
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/') name = p + 1;
    u32 n = 0;
    while (name[n] && n < QV_OS_MODULE_NAME_SIZE - 1) n++;
    memcpy(out, name, n);
    out[n] = 0;
}

// The descriptor of the GNU build-id note in the loaded note segments of an image; ids longer than
// QV_OS_BUILD_ID_MAX bytes are not taken.
static void module_build_id(const struct dl_phdr_info* info, OsModule* m) {
    m->build_id_length = 0;
    memset(m->build_id, 0, sizeof m->build_id);
    for (u32 i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_NOTE) continue;
        const u8* at = (const u8*)(uintptr_t)(info->dlpi_addr + ph->p_vaddr);
        u64 left = ph->p_memsz;
        while (left >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) nh;
            memcpy(&nh, at, sizeof nh);
            u64 name_size = ((u64)nh.n_namesz + 3) & ~3ull, desc_size = ((u64)nh.n_descsz + 3) & ~3ull;
            u64 size = sizeof nh + name_size + desc_size;
            if (size > left) break;
            const u8* name = at + sizeof nh;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && memcmp(name, "GNU", 4) == 0 && nh.n_descsz > 0 &&
                nh.n_descsz <= QV_OS_BUILD_ID_MAX) {
                memcpy(m->build_id, name + name_size, nh.n_descsz);
                m->build_id_length = nh.n_descsz;
                return;
            }
            at += size;
            left -= size;
        }
    }
}

static int module_step(struct dl_phdr_info* info, size_t, void* param) {
    ModuleWalk* w = (ModuleWalk*)param;
    u64 lo = ~0ull, hi = 0;
    for (u32 i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD) continue;
        u64 start = (u64)info->dlpi_addr + ph->p_vaddr;
        if (start < lo) lo = start;
        if (start + ph->p_memsz > hi) hi = start + ph->p_memsz;
    }
    if (hi == 0) return 0;
    if (w->count < w->capacity) {
        OsModule* m = &w->out[w->count];
        m->base = lo;
        m->end = hi;
        module_build_id(info, m);
        if (info->dlpi_name && info->dlpi_name[0]) {
            module_name(info->dlpi_name, m->name);
        } else {
            // The executable has no name in the linker's list.
            char exe[1024];
            ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            exe[n > 0 ? n : 0] = 0;
            module_name(exe, m->name);
        }
    }
    w->count++;
    return 0;
}

u32 os_module_list(OsModule* out, u32 capacity) {
    ModuleWalk w = {out, out ? capacity : 0, 0};
    dl_iterate_phdr(module_step, &w);
    return w.count;
}
