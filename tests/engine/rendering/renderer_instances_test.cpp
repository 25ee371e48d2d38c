// Submesh instances on a whole renderer (lavapipe, validation on): world bounds from the
// transform (non-unit quaternions included), the static-shadow hook's calls, the unculled count,
// the GPU record words, material changes and stale handles.
#include "engine/rendering/renderer_instances.h"

#include <math.h>

#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_quality.h"
#include "geometry_test_util.h"
#include "instances_test_util.h"

namespace {

// Keeps the box of each static-shadow hook call in call order, so a test can check how often the
// hook ran and which bounds it was given. The renderer holds only the address passed as `user`, so
// a log has to live as long as calls can reach it.
struct HookLog {
    std::vector<std::vector<f32>> boxes;
    // Static, because the hook is a plain function pointer; the log comes back through `user`. The
    // six floats are copied, so an entry does not depend on the caller's array after the call.
    static void call(void* user, const f32 box[6]) { ((HookLog*)user)->boxes.emplace_back(box, box + 6); }
};

struct RendererInstancesTest : InstancesFixture {
    // An instance that owns a palette of `bones` bones, or borrows the one at `borrow`.
    u64 place_skinned(u64 submesh, MaterialHandle m, u32 bones, u32 borrow = 0) {
        // Zeroed first, so `bones` and `borrow` both 0 give an instance without a palette. Offset
        // 0 can stand for "borrows nothing" because bone 0 is the shared identity and is not
        // handed out as an owned palette. Passing both non-zero is the misuse the death test
        // provokes.
        RendererSubmeshInstanceDesc d = {};
        d.submesh = submesh;
        d.material = m;
        d.transform = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
        d.palette_bones = bones;
        d.palette_offset = borrow;
        return renderer_instantiate(r, &d);
    }
};

// The flag is set ahead of the base SetUp so that the setup sees it. On the plain fixture the
// caster and static flags stay clear, so there would be no static caster to test the hook with.
struct RendererInstancesShadowTest : InstancesFixture {
    void SetUp() override {
        shadows = 1;
        InstancesFixture::SetUp();
    }
};

}  // namespace

// Scale applies before rotation: with scale (2, 1, 1) the half extents are (2, 1, 1), and a
// quarter turn about z swaps x and y to give (1, 2, 1). A quaternion of length zero cannot be
// normalised and counts as no rotation, so scale 3 simply widens x to -3..3.
TEST(RendererInstancesBounds, world_box_follows_rotation_scale_and_a_normalised_quaternion) {
    const f32 local[6] = {-1, -1, -1, 1, 1, 1};
    // Sine and cosine of 45 degrees, the half angle a quaternion stores for a 90-degree turn.
    const f32 h = sqrtf(0.5f);
    struct Case {
        const char* what;
        RendererTransform t;
        f32 expect[6];
    } cases[] = {
        {"identity at (5, 0, 0)", {{5, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}}, {4, -1, -1, 6, 1, 1}},
        {"90 degrees about z, scale (2, 1, 1)", {{0, 0, 0}, {0, 0, h, h}, {2, 1, 1}}, {-1, -2, -1, 1, 2, 1}},
        {"zero quaternion draws unrotated", {{0, 0, 0}, {0, 0, 0, 0}, {3, 1, 1}}, {-3, -1, -1, 3, 1, 1}},
    };
    for (const Case& c : cases) {
        f32 out[6];
        renderer_transform_bounds(&c.t, local, out);
        for (u32 i = 0; i < 6; i++) EXPECT_NEAR(out[i], c.expect[i], 1e-5f) << c.what << " element " << i;
    }
}

TEST_F(RendererInstancesTest, a_non_unit_quaternion_is_normalised_so_bounds_match_what_is_drawn) {
    MaterialHandle m = material("inst_rock", 0);
    u64 sub = box(-1, 1);
    u64 h = place(sub, m, 0, 0, -5);
    // Twice the 90-degree rotation about z: the same rotation, drawn unit by the packed form.
    const f32 h2 = 2.0f * sqrtf(0.5f);
    // The quaternion (0, 0, 1.414, 1.414) has length 2. Normalised it is the quarter turn, so
    // scale (2, 1, 1) gives half extents (1, 2, 1) around z = -5, hence z from -6 to -4.
    RendererTransform t = {{0, 0, -5}, {0, 0, h2, h2}, {2, 1, 1}};
    renderer_update_submesh_instance(r, h, &t);
    const RendererSubmeshInstance* s = renderer_get_submesh_instance(r, h);
    ASSERT_NE(s, nullptr);
    const f32 expect[6] = {-1, -2, -6, 1, 2, -4};
    for (u32 i = 0; i < 6; i++) EXPECT_NEAR(s->world_bounds[i], expect[i], 1e-5f) << i;
    // The stored rotation is itself normalised, not just the bounds: w goes in as 1.414 and reads
    // back as 0.707.
    EXPECT_NEAR(s->transform.rotation[3], sqrtf(0.5f), 1e-6f);
}

