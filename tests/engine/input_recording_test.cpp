// Input recordings on real files: frames round-trip through the writer and the reader, idle frames
// fold into run bytes, the file appears only when the recording stops, a recording cut off inside
// a record (at every byte, and by a full disk) replays its whole frames and reports the cut, and a
// table of foreign and corrupt files is refused at open with its message.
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
#include "support/test_small_disk.h"
#include "support/test_temp_dir.h"

namespace {

// No flags and no allocator are set here: start_recording() adds both, and the allocator test
// relies on their absence. The size, ratio and lane count are values the tests expect to read back
// from the file.
InputRecordingDesc flat_desc() {
    InputRecordingDesc d = {};
    d.width = 1280;
    d.height = 720;
    d.pixel_ratio = 1.5f;
    d.lanes = 3;
    return d;
}

struct InputRecordingTest : ::testing::Test {
    TestTempDir dir;
    TestArena arena;
    // Recorders are held by pointer, so the address start_recording() hands out stays valid when
    // the vector grows. They live until the fixture is destroyed, so a test may still look at a
    // recorder after it has stopped.
    std::vector<std::unique_ptr<InputRecorder>> recorders;
    void SetUp() override { ASSERT_TRUE(dir.make("qv_rec")); }
    std::string path(const char* name) { return dir / name; }
    // The bytes are copied out of the arena. A file that can't be read gives an empty vector, so
    // callers check the size before they index into it.
    std::vector<u8> read(const std::string& p) {
        OsFileData f = os_read_file(p.c_str(), arena.get());
        return f.ok ? std::vector<u8>((u8*)f.data, (u8*)f.data + f.size) : std::vector<u8>();
    }
    // A recorder writing p with the flat description and `flags`; null when it did not start.
    InputRecorder* start_recording(const std::string& p, u32 flags = 0) {
        recorders.push_back(std::make_unique<InputRecorder>());
        InputRecordingDesc desc = flat_desc();
        desc.flags = flags;
        desc.allocator = arena.get();
        InputRecorder* rec = recorders.back().get();
        // A recorder that failed to start stays in `recorders` too; the caller just gets null and
        // has to assert on it.
        return input_recording_start(rec, p.c_str(), &desc) ? rec : nullptr;
    }
};

// Frames that touch every field: events of each kind, pads, pulses, times from a ring of 17.
std::vector<InputFrame> varied_frames(std::string* long_text) {
    std::vector<InputFrame> frames;
    // Events store a pointer into this string, which is why the caller owns it: it has to outlive
    // the returned frames. Its 300 characters exceed the 255 a recording keeps, so the cut is
    // exercised as well.
    long_text->assign(300, 'x');
    for (u32 i = 0; i < 60; i++) {
        InputFrame f;
        memset(&f, 0, sizeof f);
        // Integer division: x is 0 for frames 0..3, 1 for frames 4..7 and so on, so the position
        // changes on some frames and holds on others.
        f.x = (f32)(i / 4);
        f.y = 10.0f;
        // Set on frames 1, 6, 11 and so on, and back to zero on the next frame. Both values are
        // exact in binary floating point.
        if (i % 5 == 1) f.dx = 1.5f, f.dy = -0.25f;
        f.release_all = i == 20;
        if (i == 3) {
            for (u32 k = 0; k < 9; k++) {
                // k runs through the kinds 0..7. Kind 8 doesn't exist (the corrupt-file table has
                // it refused), so the ninth event is a second text.
                InputEvent* e = input_frame_push(&f, k < 8 ? k : (u32)INPUT_EVENT_TEXT);
                // 82 is the highest valid key code: the corrupt-file table has 83 refused.
                if (k <= 1) e->key = 82;
                if (k >= 2 && k <= 4) e->touch = {7, 1.5f, 2.5f};
                if (k == 5) e->wheel = {0.0f, -2.0f};
                if (k == 6) e->codepoint = 0x1F600;
                if (k == 7) e->text = {long_text->c_str(), 3, 4};
                if (k == 8) e->text = {"yz", 5, 6};  // a second text in the frame keeps its own
            }
        }
        if (i == 4) f.event_count = 0;
        // Pad 1 is present in frames 10..14 with buttons that differ each time, and frame 15 is
        // all zero again, so the pad's disappearance has to survive the round trip too.
        if (i >= 10 && i < 15) {
            f.pads[1].connected = 1;
            f.pads[1].buttons = i;
            f.pads[1].lx = 0.5f;
        }
        frames.push_back(f);
    }
    return frames;
}

// Frames 17..29 repeat the times of frames 0..12, each with 16 other values in between: frame 17
// has 0.001 again, as frame 0 did. From frame 30 on the time is constant, which lets unchanged
// frames count as idle.
f32 frame_time_of(u32 i) {
    return i < 30 ? 0.001f * (f32)(i % 17 + 1) : 1.0f / 60.0f;  // 17 distinct times cycle the ring
}

// Values are compared exactly, without tolerance, because a replay has to reproduce the recorded
// input bit for bit. An ASSERT in here leaves just this function; the caller's loop goes on.
void expect_frame(const InputFrame& got, const InputFrame& want, u32 i) {
    EXPECT_EQ(got.x, want.x) << i;
    EXPECT_EQ(got.y, want.y) << i;
    EXPECT_EQ(got.dx, want.dx) << i;
    EXPECT_EQ(got.release_all, want.release_all) << i;
    EXPECT_EQ(memcmp(got.pads, want.pads, sizeof got.pads), 0) << i;
    // This has to stop the comparison: with differing counts the loop below would compare events
    // that one of the frames doesn't have.
    ASSERT_EQ(got.event_count, want.event_count) << i;
    for (u32 k = 0; k < got.event_count; k++) {
        const InputEvent& a = got.events[k];
        const InputEvent& b = want.events[k];
        EXPECT_EQ(a.kind, b.kind);
        // A text payload holds a pointer, and the replayed text lives at another address than the
        // recorded one, so the characters are compared and not the bytes of the payload.
        if (a.kind == INPUT_EVENT_TEXT) {
            // The expected text is cut to 255 bytes, as in the recording: 300 characters went in
            // and 255 come back. "yz" is shorter and passes through whole.
            EXPECT_EQ(std::string(a.text.text), std::string(b.text.text).substr(0, 255)) << i << " event " << k;
            EXPECT_EQ(a.text.value, b.text.value) << i << " event " << k;
            EXPECT_EQ(a.text.value2, b.text.value2) << i << " event " << k;
        } else {
            // The whole payload is compared, so bytes that an event kind doesn't use have to match
            // as well. The source frames are zeroed before they are filled for this reason.
            EXPECT_EQ(memcmp(a.bytes, b.bytes, 16), 0) << i << " event " << k;
        }
    }
}

TEST_F(InputRecordingTest, frames_round_trip_and_the_file_appears_when_the_recording_stops) {
    std::string text;
    std::vector<InputFrame> frames = varied_frames(&text);
    std::string p = path("a.rec");
    InputRecorder* rec = start_recording(p);
    ASSERT_NE(rec, nullptr);
    for (u32 i = 0; i < frames.size(); i++) {
        // The checksum goes with the next frame recorded, here frame 7, and with no later one. The
        // replay loop below checks that presence flag frame by frame.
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
        // Left uninitialized on purpose of the check: the replay has to fill in whatever
        // expect_frame() reads, also for values that did not change since the frame before.
        InputFrame got;
        f32 dt = 0;
        ASSERT_EQ(input_replay_next(rp, &got, &dt, nullptr), 1u) << i;
        EXPECT_EQ(dt, frame_time_of(i)) << i;
        EXPECT_EQ(rp->checksum_present, i == 7 ? 1u : 0u) << i;
        expect_frame(got, frames[i], i);
    }
    // The value stays readable after later frames without a checksum, so checksum_present is what
    // tells whether it belongs to the current frame.
    EXPECT_EQ(rp->checksum, 0x1122334455667788ull);
    // The capture starts after the last good frame, so the line checked below comes from the call
    // that runs past the end.
    TestLogCapture log;
    InputFrame got;
    f32 dt;
    EXPECT_EQ(input_replay_next(rp, &got, &dt, nullptr), 0u);
    EXPECT_EQ(log.last(), "input replay: stream exhausted after 60 frames");
}

TEST_F(InputRecordingTest, idle_frames_fold_into_run_bytes) {
    std::string p = path("idle.rec");
    InputRecorder* rec = start_recording(p);
    ASSERT_NE(rec, nullptr);
    InputFrame f;
    memset(&f, 0, sizeof f);
    f.x = 4;
    // The first call differs from the starting state in time and position and gets a full record.
    // The other 300 are identical to it and produce only run bytes.
    for (u32 i = 0; i < 301; i++) input_recording_frame(rec, &f, 0.5f, nullptr);
    input_recording_stop(rec);
    std::vector<u8> bytes = read(p);
    // 60 header bytes; the first frame: flags 0x03, a literal time, the pointer; 300 idle frames.
    ASSERT_EQ(bytes.size(), 60u + 1 + 5 + 8 + 3);
    EXPECT_EQ(bytes[60], 0x03);
    // A run byte has its top bit set and the frame count in the low seven bits, so one byte covers
    // at most 127 frames. 300 idle frames become 127 + 127 + 46: 0xFF, 0xFF and 0x80 + 46 = 0xAE.
    EXPECT_EQ(bytes[74], 0xFF);
    EXPECT_EQ(bytes[75], 0xFF);
    EXPECT_EQ(bytes[76], 0xAE);
    auto rp_owner = std::make_unique<InputReplay>();
    InputReplay* rp = rp_owner.get();
    ASSERT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 1u);
    u32 n = 0;
    InputFrame got;
    f32 dt;
    // Frames taken from a run byte must deliver the last recorded position and time again,
    // although the file stores neither for them.
    while (input_replay_next(rp, &got, &dt, nullptr)) {
        EXPECT_EQ(got.x, 4.0f);
        EXPECT_EQ(dt, 0.5f);
        n++;
    }
    EXPECT_EQ(n, 301u);
}

