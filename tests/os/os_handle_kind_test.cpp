// Tests of telling what a handle names.
#include "os/os_handle_kind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "os/os_pipe.h"
#include "support/test_pipe.h"

struct HandleKindTest : TestPipeFixture {};

TEST_F(HandleKindTest, only_an_open_pipe_counts_as_a_pipe) {
    int file = open("/dev/null", O_WRONLY);
    ASSERT_GE(file, 0);
    u64 pipe_value = (u64)(uintptr_t)write_end;
    struct Case {
        u64 value;
        u32 is_pipe;
    };
    const Case cases[] = {
        {pipe_value, 1},
        {(u64)(uintptr_t)read_end, 1},
        {0, 0},                                        // the null handle
        {(u64)(uintptr_t)os_handle_from_fd(file), 0},  // a device
        {4000000, 0},                                  // nothing open there
        {(1ull << 32) + pipe_value, 0},                // would truncate onto the pipe's descriptor
        {(1ull << 31) + 1, 0},                         // past the largest descriptor
        {~0ull, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(os_handle_is_pipe(os_handle_from_value(c.value)), c.is_pipe) << c.value;
    close(file);
}
