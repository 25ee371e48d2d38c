// Helpers the diagnostics tests share: an independent FNV-1a 64, the output of a command, the upload
// token, String conversions, and writing a file and ageing it.
#pragma once

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/base.h"
#include "lib/string_builder.h"
#include "os/os_file.h"
#include "os/os_time.h"

// The upload tests' bearer token (64 hex digits, as the service issues them).
inline const char TOKEN[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A slice over the caller's bytes (a literal or a string that outlives its use), and a copy back.
inline String text_of(const std::string& s) {
    return string_make(s.data(), (u32)s.size());
}
inline String text_of(const char* s) {
    return string_make(s, (u32)strlen(s));
}
inline std::string str(String s) {
    return std::string(s.value, s.len);
}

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

// The bytes as the whole file at p.
inline void write_all(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Sets p's modification time age_ms before now.
inline void set_age(const std::filesystem::path& p, u64 age_ms) {
    os_set_file_time(p.c_str(), (os_unix_time_ms() - age_ms) * 1000);
}
