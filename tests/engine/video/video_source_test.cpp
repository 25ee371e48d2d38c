// Streamed and memory sources over real files in a temporary folder: the opening walk to the moov
// and the moofs (checked against the file's own bytes), the two-window ring with read-ahead,
// ranges at and past the end, a file cut short under the reader, release with a read in flight,
// and headers the video's memory cannot hold.
#include "engine/video/video_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/video/video_demux.h"
#include "engine/video/video_test_mp4.h"
#include "lib/byte_order.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

std::string source_temp_path(const char* name) {
    return testing::TempDir() + "qv_video_source_" + std::to_string(getpid()) + "_" + name;
}

// Polls the opening until it stops answering pending (the reads run on the platform's pool).
i32 source_open(VideoSource* s) {
    for (;;) {
        i32 r = video_source_open_tick(s);
        if (r != VIDEO_SOURCE_PENDING) return r;
        usleep(100);
    }
}

// Asks until the answer is not pending, ticking in between as the owner's frames would.
u32 source_get(VideoSource* s, u64 offset, u32 size, const u8** out) {
    for (;;) {
        u32 r = video_source_request(s, offset, size, out);
        if (r != VIDEO_SOURCE_PENDING) return r;
        usleep(100);
        video_source_tick(s);
    }
}

void source_settle(VideoSource* s) {
    while (video_source_reading(s)) usleep(100);
    video_source_tick(s);
}

// The file's top-level moov and moofs as the finished header should hold them.
struct SourceBoxes {
    std::vector<u8> moov;
    std::vector<u8> header;
    std::vector<u64> moofs;
};

SourceBoxes source_boxes(const std::vector<u8>& file) {
    SourceBoxes out;
    u64 pos = 0;
    while (pos + 8 <= file.size()) {
        u64 size = load_be32(&file[pos]);
        if (size == 1) size = load_be64(&file[pos + 8]);
        if (size == 0) size = file.size() - pos;
        if (size < 8 || pos + size > file.size()) break;
        std::vector<u8> box(file.begin() + (i64)pos, file.begin() + (i64)(pos + size));
        if (!memcmp(&file[pos + 4], "moov", 4)) out.moov = box;
        if (!memcmp(&file[pos + 4], "moof", 4)) {
            out.moofs.push_back(pos);
            out.header.insert(out.header.end(), box.begin(), box.end());
        }
        pos += size;
    }
    out.header.insert(out.header.begin(), out.moov.begin(), out.moov.end());
    return out;
}

// ftyp, an mdat of `payload` bytes whose byte i is (i * 7 + i / 251) & 0xFF, then a plain moov.
std::vector<u8> source_pattern_file(u32 payload, u64* mdat_payload_offset) {
    std::string file = vt_box("ftyp", "isom" + vt_words({0x200}) + "isomavc1");
    *mdat_payload_offset = file.size() + 8;
    std::string mdat(payload, '\0');
    for (u32 i = 0; i < payload; i++) mdat[i] = (char)((i * 7 + i / 251) & 0xFF);
    file += vt_box("mdat", mdat);
    file += vt_box("moov", vt_full("mvhd", 0, 0, vt_words({0, 0, 1000, 0}) + std::string(80, '\0')));
    return std::vector<u8>(file.begin(), file.end());
}

// A pattern file in the temporary folder for one test, removed when it ends.
struct SourceFile {
    u64 base = 0;  // file offset of the mdat payload
    std::vector<u8> bytes;
    std::string path;
    SourceFile(const char* name, u32 payload) {
        bytes = source_pattern_file(payload, &base);
        path = source_temp_path(name);
        EXPECT_TRUE(vt_write_file(path, bytes));
    }
    ~SourceFile() { unlink(path.c_str()); }
};

// Begins a streamed source and runs its opening: the tick's last answer.
i32 source_begin(VideoSource* s, const std::string& path, u32 ring, Allocator* allocator) {
    VideoSourceDesc desc = {path.c_str(), 0, ring, allocator};
    video_source_open_begin(s, &desc);
    return source_open(s);
}

