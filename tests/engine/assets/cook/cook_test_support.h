// Shared by the cook tests: a temporary project folder (made fresh, entered as the current folder
// so the default "assets" and "cooked" trees resolve inside it, removed afterwards) and small file
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "os/os_file.h"
#include "os/os_folder.h"
#include "support/test_arena.h"

struct CookTempProject {
    std::string root;
    std::string saved_cwd;
    CookTempProject() {
        char tmpl[] = "/tmp/qv_cook_XXXXXX";
        root = mkdtemp(tmpl);
        char cwd[4096];
        saved_cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
        EXPECT_EQ(chdir(root.c_str()), 0);
    }
    ~CookTempProject() {
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        os_directory_remove(root.c_str(), 0);
    }
    CookTempProject(const CookTempProject&) = delete;
    CookTempProject& operator=(const CookTempProject&) = delete;
};

// Writes a file (relative to the current folder), making its folders.
inline void cook_test_write(const std::string& path, const std::string& bytes) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) os_directory_create(path.substr(0, slash).c_str());
    ASSERT_EQ(os_write_file(path.c_str(), bytes.data(), bytes.size()), 1u) << path;
}

inline std::string cook_test_read(const std::string& path) {
    TestArena a;
    OsFileData f = os_read_file(path.c_str(), a.get());
    return f.ok ? std::string((const char*)f.data, f.size) : std::string();
}

inline u64 cook_test_mtime(const std::string& path) {
    return os_file_info(path.c_str()).last_write_us;
}