TEST_F(RendererInstancesTest, record_words_user_value_unculled_count_and_stale_handles) {
    MaterialHandle m = material("inst_rock", 0);
    u64 sub = box(-1, 1);
    u64 a = place(sub, m, 0, 0, -5), b = place(sub, m, 1, 0, -5);
    RendererSubmeshInfo info;
    renderer_submesh_info(r, sub, &info);
    // The pointer is into the live record and is read again after the setters below, so those
    // checks see changes made in place. Word 14 is packed: the user value in the top byte (255
    // until set), the unculled flag in bit 23 and the submesh's layout flags in the low byte.
    const u32* w = renderer_instance_draw_record(r, handle_slot(a));
    EXPECT_EQ(w[0], info.first_vertex_word);
    EXPECT_EQ(w[1], info.vertex_stride);
    EXPECT_EQ(w[2], renderer_get_material(r, m)->buffer_view.offset);
    EXPECT_EQ(w[3], RENDERER_NO_PALETTE);
    EXPECT_EQ(w[12], 0xFFFFFFFFu);
    EXPECT_EQ(w[14] >> 24, 255u);
    EXPECT_EQ(w[15], oa_allocation_offset(r->instances->transform_alloc[handle_slot(a)]));
    // Each of the two instances has a transform allocation of its own, though they share submesh
    // and material.
    EXPECT_NE(w[15], renderer_instance_draw_record(r, handle_slot(b))[15]);

    renderer_submesh_instance_set_user_value(r, a, 0x5A);
    EXPECT_EQ(w[14] >> 24, 0x5Au);
    // Twice on counts once; the flag is bit 23 and leaves the user byte alone.
    renderer_submesh_instance_set_unculled(r, a, 1);
    renderer_submesh_instance_set_unculled(r, a, 1);
    renderer_submesh_instance_set_unculled(r, b, 1);
    EXPECT_EQ(r->instances->unculled_count, 2u);
    // The shift drops everything below the flag, leaving the user byte with the flag beneath it:
    // (0x5A << 1) | 1 = 0xB5.
    EXPECT_EQ(w[14] >> 23, (0x5Au << 1) | 1u);
    // Destroying an unculled instance has to give back its count and clear its bit; otherwise the
    // next owner of the slot would start out unculled and the total would drift upwards.
    renderer_destroy_submesh_instance(r, b);
    EXPECT_EQ(r->instances->unculled_count, 1u);
    EXPECT_EQ(renderer_instance_unculled(r, handle_slot(b)), 0u);

    // A destroyed handle reads as nothing, even once its slot is reused.
    u64 c = place(sub, m, 2, 0, -5);
    // The new instance gets the slot just freed, so b and c differ only in the generation held in
    // the handle's upper 32 bits. That is what lets the getters below refuse b instead of
    // returning c's data.
    EXPECT_EQ(handle_slot(c), handle_slot(b));
    EXPECT_EQ(renderer_get_submesh_instance(r, b), nullptr);
    EXPECT_EQ(renderer_submesh_instance_draw_template(r, b), 0xFFFFu);
    EXPECT_EQ(renderer_submesh_instance_material(r, b), 0u);
    EXPECT_EQ(renderer_submesh_instance_bones(r, 0), nullptr);
    // Setters have to check the generation too: if this one went by slot alone, it would mark c
    // and the count would be 2.
    renderer_submesh_instance_set_unculled(r, b, 1);
    EXPECT_EQ(r->instances->unculled_count, 1u);
}

TEST_F(RendererInstancesTest, shadow_flags_stay_clear_while_the_renderer_has_no_shadows) {
    MaterialHandle m = material("inst_rock", 0);
    u64 h = place(box(-1, 1), m, 0, 0, -5);
    renderer_submesh_instance_set_cast_shadows(r, h, 1);
    renderer_submesh_instance_set_static_shadow(r, h, 1);
    EXPECT_EQ(renderer_get_submesh_instance(r, h)->flags & (INSTANCE_FLAG_CASTS_SHADOWS | INSTANCE_FLAG_STATIC_CASTER),
              0u);
}

