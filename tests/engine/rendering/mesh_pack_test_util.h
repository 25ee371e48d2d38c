// Seeded vertex streams for the packing tests: every stream a SubMeshDesc can carry, with unit
// normals on the whole sphere (so half of them fold), unit tangents of both handednesses, and
// joints reaching past 255 every seventh vertex.
#pragma once

#include <math.h>
#include <string.h>

#include <vector>

#include "engine/rendering/mesh_pack.h"

struct PackStreams {
    std::vector<f32> pos, nrm, tan, uv, uv1, outline, colors, weights;
    std::vector<u32> aux;
    std::vector<u16> joints, indices = {0, 1, 2};
    SubMeshDesc desc = {};
    explicit PackStreams(u32 n) {
        pos.resize(n * 3), nrm.resize(n * 3), tan.resize(n * 4), uv.resize(n * 2), uv1.resize(n * 2);
        outline.resize(n * 3), colors.resize(n * 4), aux.resize(n), joints.resize(n * 4), weights.resize(n * 4);
        u32 seed = 12345;
        auto rnd = [&seed]() {
            seed = seed * 1664525u + 1013904223u;
            return (f32)(seed >> 8) * (1.0f / 16777216.0f);
        };
        for (u32 v = 0; v < n; ++v) {
            f32 a = rnd() * 6.2831853f, z = rnd() * 2.0f - 1.0f, r = sqrtf(1.0f - z * z);
            f32 d[3] = {r * cosf(a), r * sinf(a), z};
            for (u32 k = 0; k < 3; ++k) {
                pos[v * 3 + k] = rnd() * 10.0f - 3.0f;
                nrm[v * 3 + k] = d[k];
                outline[v * 3 + k] = -d[k];
            }
            // A tangent perpendicular to the normal (unit length, so its z rebuilds from x and y).
            f32 t[3] = {d[1], -d[0], 0.0f};
            f32 tl = sqrtf(t[0] * t[0] + t[1] * t[1]);
            if (tl < 1e-3f) t[0] = 1.0f, t[1] = 0.0f, tl = 1.0f;
            tan[v * 4] = t[0] / tl;
            tan[v * 4 + 1] = t[1] / tl;
            tan[v * 4 + 2] = 0.0f;
            tan[v * 4 + 3] = v % 2 ? 1.0f : -1.0f;
            uv[v * 2] = rnd() * 4.0f - 1.0f;
            uv[v * 2 + 1] = rnd();
            uv1[v * 2] = rnd();
            uv1[v * 2 + 1] = rnd();
            for (u32 k = 0; k < 4; ++k) colors[v * 4 + k] = rnd();
            f32 f = rnd();
            memcpy(&aux[v], &f, 4);
        }
        for (u32 v = 0; v < n; ++v) {
            for (u32 k = 0; k < 4; ++k) {
                joints[v * 4 + k] = (u16)(v % 7 ? (v + k) % 256 : 250 + v + k);
                weights[v * 4 + k] = rnd();
            }
        }
        desc.vertex_count = n;
        desc.index_count = 3;
        desc.indices = indices.data();
        desc.positions = pos.data();
        desc.normals = nrm.data();
        desc.tangents = tan.data();
        desc.uvs = uv.data();
        desc.uvs1 = uv1.data();
        desc.colors = colors.data();
        desc.aux = aux.data();
        desc.outline_normals = outline.data();
        desc.joint_indices = joints.data();
        desc.joint_weights = weights.data();
        for (u32 k = 0; k < 3; ++k) {
            desc.bounds_min[k] = -3.0f;
            desc.bounds_max[k] = 7.0f;
        }
    }
};