bool source_has_line(const TestLogCapture& log, const std::string& text) {
    for (const auto& line : log.lines) {
        if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(VideoSource, moov_after_the_mdat_opens_with_header_reads_only) {
    std::vector<u8> file = vt_read_file(vt_fixture("plain.mp4"));
    SourceBoxes boxes = source_boxes(file);
    ASSERT_FALSE(boxes.moov.empty());
    ASSERT_GT(file.size() - boxes.moov.size(), 1000u) << "the fixture's mdat comes before its moov";
    TestArena arena;
    TestLogCapture log;
    std::string path = vt_fixture("plain.mp4");
    VideoSource s;
    ASSERT_EQ(source_begin(&s, path, 0, arena.get()), VIDEO_SOURCE_READY);
    const u8* header = nullptr;
    u64 size = 0;
    ASSERT_EQ(video_source_header(&s, &header, &size), VIDEO_SOURCE_READY);
    ASSERT_EQ(size, boxes.moov.size());
    EXPECT_EQ(memcmp(header, boxes.moov.data(), size), 0);
    EXPECT_EQ(video_source_fragments(&s).count, 0u);
    // Three box headers (ftyp, free or mdat ...) of at most 16 bytes each and the moov: the mdat
    // itself is never read.
    EXPECT_LE(video_source_bytes_read(&s), boxes.moov.size() + 16 * 4);
    EXPECT_TRUE(source_has_line(log, "moov " + std::to_string(boxes.moov.size() / 1024) + " KB resident"));
    EXPECT_EQ(video_source_resident(&s), boxes.moov.size() + QV_VIDEO_SOURCE_RING_DEFAULT + 0);
}

TEST(VideoSource, fragmented_header_holds_moov_then_every_moof_and_samples_read_back_across_fragments) {
    std::string path = vt_fixture("frag.mp4");
    std::vector<u8> file = vt_read_file(path);
    SourceBoxes boxes = source_boxes(file);
    ASSERT_GE(boxes.moofs.size(), 2u);
    // 0: everything in one scan window; 600: moofs straddle windows and are read whole; 40: the
    // scan advances box by box; 2400: windows just above the largest sample.
    for (u32 ring : {0u, 600u, 40u, 2400u}) {
        SCOPED_TRACE(ring);
        TestArena arena;
        VideoSource s;
        ASSERT_EQ(source_begin(&s, path, ring, arena.get()), VIDEO_SOURCE_READY);
        const u8* header = nullptr;
        u64 size = 0;
        ASSERT_EQ(video_source_header(&s, &header, &size), VIDEO_SOURCE_READY);
        ASSERT_EQ(size, boxes.header.size());
        EXPECT_EQ(memcmp(header, boxes.header.data(), size), 0);
        VideoMoofOffsets moofs = video_source_fragments(&s);
        ASSERT_EQ(moofs.count, boxes.moofs.size());
        for (u32 i = 0; i < moofs.count; i++) EXPECT_EQ(moofs.offsets[i], boxes.moofs[i]);
        if (ring && ring < 2400) continue;
        VideoDemux demux = {};
        ASSERT_EQ(video_demux(header, size, file.size(), &moofs, arena.get(), &demux), VIDEO_DEMUX_OK);
        ASSERT_GT(demux.video_samples.count, 10u);
        // Video and audio samples in file order cross every moof and mdat boundary.
        for (const VideoDemuxSamples* t : {&demux.video_samples, &demux.audio_samples}) {
            for (u32 i = 0; i < t->count; i++) {
                const VideoDemuxSample& sample = t->samples[i];
                const u8* bytes = nullptr;
                ASSERT_EQ(source_get(&s, sample.offset, sample.size, &bytes), VIDEO_SOURCE_READY) << i;
                ASSERT_EQ(memcmp(bytes, &file[sample.offset], sample.size), 0) << i;
            }
        }
    }
}

TEST(VideoSource, read_ahead_fills_the_next_window_before_it_is_asked_for) {
    SourceFile f("ahead.mp4", 20000);
    TestArena arena;
    VideoSource s;
    ASSERT_EQ(source_begin(&s, f.path, 4096, arena.get()), VIDEO_SOURCE_READY);
    const u8* bytes = nullptr;
    // A miss reads one window from the requested offset.
    ASSERT_EQ(video_source_request(&s, f.base, 100, &bytes), VIDEO_SOURCE_PENDING);
    source_settle(&s);
    ASSERT_EQ(video_source_request(&s, f.base, 100, &bytes), VIDEO_SOURCE_READY);
    EXPECT_EQ(memcmp(bytes, &f.bytes[f.base], 100), 0);
    EXPECT_FALSE(video_source_reading(&s)) << "the first quarter starts no read-ahead";
    // Reaching the last quarter of the window starts the next one ...
    ASSERT_EQ(video_source_request(&s, f.base + 1600, 100, &bytes), VIDEO_SOURCE_READY);
    EXPECT_EQ(memcmp(bytes, &f.bytes[f.base + 1600], 100), 0);
    source_settle(&s);
    // ... so a request past the window is answered at once.
    ASSERT_EQ(video_source_request(&s, f.base + 2048, 300, &bytes), VIDEO_SOURCE_READY);
    EXPECT_EQ(memcmp(bytes, &f.bytes[f.base + 2048], 300), 0);
    // A request straddling the two windows is a miss: one window is read from its offset.
    ASSERT_EQ(video_source_request(&s, f.base + 4000, 200, &bytes), VIDEO_SOURCE_PENDING);
    EXPECT_TRUE(s.stream->read != nullptr);
    OsEntity* in_flight = s.stream->read;
    // Another range while that read runs: pending without a second read.
    EXPECT_EQ(video_source_request(&s, f.base + 9000, 10, &bytes), VIDEO_SOURCE_PENDING);
    EXPECT_EQ(s.stream->read, in_flight);
    source_settle(&s);
    ASSERT_EQ(video_source_request(&s, f.base + 4000, 200, &bytes), VIDEO_SOURCE_READY);
    EXPECT_EQ(memcmp(bytes, &f.bytes[f.base + 4000], 200), 0);
    // Every sample of the payload reads back in order.
    for (u64 off = 0; off + 333 <= 20000; off += 333) {
        ASSERT_EQ(source_get(&s, f.base + off, 333, &bytes), VIDEO_SOURCE_READY);
        ASSERT_EQ(memcmp(bytes, &f.bytes[f.base + off], 333), 0) << off;
    }
}

TEST(VideoSource, ranges_at_and_past_the_end_of_the_file) {
    SourceFile f("end.mp4", 5000);
    TestArena arena;
    VideoSource s;
    ASSERT_EQ(source_begin(&s, f.path, 4096, arena.get()), VIDEO_SOURCE_READY);
    const u64 n = f.bytes.size();
    const u8* bytes = nullptr;
    // The last 300 bytes of the file: read only up to the end, answered from the window or the moov.
    ASSERT_EQ(source_get(&s, n - 300, 300, &bytes), VIDEO_SOURCE_READY);
    EXPECT_EQ(memcmp(bytes, &f.bytes[n - 300], 300), 0);
    struct {
        u64 offset;
        u32 size;
    } past[] = {{n - 300, 301}, {n, 1}, {~0ull - 10, 100}};
    for (auto c : past) {
        EXPECT_EQ(video_source_request(&s, c.offset, c.size, &bytes), VIDEO_SOURCE_OUT_OF_RANGE);
        EXPECT_EQ(bytes, nullptr);
    }
    EXPECT_FALSE(s.stream->failed) << "a range past the end does not fail the stream";
    ASSERT_EQ(source_get(&s, f.base, 10, &bytes), VIDEO_SOURCE_READY);
}

TEST(VideoSource, refusals_fail_the_stream_with_their_message) {
    SourceFile f("refuse.mp4", 8000);
    {
        TestArena arena;
        TestLogCapture log;
        VideoSource s;
        ASSERT_EQ(source_begin(&s, f.path, 4096, arena.get()), VIDEO_SOURCE_READY);
        const u8* bytes = nullptr;
        EXPECT_EQ(video_source_request(&s, f.base, 2049, &bytes), VIDEO_SOURCE_FAILED);
        EXPECT_EQ(log.last(), "video_source_request: sample of 2049 bytes exceeds the 2048 byte streaming window");
        EXPECT_EQ(video_source_request(&s, f.base, 10, &bytes), VIDEO_SOURCE_FAILED) << "failed stays failed";
    }
    {
        TestArena arena;
        TestLogCapture log;
        std::string frag = vt_fixture("frag.mp4");
        VideoSource s;
        EXPECT_EQ(source_begin(&s, frag, 1, arena.get()), VIDEO_SOURCE_FAILED);
        EXPECT_EQ(log.last(), "video_source_open_tick: a 2 byte ring cannot hold a box header in " + frag);
    }
    {
        TestArena arena;
        TestLogCapture log;
        std::string missing = source_temp_path("missing.mp4");
        VideoSourceDesc desc = {missing.c_str(), 0, 0, arena.get()};
        VideoSource s;
        video_source_open_begin(&s, &desc);
        EXPECT_TRUE(s.failed);
        EXPECT_EQ(log.last(), "video_source_open_begin: cannot size " + missing);
        EXPECT_EQ(video_source_open_tick(&s), VIDEO_SOURCE_FAILED);
    }
}

TEST(VideoSource, a_file_cut_short_under_the_reader_fails_instead_of_pending_forever) {
    SourceFile f("cut.mp4", 30000);
    TestArena arena;
    TestLogCapture log;
    VideoSource s;
    ASSERT_EQ(source_begin(&s, f.path, 8192, arena.get()), VIDEO_SOURCE_READY);
    ASSERT_EQ(truncate(f.path.c_str(), (off_t)(f.base + 1000)), 0);
    const u8* bytes = nullptr;
    EXPECT_EQ(source_get(&s, f.base + 20000, 100, &bytes), VIDEO_SOURCE_FAILED);
    EXPECT_TRUE(source_has_line(log, "the file changed under the reader"));
}

TEST(VideoSource, release_lets_the_read_in_flight_land_before_the_arena_goes) {
    SourceFile f("release.mp4", 1 << 20);
    for (int round = 0; round < 8; round++) {
        VideoSource s;
        {
            TestArena arena;  // the video's arena: destroyed right after the release
            ASSERT_EQ(source_begin(&s, f.path, 1 << 20, arena.get()), VIDEO_SOURCE_READY);
            const u8* bytes = nullptr;
            ASSERT_EQ(video_source_request(&s, f.base + 4096, 4096, &bytes), VIDEO_SOURCE_PENDING);
            video_source_release(&s);
            EXPECT_EQ(s.stream->read, nullptr);
            EXPECT_EQ(video_source_request(&s, f.base, 1, &bytes), VIDEO_SOURCE_FAILED);
        }
        EXPECT_TRUE(s.failed);
    }
}

TEST(VideoSource, headers_the_video_memory_cannot_hold_are_refused_by_size) {
    // A moov of 300 KB against an arena of 128 KiB, and a fragmented file whose moofs together
    // pass it: both refused with the size named, never a stop in the allocator.
    std::string big_free = vt_box("free", std::string(300000, '\0'));
    std::string moov =
        vt_box("moov", vt_full("mvhd", 0, 0, vt_words({0, 0, 1000, 0}) + std::string(80, '\0')) + big_free);
    std::string plain = vt_box("ftyp", "isom" + vt_words({0x200}) + "isomavc1") + moov;
    std::string frag =
        vt_box("ftyp", "isom" + vt_words({0x200}) + "isomavc1") + vt_box("moov", vt_box("mvex", std::string(8, '\0')));
    for (int i = 0; i < 4; i++)
        frag += vt_box("moof", std::string(40000, '\0')) + vt_box("mdat", std::string(10, '\0'));
    struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"moov_big.mp4", plain, "video_source_open_tick: moov is 300124 bytes, too large to hold"},
        {"moofs_big.mp4", frag, "video_source_open_tick: a 40008 byte moof in "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = source_temp_path(c.name);
        ASSERT_TRUE(vt_write_file(path, std::vector<u8>(c.bytes.begin(), c.bytes.end())));
        Arena* small = arena_create_raw(128 << 10, 0);
        Allocator alloc;
        arena_allocator(&alloc, small);
        TestLogCapture log;
        VideoSource s;
        EXPECT_EQ(source_begin(&s, path, 4096, &alloc), VIDEO_SOURCE_FAILED);
        EXPECT_TRUE(source_has_line(log, c.message)) << log.last();
        arena_destroy(small);
        unlink(path.c_str());
    }
}

TEST(VideoSource, memory_sources_and_names) {
    const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    VideoSource s;
    video_source_memory(&s, bytes, sizeof bytes);
    EXPECT_EQ(video_source_open_tick(&s), VIDEO_SOURCE_READY);
    const u8* out = nullptr;
    EXPECT_EQ(video_source_request(&s, 6, 2, &out), VIDEO_SOURCE_READY);
    EXPECT_EQ(out, bytes + 6);
    EXPECT_EQ(video_source_request(&s, 6, 3, &out), VIDEO_SOURCE_OUT_OF_RANGE);
    EXPECT_EQ(video_source_resident(&s), 8u);
    video_source_memory(&s, nullptr, 8);
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(video_source_request(&s, 0, 1, &out), VIDEO_SOURCE_FAILED);
    const char* names[] = {"ready", "pending", "out of range", "failed", "unknown"};
    for (u32 i = 0; i < 5; i++) EXPECT_STREQ(video_source_status_name(i), names[i]);
    s.kind = 2;
    EXPECT_FALSE(video_source_kind_valid(&s));
}