// The calls are counted cumulatively, so each expected size below includes the calls of the steps
// before it. A step added in the middle shifts the later sizes and the `boxes` indices.
TEST_F(RendererInstancesShadowTest, the_hook_runs_only_when_a_static_caster_changes_what_the_cache_saw) {
    MaterialHandle m = material("inst_rock", 0);
    u64 h = place(box(-1, 1), m, 0, 0, -5);
    HookLog log;
    renderer_set_static_shadow_hook(r, HookLog::call, &log);
    renderer_submesh_instance_set_cast_shadows(r, h, 1);  // not static yet: no call
    EXPECT_EQ(log.boxes.size(), 0u);
    renderer_submesh_instance_set_static_shadow(r, h, 1);  // bit 7 already set: one call
    EXPECT_EQ(log.boxes.size(), 1u);
    RendererTransform same = renderer_get_submesh_instance(r, h)->transform;
    // Cleared by hand so that the check after the update can tell whether an identical transform
    // set the flag again.
    renderer_get_submesh_instance(r, h)->flags &= (u8)~INSTANCE_FLAG_TRANSFORM_DIRTY;
    renderer_update_submesh_instance(r, h, &same);
    EXPECT_EQ(log.boxes.size(), 1u) << "an unchanged transform wakes nothing";
    EXPECT_EQ(renderer_get_submesh_instance(r, h)->flags & INSTANCE_FLAG_TRANSFORM_DIRTY, 0u);
    RendererTransform moved = same;
    // The unit box now spans x from 9 to 11. Both boxes are reported because cached shadows are
    // out of date where the caster was as well as where it arrives.
    moved.position[0] = 10;
    renderer_update_submesh_instance(r, h, &moved);
    ASSERT_EQ(log.boxes.size(), 3u) << "old box, then new box";
    EXPECT_FLOAT_EQ(log.boxes[1][0], -1.0f);
    EXPECT_FLOAT_EQ(log.boxes[2][0], 9.0f);
    EXPECT_NE(renderer_get_submesh_instance(r, h)->flags & INSTANCE_FLAG_TRANSFORM_DIRTY, 0u);
    renderer_set_submesh_instance_visible(r, h, 0);
    renderer_set_submesh_instance_visible(r, h, 0);
    EXPECT_EQ(log.boxes.size(), 4u) << "hiding twice calls once";
    // Casting while hidden puts the instance back among the cached shadows, which is a change the
    // cache has to hear about, so this makes the fifth call.
    renderer_submesh_instance_set_shadow_when_hidden(r, h, 1);
    EXPECT_EQ(log.boxes.size(), 5u);
    // One update record: transform, then visibility (the hook sees the moved box), then shadows.
    RendererModelInstanceUpdate u = {};
    u.set_transform = u.set_visible = 1;
    u.transform = moved;
    u.transform.position[0] = 20;
    u.visible = 1;
    // The instance is still hidden here but casts while hidden, so the move reports its old and
    // new boxes as usual. Showing it adds the third call, whose box starts at 20 - 1 = 19.
    renderer_submesh_instance_update(r, h, &u);
    ASSERT_EQ(log.boxes.size(), 8u) << "old box, new box, then shown";
    EXPECT_FLOAT_EQ(log.boxes[7][0], 19.0f);
    renderer_destroy_submesh_instance(r, h);
    EXPECT_EQ(log.boxes.size(), 9u) << "destroyed while drawn";
}

