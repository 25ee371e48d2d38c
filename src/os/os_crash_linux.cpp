// Crash records over Linux signals: the record writer, the fatal-signal handlers, stack walks by
// the unwinder's tables or the frame-pointer chain, the module list from the dynamic linker, and
// the capture of another thread through a real-time signal.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#include "lib/thread_context.h"
#include "os/os_cpu_level.h"
#include "os/os_crash.h"
#include "os/os_log.h"
#include "os/os_thread.h"
#include "os/os_time.h"

// ---- Crash state: static, written by this file only ----

struct CrashContextText {
    u32 length;
    char text[QV_CRASH_CONTEXT_SIZE];
};

static std::atomic<u32> g_armed;
static char g_folder[1024];
static char g_id[33];
static u32 g_record_sequence;
static char g_record_path[QV_CRASH_PATH_SIZE];
static char g_temp_path[QV_CRASH_PATH_SIZE];
static char g_last_path[QV_CRASH_PATH_SIZE];
static char g_exe_path[1024];
static CrashContextText g_context[2];
static std::atomic<u32> g_context_index;
static char g_error[1024];
static std::atomic<u64> g_owner;
static u64 g_frames[QV_CRASH_MAX_FRAMES];
static char g_tail[QV_LOG_TAIL_SIZE];
static struct sigaction g_previous[32];
static std::atomic<u32> g_signals_installed;
static int g_capture_signal;

struct CrashWriter {
    int fd;
    u32 fill;
    u32 failed;
    u8 buffer[4096];
};
static CrashWriter g_writer;

static const int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// ---- Small helpers that never allocate ----

static u32 cstr_len(const char* s, u32 max) {
    u32 n = 0;
    while (n < max && s[n]) n++;
    return n;
}

// Reads len bytes of this process's memory at addr; false when any byte is not readable.
static bool mem_read(void* dst, u64 addr, u64 len) {
    if (addr == 0) return false;
    struct iovec local = {dst, (size_t)len};
    struct iovec remote = {(void*)(uintptr_t)addr, (size_t)len};
    return syscall(SYS_process_vm_readv, (long)getpid(), &local, 1ul, &remote, 1ul, 0ul) == (long)len;
}

static void writer_flush(CrashWriter* w) {
    u32 done = 0;
    while (!w->failed && done < w->fill) {
        ssize_t n = write(w->fd, w->buffer + done, w->fill - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            w->failed = 1;
        else
            done += (u32)n;
    }
    w->fill = 0;
}

static void writer_bytes(CrashWriter* w, const void* data, u64 len) {
    const u8* p = (const u8*)data;
    while (len > 0) {
        if (w->fill == sizeof w->buffer) writer_flush(w);
        u32 room = (u32)sizeof w->buffer - w->fill;
        u32 n = len < room ? (u32)len : room;
        memcpy(w->buffer + w->fill, p, n);
        w->fill += n;
        p += n;
        len -= n;
    }
}

static void writer_text(CrashWriter* w, const char* s) {
    writer_bytes(w, s, cstr_len(s, 0xFFFFFFFFu));
}

// Text values: bytes 1 to 31 and 127 become blanks.
static void writer_clean(CrashWriter* w, const char* s, u32 max) {
    for (u32 i = 0; i < max && s[i]; i++) {
        char c = s[i];
        if ((u8)c < 32 || c == 127) c = ' ';
        writer_bytes(w, &c, 1);
    }
}

static void writer_u64(CrashWriter* w, u64 v) {
    char digits[20];
    u32 n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) writer_bytes(w, &digits[--n], 1);
}

static void writer_i64(CrashWriter* w, i64 v) {
    if (v < 0) {
        writer_bytes(w, "-", 1);
        writer_u64(w, (u64)0 - (u64)v);
    } else {
        writer_u64(w, (u64)v);
    }
}

