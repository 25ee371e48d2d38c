// The crash text: after the record, a readable report on standard error and in
// "crashes/crash_<yyyyMMdd_HHmmss>.txt" (numbered "_2", "_3", ... after another of that second)
// with the stack named by symbols and the registers.
// Runs in the fatal-signal handler once the record is written, so it may be less careful than the
// writer: it formats with the engine's formatter (no allocation) and reads symbol tables from the
// module files.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/fmt.h"
#include "os/os_crash.h"
#include "os/os_time.h"

static std::atomic<u32> g_filter_lock;
static char g_stack_text[QV_KB(64)];

void os_exception_filter_install(void) {}

const char* os_exception_name(i32 signal) {
    return os_crash_signal_name(signal);
}

i32 os_symbols_init(void) {
    return 1;
}

// Source lines come from the modules' debug information through elfutils, read from the files on
// disk; the session is made on first use and kept for the process.
static Dwfl* g_dwfl;
static u32 g_dwfl_tried;

static Dwfl* line_session(void) {
    if (g_dwfl_tried) return g_dwfl;
    g_dwfl_tried = 1;
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                             &debuginfo_path};
    Dwfl* d = dwfl_begin(&callbacks);
    if (!d) return nullptr;
    if (dwfl_linux_proc_report(d, getpid()) != 0 || dwfl_report_end(d, nullptr, nullptr) != 0) {
        dwfl_end(d);
        return nullptr;
    }
    g_dwfl = d;
    return d;
}

// The source file's base name and line of an address; false when there is no line information.
static bool source_line(u64 addr, const char** file, i32* line) {
    Dwfl* d = line_session();
    if (!d) return false;
    Dwfl_Line* l = dwfl_getsrc(d, (Dwarf_Addr)addr);
    if (!l) return false;
    int lineno = 0;
    const char* src = dwfl_lineinfo(l, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (!src || lineno <= 0) return false;
    const char* slash = strrchr(src, '/');
    *file = slash ? slash + 1 : src;
    *line = lineno;
    return true;
}

i32 os_crash_text_dir_create(void) {
    if (mkdir("crashes", 0755) != 0 && errno != EEXIST) return 0;
    struct stat st;
    return stat("crashes", &st) == 0 && S_ISDIR(st.st_mode);
}

static void write_all(int fd, const char* text, u64 len) {
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (u64)n;
    }
}

// The function symbol covering a file address in an ELF file's .symtab (else .dynsym): its name
// and the offset into it. The file is mapped read-only for the lookup.
static bool elf_symbol(const char* path, u64 file_addr, char* name, u64 name_cap, u64* offset) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool found = false;
    if (fstat(fd, &st) == 0 && st.st_size > (off_t)sizeof(Elf64_Ehdr)) {
        u64 size = (u64)st.st_size;
        const u8* base = (const u8*)mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (base != MAP_FAILED) {
            const Elf64_Ehdr* eh = (const Elf64_Ehdr*)base;
            bool ok = memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_shentsize == sizeof(Elf64_Shdr) &&
                      eh->e_shoff + (u64)eh->e_shnum * sizeof(Elf64_Shdr) <= size;
            const Elf64_Shdr* sh = ok ? (const Elf64_Shdr*)(base + eh->e_shoff) : nullptr;
            for (u32 pass = 0; ok && pass < 2 && !found; pass++) {
                u32 want = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
                for (u32 i = 0; i < eh->e_shnum && !found; i++) {
                    if (sh[i].sh_type != want || sh[i].sh_link >= eh->e_shnum) continue;
                    const Elf64_Shdr* strs = &sh[sh[i].sh_link];
                    if (sh[i].sh_offset + sh[i].sh_size > size || strs->sh_offset + strs->sh_size > size) continue;
                    const Elf64_Sym* syms = (const Elf64_Sym*)(base + sh[i].sh_offset);
                    u64 count = sh[i].sh_size / sizeof(Elf64_Sym);
                    const Elf64_Sym* best = nullptr;
                    for (u64 k = 0; k < count; k++) {
                        const Elf64_Sym* s = &syms[k];
                        if (ELF64_ST_TYPE(s->st_info) != STT_FUNC || s->st_value == 0 || s->st_value > file_addr)
                            continue;
                        if (s->st_size ? file_addr >= s->st_value + s->st_size : false) continue;
                        if (!best || s->st_value > best->st_value) best = s;
                    }
                    if (best && best->st_name < strs->sh_size) {
                        const char* n = (const char*)(base + strs->sh_offset + best->st_name);
                        u64 len = strnlen(n, strs->sh_size - best->st_name);
                        if (len >= name_cap) len = name_cap - 1;
                        memcpy(name, n, len);
                        name[len] = 0;
                        *offset = file_addr - best->st_value;
                        found = true;
                    }
                }
            }
            munmap((void*)base, size);
        }
    }
    close(fd);
    return found;
}

