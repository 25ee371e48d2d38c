// Frame preparation on a whole renderer (lavapipe, validation on): the same instance indices,
// draw data and transparent order at 1 and 8 lanes, buckets per distinct draw key, the
// transform upload countdown, flat lane memory, the transparent limit, mirrored geometry; and
// the packing and sort-key rules as tables.
#include "engine/rendering/renderer_prepare.h"

#include <math.h>

#include <algorithm>
#include <bit>
#include <string>

#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_material_ops.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_settings.h"
#include "instances_test_util.h"

namespace {

// The tests below rely on the exact figures that come out of this scene, such as the share of
// transparent boxes and the number of geometries, so a change to the formulas changes their
// expectations.
struct RendererPrepareTest : InstancesFixture {
    // `n` boxes over `geometries` submeshes and `materials` opaque materials, every tenth one
    // transparent, spread along -z at distinct depths.
    void scene(u32 n, u32 geometries, u32 materials) {
        std::vector<u64> subs;
        std::vector<MaterialHandle> mats;
        // The upper bound grows by 0.01 per submesh, so no two of them hold the same box.
        for (u32 i = 0; i < geometries; i++) subs.push_back(box(-0.5f, 0.5f + 0.01f * (f32)i));
        for (u32 i = 0; i < materials; i++) {
            std::string name = "prep_" + std::to_string(i);
            mats.push_back(material(name.c_str(), 0));
        }
        MaterialHandle glass = material("prep_glass", 1);
        for (u32 i = 0; i < n; i++) {
            // Instances 9, 19, 29 and so on are glass: 60 of 600. The others walk through the
            // opaque materials in turn.
            MaterialHandle m = i % 10 == 9 ? glass : mats[i % materials];
            // The geometry changes after three instances while the material changes after one,
            // which mixes the pairs. 37 and 101 share no factor, so 101 instances in a row get 101
            // different depths from -2 to -27. Depths repeat 101 instances later, but two glass
            // boxes would have to be 1010 apart to share one, so 600 instances give no ties among
            // them.
            place(subs[(i / 3) % geometries], m, (f32)(i % 7), 0, -2.0f - 0.25f * (f32)((i * 37) % 101));
        }
    }
    // A square 64 x 64 camera of `fov` degrees as the frame's.
    void use_camera(f32 fov) {
        CameraDesc cd = {};
        cd.fov = fov;
        camera_init(&cam, &cd);
        camera_update(&cam, 64, 64);
        // The renderer holds its own copy of the camera. A later change to cam reaches the frame
        // when it is assigned again, as the move helper of the camera cut test does.
        r->camera = cam;
    }
};

struct RendererPrepareSmallTest : RendererPrepareTest {
    void SetUp() override {
        // The limit must be set before the base SetUp, which creates the renderer with it; set
        // afterwards it would have no effect on the lists already sized.
        max_transparent = 2;
        RendererPrepareTest::SetUp();
    }
};

// Counts the different draw keys among the buckets by a plain search. It equals the bucket count
// exactly when no two buckets share a key, which is what the caller checks; instance ranges and
// sort order are left out of the key.
u32 distinct_keys(RendererState* r) {
    std::vector<std::vector<u64>> keys;
    for (u32 i = 0; i < r->buckets.count; i++) {
        const DrawBucket& b = r->buckets.items[i];
        std::vector<u64> k = {b.pipeline, b.first_index, b.index_count, b.binding_key};
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    return (u32)keys.size();
}

}  // namespace

// A quaternion and its negation are the same rotation, so the packer may choose the sign. Keeping
// w non-negative means that a reader who rebuilds w from x, y and z needs no sign for it.
TEST(RendererPrepareRules, packed_transforms_saturate_and_flip_the_quaternion_to_w_non_negative) {
    const f32 nan = NAN, huge = 1e30f;
    struct Case {
        // Word 3 holds x in its low half and y in its high half, word 4 holds z in its high half,
        // as signed 16-bit fractions of 32767. Traced for the second row: x = 0.5 becomes -0.5,
        // that is -16383.5, rounded to -16384 or 0xC000; y = -0.5 becomes 0x4000. In the last row
        // 1e30 stops at 32767 or 0x7FFF and -1e30 at -32767 or 0x8001.
        const char* what;
        RendererTransform t;
        u32 w3, w4_high;
    } cases[] = {
        {"identity", {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}}, 0, 0},
        {"w < 0 negates all four", {{0, 0, 0}, {0.5f, -0.5f, 0, -0.70710677f}, {1, 1, 1}}, 0x4000u << 16 | 0xC000u, 0},
        {"NaN packs as 0", {{0, 0, 0}, {nan, nan, nan, 1}, {1, 1, 1}}, 0, 0},
        {"huge saturates at +-1", {{0, 0, 0}, {huge, -huge, huge, 1}, {1, 1, 1}}, 0x8001u << 16 | 0x7FFFu, 0x7FFFu},
    };
    for (const Case& c : cases) {
        u32 out[6];
        renderer_pack_transform(&c.t, out);
        // Positions are compared as bit patterns, since they must be stored as unchanged floats,
        // without rounding or packing.
        for (u32 i = 0; i < 3; i++) EXPECT_EQ(out[i], std::bit_cast<u32>(c.t.position[i])) << c.what;
        EXPECT_EQ(out[3], c.w3) << c.what;
        EXPECT_EQ(out[4] >> 16, c.w4_high) << c.what;
        // The low half of word 4 is the x scale as a half float, sharing the word with z of the
        // quaternion. A carry or sign extension from either half would show in the other.
        EXPECT_EQ(out[4] & 0xFFFFu, mesh_half_from_float(c.t.scale[0])) << c.what;
    }
}

