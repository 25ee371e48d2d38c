// Drives the video fuzz entry (video_fuzz.cpp) with a fixed-seed mutation loop over each reader's
// seeds: units from the tests' bit writer, avcC records, and the ffmpeg fixtures and a recording
// of our own writer for the MP4 reader; box sizes and counts are also set to edge values.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/video/video_mp4_writer.h"
#include "engine/video/video_test_bits.h"
#include "engine/video/video_test_mp4.h"
#include "lib/byte_order.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

// Mutates seed inputs and feeds them to the entry declared here, then checks that damaged MP4
// fragments are refused with a given error. In the first test a seed pairs a reader number with a
// body, and the number is put in front of the body for each run, so mutation cannot switch
// readers. The entry has no result to compare: a broken rule aborts the whole process. The second
// test edits chosen bytes of the recording that also serves as an MP4 seed, so both tests depend
// on its box layout.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string fuzz_str(const std::vector<u8>& v) {
    return std::string(v.begin(), v.end());
}

// A word at a 4-byte boundary set to a value near an edge (box sizes, counts, offsets).
void fuzz_video_word(std::string* s, Pcg32* g) {
    // A body under two words is left as it is. Otherwise four bytes are replaced by four, so the
    // length and the position of everything after them stay the same.
    if (s->size() < 8) return;
    static const u32 values[] = {0,  1,    2,      7,          8,          9,          15,
                                 16, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF};
    u32 at = pcg32_range_u32(g, 0, (u32)s->size() / 4) * 4;
    u32 v = values[pcg32_range_u32(g, 0, sizeof values / sizeof values[0])];
    u8 be[4];
    // MP4 integers are big-endian, so the edge value has to be stored in that order to be read
    // back as such.
    store_be32(be, v);
    s->replace(at, std::min<size_t>(4, s->size() - at), (const char*)be, std::min<size_t>(4, s->size() - at));
}

// A small fragmented recording of our writer: two fragments, video and audio.
std::string fuzz_recording() {
    TestArena arena;
    const u8 sps[] = {0x67, 77, 0x40, 31, 0xAB}, pps[] = {0x68, 0xEE}, asc[] = {0x13, 0x88};
    Mp4InitDesc d = {};
    d.width = 64;
    d.height = 48;
    d.video_timescale = 30000;
    d.sps = sps;
    d.sps_size = 5;
    d.pps = pps;
    d.pps_size = 2;
    d.has_audio = 1;
    d.sample_rate = 22050;
    d.channels = 1;
    d.asc = asc;
    d.asc_size = 2;
    Mp4Buffer b = {0, 0, nullptr, arena.get(), 0};
    mp4_write_init_segment(&b, &d);
    std::string out((const char*)b.data, b.length);
    for (u32 f = 0; f < 2; f++) {
        // Each sample starts with its size and duration; the sizes must add up to the payload
        // appended below.
        Mp4Sample v[3] = {{20, 1000, 1}, {5, 1000, 0}, {6, 1000, 0}}, a[2] = {{4, 1024, 1}, {3, 1024, 1}};
        // Start times continue from the fragment before: three video samples of 1000 make 3000,
        // two audio samples of 1024 make 2048.
        Mp4FragmentTrack vt = {f * 3000ull, v, 3}, at = {f * 2048ull, a, 2};
        // The buffer is reused, so its content must already have been copied to out. Without this
        // reset the init segment would be appended again with the next header.
        b.length = 0;
        mp4_write_fragment_header(&b, f + 1, &vt, &at);
        out.append((const char*)b.data, b.length);
        // Stands in for the media data the header announces: 20 + 5 + 6 video bytes and 4 + 3
        // audio bytes make 38. The fill byte is 0x40 in the first fragment and 0x41 in the second.
        out.append(38, (char)(0x40 + f));
    }
    return out;
}

