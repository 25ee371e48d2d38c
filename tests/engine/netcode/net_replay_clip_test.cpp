// Clip files in a temporary folder: every refusal of a header, a codebook, a record or an event
// with its one message; the segment rules (a keyframe that never became whole, a cut-off tail);
// tick marks; save and load round trips that leave no temporary file; truncated and bit-flipped
// files that never trap.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_replay.h"
#include "net_server_test_world.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_cwd.h"

namespace {

using net_server_test::k_server_registry;

// Appends the low n bytes of v, least significant first, whatever the host's byte order: put(b,
// 0x1234, 4) adds 34 12 00 00. With v a u64, n must stay at 8 or below, since a shift by 64 bits
// is undefined.
void put(std::vector<u8>* b, u64 v, u32 n) {
    for (u32 i = 0; i < n; i++) b->push_back((u8)(v >> (8 * i)));
}

// Copies the float's bit pattern through memcpy instead of converting its value, so a fraction
// read back can be compared with exact equality.
void put_f32(std::vector<u8>* b, f32 f) {
    u32 v;
    memcpy(&v, &f, 4);
    put(b, v, 4);
}

// A clip file built field by field.
struct ClipFile {
    // The defaults describe a valid header, so a test changes just the field it is about. Written
    // out, the fixed part is 36 bytes: seven 4-byte fields, including the class count, and the
    // 8-byte schema.
    u32 magic = NET_CLIP_MAGIC, replay = 1, wire = 3;
    // Hashed from the same registry that load() passes in; a single differing bit is enough for a
    // refusal.
    u64 schema = netcode_schema_hash(&k_server_registry);
    u32 tick_rate = 60, net_interval = 1, max_ghosts = 1024;
    // The count in the header comes from ids alone. A well-formed file needs NET_VALUE_SYMBOLS
    // bytes in lens for each id, and nothing here enforces that, which lets a test promise classes
    // that the file does not hold.
    std::vector<u32> ids;
    std::vector<u8> lens;
    std::vector<u8> records;
    std::vector<u8> bytes() const {
        std::vector<u8> b;
        put(&b, magic, 4);
        put(&b, replay, 4);
        put(&b, wire, 4);
        put(&b, schema, 8);
        put(&b, tick_rate, 4);
        put(&b, net_interval, 4);
        put(&b, max_ghosts, 4);
        put(&b, ids.size(), 4);
        for (u32 id : ids) put(&b, id, 4);
        b.insert(b.end(), lens.begin(), lens.end());
        b.insert(b.end(), records.begin(), records.end());
        return b;
    }
    // Frames a body as one kind byte and a 4-byte length, so a record costs 5 bytes more than its
    // body. Neither kind nor size is checked, which is how the refusal cases write bad records.
    void record(u8 kind, const std::vector<u8>& body) {
        records.push_back(kind);
        put(&records, body.size(), 4);
        records.insert(records.end(), body.begin(), body.end());
    }
    // Opens a segment: the keyframe and event records appended after it belong to it until the
    // next one. The body is the 8-byte time, 13 bytes with the record's head.
    void segment(u64 time) {
        std::vector<u8> t;
        put(&t, time, 8);
        record(NET_CLIP_SEGMENT, t);
    }
};

// A keyframe head (frame dt, time, interpolation tick and fraction) and some state bytes.
std::vector<u8> keyframe(u64 time, u32 tick) {
    // The result is 32 bytes for any arguments: a 20-byte head and 12 state bytes. The state
    // depends on the tick (40 gives 40, 47, 54 and so on, wrapping at 256), so keyframes of
    // different ticks differ in content too.
    std::vector<u8> k;
    put_f32(&k, 1.0f / 60);
    put(&k, time, 8);
    put(&k, tick, 4);
    put_f32(&k, 0.5f);
    for (u32 i = 0; i < 12; i++) k.push_back((u8)(i * 7 + tick));
    return k;
}

// One mark event of 21 bytes: the kind, then 4 + 8 + 4 + 4 bytes of fields. The mark positions
// expected further down are built from this size.
std::vector<u8> mark(f32 dt, u64 time, u32 tick, f32 fraction) {
    std::vector<u8> e = {NET_CLIP_EVENT_MARK};
    put_f32(&e, dt);
    put(&e, time, 8);
    put(&e, tick, 4);
    put_f32(&e, fraction);
    return e;
}

// One message event: the kind, a 4-byte length and the body, so 5 bytes more than its body. The
// body is arbitrary bytes, as the event walk steps over it by its length.
std::vector<u8> message(std::vector<u8> body) {
    std::vector<u8> e = {NET_CLIP_EVENT_MESSAGE};
    put(&e, body.size(), 4);
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two whole segments: messages and three marks in the first, one mark in the second.
ClipFile two_segments() {
    ClipFile f;
    f.segment(1000);
    f.record(NET_CLIP_KEYFRAME, keyframe(1000, 40));
    f.record(NET_CLIP_KEYFRAME_WHOLE, {});
    // 77 bytes of events: 8 for the first message, 21 for a mark, 6 for the second message, then
    // two more marks of 21.
    f.record(NET_CLIP_EVENTS, cat({message({1, 2, 3}), mark(0.016f, 17000, 41, 0.25f), message({9}),
                                   mark(0.017f, 34000, 42, 0.5f), mark(0.015f, 49000, 43, 0.75f)}));
    f.segment(49000);
    // Same time and tick as the last mark of the first segment. The mark test relies on this: the
    // keyframe adds no mark of its own there.
    f.record(NET_CLIP_KEYFRAME, keyframe(49000, 43));
    f.record(NET_CLIP_KEYFRAME_WHOLE, {});
    f.record(NET_CLIP_EVENTS, cat({message({7, 7}), mark(0.016f, 66000, 44, 0.0f)}));
    return f;
}

struct NetClipFile : testing::Test {
    TestTempCwd cwd;
    TestArena arena;
    void SetUp() override { cwd.enter("qv_clip"); }
    void TearDown() override { cwd.leave(); }
    // Writes the bytes into the test's temporary folder and loads them back through the real file
    // path. The default name is overwritten by each call. The write is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    NetcodeClip* load(const std::vector<u8>& bytes, const char* name = "a.qvrp") {
        EXPECT_EQ(os_write_file(name, bytes.data(), bytes.size()), 1u);
        return netcode_clip_load(name, &k_server_registry, arena.get());
    }
};

TEST_F(NetClipFile, refused_files_name_their_one_reason) {
    std::vector<u8> incomplete_lens(NET_VALUE_SYMBOLS, 1);  // 360 one-bit codes: far from a code
    struct Case {
        const char* what;
        void (*edit)(ClipFile* f);
        const char* message;
    } cases[] = {
        {"35 bytes", [](ClipFile* f) { f->max_ghosts = 0xFFFFFFFF; }, "is not a netcode replay"},
        {"classes past the end",
         [](ClipFile* f) {
             // The count now promises two ids and two full sets of code lengths, but lens stays
             // empty. Just 233 bytes follow the count, 8 of ids and 225 of records, too few for
             // the lengths.
             f->ids = {1, 2};
         },
         "is not a netcode replay"},
        {"another magic", [](ClipFile* f) { f->magic = 0x50525652; }, "is not a netcode replay"},
        {"replay version 2", [](ClipFile* f) { f->replay = 2; },
         "was recorded with another netcode protocol (replay 2 wire 3, here 1 and 3); refused"},
        {"wire version 4", [](ClipFile* f) { f->wire = 4; }, "another netcode protocol (replay 1 wire 4"},
        {"other types", [](ClipFile* f) { f->schema ^= 1; }, "was recorded with other netcode types (schema "},
        {"tick rate 0", [](ClipFile* f) { f->tick_rate = 0; }, "has a malformed header"},
        {"net interval 0", [](ClipFile* f) { f->net_interval = 0; }, "has a malformed header"},
        {"no ghosts", [](ClipFile* f) { f->max_ghosts = 0; }, "has a malformed header"},
        {"2^24 + 1 ghosts", [](ClipFile* f) { f->max_ghosts = (1u << 24) + 1; }, "has a malformed header"},
        {"2^23 ghosts", [](ClipFile* f) { f->max_ghosts = 1u << 23; },
         "netcode: the clip asks for 8388608 ghosts: more than the 8388607 a client can address"},
        {"past the memory cap", [](ClipFile* f) { f->max_ghosts = 8000000; }, "above this client's cap"},
        {"2^20 classes",
         [](ClipFile* f) {
             // The real change is made on the serialized bytes in the loop below. The null message
             // stands for the malformed header text.
             f->ids.clear(), f->lens.clear(), f->records = {0, 0, 0, 0};
         },
         nullptr},
        {"header only", [](ClipFile* f) { f->records.clear(); }, "holds no whole keyframe"},
        {"kind 3 of length 1", [](ClipFile* f) { f->record(NET_CLIP_KEYFRAME_WHOLE, {0}); }, "is malformed"},
        {"kind 5", [](ClipFile* f) { f->record(5, {}); }, "is malformed"},
        {"kind 1 of length 4",
         [](ClipFile* f) {
             // Kind 1 opens a segment and must carry an 8-byte time.
             f->record(NET_CLIP_SEGMENT, {1, 2, 3, 4});
         },
         "is malformed"},
        {"events before a segment", [](ClipFile* f) { f->records.clear(), f->record(NET_CLIP_EVENTS, {}); },
         "is malformed"},
        {"an event of kind 3",
         [](ClipFile* f) {
             *f = ClipFile();
             // Starting from an empty file leaves a single segment, hence "1 of 1" in the message.
             // The keyframe is whole, so the unknown event kind is the one thing left to refuse.
             f->segment(1);
             f->record(NET_CLIP_KEYFRAME, keyframe(1, 1));
             f->record(NET_CLIP_KEYFRAME_WHOLE, {});
             f->record(NET_CLIP_EVENTS, {3});
         },
         "netcode replay: segment 1 of 1 has malformed events"},
        {"a cut-off mark",
         [](ClipFile* f) {
             // Appended after the second segment's valid events, so the message must name segment
             // 2. Two bytes follow the kind where a mark has 20.
             f->record(NET_CLIP_EVENTS, {2, 0, 0});
         },
         "segment 2 of 2 has malformed events"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built afresh for each case, so no edit carries over into the next.
        ClipFile f = two_segments();
        c.edit(&f);
        std::vector<u8> bytes = f.bytes();
        // These two cases need bytes that ClipFile cannot express, so they are picked by name:
        // renaming a case means changing its string here too. The cut to 35 leaves the header one
        // byte short but keeps the absurd ghost count, so the expected message shows that the
        // length is judged first.
        if (!strcmp(c.what, "35 bytes")) bytes.resize(35);
        if (!strcmp(c.what, "2^20 classes")) {  // the header is whole, its classes absent
            // The class count sits in bytes 32 to 35. Cutting there and writing the limit gives a
            // header of exactly 36 bytes with nothing behind it.
            bytes.resize(32);
            put(&bytes, NET_CLIP_CLASS_LIMIT, 4);
        }
        TestLogCapture log;
        EXPECT_EQ(load(bytes), nullptr);
        // ASSERT, because a second line would mean that one fault was reported twice, and last()
        // would then hide the first message.
        ASSERT_EQ(log.lines.size(), 1u) << log.last();
        EXPECT_NE(log.last().find(c.message ? c.message : "has a malformed header"), std::string::npos) << log.last();
    }
    {
        SCOPED_TRACE("a class whose code is not complete");
        ClipFile f = two_segments();
        // One id with a full set of lengths, so the file's size adds up and the check of the code
        // itself is reached.
        f.ids = {net_code_key(NET_CODE_KIND_GLOBAL, 0, 0)};
        f.lens = incomplete_lens;
        TestLogCapture log;
        EXPECT_EQ(load(f.bytes()), nullptr);
        // The one refusal here with two lines: the codebook's reason first, then the loader's
        // verdict on the file.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_NE(log.lines[0].message.find("codes that cannot code these types: a class's code is not complete"),
                  std::string::npos);
        EXPECT_NE(log.lines[1].message.find("is malformed"), std::string::npos);
    }
    TestLogCapture log;
    EXPECT_EQ(netcode_clip_load("missing.qvrp", &k_server_registry, arena.get()), nullptr);
    EXPECT_NE(log.last().find("netcode_clip_load: missing.qvrp cannot be read"), std::string::npos);
}

TEST_F(NetClipFile, segments_marks_and_classes_come_out_as_recorded) {
    ClipFile f = two_segments();
    for (u32 k = 0; k < 2; k++) f.ids.push_back(net_code_key(NET_CODE_KIND_GLOBAL, 0, k));
    // These lengths form a complete code: with 360 symbols, 152 codes of 8 bits and 208 of 9 fill
    // 152/256 + 208/512 = 1 exactly. Changing the split or the symbol count breaks that sum and
    // the clip would be refused.
    for (u32 i = 0; i < 2 * NET_VALUE_SYMBOLS; i++) f.lens.push_back((i % NET_VALUE_SYMBOLS) < 152 ? 8 : 9);
    NetcodeClip* clip = load(f.bytes());
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->tick_rate, 60u);
    EXPECT_EQ(clip->max_ghosts, 1024u);
    ASSERT_EQ(clip->class_count, 2u);
    EXPECT_EQ(clip->class_ids[1], f.ids[1]);
    EXPECT_EQ(memcmp(clip->class_lens, f.lens.data(), f.lens.size()), 0);
    ASSERT_EQ(clip->segment_count, 2u);
    EXPECT_EQ(clip->segments[1].time, 49000u);
    EXPECT_EQ(clip->segments[1].keyframe_length, keyframe(0, 0).size());
    // The first row is the first keyframe itself, at position 0 with its own time, tick and
    // fraction. In the others, position is the offset in the segment's events just past the mark:
    // 8 + 21 = 29, then 29 + 6 + 21 = 56, then 77, and 7 + 21 = 28 in the second segment.
    struct Mark {
        u32 segment;
        u64 position, time;
        u32 tick;
        f32 fraction;
    } want[] = {{0, 0, 1000, 40, 0.5f},
                {0, 29, 17000, 41, 0.25f},
                {0, 56, 34000, 42, 0.5f},
                {0, 77, 49000, 43, 0.75f},
                {1, 28, 66000, 44, 0.0f}};
    ASSERT_EQ(clip->tick_mark_count, 5u);
    for (u32 i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const NetClipTickMark* m = &clip->tick_marks[i];
        EXPECT_EQ(m->segment, want[i].segment);
        EXPECT_EQ(m->position, want[i].position);
        EXPECT_EQ(m->frame_time, want[i].time);
        EXPECT_EQ(m->interp_tick, want[i].tick);
        EXPECT_EQ(m->interp_fraction, want[i].fraction);
    }
    // Marks are numbered across the whole clip. Segment 1 starts at mark 3, which is stored under
    // segment 0, so a mark's segment field can differ from the segment that begins at it.
    EXPECT_EQ(clip->segments[0].first_mark, 0u);
    EXPECT_EQ(clip->segments[1].first_mark, 3u) << "the second keyframe was taken at the first segment's last mark";
    netcode_clip_free(clip, arena.get());
}

