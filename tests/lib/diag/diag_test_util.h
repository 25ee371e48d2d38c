// Helpers the diagnostics tests share: an independent FNV-1a 64 and the output of a command.
#pragma once

#include <stdio.h>

#include <string>

#include "lib/base.h"

// FNV-1a 64 written out here, apart from the engine's.
inline u64 test_fnv1a64(const std::string& bytes) {
    u64 h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Everything a shell command writes to standard output; "" when it cannot start.
inline std::string test_command_output(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}
