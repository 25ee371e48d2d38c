// Instance batches on a whole renderer (lavapipe, validation on): the creation refusals, packed
// writes clipped to the capacity with their mirrored count and kept previous transforms, written
// words reaching the GPU through later frames' uploads, writes from eight lanes equal to one
// lane's, and the frame's buckets (plain and reversed winding, extra passes, the view mask) filled
// with the copies' draw slots.
#include "engine/rendering/renderer_instance_batches.h"

#include <math.h>

#include <array>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/draw_template.h"
#include "engine/rendering/geometry_pool.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_material_ops.h"
#include "geometry_test_util.h"
#include "instances_test_util.h"
#include "lib/lane_range.h"
#include "support/test_log_capture.h"
#include "support/test_xorshift.h"

namespace {

struct RendererInstanceBatchesTest : InstancesFixture {
    MaterialHandle rock = 0;
    u64 cube = 0;
    void SetUp() override {
        batch_instances = 64;
        motion_vectors = 1;
        InstancesFixture::SetUp();
        rock = material("batch_rock", 0);
        cube = box(-1, 1);
    }
    u64 make(u32 capacity, u32 keep_previous = 0, u8 view_mask = 0) {
        RendererInstanceBatchDesc d = {};
        d.submesh = cube;
        d.material = rock;
        d.capacity = capacity;
        d.keep_previous = keep_previous;
        d.view_mask = view_mask;
        return renderer_instance_batch_create(r, &d);
    }
    static RendererTransform at(f32 x, f32 sx = 1.0f) { return {{x, 0, -5}, {0, 0, 0, 1}, {sx, 1, 1}}; }
    std::vector<u32> words(u64 batch, u32 copy) {
        const u32* w = renderer_instance_batch_transforms(r, batch, copy);
        return std::vector<u32>(w, w + 12);
    }
};

// A batch draws its material record once per pass: the main pass and each extra pass.
TEST_F(RendererInstanceBatchesTest, a_material_record_counts_its_main_and_extra_passes) {
    const RendererMaterial* out = renderer_get_material(r, rock);
    u64 record = renderer_material_slot(r, rock)->material;
    EXPECT_EQ(renderer_material_pass_count(r, record, &out), 1u + out->extra_pass_count);
    EXPECT_EQ(out, renderer_get_material(r, rock));
    EXPECT_EQ(renderer_material_pass_count(r, record, nullptr), 1u + out->extra_pass_count);
    RendererMaterial* w = renderer_material_for_write(r, rock);
    ASSERT_NE(w, nullptr);
    w->extra_pass_count = 2;
    record = renderer_material_slot(r, rock)->material;
    EXPECT_EQ(renderer_material_pass_count(r, record, &out), 3u);
    EXPECT_EQ(out, w);
    EXPECT_EQ(renderer_material_pass_count(r, 0, &out), 0u);
    EXPECT_EQ(out, nullptr);
    w->extra_pass_count = 0;
}

TEST_F(RendererInstanceBatchesTest, refusals_log_one_error_and_keep_nothing) {
    const MaterialHandle glass = material("batch_glass", 1);
    struct Case {
        const char* message;
        u64 submesh, material;
        u32 capacity;
        bool null_desc;
    };
    const Case cases[] = {
        {"instance batch: capacity 0 outside [1, max_batch_instances 64]", cube, rock, 0, false},
        {"instance batch: capacity 65 outside [1, max_batch_instances 64]", cube, rock, 65, false},
        {"instance batch: capacity 0 outside [1, max_batch_instances 64]", cube, rock, 1, true},
        {"instance batch: invalid submesh", cube + (1ull << 32), rock, 1, false},
        {"instance batch: no valid material", cube, rock + (1ull << 32), 1, false},
        {"instance batch: transparent materials are not supported", cube, glass, 1, false},
    };
    for (const Case& c : cases) {
        RendererInstanceBatchDesc d = {};
        d.submesh = c.submesh;
        d.material = c.material;
        d.capacity = c.capacity;
        TestLogCapture log;
        EXPECT_EQ(renderer_instance_batch_create(r, c.null_desc ? nullptr : &d), 0u) << c.message;
        ASSERT_EQ(log.lines.size(), 1u) << c.message;
        EXPECT_EQ(log.lines[0].message, c.message);
    }
    EXPECT_EQ(renderer_instance_batch_count(r), 0u);
    // The whole capacity is one batch; the pool (64 + 8 copies) holds nothing as large beside it.
    u64 full = make(64);
    ASSERT_NE(full, 0u);
    {
        TestLogCapture log;
        EXPECT_EQ(make(64), 0u);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].message, "instance batch: 64 instances do not fit max_batch_instances");
    }
    renderer_instance_batch_destroy(r, full);
    std::vector<u64> ones;
    for (u32 i = 0; i < 64; i++) ones.push_back(make(1));
    for (u64 h : ones) ASSERT_NE(h, 0u);
    TestLogCapture log;
    EXPECT_EQ(make(1), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message, "instance batch: max_instance_batches (64) reached");
    for (u64 h : ones) renderer_instance_batch_destroy(r, h);
    EXPECT_EQ(renderer_instance_batch_count(r), 0u);
    EXPECT_NE(make(64), 0u);  // everything came back
}

