// test_temp_cwd.h: a fresh folder under /tmp made the working directory for one test (each test
// runs in its own process under CTest, so it may own the working directory), and at the end the
// previous working directory back and the folder removed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct TestTempCwd {
    std::string dir;      // the folder, while entered
    std::string old_dir;  // the working directory before
    // `prefix` names the folder: /tmp/<prefix>_XXXXXX.
    void enter(const char* prefix) {
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf) ? buf : "/";
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        const char* made = mkdtemp(tmpl.data());
        ASSERT_NE(made, nullptr) << tmpl;
        dir = made;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void leave() {
        if (dir.empty()) return;
        EXPECT_EQ(chdir(old_dir.c_str()), 0);
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
        dir.clear();
    }
};
