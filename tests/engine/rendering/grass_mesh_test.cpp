// Grass kinds on the CPU: blade-kind defaults and candidate capacities, geometry and billboard
// kinds, the kind array's fixed capacity, vertex, instance and blade packing (NaN-safe), the
// texture binding hash, and cooked grass types, each bad one dropped with one ERROR line.
#include <math.h>
#include <string.h>

#include "engine/assets/asset_terrain.h"
#include "grass_test_util.h"
#include "lib/checksum.h"
#include "material_blob_test_util.h"
#include "support/test_log_capture.h"

namespace {

using grass_test::System;

// A zero-filled desc stands for "use the defaults", so this pins each default exactly. A changed
// default shows up here first.
TEST(GrassMesh, zero_blade_kind_takes_the_defaults) {
    System t;
    GrassFieldDesc fd = {};
    u32 f = grass_field_create(t.s, &fd);
    GrassBladeKindDesc d = {};
    u32 k = grass_add_blade_kind(t.s, f, &d);
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(grass_field_kind_count(t.s, f), 1u);
    const GrassKind* kind = grass_field_kind(t.s, f, k);
    EXPECT_EQ(kind->blade, 1u);
    EXPECT_EQ(kind->index_count, 15u);
    // Order matches got below entry for entry, so a field must be added or moved in both arrays at
    // once. The wind direction is stored at unit length: 0.943858 squared plus 0.33035 squared is
    // about 1.
    const f32 want[] = {0.4f,  0.75f, 0.02f, 0.045f, 0.05f, 0.3f,  0.943858f, 0,    0.33035f,
                        0.18f, 4.0f,  0.1f,  0.22f,  0.05f, 0.55f, 0.78f,     0.3f, 0.35f};
    const f32 got[] = {kind->blade_height_min, kind->blade_height_max, kind->blade_width_min,   kind->blade_width_max,
                       kind->blade_bend_min,   kind->blade_bend_max,   kind->wind_dir[0],       kind->wind_dir[1],
                       kind->wind_dir[2],      kind->wind_strength,    kind->wind_scroll_speed, kind->root_color[0],
                       kind->root_color[1],    kind->root_color[2],    kind->tip_color[0],      kind->tip_color[1],
                       kind->tip_color[2],     kind->translucency};
    // Exact comparison is meant: the defaults must arrive as the same float constants. The printed
    // index says which pair of entries differs.
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) EXPECT_EQ(got[i], want[i]) << "field " << i;
    // The product is 230400, well under the 2097152 cap checked in the next test, so this value
    // shows the uncapped size.
    EXPECT_EQ(kind->candidate_capacity, 900u * 256u);
}

TEST(GrassMesh, candidate_capacities_are_capped) {
    System t;
    GrassFieldDesc fd = {};
    // At 4096 blades a tile the blade cap of 2097152 is met at 512 tiles, so the capacity below is
    // the cap and not a product.
    fd.rings[0].max_blades_per_tile = 4096;
    u32 f = grass_field_create(t.s, &fd);
    GrassBladeKindDesc d = {};
    EXPECT_EQ(grass_field_kind(t.s, f, grass_add_blade_kind(t.s, f, &d))->candidate_capacity, 2097152u);
    // Tiles of more lattice cells than their budget hold one blade per cell: 1024 for 32 x 32.
    GrassFieldDesc wide = {};
    wide.rings[0] = {32.0f, 0.0f, 64.0f, 256, 0, 0};
    u32 w = grass_field_create(t.s, &wide);
    // The tile count is taken from the field itself, so only the factor per tile is pinned: 1024
    // cells rather than the budget of 256. The product has to stay below the cap for this to tell
    // the two apart.
    EXPECT_EQ(grass_field_kind(t.s, w, grass_add_blade_kind(t.s, w, &d))->candidate_capacity,
              grass_field_max_selected_tiles(grass_field_get(t.s, w)) * 1024u);
    GrassBillboardKindDesc b = {};
    b.look.albedo_texture_path = "a.qvt";
    // Billboards have a cap of their own, 1048576, half that of blades. At 4096 instances a tile
    // it is met at 256 tiles.
    b.look.instances_per_tile_max = 4096;
    EXPECT_EQ(grass_field_kind(t.s, f, grass_add_billboard_kind(t.s, f, nullptr, &b))->candidate_capacity, 1048576u);
}