TEST(RendererPrepareRules, transparent_keys_sort_far_first_clamp_the_order_and_merge_signed_zero) {
    // 0.0 and -0.0 compare equal but have different bits. A key built straight from the bits would
    // order two draws at the same depth by the sign of their zero.
    EXPECT_EQ(renderer_transparent_key(0.0f, 0, 0), renderer_transparent_key(-0.0f, 0, 0));
    EXPECT_LT(renderer_transparent_key(10.0f, 0, 0), renderer_transparent_key(2.0f, 0, 0)) << "far draws first";
    EXPECT_LT(renderer_transparent_key(1.0f, 0, 0), renderer_transparent_key(-1.0f, 0, 0));
    EXPECT_LT(renderer_transparent_key(1.0f, -1, 0), renderer_transparent_key(100.0f, 0, 0)) << "order comes first";
    // The order is clamped to -16384..16383, which is 15 bits. Without the clamp, 20000 would
    // spill into the neighbouring bits and disturb the rule that unculled draws come last.
    EXPECT_EQ(renderer_transparent_key(5.0f, -20000, 0), renderer_transparent_key(5.0f, -16384, 0));
    EXPECT_EQ(renderer_transparent_key(5.0f, 20000, 0), renderer_transparent_key(5.0f, 16383, 0));
    // The unculled flag outranks both other parts: a draw with the lowest order and a huge depth,
    // which would otherwise sort first, still comes after a culled one with the highest order at
    // depth 0.
    EXPECT_GT(renderer_transparent_key(1e30f, -16384, 1), renderer_transparent_key(0.0f, 16383, 0)) << "unculled last";
    // The low bits are left free so that a draw's position in the list can be added without
    // changing the order by depth. The far-to-near check in the lane test shifts them out for the
    // same reason.
    EXPECT_EQ(renderer_transparent_key(3.0f, 7, 0) & 0xFFFFu, 0u) << "bits 0-15 stay for the position";
}