// 1 (100), 2, 4, 1 (200), 2, 3, 4, then a kind 4 record running past the end: the first segment
// never became whole and the cut-off tail goes unmentioned.
TEST_F(NetClipFile, a_never_whole_first_segment_and_a_cut_off_tail_are_dropped) {
    ClipFile f;
    f.segment(100);
    f.record(NET_CLIP_KEYFRAME, keyframe(100, 5));
    f.record(NET_CLIP_EVENTS, mark(0.016f, 116, 6, 0));
    f.segment(200);
    f.record(NET_CLIP_KEYFRAME, keyframe(200, 9));
    f.record(NET_CLIP_KEYFRAME_WHOLE, {});
    f.record(NET_CLIP_EVENTS, mark(0.016f, 216, 10, 0));
    f.segment(300);  // a later segment whose keyframe never became whole keeps its events
    f.record(NET_CLIP_KEYFRAME, keyframe(300, 11));
    f.record(NET_CLIP_EVENTS, mark(0.016f, 316, 12, 0));
    f.record(NET_CLIP_EVENTS, mark(0.016f, 332, 13, 0));
    std::vector<u8> bytes = f.bytes();
    // The last record's length now reaches 3 bytes past the end of the file, so the mark at 332 is
    // lost with it.
    bytes.resize(bytes.size() - 3);
    TestLogCapture log;
    NetcodeClip* clip = load(bytes);
    ASSERT_NE(clip, nullptr) << log.last();
    EXPECT_TRUE(log.lines.empty());
    ASSERT_EQ(clip->segment_count, 2u);
    EXPECT_EQ(clip->segments[0].time, 200u);
    // The segment survives without a keyframe because a whole one comes before it. The three marks
    // are the keyframe at 200 and the events at 216 and 316.
    EXPECT_EQ(clip->segments[1].keyframe, nullptr);
    EXPECT_EQ(clip->tick_mark_count, 3u);

    // Saved, the keyframe that was never whole is left out; loaded again, the same segments.
    ASSERT_EQ(netcode_clip_save(clip, "b.qvrp"), 1u);
    // No temporary file may remain beside the finished one after a successful save.
    EXPECT_EQ(os_file_exists("b.qvrp.tmp"), 0u);
    NetcodeClip* again = netcode_clip_load("b.qvrp", &k_server_registry, arena.get());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->segment_count, 2u);
    // Compares the loaded copy with the clip in memory, which already lost its incomplete parts on
    // the first load, so saving and loading must change nothing more.
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(again->segments[i].time, clip->segments[i].time);
        ASSERT_EQ(again->segments[i].events_length, clip->segments[i].events_length);
        EXPECT_EQ(memcmp(again->segments[i].events, clip->segments[i].events, clip->segments[i].events_length), 0);
        EXPECT_EQ(again->segments[i].keyframe_length, clip->segments[i].keyframe_length);
    }
    EXPECT_EQ(again->tick_mark_count, clip->tick_mark_count);
    OsFileData saved = os_read_file("b.qvrp", arena.get());
    // Spells out the saved file byte by byte, the default header included. The segment at 300 is
    // followed directly by its events, with no keyframe record.
    ClipFile expect;
    expect.segment(200);
    expect.record(NET_CLIP_KEYFRAME, keyframe(200, 9));
    expect.record(NET_CLIP_KEYFRAME_WHOLE, {});
    expect.record(NET_CLIP_EVENTS, mark(0.016f, 216, 10, 0));
    expect.segment(300);
    expect.record(NET_CLIP_EVENTS, mark(0.016f, 316, 12, 0));
    std::vector<u8> want = expect.bytes();
    ASSERT_EQ(saved.size, want.size());
    EXPECT_EQ(memcmp(saved.data, want.data(), want.size()), 0);
}