// EXPECT_DEATH runs its statement in a child process, so a refused call leaves the fields in this
// process as they were and later steps can go on using them.
TEST(GrassMeshDeathTest, kinds_past_the_capacity_and_broken_geometry_are_refused) {
    System t;
    GrassFieldDesc fd = {};
    u32 f = grass_field_create(t.s, &fd);
    GrassBladeKindDesc d = {};
    // A desc with mesh_kind_capacity left at 0 gives room for eight kinds, and indices are handed
    // out in order from 0. The ninth add has to abort.
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(grass_add_blade_kind(t.s, f, &d), i);
    EXPECT_DEATH(grass_add_blade_kind(t.s, f, &d), "mesh_kind_capacity too small");
    // A field whose kinds outgrow 4096 bytes keeps them in an arena of its own.
    fd.mesh_kind_capacity = 40;
    u32 big = grass_field_create(t.s, &fd);
    grass_add_blade_kind(t.s, big, &d);
    EXPECT_NE(grass_field_get(t.s, big)->kind_arena, nullptr);

    const f32 pos[3] = {}, uv[2] = {};
    // Three zero indices all name vertex 0, so they stay in range for a vertex_count of 1 and the
    // geometry itself gives no reason to refuse.
    const u16 idx[3] = {};
    GrassGeometryKindDesc g = {};
    g.positions = pos;
    g.uvs = uv;
    g.indices = idx;
    // From here each step repairs the previous fault and brings in one new one. The expected
    // message then belongs to a single cause and does not depend on the order of the checks.
    g.vertex_count = 1;
    g.index_count = 3;
    g.look.albedo_texture_path = "a.qvt";
    EXPECT_DEATH(grass_add_geometry_kind(t.s, big, nullptr, &g), "instances_per_tile_max > 0 required");
    g.look.instances_per_tile_max = 4;
    g.look.albedo_texture_path = "";
    EXPECT_DEATH(grass_add_geometry_kind(t.s, big, nullptr, &g), "needs an albedo_texture_path or a material");
    g.look.albedo_texture_path = "a.qvt";
    g.uvs = nullptr;
    EXPECT_DEATH(grass_add_geometry_kind(t.s, big, nullptr, &g), "positions/uvs/indices required");
    g.uvs = uv;
    g.index_count = 0;
    EXPECT_DEATH(grass_add_geometry_kind(t.s, big, nullptr, &g), "non-empty geometry required");
    // The field holds just the one blade kind added above, since the refused adds died in child
    // processes. Index 1 is therefore the first one past the end.
    EXPECT_DEATH(grass_field_kind(t.s, big, 1), "grass kind index out of range");
}