TEST_F(RendererInstanceBatchesTest, writes_clip_to_the_capacity_count_mirrors_and_keep_the_previous_frame) {
    u64 b = make(8, 1);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(renderer_instance_batch_transforms(r, b, 8), nullptr);
    EXPECT_EQ(renderer_instance_batch_transforms(r, b + (1ull << 32), 0), nullptr);
    std::vector<RendererTransform> ten;
    for (u32 i = 0; i < 10; i++) ten.push_back(at((f32)i, i % 2 ? -1.0f : 1.0f));
    const std::vector<u32> before = words(b, 3);
    renderer_instance_batch_write(r, b, 4, ten.data(), 10);  // copies 4..7 only
    EXPECT_EQ(words(b, 3), before);
    RendererInstanceBatch* batch = renderer_instance_batch_get(r, b);
    EXPECT_EQ(batch->mirrored, 2);  // ten[1] and ten[3]
    for (u32 k = 4; k < 8; k++) {
        u32 want[6];
        renderer_pack_transform(&ten[k - 4], want);
        std::vector<u32> w = words(b, k);
        for (u32 i = 0; i < 6; i++) EXPECT_EQ(w[i], want[i]) << k;
        for (u32 i = 0; i < 6; i++) EXPECT_EQ(w[6 + i], want[i]) << k << ": no committed frame, no motion";
    }
    // A rotation with w < 0 packs as its negation; unmirroring brings the count back down.
    RendererTransform flipped = {{4, 0, -5}, {0, -0.6f, 0, -0.8f}, {1, 1, 1}};
    RendererTransform same = {{4, 0, -5}, {0, 0.6f, 0, 0.8f}, {1, 1, 1}};
    const RendererTransform plain[2] = {flipped, at(5)};
    renderer_instance_batch_write(r, b, 4, plain, 2);
    EXPECT_EQ(batch->mirrored, 1);
    u32 want[6];
    renderer_pack_transform(&same, want);
    const std::vector<u32> four = words(b, 4);
    EXPECT_EQ(std::vector<u32>(want, want + 6), std::vector<u32>(four.begin(), four.begin() + 6));
    // After a commit the next write's previous words are what the last write stored.
    renderer_instance_batch_commit(r, b, 0);
    EXPECT_EQ(batch->previous_valid, 0u);  // a zero commit draws nothing and validates nothing
    renderer_instance_batch_commit(r, b, 100);
    EXPECT_EQ(batch->count, 8u);
    EXPECT_EQ(batch->previous_valid, 1u);
    const std::vector<u32> last = words(b, 4);
    renderer_instance_batch_write(r, b, 4, &ten[0], 1);
    std::vector<u32> now = words(b, 4);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(now[6 + i], last[i]) << i;
}

