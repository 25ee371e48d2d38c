// A program with known hot functions that the profiler's tests sample as a child process: a worker
// thread spends about three quarters of its time in profile_child_hot and a quarter in
// profile_child_warm, inside zones, while a capture runs for the given milliseconds at the given
// rate. The capture blob goes to the given path; standard output tells each function's address
// range ("name start end" in hex), so the test can check where the samples fell. With a report
// path (and a trace path) it also processes the capture itself, with its own symbols, and writes
// the text report (and the trace).
// Usage: qv_profile_child BLOB_PATH RATE_HZ MILLISECONDS [REPORT_PATH [TRACE_PATH]]
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "lib/memory.h"
#include "lib/profiler/profile_report.h"
#include "lib/profiler/profile_trace.h"
#include "lib/profiler/profiler_capture.h"
#include "lib/profiler/profiler_sampler.h"
#include "lib/profiler/profiler_zones.h"
#include "os/os_file.h"
#include "os/os_time.h"

static std::atomic<int> g_stop{0};
static std::atomic<int> g_ready{0};
static volatile u64 g_sink;

extern "C" __attribute__((noinline)) u64 profile_child_hot(u64 rounds) {
    u64 x = 0x9E3779B97F4A7C15ull;
    for (u64 i = 0; i < rounds; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        __asm__ volatile("" : "+r"(x));
    }
    return x;
}

extern "C" __attribute__((noinline)) u64 profile_child_warm(u64 rounds) {
    u64 x = 0xD1B54A32D192ED03ull;
    for (u64 i = 0; i < rounds; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        __asm__ volatile("" : "+r"(x));
    }
    return x;
}

static void worker(void) {
    profiler_register_thread(1);
    g_ready = 1;
    while (!g_stop.load(std::memory_order_relaxed)) {
        ProfilerZone zone;
        profiler_zone_begin(&zone, "hot");
        g_sink = profile_child_hot(300000);
        profiler_zone_end(&zone);
        profiler_zone_begin(&zone, "warm");
        g_sink = profile_child_warm(100000);
        profiler_zone_end(&zone);
    }
}

static void print_range(const char* name, const void* function) {
    Dl_info info;
    const ElfW(Sym)* symbol = nullptr;
    if (!dladdr1(function, &info, (void**)&symbol, RTLD_DL_SYMENT) || !symbol) {
        printf("%s ? ?\n", name);
        return;
    }
    u64 start = (u64)(uintptr_t)info.dli_saddr;
    printf("%s %llx %llx\n", name, (unsigned long long)start, (unsigned long long)(start + symbol->st_size));
}

// Reads the capture back and writes its report (and trace); false when a step fails.
static bool process(const char* blob_path, const char* report_path, const char* trace_path) {
    Arena* arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
    Allocator allocator;
    arena_allocator(&allocator, arena);
    OsFileData capture = os_read_file(blob_path, &allocator);
    ProfileProcessedBlob* blob = nullptr;
    u32 blob_size = 0;
    bool ok = capture.ok && capture.size &&
              profile_process((const ProfileCaptureBlob*)capture.data, &blob, &blob_size, &allocator) &&
              profile_write_report(blob, report_path) && (!trace_path || profile_write_trace(blob, trace_path));
    arena_destroy(arena);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 4) return 100;
    os_time_calibrate();
    u32 rate = (u32)strtoul(argv[2], nullptr, 10);
    u64 ms = strtoull(argv[3], nullptr, 10);
    profiler_register_thread(0);
    std::thread t(worker);
    while (!g_ready) std::this_thread::yield();
    profile_start(rate);
    u64 end = os_now_ns() + ms * 1000000ull;
    u32 frame = 0;
    while (os_now_ns() < end) {
        profiler_frame_mark(frame++);
        os_sleep_us(10000);
    }
    profile_stop_to_file(argv[1]);
    g_stop = 1;
    t.join();
    if (argc >= 5 && !process(argv[1], argv[4], argc >= 6 ? argv[5] : nullptr)) return 101;
    print_range("profile_child_hot", (const void*)&profile_child_hot);
    print_range("profile_child_warm", (const void*)&profile_child_warm);
    return 0;
}
