// The video decode path: on lavapipe (no decode queue) every decoder is refused after one message
// per device; the ring, staging, slot-state, refusal, wait and read-back logic runs against a
// device double whose timeline values the tests set and whose calls they read back.
#include "engine/gpu/internal/gpu_vulkan_video.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/gpu_video.h"
#include "gpu_test_thread.h"
#include "gpu_video_double.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

// GoogleTest builds a new fixture for each test, so the double's counters, recorded calls and
// timeline values never carry over. Tests change dbl, sps, pps or slice first and then build
// descriptions with picture(), which stores pointers to the parameter sets instead of copies.
struct GpuVulkanVideoDouble : ::testing::Test {
    TestMainThread main_thread;
    VideoDouble dbl;
    H264Sps sps = {};
    H264Pps pps = {};
    H264SliceHeader slice = {};
    std::vector<u8> bits = std::vector<u8>(1000, 0x42);
    // The pointer is set before the table goes in, and TearDown takes the table out before
    // clearing the pointer, so the double's table is never installed while g_double is null.
    void SetUp() override {
        g_double = &dbl;
        gpu_vk_video_set_ops(&k_video_double);
    }
    void TearDown() override {
        gpu_vk_video_set_ops(nullptr);
        g_double = nullptr;
    }
    // The default of four DPB slots makes 0 to 3 the valid picture slots. An out of 0 leaves the
    // number of output slots to the decoder.
    GpuVideoDecoder make(u32 w = 320, u32 h = 240, u32 dpb = 4, u32 out = 0) {
        GpuVideoDecoderDesc d = {0, w, h, dpb, out, "test"};
        return gpu_make_video_decoder(&d);
    }
    // Builds a reference picture whose reference values all follow from the slot number, so a
    // mixed-up field shows in the result: slot 4 gets order counts 8 and 9 and frame number
    // 0x10004. The description points into bits, sps, pps and slice, so it must not outlive the
    // fixture.
    GpuVideoDecodeDesc picture(u32 slot, std::initializer_list<i32> refs = {}, u32 size = 1000) {
        GpuVideoDecodeDesc p = {};
        p.sps = &sps;
        p.pps = &pps;
        p.slice = &slice;
        // bits only grows, and growing may move its storage, which leaves the bitstream pointer of
        // an earlier description dangling. A test that holds several descriptions at once has to
        // build the largest first.
        if (bits.size() < size) bits.resize(size, 0x42);
        p.bitstream = bits.data();
        p.bitstream_size = size;
        p.dpb_slot = slot;
        for (i32 r : refs) {
            p.ref_slots[p.ref_count] = r;
            p.ref_poc_top[p.ref_count] = r * 2;
            p.ref_poc_bottom[p.ref_count] = r * 2 + 1;
            // The value is above 16 bits on purpose: a consumer that keeps only the low half sees
            // just the slot number, so 0x10004 becomes 4.
            p.ref_frame_num[p.ref_count] = 0x10000 + r;
            p.ref_count++;
        }
        p.frame_num = 0x10005;
        p.reference = 1;
        return p;
    }
};

}  // namespace

// ---- On lavapipe ----

struct GpuVulkanVideo : GpuValidatedDeviceTest {};

// Three attempts on one device must leave a single refusal line, and a second device must leave
// one of its own, which shows that the memory of having warned lasts as long as the device and not
// the process.
TEST_F(GpuVulkanVideo, every_make_is_refused_with_one_message_per_device) {
    const std::string refused = "vulkan: device does not expose an H.264 video decode queue (no hardware video decode)";
    GpuVideoDecoderDesc desc = {0, 1920, 1080, 4, 0, "video_player"};
    for (int device = 0; device < 2; device++) {
        {
            TestLogCapture log;
            for (int i = 0; i < 3; i++) EXPECT_EQ(gpu_make_video_decoder(&desc), 0u);
            u32 lines = 0;
            for (auto& l : log.lines) lines += l.message == refused;
            EXPECT_EQ(lines, 1u) << "device " << device;
            // A zero width is still reported as an invalid desc although this device has already
            // given its refusal, so the once-only message does not silence argument errors.
            GpuVideoDecoderDesc bad = {0, 0, 1080, 0, 0, nullptr};
            EXPECT_EQ(gpu_make_video_decoder(&bad), 0u);
            EXPECT_EQ(log.last(), "gpu_make_video_decoder: invalid desc");
        }
        // With no decoder ever made, handle and fence 0 must still get harmless answers: fence 0
        // counts as done, so waiting code does not stall on it, and handle 0 has no outputs and
        // nothing to read.
        EXPECT_TRUE(gpu_video_fence_done(0));
        EXPECT_EQ(gpu_video_output_count(0), 0u);
        u8 luma[4];
        EXPECT_FALSE(gpu_video_read_slot(0, 0, luma, sizeof luma, nullptr, 0, nullptr, nullptr));
        if (device == 0) {
            // A new device asks again, and is refused again with its own message.
            gpu_test_shutdown();
            SetUp();
        }
    }
}

