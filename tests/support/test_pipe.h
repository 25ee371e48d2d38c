// A fixture holding one fresh pipe of the platform layer, closed after each test.
#pragma once

#include <gtest/gtest.h>

#include "os/os_pipe.h"

struct TestPipeFixture : ::testing::Test {
    OsHandle read_end = nullptr, write_end = nullptr;
    void SetUp() override {
        u64 child_value;
        ASSERT_EQ(os_pipe_create(&read_end, &write_end, &child_value), 1u);
    }
    void TearDown() override {
        os_pipe_close(&read_end);
        os_pipe_close(&write_end);
    }
};
