// Handled signals at every other thread of the process, every 20 us while it lives, as the CPU
// profiler's sampler sends them: the system calls the kernel does not restart return EINTR. For
// tests of blocking calls that must not fail or end early then.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/os_thread.h"

struct TestSignalRain {
    std::atomic<bool> stop{false};
    std::thread pump;
    struct sigaction previous = {};

    TestSignalRain() {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sa.sa_flags = SA_RESTART;
        sigaction(SIGURG, &sa, &previous);
        pump = std::thread([this] {
            u32 me = os_thread_id();
            u32 ids[256];
            while (!stop.load()) {
                i32 n = os_thread_list(ids, 256);
                for (i32 i = 0; i < n; i++)
                    if (ids[i] != me) syscall(SYS_tgkill, getpid(), ids[i], SIGURG);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    ~TestSignalRain() {
        stop = true;
        pump.join();
        sigaction(SIGURG, &previous, nullptr);
    }
};