TEST_F(GpuVulkanVideo, calls_off_the_main_thread_warn_and_do_nothing) {
    TestLogCapture log;
    GpuVideoDecoderDesc desc = {0, 64, 64, 0, 0, nullptr};
    // Starts at a nonzero value so that the 0 checked below can only have come from the call.
    GpuVideoDecoder made = 1;
    std::thread other([&] { made = gpu_make_video_decoder(&desc); });
    // The join comes before made and the log are read, so the test thread never races with the
    // other one.
    other.join();
    EXPECT_EQ(made, 0u);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].message, "gpu_make_video_decoder can only be called from the main thread");
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
}

// ---- Against the double ----

TEST_F(GpuVulkanVideo, shutdown_reports_a_live_decoder_as_leaked_and_destroys_it) {
    // The double is installed over the real lavapipe device, which lets a decoder be made there,
    // while gpu_shutdown runs its real path. It is a local here, so the table and the pointer are
    // both cleared before the test returns.
    VideoDouble dbl;
    g_double = &dbl;
    gpu_vk_video_set_ops(&k_video_double);
    GpuVideoDecoderDesc desc = {0, 320, 240, 0, 0, "video_player"};
    GpuVideoDecoder v = gpu_make_video_decoder(&desc);
    ASSERT_NE(v, 0u);
    {
        TestLogCapture log;
        gpu_shutdown();
        bool reported = false;
        // rfind with position 0 matches only at the start of the message, so the text after the
        // label is free to vary.
        for (auto& l : log.lines) reported |= l.message.rfind("gpu_shutdown: leaked video decoder 'unlabeled'", 0) == 0;
        EXPECT_TRUE(reported) << log.last();
    }
    // The leaked decoder's objects were released exactly once, and its old handle answers like a
    // stale one after shutdown.
    EXPECT_EQ(dbl.releases, 1u);
    EXPECT_EQ(gpu_video_output_count(v), 0u);
    gpu_vk_video_set_ops(nullptr);
    g_double = nullptr;
}

