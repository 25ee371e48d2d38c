// The sound output: the packet FIFO and the played-frame counters driven by hand (no device), the
// refused layouts, the clock drain of a run without a server, a sine read back from a private
// PulseAudio server's null sink, and the output restarted in one process (a child).
#include "os/os_audio.h"

#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/memory.h"
#include "os/os_audio_fifo.h"
#include "os/os_time.h"
#include "os_test_util.h"
#include "support/test_log_capture.h"
#include "support/test_pulse.h"

namespace {

// The output's FIFO and playout at the default layout (stereo, 128-frame packets, 64 packets,
// 2048-frame refills), with no render thread: the test plays the device.
struct FifoRig {
    std::vector<u8> packets = std::vector<u8>(64 * 128 * 8);
    std::vector<f32> staging = std::vector<f32>(2048 * 2);
    AudioFifo fifo;
    AudioPlayout play = {};
    FifoRig() {
        audio_fifo_setup(&fifo, packets.data(), 128 * 8, 64);
        play.fifo = &fifo;
        play.channels = 2;
        play.bytes_per_frame = 8;
        play.buffer_frames = 2048;
        play.staging = staging.data();
    }
    ~FifoRig() { audio_fifo_destroy(&fifo); }
    u32 writable() { return (u32)audio_fifo_writable_bytes(&fifo) / 8; }
    u32 push(u32 frames, f32 value = 0.25f) {
        std::vector<f32> s(frames * 2, value);
        return audio_playout_push(&play, s.data(), frames);
    }
    // The device takes n frames and then holds `queued` of everything written.
    std::vector<f32> device(u32 n, u64 queued) {
        std::vector<f32> out(n * 2);
        audio_playout_fill(&play, out.data(), n);
        audio_playout_written(&play, n, queued);
        return out;
    }
};

// Opens the output (null: the default layout) on the server PULSE_SERVER names and waits for the
// device; false when it did not open within 10 s.
bool open_on_the_device(const OsAudioDesc* desc = nullptr) {
    os_audio_init(desc);
    u64 deadline = os_now_ns() + 10000000000ull;
    while (!os_audio_device_open() && os_now_ns() < deadline) os_sleep_us(1000);
    return os_audio_device_open() == 1;
}

// Writes as the mixer does (whatever the FIFO has room for, every 5 ms) for `ns` of wall time;
// returns the wall time taken and the largest count of queued frames seen.
u64 keep_the_output_full(u64 ns, u64* most_queued) {
    static const std::vector<f32> tone(8192 * 2, 0.25f);
    u64 start = os_now_ns(), elapsed = 0;
    *most_queued = 0;
    while ((elapsed = os_now_ns() - start) < ns) {
        u32 w = os_audio_writable_frames();
        if (w) os_audio_write(tone.data(), w > 8192 ? 8192 : w);
        u64 q = os_audio_queued_frames();
        if (q > *most_queued) *most_queued = q;
        os_sleep_us(5000);
    }
    return elapsed;
}

}  // namespace

TEST(OsAudioFifo, fills_to_its_packets_then_accepts_nothing) {
    FifoRig rig;
    EXPECT_EQ(rig.writable(), 8192u);
    EXPECT_EQ(rig.push(9000), 8192u);
    EXPECT_EQ(rig.writable(), 0u);
    EXPECT_EQ(rig.push(10), 0u);
    EXPECT_EQ(rig.play.frames_pushed, 8192u);
}

TEST(OsAudioFifo, partial_packet_stays_with_the_writer_until_full) {
    FifoRig rig;
    EXPECT_EQ(rig.push(100), 100u);
    EXPECT_EQ(rig.writable(), 8192u - 100u);
    // 100 frames in a packet that is not full: the device gets a refill of silence.
    std::vector<f32> out = rig.device(2048, 0);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(rig.play.data_played, 0u);
    EXPECT_EQ(audio_playout_queued(&rig.play), 100u);
    EXPECT_EQ(rig.play.frames_played, 2048u);
}

