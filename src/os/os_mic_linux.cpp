// Microphone capture over PulseAudio: the record streams on the capture thread's own main loop, the
// in-process echo processor (webrtc-audio-processing) and the sample ring.
#include <pulse/pulseaudio.h>
#include <string.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_mic.h"
#include "os/os_thread.h"
#include "os/os_time.h"

namespace {

const u32 k_processed_rate = 16000;
const u32 k_frame = 160;  // 10 ms at 16000: the processor's frame
// Five seconds in nanoseconds. mic_loop_until counts it anew on each call, so a start that
// connects, tries the processed streams and then falls back to raw can block its caller for
// several such spans.
const u64 k_connect_timeout_ns = 5000000000ull;

// The one capture. os_mic_start fills it while the caller's own thread runs the PulseAudio loop;
// mic_thread then takes over the loop and its callbacks, and readers touch only the ring and the
// flags. os_mic_stop joins that thread before it releases the members and zeroes the whole struct,
// so zero must stay a valid "not started" value for a new field.
struct MicCapture {
    // Set as soon as a start begins taking resources, so os_mic_stop also cleans up a start that
    // failed half way. It stays 1 when a lost stream has cleared `running`.
    u32 initialized;
    u32 running;  // atomic
    u32 stop;     // atomic
    u32 processed;
    u32 rate;
    OsMutex lock;  // the ring: start, count, dropped and the samples
    f32* ring;
    // Index of the oldest sample, 0 to 127999. The next write position is derived as (start +
    // count) % 128000, so an empty and a full ring differ only in `count`.
    u64 start;
    u64 count;
    u64 dropped;
    OsThread thread;
    OsMutex loop_lock;  // guards `loop` against its release while another thread wakes it
    pa_mainloop* loop;
    pa_context* context;
    pa_stream* near_end;  // the default source
    pa_stream* far_end;   // the default sink's monitor (processed only)
    // Set by the state callbacks when the context or a stream fails or ends. It ends
    // mic_loop_until during setup and mic_thread afterwards.
    u32 lost;             // capture thread only, after start
    webrtc::AudioProcessing* apm;
    f32 near_frame[k_frame];
    // Samples already gathered in near_frame, 0 to 159 between calls; far_fill does the same for
    // the far end.
    u32 near_fill;
    f32 far_frame[k_frame];
    u32 far_fill;
};

MicCapture g_mic;
// Kept outside g_mic so that the reset in os_mic_stop does not clear it.
u32 g_refuse_processor;  // atomic

enum MicStreamRole { MIC_STREAM_RAW = 0, MIC_STREAM_NEAR = 1, MIC_STREAM_FAR = 2 };

}  // namespace

// ---- Ring ----

// Appends n samples; when they do not fit, the oldest samples go first and are counted.
static void mic_ring_append(const f32* x, u64 n) {
    const u64 K = OS_MIC_RING_SAMPLES;
    os_mutex_lock(g_mic.lock);
    // A block larger than the ring keeps only its newest 128000 samples: with n = 130000 the first
    // 2000 are counted as dropped and skipped. The next test then evicts whatever the ring still
    // held.
    if (n > K) {
        g_mic.dropped += n - K;
        if (x) x += n - K;  // a hole (no data) stays one
        n = K;
    }
    // Example: start 0, count 127900 and n = 160 give over = 60. The start moves to 60 and the
    // count falls to 127840, which leaves exactly 160 free places.
    if (g_mic.count + n > K) {
        u64 over = g_mic.count + n - K;
        g_mic.start = (g_mic.start + over) % K;
        g_mic.count -= over;
        g_mic.dropped += over;
    }
    // The write may wrap. Continuing the example, at = (60 + 127840) % 128000 = 127900, so 100
    // samples fit before the end of the buffer and the other 60 go to its front.
    u64 at = (g_mic.start + g_mic.count) % K;
    u64 first = n < K - at ? n : K - at;
    if (x) {
        memcpy(g_mic.ring + at, x, first * sizeof(f32));
        memcpy(g_mic.ring, x + first, (n - first) * sizeof(f32));
    } else {  // a hole in the stream: silence
        memset(g_mic.ring + at, 0, first * sizeof(f32));
        memset(g_mic.ring, 0, (n - first) * sizeof(f32));
    }
    g_mic.count += n;
    os_mutex_unlock(g_mic.lock);
}