TEST(GrassMesh, billboards_take_their_size_from_the_desc_the_source_or_the_defaults) {
    System t;
    GrassFieldDesc fd = {};
    u32 f = grass_field_create(t.s, &fd);
    // Corners of a box 2 wide in x and 3 high in y, which are the sizes the second case expects.
    GrassSizeSource source = {{-1, 0, -0.5f}, {1, 3, 0.5f}};
    struct Case {
        f32 width, height;
        const GrassSizeSource* source;
        f32 w, y0, h;
    };
    const Case cases[] = {
        {0, 0, nullptr, 0.8f, 0, 1.5f},
        {0, 0, &source, 2, 0, 3},
        {0.5f, 2, &source, 0.5f, 0, 2},
    };
    // Each case adds another kind to the same field. Three fit in the default room for eight, but
    // a longer table would need a larger mesh_kind_capacity.
    for (const Case& c : cases) {
        GrassBillboardKindDesc d = {};
        d.width = c.width;
        d.height = c.height;
        d.size_source = c.source;
        d.look.albedo_texture_path = "a.qvt";
        d.look.instances_per_tile_max = 16;
        const GrassKind* k = grass_field_kind(t.s, f, grass_add_billboard_kind(t.s, f, nullptr, &d));
        EXPECT_FLOAT_EQ(k->pos_extent[0], c.w);
        EXPECT_FLOAT_EQ(k->pos_extent[1], c.h);
        // The billboard is centred on its root in x, so half the width lies on each side: -0.4 for
        // the default width of 0.8.
        EXPECT_FLOAT_EQ(k->pos_min[0], -c.w / 2);
        // Two quads of four vertices and two triangles each give 8 vertices and 12 indices.
        EXPECT_EQ(k->vertex_count, 8u);
        EXPECT_EQ(k->index_count, 12u);
        // The minimum was left at 0 in the desc and becomes a quarter of the maximum: 16 / 4.
        EXPECT_EQ(k->instances_per_tile_min, 4u);
        // The crossed quads reach w / 2 in both x and z, so the farthest corner from the root is a
        // top one. For 0.8 by 1.5 that is sqrt(0.16 + 0.16 + 2.25), about 1.603.
        EXPECT_FLOAT_EQ(k->bound_radius, sqrtf(2 * (c.w / 2) * (c.w / 2) + c.h * c.h));
        // Vertex 2 is the first quad's top right: all x and y bits, z at the middle; uv (1, 0).
        EXPECT_EQ(k->vertices[2] & 0x3FFFFFFFu, 0x3FFu | 0x3FFu << 10 | 512u << 20);
        // The upper 32 bits hold the texture coordinates as two half floats, u in the low 16 bits
        // and v above it. 0x3C00 is 1.0 in u with 0 in v.
        EXPECT_EQ(k->vertices[2] >> 32, 0x3C00u);
    }
}

