// QOA files streamed through their two windows (sizes, the one read of a short file, the prefetch
// a quarter window ahead, the short last frame), voice decoders against the whole-stream decode,
// the decoder limits, and a file source freed while its read is in flight.
#include <gtest/gtest.h>

#include "engine/audio/audio_qoa_voice.h"
#include "engine/audio/audio_source.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"
#include "engine/audio/audio_test_support.h"

namespace {

// Polls until the file's read in flight has landed (reads run on the platform's pool).
void settle_read(AudioQoaFile* f) {
    u64 deadline = os_now_ns() + 10000000000ull;
    while (f->pending && os_now_ns() < deadline) {
        qoa_file_poll(f);
        if (f->pending) os_sleep_us(200);
    }
    ASSERT_EQ(f->pending, nullptr);
}

// A mono sine of `frames` written as a QOA file, and the file's bytes read back whole (to be cut).
OsFileData qoa_voice_sine_file(AudioNoDevice& t, TestFolder& folder, const char* name, u32 frames, std::string* path) {
    *path = folder.qoa(name, test_sine(frames, 1, 44100), 1, 44100);
    return os_read_file(path->c_str(), t.arena.get());
}

}  // namespace

TEST(AudioQoaVoice, short_file_fills_one_window_in_one_read_and_serves_its_short_last_frame) {
    TestFolder folder;
    TestArena arena;
    // 3 frames: two full ones and one of 1000 samples per channel.
    std::string path = folder.qoa("short.qoa", test_sine(5120 * 2 + 1000, 2, 44100), 2, 44100);
    TestLogCapture log;
    AudioQoaFileDesc desc = {path.c_str(), 0};
    AudioQoaFile* f = audio_source_from_qoa_file(arena.get(), &desc);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frame_size, 4136u);
    EXPECT_EQ(f->window_bytes, 33088u);
    EXPECT_EQ(f->frame_count, 3u);
    EXPECT_EQ(log.last(), "audio qoa stream: " + path + " (" + std::to_string(f->file_size / 1024) +
                              " KB), 3 frames of 4136 bytes, window 64 KB");
    settle_read(f);
    EXPECT_EQ(f->window_first[0], 0u);
    EXPECT_EQ(f->window_count[0], 3u);
    u32 size = 0;
    EXPECT_NE(qoa_file_frame(f, 0, &size), nullptr);
    EXPECT_EQ(size, 4136u);
    // The window's end is the file's end: no prefetch.
    EXPECT_NE(qoa_file_frame(f, 2, &size), nullptr);
    EXPECT_EQ(f->pending, nullptr);
    EXPECT_EQ(size, audio_qoa_frame_bytes(2, 1000));
    EXPECT_EQ(qoa_file_frame(f, 3, &size), nullptr);
    EXPECT_EQ(f->bytes_read, f->file_size - AUDIO_QOA_HEADER_SIZE);
    audio_qoa_file_free(f);
}

TEST(AudioQoaVoice, prefetch_starts_in_the_last_quarter_of_a_window_and_misses_read_the_frame_asked_for) {
    TestFolder folder;
    TestArena arena;
    std::string path = folder.qoa("long.qoa", test_sine(5120 * 20, 1, 44100), 1, 44100);
    AudioQoaFileDesc desc = {path.c_str(), 0};
    AudioQoaFile* f = audio_source_from_qoa_file(arena.get(), &desc);
    ASSERT_NE(f, nullptr);
    settle_read(f);
    ASSERT_EQ(f->window_count[0], 8u);
    u32 size = 0;
    EXPECT_NE(qoa_file_frame(f, 5, &size), nullptr);
    EXPECT_EQ(f->pending, nullptr) << "frame 5 is before the last quarter (8 - 2)";
    EXPECT_NE(qoa_file_frame(f, 6, &size), nullptr);
    ASSERT_NE(f->pending, nullptr);
    EXPECT_EQ(f->pending_frame, 8u);
    EXPECT_EQ(f->pending_window, 1u);
    settle_read(f);
    EXPECT_EQ(f->window_first[1], 8u);
    EXPECT_EQ(f->window_count[1], 8u);
    // Frame 17 is in neither window: a miss, and a read of it into the window not serving.
    EXPECT_NE(qoa_file_frame(f, 9, &size), nullptr);
    EXPECT_EQ(f->current, 1u);
    EXPECT_EQ(qoa_file_frame(f, 17, &size), nullptr);
    EXPECT_EQ(f->misses, 1u);
    EXPECT_EQ(f->pending_frame, 17u);
    EXPECT_EQ(f->pending_window, 0u);
    settle_read(f);
    EXPECT_EQ(f->window_count[0], 3u);
    EXPECT_NE(qoa_file_frame(f, 18, &size), nullptr);
    EXPECT_EQ(f->pending, nullptr);
    // The file's last frame asks for its first window, where a looping voice goes on.
    EXPECT_NE(qoa_file_frame(f, 19, &size), nullptr);
    ASSERT_NE(f->pending, nullptr);
    EXPECT_EQ(f->pending_frame, 0u);
    EXPECT_EQ(f->pending_window, 1u);
    settle_read(f);
    EXPECT_NE(qoa_file_frame(f, 0, &size), nullptr);
    EXPECT_EQ(f->misses, 1u);
    audio_qoa_file_free(f);
}