static void writer_hex(CrashWriter* w, u64 v) {
    static const char hex[] = "0123456789abcdef";
    char digits[16];
    u32 n = 0;
    do {
        digits[n++] = hex[v & 15];
        v >>= 4;
    } while (v);
    writer_bytes(w, "0x", 2);
    while (n) writer_bytes(w, &digits[--n], 1);
}

static void writer_key(CrashWriter* w, const char* key) {
    writer_text(w, key);
    writer_bytes(w, " ", 1);
}

static void writer_nl(CrashWriter* w) {
    writer_bytes(w, "\n", 1);
}

// ---- Arming, id and paths ----

static bool random_fill(void* out, u32 len) {
    u8* p = (u8*)out;
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (u32)n;
    }
    return true;
}

static bool draw_id(char* out) {
    static const char hex[] = "0123456789abcdef";
    u8 bytes[16];
    if (!random_fill(bytes, sizeof bytes)) return false;
    for (u32 i = 0; i < 16; i++) {
        out[i * 2] = hex[bytes[i] >> 4];
        out[i * 2 + 1] = hex[bytes[i] & 15];
    }
    out[32] = 0;
    return true;
}

// Joins folder, "/" and name into out; false when it does not fit.
static bool join_path(char* out, const char* folder, const char* a, const char* b) {
    u32 f = cstr_len(folder, 4096), la = cstr_len(a, 4096), lb = cstr_len(b, 4096);
    if (f + 1 + la + lb + 1 > QV_CRASH_PATH_SIZE) return false;
    memcpy(out, folder, f);
    out[f] = '/';
    memcpy(out + f + 1, a, la);
    memcpy(out + f + 1 + la, b, lb);
    out[f + 1 + la + lb] = 0;
    return true;
}

static bool build_paths(void) {
    return join_path(g_record_path, g_folder, g_id, ".qvcrash") &&
           join_path(g_temp_path, g_folder, g_id, ".qvcrash.tmp") &&
           join_path(g_last_path, g_folder, "../last.qvcrash", "");
}