// A hidden static caster that still casts (shadow when hidden) is in the cached shadows: taking
// it away must wake the cache, as destroying a drawn one does; a hidden one casting nothing need not.
TEST_F(RendererInstancesShadowTest, destroying_a_hidden_caster_that_still_casts_calls_the_hook) {
    MaterialHandle m = material("inst_rock", 0);
    struct Case {
        const char* what;
        u32 shadow_when_hidden;
        size_t calls;
    };
    const Case cases[] = {
        {"hidden, casting while hidden", 1, 1},
        {"hidden, casting nothing", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u64 h = place(box(-1, 1), m, 3, 0, -5);
        renderer_submesh_instance_set_cast_shadows(r, h, 1);
        renderer_submesh_instance_set_static_shadow(r, h, 1);
        renderer_set_submesh_instance_visible(r, h, 0);
        renderer_submesh_instance_set_shadow_when_hidden(r, h, c.shadow_when_hidden);
        // The log is installed only after the setters have run, so whatever it holds comes from
        // the destroy alone.
        HookLog log;
        renderer_set_static_shadow_hook(r, HookLog::call, &log);
        renderer_destroy_submesh_instance(r, h);
        ASSERT_EQ(log.boxes.size(), c.calls);
        if (c.calls) {
            // The instance stands at x = 3 with half extent 1, so its box starts at 2.
            EXPECT_FLOAT_EQ(log.boxes[0][0], 2.0f);
        }
        // The renderer still holds the address of this iteration's log. It is detached before the
        // log goes out of scope, because the next iteration's setters change a static caster
        // before a new log is installed.
        renderer_set_static_shadow_hook(r, nullptr, nullptr);
    }
}

// The list mixes live handles with a null, a stale and an out-of-range one. A live handle sits at
// each end, so a setter that stopped at the first bad entry would miss c.
TEST_F(RendererInstancesTest, batch_setters_change_every_live_listed_instance_and_skip_the_rest) {
    MaterialHandle m = material("inst_rock", 0);
    u64 sub = box(-1, 1);
    u64 a = place(sub, m, 0, 0, -5), b = place(sub, m, 1, 0, -5), c = place(sub, m, 2, 0, -5);
    u64 gone = place(sub, m, 3, 0, -5);
    renderer_destroy_submesh_instance(r, gone);
    u64 reused = place(sub, m, 4, 0, -5);  // takes the destroyed slot with a new generation
    ASSERT_EQ(handle_slot(reused), handle_slot(gone));
    // The generation looks plausible, so only a check of the slot against the existing ones can
    // reject this handle before it is used as an index.
    const u64 far_slot = ((u64)1 << 32) | 4000u;  // generation 1, a slot never made
    const u64 listed[] = {a, 0, gone, far_slot, c};
    // Looks the record up anew on each call, so the checks read the current state and not a saved
    // pointer.
    auto record = [&](u64 h) { return renderer_get_submesh_instance(r, h); };
    const u8 flags_a = record(a)->flags;
    ASSERT_NE(flags_a & INSTANCE_FLAG_VISIBLE, 0u);
    // Values from before any batch call: b is live but unlisted, and `reused` sits in the slot
    // that the stale handle `gone` names. Both must still match after each step.
    const u8 mask_b = record(b)->shadow_mask, fade_b = record(b)->lod_fade, flags_b = record(b)->flags;
    const u8 mask_r = record(reused)->shadow_mask, flags_r = record(reused)->flags;

    // The steps run in order on the same instances, so each row states the accumulated result:
    // mask 0x85 stays from the first step on, and fade 200 from the second. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Step {
        const char* what;
        void (*apply)(RendererState*, const u64*, u32);
        u8 mask, fade;
        u32 visible_bit;
    } steps[] = {
        {"render mask", [](RendererState* r, const u64* h, u32 n) { renderer_instances_set_render_mask(r, h, n, 0x85); },
         0x85, 0, INSTANCE_FLAG_VISIBLE},
        {"lod fade", [](RendererState* r, const u64* h, u32 n) { renderer_instances_set_lod_fade(r, h, n, 200); }, 0x85,
         200, INSTANCE_FLAG_VISIBLE},
        {"hide", [](RendererState* r, const u64* h, u32 n) { renderer_instances_set_visible(r, h, n, 0); }, 0x85, 200,
         0},
        {"show with any non-zero", [](RendererState* r, const u64* h, u32 n) { renderer_instances_set_visible(r, h, n, 7); },
         0x85, 200, INSTANCE_FLAG_VISIBLE},
    };
    for (const Step& st : steps) {
        st.apply(r, listed, 5);
        for (u64 h : {a, c}) {
            EXPECT_EQ(record(h)->shadow_mask, st.mask) << st.what;
            EXPECT_EQ(record(h)->lod_fade, st.fade) << st.what;
            // Only the visible bit may differ from the starting flags. Comparing c with a's flags
            // works because both were placed with the same settings. The last step passes 7, which
            // must end up as the single bit and not spill into its neighbours.
            EXPECT_EQ(record(h)->flags, (u8)((flags_a & ~INSTANCE_FLAG_VISIBLE) | st.visible_bit)) << st.what;
        }
        // Neither the unlisted instance nor the stale handle's new owner changed.
        EXPECT_EQ(record(b)->shadow_mask, mask_b) << st.what;
        EXPECT_EQ(record(b)->lod_fade, fade_b) << st.what;
        EXPECT_EQ(record(b)->flags, flags_b) << st.what;
        EXPECT_EQ(record(reused)->shadow_mask, mask_r) << st.what;
        EXPECT_EQ(record(reused)->flags, flags_r) << st.what;
    }
    // An empty list changes nothing, with or without an array.
    renderer_instances_set_visible(r, nullptr, 0, 0);
    // The count decides, not the pointer: with a valid array and count 0, a must stay visible and
    // keep mask 0x85.
    renderer_instances_set_visible(r, listed, 0, 0);
    renderer_instances_set_render_mask(r, listed, 0, 0);
    EXPECT_NE(record(a)->flags & INSTANCE_FLAG_VISIBLE, 0u);
    EXPECT_EQ(record(a)->shadow_mask, 0x85u);
}