TEST_F(GpuVulkanVideoDouble, slot_counts_segments_and_stale_handles) {
    // A requested DPB of 0 becomes 2 and 18 becomes 17. With separate outputs, a request of 0
    // gives four more than the DPB (2 gives 6, 17 gives 21), and 30 is cut to 24. When coincide is
    // set the requested output count is ignored, so 20 becomes 5.
    struct {
        u32 coincide, dpb, out;
        u32 dpb_slots, output_count;
    } cases[] = {
        {0, 0, 0, 2, 6}, {0, 18, 0, 17, 21}, {0, 4, 30, 4, 24},
        {1, 0, 0, 2, 2}, {1, 5, 20, 5, 5},  // coincide: the output count is the DPB's
    };
    for (auto& c : cases) {
        dbl.coincide = c.coincide;
        GpuVideoDecoder v = make(320, 240, c.dpb, c.out);
        ASSERT_NE(v, 0u);
        EXPECT_EQ(gpu_vk_video_decoder(v)->dpb_slots, c.dpb_slots);
        EXPECT_EQ(gpu_video_output_count(v), c.output_count);
        EXPECT_EQ(gpu_video_output_is_dpb(v), c.coincide);
        // Both limits are checked: the last slot has a second plane, while a slot equal to the
        // count, or a plane index of 2, gives handle 0.
        EXPECT_NE(gpu_video_output_plane(v, c.output_count - 1, 1), 0u);
        EXPECT_EQ(gpu_video_output_plane(v, c.output_count, 0), 0u);
        EXPECT_EQ(gpu_video_output_plane(v, 0, 2), 0u);
        gpu_destroy_video_decoder(v);
        EXPECT_EQ(gpu_video_output_count(v), 0u) << "stale after destroy";
        EXPECT_EQ(gpu_video_output_plane(v, 0, 0), 0u);
        // Both start at 1, so a sum of 0 proves that the call wrote zeros for a stale handle
        // instead of leaving its outputs alone.
        u32 w = 1, h = 1;
        gpu_video_decoder_size(v, &w, &h);
        EXPECT_EQ(w + h, 0u);
    }
    EXPECT_EQ(dbl.inits, 1u) << "the queue objects are made once";
    // The segment is width times height rounded up to 256, with a floor of 2 MiB. 320x240 is only
    // 76800 bytes and gets the floor, 3840x2160 is 8294400 and already a multiple, and 2001x1051
    // is 2103051, which rounds up to 8216 * 256.
    EXPECT_EQ(gpu_vk_video_segment_size(320, 240), 2097152u);
    EXPECT_EQ(gpu_vk_video_segment_size(3840, 2160), 8294400u);
    EXPECT_EQ(gpu_vk_video_segment_size(2001, 1051), 2103296u);  // 2103051 rounded up to 256
}

TEST_F(GpuVulkanVideoDouble, ring_entries_in_flight_keep_the_list_closed) {
    GpuVideoDecoder v = make();
    // Four batches fill the ring. The double's completed value does not move, so every entry stays
    // in flight, and the fences handed out are 1 to 4.
    for (u32 batch = 0; batch < 4; batch++) {
        GpuVideoDecodeDesc p = picture(batch % 4);
        ASSERT_TRUE(gpu_video_decode(v, &p));
        EXPECT_EQ(gpu_video_submit(v), batch + 1);
    }
    TestLogCapture log;
    // The fifth batch would reuse entry 0, whose fence 1 is still pending. Recording and decoding
    // both decline without a log line, so a caller can simply try again later.
    EXPECT_EQ(gpu_video_begin_recording(v), 0u);
    GpuVideoDecodeDesc p = picture(0);
    EXPECT_FALSE(gpu_video_decode(v, &p));
    EXPECT_TRUE(log.lines.empty()) << "a busy ring is no error";
    EXPECT_FALSE(gpu_video_fence_done(1));
    dbl.completed[GPU_VIDEO_TIMELINE_DECODE] = 1;  // the first batch finished: its entry is free
    EXPECT_TRUE(gpu_video_fence_done(1));
    EXPECT_EQ(gpu_video_begin_recording(v), 1u);
    EXPECT_EQ(gpu_vk_video_queue()->ring_index, 0u);
    // The list opened just above holds no picture, yet submitting it succeeds and takes the next
    // fence value. The second submit finds no open list and returns 0, which is never a real
    // fence.
    EXPECT_EQ(gpu_video_submit(v), 5u);
    EXPECT_EQ(gpu_video_submit(v), 0u) << "nothing open";
}

