// A private PulseAudio server for the sound tests: `pulseaudio -n` in its own runtime folder with
// the native protocol on a socket there and a null sink (timer-paced) as the default sink; the
// tests point PULSE_SERVER at it and read what reached the sink back from its monitor with
// `parec --raw`. Stopped by its pid when the guard ends, and with the test process should that
// die first (its children are told to end when their parent does). Without the programs, or when
// the server does not come up, `ok` stays false and the caller skips with `why`. The server stays
// off the session bus: it takes a D-Bus name there, and a second server on the same bus (tests run
// side by side under one private bus) would find the name taken and end.
// A null sink left idle renders its whole idle latency (2 s) ahead, and a stream that joins it can
// rewind that only by the stream's own, much shorter, latency: a new stream would wait up to 2 s
// before the sink takes a frame, which no sound card does. So the guard keeps a reader on the
// sink's monitor that asks for 10 ms (less than any stream the tests play): the sink's latency,
// and so what it renders ahead, stays at 10 ms whether or not anything plays.
// With a microphone, the server also loads module-pipe-source as its default source ("qv_mic",
// mono float32 at TEST_PULSE_MIC_RATE, reading a FIFO the module makes itself in the runtime
// folder): the test writes what the microphone hears with mic_write, or feeds the null sink's
// monitor back into it after a delay with echo_begin (an echo of everything played).
// TestNoPulse points PULSE_SERVER at a socket that does not exist: a run without a device.
#pragma once

#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/test_temp_dir.h"

#define TEST_PULSE_MIC_RATE 48000

struct TestPulseServer {
    bool ok = false;
    std::string why;
    TestTempDir dir;  // removed after the children are stopped and env is put back
    std::string socket;
    pid_t pid = -1;
    pid_t pacer = -1;  // the 10 ms monitor reader
    TestEnv env;

    std::string mic_fifo;
    int mic_fd = -1;
    pid_t echo = -1;