TEST(AudioQoaVoice, decoders_over_bytes_and_over_a_file_read_what_the_whole_decode_gives) {
    AudioNoDevice t;
    TestFolder folder;
    const u32 frames = 5120 * 3 + 77, channels = 2;
    std::vector<i16> pcm = test_sine(frames, channels, 44100);
    std::string path = folder.qoa("clip.qoa", pcm, channels, 44100);
    OsFileData bytes = os_read_file(path.c_str(), t.arena.get());
    ASSERT_TRUE(bytes.ok);
    u32 n = 0, ch = 0, rate = 0;
    i16* whole = audio_qoa_decode(bytes.data, bytes.size, t.arena.get(), &n, &ch, &rate);
    ASSERT_EQ(n, frames);

    AudioQoaVoiceDecoder* mem = qoa_voice_decoder_get(&t.system, bytes.data, (u32)bytes.size, channels, nullptr);
    ASSERT_NE(mem, nullptr);
    AudioQoaFileDesc desc = {path.c_str(), 0};
    AudioQoaFile* file = audio_source_from_qoa_file(t.arena.get(), &desc);
    ASSERT_NE(file, nullptr);
    AudioQoaVoiceDecoder* fd = qoa_voice_decoder_get(&t.system, nullptr, 0, channels, file);
    ASSERT_NE(fd, nullptr);
    u32 mismatches = 0;
    for (u32 i = 0; i < frames; i++)
        for (u32 c = 0; c < channels; c++) {
            f32 want = whole[(u64)i * channels + c] / 32768.0f;
            if (qoa_voice_fetch(mem, channels, frames, i, c, 0) != want) mismatches++;
            // A file frame that has not arrived reads as silence and is asked for again.
            f32 got = qoa_voice_fetch(fd, channels, frames, i, c, 0);
            for (int k = 0; k < 100000 && fd->frame_missing; k++) {
                qoa_file_poll(file);
                os_sleep_us(100);
                got = qoa_voice_fetch(fd, channels, frames, i, c, 0);
            }
            if (got != want) mismatches++;
        }
    EXPECT_EQ(mismatches, 0u);
    // One decode per frame played forward.
    EXPECT_LE(mem->frames_decoded, 4u + 1);
    // Looping wraps: index -1 is the last sample, index `frames` the first.
    EXPECT_EQ(qoa_voice_fetch(mem, channels, frames, -1, 1, 1), whole[(u64)(frames - 1) * channels + 1] / 32768.0f);
    EXPECT_EQ(qoa_voice_fetch(mem, channels, frames, frames, 0, 1), whole[0] / 32768.0f);
    // Not looping: clamped to the ends.
    EXPECT_EQ(qoa_voice_fetch(mem, channels, frames, -5, 0, 0), whole[0] / 32768.0f);
    // The cubic at a fraction lies between its neighbours for this smooth sine.
    f32 mid = qoa_voice_sample(mem, channels, frames, 100, 0.5f, 0, 0);
    f32 a = whole[100 * channels] / 32768.0f, b = whole[101 * channels] / 32768.0f;
    EXPECT_GE(mid, fminf(a, b) - 1e-3f);
    EXPECT_LE(mid, fmaxf(a, b) + 1e-3f);

    // Returned decoders are reused for their channel count.
    qoa_voice_decoder_put(&t.system, mem);
    EXPECT_EQ(qoa_voice_decoder_get(&t.system, bytes.data, (u32)bytes.size, channels, nullptr), mem);
    audio_qoa_file_free(file);
}

