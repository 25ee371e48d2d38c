// Materials on a device: sharing by content, copy on write, the two clones, release, the content
// map against a brute-force model, and the setters' words, colours and binding ids.
#include <math.h>

#include <map>
#include <random>
#include <set>

#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"

namespace {

// Drives the material functions through handles and inspects the records behind them. A handle
// leads to a slot and the slot to a record, which several slots may share; the fixture's helpers
// expose each step of that path. Setters write to a record, the per-frame intern pass folds equal
// records that have been left alone, and a later write splits them again. The two feature tests
// also create default textures, which they destroy themselves before the fixture tears the device
// down. The map test bypasses handles and works on stand-alone records.
struct MaterialTest : GpuValidatedDeviceTest {
    RendererState r;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        // The state comes first because the material storage is set up inside it; TearDown undoes
        // the two in reverse, with the device last.
        renderer_state_init(&r, QV_MB(16));
        renderer_materials_init(&r, 64, 1024, 4096);
    }
    void TearDown() override {
        renderer_materials_release(&r);
        renderer_state_release(&r);
        GpuValidatedDeviceTest::TearDown();
    }
    // Calls with the same name start from equal descriptions, which is what lets the tests get two
    // handles whose records can later be folded into one.
    MaterialHandle make(const char* name = "lit") {
        MaterialDesc d = test_lit_material_desc(name);
        return renderer_material_create_record(&r, &d, 0, MATERIAL_PIPELINE_NONE, 0);
    }
    // Look the record up again after a write or an intern pass rather than keeping the pointer,
    // since either can move the handle to another record. A released handle gives null.
    const RendererMaterial* rec(MaterialHandle h) { return renderer_get_material(&r, h); }
    // Lives in the fixture because the feature's destroy callback captures nothing and reaches the
    // test only through its user pointer.
    MaterialHandle removed_output_material = 0;
    // Equal results mean that two handles share a record. The slot is dereferenced unchecked, so
    // the handle must be live.
    u64 record_of(MaterialHandle h) { return renderer_material_slot(&r, h)->material; }
    // Reads one 32-bit word of the packed data as a float, copying the bits instead of casting the
    // pointer. The index counts words, so 4 is the scale of the shared description.
    f32 word_f(MaterialHandle h, u32 w) {
        f32 f;
        memcpy(&f, renderer_material_words(&r, rec(h)) + w, 4);
        return f;
    }
};

TEST_F(MaterialTest, equal_content_shares_one_record_and_a_write_copies_it_first) {
    MaterialHandle a = make(), b = make();
    material_set_float(&r, a, "scale", 2.0f);
    material_set_float(&r, b, "scale", 2.0f);
    EXPECT_NE(record_of(a), record_of(b));
    renderer_material_frame_intern(&r);  // written during the frame that just ended: both stay listed
    EXPECT_NE(record_of(a), record_of(b));
    // Neither material was written since the previous pass, so this one may fold them.
    renderer_material_frame_intern(&r);
    ASSERT_EQ(record_of(a), record_of(b));
    EXPECT_EQ(rec(a)->share_count, 2u);
    EXPECT_EQ(renderer_material_record_count(&r), 1u);

    material_set_float(&r, a, "scale", 3.0f);  // copy on write: b keeps its value
    EXPECT_NE(record_of(a), record_of(b));
    EXPECT_EQ(rec(a)->share_count, 1u);
    EXPECT_EQ(rec(b)->share_count, 1u);
    EXPECT_EQ(word_f(a, 4), 3.0f);
    EXPECT_EQ(word_f(b, 4), 2.0f);
    // The copy needs its own range in the buffer as well; with a shared offset, the write to a
    // would show up in b.
    EXPECT_NE(rec(a)->buffer_view.offset, rec(b)->buffer_view.offset);

    // Setting the value already held changes nothing, not even the modified frame.
    u32 frame = renderer_material_slot(&r, b)->modified_frame;
    renderer_material_frame_intern(&r);
    material_set_float(&r, b, "scale", 2.0f);
    EXPECT_EQ(renderer_material_slot(&r, b)->modified_frame, frame);
}