// ---- Processor ----

static bool mic_processor_create(const OsMicDesc* d) {
    if (__atomic_load_n(&g_refuse_processor, __ATOMIC_ACQUIRE)) return false;
    // The config takes ownership of the option objects made with new, so they are not deleted
    // here.
    webrtc::Config config;
    // The far end is the whole device mix recorded from the monitor: its delay to the echo is not
    // known here, so the canceller estimates it, over the longer filter.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
    if (!apm) return false;
    using AP = webrtc::AudioProcessing;
    // Input, output and far end all run at 16000 mono, which matches the frames mic_feed_frames
    // builds. The chain stops at the first refused setting, and one refusal discards the processor
    // so that the start falls back to raw.
    bool ok = apm->Initialize(k_processed_rate, k_processed_rate, k_processed_rate, AP::kMono, AP::kMono, AP::kMono) ==
                  AP::kNoError &&
              apm->echo_cancellation()->enable_drift_compensation(false) == AP::kNoError &&
              apm->echo_cancellation()->Enable(d->echo_cancel != 0) == AP::kNoError &&
              apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) == AP::kNoError &&
              apm->noise_suppression()->Enable(d->noise_suppression != 0) == AP::kNoError &&
              apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) == AP::kNoError &&
              apm->gain_control()->Enable(d->auto_gain != 0) == AP::kNoError;
    if (!ok) {
        delete apm;
        return false;
    }
    // Stored only once fully configured; from here mic_processed_release owns the deletion.
    g_mic.apm = apm;
    return true;
}

// Whole 10 ms frames of either end: the far end is analysed as it arrives, the near end is
// processed against what was analysed so far and goes to the ring.
static void mic_feed_frames(u32 role, const f32* x, u64 n) {
    f32* frame = role == MIC_STREAM_FAR ? g_mic.far_frame : g_mic.near_frame;
    u32* fill = role == MIC_STREAM_FAR ? &g_mic.far_fill : &g_mic.near_fill;
    webrtc::StreamConfig config(k_processed_rate, 1, false);
    while (n > 0) {
        // Takes what completes the frame or what is left, whichever is less. With 100 samples held
        // and 200 arriving, 60 complete a frame that is sent on, and the other 140 wait for the
        // next fragment.
        u32 take = k_frame - *fill < n ? k_frame - *fill : (u32)n;
        if (x) {
            memcpy(frame + *fill, x, take * sizeof(f32));
            x += take;
        } else {
            memset(frame + *fill, 0, take * sizeof(f32));
        }
        *fill += take;
        n -= take;
        // A frame still short here means the input is used up; the partial frame stays for the
        // next call.
        if (*fill < k_frame) break;
        *fill = 0;
        f32* channels[1] = {frame};
        if (role == MIC_STREAM_FAR) {
            // The processor may write its output over the frame; nothing reads it afterwards,
            // because the far end never goes to the ring.
            g_mic.apm->ProcessReverseStream(channels, config, config, channels);
            continue;
        }
        // The processor wants a delay set before each ProcessStream call while echo cancellation
        // is on. Zero serves because the delay-agnostic option makes the canceller estimate the
        // real one.
        g_mic.apm->set_stream_delay_ms(0);
        // A refused frame goes on unprocessed rather than leaving a gap.
        g_mic.apm->ProcessStream(channels, config, config, channels);
        mic_ring_append(frame, k_frame);
    }
}

// ---- Streams ----

static void mic_context_state_cb(pa_context* c, void*) {
    pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) g_mic.lost = 1;
}

static void mic_stream_state_cb(pa_stream* s, void*) {
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) g_mic.lost = 1;
}

// Everything readable, fragment by fragment (a hole reads as silence).
static void mic_stream_read_cb(pa_stream* s, size_t, void* user) {
    // The role travels inside the user pointer itself, so there is no object to keep alive for the
    // callback.
    u32 role = (u32)(uintptr_t)user;
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means the buffer is empty, and then there is no fragment to drop. A hole is
        // different: data is null but bytes is not 0, so it goes on below and is dropped like a
        // normal fragment.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        u64 n = bytes / sizeof(f32);
        if (role == MIC_STREAM_RAW)
            mic_ring_append((const f32*)data, n);
        else
            mic_feed_frames(role, (const f32*)data, n);
        // Must follow the copy: the fragment's memory belongs to PulseAudio and is given back
        // here.
        pa_stream_drop(s);
    }
}

