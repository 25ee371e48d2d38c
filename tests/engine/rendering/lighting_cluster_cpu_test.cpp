// Light clusters on the CPU: grid sizes, depth slices, and the reference assignment of lights.
#include "engine/rendering/lighting_cluster_cpu.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

namespace {

// A square 90-degree view at the origin looking along -Z, slices from 1 to 100.
ClusterView cluster_test_view() {
    ClusterView v = {};
    // Elements 0, 5, 10 and 15 are the diagonal, so the view is the identity and world positions
    // serve as view positions.
    for (u32 i = 0; i < 4; i++) v.view[i * 5] = 1.0f;
    // The order is left, right, bottom, top, each the offset at depth 1.
    v.tangents[0] = -1.0f;
    v.tangents[1] = 1.0f;
    v.tangents[2] = -1.0f;
    v.tangents[3] = 1.0f;
    v.near_plane = 1.0f;
    v.slice_far = 100.0f;
    return v;
}

// Row 0 takes position and radius, row 1 all ones, and row 2 stays zero. The radius keeps its
// sign: the spot and rect cases below pass a negative one and fill row 2 themselves.
LocalLightGpuRecord cluster_test_point(f32 x, f32 y, f32 z, f32 radius) {
    LocalLightGpuRecord r = {};
    r.rows[0][0] = x;
    r.rows[0][1] = y;
    r.rows[0][2] = z;
    r.rows[0][3] = radius;
    r.rows[1][0] = r.rows[1][1] = r.rows[1][2] = r.rows[1][3] = 1.0f;
    return r;
}

// Does the sphere touch the axis-aligned bounds of the cluster's cell? (Conservative: a superset.)
bool cluster_test_sphere_touches_cell(const ClusterGrid& g, const ClusterView& v, u32 tx, u32 ty, u32 slice,
                                      const f32 c[3], f32 radius) {
    f32 scale, bias;
    cluster_slice_terms(g.z_slices, v.near_plane, v.slice_far, &scale, &bias);
    f32 z0 = slice == 0 ? v.near_plane : cluster_slice_start(slice, scale, bias);
    f32 z1 = slice + 1 == g.z_slices ? v.slice_far : cluster_slice_start(slice + 1, scale, bias);
    // Depths z0 to z1 lie at z = -z1 to -z0 because the view looks along -Z. The x and y bounds
    // start inverted and grow with the corners.
    f32 lo[3] = {1e30f, 1e30f, -z1}, hi[3] = {-1e30f, -1e30f, -z0};
    // A cell widens with depth, so its extremes can lie at either end: a tile between tangents -1
    // and 0 over depths 1 to 2 spans x = -2 to 0.
    for (f32 z : {z0, z1})
        for (u32 e = 0; e < 2; e++) {
            // The last tile may be cut by the image edge: at width 33 with 32-pixel tiles, the
            // second one ends at 33, not 64.
            f32 fx = fminf((f32)((tx + e) * g.tile_size), (f32)g.width) / (f32)g.width;
            f32 fy = fminf((f32)((ty + e) * g.tile_size), (f32)g.height) / (f32)g.height;
            f32 x = (v.tangents[0] + (v.tangents[1] - v.tangents[0]) * fx) * z;
            // Rows count from the top, so fy = 0 gives the top tangent.
            f32 y = (v.tangents[3] - (v.tangents[3] - v.tangents[2]) * fy) * z;
            lo[0] = fminf(lo[0], x);
            hi[0] = fmaxf(hi[0], x);
            lo[1] = fminf(lo[1], y);
            hi[1] = fmaxf(hi[1], y);
        }
    f32 d2 = 0.0f;
    for (u32 k = 0; k < 3; k++) {
        // Distance along one axis to the nearest point of the box, zero inside it: centre 5
        // against bounds -1 to 2 gives -3 and adds 9.
        f32 q = fminf(fmaxf(c[k], lo[k]), hi[k]) - c[k];
        d2 += q * q;
    }
    return d2 <= radius * radius;
}

}  // namespace