// Ten items of 8 bytes' padding after their bounds, two frusta (x < 0 and x > 3): each view gets
// the indices of the items touching it in ascending order, at 1, 3 and 8 lanes.
TEST(RendererPrepareCull, each_view_lists_its_touching_items_in_order_at_any_lane_count) {
    // An item is 32 bytes, of which the bounds take 24. The stride handed to the job is the item
    // size, so a cull that stepped by the size of the bounds would read padding as boxes from the
    // second item on.
    struct Item {
        f32 box[6];
        u32 pad[2];
    };
    static Item items[10];
    for (u32 i = 0; i < 10; i++) {
        const f32 x = (f32)i - 3.0f;  // items span x in [i - 3, i - 2]
        items[i] = {{x, 0, 0, x + 1.0f, 1, 1}, {}};
    }
    static FrustumSet set = {};
    // A plane (a, b, c, d) keeps the points with ax + by + cz + d >= 0. The first one here is -x
    // >= 0; the five with 100 are too far away to reject a box of this test.
    const f32 left[6][4] = {{-1, 0, 0, 0},   {1, 0, 0, 100}, {0, 1, 0, 100},
                            {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}};
    const f32 right[6][4] = {{1, 0, 0, -3},   {-1, 0, 0, 100}, {0, 1, 0, 100},
                             {0, -1, 0, 100}, {0, 0, 1, 100},  {0, 0, -1, 100}};
    memcpy(set.frusta[0].planes, left, sizeof left);
    memcpy(set.frusta[1].planes, right, sizeof right);
    set.count = 2;
    // Item 3 spans 0 to 1 and touches x = 0, so the left view lists it; item 5 spans 2 to 3 and
    // touches x = 3, so the right view does. Item 4 spans 1 to 2 and belongs to neither.
    const std::vector<u32> want_left = {0, 1, 2, 3}, want_right = {5, 6, 7, 8, 9};  // touching counts
    for (u32 lanes : {1u, 3u, 8u}) {
        // These are static because the lane function below is a lambda without captures and can
        // reach just static data. The scratch has room for the largest lane count, 8, times the
        // frustum limit.
        static u32 out[2][10], counts[2], scratch[8 * RENDERER_MAX_FRUSTA];
        memset(out, 0xFF, sizeof out);
        static CpuCullJob job;
        // A static job keeps its contents from the previous lane count, so it is cleared before it
        // is filled again.
        job = {};
        job.set = &set;
        job.bounds = items;
        job.stride = sizeof(Item);
        job.count = 10;
        job.out[0] = out[0];
        job.out[1] = out[1];
        job.counts = counts;
        job.scratch = scratch;
        LanePlan plan = {};
        plan.lanes = plan.threads = lanes;
        // The lanes run the same job together. Ten items do not divide evenly by 3 or 8, so the
        // runs also cover slices of unequal length, whose results must still join in ascending
        // order.
        mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32) { cpu_cull_run(&job); });
        // The counts are asserted before the lists are built from them, because a wrong count
        // would make the vectors read past the ten entries.
        ASSERT_EQ(counts[0], want_left.size()) << lanes << " lanes";
        ASSERT_EQ(counts[1], want_right.size()) << lanes << " lanes";
        EXPECT_EQ(std::vector<u32>(out[0], out[0] + counts[0]), want_left) << lanes << " lanes";
        EXPECT_EQ(std::vector<u32>(out[1], out[1] + counts[1]), want_right) << lanes << " lanes";
        // The buffer was filled with 0xFF, so the entry after the last index shows whether a lane
        // wrote too far. Five entries are expected here, which keeps the index inside the array of
        // ten.
        EXPECT_EQ(out[1][counts[1]], 0xFFFFFFFFu) << "nothing past the count";
    }
}