// Iterates the loop until `done`, a lost context or stream, stop, or the deadline.
template <typename Done>
static bool mic_loop_until(Done done) {
    u64 deadline = os_now_ns() + k_connect_timeout_ns;
    // The goal is tested before loss, stop and deadline, so a state reached in the last round
    // still counts as success.
    while (!done()) {
        if (g_mic.lost || __atomic_load_n(&g_mic.stop, __ATOMIC_ACQUIRE) || os_now_ns() > deadline) return false;
        // Iterates without blocking and sleeps 1 ms between rounds, so the deadline is checked
        // even when the server sends nothing.
        if (pa_mainloop_iterate(g_mic.loop, 0, nullptr) < 0) return false;
        if (!done()) os_sleep_us(1000);
    }
    return true;
}

static void mic_stream_release(pa_stream** s) {
    if (!*s) return;
    // The callbacks go first: disconnecting ends the stream, and the state callback would
    // otherwise mark the capture lost.
    pa_stream_set_read_callback(*s, nullptr, nullptr);
    pa_stream_set_state_callback(*s, nullptr, nullptr);
    pa_stream_disconnect(*s);
    pa_stream_unref(*s);
    *s = nullptr;
}

// A mono f32 record stream of `device` (null: the default source) at `rate`, 10 ms fragments.
static pa_stream* mic_record_stream(const char* device, u32 rate, u32 role) {
    pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_stream* s = pa_stream_new(g_mic.context, "qv-mic", &spec, nullptr);
    if (!s) return nullptr;
    pa_stream_set_state_callback(s, mic_stream_state_cb, nullptr);
    pa_stream_set_read_callback(s, mic_stream_read_cb, (void*)(uintptr_t)role);
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    attr.tlength = (uint32_t)-1;
    attr.prebuf = (uint32_t)-1;
    attr.minreq = (uint32_t)-1;
    // In bytes: 16000 / 100 * 4 = 640, which is 160 samples or one processor frame. The other
    // attributes ask for the server's defaults.
    attr.fragsize = rate / 100 * sizeof(f32);
    // The wait runs the loop, so read callbacks can already deliver samples on the starting thread
    // before this returns. The ring and, for processed roles, the processor must therefore exist
    // beforehand.
    if (pa_stream_connect_record(s, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0 ||
        !mic_loop_until([s] { return pa_stream_get_state(s) == PA_STREAM_READY; })) {
        mic_stream_release(&s);
        return nullptr;
    }
    return s;
}

static void mic_source_rate_cb(pa_context*, const pa_source_info* info, int eol, void* user) {
    u32* rate = (u32*)user;
    // The callback comes once with the source's info and once more with a null info to end the
    // list; a negative eol reports an error.
    if (eol < 0)
        *rate = 48000;  // no such source: the stream's connect reports it
    else if (info && !*rate)
        *rate = info->sample_spec.rate;
}

static bool mic_connect(void) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        QV_LOG_ERROR("os", "pulse: failed to create the microphone's main loop");
        return false;
    }
    os_mutex_lock(g_mic.loop_lock);
    g_mic.loop = loop;
    os_mutex_unlock(g_mic.loop_lock);
    g_mic.context = pa_context_new(pa_mainloop_get_api(loop), "qv-mic");
    if (!g_mic.context) {
        QV_LOG_ERROR("os", "pulse: failed to create the microphone's context");
        return false;
    }
    pa_context_set_state_callback(g_mic.context, mic_context_state_cb, nullptr);
    // NOAUTOSPAWN keeps this from launching a sound server when none is running.
    if (pa_context_connect(g_mic.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !mic_loop_until([] { return pa_context_get_state(g_mic.context) == PA_CONTEXT_READY; })) {
        // A context still connecting has no error of its own: the deadline passed.
        int error = pa_context_errno(g_mic.context);
        QV_LOG_ERROR("os", "pulse: no microphone: failed to connect to the sound server (%)",
                     fmt_arg_cstr(pa_strerror(error != PA_OK ? error : PA_ERR_TIMEOUT)));
        return false;
    }
    return true;
}