TEST(LightingClusterCpu, GridSizesFollowTheRenderSizeAndCapacity) {
    // A zero tile size, slice count or light count asks for the default. In the first row 720 / 32
    // = 22.5 rounds up to 23 tiles.
    struct Case {
        u32 width, height, tile, slices, lights;
        u32 tiles_x, tiles_y, z, words, summary;
        const char* pins;
    } cases[] = {
        {1280, 720, 0, 0, 0, 40, 23, 16, 2, 1, "defaults: 32-pixel tiles, 16 slices, 64 lights"},
        {33, 32, 32, 4, 65, 2, 1, 4, 3, 1, "a partial tile counts; 65 lights take 3 words"},
        {1, 1, 16, 32, 32 * 33, 1, 1, 32, 33, 2, "33 light words need 2 summary words"},
    };
    for (const Case& c : cases) {
        ClusterGrid g;
        cluster_grid_make(&g, c.width, c.height, c.tile, c.slices, c.lights);
        EXPECT_EQ(g.tiles_x, c.tiles_x) << c.pins;
        EXPECT_EQ(g.tiles_y, c.tiles_y) << c.pins;
        EXPECT_EQ(g.z_slices, c.z) << c.pins;
        EXPECT_EQ(g.clusters, c.tiles_x * c.tiles_y * c.z) << c.pins;
        EXPECT_EQ(g.light_words, c.words) << c.pins;
        EXPECT_EQ(g.summary_words, c.summary) << c.pins;
        // Each cluster owns its light words, its summary words and one count, and two more words
        // close the region. The first row has 14720 clusters, so (2 + 1 + 1) * 14720 + 2 = 58882.
        EXPECT_EQ(g.view_words, (c.words + c.summary + 1) * g.clusters + 2) << c.pins;
    }
}

TEST(LightingClusterCpu, SlicesAreExponentialAndInvertible) {
    f32 scale, bias;
    cluster_slice_terms(16, 0.5f, 500.0f, &scale, &bias);
    EXPECT_EQ(cluster_slice_of(0.5f, scale, bias, 16), 0u);
    EXPECT_EQ(cluster_slice_of(0.01f, scale, bias, 16), 0u) << "before the near plane clamps to 0";
    EXPECT_EQ(cluster_slice_of(1e6f, scale, bias, 16), 15u) << "past the far end clamps to the last";
    EXPECT_NEAR(cluster_slice_start(16, scale, bias), 500.0f, 0.05f);
    for (u32 k = 0; k < 16; k++) {
        f32 z = cluster_slice_start(k, scale, bias);
        // The 0.1% nudge moves off the border itself, where rounding could pick slice k - 1.
        // Slices here are about 54% deeper from one to the next, so it stays inside slice k.
        EXPECT_EQ(cluster_slice_of(z * 1.001f, scale, bias, 16), k) << k;
        // Each slice is the same ratio deeper than the one before.
        EXPECT_NEAR(cluster_slice_start(k + 1, scale, bias) / z, powf(1000.0f, 1.0f / 16.0f), 1e-3f) << k;
    }
    // A far limit below twice the near plane still gives finite terms.
    cluster_slice_terms(8, 2.0f, 1.0f, &scale, &bias);
    EXPECT_TRUE(isfinite(scale) && isfinite(bias));
    // Depth 4 is twice the near plane and already falls in the last of the 8 slices.
    EXPECT_EQ(cluster_slice_of(4.0f, scale, bias, 8), 7u);
}