TEST_F(RendererPrepareTest, instance_indices_draw_data_and_transparent_order_match_at_1_and_8_lanes) {
    scene(600, 5, 7);
    std::vector<u32> base_indices, base_data;
    std::vector<u64> base_buckets;
    // The single-lane run must stay first: it stores the baseline that the other runs are compared
    // with.
    for (u32 lanes : {1u, 8u, instances_test_lanes()}) {
        // Every run starts from the same state: each transform pending its first upload.
        for (u32 i = 0; i < r->instances->records.count; i++)
            ((RendererSubmeshInstance*)r->instances->records.items)[i].flags |= INSTANCE_FLAG_TRANSFORM_DIRTY;
        // The instances must be marked dirty before this call. The upload of a still transform
        // stops after some frames, and a later run would then compare words written by an earlier
        // one.
        prepare(lanes);
        std::vector<u64> buckets;
        for (u32 i = 0; i < r->buckets.count; i++) {
            const DrawBucket& b = r->buckets.items[i];
            buckets.insert(buckets.end(),
                           {b.pipeline, b.first_index, b.binding_key, b.first_instance, b.instance_count});
        }
        const u32* words = (const u32*)gpu_stream_buffer_ptr(&r->instances->transforms);
        std::vector<u32> data = draw_data();
        // The transform words are appended as raw bits, for 600 slots in slot order, so a
        // transform written by the wrong lane or to the wrong slot makes the two vectors differ.
        data.insert(data.end(), words, words + 600 * RENDERER_TRANSFORM_SLOT_FLOATS);
        if (lanes == 1) {
            base_indices = indices();
            base_data = data;
            base_buckets = buckets;
            // The sum shows that nothing of the scene was culled or dropped, so the comparison
            // covers the full set; the 60 are the tenth that is glass.
            EXPECT_EQ(r->frame_lists->visible + r->frame_lists->transparent_count, 600u);
            EXPECT_EQ(r->frame_lists->transparent_count, 60u);
            continue;
        }
        EXPECT_EQ(indices(), base_indices) << lanes << " lanes";
        EXPECT_EQ(data, base_data) << lanes << " lanes";
        EXPECT_EQ(buckets, base_buckets) << lanes << " lanes";
    }
    // The transparent run goes far to near.
    const RendererFrameLists* f = r->frame_lists;
    // transparent_order holds indices into transparent; the entries themselves stay where they
    // were written. Walking the entries directly would give them in no promised order.
    for (u32 i = 1; i < f->transparent_count; i++) {
        const TransparentEntry& a = f->transparent[f->transparent_order[i - 1]];
        const TransparentEntry& b = f->transparent[f->transparent_order[i]];
        // Bits 0 to 15 are the position, so they are shifted out and the depth part alone is
        // compared. Equal depths are allowed, hence not a strict comparison.
        EXPECT_LE(a.sort_key >> 16, b.sort_key >> 16);
    }
}

TEST_F(RendererPrepareTest, buckets_are_the_distinct_keys_and_a_still_scene_stops_uploading_transforms) {
    scene(200, 3, 4);
    u32 lanes = instances_test_lanes();
    prepare(lanes);
    // Opaque boxes: each (geometry, material binding) pair is one bucket, each a run of its slots.
    EXPECT_EQ(r->buckets.count, distinct_keys(r));
    EXPECT_GE(r->buckets.count, 3u);
    u32 total = 0;
    for (u32 i = 0; i < r->buckets.count; i++) {
        const DrawBucket& b = r->buckets.items[i];
        // A bucket must start where the one before it ended. The running total finds a gap as well
        // as an overlap, and after the loop it must equal the number of visible opaque instances.
        EXPECT_EQ(b.first_instance, total);
        total += b.instance_count;
        // The lookup has to lead back to the same index. It would fail here if two buckets had one
        // key or if the table had not followed the sorting of the buckets.
        EXPECT_EQ(renderer_find_draw_bucket(r, b.pipeline, b.first_index, b.index_count, b.binding_key), i);
        if (i) {
            EXPECT_FALSE(b.order < r->buckets.items[i - 1].order);
        }
    }
    EXPECT_EQ(total, r->frame_lists->visible);
    // The move frame and three more write the transform; the fifth frame writes nothing.
    for (u32 frame = 1; frame < 4; frame++) {
        prepare(lanes);
        u32 dirty = 0;
        // A lane's dirty range with the low end at 0xFFFFFFFF and the high end at 0 is empty. The
        // lanes are combined with OR because it is enough that one of them wrote something; a lane
        // without instances has an empty range even in a frame that uploads.
        for (u32 l = 0; l < lanes; l++) dirty |= r->frame_lists->lanes[l].transform_dirty_lo != 0xFFFFFFFFu;
        EXPECT_EQ(dirty, 1u) << "frame " << frame;
    }
    prepare(lanes);
    for (u32 l = 0; l < lanes; l++) {
        EXPECT_EQ(r->frame_lists->lanes[l].transform_dirty_lo, 0xFFFFFFFFu) << "lane " << l;
        EXPECT_EQ(r->frame_lists->lanes[l].transform_dirty_hi, 0u) << "lane " << l;
    }
    // Lane memory stays where the first frames left it.
    std::vector<u64> used;
    // The value kept is what remains in each lane's arena. A frame that left even a small
    // allocation behind would lower it, and 100 frames would add that up.
    for (u32 l = 0; l < lanes; l++) used.push_back(arena_remaining(r->frame_lists->lanes[l].arena));
    for (u32 frame = 0; frame < 100; frame++) prepare(lanes);
    for (u32 l = 0; l < lanes; l++) EXPECT_EQ(arena_remaining(r->frame_lists->lanes[l].arena), used[l]) << "lane " << l;
}