TEST_F(MaterialTest, slot_lookup_refuses_zero_stale_and_out_of_range_handles) {
    MaterialHandle a = make();
    ASSERT_NE(renderer_material_slot(&r, a), nullptr);
    EXPECT_EQ(renderer_material_slot(&r, 0), nullptr);
    // The upper 32 bits are kept from a live handle, so the index alone is wrong here.
    EXPECT_EQ(renderer_material_slot(&r, (a & 0xFFFFFFFF00000000ull) | 0xFFFFu), nullptr);  // index past the slots
    renderer_release_material(&r, a);
    MaterialHandle b = make();  // reuses the slot under a new generation
    // The low 32 bits are the slot index. Their equality confirms that the slot was reused, so the
    // next lines really test an old generation against an occupied slot.
    EXPECT_EQ((u32)b, (u32)a);
    EXPECT_EQ(renderer_material_slot(&r, a), nullptr);
    EXPECT_EQ(renderer_get_material(&r, a), nullptr);
    EXPECT_NE(renderer_material_slot(&r, b), nullptr);
}

TEST_F(MaterialTest, a_material_written_every_frame_is_never_interned) {
    MaterialHandle a = make(), b = make();
    // The write at f = 0 stores the 0 that scale already holds, so the first pass rests on the
    // material being new; from f = 1 on, each write changes the value.
    for (int f = 0; f < 6; f++) {
        material_set_float(&r, a, "scale", (f32)f);
        renderer_material_frame_intern(&r);
        EXPECT_FALSE(rec(a)->in_map) << f;
    }
    // The control: b was left alone after creation, so the same passes did intern it.
    EXPECT_TRUE(rec(b)->in_map);
    // MATERIAL_NONE here would mean that a had dropped off the modified list, and later passes
    // would no longer consider it.
    EXPECT_NE(renderer_material_slot(&r, a)->modified_index, MATERIAL_NONE);
}

TEST_F(MaterialTest, handle_clone_shares_the_record_and_record_clone_copies_it) {
    MaterialHandle a = make();
    material_set_float(&r, a, "scale", 5.0f);
    MaterialHandle c = renderer_clone_material(&r, a);
    EXPECT_EQ(record_of(c), record_of(a));
    EXPECT_EQ(rec(a)->share_count, 2u);
    // References are counted per handle and shares per record: the clone starts with one reference
    // of its own although the record now has two sharers.
    EXPECT_EQ(renderer_material_slot(&r, c)->refs, 1u);
    EXPECT_EQ(renderer_material_slot(&r, c)->is_clone, 1u);

    // Works on record ids and creates no handle, so the copy has to be given back with the record
    // release below, not with the handle release.
    u64 copy = renderer_material_clone(&r, record_of(a));
    ASSERT_NE(copy, 0u);
    EXPECT_NE(copy, record_of(a));
    // Two handles share one record, and the copy is the second.
    EXPECT_EQ(renderer_material_record_count(&r), 2u);
    EXPECT_EQ(rec(a)->share_count, 2u);  // the source is left as it was
    renderer_material_release_record(&r, copy);
    EXPECT_EQ(renderer_material_record_count(&r), 1u);

    renderer_release_material(&r, c);
    EXPECT_EQ(rec(a)->share_count, 1u);
    // Sets the count directly to stand for a second owner. The first release then only lowers it,
    // and the second frees the slot and the record.
    renderer_material_slot(&r, a)->refs = 2;
    renderer_release_material(&r, a);
    EXPECT_NE(rec(a), nullptr);
    renderer_release_material(&r, a);
    EXPECT_EQ(rec(a), nullptr);
    EXPECT_EQ(renderer_material_record_count(&r), 0u);
    EXPECT_EQ(renderer_material_handle_count(&r), 0u);
}