// A voice at a rate other than 1 reads the cubic's four taps around each position, so every
// frame's start is straddled several times; the frame before's end stays in front of the window
// for the left taps. Each frame is decoded once, and every sample is the cubic of the whole decode.
TEST(AudioQoaVoice, fractional_rates_decode_each_frame_once_and_match_the_whole_decode) {
    AudioNoDevice t;
    TestFolder folder;
    const u32 frames = 5120 * 4 + 77, channels = 2, frame_count = 5;
    std::string path = folder.qoa("rate.qoa", test_sine(frames, channels, 44100), channels, 44100);
    OsFileData bytes = os_read_file(path.c_str(), t.arena.get());
    ASSERT_TRUE(bytes.ok);
    u32 n = 0, ch = 0, rate = 0;
    i16* whole = audio_qoa_decode(bytes.data, bytes.size, t.arena.get(), &n, &ch, &rate);
    ASSERT_EQ(n, frames);
    auto at = [&](i64 i, u32 c) { return whole[(u64)audio_sample_index(i, frames, 0) * channels + c] / 32768.0f; };
    for (f64 step : {0.5, 0.73, 1.37, 2.5}) {
        SCOPED_TRACE(step);
        AudioQoaVoiceDecoder* d = qoa_voice_decoder_get(&t.system, bytes.data, (u32)bytes.size, channels, nullptr);
        ASSERT_NE(d, nullptr);
        u32 mismatches = 0;
        for (f64 pos = 0; pos < frames; pos += step) {
            i64 i = (i64)pos;
            f32 f = (f32)(pos - (f64)i);
            for (u32 c = 0; c < channels; c++) {
                f32 want = f == 0.0f ? at(i, c) : audio_cubic(at(i - 1, c), at(i, c), at(i + 1, c), at(i + 2, c), f);
                if (qoa_voice_sample(d, channels, frames, i, f, c, 0) != want) mismatches++;
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(d->frames_decoded, frame_count) << "each frame decoded once";
        qoa_voice_decoder_put(&t.system, d);
    }
}

TEST(AudioQoaVoice, decoder_refusals) {
    AudioNoDevice t;
    TestLogCapture log;
    u8 junk[64] = {};
    EXPECT_EQ(qoa_voice_decoder_get(&t.system, junk, sizeof junk, 9, nullptr), nullptr);
    EXPECT_EQ(log.last(), "audio: QOA voice with 9 channels, the decoder takes 1 to 8");
    EXPECT_EQ(qoa_voice_decoder_get(&t.system, junk, sizeof junk, 0, nullptr), nullptr);
    // Not a QOA stream: no decoder, and the block goes back to the free list.
    EXPECT_EQ(qoa_voice_decoder_get(&t.system, junk, sizeof junk, 1, nullptr), nullptr);
    EXPECT_NE(t.system.decoder_free[0], nullptr);

    TestFolder folder;
    struct Case {
        const char* name;
        const char* bytes;
        u32 size;
        const char* message;
    };
    const Case cases[] = {
        {"missing.qoa", nullptr, 0, "audio_source_from_qoa_file: cannot size %"},
        {"empty.qoa", "", 0, "audio_source_from_qoa_file: cannot size %"},
        {"text.qoa", "not a sound file at all, only text", 35, "audio_source_from_qoa_file: % is not a qoa stream"},
    };
    for (const Case& c : cases) {
        std::string path = folder.dir + "/" + c.name;
        if (c.bytes) {
            ASSERT_EQ(os_write_file(path.c_str(), c.bytes, c.size), 1u);
        }
        AudioQoaFileDesc desc = {path.c_str(), 0};
        EXPECT_EQ(audio_source_from_qoa_file(t.arena.get(), &desc), nullptr) << c.name;
        std::string want = c.message;
        want.replace(want.find('%'), 1, path);
        EXPECT_EQ(log.last(), want);
    }
}

TEST(AudioQoaVoice, file_source_released_with_its_read_in_flight_frees_everything_after_the_read) {
    TestFolder folder;
    std::string path = folder.qoa("big.qoa", test_sine(5120 * 64, 2, 44100), 2, 44100);
    CountingAllocator heap;
    TestNoPulse no_server;
    for (u32 round = 0; round < 20; round++) {
        AudioSystem s;
        audio_system_init(&s, heap.get(), nullptr);
        long before = heap.live();
        AudioQoaFileDesc desc = {path.c_str(), 0};
        u64 src = audio_source_create_qoa_file(&s, &desc);
        ASSERT_NE(src, 0u);
        EXPECT_EQ(audio_source_resident_bytes(&s, src), 2u * 8 * 4136);
        // The first window's read was started at open and has most likely not landed yet.
        audio_source_release(&s, src);
        EXPECT_EQ(heap.live(), before);
        EXPECT_EQ(audio_source_refcount(&s, src), 0u);
        // A source still streaming at shutdown has its read settled there too.
        ASSERT_NE(audio_source_create_qoa_file(&s, &desc), 0u);
        audio_system_shutdown(&s);
    }
    // The windows are written only while they are live: a late read would show in the sanitizer.
    os_sleep_us(20000);
}

// A file cut in the middle of its tenth frame (its header still counts twelve): the nine whole
// frames play as decoded, the cut frame and those past it play silence, never the ninth again.
TEST(AudioQoaVoice, frames_past_a_truncated_stream_read_as_silence) {
    AudioNoDevice t;
    TestFolder folder;
    const u32 frames = 5120 * 12, whole_frames = 9;
    std::string path;
    OsFileData bytes = qoa_voice_sine_file(t, folder, "cut.qoa", frames, &path);
    ASSERT_TRUE(bytes.ok);
    u32 n = 0, ch = 0, rate = 0;
    i16* whole = audio_qoa_decode(bytes.data, bytes.size, t.arena.get(), &n, &ch, &rate);
    ASSERT_EQ(n, frames);
    u32 frame_bytes = audio_qoa_frame_bytes(1, 5120);
    u32 cut = AUDIO_QOA_HEADER_SIZE + frame_bytes * whole_frames + frame_bytes / 2;
    ASSERT_EQ(os_write_file(path.c_str(), bytes.data, cut), 1u);
    AudioQoaFileDesc desc = {path.c_str(), 0};
    AudioQoaFile* file = audio_source_from_qoa_file(t.arena.get(), &desc);
    ASSERT_NE(file, nullptr);
    // A size stated by the caller that the file no longer has: the read ends short, and the frame
    // it cut must not be filled up from whatever the window held before.
    AudioQoaFileDesc stated = {path.c_str(), bytes.size};
    AudioQoaFile* overstated = audio_source_from_qoa_file(t.arena.get(), &stated);
    ASSERT_NE(overstated, nullptr);
    // Its first read lands before the windows it left empty are scribbled over: a read in flight
    // would race the scribble.
    for (int k = 0; k < 100000 && overstated->pending; k++) {
        qoa_file_poll(overstated);
        os_sleep_us(100);
    }
    ASSERT_EQ(overstated->pending, nullptr);
    for (u32 w = 0; w < 2; w++)
        if (!overstated->window_count[w])
            memset(overstated->windows + (u64)w * overstated->window_bytes, 0x5a, overstated->window_bytes);
    struct Case {
        const char* what;
        AudioQoaFile* source;
        AudioQoaVoiceDecoder* decoder;
    };
    const Case cases[] = {
        {"streamed from the file", file, qoa_voice_decoder_get(&t.system, nullptr, 0, 1, file)},
        {"over the bytes in memory", file, qoa_voice_decoder_get(&t.system, bytes.data, cut, 1, nullptr)},
        {"streamed with a stated size past the end", overstated,
         qoa_voice_decoder_get(&t.system, nullptr, 0, 1, overstated)},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.decoder, nullptr) << c.what;
        u32 wrong = 0, loud = 0;
        for (u32 i = 0; i < frames; i++) {
            f32 got = qoa_voice_fetch(c.decoder, 1, frames, i, 0, 0);
            // A frame on its way from the disk is asked for until it lands; one past the end never is.
            for (int k = 0; k < 100000 && c.decoder->frame_missing && c.source->pending; k++) {
                qoa_file_poll(c.source);
                os_sleep_us(100);
                got = qoa_voice_fetch(c.decoder, 1, frames, i, 0, 0);
            }
            if (i < whole_frames * 5120 && got != whole[i] / 32768.0f) wrong++;
            if (i >= whole_frames * 5120 && got != 0.0f) loud++;
        }
        EXPECT_EQ(wrong, 0u) << c.what;
        EXPECT_EQ(loud, 0u) << c.what;
    }
    audio_qoa_file_free(file);
    audio_qoa_file_free(overstated);
}

// A file cut in its tenth frame whose header counts twelve, its size taken from the file or stated
// by the caller as the uncut size: the stream ends after the nine whole frames, found at open or by
// the one read that comes back short, and the frames past them start no read.
TEST(AudioQoaVoice, a_file_shorter_than_its_header_ends_at_its_last_whole_frame) {
    AudioNoDevice t;
    TestFolder folder;
    const u32 frames = 5120 * 12, whole_frames = 9;
    std::string path;
    OsFileData bytes = qoa_voice_sine_file(t, folder, "short_of_header.qoa", frames, &path);
    ASSERT_TRUE(bytes.ok);
    u32 frame_bytes = audio_qoa_frame_bytes(1, 5120);
    ASSERT_EQ(os_write_file(path.c_str(), bytes.data, AUDIO_QOA_HEADER_SIZE + frame_bytes * whole_frames + 100), 1u);
    for (u64 stated : {(u64)0, (u64)bytes.size}) {
        SCOPED_TRACE(stated ? "stated size" : "size from the file");
        AudioQoaFileDesc desc = {path.c_str(), stated};
        u64 src = audio_source_create_qoa_file(&t.system, &desc);
        ASSERT_NE(src, 0u);
        AudioSource* source = audio_source_get(&t.system, src);
        AudioQoaFile* f = source->qoa_file;
        u32 size = 0;
        // Both windows read: the first at open, the second prefetched, which finds the end.
        settle_read(f);
        for (u32 k = 0; k < 8; k++) ASSERT_NE(qoa_file_frame(f, k, &size), nullptr) << k;
        settle_read(f);
        audio_system_update(&t.system, 0.0f);
        EXPECT_EQ(f->frame_count, whole_frames);
        EXPECT_EQ(source->frames, whole_frames * 5120);
        EXPECT_NE(qoa_file_frame(f, whole_frames - 1, &size), nullptr);
        EXPECT_EQ(size, frame_bytes);
        u64 bytes_read = f->bytes_read;
        u32 misses = f->misses;
        for (u32 k = whole_frames; k < 12; k++) {
            EXPECT_EQ(qoa_file_frame(f, k, &size), nullptr) << k;
            EXPECT_EQ(f->pending, nullptr) << "frame " << k << " lies past the end: no read";
        }
        EXPECT_EQ(f->bytes_read, bytes_read);
        EXPECT_EQ(f->misses, misses);
        audio_source_release(&t.system, src);
    }
}

// A voice that starts, seeks or loops into frames a truncated stream in memory does not hold: the
// frame cannot be placed, so it plays silence, not the frame the decoder happened to stand at.
TEST(AudioQoaVoice, seeks_past_the_bytes_of_a_truncated_stream_read_as_silence) {
    AudioNoDevice t;
    const u32 frames = 5120 * 12, whole_frames = 9;
    std::string bytes = test_qoa_sine_bytes(frames);
    ASSERT_FALSE(bytes.empty());
    u32 frame_bytes = audio_qoa_frame_bytes(1, 5120);
    u32 cut = AUDIO_QOA_HEADER_SIZE + frame_bytes * whole_frames + frame_bytes / 2;
    struct Case {
        u32 played_first;  // frames read in order before the seek (0: a fresh decoder)
        u32 seek_frame;
    };
    for (Case k : {Case{0, 10}, Case{0, 11}, Case{3, 11}, Case{8, 10}}) {
        SCOPED_TRACE(testing::Message() << k.played_first << " then frame " << k.seek_frame);
        AudioQoaVoiceDecoder* d = qoa_voice_decoder_get(&t.system, bytes.data(), cut, 1, nullptr);
        ASSERT_NE(d, nullptr);
        for (u32 i = 0; i < k.played_first * 5120; i++) qoa_voice_fetch(d, 1, frames, i, 0, 0);
        u32 loud = 0;
        for (u32 i = k.seek_frame * 5120; i < (k.seek_frame + 1) * 5120; i++)
            if (qoa_voice_fetch(d, 1, frames, i, 0, 0) != 0.0f) loud++;
        EXPECT_EQ(loud, 0u);
        qoa_voice_decoder_put(&t.system, d);
    }
}