static bool mic_processed_setup(const OsMicDesc* d) {
    if (!mic_processor_create(d)) return false;
    // The far end opens first; if it fails, near_end stays null and the test below reports the
    // failure. Whatever did open is left for mic_processed_release.
    g_mic.far_end = mic_record_stream("@DEFAULT_MONITOR@", k_processed_rate, MIC_STREAM_FAR);
    if (g_mic.far_end) g_mic.near_end = mic_record_stream(nullptr, k_processed_rate, MIC_STREAM_NEAR);
    if (!g_mic.near_end) return false;
    g_mic.rate = k_processed_rate;
    return true;
}

// Serves both the fallback to raw and os_mic_stop. The streams go before the processor because
// their read callback feeds it, and the context must still be present for the state check at the
// end.
static void mic_processed_release(void) {
    mic_stream_release(&g_mic.near_end);
    mic_stream_release(&g_mic.far_end);
    delete g_mic.apm;
    g_mic.apm = nullptr;
    g_mic.near_fill = g_mic.far_fill = 0;
    // A refused stream marked the capture lost; only a context that went down keeps it so.
    g_mic.lost = !g_mic.context || pa_context_get_state(g_mic.context) != PA_CONTEXT_READY;
}

static bool mic_raw_setup(void) {
    u32 rate = 0;
    pa_operation* op = pa_context_get_source_info_by_name(g_mic.context, "@DEFAULT_SOURCE@", mic_source_rate_cb, &rate);
    if (op) {
        mic_loop_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // Given up on, the query is cancelled: a late answer would write to `rate` after this returns.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    // No answer, or a rate above 384000, gives 48000.
    if (!rate || rate > 384000) rate = 48000;
    g_mic.near_end = mic_record_stream(nullptr, rate, MIC_STREAM_RAW);
    if (!g_mic.near_end) {
        QV_LOG_ERROR("os", "pulse: no microphone: the default source did not open (%)",
                     fmt_arg_cstr(pa_strerror(pa_context_errno(g_mic.context))));
        return false;
    }
    g_mic.rate = rate;
    return true;
}

static void mic_thread(void*) {
    while (!__atomic_load_n(&g_mic.stop, __ATOMIC_ACQUIRE)) {
        // `lost` is tested before the blocking iterate, since a dead stream may produce no further
        // event. os_mic_stop sets `stop` and then wakes the loop to end this wait.
        if (g_mic.lost || pa_mainloop_iterate(g_mic.loop, 1, nullptr) < 0) {
            QV_LOG_ERROR("os", "pulse: the microphone stream was lost");
            // Only the flag changes here; streams, ring and locks stay until the next os_mic_stop
            // or os_mic_start.
            __atomic_store_n(&g_mic.running, 0, __ATOMIC_RELEASE);
            return;
        }
    }
}

// ---- Interface ----

u32 os_mic_start(const OsMicDesc* desc) {
    if (__atomic_load_n(&g_mic.running, __ATOMIC_ACQUIRE)) return 1;
    // Clears what a lost capture left behind; does nothing after a normal stop.
    os_mic_stop();
    OsMicDesc d = desc ? *desc : OsMicDesc{1, 1, 1, {0, 0}};
    g_mic.lock = os_mutex_create();
    g_mic.loop_lock = os_mutex_create();
    g_mic.initialized = 1;
    g_mic.ring = (f32*)os_alloc(OS_MIC_RING_SAMPLES * sizeof(f32));
    if (!g_mic.ring || !g_mic.lock || !g_mic.loop_lock) {
        QV_LOG_ERROR("os", "pulse: out of memory for the microphone");
        os_mic_stop();
        return 0;
    }
    if (!mic_connect()) {
        os_mic_stop();
        return 0;
    }
    // One enabled feature is enough to choose the processed path.
    g_mic.processed = d.echo_cancel || d.noise_suppression || d.auto_gain;
    if (g_mic.processed && !mic_processed_setup(&d)) {
        mic_processed_release();
        g_mic.processed = 0;
    }
    if (!g_mic.processed && !mic_raw_setup()) {
        os_mic_stop();
        return 0;
    }
    // Set before the thread exists: a thread that finds the stream lost at once clears the flag,
    // and a later store of 1 would hide that.
    __atomic_store_n(&g_mic.running, 1, __ATOMIC_RELEASE);
    g_mic.thread = os_thread_create(mic_thread, nullptr);
    if (!g_mic.thread) {
        QV_LOG_ERROR("os", "pulse: failed to create the microphone thread");
        os_mic_stop();
        return 0;
    }
    os_thread_set_name(g_mic.thread, "audio-mic");
    QV_LOG_INFO("os", "mic: capture started (% %hz)", fmt_arg_cstr(g_mic.processed ? "DSP" : "raw"), g_mic.rate);
    return 1;
}

void os_mic_stop(void) {
    if (!g_mic.initialized) return;
    __atomic_store_n(&g_mic.stop, 1, __ATOMIC_RELEASE);
    if (g_mic.thread) {
        os_mutex_lock(g_mic.loop_lock);
        if (g_mic.loop) pa_mainloop_wakeup(g_mic.loop);
        os_mutex_unlock(g_mic.loop_lock);
        // The join must come before the releases below, because the thread's callbacks use the
        // streams, the processor and the ring.
        os_thread_join(g_mic.thread, 0);
    }
    mic_processed_release();
    // Released from the inside out: streams above, then the context, then the loop they run on.
    if (g_mic.context) {
        pa_context_set_state_callback(g_mic.context, nullptr, nullptr);
        pa_context_disconnect(g_mic.context);
        pa_context_unref(g_mic.context);
    }
    if (g_mic.loop) pa_mainloop_free(g_mic.loop);
    if (g_mic.ring) os_free(g_mic.ring, OS_MIC_RING_SAMPLES * sizeof(f32));
    if (g_mic.lock) os_mutex_destroy(g_mic.lock);
    if (g_mic.loop_lock) os_mutex_destroy(g_mic.loop_lock);
    // Also returns `stop` to 0, without which the next start would give up in its first wait.
    g_mic = {};
}

i64 os_mic_read(f32* dst, i64 n) {
    if (!dst || n <= 0 || !os_mic_running()) return 0;
    const u64 K = OS_MIC_RING_SAMPLES;
    os_mutex_lock(g_mic.lock);
    u64 take = (u64)n < g_mic.count ? (u64)n : g_mic.count;
    // The read wraps like the append: start 127900 and take 160 copy 100 samples from the end and
    // 60 from the front.
    u64 first = take < K - g_mic.start ? take : K - g_mic.start;
    memcpy(dst, g_mic.ring + g_mic.start, first * sizeof(f32));
    memcpy(dst + first, g_mic.ring, (take - first) * sizeof(f32));
    g_mic.start = (g_mic.start + take) % K;
    g_mic.count -= take;
    os_mutex_unlock(g_mic.lock);
    return (i64)take;
}

i64 os_mic_available(void) {
    if (!os_mic_running()) return 0;
    os_mutex_lock(g_mic.lock);
    u64 n = g_mic.count;
    os_mutex_unlock(g_mic.lock);
    return (i64)n;
}

u32 os_mic_running(void) {
    return __atomic_load_n(&g_mic.running, __ATOMIC_ACQUIRE);
}

u32 os_mic_channels(void) {
    // Also 1 when nothing is running, unlike the rate, which is then 0.
    return 1;
}

u32 os_mic_sample_rate(void) {
    return os_mic_running() ? g_mic.rate : 0;
}

u32 os_mic_processed(void) {
    return os_mic_running() ? g_mic.processed : 0;
}

u64 os_mic_dropped(void) {
    // Tests the ring rather than `running`, so the count can still be read after a stream was
    // lost, until the next stop or start.
    if (!g_mic.initialized || !g_mic.ring) return 0;
    os_mutex_lock(g_mic.lock);
    u64 n = g_mic.dropped;
    os_mutex_unlock(g_mic.lock);
    return n;
}

// Nothing to do per update: the capture thread drives its own loop.
void os_mic_update(void) {}

void os_mic_refuse_processor(u32 refuse) {
    // Read only when a processor is created, so a capture already running keeps its path.
    __atomic_store_n(&g_refuse_processor, refuse ? 1u : 0u, __ATOMIC_RELEASE);
}