TEST(LightingClusterCpu, ReferenceBitsAreLitAndWithinTheSphereBounds) {
    ClusterGrid g;
    cluster_grid_make(&g, 128, 96, 32, 12, 40);
    ClusterView v = cluster_test_view();
    std::vector<LocalLightGpuRecord> lights;
    // Points at several depths and offsets; light 33 lands in the second word.
    for (u32 i = 0; i < 36; i++)
        lights.push_back(cluster_test_point(-6.0f + 0.37f * (f32)i, 3.0f - 0.2f * (f32)i, -2.0f - 1.7f * (f32)i,
                                            0.5f + 0.1f * (f32)(i % 7)));
    std::vector<u32> bits(g.clusters * g.light_words);
    cluster_cpu_assign(&g, &v, lights.data(), (u32)lights.size(), bits.data());
    u32 set = 0;
    for (u32 s = 0; s < g.z_slices; s++)
        for (u32 ty = 0; ty < g.tiles_y; ty++)
            for (u32 tx = 0; tx < g.tiles_x; tx++)
                for (u32 i = 0; i < lights.size(); i++) {
                    // Each cluster has light_words consecutive words, 2 here for a capacity of 40.
                    // Light 33 is bit 1 of the second word.
                    u32 word = bits[cluster_index(&g, tx, ty, s) * g.light_words + i / 32];
                    bool bit = (word >> (i % 32)) & 1u;
                    bool bound =
                        cluster_test_sphere_touches_cell(g, v, tx, ty, s, lights[i].rows[0], lights[i].rows[0][3]);
                    // The check runs one way only: the box is larger than the cell, so a cell may
                    // touch the bounds and still be unmarked. The count of set bits keeps an empty
                    // result from passing.
                    if (bit) {
                        EXPECT_TRUE(bound)
                            << "light " << i << " marked outside its bounds at " << tx << "," << ty << "," << s;
                        set++;
                    }
                }
    EXPECT_GT(set, 0u);
    // A light whose centre is in view marks the cluster holding its centre.
    f32 scale0, bias0;
    cluster_slice_terms(g.z_slices, v.near_plane, v.slice_far, &scale0, &bias0);
    u32 in_view = 0;
    for (u32 i = 0; i < lights.size(); i++) {
        const f32* c = lights[i].rows[0];
        // Projects the centre to image fractions, with y flipped so 0 is the top. Light 10 at
        // (-2.3, 1, -19) gives about 0.44 and 0.47, which is pixel (56, 45) and tile (1, 1).
        f32 z = -c[2], fx = (c[0] / z + 1.0f) * 0.5f, fy = (1.0f - c[1] / z) * 0.5f;
        // Must come before the casts below: a negative fraction has no defined u32 value, and a
        // fraction of 1 or more would index past the grid.
        if (z < v.near_plane || z > v.slice_far || fx < 0.0f || fx >= 1.0f || fy < 0.0f || fy >= 1.0f) continue;
        in_view++;
        u32 cell = cluster_index(&g, (u32)(fx * (f32)g.width) / g.tile_size, (u32)(fy * (f32)g.height) / g.tile_size,
                                 cluster_slice_of(z, scale0, bias0, g.z_slices));
        EXPECT_TRUE((bits[cell * g.light_words + i / 32] >> (i % 32)) & 1u) << "light " << i;
    }
    EXPECT_GT(in_view, 20u);
    // The light straight ahead at depth 10 marks the four centre tiles of its slice.
    ClusterGrid small;
    cluster_grid_make(&small, 64, 64, 32, 8, 1);
    LocalLightGpuRecord ahead = cluster_test_point(0.0f, 0.0f, -7.5f, 0.5f);  // inside slice 5.6 .. 10
    std::vector<u32> one(small.clusters);
    cluster_cpu_assign(&small, &v, &ahead, 1, one.data());
    f32 scale, bias;
    cluster_slice_terms(8, 1.0f, 100.0f, &scale, &bias);
    // With slices from 1 to 100, depth 7.5 gives 8 * log(7.5) / log(100) = 3.5, so slice 3. The
    // sphere spans depths 7 to 8 and stays within it, while its centre on the axis touches all
    // four tiles.
    u32 slice = cluster_slice_of(7.5f, scale, bias, 8);
    for (u32 s = 0; s < 8; s++)
        for (u32 t = 0; t < 4; t++) EXPECT_EQ(one[cluster_index(&small, t % 2, t / 2, s)], s == slice ? 1u : 0u) << s;
}