TEST_F(GpuVulkanVideoDouble, staging_is_per_ring_entry_and_aligned) {
    GpuVideoDecoder v = make();
    const u64 segment = gpu_vk_video_decoder(v)->segment_size;
    // Each picture fits a 2097152 byte segment alone, but together they need 2199990 bytes, so the
    // second is refused until a submit moves on to another ring entry. The larger one is built
    // first, which keeps its pointer into bits valid.
    GpuVideoDecodeDesc first = picture(0, {}, 1200000), second = picture(1, {}, 999990);
    ASSERT_TRUE(gpu_video_decode(v, &first));
    TestLogCapture log;
    EXPECT_FALSE(gpu_video_decode(v, &second));
    EXPECT_EQ(log.last(),
              "gpu_video_decode: bitstream staging exhausted (999990 bytes, segment 2097152) -- flush more often");
    // The refused picture did not spoil the open batch: it still submits with the first picture in
    // it, and the same description is then accepted unchanged.
    EXPECT_EQ(gpu_video_submit(v), 1u);
    ASSERT_TRUE(gpu_video_decode(v, &second));
    ASSERT_EQ(dbl.pictures.size(), 2u);
    EXPECT_EQ(dbl.pictures[0].bitstream_offset, 0u);
    EXPECT_EQ(dbl.pictures[1].bitstream_offset, segment) << "the second batch writes the next entry's segment";
    // The range is padded to the profile's size alignment with zeros; the next offset is aligned.
    EXPECT_EQ(dbl.pictures[1].bitstream_range, 1000000u);
    // The last bitstream byte sits at 999989 within the segment. The ten bytes after it, up to the
    // range of 1000000, are padding and must be zero.
    EXPECT_EQ(dbl.staging[segment + 999989], 0x42);
    EXPECT_EQ(dbl.staging[segment + 999990], 0);
    EXPECT_EQ(dbl.staging[segment + 999999], 0);
    GpuVideoDecodeDesc third = picture(2, {}, 10);
    ASSERT_TRUE(gpu_video_decode(v, &third));
    // The segment start is itself a multiple of 1024, so the earliest offset that passes both
    // checks is segment + 1000448, the first multiple of 1024 past the padded range.
    EXPECT_EQ(dbl.pictures[2].bitstream_offset % 1024, 0u);
    EXPECT_GE(dbl.pictures[2].bitstream_offset, segment + 1000000);
}

TEST_F(GpuVulkanVideoDouble, slot_transitions_as_recorded) {
    dbl.coincide = 0;
    GpuVideoDecoder v = make(320, 240, 4, 6);
    // Slot 0 written, slot 1 referenced twice: one transition to READ.
    GpuVideoDecodeDesc p = picture(0, {1, 1});
    p.output_slot = 3;
    ASSERT_TRUE(gpu_video_decode(v, &p));
    // The vectors are compared whole, so the order of the barriers counts as well as their
    // content: picture slot, references, then output. A second READ transition for the repeated
    // reference would make the list too long.
    std::vector<VideoBarrier> expected = {
        {GPU_VIDEO_IMAGE_DPB, 0, GPU_VIDEO_STATE_COMMON, GPU_VIDEO_STATE_WRITE},
        {GPU_VIDEO_IMAGE_DPB, 1, GPU_VIDEO_STATE_COMMON, GPU_VIDEO_STATE_READ},
        {GPU_VIDEO_IMAGE_OUTPUT, 3, GPU_VIDEO_STATE_COMMON, GPU_VIDEO_STATE_WRITE},
    };
    EXPECT_EQ(dbl.barriers, expected);
    // Decoding into slot 0 again in the same batch: WRITE to COMMON to WRITE orders the writes.
    dbl.barriers.clear();
    GpuVideoDecodeDesc again = picture(0, {1});
    again.output_slot = 99;  // out of range: output slot 0
    ASSERT_TRUE(gpu_video_decode(v, &again));
    // Slot 1 is missing because it is already in READ from the previous picture, and a reference
    // in the right state needs no barrier.
    expected = {
        {GPU_VIDEO_IMAGE_DPB, 0, GPU_VIDEO_STATE_WRITE, GPU_VIDEO_STATE_COMMON},
        {GPU_VIDEO_IMAGE_DPB, 0, GPU_VIDEO_STATE_COMMON, GPU_VIDEO_STATE_WRITE},
        {GPU_VIDEO_IMAGE_OUTPUT, 0, GPU_VIDEO_STATE_COMMON, GPU_VIDEO_STATE_WRITE},
    };
    EXPECT_EQ(dbl.barriers, expected);
    EXPECT_EQ(dbl.pictures.back().output_slot, 0u);
    // Submission returns every moved slot to COMMON.
    dbl.barriers.clear();
    EXPECT_EQ(gpu_video_submit(v), 1u);
    // The order follows image and slot number, not use: output 0 comes before output 3 although 3
    // was written first. Slots that were never touched get no barrier.
    expected = {
        {GPU_VIDEO_IMAGE_DPB, 0, GPU_VIDEO_STATE_WRITE, GPU_VIDEO_STATE_COMMON},
        {GPU_VIDEO_IMAGE_DPB, 1, GPU_VIDEO_STATE_READ, GPU_VIDEO_STATE_COMMON},
        {GPU_VIDEO_IMAGE_OUTPUT, 0, GPU_VIDEO_STATE_WRITE, GPU_VIDEO_STATE_COMMON},
        {GPU_VIDEO_IMAGE_OUTPUT, 3, GPU_VIDEO_STATE_WRITE, GPU_VIDEO_STATE_COMMON},
    };
    EXPECT_EQ(dbl.barriers, expected);
    EXPECT_EQ(gpu_vk_video_decoder(v)->last_fence, 1u);
}