// Eight lanes writing slices of one batch leave the same words and mirrored count as one lane.
TEST_F(RendererInstanceBatchesTest, lanes_writing_slices_equal_one_lane_writing_all) {
    static RendererState* target;
    static u64 batch;
    static std::vector<RendererTransform> copies;
    TestXorshift next = {0x51ED2701u};
    copies.clear();
    for (u32 i = 0; i < 30; i++) {
        f32 sx = next() % 3 == 0 ? -1.5f : 0.75f;
        copies.push_back({{(f32)(next() % 100), 1, -(f32)(next() % 50)}, {0, 0, 0.6f, 0.8f}, {sx, 1, next() % 5 ? 1.0f : -1.0f}});
    }
    target = r;
    u64 one = make(30), many = make(30);
    renderer_instance_batch_write(r, one, 0, copies.data(), 30);
    batch = many;
    LanePlan plan = {};
    plan.lanes = plan.threads = 8;
    mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32) {
        u64 range = LANE_RANGE((u32)copies.size());
        u32 first = range_begin(range);
        renderer_instance_batch_write(target, batch, first, copies.data() + first, range_end(range) - first);
    });
    for (u32 k = 0; k < 30; k++) EXPECT_EQ(words(one, k), words(many, k)) << k;
    EXPECT_EQ(renderer_instance_batch_get(r, many)->mirrored, renderer_instance_batch_get(r, one)->mirrored);
    EXPECT_GT(renderer_instance_batch_get(r, one)->mirrored, 0);
}

// The words that reach the GPU are the last ones written, whether later frames leave the batch
// alone or commit it again without writing: each later frame uploads the marked words from its
// own frame slot's copy (read back from the GPU, not the CPU copy). A copy left alone ends at
// rest, its previous words equal to its current ones, even when the batch keeps previous ones.
TEST_F(RendererInstanceBatchesTest, written_copies_read_back_as_written_through_later_frames) {
    struct Case {
        const char* name;
        bool commit_each_frame;
        u32 keep_previous;
    };
    const Case cases[] = {{"left alone", false, 0}, {"committed again", true, 0}, {"left alone, kept", false, 1}};
    for (const Case& c : cases) {
        u64 b = make(4, c.keep_previous);
        ASSERT_NE(b, 0u);
        run_frames(GPU_STREAM_COPIES + 1);  // the records made at creation are uploaded and done
        const RendererInstanceBatch* batch = renderer_instance_batch_get(r, b);
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        for (f32 base : {10.0f, 20.0f}) {  // the second write must not be undone by the first
            const RendererTransform placed[4] = {at(base), at(base + 1, -1), at(base + 2), at(base + 3)};
            std::vector<u32> want;
            for (const RendererTransform& t : placed) {
                u32 packed[6];
                renderer_pack_transform(&t, packed);
                want.insert(want.end(), packed, packed + 6);
                want.insert(want.end(), packed, packed + 6);  // at rest: no motion
            }
            for (u32 f = 0; f < GPU_STREAM_COPIES + 1; f++) {
                gpu_begin_frame();
                if (f == 0) renderer_instance_batch_write(r, b, 0, placed, 4);
                if (f == 0 || c.commit_each_frame) renderer_instance_batch_commit(r, b, 4);
                renderer_update(r, &begin);
                gpu_end_frame();
            }
            gpu_wait_idle();
            GpuBuffer words = gpu_stream_buffer_handle(&r->instances->transforms);
            EXPECT_EQ(pool_read_back<u32>(words, batch->first_float, 4 * 12), want) << c.name << ", base " << base;
        }
        renderer_instance_batch_destroy(r, b);
    }
}

