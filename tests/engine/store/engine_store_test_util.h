// The installer tests' shared pieces: the store's record types registered once, a temporary
// install root, small file helpers, and the log lines of one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/store/engine_store.h"
#include "lib/data/reflect.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "store_test_util.h"

// The type table takes one registration per process, before it is closed.
inline void store_register_types() {
    static bool done = [] {
        u32 count = 0;
        const TypeDesc* const* types = engine_store_type_descs(&count);
        type_table_register(types, count);
        type_table_finalize();
        return true;
    }();
    (void)done;
}

inline void store_write(const std::string& path, const std::string& bytes) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) os_directory_create(path.substr(0, slash).c_str());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string store_read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool store_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string store_manifest_text(const std::string& version, const std::string& mode = "",
                                       const std::string& platform = "linux") {
    return "type QvSdkManifest\nversion 1\n---\nversion " + version + "\ngit_sha abc123\nbuilt_at 2026-12-01\n" +
           "platform " + platform + "\n" + (mode.empty() ? "" : "mode " + mode + "\n");
}

// A receipt listing files (and prune folders); installed_bytes is left out when 0.
inline std::string store_receipt_text(const std::string& name, const std::vector<std::string>& files,
                                      const std::vector<std::string>& prune = {}, u64 installed = 0) {
    std::string t = "type QvComponentReceipt\nversion 1\n---\nname " + name + "\nversion 1.2\ngit_sha abc\n";
    auto list = [&](const char* field, const std::vector<std::string>& items) {
        if (items.empty()) return;
        t += std::string(field) + " " + std::to_string(items.size());
        for (const std::string& f : items) t += " \"" + f + "\"";
        t += "\n";
    };
    list("files", files);
    list("prune_dirs", prune);
    if (installed) t += "installed_bytes " + std::to_string(installed) + "\n";
    return t;
}

// A fresh install root under /tmp, removed with the test.
struct StoreRoot {
    std::string path;
    StoreRoot() {
        store_register_types();
        char t[] = "/tmp/qv-store-root-XXXXXX";
        EXPECT_NE(mkdtemp(t), nullptr);
        path = t;
    }
    ~StoreRoot() { os_directory_remove(path.c_str(), 0); }
    std::string at(const std::string& rel) const { return path + "/" + rel; }
    // Entries of the trash folder.
    std::vector<std::string> trash() const {
        std::vector<std::string> out;
        TestArena a;
        OsPathList d = os_list_dirs(at(".trash").c_str(), a.get());
        for (u32 i = 0; i < d.count; i++) out.push_back(d.paths[i]);
        OsPathList f = os_list_files(at(".trash").c_str(), "", a.get());
        for (u32 i = 0; i < f.count; i++) out.push_back(f.paths[i]);
        return out;
    }
};

inline bool store_logged(const TestLogCapture& log, const std::string& text) {
    for (const TestLogCapture::Line& l : log.lines)
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}
