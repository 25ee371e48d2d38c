// Symbol sessions over elfutils' libdwfl: the process's modules as /proc lists them, with debug
// information found on this machine only.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/checksum.h"
#include "os/internal/os_posix.h"
#include "os/os_symbols.h"

struct OsSymbolSession {
    Dwfl* dwfl;
};

// Whether an open file is the one a debug link names: the link holds the CRC-32 of its whole
// content. A debug file left from another build of the module would name its code wrongly.
static bool file_has_crc32(int fd, u32 crc) {
    u8 buffer[16384];
    u32 sum = 0;
    for (u64 at = 0;;) {
        int error = 0;
        u64 n = os_fd_pread_all(fd, buffer, sizeof buffer, at, &error);
        if (error) return false;
        sum = crc32(sum, buffer, n);
        at += n;
        if (n < sizeof buffer) return sum == crc;
    }
}

// Separate debug files on this machine: by build id under the debug folders, then by the
// module's debug link next to it, in its ".debug" folder or under /usr/lib/debug, taken only when
// its content has the link's CRC. The standard finder would also ask a debug-information server
// when the environment names one; this one never does.
static int find_debuginfo_local(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
                                const char* file_name, const char* debuglink_file, GElf_Word debuglink_crc,
                                char** debuginfo_file_name) {
    int fd = dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file_name, debuglink_file, debuglink_crc,
                                          debuginfo_file_name);
    if (fd >= 0 || !file_name || !debuglink_file || strchr(debuglink_file, '/')) return fd;
    const char* slash = strrchr(file_name, '/');
    int dir_len = slash ? (int)(slash - file_name) : 0;
    const char* patterns[] = {"%.*s/%s", "%.*s/.debug/%s", "/usr/lib/debug%.*s/%s"};
    for (const char* pattern : patterns) {
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, pattern, dir_len, file_name, debuglink_file);
        if (n <= 0 || n >= (int)sizeof path || strcmp(path, file_name) == 0) continue;
        fd = os_fd_open(path, O_RDONLY, 0);
        if (fd < 0) continue;
        if (!file_has_crc32(fd, debuglink_crc)) {
            os_fd_close(fd);
            continue;
        }
        *debuginfo_file_name = strdup(path);
        return fd;
    }
    return -1;
}

static char* g_debuginfo_path = nullptr;  // the default local folders
static const Dwfl_Callbacks g_callbacks = {dwfl_linux_proc_find_elf, find_debuginfo_local, nullptr, &g_debuginfo_path};

OsSymbolSession* os_symbols_open(void) {
    Dwfl* d = dwfl_begin(&g_callbacks);
    if (!d) return nullptr;
    if (dwfl_linux_proc_report(d, getpid()) != 0 || dwfl_report_end(d, nullptr, nullptr) != 0) {
        dwfl_end(d);
        return nullptr;
    }
    OsSymbolSession* s = (OsSymbolSession*)calloc(1, sizeof(OsSymbolSession));
    if (!s) {
        dwfl_end(d);
        return nullptr;
    }
    s->dwfl = d;
    return s;
}

u32 os_symbol_function(OsSymbolSession* s, u64 addr, char* out, u32 capacity) {
    if (!s) return 0;
    Dwfl_Module* mod = dwfl_addrmodule(s->dwfl, (Dwarf_Addr)addr);
    if (!mod) return 0;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, (GElf_Addr)addr, &offset, &sym, nullptr, nullptr, nullptr);
    if (!name || !*name) return 0;
    char* demangled = nullptr;
    if (name[0] == '_' && name[1] == 'Z') {
        int status = 0;
        demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        if (status != 0) demangled = nullptr;
    }
    const char* text = demangled ? demangled : name;
    u32 len = (u32)strnlen(text, capacity);
    memcpy(out, text, len);
    free(demangled);
    return len;
}

const char* os_symbol_module(OsSymbolSession* s, u64 addr) {
    if (!s) return nullptr;
    Dwfl_Module* mod = dwfl_addrmodule(s->dwfl, (Dwarf_Addr)addr);
    if (!mod) return nullptr;
    const char* name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!name) return nullptr;
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

const char* os_symbol_source(OsSymbolSession* s, u64 addr, u32* line) {
    *line = 0;
    if (!s) return nullptr;
    Dwfl_Module* mod = dwfl_addrmodule(s->dwfl, (Dwarf_Addr)addr);
    Dwfl_Line* l = mod ? dwfl_module_getsrc(mod, (Dwarf_Addr)addr) : nullptr;
    if (!l) return nullptr;
    int lineno = 0;
    const char* file = dwfl_lineinfo(l, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (!file || lineno <= 0) return nullptr;
    *line = (u32)lineno;
    return file;
}

u32 os_symbol_build_id(OsSymbolSession* s, u64 addr, u8* out, u32 capacity) {
    if (!s) return 0;
    Dwfl_Module* mod = dwfl_addrmodule(s->dwfl, (Dwarf_Addr)addr);
    if (!mod) return 0;
    // The id is known once the module's file has been opened.
    Dwarf_Addr bias = 0;
    if (!dwfl_module_getelf(mod, &bias)) return 0;
    const unsigned char* bits = nullptr;
    GElf_Addr at = 0;
    int n = dwfl_module_build_id(mod, &bits, &at);
    if (n <= 0) return 0;
    u32 len = (u32)n < capacity ? (u32)n : capacity;
    memcpy(out, bits, len);
    return len;
}

void os_symbols_close(OsSymbolSession* s) {
    if (!s) return;
    dwfl_end(s->dwfl);
    free(s);
}