TEST(LightingClusterCpu, ViewTranslationSpotConesAndRectSidesShapeTheMask) {
    ClusterGrid g;
    cluster_grid_make(&g, 64, 64, 32, 8, 4);
    ClusterView v = cluster_test_view();
    std::vector<u32> a(g.clusters), b(g.clusters);
    // Camera moved 5 to the right (view translation -5 in x): a light at x = 5 sits dead ahead.
    LocalLightGpuRecord centred = cluster_test_point(0.0f, 0.0f, -10.0f, 3.0f);
    cluster_cpu_assign(&g, &v, &centred, 1, a.data());
    ClusterView moved = v;
    // Element 12 is the x translation, so the shifted light lands at 5 - 5 = 0 in view space and
    // both masks must match.
    moved.view[12] = -5.0f;
    LocalLightGpuRecord shifted = cluster_test_point(5.0f, 0.0f, -10.0f, 3.0f);
    cluster_cpu_assign(&g, &moved, &shifted, 1, b.data());
    EXPECT_EQ(a, b);
    // A spot pointing right (narrow cone) lights only the right-hand tiles; pointing away from them,
    // only the left-hand ones. Row 2 = axis / d, 1 + cos(outer) / d.
    auto spot = [](f32 axis_x) {
        LocalLightGpuRecord s = cluster_test_point(0.0f, 0.0f, -10.0f, -8.0f);
        // Here d = cos(0.1) - cos(0.3), about 0.0397, so row 2 holds an axis of length 25.2 and a
        // last value near 25.1. The outer cosine comes back as (25.1 - 1) * d.
        f32 cos_outer = cosf(0.3f), d = cosf(0.1f) - cos_outer;
        s.rows[2][0] = axis_x / d;
        s.rows[2][3] = 1.0f + cos_outer / d;
        return s;
    };
    for (f32 axis_x : {1.0f, -1.0f}) {
        LocalLightGpuRecord s = spot(axis_x);
        cluster_cpu_assign(&g, &v, &s, 1, a.data());
        u32 left = 0, right = 0;
        // The tile's x varies fastest in the cluster index, so with two columns an even index is
        // the left one.
        for (u32 i = 0; i < g.clusters; i++) {
            if (!a[i]) continue;
            ((i % g.tiles_x) == 0 ? left : right)++;
        }
        EXPECT_GT(axis_x > 0 ? right : left, 0u) << axis_x;
        EXPECT_EQ(axis_x > 0 ? left : right, 0u) << axis_x;
    }
    // A rect facing the camera lights the near slices around it, facing away the far ones only.
    f32 scale, bias;
    cluster_slice_terms(8, 1.0f, 100.0f, &scale, &bias);
    for (f32 facing : {1.0f, -1.0f}) {
        LocalLightGpuRecord r = cluster_test_point(0.0f, 0.0f, -10.0f, -6.0f);
        r.rows[2][2] = facing;  // +Z faces the camera
        r.rows[2][3] = -5.0f;
        cluster_cpu_assign(&g, &v, &r, 1, a.data());
        for (u32 i = 0; i < g.clusters; i++) {
            if (!a[i]) continue;
            u32 slice = i / (g.tiles_x * g.tiles_y);
            f32 near_edge = slice == 0 ? 1.0f : cluster_slice_start(slice, scale, bias);
            f32 far_edge = cluster_slice_start(slice + 1, scale, bias);
            if (facing > 0) {
                // The slice containing depth 10 can be lit from either side, so the test compares
                // only the edge nearer to the lit half.
                EXPECT_LT(near_edge, 10.0f) << slice;
            } else {
                EXPECT_GT(far_edge, 10.0f) << slice;
            }
        }
    }
    // A zero record (a disabled light) lights nothing.
    LocalLightGpuRecord zero = {};
    // The vector still holds the rect's result, so the assignment itself must overwrite old bits
    // with zeros.
    cluster_cpu_assign(&g, &v, &zero, 1, a.data());
    for (u32 w : a) EXPECT_EQ(w, 0u);
}

TEST(LightingClusterCpu, ALightAtAPositionThatIsNoNumberLightsNothing) {
    ClusterGrid g;
    cluster_grid_make(&g, 128, 128, 32, 8, 32);
    ClusterView v = cluster_test_view();
    std::vector<u32> bits((size_t)g.clusters * g.light_words);
    for (u32 axis = 0; axis < 3; axis++) {
        LocalLightGpuRecord light = cluster_test_point(0.0f, 0.0f, -10.0f, 5.0f);
        // Comparisons with NaN are false, so a rejection written as "distance greater than radius"
        // would keep such a light. Each axis is tried alone because any one of them can spoil the
        // distance.
        light.rows[0][axis] = NAN;
        cluster_cpu_assign(&g, &v, &light, 1, bits.data());
        for (u32 w : bits) EXPECT_EQ(w, 0u) << "NaN on axis " << axis;
    }
}
