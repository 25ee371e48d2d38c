// os_symbols.h: names for addresses of this process: the function (demangled), the module's file
// name and the source file and line, read from the loaded modules' symbol tables and their debug
// information on this machine (the module itself, or a separate debug file found by build id or
// debug link under the usual local folders; never over the network).
// Callers: the CPU profiler's symbolisation, once per processed capture.
// Threads: a session belongs to the thread that opened it; sessions on different threads are
// independent.
// Never: asks a debug-information server; keeps anything between sessions.
#pragma once

#include "lib/base.h"

struct OsSymbolSession;

// A session over the modules loaded now; null when the process's module list cannot be read.
OsSymbolSession* os_symbols_open(void);
// The name of the function holding addr, demangled, cut to capacity bytes (no terminator
// written); its length, 0 when no symbol holds addr.
u32 os_symbol_function(OsSymbolSession* session, u64 addr, char* out, u32 capacity);
// The file name (without folder) of the module holding addr; null when none. Valid until close.
const char* os_symbol_module(OsSymbolSession* session, u64 addr);
// The source file of the instruction at addr as the debug information names it, and its line;
// null (line 0) without line information. Valid until close.
const char* os_symbol_source(OsSymbolSession* session, u64 addr, u32* line);
// The GNU build id of the file the session reads the module holding addr from, at most capacity
// bytes of it into out; the bytes written, 0 when no module holds addr or its file has none.
u32 os_symbol_build_id(OsSymbolSession* session, u64 addr, u8* out, u32 capacity);
void os_symbols_close(OsSymbolSession* session);
