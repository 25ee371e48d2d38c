#include "lib/mesh/mesh_tangents.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "support/test_arena.h"

namespace {

// De-indexed corners of a list over shared vertex data.
struct TangentInput {
    std::vector<f32> pos, nrm, uv;
    void corner(const f32* p, const f32* n, const f32* t) {
        pos.insert(pos.end(), p, p + 3);
        nrm.insert(nrm.end(), n, n + 3);
        uv.insert(uv.end(), t, t + 2);
    }
    std::vector<f32> run() {
        TestArena arena;
        u32 triangles = (u32)pos.size() / 9;
        std::vector<f32> out((size_t)triangles * 12, 99.0f);
        mesh_generate_tangents(pos.data(), nrm.data(), uv.data(), triangles, out.data(), arena.get());
        return out;
    }
};

// The quad (0,0)-(2,1) in the xy plane facing +z, corners mapped to UVs by fn.
template <typename Fn>
TangentInput tangent_quad(Fn uv_of) {
    const f32 p[4][3] = {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 1, 0}}, n[3] = {0, 0, 1};
    TangentInput in;
    for (u32 k : {0u, 1u, 2u, 2u, 1u, 3u}) {
        f32 t[2];
        uv_of(p[k], t);
        in.corner(p[k], n, t);
    }
    return in;
}

}  // namespace

TEST(MeshTangents, planar_quads_follow_dp_du) {
    struct Case {
        const char* pins;
        void (*uv)(const f32*, f32*);
        f32 expect[4];
    } cases[] = {
        {"u along x", [](const f32* p, f32* t) { t[0] = p[0] / 2, t[1] = p[1]; }, {1, 0, 0, 1}},
        {"u along y", [](const f32* p, f32* t) { t[0] = p[1], t[1] = -p[0] / 2; }, {0, 1, 0, 1}},
        {"mirrored u", [](const f32* p, f32* t) { t[0] = 1 - p[0] / 2, t[1] = p[1]; }, {-1, 0, 0, -1}},
        {"no UV area: the initial space", [](const f32*, f32* t) { t[0] = t[1] = 0; }, {1, 0, 0, -1}},
    };
    for (const Case& c : cases) {
        std::vector<f32> out = tangent_quad(c.uv).run();
        for (u32 corner = 0; corner < 6; corner++)
            for (u32 k = 0; k < 4; k++) EXPECT_NEAR(out[4 * corner + k], c.expect[k], 1e-6f) << c.pins << " " << corner;
    }
}

TEST(MeshTangents, degenerate_triangles_take_a_welded_good_corner) {
    TangentInput in = tangent_quad([](const f32* p, f32* t) { t[0] = p[0] / 2, t[1] = p[1]; });
    // A sliver repeating corner 0 of the quad twice, and one whose corners touch nothing good.
    const f32 a[3] = {0, 0, 0}, b[3] = {5, 5, 5}, n[3] = {0, 0, 1}, uv0[2] = {0, 0}, uv1[2] = {1, 1};
    in.corner(a, n, uv0);
    in.corner(a, n, uv0);
    in.corner(b, n, uv1);
    in.corner(b, n, uv1);
    in.corner(b, n, uv1);
    in.corner(a, n, uv1);  // same position as a good corner but another UV: not welded
    std::vector<f32> out = in.run();
    EXPECT_NEAR(out[4 * 6], 1.0f, 1e-6f);
    EXPECT_EQ(out[4 * 6 + 3], 1.0f) << "welded with quad corner 0";
    EXPECT_EQ(out[4 * 8 + 3], -1.0f) << "no good corner with its id: the initial space";
    EXPECT_EQ(out[4 * 11 + 3], -1.0f) << "a different UV keeps it apart";
}