// Starts with a zero byte, so its length has to come from sizeof less the terminator; strlen would
// give 0.
const char k_fuzz_video_alphabet[] = "\x00\x01\x02\x03\x04\x05\x07\x08\x10\x20\x40\x67\x68\x80\xE1\xFF";

}  // namespace

TEST(VideoFuzz, seeded_mutations_of_units_records_and_files_stay_inside_their_bytes) {
    TestMainThread main_thread;
    TestLogCapture quiet;  // refusals of edit lists and cut-short fragments log
    VtSps high;
    high.profile_idc = 100;
    high.scaling_matrix = true;
    // In H.264 a first delta of -8 takes the scale from 8 to 0, which selects the default matrix.
    high.scaling_deltas = {{3, -2, 5}, {}, {}, {-8}};
    high.vui = true;
    // 255 is the H.264 code for an explicit aspect ratio, so the width and height below are coded
    // too.
    high.sar_idc = 255;
    high.sar_w = 4;
    high.sar_h = 3;
    high.nal_hrd = true;
    VtSps poc1;
    poc1.poc_type = 1;
    poc1.offset_for_ref_frame = {100, -50, 7};
    VtPps groups;
    groups.num_slice_groups_minus1 = 2;
    VtPps scaled;
    scaled.extended = true;
    scaled.transform_8x8 = 1;
    scaled.scaling_matrix = true;
    scaled.scaling_deltas = {{1}};
    std::vector<u8> slice = {0x41, 0x9A, 0x02, 0x04, 0x00, 0x21, 0x88, 0x40};
    // Serves both walks. With 4-byte lengths it holds a unit of 3 bytes (65 00 00), one of 2 (41
    // 01), then a length of 0x167 that runs past the end. Those last four bytes are also a start
    // code followed by 0x67.
    const u8 nal_walk[] = {0, 0, 0, 3, 0x65, 0, 0, 0, 0, 0, 2, 0x41, 1, 0, 0, 1, 0x67};

    struct Seed {
        u8 reader;
        std::string body;
    };
    std::vector<Seed> seeds = {
        {0, std::string((const char*)nal_walk, sizeof nal_walk)},
        {1, fuzz_str(vt_sps_payload(high))},
        {1, fuzz_str(vt_sps_payload(poc1))},
        {2, fuzz_str(vt_pps_payload(groups))},
        {2, fuzz_str(vt_pps_payload(scaled))},
        {3, fuzz_str(vt_avcc({vt_sps_payload(high), vt_sps_payload(poc1)}, {vt_pps_payload(scaled)}))},
        {4, fuzz_str(slice)},
        {5, fuzz_recording()},
        {5, fuzz_str(vt_read_file(vt_fixture("plain.mp4")))},
        {5, fuzz_str(vt_read_file(vt_fixture("frag.mp4")))},
        {5, fuzz_str(vt_plain_file({VtTrack{}}))},
    };
    Pcg32 g;
    // The constant seed makes a failure repeat. All seeds draw from this one generator, so adding
    // or moving an entry changes the mutations of those after it.
    pcg32_seed(&g, 0x264u, 59);
    for (const Seed& seed : seeds) {
        // Stops on an empty or tiny body. The entry also returns at once above 1 MiB, so a larger
        // seed would test nothing.
        ASSERT_GT(seed.body.size(), 4u);
        std::string body = seed.body, input;
        u32 rounds = seed.reader == 5 ? 1500 : 3000;
        // The first pass runs the seed unchanged, hence rounds + 1 runs.
        for (u32 i = 0; i <= rounds; i++) {
            input = std::string(1, (char)seed.reader) + body;
            LLVMFuzzerTestOneInput((const uint8_t*)input.data(), input.size());
            // Mutations pile up from run to run; now and then the body returns to the seed, so
            // that inputs do not drift too far from a valid structure.
            if (pcg32_range_u32(&g, 0, 48) == 0) body = seed.body;
            if (seed.reader == 5 && pcg32_range_u32(&g, 0, 2))
                fuzz_video_word(&body, &g);
            else
                fuzz_mutate(&body, &g, k_fuzz_video_alphabet, sizeof k_fuzz_video_alphabet - 1, 1 << 16);
        }
    }
}