TEST_F(RendererPrepareTest, culled_hidden_and_masked_instances_make_no_draw) {
    MaterialHandle m = material("prep_rock", 0);
    u64 sub = box(-0.5f, 0.5f);
    u64 seen = place(sub, m, 0, 0, -5);
    place(sub, m, 0, 0, 5);  // behind the camera
    // The instance stands in plain view at -6, so nothing but its visibility flag can keep it out.
    // The masked one at -7 is placed on the same principle.
    u64 hidden = place(sub, m, 0, 0, -6);
    renderer_set_submesh_instance_visible(r, hidden, 0);
    u64 masked = place(sub, m, 0, 0, -7);
    // Mask 2 has just bit 1 set. The main view goes by bit 0, so it passes over this instance.
    renderer_submesh_instance_set_view_mask(r, masked, 2);
    // At z = 50 this box is behind the camera like the culled one at 5. It has to be drawn because
    // the unculled flag skips the frustum test, not because of where it stands.
    u64 unculled = place(sub, m, 0, 0, 50);
    renderer_submesh_instance_set_unculled(r, unculled, 1);
    prepare(instances_test_lanes());
    std::vector<u32> got = indices();
    // The order of the index list depends on buckets and is not the subject here, so it is sorted.
    // The expected list is in placement order and matches as long as a later placement gets a
    // higher slot.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<u32>{handle_slot(seen), handle_slot(unculled)}));
}

// Bit 0 of an instance's pass mask is its main pass: with it clear the main view draws nothing of
// an instance without extra passes, opaque or transparent, as the other views do.
TEST_F(RendererPrepareTest, an_instance_whose_pass_mask_leaves_out_the_main_pass_makes_no_main_draw) {
    // 0xFE is the telling value: seven bits are set but bit 0 is not, so a check for a non-zero
    // mask instead of bit 0 would draw the instance and fail. Both material kinds run through it
    // because opaque and transparent draws are gathered in different lists.
    struct Case {
        const char* what;
        u32 transparent;
        u8 pass_mask;
        u32 drawn;
    };
    const Case cases[] = {
        {"opaque, every pass", 0, 0xFF, 1},        {"opaque, no pass", 0, 0x00, 0},
        {"opaque, extra passes only", 0, 0xFE, 0}, {"transparent, every pass", 1, 0xFF, 1},
        {"transparent, no pass", 1, 0x00, 0},      {"transparent, extra passes only", 1, 0xFE, 0},
    };
    const MaterialHandle mats[2] = {material("prep_rock", 0), material("prep_glass", 1)};
    const u64 sub = box(-0.5f, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u64 h = place(sub, mats[c.transparent], 0, 0, -5);
        renderer_submesh_instance_set_pass_mask(r, h, c.pass_mask);
        prepare(instances_test_lanes());
        EXPECT_EQ((u32)indices().size(), c.drawn);
        // The instance is destroyed before the next row, so the index count at the top of the loop
        // speaks for one instance alone.
        renderer_destroy_submesh_instance(r, h);
    }
}