TEST_F(GpuVulkanVideoDouble, pictures_are_described_from_the_desc) {
    GpuVideoDecoder v = make(320, 240, 6);
    slice.idr_pic_id = 7;
    pps.pic_parameter_set_id = 3;
    GpuVideoDecodeDesc intra = picture(2);
    intra.idr = 1;
    intra.poc_top = 0;
    intra.poc_bottom = 1;
    ASSERT_TRUE(gpu_video_decode(v, &intra));
    GpuVideoDecodeDesc inter = picture(3, {2, 4});
    inter.reference = 0;
    // The three slices join without gaps and cover the 1000 byte bitstream (10 + 300 + 690). Only
    // their start offsets are compared below.
    GpuVideoSlice slices[3] = {{0, 10}, {10, 300}, {310, 690}};
    inter.slices = slices;
    inter.slice_count = 3;
    ASSERT_TRUE(gpu_video_decode(v, &inter));
    ASSERT_EQ(dbl.pictures.size(), 2u);
    const GpuVkVideoPicture& a = dbl.pictures[0];
    EXPECT_EQ(a.std_picture.flags.is_intra, 1u);
    EXPECT_EQ(a.std_picture.flags.IdrPicFlag, 1u);
    EXPECT_EQ(a.std_picture.flags.is_reference, 1u);
    EXPECT_EQ(a.std_picture.pic_parameter_set_id, 3u);
    EXPECT_EQ(a.std_picture.idr_pic_id, 7u);
    // picture() sets frame_num to 0x10005, and the Vulkan video field is 16 bits wide, so 5
    // remains.
    EXPECT_EQ(a.std_picture.frame_num, 5u) << "the low 16 bits";
    EXPECT_EQ(a.std_picture.PicOrderCnt[1], 1);
    EXPECT_EQ(a.ref_count, 0u);
    EXPECT_EQ(dbl.slice_offsets[0], std::vector<u32>{0}) << "no slices: one over the whole bitstream";
    const GpuVkVideoPicture& b = dbl.pictures[1];
    EXPECT_EQ(b.std_picture.flags.is_intra, 0u);
    EXPECT_EQ(b.std_picture.flags.is_reference, 0u);
    // Entry 1 is slot 4, the second reference given, so reference order is kept. Its frame number
    // 0x10004 is cut to 4, and its order counts are 4 * 2 and 4 * 2 + 1.
    ASSERT_EQ(b.ref_count, 2u);
    EXPECT_EQ(b.ref_slots[1], 4);
    EXPECT_EQ(b.std_refs[1].FrameNum, 4u);
    EXPECT_EQ(b.std_refs[1].PicOrderCnt[0], 8);
    EXPECT_EQ(b.std_refs[1].PicOrderCnt[1], 9);
    EXPECT_EQ(dbl.slice_offsets[1], (std::vector<u32>{0, 10, 310}));
}

