// Shared by the cook tests: a temporary project folder (made fresh, entered as the current folder
// so the default "assets" and "cooked" trees resolve inside it, removed afterwards) and small file
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/checksum.h"
#include "lib/image/image_png_write.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_process.h"
#include "os/os_thread.h"
#include "support/test_arena.h"
#include "support/test_temp_dir.h"

struct CookTempProject {
    TestTempDir folder{"qv_cook"};
    std::string root = folder.path;
    std::string saved_cwd;
    CookTempProject() {
        char cwd[4096];
        saved_cwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
        EXPECT_FALSE(root.empty());
        EXPECT_EQ(chdir(root.c_str()), 0);
    }
    ~CookTempProject() { EXPECT_EQ(chdir(saved_cwd.c_str()), 0); }
    CookTempProject(const CookTempProject&) = delete;
    CookTempProject& operator=(const CookTempProject&) = delete;
};

// Writes a file (relative to the current folder), making its folders.
inline void cook_test_write(const std::string& path, const std::string& bytes) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) os_directory_create(path.substr(0, slash).c_str());
    ASSERT_EQ(os_write_file(path.c_str(), bytes.data(), bytes.size()), 1u) << path;
}

// The temporary a write from this thread goes through on its way to `path`, for tests that block
// it or look for it.
inline std::string cook_test_temporary(const std::string& path) {
    return path + "." + std::to_string(os_process_id()) + "." + std::to_string(os_thread_id()) + ".tmp";
}

inline std::string cook_test_read(const std::string& path) {
    TestArena a;
    OsFileData f = os_read_file(path.c_str(), a.get());
    return f.ok ? std::string((const char*)f.data, f.size) : std::string();
}

inline u64 cook_test_mtime(const std::string& path) {
    return os_file_info(path.c_str()).last_write_us;
}

// A w x h PNG of opaque grey from the engine's writer; with an orientation, an eXIf chunk holding
// it is placed after IHDR.
inline std::string cook_test_png(u32 w, u32 h, u32 orientation = 0) {
    TestArena a;
    std::string pixels((size_t)w * h * 4, (char)0x80);
    std::string png(image_png_write_bound(w, h), '\0');
    png.resize(image_png_write((const u8*)pixels.data(), w, h, (u64)w * 4, 1, (u8*)png.data(), png.size(), a.get()));
    if (orientation) {
        std::string exif = std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19) + (char)orientation +
                           std::string("\0\0", 2);
        std::string body = "eXIf" + exif;
        u32 crc = crc32(0, body.data(), body.size());
        std::string chunk;
        for (u32 v : {(u32)exif.size()})
            for (int s = 24; s >= 0; s -= 8) chunk += (char)(v >> s);
        chunk += body;
        for (int s = 24; s >= 0; s -= 8) chunk += (char)(crc >> s);
        png.insert(33, chunk);
    }
    return png;
}

// The typed text of a texture naming an image source.
inline std::string cook_test_texture_text(const std::string& image, const char* format = "TEX_FORMAT_BC1") {
    return "type TextureBlobAsset\nversion 23\n---\nimage " + image + " u8\nformat " + format + "\nis_srgb true\n";
}
