// Start-up splash: the mark check, the fade timing, the mark's rectangle and the XR panel's pose,
// and frames drawn on a validated lavapipe device read back and checked pixel by pixel.
#include "engine/splash/splash.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_test_thread.h"
#include "lib/checksum.h"
#include "os/os_window.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

// A mark blob as the build writes one: every field can be spoiled afterwards. `fill` is the
// coverage of every texel of every level.
struct MarkBlob {
    // The vector owns the bytes, and root() and pixels() recompute their pointers on each call, so
    // a MarkBlob can be returned by value. Pointers taken from it are good only while this vector
    // lives and keeps its size.
    std::vector<u64> words;  // 8-byte aligned storage
    // Byte count handed to the check, kept apart from the storage: a case can shorten it to stand
    // for a truncated blob while the full bytes stay allocated.
    u64 size = 0;
    SplashImageBlobAsset* root() { return (SplashImageBlobAsset*)words.data(); }
    u8* pixels() { return (u8*)root() + sizeof(SplashImageBlobAsset); }
};

// Sums one byte per texel over the levels, halving each side with rounding down and never below 1.
// For 3 x 17 with 5 levels that is 51 + 8 + 4 + 2 + 1 = 66. `mips` must not exceed 32, because
// shifting a u32 by 32 or more is undefined.
u64 chain_bytes(u32 w, u32 h, u32 mips) {
    u64 total = 0;
    for (u32 i = 0; i < mips; i++) total += (u64)(w >> i ? w >> i : 1) * (h >> i ? h >> i : 1);
    return total;
}

// Builds a blob whose fields agree with each other for whatever level count is asked. It does not
// require the chain to reach 1 x 1, which lets a test make one that is consistent but too short.
MarkBlob make_mark(u32 w, u32 h, u32 mips, u8 fill) {
    MarkBlob b;
    u64 chain = chain_bytes(w, h, mips);
    b.size = sizeof(SplashImageBlobAsset) + chain;
    // Rounds up to whole 8-byte words, so the storage may be a few bytes longer than `size`. The
    // zero fill also gives a known value to the root's fields that are not set below.
    b.words.assign((b.size + 7) / 8, 0);
    SplashImageBlobAsset* r = b.root();
    r->header.magic = QV_BLOB_ASSET_MAGIC;
    r->header.asset_size = b.size;
    r->header.asset_type_hash = fnv1a32_cstr("SplashImageBlobAsset");
    r->header.version = QV_BLOB_ASSET_VERSION;
    r->width = w;
    r->height = h;
    r->mip_count = mips;
    // The offset counts from the `pixels` field itself, not from the start of the blob, so the
    // distance to the end of the root is the root's size less the field's own position.
    r->pixels.offset = (i32)(sizeof(SplashImageBlobAsset) - offsetof(SplashImageBlobAsset, pixels));
    r->pixels.size = (u32)chain;
    r->pixels.type_size = 1;
    r->pixels.typehash = fnv1a32_cstr("u8");
    memset(b.pixels(), fill, chain);
    return b;
}

// The tests compare the whole logged message with this text, so a change of wording in the splash
// has to be made here too.
const char* const MARK_ERROR =
    "splash: the embedded mark (embed_ostrel_splash) is missing or stale; it shows without the mark. Rebuild the "
    "engine: qvbuild cook, then build";

}  // namespace

// ---- The mark check ----

