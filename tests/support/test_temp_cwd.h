// test_temp_cwd.h: a fresh folder under /tmp made the working directory for one test (each test
// runs in its own process under CTest, so it may own the working directory), and at the end the
// previous working directory back and the folder removed, also when the test ends without
// calling leave.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_temp_dir.h"

struct TestTempCwd {
    TestTempDir folder;
    std::string dir;      // the folder, while entered
    std::string old_dir;  // the working directory before

    ~TestTempCwd() { leave(); }

    // `prefix` names the folder: /tmp/<prefix>_XXXXXX.
    void enter(const char* prefix) {
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_TRUE(folder.make(prefix)) << prefix;
        dir = folder.path;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void leave() {
        if (dir.empty()) return;
        EXPECT_EQ(chdir(old_dir.c_str()), 0);
        folder.remove_tree();
        dir.clear();
    }
};
