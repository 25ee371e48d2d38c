// Hardware counters of the calling thread through perf_event_open: one counting group per
// thread, user space only, read with its enabled and running times.
#include <errno.h>
#include <linux/perf_event.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os/os_hw_counters.h"

// Each requested kind becomes a perf_event_attr and is opened through perf_event_open; the first
// descriptor leads the group and the later ones join it. One read of the leader returns the values
// of the whole group with both times. Opening comes first, since it sets the descriptors and the
// count that reading and closing go by.
static const char* const k_counter_names[QV_OS_HW_COUNTER_KINDS] = {"cpu-cycles", "instructions", "branches",
                                                                    "branch-misses", "L1-dcache-load-misses"};

const char* os_hw_counter_name(u32 kind) {
    // The kind indexes the table directly, so the table's order must follow OsHwCounterKind.
    return kind < QV_OS_HW_COUNTER_KINDS ? k_counter_names[kind] : "";
}

const char* os_hw_counter_error_text(i32 error) {
    const char* text = strerrordesc_np(error);
    return text ? text : "unknown error";
}

static void counter_attr(u32 kind, bool leader, perf_event_attr* attr) {
    // The kernel refuses set reserved bits, so everything starts at zero; `disabled` staying 0
    // also makes an event count from its opening.
    memset(attr, 0, sizeof *attr);
    attr->size = sizeof *attr;
    switch (kind) {
        case OS_HW_COUNTER_CYCLES:
            attr->type = PERF_TYPE_HARDWARE, attr->config = PERF_COUNT_HW_CPU_CYCLES;
            break;
        case OS_HW_COUNTER_INSTRUCTIONS:
            attr->type = PERF_TYPE_HARDWARE, attr->config = PERF_COUNT_HW_INSTRUCTIONS;
            break;
        case OS_HW_COUNTER_BRANCHES:
            attr->type = PERF_TYPE_HARDWARE, attr->config = PERF_COUNT_HW_BRANCH_INSTRUCTIONS;
            break;
        case OS_HW_COUNTER_BRANCH_MISSES:
            attr->type = PERF_TYPE_HARDWARE, attr->config = PERF_COUNT_HW_BRANCH_MISSES;
            break;
        default:
            attr->type = PERF_TYPE_HW_CACHE;
            // Cache id in the low byte, operation from bit 8, result from bit 16: L1D (0), read
            // (0), miss (1) give 0x10000.
            attr->config =
                PERF_COUNT_HW_CACHE_L1D | (PERF_COUNT_HW_CACHE_OP_READ << 8) | (PERF_COUNT_HW_CACHE_RESULT_MISS << 16);
            break;
    }
    attr->exclude_kernel = 1;
    attr->exclude_hv = 1;
    // Reads go through the leader alone, so its format decides the buffer's layout.
    if (leader) attr->read_format = PERF_FORMAT_GROUP | PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
}

static int counter_open(perf_event_attr* attr, int group_fd) {
    // This thread, any processor.
    return (int)syscall(SYS_perf_event_open, attr, 0, -1, group_fd, PERF_FLAG_FD_CLOEXEC);
}

i32 os_hw_counter_probe(u32 kind) {
    if (kind >= QV_OS_HW_COUNTER_KINDS) return EINVAL;
    perf_event_attr attr;
    counter_attr(kind, true, &attr);
    int fd = counter_open(&attr, -1);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

i32 os_hw_counter_group_open(OsHwCounterGroup* group, const u32* kinds, u32 count) {
    // Done before the count is checked, so a refused open still leaves a group that can be closed.
    for (u32 i = 0; i < QV_OS_HW_COUNTER_KINDS; i++) group->fds[i] = -1;
    group->count = 0;
    if (count == 0 || count > QV_OS_HW_COUNTER_KINDS) return EINVAL;
    for (u32 i = 0; i < count; i++) {
        perf_event_attr attr;
        counter_attr(kinds[i], i == 0, &attr);
        int fd = counter_open(&attr, i == 0 ? -1 : group->fds[0]);
        if (fd < 0) {
            // Saved first, as the closes below may overwrite errno.
            i32 error = errno;
            os_hw_counter_group_close(group);
            return error;
        }
        group->fds[i] = fd;
        // Grows with each success: if the third open fails, count is 2 and the close covers
        // exactly those two.
        group->count = i + 1;
    }
    return 0;
}

i32 os_hw_counter_group_read(const OsHwCounterGroup* group, u64* values, u64* enabled_ns, u64* running_ns) {
    if (group->count == 0) return 0;
    // {nr, time_enabled, time_running, value per member}
    u64 buffer[3 + QV_OS_HW_COUNTER_KINDS];
    ssize_t n;
    do n = read(group->fds[0], buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    // Two counters need 5 words, 40 bytes; on a shorter read the outputs stay untouched.
    if (n < (ssize_t)(sizeof(u64) * (3 + group->count)) || buffer[0] != group->count) return 0;
    *enabled_ns = buffer[1];
    *running_ns = buffer[2];
    memcpy(values, buffer + 3, sizeof(u64) * group->count);
    return 1;
}

void os_hw_counter_group_close(OsHwCounterGroup* group) {
    // Members go before their leader; with count 0 the loop does nothing, so closing twice is
    // harmless.
    for (u32 i = group->count; i-- > 0;) {
        if (group->fds[i] >= 0) close(group->fds[i]);
        group->fds[i] = -1;
    }
    group->count = 0;
}
