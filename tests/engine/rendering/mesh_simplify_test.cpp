// Mesh simplification end to end: properties over seeded procedural meshes (closed, open, seamed,
// holed, with locked vertices), the edge cases as a table, and the caller's contract.
#include "engine/rendering/mesh_simplify.h"

#include <float.h>
#include <gtest/gtest.h>
#include <math.h>

#include <set>
#include <string>
#include <vector>

#include "engine/rendering/mesh_simplify_test_util.h"

namespace {

using ms_test::Mesh;

struct Result {
    std::vector<u32> idx;
    f32 error = -1;
};

struct Call {
    u32 target = 0;
    f32 max_error = FLT_MAX;
    u32 options = 0;
    const u8* flags = nullptr;
    std::vector<f32> weights;  // of the two attribute floats; empty: none
    bool in_place = false;
};

Result simplify(const Mesh& m, const Call& c) {
    ms_test::MsArena arena;
    Result r;
    r.idx.assign(m.idx.size(), 0xDEADBEEFu);
    const u32* in = m.idx.data();
    if (c.in_place) {
        r.idx = m.idx;
        in = r.idx.data();
    }
    u32 n = mesh_simplify(r.idx.data(), in, (u32)m.idx.size(), m.verts.data(), m.vertex_count(), ms_test::kStride,
                          c.weights.empty() ? nullptr : m.verts.data() + 3, ms_test::kStride,
                          c.weights.empty() ? nullptr : c.weights.data(), (u32)c.weights.size(), c.flags, c.target,
                          c.max_error, c.options, &r.error, &arena.allocator);
    EXPECT_EQ(n % 3, 0u);
    EXPECT_LE(n, m.idx.size());
    r.idx.resize(n);
    return r;
}

bool quad_hole(u32 x, u32 y) {
    return (x >= 5 && x < 8 && y >= 4 && y < 7) || (x == 15 && y >= 10 && y < 14);
}

// Seeded locks: about one vertex in `every`.
std::vector<u8> some_locked(const Mesh& m, u32 every, u32 seed) {
    std::vector<u8> flags(m.vertex_count(), 0);
    for (u32 v = 0; v < m.vertex_count(); ++v) {
        if ((u32)((ms_test::noise(seed * 31u + v) + 1.0f) * 0.5f * every) == 0) flags[v] = MESH_SIMPLIFY_VERTEX_LOCK;
    }
    return flags;
}

struct PropertyCase {
    const char* what;
    Mesh mesh;
    u32 percent;  // target, of the input's index count
    f32 max_error;
    u32 options;
    bool attributes;
    u32 lock_every;  // 0: no flags
};

std::vector<PropertyCase> property_cases() {
    ms_test::GridDesc seamed;
    seamed.nx = 24, seamed.ny = 24, seamed.seam_column = 9, seamed.bump = 0.05f, seamed.seed = 3;
    ms_test::GridDesc holed = seamed;
    holed.seam_column = 0, holed.hole = quad_hole, holed.seed = 4;
    return {
        {"noisy sphere 10 %", ms_test::sphere(24, 48, 1.0f, 0.01f, 7), 10, 0.05f, 0, false, 0},
        {"noisy sphere 25 %, attributes", ms_test::sphere(24, 48, 1.0f, 0.01f, 8), 25, 0.05f, 0, true, 0},
        {"torus 5 %, locks", ms_test::torus(40, 16), 5, 0.1f, 0, false, 40},
        {"torus 20 %, tight error", ms_test::torus(40, 16), 20, 0.005f, 0, false, 0},
        {"seamed grid 10 %, attributes", ms_test::grid(seamed), 10, 0.05f, 0, true, 0},
        {"seamed grid 10 %, loose seams", ms_test::grid(seamed), 10, 0.05f, MESH_SIMPLIFY_LOOSE_SEAMS, true, 0},
        {"holed grid 10 %, fixed border", ms_test::grid(holed), 10, 0.05f, MESH_SIMPLIFY_FIXED_BORDER, false, 0},
        {"holed grid 5 %, locks, absolute", ms_test::grid(holed), 5, 1.0f, MESH_SIMPLIFY_ABSOLUTE_ERROR, false, 25},
    };
}

TEST(MeshSimplify, properties_over_seeded_meshes) {
    for (const PropertyCase& c : property_cases()) {
        SCOPED_TRACE(c.what);
        const Mesh& m = c.mesh;
        std::vector<u8> flags = c.lock_every ? some_locked(m, c.lock_every, 5) : std::vector<u8>();
        if (c.options & MESH_SIMPLIFY_FIXED_BORDER) {
            // Lock what the option locks, so that the same presence check covers it.
            ms_test::Topology t = ms_test::classify(m);
            flags.assign(m.vertex_count(), 0);
            for (u32 v = 0; v < m.vertex_count(); ++v) flags[v] = t.kinds[v] == SIMPLIFY_KIND_BORDER;
        }
        Call call;
        call.target = (u32)(m.idx.size() * c.percent / 100) / 3 * 3;
        call.max_error = c.max_error;
        call.options = c.options;
        call.flags = c.lock_every ? flags.data() : nullptr;
        if (c.attributes) call.weights = {0.5f, 0.5f};
        Result r = simplify(m, call);
        ASSERT_GT(r.idx.size(), 0u);
        EXPECT_LT(r.idx.size(), m.idx.size());

        std::set<u32> input(m.idx.begin(), m.idx.end()), output(r.idx.begin(), r.idx.end());
        for (u32 v : output) ASSERT_TRUE(input.count(v)) << "vertex " << v << " is not an input corner";
        u32 locked = 0;
        for (u32 v = 0; v < flags.size(); ++v) {
            if (!flags[v] || !input.count(v)) continue;
            locked += 1;
            EXPECT_TRUE(output.count(v)) << "locked vertex " << v << " collapsed";
        }
        if (!flags.empty()) {
            EXPECT_GT(locked, 0u);
        }

        EXPECT_GE(r.error, 0.0f);
        EXPECT_LE(r.error, c.max_error * 1.0001f);
        // Geometry, measured by this test: the two surfaces stay within a small multiple of the
        // reported error of each other.
        f32 scale = mesh_simplify_scale(m.verts.data(), m.vertex_count(), ms_test::kStride);
        f64 absolute = (c.options & MESH_SIMPLIFY_ABSOLUTE_ERROR) ? r.error : r.error * scale;
        f64 distance = ms_test::symmetric_distance(m, m.idx, r.idx);
        EXPECT_LE(distance, 3.0 * absolute + 1e-6)
            << "error " << absolute << ", " << r.idx.size() / 3 << " of " << m.idx.size() / 3 << " triangles";
    }
}

TEST(MeshSimplify, seams_keep_their_sides_and_borders_their_outline) {
    ms_test::GridDesc d;
    d.nx = 20, d.ny = 20, d.seam_column = 7, d.bump = 0.02f;
    Mesh m = ms_test::grid(d);
    Call call;
    call.target = (u32)m.idx.size() / 20 / 3 * 3;
    call.weights = {1.0f, 1.0f};
    Result r = simplify(m, call);
    ASSERT_GT(r.idx.size(), 0u);
    EXPECT_LT(r.idx.size(), m.idx.size() / 4);
    // On the seam column a triangle uses the copy of its own side (u = 1 left, u = 0 right).
    for (size_t i = 0; i < r.idx.size(); i += 3) {
        f32 cx = 0;
        for (u32 k = 0; k < 3; ++k) cx += m.pos(r.idx[i + k])[0] / 3;
        for (u32 k = 0; k < 3; ++k) {
            const f32* p = m.pos(r.idx[i + k]);
            if (p[0] == 7.0f) {
                EXPECT_EQ(p[3], cx < 7 ? 1.0f : 0.0f) << "triangle " << i / 3;
            }
        }
    }
    // The four corners stay: the border holds its outline. Rows are 22 vertices (one seam copy).
    std::set<u32> out(r.idx.begin(), r.idx.end());
    for (u32 corner : {0u, 21u, 22u * 20u, 22u * 20u + 21u}) EXPECT_TRUE(out.count(corner)) << corner;
}

TEST(MeshSimplify, full_target_copies_and_absolute_error_is_relative_times_scale) {
    Mesh m = ms_test::torus(30, 12);
    for (bool in_place : {false, true}) {
        Call call;
        call.target = (u32)m.idx.size();
        call.in_place = in_place;
        Result r = simplify(m, call);
        EXPECT_EQ(r.idx, m.idx);
        EXPECT_EQ(r.error, 0.0f);
    }
    f32 scale = mesh_simplify_scale(m.verts.data(), m.vertex_count(), ms_test::kStride);
    EXPECT_NEAR(scale, 2.7f, 1e-5f);
    Call rel;
    rel.target = (u32)m.idx.size() / 10 / 3 * 3;
    Result a = simplify(m, rel);
    Call abs = rel;
    abs.options = MESH_SIMPLIFY_ABSOLUTE_ERROR;
    Result b = simplify(m, abs);
    EXPECT_EQ(a.idx, b.idx);
    EXPECT_GT(a.error, 0.0f);
    EXPECT_NEAR(b.error, a.error * scale, 1e-6f * scale);
    // The limit follows the same units: an absolute limit of relative limit × scale stops at the
    // same place.
    rel.max_error = a.error * 0.5f;
    abs.max_error = rel.max_error * scale;
    Result c = simplify(m, rel), e = simplify(m, abs);
    EXPECT_EQ(c.idx, e.idx);
    EXPECT_GT(c.idx.size(), a.idx.size());
    // The same at extents whose squares (and those of the limits) leave the f32 range.
    for (f32 factor : {1e20f, 1e30f, 1e-30f}) {
        Mesh scaled = m;
        for (u32 v = 0; v < scaled.vertex_count(); ++v) {
            for (u32 k = 0; k < 3; ++k) scaled.verts[v * ms_test::kFloats + k] *= factor;
        }
        f32 scaled_extent = mesh_simplify_scale(scaled.verts.data(), scaled.vertex_count(), ms_test::kStride);
        Call far = abs;
        far.max_error = rel.max_error * scaled_extent;
        Result f = simplify(scaled, far);
        // Rounding differs at that scale, so the stop is compared by size, not index for index.
        EXPECT_GT(f.idx.size(), a.idx.size()) << "extent " << scaled_extent;
        EXPECT_NEAR((f64)f.idx.size(), (f64)c.idx.size(), 0.1 * (f64)c.idx.size()) << "extent " << scaled_extent;
        EXPECT_LE(f.error, far.max_error * 1.0001f) << "extent " << scaled_extent;
    }
}

// Anchoring belongs to the position: the flag on either copy of a seam column anchors it alike.
TEST(MeshSimplify, an_anchor_on_any_wedge_anchors_the_position) {
    ms_test::GridDesc d;
    d.nx = 12, d.ny = 12, d.seam_column = 4, d.bump = 0.05f;
    Mesh m = ms_test::grid(d);
    const u32 row = d.nx + 2;  // one extra copy per row, right after the left one
    Call plain;
    plain.target = (u32)m.idx.size() / 4 / 3 * 3;
    Result none = simplify(m, plain);
    std::vector<Result> sides;
    for (u32 side = 0; side < 2; ++side) {
        std::vector<u8> flags(m.vertex_count(), 0);
        for (u32 y = 0; y <= d.ny; ++y) flags[y * row + d.seam_column + side] = MESH_SIMPLIFY_VERTEX_ANCHOR;
        Call anchored = plain;
        anchored.flags = flags.data();
        sides.push_back(simplify(m, anchored));
    }
    EXPECT_NE(sides[0].error, none.error);
    EXPECT_EQ(sides[1].idx, sides[0].idx);
    EXPECT_EQ(sides[1].error, sides[0].error);
}

// Many separate small quads and one large grid.
Mesh pieces_and_grid() {
    ms_test::GridDesc d;
    d.nx = 12, d.ny = 12;
    Mesh m = ms_test::grid(d);
    for (u32 k = 0; k < 40; ++k) {
        f32 x = 20.0f + (f32)(k % 8) * 2, y = (f32)(k / 8) * 2, s = 0.1f + 0.01f * (f32)k;
        u32 a = m.add(x, y, 0), b = m.add(x + s, y, 0), c = m.add(x + s, y + s, 0), e = m.add(x, y + s, 0);
        m.tri(a, b, c);
        m.tri(a, c, e);
    }
    return m;
}

TEST(MeshSimplify, edge_cases_table) {
    Mesh sphere = ms_test::sphere(12, 24, 1.0f, 0.02f, 2);
    Mesh flat = ms_test::grid({});
    ms_test::GridDesc bumpy_desc;
    bumpy_desc.bump = 0.05f;
    Mesh bumpy = ms_test::grid(bumpy_desc);
    std::vector<u8> all_locked(sphere.vertex_count(), MESH_SIMPLIFY_VERTEX_LOCK);
    Call exact;
    exact.max_error = 0.0f;
    Call locked;
    locked.flags = all_locked.data();
    // Each comes back unchanged with error 0.
    struct Case {
        const char* what;
        const Mesh* mesh;
        const Call* call;
    } cases[] = {
        {"max_error 0, curved", &sphere, &exact},
        // Open borders too. (On an exactly flat grid a straight border is another matter: there the
        // anchoring pull is below the float precision of the border planes, and moves along the
        // border that change no geometry cost exactly 0.)
        {"max_error 0, open and bumpy", &bumpy, &exact},
        {"every vertex locked", &sphere, &locked},
    };
    for (const Case& c : cases) {
        Result r = simplify(*c.mesh, *c.call);
        EXPECT_EQ(r.idx, c.mesh->idx) << c.what;
        EXPECT_EQ(r.error, 0.0f) << c.what;
    }

    // An empty input list, with the null pointer an empty vector gives, is 0 indices at error 0.
    {
        ms_test::MsArena arena;
        std::vector<u32> none;
        u32 untouched = 0xDEADBEEFu;
        f32 error = -1;
        EXPECT_EQ(
            mesh_simplify(&untouched, none.data(), 0, sphere.verts.data(), sphere.vertex_count(), ms_test::kStride,
                          nullptr, 0, nullptr, 0, nullptr, 0, FLT_MAX, 0, &error, &arena.allocator),
            0u);
        EXPECT_EQ(untouched, 0xDEADBEEFu);
        EXPECT_EQ(error, 0.0f);
    }

    // A closed mesh with no limit and target 0 collapses until no candidate is left.
    Result r = simplify(sphere, {});
    EXPECT_LE(r.idx.size(), 3u * 8);
    EXPECT_GT(r.error, 0.0f);

    // All-zero weights are no attributes: the attribute pointer is not even read.
    Call none;
    none.target = (u32)sphere.idx.size() / 4 / 3 * 3;
    Call zero = none;
    zero.weights = {0.0f, 0.0f};
    Result a = simplify(sphere, none);
    ms_test::MsArena arena;
    std::vector<u32> out(sphere.idx.size());
    f32 error = -1;
    u32 n = mesh_simplify(out.data(), sphere.idx.data(), (u32)sphere.idx.size(), sphere.verts.data(),
                          sphere.vertex_count(), ms_test::kStride, nullptr, 0, zero.weights.data(), 2, nullptr,
                          zero.target, FLT_MAX, 0, &error, &arena.allocator);
    out.resize(n);
    EXPECT_EQ(out, a.idx);
    EXPECT_EQ(error, a.error);

    // A zero weight between used ones is skipped: its values are never read.
    Mesh poisoned = sphere;
    for (u32 v = 0; v < poisoned.vertex_count(); ++v) poisoned.verts[v * ms_test::kFloats + 4] = NAN;
    Call first_only = none;
    first_only.weights = {1.0f, 0.0f};
    Result p = simplify(poisoned, first_only), q = simplify(sphere, first_only);
    EXPECT_EQ(p.idx, q.idx);
    EXPECT_EQ(p.error, q.error);
    EXPECT_FALSE(isnan(p.error));

    // The light anchor wins over the plain one.
    Call light, both, plain;
    light.target = both.target = plain.target = (u32)flat.idx.size() / 4 / 3 * 3;
    light.options = MESH_SIMPLIFY_ANCHOR_LIGHT;
    both.options = MESH_SIMPLIFY_ANCHOR_LIGHT | MESH_SIMPLIFY_ANCHOR;
    plain.options = MESH_SIMPLIFY_ANCHOR;
    Result l = simplify(flat, light), lb = simplify(flat, both), pl = simplify(flat, plain);
    EXPECT_EQ(l.idx, lb.idx);
    EXPECT_EQ(l.error, lb.error);
    EXPECT_NE(l.error, pl.error);
}

TEST(MeshSimplify, small_pieces_drop_whole_and_count_in_the_error) {
    Mesh m = pieces_and_grid();
    // The quads are locked, so only dropping can take them; the grid alone cannot reach the target.
    std::vector<u8> flags(m.vertex_count(), 0);
    for (u32 v = 13 * 13; v < m.vertex_count(); ++v) flags[v] = MESH_SIMPLIFY_VERTEX_LOCK;
    Call keep;
    keep.target = 60;
    keep.max_error = 0.05f;
    keep.flags = flags.data();
    Result kept = simplify(m, keep);
    Call drop = keep;
    drop.options = MESH_SIMPLIFY_DROP_COMPONENTS;
    Result dropped = simplify(m, drop);
    EXPECT_GT(kept.idx.size(), keep.target);
    EXPECT_LE(dropped.idx.size(), drop.target);
    std::set<u32> out(dropped.idx.begin(), dropped.idx.end());
    u32 quads_left = 0;
    for (u32 k = 0; k < 40; ++k) quads_left += out.count(13 * 13 + 4 * k) || out.count(13 * 13 + 4 * k + 2);
    EXPECT_LT(quads_left, 40u);
    // Every quad that went is at least as small as the reported error allows.
    f32 scale = mesh_simplify_scale(m.verts.data(), m.vertex_count(), ms_test::kStride);
    f32 largest_gone = 0;
    for (u32 k = 0; k < 40; ++k) {
        u32 a = 13 * 13 + 4 * k;
        bool gone = !out.count(a) && !out.count(a + 1) && !out.count(a + 2) && !out.count(a + 3);
        if (gone) largest_gone = fmaxf(largest_gone, (0.1f + 0.01f * (f32)k) * sqrtf(0.5f) / scale);
    }
    EXPECT_GT(largest_gone, 0.0f);
    EXPECT_GE(dropped.error, largest_gone * 0.999f);
    EXPECT_LE(dropped.error, drop.max_error * 1.0001f);
}

TEST(MeshSimplify, a_piece_with_a_position_that_is_no_number_is_never_dropped_as_small) {
    // A corrupt vertex must not make its whole piece measure as a point, dropped at no error.
    Mesh sphere = ms_test::sphere(12, 24, 1.0f, 0.02f, 2);
    struct Case {
        const char* what;
        f32 value;
        f32 max_error;
    } cases[] = {
        {"NaN, exact", NAN, 0.0f},
        {"NaN, small limit", NAN, 0.01f},
        {"infinity, exact", INFINITY, 0.0f},
        {"infinity, small limit", INFINITY, 0.01f},
    };
    for (const Case& c : cases) {
        Mesh m = sphere;
        m.verts[5 * ms_test::kFloats + 1] = c.value;
        Call call;
        call.max_error = c.max_error;
        call.options = MESH_SIMPLIFY_DROP_COMPONENTS;
        Result r = simplify(m, call);
        EXPECT_FALSE(r.idx.empty()) << c.what;
        for (u32 i : r.idx) EXPECT_LT(i, m.vertex_count()) << c.what;
    }
}

TEST(MeshSimplify, an_extent_past_the_float_range_reports_a_number_in_absolute_units) {
    // The extent overflows, so the simplifier sees no room to collapse in; the error it reports
    // for doing nothing is 0, not the product of 0 and infinity.
    Mesh sphere = ms_test::sphere(12, 24, 1.0f, 0.02f, 2);
    Mesh infinite = sphere, huge = sphere;
    infinite.verts[5 * ms_test::kFloats + 1] = INFINITY;
    huge.verts[5 * ms_test::kFloats + 1] = 3e38f;
    huge.verts[6 * ms_test::kFloats + 1] = -3e38f;
    const Mesh* meshes[] = {&infinite, &huge};
    for (u32 options : {0u, (u32)MESH_SIMPLIFY_DROP_COMPONENTS}) {
        for (const Mesh* m : meshes) {
            Call call;
            call.max_error = 0.5f;
            call.options = MESH_SIMPLIFY_ABSOLUTE_ERROR | options;
            Result r = simplify(*m, call);
            EXPECT_EQ(r.idx, m->idx) << options;
            EXPECT_EQ(r.error, 0.0f) << options;
        }
    }
}

TEST(MeshSimplify, coincident_corners_go_with_the_first_pass_that_collapses) {
    Mesh m = ms_test::sphere(10, 16);
    u32 twin = m.add(m.pos(5)[0], m.pos(5)[1], m.pos(5)[2]);  // same position as vertex 5
    u32 triangles = (u32)m.idx.size() / 3;
    m.tri(5, 5, 6);     // equal indices
    m.tri(twin, 5, 7);  // different vertices, equal positions
    Call none_performed;
    none_performed.target = 0;
    none_performed.max_error = 0.0f;
    Result r = simplify(m, none_performed);
    EXPECT_EQ(r.idx, m.idx);
    Call one_pass;
    one_pass.target = (u32)m.idx.size() - 3;
    Result s = simplify(m, one_pass);
    EXPECT_LE(s.idx.size(), (size_t)triangles * 3);
    for (size_t i = 0; i < s.idx.size(); i += 3) {
        std::set<u32> corners = {s.idx[i], s.idx[i + 1], s.idx[i + 2]};
        EXPECT_EQ(corners.size(), 3u);
        EXPECT_FALSE(corners.count(5) && corners.count(twin)) << "triangle " << i / 3;
    }
}

TEST(MeshSimplifyDeathTest, broken_contracts_assert_with_their_texts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mesh m = ms_test::sphere(4, 6);
    u32 I = (u32)m.idx.size(), V = m.vertex_count();
    std::vector<u32> out(I);
    ms_test::MsArena arena;
    Allocator* al = &arena.allocator;
    const f32* p = m.verts.data();
    const f32* attr = m.verts.data() + 3;
    f32 ok[2] = {1, 1}, negative[2] = {1, -1}, nan[2] = {NAN, 1};
    std::vector<u32> bad = m.idx;
    bad[4] = V;
    struct Case {
        const char* text;
        const u32* idx;
        u32 count, stride, attr_stride;
        const f32* weights;
        u32 attr_count, target;
        f32 max_error;
    } cases[] = {
        {"ms: index count must be a multiple of 3", m.idx.data(), I - 1, 20, 20, ok, 2, 0, 1},
        {"ms: bad position stride", m.idx.data(), I, 8, 20, ok, 2, 0, 1},
        {"ms: bad position stride", m.idx.data(), I, 260, 20, ok, 2, 0, 1},
        {"ms: position stride must be float aligned", m.idx.data(), I, 22, 20, ok, 2, 0, 1},
        {"ms: target above input", m.idx.data(), I, 20, 20, ok, 2, I + 3, 1},
        {"ms: negative target error", m.idx.data(), I, 20, 20, ok, 2, 0, -0.5f},
        {"ms: negative target error", m.idx.data(), I, 20, 20, ok, 2, 0, NAN},
        {"ms: too many attributes", m.idx.data(), I, 20, 20, ok, 33, 0, 1},
        {"ms: negative attribute weight", m.idx.data(), I, 20, 20, negative, 2, 0, 1},
        {"ms: negative attribute weight", m.idx.data(), I, 20, 20, nan, 2, 0, 1},
        {"ms: bad attribute stride", m.idx.data(), I, 20, 4, ok, 2, 0, 1},
        {"ms: bad attribute stride", m.idx.data(), I, 20, 260, ok, 2, 0, 1},
        {"ms: attribute stride must be float aligned", m.idx.data(), I, 20, 10, ok, 2, 0, 1},
        {"ms: index out of range", bad.data(), I, 20, 20, ok, 2, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(mesh_simplify(out.data(), c.idx, c.count, p, V, c.stride, attr, c.attr_stride, c.weights,
                                   c.attr_count, nullptr, c.target, c.max_error, 0, nullptr, al),
                     std::string("assert triggered: ") + c.text)
            << c.text;
    }
}

}  // namespace