TEST(GrassMesh, kind_parameters_take_their_defaults_only_where_unset) {
    // The rows below fill this struct by position, inputs first and then expected values, so a new
    // member must be given its place in every row.
    struct Case {
        const char* what;
        f32 alpha, wind;
        f32 root[3], tip[3];
        u32 n, m;
        f32 scale_min, scale_max, max_view, min_view, falloff;
        // Expected.
        f32 e_alpha, e_root0, e_tip2;
        // Zero n becomes 256. Zero m becomes n / 4 in integer division, so 100 gives 25 and 3
        // gives 0, and an m above n is lowered to n.
        u32 e_n, e_m;
        f32 e_scale_min, e_scale_max, e_max_view, e_falloff;
    } cases[] = {
        {"all unset", 0, 0, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1, 1, 256, 64, 0.8f, 1.2f, 1e9f, 1.0f},
        {"negative floats take defaults",
         -1,
         -0.25f,
         {},
         {},
         0,
         0,
         -1,
         -2,
         -3,
         -4,
         -5,  //
         0.5f,
         1,
         1,
         256,
         64,
         0.8f,
         1.2f,
         1e9f,
         1.0f},
        {"n 100, m 0 gives a quarter",
         0.3f,
         0.7f,
         {0.2f, 0, 0},
         {0, 0, 0.4f},
         100,
         0,
         0.5f,
         2,
         50,
         3,
         2,  //
         0.3f,
         0.2f,
         0.4f,
         100,
         25,
         0.5f,
         2,
         50,
         2},
        {"m above n is cut to n", 0, 0, {}, {}, 100, 300, 0, 0, 0, 0, 0, 0.5f, 1, 1, 100, 100, 0.8f, 1.2f, 1e9f, 1},
        {"n 3 gives m 0", 0, 0, {}, {}, 3, 0, 0, 0, 0, 0, 0, 0.5f, 1, 1, 3, 0, 0.8f, 1.2f, 1e9f, 1},
    };
    // The first three floats are the minimum of the density box and the last three its maximum,
    // which the checks on density_min[2] and density_max[0] pin.
    const f32 box[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    // Clump values have no defaults: the -1 must come through unchanged. The first entry lands in
    // clump_scale and the last in clump_scale_var.
    const f32 clump[4] = {-1, 2, 3, 4};
    int material_tag = 0;
    // The address serves only as an identity to compare. Nothing may read through it, since a
    // plain int lies behind it, so grass_kind_init has to store the pointer without looking at the
    // asset.
    const MaterialBlobAsset* material = (const MaterialBlobAsset*)&material_tag;
    for (const Case& c : cases) {
        GrassKind k = {};
        // Set to a non-zero value first, so that the check for 0 below proves grass_kind_init
        // resets the counter.
        k.frame_counter = 9;
        grass_kind_init(&k, material, c.alpha, c.wind, c.root, c.tip, c.n, c.m, c.scale_min, c.scale_max, c.max_view,
                        c.min_view, 77, 2, c.falloff, box, clump);
        EXPECT_EQ(k.alpha_cutoff, c.e_alpha) << c.what;
        EXPECT_EQ(k.wind_response, c.wind) << c.what;  // kept as given, negative too
        EXPECT_EQ(k.root_color[0], c.e_root0) << c.what;
        EXPECT_EQ(k.tip_color[2], c.e_tip2) << c.what;
        EXPECT_EQ(k.instances_per_tile_max, c.e_n) << c.what;
        EXPECT_EQ(k.instances_per_tile_min, c.e_m) << c.what;
        EXPECT_EQ(k.scale_min, c.e_scale_min) << c.what;
        EXPECT_EQ(k.scale_max, c.e_scale_max) << c.what;
        EXPECT_EQ(k.max_view_distance, c.e_max_view) << c.what;
        // Unlike the maximum, the minimum view distance has no default and is stored as given,
        // even the -4 of the second row.
        EXPECT_EQ(k.min_view_distance, c.min_view) << c.what;
        EXPECT_EQ(k.density_falloff_exp, c.e_falloff) << c.what;
        EXPECT_EQ(k.asset_material, material);
        EXPECT_EQ(k.density_map, 77u);
        EXPECT_EQ(k.density_channel, 2u);
        EXPECT_EQ(k.density_min[2], 0.3f);
        EXPECT_EQ(k.density_max[0], 0.4f);
        EXPECT_EQ(k.clump_scale, -1.0f);
        EXPECT_EQ(k.clump_scale_var, 4.0f);
        EXPECT_EQ(k.frame_counter, 0u);
    }
    // A colour with one non-zero channel is kept whole.
    GrassKind k = {};
    const f32 root[3] = {0, 0, 0.5f}, tip[3] = {};
    grass_kind_init(&k, nullptr, 0, 0, root, tip, 0, 0, 0, 0, 0, 0, 0, 0, 0, box, clump);
    EXPECT_EQ(k.root_color[0], 0.0f);
    EXPECT_EQ(k.root_color[2], 0.5f);
    // Only a colour with all three channels at zero counts as unset, and it turns white. The root
    // above keeps its zero red because its blue is 0.5.
    EXPECT_EQ(k.tip_color[1], 1.0f);
}

// The radius is measured from the kind's origin, not from the centre of its box, and leaves the
// margin out: the last row gives 13 from (3, 4, 12) with a margin of 2 beside it.
TEST(GrassMesh, radius_reaches_the_farthest_corner_and_the_margin_is_never_negative) {
    struct Case {
        f32 origin[3], size[3];
        f32 margin;
        f32 radius, stored_margin;
    } cases[] = {
        // Per axis the larger of |o| and |o + e|: (2, 2, 2).
        {{-1, 0, -2}, {3, 2, 1}, 0.5f, sqrtf(12.0f), 0.5f},
        // A box on one side of the origin: (1, 4, 0) is its far corner.
        {{-1, 0, 0}, {0.5f, 4, 0}, -3, 4.1231056f, 0},
        {{0, 0, 0}, {0, 0, 0}, 0, 0, 0},
        {{-3, -4, -12}, {6, 8, 24}, 2, 13, 2},
    };
    for (const Case& c : cases) {
        GrassKind k = {};
        // grass_kind_set_radius reads the box from the kind, so pos_min and pos_extent must be
        // filled before the call.
        memcpy(k.pos_min, c.origin, sizeof c.origin);
        memcpy(k.pos_extent, c.size, sizeof c.size);
        // The radius is both returned and stored in bound_radius. A negative margin is stored as
        // 0, as the -3 row shows.
        EXPECT_FLOAT_EQ(grass_kind_set_radius(&k, c.margin), c.radius);
        EXPECT_FLOAT_EQ(k.bound_radius, c.radius);
        EXPECT_EQ(k.cull_margin, c.stored_margin);
    }
}

// Zero in either factor gives 1024. The rows with 255 and 256 tiles sit on both sides of the cap:
// 4096 x 255 is 1044480 and 4096 x 256 is exactly 1048576. In the last row a 32-bit product would
// wrap to 1, so the multiplication must not overflow before the cap is applied.
TEST(GrassMesh, mesh_capacity_is_1024_for_nothing_and_capped) {
    const struct {
        u32 per_tile, tiles, capacity;
    } cases[] = {{0, 500, 1024},
                 {16, 0, 1024},
                 {1000, 2000, 1048576},
                 {16, 100, 1600},
                 {4096, 256, 1048576},
                 {4096, 255, 1044480},
                 {0xFFFFFFFFu, 0xFFFFFFFFu, 1048576}};
    for (const auto& c : cases)
        EXPECT_EQ(grass_mesh_capacity(c.per_tile, c.tiles), c.capacity) << c.per_tile << "x" << c.tiles;
}

TEST(GrassMesh, vertices_pack_into_their_box_and_halves_truncate) {
    // A minimum and an extent, not two corners: the box runs from (-1, 0, 2) to (1, 4, 3). Each
    // axis maps onto 0 to 1023, with x in bits 0 to 9, y in 10 to 19 and z in 20 to 29.
    const f32 lo[3] = {-1, 0, 2}, ext[3] = {2, 4, 1};
    struct Case {
        f32 p[3], uv[2];
        u64 packed;
        const char* pins;
    };
    const Case cases[] = {
        {{-1, 0, 2}, {0, 0}, 0, "the box minimum packs to 0"},
        {{1, 4, 3}, {0, 0}, 0x3FFFFFFF, "the box maximum sets every position bit"},
        {{-5, 9, NAN}, {0, 0}, 0x3FFu << 10, "outside the box clamps; NaN packs to 0"},
        {{-1, 0, 2}, {1.0f, 100000.0f}, (u64)(0x3C00u | 0x7C00u << 16) << 32, "1.0 is 0x3C00, 100000 is infinity"},
        {{-1, 0, 2}, {NAN, -0.5f}, (u64)(0xB800u << 16) << 32, "a NaN texture coordinate packs to 0"},
        {{-1, 0, 2},
         {1e-6f, 1.0009765625f + 1e-4f},
         (u64)(0x3C01u << 16) << 32,
         "tiny truncates to 0, mantissa truncated"},
    };
    // In the last row 1.0009765625 is 1 + 1/1024, the half 0x3C01. The extra 1e-4 is less than one
    // mantissa step and is cut off.
    for (const Case& c : cases) EXPECT_EQ(grass_pack_vertex(c.p, c.uv, lo, ext), c.packed) << c.pins;
}

// The low 16 bits of word 2 hold the angle as a fraction of a turn and the high 16 the scale as a
// half float. Half a turn is 0.5 x 65535 = 32767.5, stored as 0x8000. Only one turn is added or
// removed, so 20 radians is still about 13.7 after the wrap and clamps to 0xFFFF.
TEST(GrassMesh, instances_pack_angle_and_scale_nan_safely) {
    struct Case {
        f32 angle, scale;
        u32 word2;
        const char* pins;
    };
    const Case cases[] = {
        {0, 1, 0x3C000000u, "angle 0, scale 1"},
        {3.14159274f, 1, 0x3C008000u, "half a turn"},
        {-3.14159274f, 1, 0x3C008000u, "a negative angle wraps once"},
        {6.2831855f, 2, 0x40000000u, "a whole turn wraps to 0"},
        {20.0f, 1, 0x3C00FFFFu, "beyond one wrap clamps"},
        {NAN, NAN, 0, "NaN angle and scale pack to 0"},
        {INFINITY, 1, 0x3C00FFFFu, "infinity clamps"},
    };
    for (const Case& c : cases) {
        // The 64-bit value is split with its low half in word 0 and its high half in word 1.
        GrassInstance i = grass_pack_instance(0x1122334455667788ull, 2.5f, c.angle, c.scale);
        EXPECT_EQ(i.words[2], c.word2) << c.pins;
        EXPECT_EQ(i.words[0], 0x55667788u);
        EXPECT_EQ(i.words[1], 0x11223344u);
        f32 value;
        // Word 3 carries the raw bits of the float, so they are copied back rather than converted.
        memcpy(&value, &i.words[3], 4);
        EXPECT_EQ(value, 2.5f);
    }
}

TEST(GrassMesh, blade_candidates_pack_octahedral_normals) {
    struct Case {
        f32 n[3];
        u32 oct;
    };
    // The components of this unit vector have equal size, so dividing by their absolute sum gives
    // exactly 0.5 each.
    const f32 s = 1 / sqrtf(2);
    // The normal is divided by the sum of its absolute components, and x and y are stored as
    // signed 16-bit values, x in the low half. With z below zero they are folded: (-s, 0, -s)
    // projects to (-0.5, 0), then x becomes -(1 - 0) = -1, or 0x8001, and y becomes 1 - 0.5 = 0.5,
    // or 0x3FFF after truncation. A NaN in one component zeroes both halves.
    const Case cases[] = {
        {{0, 1, 0}, 0x7FFFu << 16},
        {{0, 0, 1}, 0},
        {{1, 0, 0}, 0x7FFFu},
        {{0, 0, -1}, 0x7FFFu | 0x7FFFu << 16},  // folded: sign +1 for 0
        {{-s, 0, -s}, 0x8001u | 0x3FFFu << 16},
        {{NAN, 1, 0}, 0},
    };
    const f32 p[3] = {1, 2, 3};
    for (const Case& c : cases) {
        GrassBladeCandidate b = grass_pack_blade(p, 1.0f, 0.5f, 0.25f, NAN, c.n);
        EXPECT_EQ(b.normal_oct, c.oct) << c.n[0] << "," << c.n[1] << "," << c.n[2];
        // The 1.0 is stored as a 16-bit fraction, 0xFFFF, in the low half, and the 0.5 as the half
        // float 0x3800 above it.
        EXPECT_EQ(b.q0_height, 0xFFFFu | 0x3800u << 16);
        EXPECT_EQ(b.width_bend, 0x3400u);  // NaN bend packs to 0
    }
}

// At most one ending, "_tex" or "_cube", is removed before hashing. "sky_cube_tex" therefore keeps
// its "_cube", while "sky_cube" loses it. The underscore is part of the ending, so plain "tex" is
// left alone.
TEST(GrassMesh, texture_binding_names_lose_one_suffix) {
    EXPECT_EQ(grass_texture_binding_hash("albedo_tex"), fnv1a32_cstr("albedo"));
    EXPECT_EQ(grass_texture_binding_hash("albedo"), fnv1a32_cstr("albedo"));
    EXPECT_EQ(grass_texture_binding_hash("sky_cube_tex"), fnv1a32_cstr("sky_cube"));
    EXPECT_EQ(grass_texture_binding_hash("sky_cube"), fnv1a32_cstr("sky"));
    EXPECT_EQ(grass_texture_binding_hash("_tex"), fnv1a32_cstr(""));
    EXPECT_EQ(grass_texture_binding_hash("tex"), fnv1a32_cstr("tex"));
}

// ---- Cooked grass types ----

struct LodSpec {
    // The defaults describe a level the reader accepts, so a case that edits one member is dropped
    // for that member alone.
    const char* model = "grass/tuft.qvm";
    u32 model_typehash = 0;  // 0: ModelBlobAsset
    u32 billboard = 0;
    f32 min_view = 0, max_view = 40;
    u32 max_instances = 32, min_instances = 8;
    f32 falloff = 1;
};

struct TypeSpec {
    // Valid as it stands, like LodSpec. The unedited TypeSpec is the first case and must be kept.
    const char* albedo = "grass/tuft.qvt";
    u32 density_channel = 0;
    f32 scale_xz_min = 0.8f, scale_xz_max = 1.2f;
    f32 wind_response = 0.5f;
    std::vector<LodSpec> lods = std::vector<LodSpec>(1);  // one level with the defaults above
};

void grass_put_ref(BlobBuilder* b, TerrainTextureRef* ref, const char* path, u32 typehash) {
    // The length is passed without the terminator. An empty path still goes through here, which is
    // how the cases get an empty reference.
    blob_builder_string(b, &ref->path, path, (u32)strlen(path));
    ref->type_size = 160;
    ref->typehash = typehash;
}

std::vector<u64> grass_terrain_blob(const std::vector<TypeSpec>& types, u32* size) {
    TestBlobThread main_thread;
    Arena* arena = arena_create(QV_MB(8), QV_KB(64), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_KB(64));
    // Pointers into the blob (t here, g and l below) are held across later allocations, so this
    // relies on the builder not moving what it has already handed out.
    auto* t = (TerrainBlobAsset*)blob_builder_alloc(&b, sizeof(TerrainBlobAsset), 8);
    auto* g =
        (TerrainGrassTypeBlob*)blob_builder_alloc_array(&b, &t->grass_types, sizeof(TerrainGrassTypeBlob), 4,
                                                        blob_type_hash("TerrainGrassTypeBlob"), (u32)types.size());
    for (size_t i = 0; i < types.size(); i++) {
        const TypeSpec& s = types[i];
        grass_put_ref(&b, &g[i].albedo, s.albedo, blob_type_hash("TextureBlobAsset"));
        // The density map is left empty in every type. Some of these types are kept, so an empty
        // density map is not a reason to drop one.
        grass_put_ref(&b, &g[i].density_map, "", 0);
        g[i].density_channel = s.density_channel;
        g[i].scale_xz_min = s.scale_xz_min;
        g[i].scale_xz_max = s.scale_xz_max;
        // The y scale is fixed to a valid range, so a scale message can only come from the xz
        // pair.
        g[i].scale_y_min = 1;
        g[i].scale_y_max = 1;
        g[i].wind_response = s.wind_response;
        auto* l = (TerrainGrassLodBlob*)blob_builder_alloc_array(
            &b, &g[i].lods, sizeof(TerrainGrassLodBlob), 4, blob_type_hash("TerrainGrassLodBlob"), (u32)s.lods.size());
        for (size_t k = 0; k < s.lods.size(); k++) {
            const LodSpec& ls = s.lods[k];
            grass_put_ref(&b, &l[k].model, ls.model,
                          ls.model_typehash ? ls.model_typehash : blob_type_hash("ModelBlobAsset"));
            l[k].generate_billboard = ls.billboard;
            l[k].min_view_distance = ls.min_view;
            l[k].max_view_distance = ls.max_view;
            l[k].instances_per_tile_max = ls.max_instances;
            l[k].instances_per_tile_min = ls.min_instances;
            l[k].density_falloff_exp = ls.falloff;
        }
    }
    // The bytes come back in a vector of u64, which keeps them aligned to 8 for the casts to blob
    // structs. Its length counts words, so the size in bytes is taken from the header instead.
    std::vector<u64> out = test_blob_finish(&b, &t->header, "TerrainBlobAsset", arena);
    *size = (u32)((const BlobAssetHeader*)out.data())->asset_size;
    return out;
}

// All cases go into one blob, which also shows that a bad type does not stop the reader from going
// on to the types after it.
TEST(GrassMesh, cooked_grass_types_that_break_the_limits_are_dropped_one_by_one) {
    struct Case {
        TypeSpec type;
        const char* reason;  // null: kept
    };
    // Wraps an edit of the first level into a whole type; the lambda below does the same for
    // members of the type itself.
    auto lod = [](auto edit) {
        TypeSpec t;
        edit(t.lods[0]);
        return t;
    };
    auto type = [](auto edit) {
        TypeSpec t;
        edit(t);
        return t;
    };
    const std::vector<Case> cases = {
        {TypeSpec{}, nullptr},
        {lod([](LodSpec& l) { l.model = ""; }), "model reference '' is empty"},
        {lod([](LodSpec& l) {
             // An empty model is accepted once generate_billboard is set; the case before it is
             // the same without the flag and is dropped.
             l.model = "";
             l.billboard = 1;
         }),
         nullptr},
        {lod([](LodSpec& l) { l.model_typehash = blob_type_hash("TextureBlobAsset"); }), "names another asset type"},
        {lod([](LodSpec& l) { l.min_view = 50; }), "view distances 50 to 40"},
        {lod([](LodSpec& l) { l.min_view = -1; }), "view distances -1 to 40"},
        {lod([](LodSpec& l) { l.max_view = NAN; }), "not finite"},
        {lod([](LodSpec& l) { l.max_view = 0; }), nullptr},
        {lod([](LodSpec& l) { l.min_instances = 33; }), "instances per tile 33 to 32"},
        {lod([](LodSpec& l) { l.max_instances = 4097; }), "instances per tile 8 to 4097"},
        {lod([](LodSpec& l) {
             // With both counts at 0 the minimum is not above the maximum, so the case is dropped
             // for the zero maximum itself.
             l.billboard = 1;
             l.max_instances = l.min_instances = 0;
         }),
         "instances per tile 0 to 0"},
        {type([](TypeSpec& t) { t.albedo = ""; }), "albedo reference is empty"},
        {type([](TypeSpec& t) { t.density_channel = 4; }), "density channel 4"},
        {type([](TypeSpec& t) { t.scale_xz_min = 2; }), "scale min above its max"},
        {type([](TypeSpec& t) { t.wind_response = INFINITY; }), "not finite"},
        {type([](TypeSpec& t) { t.lods.clear(); }), "no levels"},
        {type([](TypeSpec& t) { t.lods.push_back(LodSpec{}), t.lods[1].falloff = NAN; }), "level 1:"},
    };
    std::vector<TypeSpec> types;
    for (const Case& c : cases) types.push_back(c.type);
    u32 size = 0;
    std::vector<u64> blob = grass_terrain_blob(types, &size);
    // Started after the blob is built, so that only lines logged by grass_types_read are counted.
    TestLogCapture log;
    GrassTypeSource out[32];
    // The output has room for 32 types, more than the table holds, so the limit cannot hide a type
    // that should have been kept. A longer table must stay within it.
    u32 kept = grass_types_read((const TerrainBlobAsset*)blob.data(), size, out, 32);
    // Two cursors walk the results in case order: line over the log for dropped types, next over
    // out for kept ones.
    size_t line = 0;
    u32 next = 0;
    for (u32 i = 0; i < cases.size(); i++) {
        if (!cases[i].reason) {
            ASSERT_LT(next, kept);
            // Kept types are packed without gaps but remember their place in the blob. Types 0, 2
            // and 7 survive, so out[1].index is 2.
            EXPECT_EQ(out[next].index, i);
            EXPECT_EQ(out[next].lod_count, (u32)cases[i].type.lods.size());
            next++;
            continue;
        }
        ASSERT_LT(line, log.lines.size()) << "case " << i;
        const std::string& m = log.lines[line++].message;
        // The space after the number matters: without it "type 1" would also match the line for
        // type 12.
        EXPECT_NE(m.find("terrain grass type " + std::to_string(i) + " "), std::string::npos) << m;
        EXPECT_NE(m.find(cases[i].reason), std::string::npos) << "case " << i << ": " << m;
        EXPECT_NE(m.find("kind dropped"), std::string::npos) << m;
    }
    // Together these two checks catch surplus results: a type kept that should not be, or a second
    // line for one dropped type.
    EXPECT_EQ(next, kept);
    EXPECT_EQ(line, log.lines.size());
    for (const auto& l : log.lines) EXPECT_EQ(l.level, OS_LOG_ERROR);
}

TEST(GrassMesh, grass_types_that_leave_the_blob_are_refused_whole) {
    u32 size = 0;
    std::vector<u64> blob = grass_terrain_blob({TypeSpec{}}, &size);
    auto* t = (TerrainBlobAsset*)blob.data();
    TestLogCapture log;
    GrassTypeSource out[2];
    // Changes the blob in place through t, so the array claims far more than the size passed in.
    // The reader must then give up on the whole list with one line, not one per type.
    t->grass_types.size = 116u << 20;
    EXPECT_EQ(grass_types_read(t, size, out, 2), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.last().find("terrain grass types:"), std::string::npos) << log.last();
    // Read in place without a terrain of their own: an empty list is no grass and no line.
    TerrainBlobAsset empty = {};
    // The header has to agree with the size passed in, so that the empty list is the only thing
    // this call is about.
    empty.header.asset_size = sizeof empty;
    EXPECT_EQ(grass_types_read(&empty, sizeof empty, out, 2), 0u);
    // Still the one line from the refused blob above, since the same capture covers both reads.
    EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
