// Input recordings on real files: frames round-trip through the writer and the reader, idle frames
// fold into run bytes, the file appears only when the recording stops, and a table of foreign,
// truncated and corrupt files is refused at open with its message.
#include "engine/input_recording.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

struct InputRecordingTest : ::testing::Test {
    TestTempDir dir;
    TestArena arena;
    void SetUp() override { ASSERT_TRUE(dir.make("qv_rec")); }
    std::string path(const char* name) { return dir / name; }
    std::vector<u8> read(const std::string& p) {
        OsFileData f = os_read_file(p.c_str(), arena.get());
        return f.ok ? std::vector<u8>((u8*)f.data, (u8*)f.data + f.size) : std::vector<u8>();
    }
};

InputRecordingDesc flat_desc() {
    InputRecordingDesc d = {};
    d.width = 1280;
    d.height = 720;
    d.pixel_ratio = 1.5f;
    d.lanes = 3;
    return d;
}

// Frames that touch every field: events of each kind, pads, pulses, times from a ring of 17.
std::vector<InputFrame> varied_frames(std::string* long_text) {
    std::vector<InputFrame> frames;
    long_text->assign(300, 'x');
    for (u32 i = 0; i < 60; i++) {
        InputFrame f;
        memset(&f, 0, sizeof f);
        f.x = (f32)(i / 4);
        f.y = 10.0f;
        if (i % 5 == 1) f.dx = 1.5f, f.dy = -0.25f;
        f.release_all = i == 20;
        if (i == 3) {
            for (u32 k = 0; k < 9; k++) {
                InputEvent* e = input_frame_push(&f, k < 8 ? k : (u32)INPUT_EVENT_TEXT);
                if (k <= 1) e->key = 82;
                if (k >= 2 && k <= 4) e->touch = {7, 1.5f, 2.5f};
                if (k == 5) e->wheel = {0.0f, -2.0f};
                if (k == 6) e->codepoint = 0x1F600;
                if (k == 7) e->text = {long_text->c_str(), 3, 4};
                if (k == 8) e->text = {"yz", 5, 6};  // a second text in the frame keeps its own
            }
        }
        if (i == 4) f.event_count = 0;
        if (i >= 10 && i < 15) {
            f.pads[1].connected = 1;
            f.pads[1].buttons = i;
            f.pads[1].lx = 0.5f;
        }
        frames.push_back(f);
    }
    return frames;
}

f32 frame_time_of(u32 i) {
    return i < 30 ? 0.001f * (f32)(i % 17 + 1) : 1.0f / 60.0f;  // 17 distinct times cycle the ring
}

void expect_frame(const InputFrame& got, const InputFrame& want, u32 i) {
    EXPECT_EQ(got.x, want.x) << i;
    EXPECT_EQ(got.y, want.y) << i;
    EXPECT_EQ(got.dx, want.dx) << i;
    EXPECT_EQ(got.release_all, want.release_all) << i;
    EXPECT_EQ(memcmp(got.pads, want.pads, sizeof got.pads), 0) << i;
    ASSERT_EQ(got.event_count, want.event_count) << i;
    for (u32 k = 0; k < got.event_count; k++) {
        const InputEvent& a = got.events[k];
        const InputEvent& b = want.events[k];
        EXPECT_EQ(a.kind, b.kind);
        if (a.kind == INPUT_EVENT_TEXT) {
            EXPECT_EQ(std::string(a.text.text), std::string(b.text.text).substr(0, 255)) << i << " event " << k;
            EXPECT_EQ(a.text.value, b.text.value) << i << " event " << k;
            EXPECT_EQ(a.text.value2, b.text.value2) << i << " event " << k;
        } else {
            EXPECT_EQ(memcmp(a.bytes, b.bytes, 16), 0) << i << " event " << k;
        }
    }
}