static bool make_dirs(const char* folder) {
    char path[1024];
    u32 n = cstr_len(folder, sizeof path);
    if (n == 0 || n >= sizeof path) return false;
    memcpy(path, folder, n + 1);
    for (u32 i = 1; i <= n; i++) {
        if (path[i] != '/' && path[i] != 0) continue;
        char saved = path[i];
        path[i] = 0;
        if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
        path[i] = saved;
    }
    struct stat st;
    return stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

i32 os_crash_arm(const char* folder) {
    if (g_armed.load(std::memory_order_acquire)) return 1;
    if (!folder) return 0;
    u32 len = cstr_len(folder, 1024);
    if (len == 0 || len > 1023) return 0;
    if (!make_dirs(folder)) return 0;
    if (!draw_id(g_id)) {
        g_id[0] = 0;
        return 0;
    }
    while (len > 1 && (folder[len - 1] == '/' || folder[len - 1] == '\\')) len--;
    memcpy(g_folder, folder, len);
    g_folder[len] = 0;
    if (!build_paths()) {
        g_id[0] = 0;
        return 0;
    }
    // readlink cuts silently: a result that fills the buffer may be a cut path, which would name
    // the wrong file in the record, so it is left empty instead.
    ssize_t n = readlink("/proc/self/exe", g_exe_path, sizeof g_exe_path - 1);
    g_exe_path[n > 0 && n < (ssize_t)sizeof g_exe_path - 1 ? n : 0] = 0;
    g_armed.store(1, std::memory_order_release);
    return 1;
}

const char* os_crash_id(void) {
    return g_id;
}

// After an explicit record the next one must not replace it: draw a new id (or, when the random
// source fails, number the next record after the first) and rebuild the paths.
static void rotate_id(void) {
    g_record_sequence++;
    char next[33];
    if (draw_id(next)) {
        memcpy(g_id, next, sizeof next);
    } else {
        static const char hex[] = "0123456789abcdef";
        u32 seq = g_record_sequence;
        for (u32 i = 0; i < 8; i++) g_id[31 - i] = hex[(seq >> (i * 4)) & 15];
    }
    build_paths();
}

u32 os_crash_set_context(const char* text, u32 length) {
    u32 next = g_context_index.load(std::memory_order_acquire) ^ 1u;
    CrashContextText* slot = &g_context[next];
    u32 keep = (!text || length == 0) ? 0 : (length > QV_CRASH_CONTEXT_SIZE ? QV_CRASH_CONTEXT_SIZE : length);
    if (keep) memcpy(slot->text, text, keep);
    slot->length = keep;
    g_context_index.store(next, std::memory_order_release);
    return keep;
}

void os_crash_set_error(const char* text) {
    u32 n = text ? cstr_len(text, sizeof g_error - 1) : 0;
    for (u32 i = 0; i < n; i++) g_error[i] = (u8)text[i] < 32 ? ' ' : text[i];
    g_error[n] = 0;
}

void os_crash_set_upload(const char* endpoint, const char* token) {
    (void)endpoint, (void)token;
}

// ---- Stack walks ----

i32 os_stack_unwind(const OsRegisters* regs, u64* out, i32 capacity) {
    if (!regs || !out || capacity <= 0) return 0;
    i32 n = 0;
    u64 ip = regs->rip, sp = regs->rsp, fp = regs->rbp;
    if (ip == 0) return 0;
    out[n++] = ip;
    while (n < capacity) {
        // A frame record is {saved frame pointer, return address}, above the stack pointer and
        // further up with every caller.
        if (fp < sp || (fp & 7) != 0) break;
        u64 record[2];
        if (!mem_read(record, fp, sizeof record)) break;
        u64 next_fp = record[0], ret = record[1];
        if (ret == 0) break;
        out[n++] = ret;
        if (next_fp <= fp) break;
        sp = fp + 16;
        fp = next_fp;
    }
    return n;
}

struct UnwindWalk {
    u64* out;
    i32 capacity;
    i32 count;
    u64 start_ip;  // frames before this one (the handler's own) are skipped
    i32 started;
};

static _Unwind_Reason_Code unwind_step(struct _Unwind_Context* ctx, void* param) {
    UnwindWalk* walk = (UnwindWalk*)param;
    int before = 0;
    u64 ip = (u64)_Unwind_GetIPInfo(ctx, &before);
    if (ip == 0) return _URC_END_OF_STACK;
    if (!walk->started) {
        if (ip != walk->start_ip) return _URC_NO_REASON;
        walk->started = 1;
    }
    walk->out[walk->count++] = ip;
    return walk->count < walk->capacity ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Inside a signal handler: the interrupted thread's frames by the unwinder's tables, which also
// pass through code built without frame pointers (the C library). Falls back to the frame-pointer
// chain when the unwinder does not reach the interrupted instruction.
static i32 walk_from_handler(const OsRegisters* regs, u64* out, i32 capacity) {
    UnwindWalk walk = {out, capacity, 0, regs->rip, 0};
    _Unwind_Backtrace(unwind_step, &walk);
    if (walk.started && walk.count > 1) return walk.count;
    return os_stack_unwind(regs, out, capacity);
}

// Frames of the calling thread above this function's caller.
static i32 walk_current(u64* out, i32 capacity, u64 caller_ip) {
    UnwindWalk walk = {out, capacity, 0, caller_ip, 0};
    _Unwind_Backtrace(unwind_step, &walk);
    return walk.count;
}

void os_regs_from_ucontext(const void* context, OsRegisters* r) {
    const greg_t* g = ((const ucontext_t*)context)->uc_mcontext.gregs;
    r->rax = (u64)g[REG_RAX];
    r->rbx = (u64)g[REG_RBX];
    r->rcx = (u64)g[REG_RCX];
    r->rdx = (u64)g[REG_RDX];
    r->rdi = (u64)g[REG_RDI];
    r->rsi = (u64)g[REG_RSI];
    r->rbp = (u64)g[REG_RBP];
    r->rsp = (u64)g[REG_RSP];
    r->r8 = (u64)g[REG_R8];
    r->r9 = (u64)g[REG_R9];
    r->r10 = (u64)g[REG_R10];
    r->r11 = (u64)g[REG_R11];
    r->r12 = (u64)g[REG_R12];
    r->r13 = (u64)g[REG_R13];
    r->r14 = (u64)g[REG_R14];
    r->r15 = (u64)g[REG_R15];
    r->rip = (u64)g[REG_RIP];
    r->rflags = (u64)g[REG_EFL] & 0xFFFFFFFFull;
    r->fault_error = (u64)g[REG_ERR];
}

// ---- Module list from the dynamic linker ----

// Writes one "module" line for the image whose ELF header is at base; false when base does not
// hold an ELF image.
static bool write_module(CrashWriter* w, u64 bias, u64 header, const char* name_override, u64 name_addr) {
    Elf64_Ehdr eh;
    if (!mem_read(&eh, header, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) return false;
    // Static, like every buffer of the writer: the handler may run on the small signal stack.
    static Elf64_Phdr ph[256];
    if (!mem_read(ph, header + eh.e_phoff, sizeof(Elf64_Phdr) * eh.e_phnum)) return false;
    u64 lo = ~0ull, hi = 0;
    for (u32 i = 0; i < eh.e_phnum; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        u64 start = ph[i].p_vaddr & ~0xFFFull;
        if (start < lo) lo = start;
        if (ph[i].p_vaddr + ph[i].p_memsz > hi) hi = ph[i].p_vaddr + ph[i].p_memsz;
    }
    if (hi <= lo) return false;
    writer_key(w, "module");
    writer_hex(w, bias + lo);
    writer_bytes(w, " ", 1);
    writer_hex(w, hi - lo);
    writer_bytes(w, " ", 1);
    // The GNU build-id note stands in for a debug id: its bytes as lowercase hex, "-" without one.
    bool found = false;
    for (u32 i = 0; i < eh.e_phnum && !found; i++) {
        if (ph[i].p_type != PT_NOTE) continue;
        u64 at = bias + ph[i].p_vaddr, end = at + ph[i].p_memsz;
        while (at + sizeof(Elf64_Nhdr) <= end) {
            Elf64_Nhdr nh;
            if (!mem_read(&nh, at, sizeof nh)) break;
            u64 name_at = at + sizeof nh;
            u64 desc_at = name_at + ((nh.n_namesz + 3u) & ~3u);
            char note_name[4];
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && mem_read(note_name, name_at, 4) &&
                memcmp(note_name, "GNU", 4) == 0 && nh.n_descsz > 0 && nh.n_descsz <= 64) {
                u8 id[64];
                if (mem_read(id, desc_at, nh.n_descsz)) {
                    static const char hex[] = "0123456789abcdef";
                    for (u32 k = 0; k < nh.n_descsz; k++) {
                        char two[2] = {hex[id[k] >> 4], hex[id[k] & 15]};
                        writer_bytes(w, two, 2);
                    }
                    found = true;
                }
                break;
            }
            at = desc_at + ((nh.n_descsz + 3u) & ~3u);
        }
    }
    if (!found) writer_bytes(w, "-", 1);
    writer_bytes(w, " ", 1);
    if (name_override) {
        writer_clean(w, name_override, 3071);
    } else {
        static char name[3072];
        u32 n = 0;
        while (n < sizeof name - 1 && mem_read(&name[n], name_addr + n, 1) && name[n]) n++;
        name[n] = 0;
        writer_clean(w, name, 3071);
    }
    writer_nl(w);
    return true;
}

static void write_modules(CrashWriter* w) {
    u64 vdso = getauxval(AT_SYSINFO_EHDR);
    u64 main_phdr = getauxval(AT_PHDR);
    struct r_debug* dbg = &_r_debug;
    u64 node = 0;
    if (!mem_read(&node, (u64)(uintptr_t)&dbg->r_map, sizeof node)) return;
    for (u32 i = 0; i < 2048 && node; i++) {
        struct link_map lm;
        if (!mem_read(&lm, node, sizeof lm)) break;
        char first = 0;
        bool named = lm.l_name && mem_read(&first, (u64)(uintptr_t)lm.l_name, 1) && first;
        if (i == 0 && !named) {
            // The main program is listed with an empty name; its ELF header lies just before its
            // program headers, and its path comes from /proc/self/exe.
            u64 header = main_phdr >= sizeof(Elf64_Ehdr) ? main_phdr - sizeof(Elf64_Ehdr) : lm.l_addr;
            write_module(w, lm.l_addr, header, g_exe_path, 0);
        } else if (vdso && (u64)lm.l_addr == vdso) {
            write_module(w, lm.l_addr, vdso, "[vdso]", 0);
        } else if (named) {
            write_module(w, lm.l_addr, lm.l_addr, nullptr, (u64)(uintptr_t)lm.l_name);
        }
        node = (u64)(uintptr_t)lm.l_next;
    }
}

// ---- The record ----

// Defined by the thread contexts once they record thread ids.
u64 lane_native_thread_id(u8 slot) __attribute__((weak));

i32 os_crash_lane_of_thread(u32 thread_id) {
    if (thread_id == 0 || !lane_native_thread_id) return -1;
    for (u32 slot = 0; slot < QV_MAX_LANES; slot++) {
        if (lane_native_thread_id((u8)slot) == thread_id) return (i32)slot;
    }
    return -1;
}

const char* os_crash_signal_name(i32 signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "SIGNAL";
    }
}

static const char* level_name_for_record(void) {
    i32 level = os_cpu_level_detect();
    return os_cpu_level_name(level);
}

// Writes the record with frames already walked. Returns 1 when the record file is in place.
static i32 write_record(u32 signal, const char* name, u64 fault_addr, const OsRegisters* regs, u32 thread_id, i32 lane,
                        const u64* frames, i32 frame_count) {
    if (!g_armed.load(std::memory_order_acquire)) return 0;
    CrashWriter* w = &g_writer;
    w->fd = open(g_temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w->fd < 0) return 0;
    w->fill = 0;
    w->failed = 0;
    u64 start = os_process_start_counter();
    u64 now = os_perf_counter();
    u64 uptime_ms = start && now > start ? (u64)((f64)(now - start) * os_perf_ns_per_tick() * 0.000001) : 0;

    writer_key(w, "qvcrash"), writer_u64(w, 1), writer_nl(w);
    writer_key(w, "id"), writer_text(w, g_id), writer_nl(w);
    writer_key(w, "time_ms"), writer_u64(w, os_unix_time_ms()), writer_nl(w);
    writer_key(w, "uptime_ms"), writer_u64(w, uptime_ms), writer_nl(w);
    writer_key(w, "platform"), writer_text(w, "linux"), writer_nl(w);
    writer_key(w, "arch"), writer_text(w, "x86_64"), writer_nl(w);
    writer_key(w, "cpu_level"), writer_text(w, level_name_for_record()), writer_nl(w);
    writer_key(w, "pid"), writer_u64(w, (u64)getpid()), writer_nl(w);
    writer_key(w, "exe"), writer_clean(w, g_exe_path, sizeof g_exe_path), writer_nl(w);
    writer_key(w, "log_file"), writer_clean(w, os_log_session_path(), 1023), writer_nl(w);
    const CrashContextText* ctx = &g_context[g_context_index.load(std::memory_order_acquire)];
    if (ctx->length) {
        writer_bytes(w, ctx->text, ctx->length);
        if (ctx->text[ctx->length - 1] != '\n') writer_nl(w);
    }
    if (g_error[0]) writer_key(w, "error"), writer_clean(w, g_error, sizeof g_error), writer_nl(w);
    writer_key(w, "thread"), writer_hex(w, thread_id), writer_nl(w);
    writer_text(w, "lane "), writer_i64(w, lane), writer_nl(w);
    writer_key(w, "signal"), writer_u64(w, signal), writer_nl(w);
    writer_key(w, "signal_name"), writer_clean(w, name ? name : "", 64), writer_nl(w);
    writer_key(w, "code"), writer_u64(w, 0), writer_nl(w);
    writer_key(w, "fault_addr"), writer_hex(w, fault_addr), writer_nl(w);
    if (regs) {
        static const char* const names[18] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",
                                              "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "rflags"};
        const u64* values = &regs->rax;
        for (u32 i = 0; i < 18; i++) {
            writer_key(w, "reg"), writer_key(w, names[i]), writer_hex(w, values[i]), writer_nl(w);
        }
    }
    for (i32 i = 0; i < frame_count; i++) writer_key(w, "frame"), writer_hex(w, frames[i]), writer_nl(w);
    write_modules(w);
    u32 tail = os_log_tail_copy(g_tail, sizeof g_tail);
    writer_key(w, "log_tail"), writer_u64(w, tail), writer_nl(w);
    writer_bytes(w, g_tail, tail);
    writer_nl(w);
    writer_text(w, "end\n");
    writer_flush(w);
    if (fsync(w->fd) != 0) w->failed = 1;
    close(w->fd);
    w->fd = -1;
    // Only a complete record is moved into place; a failed one stays behind as the ".tmp" file.
    if (w->failed) return 0;
    if (rename(g_temp_path, g_record_path) != 0) return 0;
    unlink(g_last_path);
    link(g_record_path, g_last_path);
    return 1;
}

i32 os_crash_record_write(u32 signal, const char* name, u64 fault_addr, const OsRegisters* regs, u32 thread_id,
                          i32 lane, u32* out_frame_count) {
    i32 n = regs ? os_stack_unwind(regs, g_frames, QV_CRASH_MAX_FRAMES) : 0;
    if (out_frame_count) *out_frame_count = (u32)n;
    return write_record(signal, name, fault_addr, regs, thread_id, lane, g_frames, n);
}

// Claims the owner word. 1: this thread writes; 0: this thread already owns it (a fault inside
// the writer, or the abort after a hung-lane record) and must not write again. Another owner
// makes this thread wait: an explicit record hands the word back when it is written, and this
// thread then writes its own; every other owner keeps it while the process ends, so the wait
// lasts for ever and the records never interleave. Each step sleeps a whole millisecond
// (os_sleep_us is safe in a handler).
static i32 claim_owner(u64 me) {
    for (;;) {
        u64 expected = 0;
        if (g_owner.compare_exchange_strong(expected, me)) return 1;
        if (expected == me) return 0;
        os_sleep_us(1000);
    }
}

static void capture_self(OsRegisters* regs) {
    // getcontext saves the registers a call keeps (and the stack and instruction pointers); the
    // others read 0 in the record rather than what the stack held.
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    getcontext(&uc);
    os_regs_from_ucontext(&uc, regs);
    regs->fault_error = 0;
}

__attribute__((noinline)) i32 os_crash_record_current(const char* cause, const char* message) {
    u32 me = os_thread_id();
    i32 claimed = claim_owner(me);
    if (!claimed) return 1;
    os_crash_set_error(message ? message : "");
    OsRegisters regs;
    capture_self(&regs);
    i32 n = walk_current(g_frames, QV_CRASH_MAX_FRAMES, (u64)(uintptr_t)__builtin_return_address(0));
    if (n == 0) n = os_stack_unwind(&regs, g_frames, QV_CRASH_MAX_FRAMES);
    i32 written = write_record(0, cause ? cause : "", 0, &regs, me, os_crash_lane_of_thread(me), g_frames, n);
    if (written) rotate_id();
    g_owner.store(0, std::memory_order_release);
    return written;
}

// ---- Capturing another thread ----

struct ThreadCapture {
    std::atomic<u32> target;  // thread id asked for
    std::atomic<u32> state;   // 0 asked, 1 captured, 2 released
    OsRegisters regs;
    u64 frames[QV_CRASH_MAX_FRAMES];
    i32 frame_count;
};
static ThreadCapture g_capture;
static std::atomic<u32> g_capture_busy;

static void capture_handler(int, siginfo_t*, void* uc_) {
    int saved_errno = errno;
    if (g_capture.target.load() == os_thread_id() && g_capture.state.load() == 0) {
        os_regs_from_ucontext(uc_, &g_capture.regs);
        g_capture.frame_count = walk_from_handler(&g_capture.regs, g_capture.frames, QV_CRASH_MAX_FRAMES);
        g_capture.state.store(1, std::memory_order_release);
        // Stay here, stack intact, until the writer is done (at most about two seconds). Each
        // step sleeps its whole millisecond: a profiler's sample signal does not shorten it.
        for (u32 i = 0; i < 2000 && g_capture.state.load(std::memory_order_acquire) == 1; i++) os_sleep_us(1000);
    }
    errno = saved_errno;
}

// Signals the thread and waits up to half a second for its handler to report.
static bool capture_begin(u32 thread_id) {
    if (thread_id == 0 || thread_id == os_thread_id() || !g_capture_signal) return false;
    u32 expected = 0;
    if (!g_capture_busy.compare_exchange_strong(expected, 1)) return false;
    g_capture.state.store(0);
    g_capture.target.store(thread_id);
    if (syscall(SYS_tgkill, (long)getpid(), (long)thread_id, (long)g_capture_signal) != 0) {
        g_capture.target.store(0);
        g_capture_busy.store(0);
        return false;
    }
    for (u32 i = 0; i < 500 && g_capture.state.load(std::memory_order_acquire) != 1; i++) os_sleep_us(1000);
    if (g_capture.state.load(std::memory_order_acquire) == 1) return true;
    // Too late: a handler that still arrives must not wait for a writer that gave up.
    g_capture.target.store(0);
    g_capture.state.store(2);
    g_capture_busy.store(0);
    return false;
}

static void capture_end(void) {
    g_capture.target.store(0);
    g_capture.state.store(2, std::memory_order_release);
    g_capture_busy.store(0);
}

i32 os_thread_stack_capture(u32 thread_id, u64* out, i32 capacity) {
    if (!out || capacity <= 0 || !capture_begin(thread_id)) return 0;
    i32 n = g_capture.frame_count < capacity ? g_capture.frame_count : capacity;
    memcpy(out, g_capture.frames, sizeof(u64) * (u64)n);
    capture_end();
    return n;
}

void os_crash_record_thread(u32 thread_id) {
    u32 me = os_thread_id();
    if (!claim_owner(me)) return;
    if (capture_begin(thread_id)) {
        write_record(SIGABRT, "LANE_WATCHDOG", 0, &g_capture.regs, thread_id, os_crash_lane_of_thread(thread_id),
                     g_capture.frames, g_capture.frame_count);
        capture_end();
    } else {
        OsRegisters regs;
        capture_self(&regs);
        i32 n = walk_current(g_frames, QV_CRASH_MAX_FRAMES, (u64)(uintptr_t)__builtin_return_address(0));
        write_record(SIGABRT, "LANE_WATCHDOG", 0, &regs, me, os_crash_lane_of_thread(me), g_frames, n);
    }
}

void os_crash_hung_thread(u32 thread_id) {
    os_crash_record_thread(thread_id);
    abort();
}

// ---- Fatal-signal handler ----

static void chain_previous(int sig, siginfo_t* info, void* uc) {
    if (sig <= 0 || sig >= 32) return;
    const struct sigaction* prev = &g_previous[sig];
    if (prev->sa_flags & SA_SIGINFO) {
        if (prev->sa_sigaction) prev->sa_sigaction(sig, info, uc);
    } else if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN && prev->sa_handler) {
        prev->sa_handler(sig);
    }
}