    explicit TestPulseServer(bool with_mic = false) {
        if (system("command -v pulseaudio >/dev/null 2>&1 && command -v parec >/dev/null 2>&1") != 0) {
            why = "pulseaudio and parec are not installed (tools/packages.txt)";
            return;
        }
        if (!dir.make("qv-pulse")) {
            why = "no temporary folder";
            return;
        }
        socket = dir / "native";
        std::string proto = "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
        std::string log = dir / "log";
        std::string no_bus = "unix:path=" + (dir / "no-bus");  // a socket that is never made
        // The module makes the FIFO itself (an existing file would be refused).
        mic_fifo = dir / "mic";
        std::string mic = "module-pipe-source source_name=qv_mic file=" + mic_fifo +
                          " format=float32le channels=1 rate=" + std::to_string(TEST_PULSE_MIC_RATE);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its server with it
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
            setenv("HOME", dir.c_str(), 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 1);
            FILE* f = freopen(log.c_str(), "w", stderr);
            (void)f;
            if (with_mic)
                execlp("pulseaudio", "pulseaudio", "-n", "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                       "--log-target=stderr", "-L", proto.c_str(), "-L", "module-null-sink sink_name=qv_null", "-L",
                       mic.c_str(), (char*)nullptr);
            else
                execlp("pulseaudio", "pulseaudio", "-n", "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                       "--log-target=stderr", "-L", proto.c_str(), "-L", "module-null-sink sink_name=qv_null",
                       (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) {
            why = "fork failed";
            return;
        }
        env.set("PULSE_SERVER", ("unix:" + socket).c_str());
        env.set("PULSE_RUNTIME_PATH", dir.c_str());
        for (int i = 0; i < 400 && !ok; i++) {
            struct stat st;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                why = "pulseaudio ended at start (see its log)";
                return;
            }
            // The socket appears once the module is loaded; pactl confirms the server answers.
            if (stat(socket.c_str(), &st) == 0 && system("pactl info >/dev/null 2>&1") == 0) ok = true;
            if (!ok) usleep(25000);
        }
        if (!ok) why = "pulseaudio did not answer within 10 s";
        if (ok) pace_begin();
        if (ok && with_mic && system("pactl set-default-source qv_mic >/dev/null 2>&1") != 0) {
            ok = false;
            why = "the pipe source did not load (see the server's log)";
        }
    }
    ~TestPulseServer() {
        echo_end();
        if (mic_fd >= 0) close(mic_fd);
        record_end();
        if (pacer > 0) {
            kill(pacer, SIGTERM);
            waitpid(pacer, nullptr, 0);
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts the monitor reader and waits until the server has it (the only source output then).
    void pace_begin() {
        std::string log = dir / "pacer-log";
        pacer = fork();
        if (pacer == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            FILE* f = freopen(log.c_str(), "w", stderr);
            (void)f;
            execlp("parec", "parec", "--raw", "--latency-msec=10", "-d", "qv_null.monitor", "/dev/null",
                   (char*)nullptr);
            _exit(127);
        }
        ok = false;
        for (int i = 0; i < 400 && !ok && pacer > 0; i++) {
            ok = system("pactl list short source-outputs | grep -q .") == 0;
            if (!ok) usleep(25000);
        }
        if (!ok) {
            why = "the monitor reader did not connect within 10 s (see pacer-log)";
            return;
        }
        // What the sink rendered ahead before the reader came stays ahead; a suspend drops it and
        // the resume starts the sink's clock afresh, now with the short latency.
        ok = system("pactl suspend-sink qv_null 1 && pactl suspend-sink qv_null 0") == 0;
        for (int i = 0; i < 400 && ok; i++) {
            const char* short_lead =
                "pactl list sinks | awk '/^\tLatency:/ { n++; low = $2 < 100000 } "
                "END { exit !(n == 1 && low) }'";
            if (system(short_lead) == 0) return;
            usleep(25000);
        }
        ok = false;
        why = "the null sink did not settle at a short latency within 10 s";
    }

    // Writes samples into the microphone's FIFO (blocking while the pipe is full). The source
    // reads the FIFO on its own clock and fills any moment the pipe is empty with silence, so a
    // writer that stalls mid-tone (a loaded machine) would put gaps into what the microphone
    // hears: the pipe is widened to 1 MiB (5 s at 48000) so that a tone goes in at once.
    void mic_write(const float* samples, size_t n) {
        if (mic_fd < 0) {
            mic_fd = open(mic_fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (mic_fd >= 0) fcntl(mic_fd, F_SETPIPE_SZ, 1 << 20);
        }
        const char* p = (const char*)samples;
        size_t left = n * sizeof(float);
        while (mic_fd >= 0 && left > 0) {
            ssize_t w = write(mic_fd, p, left);
            if (w <= 0) break;
            p += w;
            left -= (size_t)w;
        }
    }
    // Feeds the null sink's monitor into the microphone, delay_ms later (silence first), until
    // echo_end: a room that hears everything played.
    void echo_begin(unsigned delay_ms) {
        std::string cmd = "exec > '" + mic_fifo + "'; head -c " +
                          std::to_string((size_t)TEST_PULSE_MIC_RATE * delay_ms / 1000 * 4) +
                          " /dev/zero; exec parec --raw --format=float32le --channels=1 --latency-msec=10 --rate=" +
                          std::to_string(TEST_PULSE_MIC_RATE) + " -d qv_null.monitor";
        echo = fork();
        if (echo == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    void echo_end() {
        if (echo <= 0) return;
        kill(-echo, SIGTERM);
        kill(echo, SIGTERM);
        waitpid(echo, nullptr, 0);
        echo = -1;
    }

    // Starts recording the null sink's monitor as interleaved float32 stereo at `rate`;
    // record_end stops it and returns the samples.
    pid_t recorder = -1;
    void record_begin(unsigned rate) {
        std::string out = dir / "capture.raw";
        recorder = fork();
        if (recorder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            std::string r = "--rate=" + std::to_string(rate);
            execlp("parec", "parec", "--raw", "--format=float32le", r.c_str(), "--channels=2", "-d", "qv_null.monitor",
                   out.c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    std::vector<float> record_end() {
        std::vector<float> samples;
        if (recorder <= 0) return samples;
        kill(recorder, SIGTERM);
        waitpid(recorder, nullptr, 0);
        recorder = -1;
        FILE* f = fopen((dir / "capture.raw").c_str(), "rb");
        if (!f) return samples;
        float buf[4096];
        size_t n;
        while ((n = fread(buf, sizeof(float), 4096, f)) > 0) samples.insert(samples.end(), buf, buf + n);
        fclose(f);
        return samples;
    }
};

// The stretch of a recording (interleaved stereo) whose left channel is above `threshold`: the
// first and last such frame, both 0 when there is none.
inline void test_pulse_audible_span(const std::vector<float>& got, float threshold, unsigned* first, unsigned* last) {
    *first = *last = 0;
    unsigned frames = (unsigned)(got.size() / 2);
    for (unsigned i = 0; i < frames; i++)
        if (got[2 * i] > threshold || got[2 * i] < -threshold) {
            if (!*first) *first = i;
            *last = i;
        }
}

// A tone's recording over its audible span, leaving out the stretches of silence an underrun
// leaves: the sink plays silence while a loaded machine keeps the writer from the stream, and those
// stretches are not the tone's. A stretch of silence is a run of 16 frames or more below 1/1000 on
// both channels (a tone of some hundreds of hertz is that near zero for a frame or two at most).
struct TestPulseTone {
    unsigned frames = 0;     // sounding frames, after the first one of the span
    unsigned crossings = 0;  // sign changes of the left channel from a sounding frame to the next
    double left_energy = 0.0, right_energy = 0.0;

    double hz(double rate) const { return frames ? crossings / (frames / rate) / 2.0 : 0.0; }
    double left_rms() const { return frames ? sqrt(left_energy / frames) : 0.0; }
    double right_rms() const { return frames ? sqrt(right_energy / frames) : 0.0; }
};

inline TestPulseTone test_pulse_tone(const std::vector<float>& got, float threshold) {
    TestPulseTone tone;
    unsigned first = 0, last = 0;
    test_pulse_audible_span(got, threshold, &first, &last);
    if (last <= first) return tone;
    auto quiet = [&](unsigned i) { return fabsf(got[2 * i]) < 1e-3f && fabsf(got[2 * i + 1]) < 1e-3f; };
    std::vector<bool> silent(last + 1, false);
    for (unsigned i = first; i <= last;) {
        unsigned end = i;
        while (end <= last && quiet(end)) end++;
        if (end - i >= 16)
            for (unsigned k = i; k < end; k++) silent[k] = true;
        i = end > i ? end : i + 1;
    }
    for (unsigned i = first + 1; i <= last; i++) {
        if (silent[i] || silent[i - 1]) continue;
        tone.frames++;
        if ((got[2 * (i - 1)] < 0.0f) != (got[2 * i] < 0.0f)) tone.crossings++;
        tone.left_energy += (double)got[2 * i] * got[2 * i];
        tone.right_energy += (double)got[2 * i + 1] * got[2 * i + 1];
    }
    return tone;
}

struct TestNoPulse {
    TestEnv env;
    TestNoPulse() { env.set("PULSE_SERVER", "unix:/nonexistent/qv-no-server/native"); }
};

// TestSilentPulse points PULSE_SERVER at a socket that takes connections and never answers (a hung
// sound server); `ok` is false when the socket could not be made.
struct TestSilentPulse {
    bool ok = false;
    TestTempDir dir;
    int listener = -1;
    TestEnv env;
    TestSilentPulse() {
        sockaddr_un at = {};
        at.sun_family = AF_UNIX;
        if (!dir.make("qv-silent-pulse")) return;
        std::string path = dir / "native";
        if (path.size() >= sizeof at.sun_path) return;
        memcpy(at.sun_path, path.c_str(), path.size());
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || bind(listener, (sockaddr*)&at, sizeof at) != 0 || listen(listener, 4) != 0) return;
        env.set("PULSE_SERVER", ("unix:" + path).c_str());
        ok = true;
    }
    ~TestSilentPulse() {
        if (listener >= 0) close(listener);
    }
};