TEST_F(InputRecordingTest, frames_round_trip_and_the_file_appears_when_the_recording_stops) {
    std::string text;
    std::vector<InputFrame> frames = varied_frames(&text);
    std::string p = path("a.rec");
    auto rec_owner = std::make_unique<InputRecorder>();
    InputRecorder* rec = rec_owner.get();
    InputRecordingDesc desc = flat_desc();
    ASSERT_EQ(input_recording_start(rec, p.c_str(), &desc), 1u);
    for (u32 i = 0; i < frames.size(); i++) {
        if (i == 7) input_recording_set_checksum(rec, 0x1122334455667788ull);
        input_recording_frame(rec, &frames[i], frame_time_of(i), nullptr);
    }
    EXPECT_FALSE(os_file_exists(p.c_str()));  // still under its temporary name
    EXPECT_TRUE(os_file_exists((p + ".tmp").c_str()));
    input_recording_stop(rec);
    EXPECT_FALSE(os_file_exists((p + ".tmp").c_str()));
    EXPECT_EQ(input_recording_peek_lanes(p.c_str()), 3u);

    auto rp_owner = std::make_unique<InputReplay>();
    InputReplay* rp = rp_owner.get();
    ASSERT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 1u);
    EXPECT_EQ(rp->header.width, 1280u);
    EXPECT_EQ(rp->header.pixel_ratio, 1.5f);
    for (u32 i = 0; i < frames.size(); i++) {
        InputFrame got;
        f32 dt = 0;
        ASSERT_EQ(input_replay_next(rp, &got, &dt, nullptr), 1u) << i;
        EXPECT_EQ(dt, frame_time_of(i)) << i;
        EXPECT_EQ(rp->checksum_present, i == 7 ? 1u : 0u) << i;
        expect_frame(got, frames[i], i);
    }
    EXPECT_EQ(rp->checksum, 0x1122334455667788ull);
    TestLogCapture log;
    InputFrame got;
    f32 dt;
    EXPECT_EQ(input_replay_next(rp, &got, &dt, nullptr), 0u);
    EXPECT_EQ(log.last(), "input replay: stream exhausted after 60 frames");
}

TEST_F(InputRecordingTest, idle_frames_fold_into_run_bytes) {
    std::string p = path("idle.rec");
    auto rec_owner = std::make_unique<InputRecorder>();
    InputRecorder* rec = rec_owner.get();
    InputRecordingDesc desc = flat_desc();
    ASSERT_EQ(input_recording_start(rec, p.c_str(), &desc), 1u);
    InputFrame f;
    memset(&f, 0, sizeof f);
    f.x = 4;
    for (u32 i = 0; i < 301; i++) input_recording_frame(rec, &f, 0.5f, nullptr);
    input_recording_stop(rec);
    std::vector<u8> bytes = read(p);
    // 60 header bytes; the first frame: flags 0x03, a literal time, the pointer; 300 idle frames.
    ASSERT_EQ(bytes.size(), 60u + 1 + 5 + 8 + 3);
    EXPECT_EQ(bytes[60], 0x03);
    EXPECT_EQ(bytes[74], 0xFF);
    EXPECT_EQ(bytes[75], 0xFF);
    EXPECT_EQ(bytes[76], 0xAE);
    auto rp_owner = std::make_unique<InputReplay>();
    InputReplay* rp = rp_owner.get();
    ASSERT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 1u);
    u32 n = 0;
    InputFrame got;
    f32 dt;
    while (input_replay_next(rp, &got, &dt, nullptr)) {
        EXPECT_EQ(got.x, 4.0f);
        EXPECT_EQ(dt, 0.5f);
        n++;
    }
    EXPECT_EQ(n, 301u);
}

TEST_F(InputRecordingTest, xr_snapshots_replay_as_the_recorders_canonical_records) {
    std::string p = path("xr.rec");
    auto rec_owner = std::make_unique<InputRecorder>();
    InputRecorder* rec = rec_owner.get();
    InputRecordingDesc desc = flat_desc();
    desc.flags = INPUT_RECORDING_XR;
    desc.allocator = arena.get();
    ASSERT_EQ(input_recording_start(rec, p.c_str(), &desc), 1u);
    std::vector<XrFrameRecord> sent;
    InputFrame f;
    memset(&f, 0, sizeof f);
    for (u32 i = 0; i < 20; i++) {
        XrFrameRecord r;
        memset(&r, 0, sizeof r);
        r.frame_valid = i != 5;
        r.input.views_valid = 1;
        r.input.view_count = 2;
        r.input.views[0].pose.orientation[3] = 1;
        r.input.views[0].pose.position[1] = 1.6f + (i < 12 ? 0.01f * (f32)i : 0.0f);  // then still
        r.input.hands[1].pose_valid[0] = 1;
        r.input.hands[1].poses[0].orientation[0] = 1;
        r.input.hands[1].buttons = i > 8;
        input_recording_frame(rec, &f, 1.0f / 90, &r);
        sent.push_back(r);  // canonical now
    }
    input_recording_stop(rec);
    auto rp_owner = std::make_unique<InputReplay>();
    InputReplay* rp = rp_owner.get();
    ASSERT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 1u);
    for (u32 i = 0; i < sent.size(); i++) {
        XrFrameRecord got;
        InputFrame frame;
        f32 dt;
        ASSERT_EQ(input_replay_next(rp, &frame, &dt, &got), 1u);
        EXPECT_EQ(memcmp(&got, &sent[i], sizeof got), 0) << i;
    }
}