TEST(SplashMark, blobs_are_accepted_only_when_whole_and_current) {
    // Each row spoils one property of an otherwise good mark, so a wrong answer points at one
    // rule. The lambdas capture nothing, which lets them convert to the plain function pointer.
    struct Case {
        const char* what;
        void (*spoil)(MarkBlob*);
        u32 accepted;
    };
    const Case cases[] = {
        {"a 1000 x 600 image with its 10 mips", [](MarkBlob*) {}, 1},
        {"the blob asset magic is wrong", [](MarkBlob* b) { b->root()->header.magic ^= 1; }, 0},
        {"another type's hash",
         [](MarkBlob* b) { b->root()->header.asset_type_hash = fnv1a32_cstr("UIFontBlobAsset"); }, 0},
        {"two-byte elements", [](MarkBlob* b) { b->root()->pixels.type_size = 2; }, 0},
        {"elements that are not u8", [](MarkBlob* b) { b->root()->pixels.typehash = fnv1a32_cstr("u16"); }, 0},
        {"a zero width", [](MarkBlob* b) { b->root()->width = 0; }, 0},
        {"a zero height", [](MarkBlob* b) { b->root()->height = 0; }, 0},
        {"a byte count one short of the chain", [](MarkBlob* b) { b->root()->pixels.size -= 1; }, 0},
        {"pixels pointing past the blob", [](MarkBlob* b) { b->root()->pixels.offset += 64; }, 0},
        {"pixels pointing before the blob", [](MarkBlob* b) { b->root()->pixels.offset = -200; }, 0},
        {"a blob cut short of its chain", [](MarkBlob* b) { b->size -= 1; }, 0},
        {"a blob cut inside its root", [](MarkBlob* b) { b->size = 80; }, 0},
        {"sides whose 32-level chain counts past 64 bits and wraps round to 14382 bytes",
         [](MarkBlob* b) {
             // Level 0 alone is about 1.38e19 bytes, which still fits in a u64; the smaller levels
             // bring the sum to about 4/3 of that, past 2^64 (about 1.84e19). The wrapped sum
             // equals the stated 14382 and lies well inside the 799897 pixel bytes really present,
             // so comparing sizes without an overflow guard would accept it.
             b->root()->width = 4294903812u;
             b->root()->height = 3221273086u;
             b->root()->mip_count = 32;
             b->root()->pixels.size = 14382;
         },
         0},
    };
    for (const Case& c : cases) {
        // A fresh blob for each row, so that one row's damage does not carry over to the next. Ten
        // levels are the full chain here: 1000 >> 9 is 1.
        MarkBlob b = make_mark(1000, 600, 10, 255);
        c.spoil(&b);
        EXPECT_EQ(splash_mark_valid(b.words.data(), b.size), c.accepted) << c.what;
    }
    // make_mark sizes everything for nine levels, so the byte counts agree and only the missing 1
    // x 1 level can give the blob away.
    MarkBlob nine = make_mark(1000, 600, 9, 255);  // one level short of the chain
    EXPECT_EQ(splash_mark_valid(nine.words.data(), nine.size), 0u);
    EXPECT_EQ(splash_mark_valid(nullptr, 0), 0u);
    // The longer side sets the number of levels: 17 >> 4 is 1, hence five, although the width is
    // down to 1 from the second level on.
    MarkBlob tall = make_mark(3, 17, 5, 255);  // odd sides: levels 3x17, 1x8, 1x4, 1x2, 1x1
    EXPECT_EQ(splash_mark_valid(tall.words.data(), tall.size), 1u);
    MarkBlob misaligned = make_mark(4, 2, 3, 255);
    std::vector<u8> shifted(misaligned.size + 1);
    // The same valid bytes at an odd address: the vector's buffer starts aligned, so one byte
    // further on cannot be. Only the address differs from a mark that would pass.
    memcpy(shifted.data() + 1, misaligned.words.data(), misaligned.size);
    EXPECT_EQ(splash_mark_valid(shifted.data() + 1, misaligned.size), 0u);
}

TEST(SplashMark, embedded_mark_is_accepted) {
    u64 size = 0;
    const void* blob = embed_ostrel_splash_blob(&size);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(splash_mark_valid(blob, size), 1u);
    const SplashImageBlobAsset* r = (const SplashImageBlobAsset*)blob;
    EXPECT_EQ(r->header.asset_size, size);
    EXPECT_EQ(r->header.version, QV_BLOB_ASSET_VERSION);
}

TEST(SplashMark, create_keeps_an_accepted_mark_and_runs_without_a_refused_one) {
    // Both blobs stay in scope for the whole loop, because the rows hold raw pointers into their
    // storage.
    MarkBlob good = make_mark(4, 2, 3, 255);
    MarkBlob stale = make_mark(1000, 600, 9, 255);
    struct Case {
        const char* what;
        u32 enabled;
        const void* blob;
        u64 size;
        u32 active;
        bool has_mark;
        bool error;
    } cases[] = {
        {"disabled: nothing at all, not even the check", 0, nullptr, 0, 0, false, false},
        {"enabled with a current mark", 1, good.words.data(), good.size, 1, true, false},
        {"enabled with a stale mark", 1, stale.words.data(), stale.size, 1, false, true},
        {"enabled with no mark", 1, nullptr, 0, 1, false, true},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        Splash s;
        // Fills the record with garbage first, so a field that splash_create leaves unset shows up
        // as a wrong value, in the disabled row as well.
        memset(&s, 0xAB, sizeof s);
        splash_create(&s, c.enabled, c.blob, c.size);
        EXPECT_EQ(s.active, c.active) << c.what;
        EXPECT_EQ(s.mark != nullptr, c.has_mark) << c.what;
        EXPECT_EQ(s.alpha, c.active ? 1.0f : 0.0f) << c.what;
        EXPECT_EQ(s.state, (u32)SPLASH_STATE_SHOWING) << c.what;
        EXPECT_EQ(s.mark_texture, 0u) << c.what;
        bool logged = false;
        // One captured line must match in text, level and tag together; other lines logged
        // meanwhile do not matter.
        for (auto& l : log.lines) logged |= l.message == MARK_ERROR && l.level == OS_LOG_ERROR && l.tag == "engine";
        EXPECT_EQ(logged, c.error) << c.what;
    }
}

