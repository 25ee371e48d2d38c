// The video tests' black-box checkers: a command's standard output (ffprobe, ffmpeg), whether
// ffprobe and ffmpeg are installed, and whether a path exists.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

inline std::string test_command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline bool test_have_ffmpeg() {
    return system("ffmpeg -version >/dev/null 2>&1") == 0 && system("ffprobe -version >/dev/null 2>&1") == 0;
}

inline bool test_path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