// A valid recording's bytes to corrupt: one frame with a key event, then an idle frame.
std::vector<u8> key_recording(InputRecordingTest* t, u32 flags) {
    std::string p = t->path("base.rec");
    auto rec_owner = std::make_unique<InputRecorder>();
    InputRecorder* rec = rec_owner.get();
    InputRecordingDesc desc = flat_desc();
    desc.flags = flags;
    desc.allocator = t->arena.get();
    EXPECT_EQ(input_recording_start(rec, p.c_str(), &desc), 1u);
    InputFrame f;
    memset(&f, 0, sizeof f);
    input_frame_push(&f, INPUT_EVENT_KEY_DOWN)->key = 5;
    input_recording_frame(rec, &f, 0.25f, nullptr);
    input_recording_stop(rec);
    return t->read(p);
}

TEST_F(InputRecordingTest, foreign_truncated_and_corrupt_files_are_refused_at_open) {
    std::vector<u8> good = key_recording(this, 0);
    // The record: 60 flags 0x13, 61 time 0xFF, 62..65 the float, 66..73 the pointer, 74 events 1,
    // 75 kind 0, 76 key 5.
    ASSERT_EQ(good.size(), 77u);
    ASSERT_EQ(good[60], 0x13);
    ASSERT_EQ(good[74], 1u);
    struct Case {
        const char* name;
        u32 offset;  // byte to change; ~0u: cut the file to `value` bytes; ~1u: append `value`
        u32 value;
        const char* message;
    } cases[] = {
        {"shorter than a header", ~0u, 59, "could not read"},
        {"foreign magic", 0, 'X', "is not a recording"},
        {"version 5", 4, 5, "is version 5, this build reads 3 and 4"},
        {"28-byte events", 24, 28, "different input layout (event size 28/24, key count 83/83)"},
        {"84 keys", 28, 84, "different input layout (event size 24/24, key count 84/83)"},
        {"xr layout of another build", 32, INPUT_RECORDING_XR, "different XR layout (hand 0/116, joints 0/848"},
        {"cut inside an event", ~0u, 76, "truncated or corrupt at frame 0"},
        {"cut inside the frame time", ~0u, 63, "truncated or corrupt at frame 0"},
        {"21 events", 74, 21, "truncated or corrupt at frame 0"},
        {"key code 83", 76, 83, "truncated or corrupt at frame 0"},
        {"event kind 8", 75, 8, "truncated or corrupt at frame 0"},
        {"time index past the ring", 61, 1, "truncated or corrupt at frame 0"},
        {"pad slot 4", 60, 0x20, "truncated or corrupt at frame 0"},
        {"xr block without xr", 60, 0x40, "truncated or corrupt at frame 0"},
        {"a flags byte with nothing after it", ~1u, 0x01, "truncated or corrupt at frame 1"},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = good;
        if (c.offset == ~0u) {
            bytes.resize(c.value);
        } else if (c.offset == ~1u) {
            bytes.push_back((u8)c.value);
        } else if (c.offset == 60 && c.value == 0x20) {
            bytes = std::vector<u8>(good.begin(), good.begin() + 60);
            bytes.insert(bytes.end(), {0x20, 0x10});
        } else if (c.offset == 60 && c.value == 0x40) {
            bytes = std::vector<u8>(good.begin(), good.begin() + 60);
            bytes.insert(bytes.end(), {0x40, 0x01, 0x00});
        } else {
            bytes[c.offset] = (u8)c.value;
        }
        std::string p = path("bad.rec");
        ASSERT_EQ(os_write_file(p.c_str(), bytes.data(), bytes.size()), 1u);
        TestLogCapture log;
        auto rp_owner = std::make_unique<InputReplay>();
        InputReplay* rp = rp_owner.get();
        EXPECT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 0u) << c.name;
        EXPECT_EQ(rp->active, 0u);
        EXPECT_NE(log.last().find(c.message), std::string::npos) << c.name << ": " << log.last();
    }
}