// The crash text reads debug information and needs more stack than the 64 KiB signal stack
// holds: it runs on a static stack of its own (one writer at a time, by the owner word).
alignas(64) static u8 g_text_stack[QV_MB(1)];
static ucontext_t g_text_context, g_text_return;
static const OsFaultInfo* g_text_fault;

static void crash_text_entry(void) {
    os_exception_filter(g_text_fault);
}

static void crash_text_on_own_stack(const OsFaultInfo* fault) {
    g_text_fault = fault;
    if (getcontext(&g_text_context) != 0) {
        os_exception_filter(fault);
        return;
    }
    g_text_context.uc_stack.ss_sp = g_text_stack;
    g_text_context.uc_stack.ss_size = sizeof g_text_stack;
    g_text_context.uc_link = &g_text_return;
    makecontext(&g_text_context, crash_text_entry, 0);
    swapcontext(&g_text_return, &g_text_context);
}

// The fatal signal the owning thread is reporting, 0 when none. A second fatal signal on that
// thread (a fault in the crash text or in a chained handler) and the alarm that ends a blocked
// crash text both end the process with this one, so the parent sees the crash that happened.
static std::atomic<int> g_reported_signal;

static void end_with_reported_signal(void) {
    int first = g_reported_signal.load();
    if (first <= 0) return;
    signal(first, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, first);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(first);
}

