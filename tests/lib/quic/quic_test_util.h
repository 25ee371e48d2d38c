// Helpers shared by the QUIC tests: running python3 (with the cryptography package) or the openssl
// command as black-box oracles, temporary files, hex.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_hex.h"
#include "support/test_temp_dir.h"

// Standard output of a shell command; *status gets its exit status.
inline std::string quic_test_run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A python3 program given on its standard input through a temporary file; its standard output.
inline std::string quic_test_python(const std::string& program, int* status = nullptr) {
    char path[] = "/tmp/qv-quic-py-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (write(fd, program.data(), program.size()) != (ssize_t)program.size()) {
        close(fd);
        return "";
    }
    close(fd);
    std::string out = quic_test_run(std::string("python3 -W ignore ") + path + " 2>&1", status);
    unlink(path);
    return out;
}

inline std::string quic_test_read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void quic_test_write_file(const std::string& path, const void* data, size_t n) {
    std::ofstream(path, std::ios::binary).write((const char*)data, (std::streamsize)n);
}

// A fresh folder, with its closing '/', removed with what the test left in it when the test
// process ends.
inline std::string quic_test_temp_dir() {
    static std::deque<TestTempDir> made;
    made.emplace_back("qv-quic");
    return made.back().path.empty() ? std::string() : made.back().path + "/";
}