// A save into a folder that does not exist fails with its message and leaves the old name alone.
TEST_F(NetClipFile, a_failed_save_reports_and_leaves_no_file_behind) {
    // A valid clip, so the destination is the one cause left for the save to fail.
    NetcodeClip* clip = load(two_segments().bytes());
    ASSERT_NE(clip, nullptr);
    TestLogCapture log;
    EXPECT_EQ(netcode_clip_save(clip, "missing/c.qvrp"), 0u);
    EXPECT_NE(log.last().find("netcode_clip_save: missing/c.qvrp cannot be written"), std::string::npos);
    EXPECT_EQ(os_file_exists("missing/c.qvrp"), 0u);
}

// Every cut of a good file and every flipped bit of its header and first records: a clip or one
// refusal, never a trap (under the sanitizers).
TEST_F(NetClipFile, truncated_and_bit_flipped_clips_are_refused_or_loaded_without_a_trap) {
    const std::vector<u8> good = two_segments().bytes();
    u32 loaded = 0, refused = 0;
    TestLogCapture log;
    // Loads one damaged file and counts the outcome. A clip that loads must have a segment and at
    // least one mark, since its first whole keyframe already counts as a mark.
    auto one = [&](const std::vector<u8>& b) {
        NetcodeClip* clip = load(b);
        if (clip) {
            EXPECT_GE(clip->segment_count, 1u);
            EXPECT_GE(clip->tick_mark_count, 1u);
            loaded++;
            netcode_clip_free(clip, arena.get());
        } else {
            refused++;
        }
    };
    // The cuts begin with the empty file. A whole keyframe first fits at 91 bytes: header 36,
    // segment 13, keyframe 37, and 5 for the record that declares it whole.
    for (u32 n = 0; n < good.size(); n++) one(std::vector<u8>(good.begin(), good.begin() + n));
    // The first 140 bytes cover the header, the first segment's records up to the events' own head
    // at byte 95, and the first 44 bytes of those events.
    for (u32 at = 0; at < 140 && at < good.size(); at++) {
        for (u32 bit = 0; bit < 8; bit++) {
            std::vector<u8> b = good;
            b[at] ^= (u8)(1u << bit);
            one(b);
        }
    }
    // Both outcomes must occur, or a loader that refused everything, or accepted everything, would
    // pass.
    EXPECT_GT(loaded, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace

namespace {

// The event walk: marks come out with their segment, their place just after the mark and their
// fields; an unknown kind, a cut length field, a message running past the end and a cut mark are
// malformed wherever they stand.
TEST(NetClipEvents, the_scan_finds_each_mark_and_refuses_every_cut_or_unknown_event) {
    std::vector<u8> events;
    // Writes the fields inline rather than through the file's own mark(), which this local name
    // hides, so that events grow in one buffer.
    const auto mark = [&](f32 dt, u64 time, u32 tick, f32 fraction) {
        events.push_back(NET_CLIP_EVENT_MARK);
        put_f32(&events, dt);
        put(&events, time, 8);
        put(&events, tick, 4);
        put_f32(&events, fraction);
    };
    const auto message = [&](u32 n) {
        events.push_back(NET_CLIP_EVENT_MESSAGE);
        put(&events, n, 4);
        // The body opens with the byte that starts a mark. A walk that failed to skip messages by
        // their length would take it for an event.
        for (u32 i = 0; i < n; i++) events.push_back((u8)(NET_CLIP_EVENT_MARK + i));
    };
    message(3);
    mark(0.016f, 1000016, 77, 0.25f);
    message(0);
    // The 40-byte body is longer than a mark, so a wrongly placed walk could find room for a whole
    // false one in it.
    message(40);
    // The tick is the largest u32, which must come through unchanged.
    mark(0.02f, 1000036, 4294967295u, 0.5f);
    // With 21-byte marks these are 29 and 100: after the first mark come 5 bytes for the empty
    // message, 45 for the long one and 21 for the second mark.
    const u64 after[2] = {8 + NET_CLIP_MARK_BYTES, 8 + NET_CLIP_MARK_BYTES + 5 + 45 + NET_CLIP_MARK_BYTES};
    NetClipTickMark marks[2] = {};
    // Starts at a wrong value, so the check below proves that the scan writes the count itself.
    u32 count = 9;
    // The 6 is an arbitrary segment number, which the scan must copy into each mark it finds.
    ASSERT_EQ(net_clip_scan_events(events.data(), events.size(), 6, marks, &count), 1u);
    ASSERT_EQ(count, 2u);
    const NetClipTickMark want[2] = {{6, after[0], 1000016, 0.016f, 77, 0.25f},
                                     {6, after[1], 1000036, 0.02f, 4294967295u, 0.5f}};
    for (u32 k = 0; k < 2; k++) {
        EXPECT_EQ(marks[k].segment, want[k].segment);
        EXPECT_EQ(marks[k].position, want[k].position);
        EXPECT_EQ(marks[k].frame_time, want[k].frame_time);
        EXPECT_EQ(marks[k].frame_dt, want[k].frame_dt);
        EXPECT_EQ(marks[k].interp_tick, want[k].interp_tick);
        EXPECT_EQ(marks[k].interp_fraction, want[k].interp_fraction);
    }
    // Empty events are valid and give zero marks. A null array is accepted here and below, where
    // just the verdict matters.
    EXPECT_EQ(net_clip_scan_events(events.data(), 0, 0, nullptr, &count), 1u);
    EXPECT_EQ(count, 0u);
    // Every cut: whole up to each event's end only; an unknown kind anywhere an event starts.
    const u64 ends[5] = {8, after[0], after[0] + 5, after[0] + 50, after[1]};
    u32 wrong = 0;
    for (u64 n = 1; n < events.size(); n++) {
        u32 whole = 0;
        // A cut is valid exactly when it falls on one of these ends: 29 bytes pass, while 28 or 30
        // must be refused.
        for (u64 e : ends) whole |= e == n;
        wrong += net_clip_scan_events(events.data(), n, 0, nullptr, &count) != whole;
    }
    // Mismatches are summed and checked once, so a broken scan gives one failure instead of one
    // for each length.
    EXPECT_EQ(wrong, 0u);
    // Offsets 0, 8 and 34 are the starts of the first message, the first mark and the long
    // message. Replacing the kind there must fail the scan even when valid events come before it.
    for (u64 start : {(u64)0, (u64)8, after[0] + 5}) {
        for (u8 kind : {0, 3, 255}) {
            std::vector<u8> bad = events;
            bad[start] = kind;
            EXPECT_EQ(net_clip_scan_events(bad.data(), bad.size(), 0, nullptr, &count), 0u) << start << " " << kind;
        }
    }
}

}  // namespace