TEST(OsAudioFifo, refill_is_all_or_nothing_and_counts_only_mixed_frames) {
    FifoRig rig;
    // 1920 frames in full packets: fewer than one refill, so the device plays silence.
    EXPECT_EQ(rig.push(1920), 1920u);
    rig.device(2048, 2048);
    EXPECT_EQ(rig.play.data_written, 0u);
    EXPECT_EQ(rig.play.frames_written, 2048u);
    EXPECT_EQ(rig.play.frames_played, 0u);
    // Completing the refill: the next refill is data. The device holds 1024 of those frames.
    EXPECT_EQ(rig.push(128), 128u);
    std::vector<f32> out = rig.device(2048, 1024);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(rig.play.data_written, 2048u);
    EXPECT_EQ(rig.play.data_played, 1024u);
    EXPECT_EQ(rig.play.frames_played, 3072u);
    EXPECT_EQ(audio_playout_queued(&rig.play), 1024u);
    // Played counters never go back when the device reports more queued than before.
    audio_playout_written(&rig.play, 0, 4096);
    EXPECT_EQ(rig.play.data_played, 1024u);
    EXPECT_EQ(rig.play.frames_played, 3072u);
    audio_playout_written(&rig.play, 0, 0);
    EXPECT_EQ(rig.play.data_played, 2048u);
    EXPECT_EQ(audio_playout_queued(&rig.play), 0u);
}

TEST(OsAudioFifo, device_pieces_split_refills_into_runs) {
    FifoRig rig;
    rig.push(2048);
    // The device takes odd pieces: a refill is handed out over several writes, data then silence.
    rig.device(1000, 1000);
    rig.device(1048, 2048);
    rig.device(500, 2548);  // silence: the FIFO is empty
    EXPECT_EQ(rig.play.data_played, 0u);
    // 548 frames still queued: the 500 of silence and the last 48 of the data.
    audio_playout_written(&rig.play, 0, 548);
    EXPECT_EQ(rig.play.data_played, 2000u);
    audio_playout_written(&rig.play, 0, 500);
    EXPECT_EQ(rig.play.data_played, 2048u);
    // Many alternating runs stay within the run table (oldest merge, counted as data).
    for (u32 i = 0; i < 40; i++) {
        rig.push(2048);
        rig.device(2048, 2048);
        rig.device(2048, 2048);
    }
    EXPECT_LE(rig.play.run_count, (u32)AUDIO_PLAY_RUNS);
    audio_playout_written(&rig.play, 0, 0);
    EXPECT_EQ(rig.play.data_played, rig.play.data_written);
}

TEST(OsAudioFifo, peak_is_read_once) {
    FifoRig rig;
    std::vector<f32> s = {0.1f, -0.75f, 0.5f, 0.2f};
    audio_playout_push(&rig.play, s.data(), 2);
    EXPECT_EQ(__atomic_exchange_n(&rig.play.peak_milli, 0, __ATOMIC_ACQ_REL), 750);
    EXPECT_EQ(rig.play.peak_milli, 0);
}