// The file address of a loaded address: the module's first loadable segment starts at its base.
static u64 file_address(const Dl_info* info, u64 addr) {
    const Elf64_Ehdr* eh = (const Elf64_Ehdr*)info->dli_fbase;
    const Elf64_Phdr* ph = (const Elf64_Phdr*)((const u8*)info->dli_fbase + eh->e_phoff);
    u64 first = 0;
    for (u32 i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type == PT_LOAD) {
            first = ph[i].p_vaddr & ~0xFFFull;
            break;
        }
    }
    return addr - (u64)(uintptr_t)info->dli_fbase + first;
}

u64 os_stack_trace_text(char* out, u64 capacity, const u64* addrs, i32 count, i32 first) {
    if (!out || capacity == 0) return 0;
    u64 n = fmt_buf(out, capacity, "\n===== STACK TRACE =====\n", FMT_ARGS());
    i32 symbols = os_symbols_init();
    for (i32 i = first; i < count && n + 1 < capacity; i++) {
        u64 addr = addrs[i];
        n += fmt_buf(out + n, capacity - n, "  [%] ", FMT_ARGS((i64)(i - first)));
        Dl_info info = {};
        // A return address points after its call: look up the byte before it so a call that ends
        // a function is still named by that function.
        u64 probe = i > 0 && addr > 0 ? addr - 1 : addr;
        bool known = dladdr((void*)(uintptr_t)probe, &info) && info.dli_fbase && info.dli_fname && info.dli_fname[0];
        if (!known) {
            n += fmt_buf(out + n, capacity - n, "0x%\n", FMT_ARGS(fmt_arg_hex(addr)));
            continue;
        }
        char exe[1024];
        const char* path = info.dli_fname;
        // The main program is named as it was started (possibly relative to a folder since left):
        // its file is /proc/self/exe.
        u64 main_header = getauxval(AT_PHDR) - sizeof(Elf64_Ehdr);
        if ((u64)(uintptr_t)info.dli_fbase == main_header || !strchr(path, '/')) {
            ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (len > 0) {
                exe[len] = 0;
                path = exe;
            }
        }
        const char* slash = strrchr(path, '/');
        const char* module = slash ? slash + 1 : path;
        u64 module_offset = addr - (u64)(uintptr_t)info.dli_fbase;
        char symbol[512];
        u64 displacement = 0;
        bool named = false;
        if (symbols) {
            if (info.dli_sname && info.dli_saddr) {
                u64 len = strnlen(info.dli_sname, sizeof symbol - 1);
                memcpy(symbol, info.dli_sname, len);
                symbol[len] = 0;
                displacement = addr - (u64)(uintptr_t)info.dli_saddr;
                named = true;
            } else {
                u64 file_probe = file_address(&info, probe);
                named = elf_symbol(path, file_probe, symbol, sizeof symbol, &displacement);
                displacement += addr - probe;
            }
        }
        if (named) {
            int status = -1;
            char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
            const char* shown = status == 0 && demangled ? demangled : symbol;
            n += fmt_buf(out + n, capacity - n, "%!%+0x%", FMT_ARGS(module, shown, fmt_arg_hex(displacement)));
            free(demangled);
            const char* file = nullptr;
            i32 line = 0;
            if (source_line(probe, &file, &line)) n += fmt_buf(out + n, capacity - n, " (%:%)", FMT_ARGS(file, line));
            n += fmt_buf(out + n, capacity - n, "\n", FMT_ARGS());
        } else {
            n += fmt_buf(out + n, capacity - n, "%+0x%\n", FMT_ARGS(module, fmt_arg_hex(module_offset)));
        }
    }
    n += fmt_buf(out + n, capacity - n, "=======================\n", FMT_ARGS());
    return n;
}

