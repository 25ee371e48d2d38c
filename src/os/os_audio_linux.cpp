// The sound output over PulseAudio: the render thread's own main loop, its float32 stream, and
// the clock drain that stands in for a device that failed or was lost.
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <string.h>

#include "os/os_assert.h"
#include "os/os_audio.h"
#include "os/os_audio_fifo.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

namespace {

struct AudioOutput {
    u32 valid;
    OsAudioDesc desc;
    u32 bytes_per_frame;
    u8* memory;
    u64 memory_size;
    AudioFifo fifo;
    AudioPlayout play;
    f32* clock_scratch;  // buffer_frames frames the clock drain fills and discards
    OsThread thread;
    u32 stop;           // atomic
    u32 device_open;    // atomic
    pa_mainloop* loop;  // guarded by g_loop_lock
    pa_context* context;  // render thread only
    pa_stream* stream;    // render thread only
    u32 lost;             // render thread only
    u32 applied_mute;     // render thread only
    u32 applied_pause;    // render thread only
};

// How long the device open may wait on the sound server.
const u64 k_open_timeout_ns = 5000000000ull;

AudioOutput g_out;
// Guards g_out.loop against its release while another thread wakes it. It outlives every output:
// mute and pause may come from another thread while the output shuts down.
pthread_mutex_t g_loop_lock = PTHREAD_MUTEX_INITIALIZER;
u32 g_muted;   // atomic; kept while no output is open
u32 g_paused;  // atomic
u32 g_rate = 44100;

}  // namespace

static void loop_wake(void) {
    pthread_mutex_lock(&g_loop_lock);
    if (g_out.loop) pa_mainloop_wakeup(g_out.loop);
    pthread_mutex_unlock(&g_loop_lock);
}

// ---- PulseAudio stream ----

static void context_state_cb(pa_context* c, void*) {
    pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) g_out.lost = 1;
}

static void stream_state_cb(pa_stream* s, void*) {
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) g_out.lost = 1;
}

// Frames written to the server and not yet heard, from the stream's latency: the write index less
// the playback position, which the library interpolates on the local clock between the server's
// timing updates. The read index alone would be as old as the last update, and the updates thin
// out to one every second or two, so the played counters would stand still and then jump.
// Without timing data every frame written counts as still queued.
static u64 stream_queued_frames(pa_stream* s) {
    u64 written = __atomic_load_n(&g_out.play.frames_written, __ATOMIC_ACQUIRE);
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) < 0) return written;
    if (negative) return 0;
    u64 frames = usec / 1000000u * g_out.desc.sample_rate + usec % 1000000u * g_out.desc.sample_rate / 1000000u;
    return frames < written ? frames : written;
}