// With `high` set the upper four bits are all turned on and the lower four kept, as in 0x05 to
// 0xF5. Without it the mask passes through whole, upper bits included, so 0x80 stays 0x80.
TEST(RendererInstancesMask, high_nibble_is_set_only_when_asked) {
    const struct {
        u8 mask;
        u32 high;
        u8 expect;
    } cases[] = {{0x05, 0, 0x05}, {0x05, 1, 0xF5}, {0x00, 1, 0xF0}, {0xF0, 1, 0xF0}, {0x80, 0, 0x80}, {0xFF, 0, 0xFF}};
    // The cast makes a failure print the mask as a number; a u8 would be streamed as a character.
    for (const auto& c : cases) EXPECT_EQ(mask_with_high_nibble(c.mask, c.high), c.expect) << (u32)c.mask << " " << c.high;
}

TEST_F(RendererInstancesShadowTest, batch_setters_report_a_static_caster_as_the_single_setters_do) {
    MaterialHandle m = material("inst_rock", 0);
    u64 h = place(box(-1, 1), m, 0, 0, -5), plain = place(box(-1, 1), m, 5, 0, -5);
    renderer_submesh_instance_set_cast_shadows(r, h, 1);
    renderer_submesh_instance_set_static_shadow(r, h, 1);
    HookLog log;
    renderer_set_static_shadow_hook(r, HookLog::call, &log);
    // `plain` changes along with h in each call but casts nothing, so any call beyond the expected
    // ones would come from it or from a repeated value.
    const u64 both[] = {h, plain};
    renderer_instances_set_visible(r, both, 2, 0);
    renderer_instances_set_visible(r, both, 2, 0);
    EXPECT_EQ(log.boxes.size(), 1u) << "hiding twice calls once, and only for the static caster";
    renderer_instances_set_render_mask(r, both, 2, 0x03);
    renderer_instances_set_render_mask(r, both, 2, 0x03);
    EXPECT_EQ(log.boxes.size(), 2u) << "a changed cascade mask re-renders the cached caster once";
    // The fade is not something the hook reports, so the count stays at 2 even for the static
    // caster.
    renderer_instances_set_lod_fade(r, both, 2, 9);
    EXPECT_EQ(log.boxes.size(), 2u);
    ASSERT_EQ(log.boxes[1].size(), 6u);
    // The box belongs to h at x = 0; one from `plain` at x = 5 would start at 4.
    EXPECT_FLOAT_EQ(log.boxes[1][0], -1.0f);
}

TEST_F(RendererInstancesTest, set_material_moves_the_template_the_users_list_and_the_transparent_flag) {
    MaterialHandle opaque = material("inst_rock", 0), glass = material("inst_glass", 1);
    u64 sub = box(-1, 1);
    u64 a = place(sub, opaque, 0, 0, -5), b = place(sub, opaque, 1, 0, -5);
    EXPECT_EQ(renderer_submesh_instance_draw_template(r, a), renderer_submesh_instance_draw_template(r, b));
    // New users go to the head of the material's list, so b, placed last, is first and a follows
    // it. Moving a away therefore has to unlink the tail, which the check on b's next entry shows.
    EXPECT_EQ(renderer_material_slot(r, opaque)->first_instance, handle_slot(b));
    renderer_submesh_instance_set_material(r, a, glass);
    EXPECT_NE(renderer_submesh_instance_draw_template(r, a), renderer_submesh_instance_draw_template(r, b));
    EXPECT_EQ(renderer_submesh_instance_material(r, a), glass);
    EXPECT_EQ(renderer_material_slot(r, glass)->first_instance, handle_slot(a));
    EXPECT_EQ(r->instances->material_next[handle_slot(b)], MATERIAL_NONE) << "a left the opaque list";
    EXPECT_NE(renderer_get_submesh_instance(r, a)->flags & INSTANCE_FLAG_TRANSPARENT, 0u);
    // The GPU record has to follow as well: word 2 is the offset of the material's data, and a
    // record left behind would still point at the opaque material's words.
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(a))[2], renderer_get_material(r, glass)->buffer_view.offset);
    renderer_submesh_instance_set_material(r, a, 0);  // a stale material changes nothing
    EXPECT_EQ(renderer_submesh_instance_material(r, a), glass);
}

