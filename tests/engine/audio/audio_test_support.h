// Shared by the audio system's tests: the counting allocator (support/test_counting_allocator.h), a
// temporary folder, test sound (sines as i16), QOA files written into the folder, and a system on
// a run without a sound server.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "lib/audio/audio_qoa.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"
#include "support/test_arena.h"
#include "support/test_counting_allocator.h"
#include "support/test_pulse.h"
#include "support/test_temp_dir.h"

// Interleaved i16 sines, one frequency per channel, at half scale.
inline std::vector<i16> test_sine(u32 frames, u32 channels, u32 rate, f64 hz = 440.0) {
    std::vector<i16> out((size_t)frames * channels);
    for (u32 i = 0; i < frames; i++)
        for (u32 c = 0; c < channels; c++)
            out[(size_t)i * channels + c] = (i16)(16000.0 * sin(2.0 * M_PI * hz * (c + 1) * i / rate));
    return out;
}

// A mono sine of `frames` at 44100 Hz (test_sine) as the bytes of a QOA stream.
inline std::string test_qoa_sine_bytes(u32 frames) {
    TestArena arena;
    std::vector<i16> pcm = test_sine(frames, 1, 44100);
    u32 size = 0;
    u8* bytes = audio_qoa_encode(pcm.data(), frames, 1, 44100, arena.get(), &size);
    EXPECT_NE(bytes, nullptr);
    return bytes ? std::string((const char*)bytes, size) : std::string();
}

struct TestFolder {
    TestTempDir folder{"qv_audio"};
    std::string dir = folder.path;
    // Encodes the samples as a QOA file in the folder; returns its path.
    std::string qoa(const char* name, const std::vector<i16>& pcm, u32 channels, u32 rate) {
        TestArena arena;
        u32 size = 0;
        u8* bytes = audio_qoa_encode(pcm.data(), (u32)(pcm.size() / channels), channels, rate, arena.get(), &size);
        std::string path = dir + "/" + name;
        EXPECT_NE(bytes, nullptr);
        EXPECT_EQ(os_write_file(path.c_str(), bytes, size), 1u);
        return path;
    }
};

// A system on a run without a device, shut down at the end. The render thread's one attempt to
// reach the server logs "pulse: ..." from that thread at a time of its own; the constructor waits
// for it (up to 10 s), so a test that then reads the log's last line reads its own.
struct AudioNoDevice {
    TestNoPulse no_server;
    TestArena arena;
    AudioSystem system;
    explicit AudioNoDevice(const AudioSystemDesc* desc = nullptr) {
        static std::atomic<u32> pulse_logged;
        pulse_logged.store(0);
        OsLogHook seen = [](const OsLogRecord* r, void*) {
            if (r->length >= 6 && memcmp(r->message, "pulse:", 6) == 0) pulse_logged.store(1);
        };
        // A test that installed its own capture first keeps it; it then sees the line too.
        u32 hooked = (u32)os_log_hook_set(seen, nullptr);
        audio_system_init(&system, arena.get(), desc);
        for (u32 i = 0; hooked && i < 1000 && !pulse_logged.load(); i++) os_sleep_us(10000);
        if (hooked) os_log_hook_set(nullptr, nullptr);
    }
    ~AudioNoDevice() { audio_system_shutdown(&system); }
};