TEST_F(MaterialTest, colours_convert_from_srgb_by_the_piecewise_curve) {
    // The inputs sit on both sides of the switch at 0.04045, where a wrong comparison or a wrong
    // constant would show.
    struct Case {
        f32 c;
        const char* what;
    } cases[] = {{0.0f, "zero"}, {0.04045f, "linear segment end"}, {0.0405f, "curve start"},
                 {0.5f, "mid grey"}, {1.0f, "one stays one"}};
    MaterialHandle a = make();
    for (const Case& k : cases) {
        // At 0.04045 the straight part gives 0.04045 / 12.92, about 0.00313, and the curve joins
        // it there almost without a step. Mid grey, 0.5, gives (0.555 / 1.055) to the power 2.4,
        // about 0.214.
        f32 expected = k.c <= 0.04045f ? k.c / 12.92f : powf((k.c + 0.055f) / 1.055f, 2.4f);
        material_set_color(&r, a, "color", {k.c, k.c, k.c, 0.5f});
        EXPECT_NEAR(word_f(a, 0), expected, 1e-6f) << k.what;
        EXPECT_EQ(word_f(a, 3), 0.5f) << k.what;  // alpha is never converted
        // The property keeps the colour as it was set; only the packed words are converted.
        // Reading the property back therefore gives the sRGB input.
        EXPECT_EQ(rec(a)->mat.properties[0].value.c4.r, k.c) << k.what;
    }
    // The last row leaves the colour at one, which must come out exactly, without the tolerance
    // used above.
    EXPECT_EQ(word_f(a, 0), 1.0f);
}

TEST_F(MaterialTest, binding_id_changes_only_for_texture_sampler_and_buffer_writes) {
    MaterialHandle a = make();
    u64 id = rec(a)->binding_id;
    material_set_float(&r, a, "scale", 1.5f);
    material_set_color(&r, a, "color", {0.2f, 0.3f, 0.4f, 1.0f});
    material_set_uint(&r, a, "mode", 7);
    EXPECT_EQ(rec(a)->binding_id, id);
    material_set_sampler(&r, a, MATERIAL_SAMPLER_NEAREST_CLAMP);
    EXPECT_NE(rec(a)->binding_id, id);
    // Word 5 is the albedo texture's word, and the sampler sits in its top two bits, so a sampler
    // change rewrites that word too.
    EXPECT_EQ(renderer_material_words(&r, rec(a))[5] >> 30, (u32)MATERIAL_SAMPLER_NEAREST_CLAMP);
    id = rec(a)->binding_id;
    material_set_texture(&r, a, "albedo", 0);  // the default (none before defaults exist) to none: kind and default mix in
    // Compares with an id computed afresh from the record, which shows that the stored one was
    // brought up to date by the write.
    EXPECT_EQ(rec(a)->binding_id, material_binding_id(rec(a)));
    TestLogCapture log;
    // Two bits hold 0 to 3, so a 4 could not be packed into the texture word.
    material_set_sampler(&r, a, 4);
    EXPECT_EQ(log.last(), "material_set_sampler: 4 is not a MaterialSampler");
}

TEST_F(MaterialTest, a_vector_on_a_one_word_property_is_refused) {
    MaterialHandle a = make();
    f32 v[4] = {1, 2, 3, 4};
    TestLogCapture log;
    // Four words starting at word 4 would cover 4 to 7 and overwrite both the albedo and the mode.
    material_set_vec4(&r, a, "scale", v);
    EXPECT_EQ(log.last(), "material_set_vec4: property 'scale' holds 1 words, 4 written; refused");
    EXPECT_EQ(renderer_material_words(&r, rec(a))[5] != 2, true);  // the texture word after it is untouched
    EXPECT_EQ(word_f(a, 4), 0.0f);
    // A wrong type ends the process, whereas the wrong size above is only logged and refused. The
    // call runs in a child process, so this test carries on.
    EXPECT_DEATH(material_set_float(&r, a, "mode", 1.0f), "material_set_float called on uint property 'mode'");
}

TEST_F(MaterialTest, property_names_are_copied_out_of_the_description) {
    char name[16] = "color";
    MaterialDesc d = {};
    d.pipeline.name = "copied";
    d.material_data_size = 4;
    d.property_count = 1;
    d.properties[0] = {name, MAT_PROP_COLOR4, 0, 0, 0, 0, 0, 0, 0};
    MaterialHandle a = renderer_material_create_record(&r, &d, 0, MATERIAL_PIPELINE_NONE, 0);
    // Fills 15 characters and leaves the final zero, so a record that had kept the pointer would
    // read a valid string of x's and fail the comparison instead of running off the end.
    memset(name, 'x', sizeof name - 1);
    EXPECT_STREQ(rec(a)->mat.properties[0].name, "color");
}

