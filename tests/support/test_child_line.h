// A helper program started for a test that announces itself with one line on standard output
// (the development host, the fake account service): starts it with its output captured, reads
// that first line, and fetches the helper's control pages.
#pragma once

#include <string>

#include "lib/memory.h"
#include "os/os_http.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_time.h"

// 1 with the process running and its first line (with the line feed) in *line; 0 when it did not
// start. The pipe never blocks, so it is polled until the line is whole or the program ends.
inline bool test_child_first_line(const std::string& command, OsProcess* process, std::string* line) {
    OsProcessDesc desc = {};
    desc.command_line = command.c_str();
    desc.capture = 1;
    desc.job = 1;
    *process = os_process_start_ex(&desc);
    if (!process->pid) return false;
    u32 ended = 0;
    while (!ended && line->find('\n') == std::string::npos) {
        char buf[512];
        u32 n = os_pipe_read_ex(os_process_stdout(process), buf, sizeof buf, &ended);
        line->append(buf, n);
        if (!n) os_sleep_us(2000);
    }
    return true;
}

// The body of a blocking GET ("" when there is none) and its status.
inline std::string test_child_fetch(const std::string& url, i32* status) {
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator a;
    arena_allocator(&a, arena);
    OsFileData body = os_http_fetch(url.c_str(), &a, status);
    std::string out = body.ok ? std::string((const char*)body.data, body.size) : "";
    arena_destroy(arena);
    return out;
}