TEST(MeshTangents, a_sliver_corner_whose_angle_rounds_to_zero_keeps_the_face_tangent) {
    // One triangle in the plane z = -0.67 mapped by uv = 2 xy + 0.5: its corner 2 spans 3.4e-4 rad,
    // a cosine of 1 in floats, and was the only face around its vertex to weigh in (with 0).
    const f32 p[3][3] = {{-0.898744702f, -0.611315846f, -0.672932863f},
                         {-0.626069129f, -0.40951103f, -0.672932863f},
                         {0.971749902f, 0.778719306f, -0.672932863f}};
    const f32 n[3] = {0, 0, 1},
              uv[3][2] = {{-1.2974894f, -0.722631693f}, {-0.752138257f, -0.319022059f}, {2.4434998f, 2.05743861f}};
    TangentInput in;
    for (u32 k = 0; k < 3; k++) in.corner(p[k], n, uv[k]);
    std::vector<f32> out = in.run();
    for (u32 corner = 0; corner < 3; corner++) {
        const f32 expect[4] = {1, 0, 0, 1};
        for (u32 k = 0; k < 4; k++) EXPECT_NEAR(out[4 * corner + k], expect[k], 1e-5f) << "corner " << corner;
    }
}

TEST(MeshTangents, one_shared_position_and_curved_surfaces) {
    // Every corner at one point: all triangles degenerate, one weld cell, no division by zero.
    TangentInput same;
    const f32 p[3] = {3, 3, 3}, n[3] = {0, 1, 0}, t[2] = {0.5f, 0.5f};
    for (u32 i = 0; i < 9; i++) same.corner(p, n, t);
    for (u32 i = 0; i < 3; i++) {
        std::vector<f32> out = same.run();
        EXPECT_EQ(out[4 * i], 1.0f);
        EXPECT_EQ(out[4 * i + 3], -1.0f);
    }
    // A cylinder band with u around and v up: unit tangents perpendicular to the normals, along
    // the circumference, all right-handed.
    TangentInput band;
    const u32 segments = 24;
    auto vertex = [&](u32 s, u32 h) {
        f32 a = 6.2831853f * (f32)s / segments;
        f32 pos[3] = {cosf(a), (f32)h, sinf(a)}, nrm[3] = {cosf(a), 0, sinf(a)}, uv[2] = {(f32)s / segments, (f32)h};
        band.corner(pos, nrm, uv);
    };
    for (u32 s = 0; s < segments; s++) {
        vertex(s, 0), vertex(s, 1), vertex(s + 1, 0);
        vertex(s + 1, 0), vertex(s, 1), vertex(s + 1, 1);
    }
    std::vector<f32> out = band.run();
    for (u32 c = 0; c < segments * 6; c++) {
        const f32* tg = &out[4 * c];
        const f32* nm = &band.nrm[3 * c];
        EXPECT_NEAR(tg[0] * tg[0] + tg[1] * tg[1] + tg[2] * tg[2], 1.0f, 1e-4f);
        EXPECT_NEAR(tg[0] * nm[0] + tg[1] * nm[1] + tg[2] * nm[2], 0.0f, 1e-4f);
        EXPECT_NEAR(tg[1], 0.0f, 1e-4f);
        EXPECT_EQ(fabsf(tg[3]), 1.0f);
    }
    EXPECT_EQ(out[3], out[4 * 7 + 3]);
}

TEST(MeshTangents, a_nan_position_leaves_the_other_face_alone) {
    // The weld sorts corners into cells along the widest axis (x here): a NaN coordinate on it has
    // no cell of its own and goes to the first one without being converted to an integer.
    TangentInput in = tangent_quad([](const f32* p, f32* t) { t[0] = p[0] / 2, t[1] = p[1]; });
    in.pos[3 * 4] = NAN;
    std::vector<f32> out = in.run();
    for (u32 corner = 0; corner < 3; corner++) {
        const f32 expect[4] = {1, 0, 0, 1};
        for (u32 k = 0; k < 4; k++) EXPECT_NEAR(out[4 * corner + k], expect[k], 1e-6f) << corner;
    }
    for (u32 corner = 3; corner < 6; corner++) EXPECT_EQ(fabsf(out[4 * corner + 3]), 1.0f) << corner;
}
