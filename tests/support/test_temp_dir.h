// test_temp_dir.h: a fresh folder <prefix>_XXXXXX owned by one test, removed with everything in
// it when the guard ends, also when the test fails part way (what a test leaves under /tmp stays
// there for every later run). The test programs' main makes one folder a process and
// names it in QV_TEST_TEMP_ROOT; these folders are made in it, and it goes when the process ends.
// A death test's child re-runs its test in a new process that inherits the variable, so what the
// child makes before it dies goes with its parent's folder.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

struct TestTempDir {
    std::string path;  // the folder, without a closing '/'; empty when none is held

    TestTempDir() = default;
    // `prefix` names the folder: <root>/<prefix>_XXXXXX, the root being $QV_TEST_TEMP_ROOT, else
    // $TMPDIR, else /tmp; path stays empty when it cannot be made.
    explicit TestTempDir(const char* prefix) { make(prefix); }
    TestTempDir(const TestTempDir&) = delete;
    TestTempDir& operator=(const TestTempDir&) = delete;
    ~TestTempDir() { remove_tree(); }

    // Makes a new folder (removing the one held); false when it cannot be made.
    bool make(const char* prefix) {
        remove_tree();
        const char* root = getenv("QV_TEST_TEMP_ROOT");
        if (!(root && root[0])) root = getenv("TMPDIR");
        std::string tmpl = std::string(root && root[0] ? root : "/tmp") + "/" + prefix + "_XXXXXX";
        if (!mkdtemp(tmpl.data())) return false;
        path = tmpl;
        return true;
    }

    // Removes the folder and everything in it, without following links out of it; an entry that
    // cannot be removed is passed over.
    void remove_tree() {
        if (path.empty()) return;
        auto remove_entry = [](const char* name, const struct stat*, int, struct FTW*) {
            remove(name);
            return 0;
        };
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        path.clear();
    }

    const char* c_str() const { return path.c_str(); }
    // A path inside the folder.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};
