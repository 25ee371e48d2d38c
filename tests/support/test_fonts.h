// A test suite whose fonts are the tests' own (DejaVu, through tests/data/fonts/fonts.conf) with
// fontconfig's cache in a private folder, whatever the machine has installed, for the suite's
// whole run. Suites derive from it instead of ::testing::Test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_env.h"

struct PinnedFontsSuite : ::testing::Test {
    static inline TestEnv* fonts_env = nullptr;
    static void SetUpTestSuite() {
        static std::string cache = testing::TempDir() + "qv_fonts_" + std::to_string(getpid());
        fonts_env = new TestEnv();
        fonts_env->set("FONTCONFIG_FILE", QV_TEST_DATA "/fonts/fonts.conf");
        fonts_env->set("XDG_CACHE_HOME", cache.c_str());
    }
    static void TearDownTestSuite() {
        delete fonts_env;
        fonts_env = nullptr;
    }
};