static void stream_write_cb(pa_stream* s, size_t nbytes, void*) {
    u32 frames = (u32)(nbytes / g_out.bytes_per_frame);
    while (frames > 0) {
        void* data = nullptr;
        size_t size = (size_t)frames * g_out.bytes_per_frame;
        if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
        u32 n = (u32)(size / g_out.bytes_per_frame);
        if (n == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        if (n > frames) n = frames;
        audio_playout_fill(&g_out.play, (f32*)data, n);
        if (pa_stream_write(s, data, (size_t)n * g_out.bytes_per_frame, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        audio_playout_written(&g_out.play, n, stream_queued_frames(s));
        frames -= n;
    }
}

// Timing updates move the played counters between refills.
static void stream_latency_cb(pa_stream* s, void*) {
    audio_playout_written(&g_out.play, 0, stream_queued_frames(s));
}

static void mute_done_cb(pa_context*, int success, void*) {
    if (!success) QV_LOG_ERROR("os", "pulse: SetMute failed");
}

static void stream_release(void) {
    pthread_mutex_lock(&g_loop_lock);
    pa_mainloop* loop = g_out.loop;
    g_out.loop = nullptr;
    pthread_mutex_unlock(&g_loop_lock);
    __atomic_store_n(&g_out.device_open, 0, __ATOMIC_RELEASE);
    if (g_out.stream) {
        pa_stream_set_write_callback(g_out.stream, nullptr, nullptr);
        pa_stream_set_state_callback(g_out.stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(g_out.stream, nullptr, nullptr);
        pa_stream_disconnect(g_out.stream);
        pa_stream_unref(g_out.stream);
        g_out.stream = nullptr;
    }
    if (g_out.context) {
        pa_context_set_state_callback(g_out.context, nullptr, nullptr);
        pa_context_disconnect(g_out.context);
        pa_context_unref(g_out.context);
        g_out.context = nullptr;
    }
    if (loop) pa_mainloop_free(loop);
}

// Iterates the loop until `done` says so, the stream is lost, stop is asked or the open's time is
// up: a server that takes the connection and then never answers must not hold the output off the
// clock. *timed_out tells the last apart.
template <typename Done>
static bool loop_until(Done done, bool* timed_out) {
    u64 deadline = os_now_ns() + k_open_timeout_ns;
    *timed_out = false;
    while (!done()) {
        if (g_out.lost || __atomic_load_n(&g_out.stop, __ATOMIC_ACQUIRE)) return false;
        u64 now = os_now_ns();
        if (now >= deadline) {
            *timed_out = true;
            return false;
        }
        u64 wait_us = (deadline - now) / 1000 + 1;
        if (pa_mainloop_prepare(g_out.loop, (int)(wait_us < 100000 ? wait_us : 100000)) < 0 ||
            pa_mainloop_poll(g_out.loop) < 0 || pa_mainloop_dispatch(g_out.loop) < 0)
            return false;
    }
    return true;
}

static bool stream_open(void) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        QV_LOG_ERROR("os", "pulse: failed to create main loop");
        return false;
    }
    pthread_mutex_lock(&g_loop_lock);
    g_out.loop = loop;
    pthread_mutex_unlock(&g_loop_lock);
    g_out.lost = 0;
    g_out.context = pa_context_new(pa_mainloop_get_api(loop), "qv");
    if (!g_out.context) {
        QV_LOG_ERROR("os", "pulse: failed to create context");
        return false;
    }
    pa_context_set_state_callback(g_out.context, context_state_cb, nullptr);
    bool timed_out = false;
    if (pa_context_connect(g_out.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !loop_until([] { return pa_context_get_state(g_out.context) == PA_CONTEXT_READY; }, &timed_out)) {
        if (!__atomic_load_n(&g_out.stop, __ATOMIC_ACQUIRE))
            QV_LOG_ERROR("os", "pulse: failed to connect to the sound server (%)",
                         pa_strerror(timed_out ? PA_ERR_TIMEOUT : pa_context_errno(g_out.context)));
        return false;
    }
    pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, g_out.desc.sample_rate, (uint8_t)g_out.desc.channels};
    // The default mapping names at most six channels; past that the extended one fills the rest
    // with auxiliary positions, so every count the layout allows gets a valid map.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, g_out.desc.channels, PA_CHANNEL_MAP_DEFAULT);
    g_out.stream = pa_stream_new(g_out.context, "qv", &spec, &map);
    if (!g_out.stream) {
        QV_LOG_ERROR("os", "pulse: failed to create stream");
        return false;
    }
    pa_stream_set_state_callback(g_out.stream, stream_state_cb, nullptr);
    pa_stream_set_write_callback(g_out.stream, stream_write_cb, nullptr);
    pa_stream_set_latency_update_callback(g_out.stream, stream_latency_cb, nullptr);
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    attr.tlength = g_out.desc.buffer_frames * g_out.bytes_per_frame;
    attr.prebuf = (uint32_t)-1;
    attr.minreq = (uint32_t)-1;
    attr.fragsize = (uint32_t)-1;
    g_out.applied_mute = __atomic_load_n(&g_muted, __ATOMIC_ACQUIRE);
    g_out.applied_pause = __atomic_load_n(&g_paused, __ATOMIC_ACQUIRE);
    int flags = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY;
    if (g_out.applied_mute) flags |= PA_STREAM_START_MUTED;
    if (g_out.applied_pause) flags |= PA_STREAM_START_CORKED;
    if (pa_stream_connect_playback(g_out.stream, nullptr, &attr, (pa_stream_flags_t)flags, nullptr, nullptr) < 0 ||
        !loop_until([] { return pa_stream_get_state(g_out.stream) == PA_STREAM_READY; }, &timed_out)) {
        if (!__atomic_load_n(&g_out.stop, __ATOMIC_ACQUIRE))
            QV_LOG_ERROR("os", "pulse: failed to connect stream%", timed_out ? " (timeout)" : "");
        return false;
    }
    __atomic_store_n(&g_out.device_open, 1, __ATOMIC_RELEASE);
    QV_LOG_INFO("os", "pulse audio initialized: %hz, % channels, % buffer frames", g_out.desc.sample_rate,
                g_out.desc.channels, g_out.desc.buffer_frames);
    return true;
}

// Plays until stop is asked (true) or the stream is lost (false).
static bool stream_run(void) {
    while (!__atomic_load_n(&g_out.stop, __ATOMIC_ACQUIRE)) {
        u32 mute = __atomic_load_n(&g_muted, __ATOMIC_ACQUIRE);
        if (mute != g_out.applied_mute) {
            g_out.applied_mute = mute;
            pa_operation* op = pa_context_set_sink_input_mute(g_out.context, pa_stream_get_index(g_out.stream),
                                                              (int)mute, mute_done_cb, nullptr);
            if (op) pa_operation_unref(op);
        }
        u32 pause = __atomic_load_n(&g_paused, __ATOMIC_ACQUIRE);
        if (pause != g_out.applied_pause) {
            g_out.applied_pause = pause;
            pa_operation* op = pa_stream_cork(g_out.stream, (int)pause, nullptr, nullptr);
            if (op) pa_operation_unref(op);
        }
        if (g_out.lost || pa_mainloop_iterate(g_out.loop, 1, nullptr) < 0) return false;
    }
    return true;
}

// ---- Clock drain ----

// With no device the FIFO drains at the configured rate: played frames follow the monotonic clock
// and the data is discarded, so nothing that waits on played frames stalls.
static void clock_run(void) {
    u64 base_ns = os_now_ns();
    u64 base_written = __atomic_load_n(&g_out.play.frames_written, __ATOMIC_ACQUIRE);
    while (!__atomic_load_n(&g_out.stop, __ATOMIC_ACQUIRE)) {
        u64 now = os_now_ns();
        // Paused, the count starts over on resume. It also starts over when the engine clock
        // reads below the base: the clock's calibration (os_init) moves its origin back, and a
        // program may open the output before that. now - base would wrap to centuries of frames.
        u32 paused = __atomic_load_n(&g_paused, __ATOMIC_ACQUIRE);
        if (paused || now < base_ns) {
            base_ns = now;
            base_written = __atomic_load_n(&g_out.play.frames_written, __ATOMIC_ACQUIRE);
        }
        u64 elapsed = now - base_ns;
        u64 rate = g_out.desc.sample_rate;
        u64 due = elapsed / 1000000000u * rate + elapsed % 1000000000u * rate / 1000000000u;
        u64 have = __atomic_load_n(&g_out.play.frames_written, __ATOMIC_ACQUIRE) - base_written;
        // Stop is honoured between refills too: shutdown never waits on a long catch-up.
        while (have < due && !__atomic_load_n(&g_out.stop, __ATOMIC_ACQUIRE)) {
            u64 n = due - have;
            if (n > g_out.desc.buffer_frames) n = g_out.desc.buffer_frames;
            audio_playout_fill(&g_out.play, g_out.clock_scratch, (u32)n);
            audio_playout_written(&g_out.play, (u32)n, 0);
            have += n;
        }
        os_sleep_us(2000);
    }
}

static void render_thread(void*) {
    bool stopped = false;
    if (stream_open()) {
        stopped = stream_run();
        if (!stopped) QV_LOG_ERROR("os", "pulse: the stream was lost; the output plays on the clock");
    }
    stream_release();
    if (!stopped) clock_run();
}

// ---- Interface ----

void os_audio_init(const OsAudioDesc* desc) {
    QV_ASSERT(!g_out.valid);
    OsAudioDesc d = desc ? *desc : OsAudioDesc{};
    if (!d.sample_rate) d.sample_rate = 44100;
    if (!d.channels) d.channels = 2;
    if (!d.buffer_frames) d.buffer_frames = 2048;
    if (!d.packet_frames) d.packet_frames = 128;
    if (!d.num_packets) d.num_packets = 64;
    g_rate = d.sample_rate;
    if (d.buffer_frames % d.packet_frames) {
        QV_LOG_ERROR("os", "pulse: buffer_frames must be multiple of packet_frames");
        return;
    }
    if (d.num_packets >= AUDIO_RING_MAX_SLOTS) {
        QV_LOG_ERROR("os", "pulse: num_packets must be below %", AUDIO_RING_MAX_SLOTS);
        return;
    }
    if (d.channels > 32 || d.sample_rate > 384000 || (u64)d.packet_frames * d.num_packets > (1u << 22) ||
        d.buffer_frames > (u64)d.packet_frames * d.num_packets) {
        QV_LOG_ERROR("os", "pulse: unsupported output layout (% Hz, % channels, % x % frames, buffer %)", d.sample_rate,
                     d.channels, d.num_packets, d.packet_frames, d.buffer_frames);
        return;
    }
    g_out = {};
    g_out.desc = d;
    g_out.bytes_per_frame = d.channels * 4;
    u64 fifo_bytes = (u64)d.packet_frames * d.num_packets * g_out.bytes_per_frame;
    u64 buffer_bytes = (u64)d.buffer_frames * g_out.bytes_per_frame;
    g_out.memory_size = fifo_bytes + 2 * buffer_bytes + 4096;
    g_out.memory = (u8*)os_alloc(g_out.memory_size);
    if (!g_out.memory) {
        QV_LOG_ERROR("os", "pulse: out of memory for the output");
        return;
    }
    audio_fifo_setup(&g_out.fifo, g_out.memory, (i32)(d.packet_frames * g_out.bytes_per_frame), (i32)d.num_packets);
    g_out.play.fifo = &g_out.fifo;
    g_out.play.channels = d.channels;
    g_out.play.bytes_per_frame = g_out.bytes_per_frame;
    g_out.play.buffer_frames = d.buffer_frames;
    g_out.play.staging = (f32*)(g_out.memory + fifo_bytes);
    g_out.clock_scratch = (f32*)(g_out.memory + fifo_bytes + buffer_bytes);
    __atomic_store_n(&g_paused, 0, __ATOMIC_RELEASE);
    g_out.valid = 1;
    g_out.thread = os_thread_create(render_thread, nullptr);
    if (!g_out.thread) {
        QV_LOG_ERROR("os", "pulse: failed to create audio thread");
        os_audio_shutdown();
        return;
    }
    os_thread_set_name(g_out.thread, "audio-render");
}

void os_audio_shutdown(void) {
    if (!g_out.valid) return;
    __atomic_store_n(&g_out.stop, 1, __ATOMIC_RELEASE);
    if (g_out.thread) {
        loop_wake();
        os_thread_join(g_out.thread, 0);
    }
    audio_fifo_destroy(&g_out.fifo);
    os_free(g_out.memory, g_out.memory_size);
    g_out = {};
}

u32 os_audio_valid(void) {
    return g_out.valid;
}

u32 os_audio_write(const f32* samples, u32 frames) {
    QV_ASSERT(samples && (frames > 0));
    if (!g_out.valid) return 0;
    return audio_playout_push(&g_out.play, samples, frames);
}

u32 os_audio_writable_frames(void) {
    if (!g_out.valid) return 0;
    return (u32)audio_fifo_writable_bytes(&g_out.fifo) / g_out.bytes_per_frame;
}

u64 os_audio_queued_frames(void) {
    return g_out.valid ? audio_playout_queued(&g_out.play) : 0;
}

u32 os_audio_sample_rate(void) {
    return g_rate;
}

u64 os_audio_frames_played(void) {
    return g_out.valid ? __atomic_load_n(&g_out.play.frames_played, __ATOMIC_ACQUIRE) : 0;
}

u64 os_audio_frames_written(void) {
    return g_out.valid ? __atomic_load_n(&g_out.play.frames_written, __ATOMIC_ACQUIRE) : 0;
}

u32 os_audio_device_open(void) {
    return g_out.valid ? __atomic_load_n(&g_out.device_open, __ATOMIC_ACQUIRE) : 0;
}

f32 os_audio_peak(void) {
    return (f32)__atomic_exchange_n(&g_out.play.peak_milli, 0, __ATOMIC_ACQ_REL) * 0.001f;
}

void os_audio_set_mute(u32 muted) {
    __atomic_store_n(&g_muted, muted ? 1u : 0u, __ATOMIC_RELEASE);
    if (g_out.valid) loop_wake();
}

void os_audio_set_paused(u32 paused) {
    if (!g_out.valid) return;
    __atomic_exchange_n(&g_paused, paused ? 1u : 0u, __ATOMIC_ACQ_REL);
    loop_wake();
}

u32 os_audio_muted(void) {
    return __atomic_load_n(&g_muted, __ATOMIC_ACQUIRE);
}

u32 os_audio_paused(void) {
    return __atomic_load_n(&g_paused, __ATOMIC_ACQUIRE);
}