TEST_F(RendererPrepareTest, mirrored_instances_draw_one_reversed_copy) {
    MaterialHandle m = material("prep_rock", 0);
    u64 sub = box(-0.5f, 0.5f);
    RendererSubmeshInfo info;
    renderer_submesh_info(r, sub, &info);
    u64 a = place(sub, m, 0, 0, -5), b = place(sub, m, 1, 0, -5);
    for (u64 h : {a, b}) {
        RendererTransform t = renderer_get_submesh_instance(r, h)->transform;
        // A negative scale on one axis turns the winding of the triangles round, so such an
        // instance needs a copy of the geometry with its indices reversed.
        t.scale[0] = -1;
        renderer_update_submesh_instance(r, h, &t);
    }
    place(sub, m, 2, 0, -5);
    prepare(8);  // a and b fall in different lanes
    ASSERT_EQ(r->buckets.count, 2u);
    // The pool is asked with the first index of the original and answers with that of its reversed
    // copy, or 0xFFFFFFFF when there is none.
    u32 reversed = geometry_pool_find(r->geometry->pool, info.first_index);
    ASSERT_NE(reversed, 0xFFFFFFFFu);
    u32 mirrored = 0;
    for (u32 i = 0; i < 2; i++)
        if (r->buckets.items[i].first_index == reversed) mirrored = r->buckets.items[i].instance_count;
    // Both mirrored boxes must be in the one bucket of the reversed copy. Had each lane made its
    // own copy, there would be three buckets, counting the one for the box that is not mirrored.
    EXPECT_EQ(mirrored, 2u);
}

TEST_F(RendererPrepareSmallTest, transparent_draws_past_the_limit_are_dropped_and_counted) {
    MaterialHandle glass = material("prep_glass", 1);
    u64 sub = box(-0.5f, 0.5f);
    // Five draws against the limit of two leave three over, the number in the message.
    for (u32 i = 0; i < 5; i++) place(sub, glass, 0, 0, -2.0f - (f32)i);
    TestLogCapture log;
    prepare(instances_test_lanes());
    EXPECT_EQ(r->frame_lists->transparent_count, 2u);
    u32 found = 0;
    // Matching lines are counted, not merely looked for: the lanes must add their drops into one
    // message for the frame, and a line per lane would break either the text or the count.
    for (const auto& l : log.lines)
        found +=
            l.message ==
            "renderer: 3 transparent draws past RendererInitDesc.max_transparent_instances (2) this frame; dropped";
    EXPECT_EQ(found, 1u);
}

// Instances of one and of two transparent passes near the limit of two: whatever the lanes keep
// of their slices, the frame keeps what one walk in instance order keeps, passes never split.
TEST_F(RendererPrepareSmallTest, transparent_limit_keeps_the_same_draws_at_1_2_and_4_lanes) {
    MaterialHandle single = material("prep_glass", 1);
    MaterialHandle twice = material("prep_glass_twice", 1);
    RendererMaterial* m = renderer_material_for_write(r, twice);
    ASSERT_NE(m, nullptr);
    // The extra pass reuses the material's own pipeline, so the two passes differ in their order
    // alone. An instance of this material needs two places in the transparent list.
    m->extra_pipeline[0] = m->pipeline_index;
    m->extra_order[0] = 1;
    m->extra_pass_count = 1;
    // The pass list was edited by hand and has to be sorted again before a frame uses it.
    renderer_sort_transparent_passes(m, false);
    u64 sub = box(-0.5f, 0.5f);
    // One pass, two, two, one: the walk keeps the first and the last.
    const MaterialHandle order[] = {single, twice, twice, single};
    std::vector<u32> slots;
    for (u32 i = 0; i < 4; i++) slots.push_back(handle_slot(place(sub, order[i], 0, 0, -2.0f - (f32)i)));
    // Slot 3 lies at -5 and slot 0 at -2, so the one placed last is drawn first.
    const std::vector<u32> want = {slots[3], slots[0]};  // far to near
    // With several lanes a slice can begin at a two-pass instance, which then seems to fit since
    // its lane does not know about the place taken before it. The merge has to undo that to reach
    // the same result.
    for (u32 lanes : {1u, 2u, 4u}) {
        TestLogCapture log;
        prepare(lanes);
        EXPECT_EQ(indices(), want) << lanes << " lanes";
        u32 found = 0;
        for (const auto& l : log.lines)
            found += l.message ==
                     "renderer: 4 transparent draws past RendererInitDesc.max_transparent_instances (2) this frame; "
                     "dropped";
        EXPECT_EQ(found, 1u) << lanes << " lanes";
    }
}