TEST_F(RendererInstancesTest, description_padding_never_reaches_the_record) {
    MaterialHandle m = material("inst_rock", 0);
    u64 sub = box(-1, 1);
    RendererSubmeshInstanceDesc d;
    // Filling the whole struct with a non-zero byte dirties the padding too, which
    // value-initialisation could have zeroed. Each field the renderer reads then has to be
    // assigned, or it would carry 0xCD bytes.
    memset(&d, 0xCD, sizeof d);
    d.submesh = sub;
    d.material = m;
    d.transform = {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    d.cast_shadows = d.static_shadow = 0;
    d.palette_offset = 0;
    d.sort_order = 3;
    d.view_mask = 0;
    d.shared_transform = nullptr;
    d.palette_bones = 0;
    u64 h = renderer_instantiate(r, &d);
    // A view mask of 0 in the description is stored as 1, so an instance that names no view still
    // belongs to the first one.
    EXPECT_EQ(renderer_get_submesh_instance(r, h)->view_mask, 1u);
    EXPECT_EQ(renderer_submesh_instance_bones(r, h)->sort_order, 3);
    EXPECT_EQ(renderer_submesh_instance_bones(r, h)->palette_offset, RENDERER_NO_PALETTE);
}

TEST_F(RendererInstancesTest, owned_palettes_start_as_identity_take_their_bones_to_the_gpu_and_are_freed) {
    MaterialHandle m = material("inst_rock", 0);
    u64 sub = box(-1, 1);
    // Only the low half of the report is kept; the same half is compared at the end, so a palette
    // that was not given back would show as a difference.
    u64 free_before = oa_storage_report(&r->model_instances->cpu_palettes) & 0xFFFFFFFFu;
    u64 a = place_skinned(sub, m, 3), b = place_skinned(sub, m, 2);
    const RendererInstanceBones* ba = renderer_submesh_instance_bones(r, a);
    const RendererInstanceBones* bb = renderer_submesh_instance_bones(r, b);
    ASSERT_EQ(ba->palette_bones, 3u);
    ASSERT_EQ(bb->palette_bones, 2u);
    ASSERT_NE(ba->palette_offset, RENDERER_NO_PALETTE);
    EXPECT_NE(ba->palette_offset, 0u);  // bone 0 is the shared identity
    // Two ranges are disjoint when one ends at or before the start of the other. Either order is
    // accepted, so the test does not depend on how the allocator places them.
    EXPECT_TRUE(ba->palette_offset + 3 <= bb->palette_offset || bb->palette_offset + 2 <= ba->palette_offset);
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(a))[3], ba->palette_offset);
    const f32* cpu = (const f32*)gpu_stream_buffer_ptr(r->transforms);
    const std::vector<f32> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 i = 0; i < 3; i++) {
        // A bone is 12 floats, three rows of four, and palette offsets count bones: bone 2 of a
        // palette at offset 4 starts at float (4 + 2) * 12 = 72.
        const f32* bone = cpu + (u64)(ba->palette_offset + i) * 12;
        EXPECT_EQ(std::vector<f32>(bone, bone + 12), identity) << "bone " << i;
    }

    renderer_test_gpu_frame(r);  // the identity bones go up with this frame
    std::vector<f32> bones(36);
    // Values run from -3.0 to 5.75 in quarter steps, which floats hold exactly, so the read-back
    // can be compared for equality. They all differ, so a shifted or swapped bone would show.
    for (u32 i = 0; i < 36; i++) bones[i] = (f32)i * 0.25f - 3.0f;
    renderer_submesh_instance_set_bones(r, a, bones.data(), 3);
    renderer_test_gpu_frame(r);
    EXPECT_EQ(pool_read_back<f32>(renderer_bone_buffer(r), ba->palette_offset * 12, 36), bones);

    // A borrower points at the owner's bones and frees nothing.
    u64 borrower = place_skinned(sub, m, 0, ba->palette_offset);
    EXPECT_EQ(renderer_submesh_instance_bones(r, borrower)->palette_bones, 0u);
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(borrower))[3], ba->palette_offset);
    // The borrower goes first, while the owner still holds the palette. If it released the bones
    // as well, the final comparison of the report would be at risk.
    renderer_destroy_submesh_instance(r, borrower);
    renderer_destroy_submesh_instance(r, a);
    renderer_destroy_submesh_instance(r, b);
    EXPECT_EQ(oa_storage_report(&r->model_instances->cpu_palettes) & 0xFFFFFFFFu, free_before);
}