TEST(OsAudio, refuses_bad_layouts_with_an_error) {
    struct Case {
        OsAudioDesc desc;
        const char* message;
    };
    const Case cases[] = {
        {{0, 0, 1000, 128, 0}, "pulse: buffer_frames must be multiple of packet_frames"},
        {{0, 0, 0, 0, 1024}, "pulse: num_packets must be below 1024"},
        {{0, 0, 0, 0, 5000}, "pulse: num_packets must be below 1024"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        os_audio_init(&c.desc);
        EXPECT_EQ(os_audio_valid(), 0u);
        EXPECT_EQ(log.last(), c.message);
        EXPECT_EQ(os_audio_writable_frames(), 0u);
        f32 s[2] = {};
        EXPECT_EQ(os_audio_write(s, 1), 0u);
    }
}

TEST(OsAudio, without_a_server_the_output_drains_on_the_clock) {
    TestNoPulse no_server;
    os_audio_init(nullptr);
    ASSERT_EQ(os_audio_valid(), 1u);
    EXPECT_EQ(os_audio_sample_rate(), 44100u);
    std::vector<f32> s(4096 * 2, 0.5f);
    u64 pushed = 0;
    // More than the FIFO holds goes in over time: the clock drain keeps making room.
    u64 deadline = os_now_ns() + 20000000000ull;
    while (pushed < 44100 && os_now_ns() < deadline) {
        u32 w = os_audio_writable_frames();
        if (w > 4096) w = 4096;
        if (w) pushed += os_audio_write(s.data(), w);
        os_sleep_us(1000);
    }
    EXPECT_GE(pushed, 44100u);
    while (os_audio_queued_frames() >= 2048 && os_now_ns() < deadline) os_sleep_us(1000);
    // What is left is less than one refill (taken all or nothing).
    EXPECT_LT(os_audio_queued_frames(), 2048u);
    EXPECT_EQ(os_audio_device_open(), 0u);
    EXPECT_GE(os_audio_frames_played(), pushed - os_audio_queued_frames());
    // Paused, the clock stops draining.
    os_audio_set_paused(1);
    os_sleep_us(20000);
    u64 played = os_audio_frames_played();
    os_sleep_us(30000);
    EXPECT_EQ(os_audio_frames_played(), played);
    os_audio_set_paused(0);
    while (os_audio_frames_played() == played && os_now_ns() < deadline) os_sleep_us(1000);
    EXPECT_GT(os_audio_frames_played(), played);
    EXPECT_NEAR(os_audio_peak(), 0.5f, 1e-6f);
    EXPECT_EQ(os_audio_peak(), 0.0f);
    os_audio_shutdown();
    EXPECT_EQ(os_audio_valid(), 0u);
}

// A server that takes the connection and never answers (a hung or stopped sound server): the open
// gives up with an error line and the output drains on the clock, as without a server.
TEST(OsAudio, a_server_that_never_answers_leaves_the_output_on_the_clock) {
    TestSilentPulse silent;
    ASSERT_TRUE(silent.ok);
    TestLogCapture log;
    os_audio_init(nullptr);
    ASSERT_EQ(os_audio_valid(), 1u);
    std::vector<f32> s(2048 * 2, 0.5f);
    u64 deadline = os_now_ns() + 30000000000ull;
    while (os_audio_frames_played() < 44100 && os_now_ns() < deadline) {
        u32 w = os_audio_writable_frames();
        if (w) os_audio_write(s.data(), w > 2048 ? 2048 : w);
        os_sleep_us(2000);
    }
    EXPECT_GE(os_audio_frames_played(), 44100u);
    EXPECT_EQ(os_audio_device_open(), 0u);
    os_audio_shutdown();
    EXPECT_EQ(log.last(), "pulse: failed to connect to the sound server (Timeout)");
}

TEST(OsAudio, sine_reaches_the_null_sink_and_mute_reaches_the_sink_input) {
    TestPulseServer server;
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    os_audio_init(nullptr);
    ASSERT_EQ(os_audio_valid(), 1u);
    u64 deadline = os_now_ns() + 10000000000ull;
    while (!os_audio_device_open() && os_now_ns() < deadline) os_sleep_us(1000);
    ASSERT_EQ(os_audio_device_open(), 1u);
    server.record_begin(44100);
    // 1.5 s of a 1 kHz sine at amplitude 0.5, written as the FIFO makes room.
    const u32 total = 66150;
    std::vector<f32> sine(total * 2);
    for (u32 i = 0; i < total; i++) sine[2 * i] = sine[2 * i + 1] = 0.5f * (f32)sin(2.0 * M_PI * 1000.0 * i / 44100.0);
    u32 done = 0;
    while (done < total && os_now_ns() < deadline) {
        u32 w = os_audio_writable_frames();
        if (w > total - done) w = total - done;
        if (w) done += os_audio_write(sine.data() + (u64)done * 2, w);
        os_sleep_us(2000);
    }
    while (os_audio_queued_frames() >= 2048 && os_now_ns() < deadline) os_sleep_us(2000);
    std::vector<f32> got = server.record_end();
    // The sine's stretch of the recording: samples above a small threshold.
    TestPulseTone heard = test_pulse_tone(got, 0.05f);
    ASSERT_GT(heard.frames, 22050u) << "less than half a second of the sine reached the sink";
    EXPECT_NEAR(heard.hz(44100.0), 1000.0, 10.0);
    EXPECT_NEAR(heard.left_rms(), 0.5 / sqrt(2.0), 0.02);
    EXPECT_GE(os_audio_frames_played(), (u64)total);

    os_audio_set_mute(1);
    deadline = os_now_ns() + 10000000000ull;
    bool muted = false;
    while (!muted && os_now_ns() < deadline) {
        muted = system("pactl list sink-inputs | grep -q 'Mute: yes'") == 0;
        if (!muted) os_sleep_us(20000);
    }
    EXPECT_TRUE(muted);
    os_audio_set_mute(0);
    os_audio_shutdown();
}

// Opened, played and shut down twice in one process, the engine clock calibrated while the first
// output plays (a program that opens the output before os_init): on the clock without a server,
// on the device with one. A child process, so a shutdown that never returns fails by the deadline
// instead of wedging the run.
TEST(OsAudio, restarts_in_one_process_across_the_clock_calibration) {
    struct Case {
        bool server;
        const char* rounds;  // what the child reports after each shutdown returned
    };
    const Case cases[] = {
        {false, "round 1 device 0\nround 2 device 0\n"},
        {true, "round 1 device 1\nround 2 device 1\n"},
    };
    for (const Case& c : cases) {
        TestNoPulse no_server;
        std::optional<TestPulseServer> server;
        if (c.server) {
            server.emplace();
            if (!server->ok) GTEST_SKIP() << "no PulseAudio server: " << server->why;
        }
        OsProcess p = start_captured("audio-restart");
        ASSERT_NE(p.pid, 0);
        i32 code = -1;
        u64 deadline = os_now_ns() + 60000000000ull;
        bool running = true;
        while ((running = os_process_poll(&p, &code)) && os_now_ns() < deadline) os_sleep_us(10000);
        if (running) {
            os_process_kill(&p);
            ADD_FAILURE() << "the output did not shut down within 60 s (server: " << c.server << ")";
            os_process_close(&p);
            continue;
        }
        EXPECT_EQ(code, 0) << "server: " << c.server << " (see the child's audio-restart)";
        // The log's lines share the child's output.
        std::string out = pipe_drain(os_process_stdout(&p)), rounds;
        for (size_t at = 0, end; at < out.size(); at = end + 1) {
            end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            if (out.compare(at, 6, "round ") == 0) rounds += out.substr(at, end - at) + "\n";
        }
        EXPECT_EQ(rounds, c.rounds) << "server: " << c.server;
        os_process_close(&p);
    }
}

// The mixer runs only as the output makes room, so a device that holds a new stream off silences
// the mix for as long. A sound card takes a new stream's frames at once, then at the rate of play;
// so must the tests' null sink, both on a server just started and right after another stream
// ended (each time the sink had just been idle). The bound is wide: over the first second after
// the open, at least half of the frames that second plays.
TEST(OsAudio, the_device_takes_frames_steadily_from_the_moment_it_opens) {
    TestPulseServer server;
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    for (const char* round : {"on a server just started", "right after another stream ended"}) {
        ASSERT_TRUE(open_on_the_device()) << round;
        u64 start_written = os_audio_frames_written(), most_queued = 0;
        u64 elapsed_ns = keep_the_output_full(1000000000ull, &most_queued);
        u64 taken = os_audio_frames_written() - start_written;
        EXPECT_GE(taken, elapsed_ns * 44100 / 1000000000 / 2)
            << round << ": the device took " << taken << " frames in " << elapsed_ns / 1000000 << " ms";
        os_audio_shutdown();
    }
}

// Mixed frames not yet heard are at most what the output holds: the FIFO (8192 frames), the refill
// being handed out and what the device buffers (about a refill). The played counters must follow
// the device between its timing updates, which thin out to one every second or two; counted from
// the updates alone, the queue seemed to grow by a second's frames before it dropped back.
TEST(OsAudio, queued_frames_stay_within_what_the_output_holds) {
    TestPulseServer server;
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    ASSERT_TRUE(open_on_the_device());
    u64 most_queued = 0;
    keep_the_output_full(3000000000ull, &most_queued);
    EXPECT_LE(most_queued, 2u * 8192u);
    EXPECT_GT(os_audio_frames_played(), 44100u);
    os_audio_shutdown();
}

// Every channel count the layout accepts has a channel map the server takes: counts past the six
// the default mapping names opened no stream and left the output silent on the clock.
TEST(OsAudio, every_accepted_channel_count_opens_the_device) {
    TestPulseServer server;
    if (!server.ok) GTEST_SKIP() << "no PulseAudio server: " << server.why;
    for (u32 channels : {1u, 6u, 7u, 8u, 32u}) {
        OsAudioDesc desc = {0, channels, 0, 0, 0};
        EXPECT_TRUE(open_on_the_device(&desc)) << channels << " channels";
        os_audio_shutdown();
    }
}

// Mute and pause come from the window's thread while the audio system opens and shuts the output
// on its own: the wake of the render thread's loop must not use a lock the shutdown released.
TEST(OsAudio, mute_and_pause_from_another_thread_while_the_output_restarts) {
    TestNoPulse no_server;
    std::atomic<bool> done{false};
    std::thread window([&done] {
        for (u32 i = 0; !done; i++) {
            os_audio_set_mute(i & 1);
            os_audio_set_paused(i & 1);
        }
    });
    for (u32 round = 0; round < 300; round++) {
        os_audio_init(nullptr);
        EXPECT_EQ(os_audio_valid(), 1u);
        os_audio_shutdown();
    }
    done = true;
    window.join();
    os_audio_set_mute(0);
    EXPECT_EQ(os_audio_muted(), 0u);
}