TEST_F(GpuVulkanVideoDouble, refused_pictures_name_why) {
    GpuVideoDecoder v = make(320, 240, 4);
    std::vector<GpuVideoSlice> many(257, GpuVideoSlice{0, 4});
    // Each row breaks one thing in an otherwise valid picture. The edits are lambdas without
    // captures, as the plain function pointer requires, so the slice array reaches them as an
    // argument.
    struct {
        const char* name;
        void (*edit)(GpuVideoDecodeDesc*, GpuVideoSlice*);
        const char* message;  // null: refused without a line
    } cases[] = {
        {"dpb slot equal to the slot count", [](GpuVideoDecodeDesc* p, GpuVideoSlice*) { p->dpb_slot = 4; },
         "gpu_video_decode: dpb slot 4 out of range (slots=4)"},
        {"reference outside the DPB",
         [](GpuVideoDecodeDesc* p, GpuVideoSlice*) {
             p->ref_slots[0] = -1;
             p->ref_count = 1;
         },
         "gpu_video_decode: reference slot -1 out of range (slots=4)"},
        {"no pps", [](GpuVideoDecodeDesc* p, GpuVideoSlice*) { p->pps = nullptr; },
         "gpu_video_decode: missing parameter sets"},
        {"empty bitstream", [](GpuVideoDecodeDesc* p, GpuVideoSlice*) { p->bitstream_size = 0; }, nullptr},
        {"257 slices",
         [](GpuVideoDecodeDesc* p, GpuVideoSlice* s) {
             p->slices = s;
             p->slice_count = 257;
         },
         "gpu_video_decode: 257 slices in one picture exceeds the 256 supported"},
        {"slice starting at the picture's end",
         [](GpuVideoDecodeDesc* p, GpuVideoSlice* s) {
             s[1].offset = p->bitstream_size;
             p->slices = s;
             p->slice_count = 2;
         },
         "gpu_video_decode: slice 1 starts at 1000, past the picture's 1000 bytes"},
        {"slice far past the picture",
         [](GpuVideoDecodeDesc* p, GpuVideoSlice* s) {
             s[0].offset = 0xFFFFFFF0u;
             p->slices = s;
             p->slice_count = 1;
         },
         "gpu_video_decode: slice 0 starts at 4294967280, past the picture's 1000 bytes"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLogCapture log;
        GpuVideoDecodeDesc p = picture(0);
        // A fresh copy for each row, so an offset changed by one edit cannot cause the refusal in
        // the next.
        std::vector<GpuVideoSlice> slices = many;
        c.edit(&p, slices.data());
        EXPECT_FALSE(gpu_video_decode(v, &p));
        if (c.message)
            EXPECT_EQ(log.last(), c.message);
        else
            EXPECT_TRUE(log.lines.empty());
    }
    // No refused picture reached the device. 256 slices, the largest count allowed, then go
    // through on the same decoder, which shows that the refusals left it usable.
    EXPECT_TRUE(dbl.pictures.empty());
    GpuVideoDecodeDesc p = picture(0);
    p.slices = many.data();
    p.slice_count = 256;
    EXPECT_TRUE(gpu_video_decode(v, &p));
}

TEST_F(GpuVulkanVideoDouble, flush_waits_within_the_deadline) {
    GpuVideoDecoder v = make();
    gpu_video_flush(v);
    EXPECT_TRUE(dbl.wait_ms.empty()) << "a decoder that never decoded returns at once";
    GpuVideoDecodeDesc p = picture(0);
    ASSERT_TRUE(gpu_video_decode(v, &p));
    // The flush is given open work without a submit before it. One submit and one wait of 5000 ms
    // must follow, and fence 1 is done afterwards.
    gpu_video_flush(v);  // submits the open list, then waits for it
    ASSERT_EQ(dbl.submits.size(), 1u);
    ASSERT_EQ(dbl.wait_ms.size(), 1u);
    EXPECT_EQ(dbl.wait_ms[0], 5000u);
    EXPECT_TRUE(gpu_video_fence_done(1));
    ASSERT_TRUE(gpu_video_decode(v, &p));
    // From here the double's waits time out. The flush still submits, which takes fence 2, and
    // then returns with a message naming that fence and the last value reached, 1, instead of
    // blocking forever.
    dbl.waits_reach = false;
    TestLogCapture log;
    gpu_video_flush(v);
    EXPECT_EQ(log.last(), "gpu_video_flush: video fence 2 never signaled in 5000 ms (last 1)");
}

TEST_F(GpuVulkanVideoDouble, destroy_drains_or_leaks) {
    GpuVideoDecoder kept = make();
    GpuVideoDecodeDesc p = picture(0);
    ASSERT_TRUE(gpu_video_decode(kept, &p));
    // Open work is submitted and drained before the objects go.
    gpu_destroy_video_decoder(kept);
    EXPECT_EQ(dbl.submits.size(), 1u);
    // Destroying waits at most 2000 ms, shorter than the 5000 ms of a flush.
    EXPECT_EQ(dbl.wait_ms, std::vector<u32>{2000});
    EXPECT_EQ(dbl.releases, 1u);
    GpuVideoDecoder stuck = make();
    ASSERT_TRUE(gpu_video_decode(stuck, &p));
    // The fence is 2 on a new decoder because the timeline belongs to the shared queue and counts
    // on across decoders.
    EXPECT_EQ(gpu_video_submit(stuck), 2u);
    dbl.waits_reach = false;
    TestLogCapture log;
    gpu_destroy_video_decoder(stuck);
    EXPECT_EQ(log.last(),
              "gpu_destroy_video_decoder: video queue did not drain; leaking decoder resources instead of freeing them "
              "under the hardware");
    EXPECT_EQ(dbl.releases, 1u) << "nothing is freed under the hardware";
    EXPECT_EQ(gpu_video_output_count(stuck), 0u) << "the handle is stale either way";
    GpuVideoDecoder next = make();
    EXPECT_NE(next, stuck) << "a reused record has a new generation";
}

TEST_F(GpuVulkanVideoDouble, read_slot_copies_planes_up_to_their_capacity) {
    GpuVideoDecoder v = make(320, 240, 2, 3);
    // The sizes follow from a row pitch of 512 for a 320 wide picture: luma has 240 rows and
    // chroma, at half height, has 120. The luma size written as 256 * 240 * 2 is the same 512 *
    // 240.
    std::vector<u8> luma(256 * 240 * 2, 0), chroma(512 * 120, 0);
    EXPECT_FALSE(gpu_video_read_slot(v, 3, luma.data(), (u32)luma.size(), nullptr, 0, nullptr, nullptr))
        << "a slot equal to the output count";
    EXPECT_EQ(dbl.opens, 0u) << "refused without touching the GPU";
    u32 lp = 0, cp = 0;
    ASSERT_TRUE(gpu_video_read_slot(v, 1, luma.data(), 100000, chroma.data(), (u32)chroma.size(), &lp, &cp));
    EXPECT_EQ(lp, 512u);
    EXPECT_EQ(cp, 512u);
    // The expected bytes differ by slot and plane: 17 and 18 for luma and chroma of slot 1, 33 for
    // luma of slot 2. A copy from the wrong place would therefore show.
    EXPECT_EQ(luma[99999], 17);
    EXPECT_EQ(luma[100000], 0) << "a smaller destination receives the plane's first bytes";
    EXPECT_EQ(chroma[512 * 120 - 1], 18);
    // Without a chroma destination only luma is copied; both pitches are still reported.
    lp = cp = 0;
    std::fill(chroma.begin(), chroma.end(), 0);
    ASSERT_TRUE(gpu_video_read_slot(v, 2, luma.data(), (u32)luma.size(), nullptr, 0, &lp, &cp));
    EXPECT_EQ(cp, 512u);
    EXPECT_EQ(luma[512 * 240 - 1], 33);
    // With every ring entry in flight and none finishing, the read gives up with its message.
    for (u32 i = 0; i < 4; i++) {
        GpuVideoDecodeDesc p = picture(0);
        ASSERT_TRUE(gpu_video_decode(v, &p));
        ASSERT_NE(gpu_video_submit(v), 0u);
    }
    // Fences start at 1, so a completed value of 0 makes all the work submitted so far look
    // unfinished and leaves no ring entry free.
    dbl.completed[GPU_VIDEO_TIMELINE_DECODE] = 0;
    dbl.waits_reach = false;
    // Without this the read would first wait for the decoder's last submission and stop there,
    // never reaching the wait for a free allocator that the message below comes from.
    gpu_vk_video_decoder(v)->last_fence = 0;  // the decoder's own work is not what is waited for
    TestLogCapture log;
    EXPECT_FALSE(gpu_video_read_slot(v, 0, luma.data(), (u32)luma.size(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(log.last(), "gpu_video_read_slot: no video command allocator became free");
}