TEST_F(RendererInstancesTest, instances_follow_their_material_through_copy_on_write_and_interning) {
    MaterialHandle m = material("inst_rock", 0);
    MaterialHandle twin = renderer_clone_material(r, m);  // shares m's record
    u64 sub = box(-1, 1);
    u64 a = place(sub, twin, 0, 0, -5), b = place(sub, m, 2, 0, -5);
    const u32 shared_offset = renderer_get_material(r, m)->buffer_view.offset;
    ASSERT_EQ(renderer_instance_draw_record(r, handle_slot(a))[2], shared_offset);
    // Same submesh and same material record give the same draw template, even though the two
    // handles differ.
    EXPECT_EQ(renderer_get_submesh_instance(r, a)->draw_template, renderer_get_submesh_instance(r, b)->draw_template);

    // A change to the twin copies its record: only the twin's instance moves to the copy.
    const f32 red[4] = {1, 0, 0, 1};
    material_set_vec4(r, twin, "color", red);
    const u32 copy_offset = renderer_get_material(r, twin)->buffer_view.offset;
    ASSERT_NE(copy_offset, shared_offset);
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(a))[2], copy_offset);
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(b))[2], shared_offset);
    EXPECT_NE(renderer_get_submesh_instance(r, a)->draw_template, renderer_get_submesh_instance(r, b)->draw_template);
    const DrawTemplate* t = renderer_draw_template(r, renderer_get_submesh_instance(r, a)->draw_template);
    ASSERT_NE(t, nullptr);
    // A box is 12 triangles, so the template bound to the copied record still covers all 36
    // indices of the submesh.
    EXPECT_EQ(t->index_count, 36u);

    // Set back to m's colour, the twin is interned onto m's record again once the change settles.
    const f32* original = (const f32*)gpu_staged_buffer_ptr(&r->materials->data) + shared_offset;
    // Copied out before the setter runs, so its input does not point into the material data it may
    // write to.
    const f32 back[4] = {original[0], original[1], original[2], original[3]};
    material_set_vec4(r, twin, "color", back);
    // Interning waits for a change to settle, so the step is run several times and not expected to
    // merge the records on the first call.
    for (u32 i = 0; i < 3; i++) renderer_material_frame_intern(r);
    // The getter returns the same pointer for both handles, which shows that they share one record
    // again and not merely equal values.
    EXPECT_EQ(renderer_get_material(r, twin), renderer_get_material(r, m));
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(a))[2], shared_offset);
    EXPECT_EQ(renderer_get_submesh_instance(r, a)->draw_template, renderer_get_submesh_instance(r, b)->draw_template);
}

// A quality level with a pipeline of its own reaches the instances already drawing the material:
// the frame's quality step moves the material and rebinds its instances to a draw template of
// the level's pipeline.
TEST_F(RendererInstancesTest, a_quality_change_rebinds_the_instances_to_the_levels_pipeline) {
    MaterialHandle m = material("inst_full", 0);
    MaterialHandle low = material("inst_low", 0);
    const u32 full_index = renderer_get_material(r, m)->pipeline_index;
    const u32 low_index = renderer_get_material(r, low)->pipeline_index;
    ASSERT_NE(full_index, low_index);
    // The low pipeline has to be compiled before the switch; otherwise the result after a single
    // frame would depend on compile timing.
    ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, low_index)->pipeline));
    material_make_unique(r, m)->quality_pipeline[RENDERER_QUALITY_LOW] = low_index;
    u64 a = place(box(-1, 1), m, 0, 0, -5);
    // Looks the template up again on each call, because the rebind changes the instance's template
    // index. Without a template it returns a value matching neither pipeline, so the check fails
    // instead of dereferencing null.
    auto drawn_with = [&] {
        const DrawTemplate* t = renderer_draw_template(r, renderer_get_submesh_instance(r, a)->draw_template);
        return t ? t->pipeline_index : MATERIAL_PIPELINE_NONE;
    };
    run_frames(1);
    EXPECT_EQ(drawn_with(), full_index);
    // The request is only recorded here; the next frame applies it, which is why a frame runs
    // before the checks.
    renderer_quality_set_by_app(r, RENDERER_QUALITY_LOW, renderer_quality_upscale(RENDERER_QUALITY_LOW));
    run_frames(1);
    EXPECT_EQ(r->applied_quality, (u32)RENDERER_QUALITY_LOW);
    EXPECT_EQ(renderer_get_material(r, m)->pipeline_index, low_index);
    EXPECT_EQ(drawn_with(), low_index);
}

// A level whose pipeline failed: the quality still commits, and the material keeps drawing with
// the pipeline it had (neither switched to the failed one nor held back a frame at a time).
TEST_F(RendererInstancesTest, a_quality_level_whose_pipeline_failed_keeps_the_drawn_pipeline) {
    MaterialHandle m = material("inst_full", 0);
    MaterialHandle low = material("inst_low", 0);
    const u32 full_index = renderer_get_material(r, m)->pipeline_index;
    const u32 low_index = renderer_get_material(r, low)->pipeline_index;
    ASSERT_NE(full_index, low_index);
    auto* failed = (RendererPipelineEntry*)renderer_pipeline_entry(r, low_index);
    // Waits for the compile to finish first, so that destroying the pipeline does not meet one
    // still being built.
    ASSERT_TRUE(renderer_test_wait_ready(failed->pipeline));
    // What a compile the device refused leaves: an entry whose pipeline the GPU layer does not have.
    gpu_destroy_pipeline(failed->pipeline);
    failed->pipeline = 0;
    ASSERT_EQ(gpu_pipeline_status(failed->pipeline), (u32)GPU_PIPELINE_FAILED);
    material_make_unique(r, m)->quality_pipeline[RENDERER_QUALITY_LOW] = low_index;
    u64 a = place(box(-1, 1), m, 0, 0, -5);
    run_frames(1);
    renderer_quality_set_by_app(r, RENDERER_QUALITY_LOW, renderer_quality_upscale(RENDERER_QUALITY_LOW));
    // The second frame shows that the outcome is stable: the quality stays committed and the
    // material does not go over to the failed pipeline a frame late.
    run_frames(2);
    EXPECT_EQ(r->applied_quality, (u32)RENDERER_QUALITY_LOW);
    EXPECT_EQ(renderer_get_material(r, m)->pipeline_index, full_index);
    const DrawTemplate* t = renderer_draw_template(r, renderer_get_submesh_instance(r, a)->draw_template);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pipeline_index, full_index);
}