static void crash_alarm_handler(int) {
    end_with_reported_signal();
    signal(SIGALRM, SIG_DFL);
    raise(SIGALRM);
}

static void fatal_handler(int sig, siginfo_t* info, void* uc_) {
    ucontext_t* uc = (ucontext_t*)uc_;
    OsRegisters regs;
    os_regs_from_ucontext(uc, &regs);
    u32 me = os_thread_id();
    u64 fault = 0;
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)
        fault = (u64)(uintptr_t)info->si_addr;
    else if (sig == SIGTRAP)
        fault = regs.rip;
    if (!claim_owner(me)) {
        end_with_reported_signal();
    } else {
        g_reported_signal.store(sig);
        i32 n = walk_from_handler(&regs, g_frames, QV_CRASH_MAX_FRAMES);
        write_record((u32)sig, os_crash_signal_name(sig), fault, &regs, me, os_crash_lane_of_thread(me), g_frames, n);
        // The crash text looks up symbols through the loader and may allocate; should a lock held
        // by the faulting code block it, the alarm still ends the process: unblocked here, so it
        // arrives even where the program blocks it on every thread to wait for it.
        signal(SIGALRM, crash_alarm_handler);
        sigset_t alarm_set;
        sigemptyset(&alarm_set);
        sigaddset(&alarm_set, SIGALRM);
        pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);
        alarm(10);
        OsFaultInfo fi = {sig, info ? info->si_code : 0, fault, &regs, g_frames, n};
        crash_text_on_own_stack(&fi);
    }
    chain_previous(sig, info, uc_);
    // The default action ends the process with this signal: on return for a faulting
    // instruction, at once for a raised one.
    signal(sig, SIG_DFL);
    raise(sig);
}

void os_crash_signal_install(void) {
    if (!os_process_start_counter()) os_process_start_mark();
    os_thread_stack_guarantee();
    if (g_signals_installed.exchange(1)) return;
    struct sigaction sa = {};
    sa.sa_sigaction = fatal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_fatal_signals) sigaction(sig, &sa, &g_previous[sig]);
    // A real-time signal above the C library's own holds a thread for capture.
    g_capture_signal = SIGRTMIN + 4;
    struct sigaction cap = {};
    cap.sa_sigaction = capture_handler;
    cap.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&cap.sa_mask);
    sigaction(g_capture_signal, &cap, nullptr);
}