TEST_F(InputRecordingTest, xr_snapshots_replay_as_the_recorders_canonical_records) {
    std::string p = path("xr.rec");
    InputRecorder* rec = start_recording(p, INPUT_RECORDING_XR);
    ASSERT_NE(rec, nullptr);
    std::vector<XrFrameRecord> sent;
    InputFrame f;
    memset(&f, 0, sizeof f);
    for (u32 i = 0; i < 20; i++) {
        XrFrameRecord r;
        // The records are compared with memcmp later, so padding and unused fields need defined
        // values.
        memset(&r, 0, sizeof r);
        // One frame without valid XR data sits between valid ones, so the replay has to handle
        // both the loss and the return at frame 6.
        r.frame_valid = i != 5;
        r.input.views_valid = 1;
        r.input.view_count = 2;
        r.input.views[0].pose.orientation[3] = 1;
        r.input.views[0].pose.position[1] = 1.6f + (i < 12 ? 0.01f * (f32)i : 0.0f);  // then still
        r.input.hands[1].pose_valid[0] = 1;
        r.input.hands[1].poses[0].orientation[0] = 1;
        r.input.hands[1].buttons = i > 8;
        // The recorder rewrites r in place to the form a replay will yield. The copy must
        // therefore be taken after this call; one taken before could differ from the replayed
        // record.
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
    InputRecorder* rec = t->start_recording(p, flags);
    if (!rec) {
        // ASSERT macros need a function returning void, so the failure is added by hand and an
        // empty vector returned, which the callers' later checks have to cope with.
        ADD_FAILURE() << "the recording did not start";
        return {};
    }
    InputFrame f;
    memset(&f, 0, sizeof f);
    input_frame_push(&f, INPUT_EVENT_KEY_DOWN)->key = 5;
    input_recording_frame(rec, &f, 0.25f, nullptr);
    input_recording_stop(rec);
    return t->read(p);
}

TEST_F(InputRecordingTest, foreign_and_corrupt_files_are_refused_at_open) {
    std::vector<u8> good = key_recording(this, 0);
    // The record: 60 flags 0x13, 61 time 0xFF, 62..65 the float, 66..73 the pointer, 74 events 1,
    // 75 kind 0, 76 key 5.
    ASSERT_EQ(good.size(), 77u);
    ASSERT_EQ(good[60], 0x13);
    ASSERT_EQ(good[74], 1u);
    // Each case damages a fresh copy of the good file in one way. Where a message names a byte, it
    // is the position just after the offending one: a bad event count at 74 is reported as byte
    // 75, a bad key at 76 as byte 77.
    struct Case {
        const char* name;
        u32 offset;  // byte to change; ~0u: cut the file to `value` bytes; ~1u: append a record with
                     // flags `value` and one text event of 256 bytes
        u32 value;
        // Part of the expected log line. In the layout messages the file's value comes first and
        // this build's second: 28/24 means 28 in the file, 24 expected.
        const char* message;
    } cases[] = {
        {"shorter than a header", ~0u, 59, "could not read"},
        {"foreign magic", 0, 'X', "is not a recording"},
        {"version 5", 4, 5, "is version 5, this build reads 3 and 4"},
        {"28-byte events", 24, 28, "different input layout (event size 28/24, key count 83/83)"},
        {"84 keys", 28, 84, "different input layout (event size 24/24, key count 84/83)"},
        {"xr layout of another build", 32, INPUT_RECORDING_XR, "different XR layout (hand 0/116, joints 0/848"},
        {"21 events", 74, 21, "is corrupt at frame 0 (byte 75)"},
        {"key code 83", 76, 83, "is corrupt at frame 0 (byte 77)"},
        {"event kind 8", 75, 8, "is corrupt at frame 0 (byte 76)"},
        {"time index past the ring", 61, 1, "is corrupt at frame 0 (byte 62)"},
        {"pad slot 4", 60, 0x20, "is corrupt at frame 0"},
        {"xr block without xr", 60, 0x40, "is corrupt at frame 0"},
        {"a text longer than 255 bytes", ~1u, 0x10, "is corrupt at frame 1"},
    };
    for (const Case& c : cases) {
        // A fresh copy per case, so the damage of one never reaches the next.
        std::vector<u8> bytes = good;
        if (c.offset == ~0u) {
            bytes.resize(c.value);
        } else if (c.offset == ~1u) {
            // The length is stored low byte first: 0x00 0x01 is 256, one more than allowed. The
            // record before it is intact, so the error is at frame 1, which shows that opening
            // checks the records and not just the header.
            bytes.insert(bytes.end(), {(u8)c.value, 0x01, (u8)INPUT_EVENT_TEXT, 0x00, 0x01});  // length 256
        } else if (c.offset == 60 && c.value == 0x20) {
            // The header is kept and the record replaced, because setting the flag alone would
            // leave the old record's bytes to be read as something else.
            bytes = std::vector<u8>(good.begin(), good.begin() + 60);
            bytes.insert(bytes.end(), {0x20, 0x10});
        } else if (c.offset == 60 && c.value == 0x40) {
            bytes = std::vector<u8>(good.begin(), good.begin() + 60);
            // 0x40 announces an XR block in a record, while the header's flags say that the file
            // has none.
            bytes.insert(bytes.end(), {0x40, 0x01, 0x00});
        } else {
            // One byte is enough for the header fields as well: they are stored low byte first and
            // the values used here fit into it.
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

// A recording made through the writer, with the byte each frame's data ends at: a frame that grew
// the file ends there; an idle frame ends with the run byte that opens the next write.
struct InputRecCutRecording {
    std::vector<u8> bytes;
    // ends[i] is the file size from which frame i can be replayed. The values never decrease, and
    // idle frames of one run share the same value.
    std::vector<u64> ends;
};

InputRecCutRecording input_rec_cut_record(InputRecordingTest* t, const std::vector<InputFrame>& frames,
                                          std::vector<XrFrameRecord>* xr) {
    std::string p = t->path("whole.rec");
    // The XR flag follows from whether records were passed; xr then needs at least as many entries
    // as there are frames.
    InputRecorder* rec = t->start_recording(p, xr ? (u32)INPUT_RECORDING_XR : 0u);
    InputRecCutRecording out;
    if (!rec) {
        ADD_FAILURE() << "the recording did not start";
        return out;
    }
    u64 size = QV_INPUT_RECORDING_HEADER_SIZE;
    for (u32 i = 0; i < frames.size(); i++) {
        // With XR the caller's record is rewritten to its canonical form here, so the vector can
        // be compared directly with the replay afterwards.
        input_recording_frame(rec, &frames[i], frame_time_of(i), xr ? &(*xr)[i] : nullptr);
        u64 now = os_file_info((p + ".tmp").c_str()).size;
        // An idle frame leaves the size alone because its run is still being counted. With the
        // file at 100 bytes, three idle frames all get 101: the run byte lands at offset 100 and
        // completes them together. This holds for runs of up to 127 frames, and the 60 frames used
        // here stay below that.
        out.ends.push_back(now > size ? now : now + 1);
        size = now;
    }
    input_recording_stop(rec);
    out.bytes = t->read(p);
    return out;
}

// Head and hands that move for a while and then hold still, with one frame without XR.
std::vector<XrFrameRecord> input_rec_cut_xr_frames(u32 count) {
    std::vector<XrFrameRecord> records(count);
    for (u32 i = 0; i < count; i++) {
        XrFrameRecord& r = records[i];
        memset(&r, 0, sizeof r);
        r.frame_valid = i != 5;
        r.input.views_valid = 1;
        r.input.view_count = 2;
        r.input.views[0].pose.orientation[3] = 1;
        // The head moves through frame 39 and holds still from frame 40 on, so the recording
        // contains both changing XR data and idle runs.
        r.input.views[0].pose.position[1] = 1.6f + (i < 40 ? 0.01f * (f32)i : 0.0f);
        r.input.hands[1].pose_valid[0] = 1;
        r.input.hands[1].poses[0].orientation[0] = 1;
        r.input.hands[1].buttons = i > 8;
    }
    return records;
}

TEST_F(InputRecordingTest, a_recording_cut_at_any_byte_replays_its_whole_frames_then_reports_the_cut) {
    std::string text;
    std::vector<InputFrame> frames = varied_frames(&text);
    std::vector<XrFrameRecord> xr = input_rec_cut_xr_frames((u32)frames.size());
    for (bool with_xr : {false, true}) {
        InputRecCutRecording whole = input_rec_cut_record(this, frames, with_xr ? &xr : nullptr);
        ASSERT_GT(whole.bytes.size(), QV_INPUT_RECORDING_HEADER_SIZE);
        // The last frames are idle, so their run byte is written only by the stop. This confirms
        // both the predicted end of that run and that nothing follows it in the file.
        ASSERT_EQ(whole.ends.back(), whole.bytes.size());
        std::string p = path("cut.rec");
        TestArena replay_memory;  // reset for each cut: a replay holds the file and the XR codec
        // The first cut leaves just the header and the last one drops a single byte.
        for (u64 cut = QV_INPUT_RECORDING_HEADER_SIZE; cut < whole.bytes.size(); cut++) {
            arena_reset(replay_memory.arena);
            std::string what = (with_xr ? "xr, cut at " : "cut at ") + std::to_string(cut);
            // Counts the frames that lie completely before the cut. Stopping at the first one that
            // doesn't is enough, since the ends never decrease.
            u32 kept = 0;
            while (kept < whole.ends.size() && whole.ends[kept] <= cut) kept++;
            // At a boundary no partial record is left over, so the file looks like a shorter
            // recording and no cut may be reported. A bare header counts as a boundary with 0
            // frames.
            bool at_boundary = cut == QV_INPUT_RECORDING_HEADER_SIZE || (kept && whole.ends[kept - 1] == cut);
            os_delete_file(p.c_str());  // a new file each time: truncating one flushes it to the disk
            ASSERT_EQ(os_write_file(p.c_str(), whole.bytes.data(), cut), 1u);
            TestLogCapture log;
            auto rp_owner = std::make_unique<InputReplay>();
            InputReplay* rp = rp_owner.get();
            ASSERT_EQ(input_replay_open(rp, p.c_str(), replay_memory.get()), 1u) << what << ": " << log.last();
            std::string cut_line = "ends inside the record of frame " + std::to_string(kept) +
                                   " (the file is cut off at byte " + std::to_string(cut) +
                                   ", likely by a crash while recording): replaying the " + std::to_string(kept) +
                                   " whole frames before it";
            bool cut_reported = false;
            // The warning comes from opening the file and need not be the last line logged, so the
            // whole capture is searched, and its level is checked too.
            for (const auto& line : log.lines)
                cut_reported |= line.level == OS_LOG_WARN && line.message.find(cut_line) != std::string::npos;
            EXPECT_EQ(cut_reported, !at_boundary) << what;
            for (u32 i = 0; i < kept; i++) {
                InputFrame got;
                XrFrameRecord got_xr;
                f32 dt = 0;
                ASSERT_EQ(input_replay_next(rp, &got, &dt, &got_xr), 1u) << what << ", frame " << i;
                EXPECT_EQ(dt, frame_time_of(i)) << what;
                expect_frame(got, frames[i], i);
                if (with_xr) {
                    EXPECT_EQ(memcmp(&got_xr, &xr[i], sizeof got_xr), 0) << what << ", frame " << i;
                }
            }
            InputFrame got;
            f32 dt;
            EXPECT_EQ(input_replay_next(rp, &got, &dt, nullptr), 0u) << what;
            // The replay repeats the distinction when it runs out: a clean end is reported as
            // exhausted, leftover bytes as a truncated record.
            std::string end_line = at_boundary
                                       ? "input replay: stream exhausted after " + std::to_string(kept) + " frames"
                                       : "input replay: truncated record at frame " + std::to_string(kept) +
                                             " (recording likely ended in a crash)";
            EXPECT_EQ(log.last(), end_line) << what;
            // Stops at the first bad cut; otherwise one defect would be reported again for a great
            // many offsets.
            if (HasFailure()) return;
        }
    }
}

TEST_F(InputRecordingTest, a_full_disk_cuts_the_recording_and_the_replay_keeps_every_whole_frame) {
    TestSmallDisk disk(path("small"), 64);
    // Without a small disk the test is skipped with the reason and doesn't fail.
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    std::string p = disk.path + "/full.rec";
    InputRecorder* rec = start_recording(p);
    ASSERT_NE(rec, nullptr);
    // An active frame and 40 idle ones; then the disk is full and a frame of 20 long texts (more
    // than the room left in the file's last page) gets written only in part.
    InputFrame f;
    memset(&f, 0, sizeof f);
    f.x = 3;
    // The 40 idle frames are still an unwritten run when the disk fills up; they reach the file as
    // one run byte ahead of the failing record.
    for (u32 i = 0; i < 41; i++) input_recording_frame(rec, &f, 0.5f, nullptr);
    ASSERT_TRUE(disk.fill());
    std::string text(255, 't');
    InputFrame big = f;
    // 20 texts of 255 bytes are 5100 bytes of characters alone, more than a 4096-byte page can
    // take.
    for (u32 k = 0; k < QV_INPUT_MAX_EVENTS; k++) input_frame_push(&big, INPUT_EVENT_TEXT)->text = {text.c_str(), k, 0};
    TestLogCapture log;
    input_recording_frame(rec, &big, 0.5f, nullptr);
    EXPECT_EQ(rec->active, 0u);
    // Frames count from 0, so the 41 good ones are 0..40 and the failing one is 41.
    EXPECT_EQ(log.last(), "input recording: write failed at frame 41, stopping");
    disk.free_space();
    // The failed write ends the recording by itself: the file has its final name although
    // input_recording_stop() was never called.
    ASSERT_TRUE(os_file_exists(p.c_str()));
    // 60 header bytes, 14 for the first frame's record and 1 run byte for the 40 idle frames; at
    // least 100 more show that the big record was partly written.
    ASSERT_GT(os_file_info(p.c_str()).size, 60u + 14 + 1 + 100);  // the failing record began

    auto rp_owner = std::make_unique<InputReplay>();
    InputReplay* rp = rp_owner.get();
    ASSERT_EQ(input_replay_open(rp, p.c_str(), arena.get()), 1u) << log.last();
    u32 n = 0;
    InputFrame got;
    f32 dt;
    while (input_replay_next(rp, &got, &dt, nullptr)) {
        EXPECT_EQ(got.x, 3.0f);
        EXPECT_EQ(got.event_count, 0u);
        n++;
    }
    EXPECT_EQ(n, 41u) << "the active frame and the idle run before the failing one";
    EXPECT_EQ(log.last(), "input replay: truncated record at frame 41 (recording likely ended in a crash)");
}

TEST_F(InputRecordingTest, lanes_are_peeked_only_from_a_whole_header) {
    std::vector<u8> good = key_recording(this, 0);
    struct Case {
        u32 size;
        u32 lanes;
    } cases[] = {{0, 0}, {24, 0}, {59, 0}, {60, 3}, {77, 3}};
    // The limit is the 60-byte header: 59 bytes give 0, which stands for no answer, while 60 are
    // enough even with no record behind them.
    for (const Case& c : cases) {
        std::string p = path("peek.rec");
        ASSERT_EQ(os_write_file(p.c_str(), good.data(), c.size), 1u);
        EXPECT_EQ(input_recording_peek_lanes(p.c_str()), c.lanes) << c.size << " bytes";
    }
}

TEST_F(InputRecordingTest, the_end_marker_ends_a_replay_silently_and_version_3_reads_like_4) {
    std::vector<u8> bytes = key_recording(this, 0);
    bytes[4] = 3;
    // A run byte with a count of 0 marks the end of the stream.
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
    // Capturing starts after the first frame, so the empty log below speaks for the call that
    // meets the end marker. A stream without a marker logs that it is exhausted.
    TestLogCapture log;
    EXPECT_EQ(input_replay_next(rp, &f, &dt, nullptr), 0u);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(rp->ended, 1u);
}

TEST_F(InputRecordingTest, a_long_text_is_cut_before_the_character_its_limit_falls_in) {
    // The limit keeps bytes 0..254: a character that byte 255 belongs to is left out whole.
    struct Case {
        const char* what;
        // The z after an escape also ends it: \x takes in as many hex digits as follow, so a
        // letter from a to f there would become part of the byte.
        std::string text;
        // Bytes left after the cut. With 254 a's the two-byte character fills bytes 254 and 255,
        // so 254 remain; with 253 a's it fills 253 and 254 and stays, for 255. The stray
        // continuation bytes have no first byte to back up to and are cut at the plain limit.
        u32 kept;
    } cases[] = {
        {"two-byte character across the limit", std::string(254, 'a') + "\xC3\xA9z", 254},
        {"three-byte character across the limit", std::string(253, 'a') + "\xE2\x82\xACz", 253},
        {"four-byte character across the limit", std::string(252, 'a') + "\xF0\x9F\x98\x80z", 252},
        {"a character that ends at the limit", std::string(253, 'a') + "\xC3\xA9\xE2\x82\xAC", 255},
        {"a run of stray continuation bytes", std::string(300, '\x80'), 255},
    };
    std::string p = path("t.rec");
    InputRecorder* rec = start_recording(p);
    ASSERT_NE(rec, nullptr);
    InputFrame f;
    memset(&f, 0, sizeof f);
    // The events point into the strings of `cases`, which therefore have to stay alive until the
    // frame is recorded.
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
    // The flat description has no allocator, which an XR recording can't start without.
    desc.flags = INPUT_RECORDING_XR;
    TestLogCapture log;
    EXPECT_EQ(input_recording_start(rec, path("x.rec").c_str(), &desc), 0u);
    EXPECT_NE(log.last().find("an XR recording needs an allocator"), std::string::npos);
    // Without the XR flag the missing allocator is accepted, so the start gets as far as opening
    // the file and fails on the folder.
    desc.flags = 0;
    EXPECT_EQ(input_recording_start(rec, path("no/such/x.rec").c_str(), &desc), 0u);
    EXPECT_NE(log.last().find("input recording: could not open"), std::string::npos);
    EXPECT_EQ(rec->active, 0u);
    input_recording_frame(rec, nullptr, 0, nullptr);  // inactive: nothing touched
}

}  // namespace