TEST_F(InputRecordingTest, lanes_are_peeked_only_from_a_whole_header) {
    std::vector<u8> good = key_recording(this, 0);
    struct Case {
        u32 size;
        u32 lanes;
    } cases[] = {{0, 0}, {24, 0}, {59, 0}, {60, 3}, {77, 3}};
    for (const Case& c : cases) {
        std::string p = path("peek.rec");
        ASSERT_EQ(os_write_file(p.c_str(), good.data(), c.size), 1u);
        EXPECT_EQ(input_recording_peek_lanes(p.c_str()), c.lanes) << c.size << " bytes";
    }
}

TEST_F(InputRecordingTest, the_end_marker_ends_a_replay_silently_and_version_3_reads_like_4) {
    std::vector<u8> bytes = key_recording(this, 0);
    bytes[4] = 3;
    bytes.push_back(0x80);
    bytes.push_back(0x13);  // never read: the stream ended
    std::string p = path("v3.rec");
    ASSERT_EQ(os_write_file(p.c_str(), bytes.data(), bytes.size()), 1u);
    EXPECT_EQ(input_recording_peek_lanes(p.c_str()), 3u);
    auto rp_owner = std::make_unique<InputReplay>();
    InputReplay* rp = rp_owner.get();
    ASSERT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 1u);
    InputFrame f;
    f32 dt;
    ASSERT_EQ(input_replay_next(rp, &f, &dt, nullptr), 1u);
    EXPECT_EQ(f.events[0].key, 5);
    TestLogCapture log;
    EXPECT_EQ(input_replay_next(rp, &f, &dt, nullptr), 0u);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(rp->ended, 1u);
}

TEST_F(InputRecordingTest, a_long_text_is_cut_before_the_character_its_limit_falls_in) {
    // The limit keeps bytes 0..254: a character that byte 255 belongs to is left out whole.
    struct Case {
        const char* what;
        std::string text;
        u32 kept;
    } cases[] = {
        {"two-byte character across the limit", std::string(254, 'a') + "\xC3\xA9z", 254},
        {"three-byte character across the limit", std::string(253, 'a') + "\xE2\x82\xACz", 253},
        {"four-byte character across the limit", std::string(252, 'a') + "\xF0\x9F\x98\x80z", 252},
        {"a character that ends at the limit", std::string(253, 'a') + "\xC3\xA9\xE2\x82\xAC", 255},
        {"a run of stray continuation bytes", std::string(300, '\x80'), 255},
    };
    std::string p = path("t.rec");
    auto rec_owner = std::make_unique<InputRecorder>();
    InputRecorder* rec = rec_owner.get();
    InputRecordingDesc desc = flat_desc();
    ASSERT_EQ(input_recording_start(rec, p.c_str(), &desc), 1u);
    InputFrame f;
    memset(&f, 0, sizeof f);
    for (const Case& c : cases) input_frame_push(&f, INPUT_EVENT_TEXT)->text = {c.text.c_str(), 1, 2};
    input_recording_frame(rec, &f, 0.01f, nullptr);
    input_recording_stop(rec);
    auto rp_owner = std::make_unique<InputReplay>();
    InputReplay* rp = rp_owner.get();
    ASSERT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 1u);
    InputFrame got;
    f32 dt = 0;
    ASSERT_EQ(input_replay_next(rp, &got, &dt, nullptr), 1u);
    ASSERT_EQ(got.event_count, (u32)(sizeof cases / sizeof cases[0]));
    for (u32 k = 0; k < got.event_count; k++)
        EXPECT_EQ(std::string(got.events[k].text.text), cases[k].text.substr(0, cases[k].kept)) << cases[k].what;
}

TEST_F(InputRecordingTest, an_xr_recording_needs_an_allocator_and_a_missing_folder_fails_to_open) {
    auto rec_owner = std::make_unique<InputRecorder>();
    InputRecorder* rec = rec_owner.get();
    InputRecordingDesc desc = flat_desc();
    desc.flags = INPUT_RECORDING_XR;
    TestLogCapture log;
    EXPECT_EQ(input_recording_start(rec, path("x.rec").c_str(), &desc), 0u);
    EXPECT_NE(log.last().find("an XR recording needs an allocator"), std::string::npos);
    desc.flags = 0;
    EXPECT_EQ(input_recording_start(rec, path("no/such/x.rec").c_str(), &desc), 0u);
    EXPECT_NE(log.last().find("input recording: could not open"), std::string::npos);
    EXPECT_EQ(rec->active, 0u);
    input_recording_frame(rec, nullptr, 0, nullptr);  // inactive: nothing touched
}

}  // namespace