TEST(VideoFuzz, hostile_fragments_are_refused_with_their_reason) {
    TestMainThread main_thread;
    TestLogCapture quiet;
    std::string base = fuzz_recording();
    // The first moof's video traf: tfhd, tfdt (version 1), trun; find them by type.
    auto find = [&](const char* type, size_t from = 0) { return base.find(type, from) - 4; };
    struct Case {
        const char* name;
        std::string (*edit)(std::string, size_t tfdt, size_t trun);
        VideoDemuxError expected;
    };
    const Case cases[] = {
        {"the recording", [](std::string s, size_t, size_t) { return s; }, VIDEO_DEMUX_OK},
        {"a tfdt of 2^63",
         [](std::string s, size_t tfdt, size_t) {
             // Offsets count from the box start: size 0, type 4, version and flags 8, then the
             // 8-byte time at 12. Its top byte 0x80 gives 2^63.
             s[tfdt + 12] = (char)0x80;
             return s;
         },
         VIDEO_DEMUX_MALFORMED},
        {"a tfdt of 2^63 - 1 plus a composition offset",
         [](std::string s, size_t tfdt, size_t trun) {
             std::string t;
             vt_be(&t, 0x7FFFFFFFFFFFFFFFull, 8);
             s.replace(tfdt + 12, 8, t);
             // trun flags: add sample_composition_time_offset by turning sample_flags into it.
             s[trun + 10] = 0x09;
             return s;
         },
         VIDEO_DEMUX_MALFORMED},
        {"a trun claiming four billion samples",
         [](std::string s, size_t, size_t trun) {
             // The count sits at 12, after version and flags. The box keeps its size, so it cannot
             // hold that many entries.
             s.replace(trun + 12, 4, "\xFF\xFF\xFF\xFF");
             return s;
         },
         VIDEO_DEMUX_MALFORMED},
        {"a traf without tfhd",
         [](std::string s, size_t tfdt, size_t) {
             // The tfhd is the 16-byte box just before tfdt, and its type is 4 bytes in.
             s.replace(tfdt - 16 + 4, 4, "free");
             return s;
         },
         VIDEO_DEMUX_MALFORMED},
        {"a trun without per-sample fields and four billion samples of the default size",
         [](std::string s, size_t, size_t trun) {
             // Leaves only the data offset flag, so samples take no room in the box and the count
             // alone must be refused, with another error than above. The explicit length keeps the
             // leading zero bytes.
             s.replace(trun + 8, 4, std::string("\x00\x00\x00\x01", 4));
             s.replace(trun + 12, 4, "\xFF\xFF\xFF\xFF");
             return s;
         },
         VIDEO_DEMUX_TOO_MANY_SAMPLES},
    };
    for (const Case& c : cases) {
        size_t tfdt = find("tfdt"), trun = find("trun");
        std::string file = c.edit(base, tfdt, trun);
        TestArena arena;
        VideoDemux d;
        EXPECT_EQ(video_demux_buffer((const u8*)file.data(), file.size(), arena.get(), &d), c.expected) << c.name;
    }
    // A header-only buffer whose offset table lists fewer moofs than it holds.
    TestArena arena;
    VideoDemux d;
    u64 offsets[1] = {0};
    VideoMoofOffsets table = {offsets, 1};
    EXPECT_EQ(video_demux((const u8*)base.data(), base.size(), base.size(), &table, arena.get(), &d),
              VIDEO_DEMUX_MALFORMED);
    // A moov that lists no samples and no moof: nothing to play.
    std::string init = base.substr(0, base.find("moof") - 4);
    EXPECT_EQ(video_demux_buffer((const u8*)init.data(), init.size(), arena.get(), &d), VIDEO_DEMUX_INCOMPLETE_TABLE);
}