using RendererInstancesDeathTest = RendererInstancesTest;

TEST_F(RendererInstancesDeathTest, palettes_owned_and_borrowed_at_once_overflowing_or_written_by_a_borrower_assert) {
    // The threadsafe style runs the test again from its start in a new process for each death
    // check, instead of continuing in a fork of this one, where other threads would be gone but
    // their locks might still be held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MaterialHandle m = material("inst_rock", 0);
    u64 sub = box(-1, 1);
    u64 owner = place_skinned(sub, m, 4);
    u32 offset = renderer_submesh_instance_bones(r, owner)->palette_offset;
    u64 borrower = place_skinned(sub, m, 0, offset);
    const f32 bone[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_DEATH(renderer_submesh_instance_set_bones(r, borrower, bone, 1),
                 "set_bones: palette is borrowed; write it on its owner");
    EXPECT_DEATH(place_skinned(sub, m, 2, offset),
                 "instantiate: an instance owns its palette or borrows one, not both");
    // The message is matched as a regular expression, hence the escaped parentheses. One bone more
    // than the whole capacity cannot fit, whatever is already allocated.
    EXPECT_DEATH(place_skinned(sub, m, r->desc.max_bones + 1), "renderer: bone palette overflow \\(bump max_bones\\)");
    u64 plain = place(sub, m, 0, 0, -5);
    // Runs in the test process itself, so an assert here would end the test: writing bones to an
    // instance without a palette has to be a quiet no-op, unlike writing to a borrowed one.
    renderer_submesh_instance_set_bones(r, plain, bone, 1);  // no palette: nothing
}

TEST_F(RendererInstancesTest, instances_follow_their_submesh_when_a_joint_update_moves_its_vertices) {
    MaterialHandle m = material("inst_rock", 0);
    const f32 pos[9] = {0, 0, -5, 1, 0, -5, 0, 1, -5}, nrm[9] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    const f32 weights[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    // Four joints per vertex, each with its full weight on the first. Values 0 to 11 fit in 8 bits
    // and match the 12-bone palette given to the instance below.
    u16 joints[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const u16 idx[3] = {0, 1, 2};
    SubMeshDesc d = {};
    d.vertex_count = 3;
    d.index_count = 3;
    d.indices = idx;
    d.positions = pos;
    d.normals = nrm;
    d.joint_indices = joints;
    d.joint_weights = weights;
    u64 sub = renderer_upload_submesh(r, &d);
    u64 a = place_skinned(sub, m, 12), b = place(box(-1, 1), m, 0, 0, -5);
    // Taken before the update as a baseline: b uses another submesh, so its record must not change
    // when this one's vertices move.
    const u32 b_first = renderer_instance_draw_record(r, handle_slot(b))[0];
    renderer_submesh_instance_set_user_value(r, a, 7);
    joints[11] = 300;  // promotes the submesh to 16-bit joints: new storage, a longer stride
    renderer_submesh_update_joints(r, sub, &d);
    // Read after the update, so the instance's words are compared with the submesh's new place,
    // stride and layout and not with the old ones.
    RendererSubmeshInfo info;
    renderer_submesh_info(r, sub, &info);
    const u32* record = renderer_instance_draw_record(r, handle_slot(a));
    EXPECT_EQ(record[0], info.first_vertex_word);
    EXPECT_EQ(record[1], info.vertex_stride);
    // Layout flags share word 14 with the user value, so the refresh has to replace the low byte
    // and keep the top one; rewriting the whole word would lose the 7.
    EXPECT_EQ(record[14] & 0xFFu, info.layout_flags);
    EXPECT_EQ(record[14] >> 24, 7u) << "the user value stays";
    EXPECT_EQ(renderer_instance_draw_record(r, handle_slot(b))[0], b_first) << "other submeshes' instances stay";
}