TEST_F(RendererPrepareTest, a_camera_cut_makes_the_previous_view_projection_the_current_one_for_a_frame) {
    CameraDesc cd = {};
    cd.position[2] = 4.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 32);
    auto move = [&](f32 x) {
        cam.pos[0] = x;
        camera_update_matrices(&cam, 64, 32);
        r->camera = cam;
    };
    // The pointer is taken once and read again after each frame. Bytes 128 to 191 hold the current
    // view projection and 192 to 255 the one of the frame before.
    const u8* sc = r->frame_lists->scene_constants;
    move(0.0f);
    prepare(1);
    // This has to be a copy, because the next prepare writes over the same bytes.
    std::vector<u8> before(sc + 128, sc + 192);
    move(1.0f);
    prepare(1);
    EXPECT_EQ(memcmp(sc + 192, before.data(), 64), 0) << "history: last frame's matrix";
    EXPECT_NE(memcmp(sc + 192, sc + 128, 64), 0);
    // The projection block starts at byte 656 and has its own pair of matrices: the current one at
    // 64 and the previous one at 128 within the block.
    EXPECT_EQ(memcmp(sc + 656 + 128, sc + 656 + 64, 64) == 0, false) << "the projection block keeps its history too";
    // The cut is asked for before the frame it applies to. The camera moves for that frame as
    // well, so equal matrices cannot come from a camera standing still.
    renderer_camera_cut(r);
    move(2.0f);
    prepare(1);
    EXPECT_EQ(memcmp(sc + 192, sc + 128, 64), 0) << "cut: no history for one frame";
    EXPECT_EQ(memcmp(sc + 656 + 128, sc + 656 + 64, 64), 0);
    std::vector<u8> cut(sc + 128, sc + 192);
    move(3.0f);
    prepare(1);
    // The frame after the cut has history again, and it is the matrix of the cut frame, not one
    // from before the cut.
    EXPECT_EQ(memcmp(sc + 192, cut.data(), 64), 0);
}

TEST_F(RendererPrepareTest, refreshing_the_projection_rewrites_the_main_block_and_its_parameters) {
    use_camera(60.0f);
    prepare(1);
    const u8* block = r->frame_lists->scene_constants + 656;
    f32 centre = 0.0f, ratio = 0.0f;
    memcpy(&centre, block + 208, 4);
    EXPECT_FLOAT_EQ(centre, 0.5f * (f32)r->render_width);
    EXPECT_FLOAT_EQ(renderer_projection_params(r)[2], 1.0f);
    // A jittered projection moves the centre; a 90-degree override on a 60-degree camera widens.
    f32 jittered[16];
    memcpy(jittered, cam.proj, 64);
    // Element 8 is the horizontal shift of a column-major projection. It is measured in clip
    // space, which is 2 wide, so 0.25 moves the centre by 0.125 of the render width.
    jittered[8] = 0.25f;
    RendererProjectionOverride o = {90.0f, 0.0f};
    renderer_set_projection_override(r, &o);
    // The flag is cleared by hand after prepare, so that finding it set at the end can be put down
    // to the refresh.
    r->frame_lists->scene_constants_dirty = 0;
    renderer_refresh_projection(r, &cam, jittered);
    memcpy(&centre, block + 208, 4);
    memcpy(&ratio, block + 200, 4);
    EXPECT_FLOAT_EQ(centre, (0.5f - 0.125f) * (f32)r->render_width);
    // The ratio is the tangent of half the override angle over that of half the camera angle. For
    // 90 over 60 degrees that is 1 / 0.577, about 1.73, and since tan 45 is 1 it equals the
    // camera's own vertical projection factor.
    EXPECT_NEAR(ratio, fabsf(cam.proj[5]), 1e-5f);
    EXPECT_EQ(renderer_projection_params(r)[2], ratio);
    EXPECT_EQ(r->frame_lists->scene_constants_dirty, 1u);
}