// Backward-shift deletion keeps every entry of a probe run findable: random inserts and removals
// with crowded hashes against a plain multimap.
TEST_F(MaterialTest, content_map_removal_keeps_every_probe_run_findable) {
    RendererMaterials* m = r.materials;
    // Static storage starts zeroed, so all 96 records begin outside the map. They belong to no
    // handle; the test uses them only to exercise insertion and removal.
    static RendererMaterial fake[96];
    std::map<u32, u32> model;  // index -> hash
    // A fixed seed repeats the same sequence, so a reported step can be reached again.
    std::mt19937 rng(83);
    for (int step = 0; step < 4000; step++) {
        u32 i = rng() % 96;
        if (!fake[i].in_map) {
            // The multiples of a quarter of the capacity wrap onto four places, so up to 96
            // entries compete for at most 12 home slots. With a capacity of 256, hashes 66 and 322
            // differ, yet both start at slot 66.
            u32 hash = (rng() % 8) * (m->map_capacity / 4) + rng() % 3;  // many share a home slot
            renderer_material_map_insert(&r, i, &fake[i], hash);
            model[i] = hash;
        } else {
            renderer_material_unmap(&r, i, &fake[i]);
            model.erase(i);
        }
        ASSERT_EQ(m->map_count, model.size());
        // Masking stands in for a remainder, which requires the capacity to be a power of two.
        u32 mask = m->map_capacity - 1;
        for (auto [index, hash] : model) {
            bool found = false;
            // Walks as a lookup would, from the home slot to the first empty one. A removal that
            // left a hole inside a run would hide the entries behind it, and this loop would miss
            // them. It needs at least one empty slot to end.
            for (u32 s = hash & mask; m->map[s].index != MATERIAL_NONE; s = (s + 1) & mask)
                if (m->map[s].index == index && m->map[s].hash == hash) found = true;
            ASSERT_TRUE(found) << "step " << step << " index " << index;
        }
    }
}

}  // namespace

