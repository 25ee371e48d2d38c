// A test suite whose fonts are the tests' own (DejaVu, through tests/data/fonts/fonts.conf) with
// fontconfig's cache in a private folder, whatever the machine has installed, for the suite's
// whole run. Suites derive from it instead of ::testing::Test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/base.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

// DejaVu Sans as Debian installs it (fonts-dejavu-core), for tests that load a face by path.
inline const char* const TEST_DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A whole file's bytes; empty when it cannot be read.
inline std::vector<u8> test_file_bytes(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct PinnedFontsSuite : ::testing::Test {
    static inline TestEnv* fonts_env = nullptr;
    static void SetUpTestSuite() {
        // One folder for the process, shared by its suites (fontconfig keeps the cache folder it
        // first loaded under), removed at exit.
        static TestTempDir cache("qv_fonts");
        fonts_env = new TestEnv();
        fonts_env->set("FONTCONFIG_FILE", QV_TEST_DATA "/fonts/fonts.conf");
        fonts_env->set("XDG_CACHE_HOME", cache.c_str());
    }
    static void TearDownTestSuite() {
        delete fonts_env;
        fonts_env = nullptr;
    }
};