// Five copies, two mirrored: three draw with the submesh's winding, two with the reversed one;
// a batch for another view draws nothing and reads 0 afterwards.
TEST_F(RendererInstanceBatchesTest, live_copies_fill_the_plain_and_the_reversed_buckets) {
    const u32 lanes = instances_test_lanes();
    u64 b = make(8), other = make(4, 0, 2);
    const RendererTransform five[5] = {at(0), at(1, -1), at(2), at(3, -1), at(4)};
    renderer_instance_batch_write(r, b, 0, five, 5);
    renderer_instance_batch_commit(r, b, 5);
    renderer_instance_batch_write(r, other, 0, five, 4);
    renderer_instance_batch_commit(r, other, 4);
    prepare(lanes);
    const RendererInstanceBatch* batch = renderer_instance_batch_get(r, b);
    EXPECT_EQ(renderer_instance_batch_get(r, other)->count, 0u);
    const DrawTemplate* t = renderer_draw_template(r, batch->draw_template);
    const u32 reversed = geometry_pool_find(r->geometry->pool, t->first_index);
    ASSERT_NE(reversed, 0xFFFFFFFFu);
    const u32* indices = renderer_instance_indices(r);
    struct Side {
        u32 first_index;
        std::vector<u32> copies;
    };
    for (const Side& s : {Side{t->first_index, {0, 2, 4}}, Side{reversed, {1, 3}}}) {
        u32 at_bucket = renderer_find_draw_bucket(r, t->pipeline_index, s.first_index, t->index_count, t->ext_binding_id);
        ASSERT_NE(at_bucket, RENDERER_BUCKET_NONE);
        const DrawBucket& d = r->buckets.items[at_bucket];
        ASSERT_EQ(d.instance_count, (u32)s.copies.size());
        for (size_t i = 0; i < s.copies.size(); i++)
            EXPECT_EQ(indices[d.first_instance + i], batch->first_instance + s.copies[i]);
    }
    EXPECT_EQ(r->buckets.count, 2u);
    // The copies' records point at their transform slots and the material's words.
    const u32* rec = renderer_instance_draw_record(r, batch->first_instance + 3);
    EXPECT_EQ(rec[15], batch->first_float + 3 * 12);
    EXPECT_EQ(rec[2], renderer_get_material(r, rock)->buffer_view.offset);
}

// One run of a batch's copies into a bucket: all of them, or those whose mirrored byte equals the
// filter byte; the fill grows by what was written (a filtered run writes fewer than its count).
TEST_F(RendererInstanceBatchesTest, appending_a_run_writes_the_copies_the_filter_keeps_after_the_fill) {
    u64 b = make(8);
    const RendererTransform five[5] = {at(0), at(1, -1), at(2), at(3, -1), at(4)};
    renderer_instance_batch_write(r, b, 0, five, 5);
    renderer_instance_batch_commit(r, b, 5);
    prepare(instances_test_lanes());
    const RendererInstanceBatch* batch = renderer_instance_batch_get(r, b);
    const DrawTemplate* t = renderer_draw_template(r, batch->draw_template);
    u32 bucket = renderer_find_draw_bucket(r, t->pipeline_index, t->first_index, t->index_count, t->ext_binding_id);
    ASSERT_NE(bucket, RENDERER_BUCKET_NONE);
    struct Case {
        const char* name;
        u32 bucket, count, filter;
        u8 byte;
        std::vector<u32> copies;
    };
    const Case cases[] = {
        {"no bucket", RENDERER_BUCKET_NONE, 5, 0, 0, {}},
        {"nothing to write", bucket, 0, 0, 0, {}},
        {"every copy", bucket, 5, 0, 0, {0, 1, 2, 3, 4}},
        {"the plain copies", bucket, 5, 1, 0, {0, 2, 4}},
        {"the mirrored copies", bucket, 5, 1, 1, {1, 3}},
        {"the first three, mirrored", bucket, 3, 1, 1, {1}},
    };
    DrawBucket* d = &r->buckets.items[bucket];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 fill = 2;  // two slots already written by an earlier run
        d->instance_count = fill;
        std::vector<u32> indices(d->first_instance + 16, 0xEEEEEEEEu);
        renderer_bucket_append_instances(r, batch, c.bucket, c.count, c.filter, c.byte, indices.data());
        EXPECT_EQ(d->instance_count, fill + (u32)c.copies.size());
        for (size_t i = 0; i < c.copies.size(); i++)
            EXPECT_EQ(indices[d->first_instance + fill + i], batch->first_instance + c.copies[i]);
        EXPECT_EQ(indices[d->first_instance + fill + c.copies.size()], 0xEEEEEEEEu) << "nothing past the run";
        EXPECT_EQ(indices[d->first_instance + 1], 0xEEEEEEEEu) << "the earlier slots stay";
    }
}