void os_exception_filter(const OsFaultInfo* fault) {
    // Threads that reach the report one after another write whole reports. The wait for the
    // lock sleeps whole milliseconds (os_sleep_us is safe in a handler): other signals arriving
    // meanwhile do not cut it short.
    u32 expected = 0;
    for (u32 i = 0; i < 2000 && !g_filter_lock.compare_exchange_strong(expected, 1); i++) {
        expected = 0;
        os_sleep_us(1000);
    }
    const OsRegisters* r = fault->regs;
    char report[1024];
    u64 len = fmt_buf(
        report, sizeof report, "\n===== FATAL EXCEPTION =====\nException: % (0x%)\nAddress: 0x%\n",
        FMT_ARGS(os_exception_name(fault->signal), fmt_arg_hex((u64)fault->signal), fmt_arg_hex(r ? r->rip : 0)));
    if (fault->signal == SIGSEGV && r) {
        // The page-fault error code: bit 4 an instruction fetch, bit 1 a write.
        const char* access = (r->fault_error & 16) ? "executing" : (r->fault_error & 2) ? "writing" : "reading";
        len += fmt_buf(report + len, sizeof report - len, "Access violation % address: 0x%\n",
                       FMT_ARGS(access, fmt_arg_hex(fault->fault_addr)));
    }
    write_all(2, report, len);

    int fd = -1;
    char file_name[64] = "";
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    FmtDateTime date = {(u32)local.tm_year + 1900, (u32)local.tm_mon + 1, (u32)local.tm_mday,
                        (u32)local.tm_hour,        (u32)local.tm_min,     (u32)local.tm_sec};
    if (os_crash_text_dir_create()) {
        // Another crash in the same second (a program that fails at start-up, run again at once)
        // already has the name: its text is kept and this one takes the next free number.
        fmt_buf(file_name, sizeof file_name, "%/crash_%.txt",
                FMT_ARGS("crashes", fmt_arg_date(date, "yyyyMMdd_HHmmss")));
        fd = open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        for (u32 n = 2; fd < 0 && errno == EEXIST && n <= 99; n++) {
            fmt_buf(file_name, sizeof file_name, "%/crash_%_%.txt",
                    FMT_ARGS("crashes", fmt_arg_date(date, "yyyyMMdd_HHmmss"), n));
            fd = open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        }
    }
    if (fd >= 0) {
        char stamp[128];
        u64 s = fmt_buf(stamp, sizeof stamp, "Crash dump generated at %\n",
                        FMT_ARGS(fmt_arg_date(date, "yyyy-MM-dd HH:mm:ss")));
        write_all(fd, stamp, s);
        write_all(fd, report, len);
    }
    i32 frames = fault->frame_count < QV_CRASH_TEXT_FRAMES ? fault->frame_count : QV_CRASH_TEXT_FRAMES;
    u64 stack_len = os_stack_trace_text(g_stack_text, sizeof g_stack_text, fault->frames, frames, 0);
    write_all(2, g_stack_text, stack_len);
    if (fd >= 0) {
        write_all(fd, g_stack_text, stack_len);
        if (r) {
            char regs[1024];
            u64 n = fmt_buf(regs, sizeof regs,
                            "\nRegisters:\nRAX=% RBX=% RCX=%\nRDX=% RSI=% RDI=%\nRIP=% RSP=% RBP=%\n"
                            "R8 =% R9 =% R10=%\nR11=% R12=% R13=%\nR14=% R15=%\n",
                            FMT_ARGS(fmt_arg_hex(r->rax), fmt_arg_hex(r->rbx), fmt_arg_hex(r->rcx), fmt_arg_hex(r->rdx),
                                     fmt_arg_hex(r->rsi), fmt_arg_hex(r->rdi), fmt_arg_hex(r->rip), fmt_arg_hex(r->rsp),
                                     fmt_arg_hex(r->rbp), fmt_arg_hex(r->r8), fmt_arg_hex(r->r9), fmt_arg_hex(r->r10),
                                     fmt_arg_hex(r->r11), fmt_arg_hex(r->r12), fmt_arg_hex(r->r13), fmt_arg_hex(r->r14),
                                     fmt_arg_hex(r->r15)));
            write_all(fd, regs, n);
        }
        close(fd);
        char saved[128];
        u64 n = fmt_buf(saved, sizeof saved, "\nCrash dump saved to: %\n", FMT_ARGS(file_name));
        write_all(2, saved, n);
    }
    const char* closing = "===========================\n";
    write_all(2, closing, strlen(closing));
    g_filter_lock.store(0);
}