TEST_F(RendererPrepareTest, scene_constants_name_the_published_depth_and_no_colour_copy) {
    prepare(1);
    u32 words[3];
    // Eight bytes from 272 fill two words, the colour copy index and, at 276, the depth index. The
    // third word comes from 328.
    memcpy(words, r->frame_lists->scene_constants + 272, 8);
    memcpy(&words[2], r->frame_lists->scene_constants + 328, 4);
    GpuRenderTarget published = renderer_pipeline_output(r, 0);
    ASSERT_NE(published, 0u);
    EXPECT_EQ(words[0], RENDERER_NO_TEXTURE_INDEX);
    EXPECT_EQ(words[1], gpu_get_texture_srv_index(gpu_get_render_target_depth(published)));
    EXPECT_EQ(words[2], 0u);  // FULL output
    // Without a published depth the fallback stands in.
    ASSERT_NE(renderer_fallback_depth(r), 0u);
    // Without a main pipeline there is no published output to take the depth from. The pointer is
    // kept and put back at the end, so the fixture is left with the renderer as it was set up.
    RendererPipeline* main_pipeline = r->main_pipeline;
    r->main_pipeline = nullptr;
    EXPECT_EQ(renderer_scene_depth(r), renderer_fallback_depth(r));
    prepare(1);
    memcpy(&words[1], r->frame_lists->scene_constants + 276, 4);
    EXPECT_EQ(words[1], gpu_get_texture_srv_index(renderer_fallback_depth(r)));
    r->main_pipeline = main_pipeline;
}

TEST_F(RendererPrepareTest, the_projection_block_takes_the_override_angle_and_depth_range) {
    use_camera(90.0f);
    struct Case {
        const char* what;
        u32 on;
        RendererProjectionOverride o;
        // These are the three floats from byte 192 of the block on. A zero in the override leaves
        // that property alone. For 45 degrees on a 90-degree camera the ratio is tan 22.5 / tan 45
        // = 0.4142; a depth range of 0.25 gives a scale of 0.25 and a bias of 0.75.
        f32 bias, scale, ratio;
    } cases[] = {
        {"no override", 0, {0, 0}, 2.0f, 1.0f, 1.0f},
        {"90 degrees on a 90-degree camera", 1, {90.0f, 0.0f}, 2.0f, 1.0f, 1.0f},
        {"45 degrees narrows", 1, {45.0f, 0.0f}, 2.0f, 1.0f, 0.41421356f},
        {"depth range 0.25", 1, {0.0f, 0.25f}, 0.75f, 0.25f, 1.0f},
    };
    for (const Case& c : cases) {
        RendererProjectionOverride none = {0, 0};
        // The override stays on the renderer from row to row, so a row without one has to set the
        // empty override to clear what was there.
        renderer_set_projection_override(r, c.on ? &c.o : &none);
        u8 block[RENDERER_PROJECTION_BLOCK_SIZE];
        f32 history[16] = {};
        renderer_projection_block(r, &cam, cam.proj, history, block);
        f32 w[3];
        memcpy(w, block + 192, 12);
        EXPECT_NEAR(w[0], c.bias, 1e-5f) << c.what;
        EXPECT_NEAR(w[1], c.scale, 1e-5f) << c.what;
        EXPECT_NEAR(w[2], c.ratio, 1e-5f) << c.what;
        f32 centre[2];
        memcpy(centre, block + 208, 8);
        EXPECT_FLOAT_EQ(centre[0], 0.5f * (f32)r->render_width) << c.what;
    }
}