// The frame statistics count the copies batches drew this frame: a commit holds for one frame
// (the next draws nothing of the batch until it is committed again), and a batch for another
// view adds nothing.
TEST_F(RendererInstanceBatchesTest, frame_statistics_count_this_frames_commits_only) {
    const u32 lanes = instances_test_lanes();
    u64 a = make(8), b = make(4), other = make(4, 0, 2);
    const RendererTransform copies[5] = {at(0), at(1), at(2), at(3), at(4)};
    for (u64 h : {a, b, other}) renderer_instance_batch_write(r, h, 0, copies, 5);  // cut to each capacity
    auto drawn = [&]() {
        u32 n = 0;
        for (u32 i = 0; i < r->buckets.count; i++) n += r->buckets.items[i].instance_count;
        return n;
    };
    struct Frame {
        const char* name;
        u32 commit_a, commit_b, commit_other;  // 0: not committed this frame
        u32 expect;
    };
    const Frame frames[] = {
        {"both batches and the other view's", 5, 3, 4, 8},
        {"nothing committed", 0, 0, 0, 0},
        {"one batch again", 0, 2, 0, 2},
        {"past its capacity", 0, 9, 0, 4},
    };
    for (const Frame& f : frames) {
        if (f.commit_a) renderer_instance_batch_commit(r, a, f.commit_a);
        if (f.commit_b) renderer_instance_batch_commit(r, b, f.commit_b);
        if (f.commit_other) renderer_instance_batch_commit(r, other, f.commit_other);
        prepare(lanes);
        EXPECT_EQ(r->frame_lists->stats.batch_instances, f.expect) << f.name;
        EXPECT_EQ(drawn(), f.expect) << f.name << ": only batch copies are in the scene";
        for (u64 h : {a, b, other}) EXPECT_EQ(renderer_instance_batch_get(r, h)->count, 0u) << f.name;
    }
}

// Batches on the whole frame: copies drawn from batch slots look exactly as submesh instances of
// the same placements, and mirrored copies draw their reversed winding (with back faces culled a
// mirrored copy without it would vanish).
struct RendererInstanceBatchesDrawnTest : DrawnSceneFixture {
    void SetUp() override {
        batch_instances = 16;
        DrawnSceneFixture::SetUp();
    }
    // Red pixels in the output's left, middle and right thirds.
    static std::array<u32, 3> thirds(const std::vector<f32>& px) {
        std::array<u32, 3> n = {};
        for (u32 y = 0; y < kSide; y++)
            for (u32 x = 0; x < kSide; x++) n[x * 3 / kSide] += px[(y * kSide + x) * 4] > 0.1f;
        return n;
    }
};

TEST_F(RendererInstanceBatchesDrawnTest, copies_draw_as_submesh_instances_and_mirrored_ones_keep_their_faces) {
    MaterialHandle red = flat("batch_red", {0.75f, 0.25f, 0.5f, 1.0f}, 0, GPU_CULL_BACK);
    u64 quad = box(-0.4f, 0.4f, true);
    // Turned half round y so that the quad's front faces the camera.
    const RendererTransform placed[3] = {{{-1.2f, 0, 0}, {0, 1, 0, 0}, {1, 1, 1}},
                                         {{0, 0, 0}, {0, 1, 0, 0}, {-1, 1, 1}},
                                         {{1.2f, 0, 0}, {0, 1, 0, 0}, {1, -1.25f, 1}}};
    RendererInstanceBatchDesc d = {};
    d.submesh = quad;
    d.material = red;
    d.capacity = 3;
    u64 batch = renderer_instance_batch_create(r, &d);
    ASSERT_NE(batch, 0u);
    RendererBeginFrameDesc begin = {};
    begin.camera = &cam;
    // The caller writes every frame: each frame in flight has its own copy of the words.
    for (u32 f = 0; f < 4; f++) {
        gpu_begin_frame();
        renderer_instance_batch_write(r, batch, 0, placed, 3);
        renderer_instance_batch_commit(r, batch, 3);
        renderer_update(r, &begin);
        gpu_end_frame();
    }
    const std::vector<f32> batched = frames(0);
    renderer_instance_batch_destroy(r, batch);
    for (const RendererTransform& t : placed) {
        RendererSubmeshInstanceDesc s = {};
        s.submesh = quad;
        s.material = red;
        s.transform = t;
        renderer_instantiate(r, &s);
    }
    const std::vector<f32> single = frames(4);
    const std::array<u32, 3> n = thirds(batched);
    for (u32 k = 0; k < 3; k++) EXPECT_GT(n[k], 40u) << "third " << k;
    EXPECT_EQ(n, thirds(single));
    u32 differ = 0;
    for (size_t i = 0; i < batched.size(); i++) differ += batched[i] != single[i];
    EXPECT_EQ(differ, 0u);
}

}  // namespace