namespace {

// A feature's output reaches the texture properties of its name and kind: the output's default
// while nothing is bound, the bound texture on a rebind, the property's own default when the
// output goes; another kind of the same name is left alone, and a rebound interned material is
// found under its new content.
TEST_F(MaterialTest, feature_outputs_bind_the_texture_properties_of_their_name_and_kind) {
    renderer_make_default_textures(&r);
    const u8 px[4] = {10, 20, 30, 255};
    GpuTexture ao = gpu_make_texture_rgba8(1, 1, px, 0);
    ASSERT_NE(ao, 0u);
    RendererFeatureDesc fd = {};
    fd.name = "ao";
    // Asks for default 3 while the property's own default is white, so the checks can tell which
    // of the two was applied.
    fd.outputs[0] = {"albedo", MAT_TEXTURE_2D, 3};
    renderer_add_feature(&r, &fd);
    const u32 hash = fnv1a32_cstr("albedo");
    auto albedo = [&](MaterialHandle h) { return rec(h)->mat.properties[2].value.tex.texture; };

    MaterialHandle a = make("with_output");
    EXPECT_EQ(albedo(a), renderer_default_texture(&r, MAT_TEXTURE_2D, 3));  // the output's default
    MaterialDesc other = test_lit_material_desc("array_albedo");
    // The name stays "albedo" and only the kind differs, so matching by name alone would wrongly
    // rebind this material.
    other.properties[2].texture_kind = MAT_TEXTURE_2D_ARRAY;
    MaterialHandle b = renderer_material_create_record(&r, &other, 0, MATERIAL_PIPELINE_NONE, 0);
    GpuTexture b_before = albedo(b);

    // Interned directly, without waiting for frame passes, because the rebind has to be tried on a
    // material that is already in the map.
    renderer_material_intern(&r, a);
    ASSERT_TRUE(rec(a)->in_map);
    u64 id = rec(a)->binding_id;
    renderer_rebind_feature_output(&r, hash, MAT_TEXTURE_2D, ao);
    EXPECT_EQ(albedo(a), ao);
    EXPECT_NE(rec(a)->binding_id, id);
    EXPECT_TRUE(rec(a)->in_map);
    // The texture is part of the content, so the rebind must file the material under a new hash;
    // under the old one, a search for its present content would miss it.
    EXPECT_EQ(rec(a)->content_hash, renderer_material_content_hash(&r, rec(a)));
    EXPECT_EQ(albedo(b), b_before);  // another kind

    renderer_rebind_feature_output(&r, hash, MAT_TEXTURE_2D, 0);  // the output went
    // With the output gone, the fallback is the property's own white, not the default 3 the
    // feature had asked for.
    EXPECT_EQ(albedo(a), renderer_default_texture(&r, MAT_TEXTURE_2D, TEX_DEFAULT_WHITE));

    // The materials go before the textures they refer to. The default textures were made by this
    // test, so it destroys them as well.
    renderer_release_material(&r, a);
    renderer_release_material(&r, b);
    gpu_destroy_texture(ao);
    for (GpuTexture t : r.default_textures) gpu_destroy_texture(t);
    for (GpuTexture t : r.default_array_textures) gpu_destroy_texture(t);
    for (GpuTexture t : r.default_3d_textures) gpu_destroy_texture(t);
}

// Removing a feature whose output a material samples gives the material its own default back
// before the feature frees the texture: the material never keeps a handle to a destroyed texture.
TEST_F(MaterialTest, a_removed_feature_output_leaves_its_materials_on_their_default) {
    renderer_make_default_textures(&r);
    // Static, like the observed handle below, because a lambda without captures can use static
    // locals but not ordinary ones.
    static GpuTexture removed_output_texture;
    const u8 px[4] = {10, 20, 30, 255};
    removed_output_texture = gpu_make_texture_rgba8(1, 1, px, 0);
    ASSERT_NE(removed_output_texture, 0u);
    static GpuTexture removed_output_seen_at_destroy;
    // A static keeps its value if the test is repeated in one process, so it is cleared on each
    // run. Zero also makes a destroy that was never called fail the later comparison.
    removed_output_seen_at_destroy = 0;
    MaterialHandle a = make("with_removed_output");
    auto albedo = [&](MaterialHandle h) { return rec(h)->mat.properties[2].value.tex.texture; };
    RendererFeatureDesc fd = {};
    fd.name = "removed_output";
    fd.outputs[0] = {"albedo", MAT_TEXTURE_2D, 3};
    fd.user = this;
    // Records what the material holds before freeing the texture; that order lets the test see the
    // state at the moment destroy is entered.
    fd.destroy = [](RendererState* rs, void* user) {
        auto* t = (MaterialTest*)user;
        removed_output_seen_at_destroy =
            renderer_get_material(rs, t->removed_output_material)->mat.properties[2].value.tex.texture;
        gpu_destroy_texture(removed_output_texture);
    };
    u32 h = renderer_add_feature(&r, &fd);
    ASSERT_NE(h, 0u);
    // Must be set before the feature is removed, since the callback looks the material up through
    // it.
    removed_output_material = a;
    renderer_feature_publish(&r, h, "albedo", removed_output_texture);
    renderer_feature_slot(&r, h)->active = 1;
    renderer_bind_feature_outputs(&r, r.default_textures);
    // Fatal because the material was made before the feature and began on its own default. If the
    // output had never been bound, the checks after the removal would pass without testing
    // anything.
    ASSERT_EQ(albedo(a), removed_output_texture);

    // Runs the destroy callback before it returns, so the recorded texture can be read straight
    // afterwards.
    renderer_remove_feature(&r, h);
    const GpuTexture own_default = renderer_default_texture(&r, MAT_TEXTURE_2D, TEX_DEFAULT_WHITE);
    EXPECT_EQ(removed_output_seen_at_destroy, own_default) << "unbound before the feature's destroy";
    EXPECT_EQ(albedo(a), own_default);

    renderer_release_material(&r, a);
    for (GpuTexture t : r.default_textures) gpu_destroy_texture(t);
    for (GpuTexture t : r.default_array_textures) gpu_destroy_texture(t);
    for (GpuTexture t : r.default_3d_textures) gpu_destroy_texture(t);
}

}  // namespace