// ---- Timing ----

// Frames of one length until the fade starts and until the splash is done, with loads in flight for
// the first `loading_s` seconds of frame time.
TEST(SplashTiming, fade_starts_and_ends_by_frame_time) {
    // The frame lengths 1/16 and 1/32 are exact in binary, so their sums hit 2 s and 30 s without
    // rounding and the frame numbers can be compared exactly: 32 x 0.0625 is 2, and 8 more frames
    // make the 0.5 s fade.
    struct Case {
        const char* what;
        f32 dt;
        f32 loading_s;
        u32 fade_frame;  // the frame whose step moves to fading
        u32 done_frame;
    } cases[] = {
        {"nothing loading: 2 s shown, 0.5 s fading", 0.0625f, 0, 32, 40},
        {"shorter frames", 0.03125f, 0, 64, 80},
        {"a load that ends before 2 s changes nothing", 0.0625f, 1.5f, 32, 40},
        {"a load past 2 s holds the splash until it ends", 0.0625f, 3.0f, 49, 57},
        {"a load that never ends: the fade starts at 30 s", 0.0625f, 1e9f, 480, 488},
        {"one frame of 1 s counts 1/15 s", 1.0f, 0, 30, 38},
        {"a negative frame time counts nothing", -1.0f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Splash s;
        // Without a mark the splash still runs its clock, so the timing can be tested with no GPU
        // device.
        splash_create(&s, 1, nullptr, 0);
        u32 fade = 0, done = 0;
        f32 t = 0;
        // The cap of 1000 frames ends the row whose frame time counts nothing; `fade` and `done`
        // then keep their 0, which is what that row expects.
        for (u32 frame = 1; frame <= 1000 && !done; frame++) {
            u32 before = s.state;
            // `t` is the time before this frame. With loads until 3 s, frame 48 starts at 2.9375 s
            // and still loads, while frame 49 starts at 3 s and does not, so the fade starts at
            // 49.
            u32 state = splash_alpha_step(&s, c.dt, t < c.loading_s);
            // Adds the raw frame time, without the splash's 1/15 s clamp. The row with 1 s frames
            // is not affected, as it has no loading time to compare with.
            t += c.dt > 0 ? c.dt : 0;
            if (before == SPLASH_STATE_SHOWING && state == SPLASH_STATE_FADING) fade = frame;
            if (state == SPLASH_STATE_DONE) done = frame;
        }
        if (c.dt == 1.0f) {
            // 30 steps of an f32 1/15 may land a hair under 2 s; the clamp is what this row pins.
            EXPECT_NEAR(fade, c.fade_frame, 1u) << c.what;
            // At 1/15 s a step, seven steps fade for 0.467 s and eight for 0.533 s, so the eighth
            // is the first past 0.5 s, whichever frame the fade began on.
            EXPECT_EQ(done - fade, 8u) << c.what;
            continue;
        }
        EXPECT_EQ(fade, c.fade_frame) << c.what;
        EXPECT_EQ(done, c.done_frame) << c.what;
    }
}

TEST(SplashTiming, alpha_holds_then_falls_linearly) {
    Splash s;
    splash_create(&s, 1, nullptr, 0);
    splash_alpha_step(&s, 1.0f, 0);
    EXPECT_EQ(s.seconds_shown, 1.0f / 15.0f);  // one long frame is clamped
    // A frame time that is not a number must add nothing; added once, it would turn the whole sum
    // into NaN and no later comparison with 2 s could hold.
    splash_alpha_step(&s, NAN, 0);
    EXPECT_EQ(s.seconds_shown, 1.0f / 15.0f);
    // Puts the clock exactly one 0.0625 s step before 2 s, instead of running the 31 frames up to
    // there.
    s.seconds_shown = 1.9375f;
    EXPECT_EQ(splash_alpha_step(&s, 0.0625f, 0), (u32)SPLASH_STATE_FADING);  // reaches 2 s, still opaque
    EXPECT_EQ(s.alpha, 1.0f);
    // Seven steps lower alpha from 0.875 to 0.125; the eighth is checked apart because it changes
    // the state.
    for (u32 k = 1; k < 8; k++) {
        EXPECT_EQ(splash_alpha_step(&s, 0.0625f, 0), (u32)SPLASH_STATE_FADING);
        EXPECT_EQ(s.alpha, 1.0f - 2.0f * 0.0625f * (f32)k) << k;  // 1 - 2t
    }
    EXPECT_EQ(splash_alpha_step(&s, 0.0625f, 0), (u32)SPLASH_STATE_DONE);  // 0.5 s faded
    // The finishing step leaves alpha at its last fading value, not at 0, so it is the state that
    // tells the splash is over.
    EXPECT_EQ(s.alpha, 0.125f);
}

TEST(SplashDeathTest, frame_off_the_main_thread_asserts) {
    Splash s;
    splash_create(&s, 1, nullptr, 0);
    // The pattern is a regular expression, hence the escaped parentheses. No TestMainThread is set
    // up in this test, unlike the window test below. The death check runs the call in a child
    // process, so the abort does not end the test run.
    EXPECT_DEATH(splash_frame(&s, 0.1f, 0, nullptr, 0, 0), "is_main_thread\\(\\)");
}

// ---- Placement ----

TEST(SplashPlacement, mark_rectangle_is_centred_and_fits_the_width) {
    struct Case {
        const char* what;
        u32 W, H, w, h;
        // Share of the target's height that the mark takes, before its width is limited to 90 % of
        // the target. In 1000 x 500, 0.28 gives 140 high and, at 1:1, 140 wide, so the left edge
        // is (1000 - 140) / 2 = 430. At 10:1 in 1000 x 1000 the 280 high mark would be 2800 wide;
        // it is cut to 900 and the height follows to 90.
        f32 scale;
        SplashRect want;
    } const cases[] = {
        {"1:1 mark in 1000 x 500", 1000, 500, 64, 64, 0.28f, {430, 180, 140, 140}},
        {"10:1 mark in 1000 x 1000: limited to 900 wide", 1000, 1000, 100, 10, 0.28f, {50, 455, 900, 90}},
        {"2:1 mark on the XR panel: 1075.2 wide is limited too",
         1024,
         768,
         128,
         64,
         0.7f,
         {51.2f, 153.6f, 921.6f, 460.8f}},
        {"no target", 0, 500, 64, 64, 0.28f, {0, 0, 0, 0}},
        {"no texture", 1000, 500, 64, 0, 0.28f, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SplashRect r = splash_mark_rect(c.W, c.H, c.w, c.h, c.scale);
        EXPECT_NEAR(r.left, c.want.left, 1e-3) << c.what;
        EXPECT_NEAR(r.top, c.want.top, 1e-3) << c.what;
        EXPECT_NEAR(r.width, c.want.width, 1e-3) << c.what;
        EXPECT_NEAR(r.height, c.want.height, 1e-3) << c.what;
    }
}

TEST(SplashPlacement, panel_stands_two_metres_ahead_facing_the_head) {
    // Sine and cosine of 45 degrees. A quaternion holds half the turn, so {0, h45, 0, h45} is a
    // yaw of 90 degrees.
    const f32 h45 = sqrtf(0.5f);
    // Yaw 90 degrees left (looking along minus X), then 30 degrees down on top of it.
    const f32 cy = cosf(0.25f * (f32)M_PI), sy = sinf(0.25f * (f32)M_PI);
    // Half angles again: pi / 12 is 15 degrees, half of the 30 degree pitch, negative for looking
    // down. The row below multiplies yaw by pitch, which tilts the view about its own sideways
    // axis after the turn.
    const f32 cp = cosf(-(f32)M_PI / 12), sp = sinf(-(f32)M_PI / 12);
    struct Case {
        const char* what;
        // In the rows the fifth number says whether the views are valid and the sixth how many
        // there are; then come an orientation as x, y, z, w and two eye positions.
        XrFrameState state;
        u32 known;
        f32 position[3];
        f32 orientation[4];
    } cases[] = {
        {"looking ahead", {0, 0, 0, 1, 1, 1, {0, 0, 0, 1}, {1, 1.6f, 3}, {}}, 1, {1, 1.6f, 1}, {0, 0, 0, 1}},
        {"two eyes: their middle",
         {0, 0, 0, 1, 1, 2, {0, 0, 0, 1}, {-0.03f, 1.6f, 0}, {0.03f, 1.7f, 0}},
         1,
         {0, 1.65f, -2},
         {0, 0, 0, 1}},
        {"turned left", {0, 0, 0, 1, 1, 1, {0, h45, 0, h45}, {0, 1.5f, 0}, {}}, 1, {-2, 1.5f, 0}, {0, h45, 0, h45}},
        {"turned left and looking down: the pitch is dropped",
         {0, 0, 0, 1, 1, 1, {cy * sp, sy * cp, -sy * sp, cy * cp}, {0, 1.5f, 0}, {}},
         1,
         {-2, 1.5f, 0},
         {0, h45, 0, h45}},
        {"straight down: along minus Z",
         {0, 0, 0, 1, 1, 1, {-h45, 0, 0, h45}, {0, 1, 0}, {}},
         1,
         {0, 1, -2},
         {0, 0, 0, 1}},
        {"views not valid", {0, 0, 0, 1, 0, 1, {0, 0, 0, 1}, {}, {}}, 0, {}, {}},
        {"no view", {0, 0, 0, 1, 1, 0, {0, 0, 0, 1}, {}, {}}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        // Starts from zeros, so the rows without a usable view also prove that no pose was
        // written: their expected position and orientation are all 0.
        Splash s = {};
        // The panel goes 2 m along the level part of the view direction, at eye height. From {0,
        // 1.5, 0} facing minus X that is {-2, 1.5, 0}, and looking down as well does not lower it.
        EXPECT_EQ(splash_panel_pose(&s, &c.state), c.known) << c.what;
        EXPECT_EQ(s.panel_pose_known, c.known) << c.what;
        for (u32 i = 0; i < 3; i++) EXPECT_NEAR(s.panel_position[i], c.position[i], 1e-4) << c.what << " " << i;
        for (u32 i = 0; i < 4; i++) EXPECT_NEAR(s.panel_orientation[i], c.orientation[i], 1e-4) << c.what << " " << i;
    }
    // Found once: a later frame state does not move it.
    Splash s = {};
    splash_panel_pose(&s, &cases[0].state);
    // The second state alone would put the panel at x = -2, z = 0. The call still answers 1, for
    // the pose is known, but z stays at 3 - 2 = 1 from the first.
    EXPECT_EQ(splash_panel_pose(&s, &cases[2].state), 1u);
    EXPECT_NEAR(s.panel_position[2], 1.0f, 1e-6);
}

// ---- Frames on the GPU ----

namespace {

// Standard sRGB encoding for a linear value from 0 to 1, rounded to the nearest byte: 0.1 becomes
// 0.349, stored as 89.
u8 srgb_byte(f32 linear) {
    f32 v = linear <= 0.0031308f ? linear * 12.92f : 1.055f * powf(linear, 1.0f / 2.4f) - 0.055f;
    return (u8)lrintf(v * 255.0f);
}

// Linear values, stored as about 63, 89 and 170. The three differ clearly, so a frame with red and
// blue swapped fails the comparison.
const f32 BG[3] = {0.05f, 0.1f, 0.4f};

// One frame on a device of width x height back buffers: the application's clear to a dark blue,
// the splash over it, the read-back of the frame. Returns splash_frame's answer.
u32 splash_test_frame(Splash* s, f32 dt, u32 width, u32 height, u32 surface_width, u32 surface_height,
                      std::vector<u8>* pixels) {
    // The order matters: the clear has to come before the splash that is blended over it, and the
    // read-back is queued after the splash but inside the same frame, so that it holds both.
    gpu_begin_frame();
    GpuPassDesc clear = {};
    memcpy(clear.clear_color, BG, sizeof BG);
    clear.clear_color[3] = 1.0f;
    gpu_begin_pass(&clear);
    gpu_end_pass();
    u32 running = splash_frame(s, dt, 0, nullptr, surface_width, surface_height);
    gpu_queue_swapchain_read();
    gpu_end_frame();
    // The copy queued above must have finished on the GPU before its bytes are fetched.
    gpu_wait_idle();
    // Zeroes the buffer each time, so a failed read cannot pass by leaving an earlier frame's
    // pixels in it.
    pixels->assign((size_t)width * height * 4, 0);
    u32 w = 0, h = 0;
    // EXPECT and not ASSERT: googletest's ASSERT macros return without a value, which does not
    // compile in a function that returns one.
    EXPECT_EQ(gpu_read_swapchain(pixels->data(), pixels->size(), &w, &h), 1u);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    return running;
}

// The expected byte of channel c where the mark covers `coverage` at `alpha`: premultiplied white
// over the background, blended in linear light and stored sRGB-encoded.
u8 expected(f32 coverage, f32 alpha, u32 c) {
    // At full coverage and alpha 0.5, the blue channel becomes 0.5 + 0.4 x 0.5 = 0.7, stored as
    // 218. Mixing the stored bytes 255 and 170 instead would give about 212, outside the tolerance
    // of 2.
    f32 a = coverage * alpha;
    return srgb_byte(a + BG[c] * (1.0f - a));
}

// Every pixel at least one pixel away from the rectangle's edge: inside ones must be
// `inside_coverage` at alpha, outside ones the untouched background.
void expect_rect(const std::vector<u8>& px, u32 width, u32 height, SplashRect r, f32 inside_coverage, f32 alpha,
                 const std::string& when) {
    u32 bad = 0;
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            f32 cx = (f32)x + 0.5f, cy = (f32)y + 0.5f;
            // Pixel centres within one pixel of an edge count as neither inside nor outside, since
            // filtering may give them a partial value. With the left edge at 144, columns 143 and
            // 144 are skipped.
            bool in = cx > r.left + 1 && cx < r.left + r.width - 1 && cy > r.top + 1 && cy < r.top + r.height - 1;
            bool out = cx < r.left - 1 || cx > r.left + r.width + 1 || cy < r.top - 1 || cy > r.top + r.height + 1;
            if (!in && !out) continue;
            for (u32 c = 0; c < 3; c++) {
                i32 want = expected(in ? inside_coverage : 0.0f, alpha, c), got = px[((size_t)y * width + x) * 4 + c];
                // Two steps of tolerance absorb rounding in the blend and the encoding. `bad`
                // counts every mismatch but only the first five are printed, so a wholly wrong
                // frame does not flood the log.
                if (abs(got - want) > 2 && bad++ < 5)
                    ADD_FAILURE() << when << ": pixel " << x << "," << y << " channel " << c << " is " << got
                                  << ", not " << want;
            }
        }
    EXPECT_EQ(bad, 0u) << when;
}

// An offscreen device with the validation layer on.
struct SplashGpuTest : GpuValidatedDeviceTest {
    // googletest constructs the fixture before it calls SetUp, so the size is in place by then. At
    // 200 high, a 2:1 mark comes out in whole pixels, 112 x 56.
    SplashGpuTest() {
        width = 400;
        height = 200;
    }
    // The back buffer's size comes from the fixture while the surface size is a parameter, so a
    // test can report a 0 x 0 surface and still read the frame back.
    u32 frame(Splash* s, f32 dt, u32 surface_width, u32 surface_height, std::vector<u8>* pixels) {
        return splash_test_frame(s, dt, width, height, surface_width, surface_height, pixels);
    }
    void expect_rect(const std::vector<u8>& px, SplashRect r, f32 coverage, f32 alpha, const std::string& when) {
        ::expect_rect(px, width, height, r, coverage, alpha, when);
    }
};

}  // namespace

TEST_F(SplashGpuTest, solid_mark_shows_then_fades_over_the_frame_and_leaves_the_rest) {
    // Four levels: 8x4, 4x2, 2x1 and 1x1. All are filled with 255, so the coverage is 1 whichever
    // level the sampler picks.
    MarkBlob mark = make_mark(8, 4, 4, 255);
    Splash s;
    splash_create(&s, 1, mark.words.data(), mark.size);
    SplashRect r = splash_mark_rect(width, height, 8, 4, SPLASH_WINDOW_SCALE);  // 112 x 56 at 144, 72
    std::vector<u8> px;
    const f32 dt = 0.0625f;
    TestLogCapture log;
    for (u32 n = 1; n <= 40; n++) {
        // Every frame has to run, including those whose pixels are not checked, because the
        // splash's clock advances only through these calls.
        u32 running = frame(&s, dt, width, height, &px);
        // 32 frames reach 2 s; frames 33 to 39 fade by 1/8 each; frame 40 ends it. Frame 1 only
        // uploads the mark: it draws from frame 2 on.
        f32 alpha = n <= 32 ? 1.0f : 1.0f - (f32)(n - 32) * 0.125f;
        if (n == 40) {
            EXPECT_EQ(running, 0u);
            expect_rect(px, r, 0.0f, 0.0f, "done");
        } else if (n == 1) {
            EXPECT_EQ(running, 1u);
            expect_rect(px, r, 0.0f, 0.0f, "uploading");
        } else if (n == 2 || n == 32 || n == 33 || n == 36 || n == 39) {
            EXPECT_EQ(running, 1u);
            // Alpha at the checked fading frames: 0.875 at 33, 0.5 at 36 and 0.125 at 39.
            expect_rect(px, r, 1.0f, alpha, "frame " + std::to_string(n));
        }
    }
    EXPECT_EQ(log.last(), "splash: done after 2.500 s");
    // Done: no texture and no pipeline are left, the record is inactive and stays so.
    EXPECT_EQ(s.active, 0u);
    EXPECT_EQ(s.mark_texture, 0u);
    EXPECT_EQ(s.window_pipeline, 0u);
    EXPECT_EQ(frame(&s, dt, width, height, &px), 0u);
    expect_rect(px, r, 0.0f, 0.0f, "after done");
}

TEST_F(SplashGpuTest, embedded_mark_covers_its_shapes_inside_the_rectangle_only) {
    u64 size = 0;
    const SplashImageBlobAsset* blob = (const SplashImageBlobAsset*)embed_ostrel_splash_blob(&size);
    Splash s;
    splash_create(&s, 1, blob, size);
    ASSERT_NE(s.mark, nullptr);
    std::vector<u8> px;
    // Two frames of 0.016 s stay far below the 2 s of showing, so alpha is still 1 for the
    // comparisons below.
    ASSERT_EQ(frame(&s, 0.016f, width, height, &px), 1u);  // the mark's upload
    ASSERT_EQ(frame(&s, 0.016f, width, height, &px), 1u);
    const u32 W = blob->width, H = blob->height;
    const u8* level0 = (const u8*)blob_rel_resolve(&blob->pixels);
    SplashRect r = splash_mark_rect(width, height, W, H, SPLASH_WINDOW_SCALE);
    // Where the mark's texels around a pixel's spot are all equal, sampling gives that value
    // exactly: full coverage shows white, none the background.
    u32 covered = 0, clear = 0, outside_bad = 0;
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            const u8* p = &px[((size_t)y * width + x) * 4];
            // Maps the pixel's centre into the mark, 0 to 1 across the rectangle in each
            // direction.
            f32 u = ((f32)x + 0.5f - r.left) / r.width, v = ((f32)y + 0.5f - r.top) / r.height;
            // Beyond a small margin around the rectangle only the background may show. The margin
            // itself is not judged, as filtering can reach it.
            if (u < -0.01f || u > 1.01f || v < -0.02f || v > 1.02f) {
                for (u32 c = 0; c < 3; c++) outside_bad += abs((i32)p[c] - (i32)expected(0, 1, c)) > 2;
                continue;
            }
            i32 tx = (i32)(u * (f32)W), ty = (i32)(v * (f32)H);
            // Keeps the 7 x 7 neighbourhood read below inside level 0; this also drops the spots
            // in the margin.
            if (tx < 3 || ty < 3 || tx >= (i32)W - 3 || ty >= (i32)H - 3) continue;
            u32 lo = 255, hi = 0;
            for (i32 j = -3; j <= 3; j++)
                for (i32 i = -3; i <= 3; i++) {
                    u32 t = level0[(ty + j) * (i32)W + tx + i];
                    lo = t < lo ? t : lo;
                    hi = t > hi ? t : hi;
                }
            // Only evenly full or evenly empty neighbourhoods are compared. Near a shape's edge
            // the result would depend on the filter and the chosen level.
            if (lo != hi || (lo != 0 && lo != 255)) continue;
            f32 coverage = lo / 255.0f;
            for (u32 c = 0; c < 3; c++)
                EXPECT_NEAR(p[c], expected(coverage, 1, c), 2) << x << "," << y << " channel " << c;
            (lo ? covered : clear)++;
        }
    EXPECT_EQ(outside_bad, 0u);
    // Guards against a vacuous pass: if the filter above skipped nearly every pixel, the colour
    // checks would prove nothing.
    EXPECT_GT(covered, 200u);  // the shapes' strokes
    EXPECT_GT(clear, 200u);    // the holes and gaps between them
    splash_destroy(&s, nullptr);
}

TEST_F(SplashGpuTest, missing_mark_runs_its_time_and_draws_nothing) {
    Splash s;
    {
        TestLogCapture log;
        splash_create(&s, 1, nullptr, 0);
        EXPECT_EQ(log.last(), MARK_ERROR);
    }
    std::vector<u8> px;
    EXPECT_EQ(frame(&s, 1.0f / 16, width, height, &px), 1u);
    // The rectangle lies wholly off the target, ending at -9, so every pixel centre counts as
    // outside and is compared with the background.
    expect_rect(px, {-10, -10, 1, 1}, 0.0f, 1.0f, "markless");  // the whole target is background
    GpuTextureInfo info = {};
    // Without a mark the splash still holds a texture, one texel in size.
    ASSERT_EQ(gpu_get_texture_info(s.mark_texture, &info), 1u);
    EXPECT_EQ(info.width, 1u);
    EXPECT_EQ(info.height, 1u);
    u32 frames = 1;
    while (frame(&s, 1.0f / 16, width, height, &px)) frames++;
    // Frames 1 to 39 answer that the splash is running; the fortieth, at 2.5 s, answers 0 and is
    // not counted.
    EXPECT_EQ(frames, 39u);  // it still shows 2 s and fades 0.5 s
}

TEST_F(SplashGpuTest, skips_without_surface_or_when_disabled) {
    MarkBlob mark = make_mark(8, 4, 4, 255);
    std::vector<u8> px;
    SplashRect nowhere = {-10, -10, 1, 1};

    Splash off;
    splash_create(&off, 0, mark.words.data(), mark.size);
    EXPECT_EQ(frame(&off, 0.05f, width, height, &px), 0u);
    expect_rect(px, nowhere, 0.0f, 1.0f, "disabled");
    EXPECT_EQ(off.mark_texture, 0u);

    // No surface: the splash keeps time (and its texture) but draws nothing and makes no pipeline.
    Splash s;
    splash_create(&s, 1, mark.words.data(), mark.size);
    EXPECT_EQ(frame(&s, 0.05f, 0, 0, &px), 1u);
    expect_rect(px, nowhere, 0.0f, 1.0f, "no surface");
    EXPECT_NE(s.mark_texture, 0u);
    EXPECT_EQ(s.window_pipeline, 0u);
    // Exact equality holds because 0.05 is below the 1/15 s clamp and is added to 0.
    EXPECT_EQ(s.seconds_shown, 0.05f);

    // No XR context: the window draws (this build never has a running XR session).
    EXPECT_EQ(frame(&s, 0.05f, width, height, &px), 1u);
    EXPECT_NE(s.window_pipeline, 0u);
    u32 live_before = 0, limit = 0;
    gpu_texture_counts(&live_before, &limit);
    // Takes a copy of the handle so its status can still be asked for after the splash has been
    // destroyed.
    GpuPipeline pipeline = s.window_pipeline;
    splash_destroy(&s, nullptr);
    u32 live_after = 0;
    gpu_texture_counts(&live_after, &limit);
    // Exactly one live texture goes away with the splash: the mark's.
    EXPECT_EQ(live_after + 1, live_before);
    EXPECT_EQ(gpu_pipeline_status(pipeline), (u32)GPU_PIPELINE_FAILED);  // no longer a live handle
    EXPECT_EQ(s.active, 0u);
    EXPECT_EQ(frame(&s, 0.05f, width, height, &px), 0u);
}

// The window's own swap chain (BGRA on X) under a private Xvfb: the mark lands over the frame.
TEST(SplashWindow, mark_is_drawn_into_the_window_swap_chain) {
    // The private display must be running before the window opens. Being declared first, it is
    // also destroyed last of the locals.
    TestXDisplay display;
    ASSERT_TRUE(display.start());
    TestMainThread main_thread;
    // Set before gpu_init so that the variable is already in the environment when the device is
    // created.
    TestEnv validate("QV_GPU_VALIDATE", "1");
    const u32 W = 240, H = 120;
    OsWindowDesc wd = {"splash", W, H, 0};
    ASSERT_EQ(os_window_open(&wd), 1u);
    char message[256] = {};
    GpuInitDesc desc = {};
    desc.window = (void*)(uintptr_t)os_window_id();
    desc.platform = os_window_native_connection();
    desc.width = W;
    desc.height = H;
    desc.error_text = message;
    desc.error_text_capacity = sizeof message;
    ASSERT_EQ(gpu_init(&desc), 1u) << message;
    MarkBlob mark = make_mark(8, 4, 4, 255);
    Splash s;
    splash_create(&s, 1, mark.words.data(), mark.size);
    std::vector<u8> px;
    // As on the offscreen device, the first frame only uploads the mark and the second is the one
    // whose pixels are checked.
    EXPECT_EQ(splash_test_frame(&s, 1.0f / 16, W, H, W, H, &px), 1u);
    EXPECT_EQ(splash_test_frame(&s, 1.0f / 16, W, H, W, H, &px), 1u);
    // In 240 x 120 the mark is 67.2 x 33.6 at 86.4, 43.2. The comparison takes red first, so it
    // also shows that the read-back hands over RGBA order from a BGRA swap chain.
    expect_rect(px, W, H, splash_mark_rect(W, H, 8, 4, SPLASH_WINDOW_SCALE), 1.0f, 1.0f, "window");
    // Taken down in reverse order of creation: the splash's GPU objects while the device lives,
    // then the device, then the window it presents to.
    splash_destroy(&s, nullptr);
    gpu_test_shutdown();
    os_window_close();
}
