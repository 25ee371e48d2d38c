// mesh_pack.cpp: the packed vertex words, their inverse, and the scalar encodings they use.
#include "engine/rendering/mesh_pack.h"

#include <math.h>
#include <string.h>

#include "lib/memory.h"

namespace {

// Converts float vertex streams to packed 32-bit words and back, and also copies them into plain
// interleaved float vertices. submesh_desc_pack drives the packing: it picks the joint index
// width, derives the quantisation boxes, sizes the buffer with mesh_pack_stride and has
// mesh_pack_vertices fill it. The unpackers reverse this and need the same boxes, stride and
// flags, since the words do not describe themselves. The order of the optional words is written
// out separately in the packer, the stride, the offset helper and the unpackers, so a layout
// change must reach them all.
inline f32 pack_signf(f32 v) {
    return v < 0.0f ? -1.0f : 1.0f;
}

// Maps a value to its place in the box, in 65535 steps, rounded to nearest. With min 1 and extent
// 4, the value 3 gives 0.5 x 65535 + 0.5 = 32768. Values outside the box stick to its nearer end,
// and NaN gives 0, the box minimum.
inline u32 pack_unorm16_box(f32 v, f32 min, f32 inv_extent) {
    return (u32)mesh_quant_saturate((v - min) * inv_extent, 0.0f, 1.0f, 65535.0f, 0.5f);
}

// int(v x 511.5 + 512) & 0x3FF. The value is not clamped to [-1, 1] (a tangent slightly off unit
// length wraps as it always has); the wide saturation only keeps garbage from being undefined.
inline u32 pack_10bit(f32 v) {
    // Inside the range, -1 gives 0, 0 gives 512 and 1 gives 1023, the half being cut off at both
    // ends.
    return (u32)mesh_quant_saturate(v, -65536.0f, 65536.0f, 511.5f, 512.0f) & 0x3FFu;
}

inline f32 pack_lo(u32 w) {
    return (f32)(w & 0xFFFFu);
}
inline f32 pack_hi(u32 w) {
    return (f32)(w >> 16);
}
inline f32 pack_snorm_hi(u32 w) {
    // The cast through i16 restores the sign before the widening to float.
    return (f32)(i16)(u16)(w >> 16) * (1.0f / 32767.0f);
}

// Octahedral back to a unit vector; fold when z < 0, zero when the length is 0.
void oct_fold_normalise(f32 x, f32 y, f32 out[3]) {
    f32 z = 1.0f - fabsf(x) - fabsf(y);
    if (z < 0.0f) {
        // Both folded values are computed before either is stored, because each needs the other's
        // original. For (0.75, 0.5), z is -0.25 and the fold gives (0.5, 0.25), so the absolute
        // values again sum to 1.
        f32 fx = (1.0f - fabsf(y)) * pack_signf(x), fy = (1.0f - fabsf(x)) * pack_signf(y);
        x = fx;
        y = fy;
    }
    f32 len = sqrtf(x * x + y * y + z * z);
    f32 inv = len > 0.0f ? 1.0f / len : 0.0f;
    out[0] = x * inv;
    out[1] = y * inv;
    out[2] = z * inv;
}

void* pack_alloc(Allocator* a, u64 bytes, u32 zero) {
    // An empty mesh still asks for 4 bytes, so the allocator is never asked for a block of size
    // zero.
    return a->alloc(a->user, bytes ? bytes : 4, 16, zero);
}

}  // namespace

i32 mesh_quant_saturate(f32 v, f32 lo, f32 hi, f32 scale, f32 bias) {
    // NaN has to be caught first: it fails both comparisons of the clamp and would reach the
    // integer cast, which is undefined for it.
    if (v != v) return 0;
    v = v < lo ? lo : (v > hi ? hi : v);
    // The cast truncates toward zero, so the bias decides the rounding. The caller must choose
    // limits and scale whose product fits an i32.
    return (i32)(v * scale + bias);
}

u16 float_to_snorm16(f32 v) {
    // The bias takes the sign of the value because truncation goes toward zero: 0.5 gives 16384
    // and -0.5 gives -16384. The lowest result is -32767, so -32768 is never produced.
    return (u16)(i16)mesh_quant_saturate(v, -1.0f, 1.0f, 32767.0f, v < 0.0f ? -0.5f : 0.5f);
}

u8 float_to_unorm8(f32 v) {
    return (u8)mesh_quant_saturate(v, 0.0f, 1.0f, 255.0f, 0.5f);
}

// Truncating conversion: small values flush to signed zero, large ones (and NaN) to infinity.
u16 mesh_half_from_float(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    u32 sign = (bits >> 16) & 0x8000u, e = (bits >> 23) & 0xFFu;
    // Float exponent 113 stands for 2^-14, the smallest normal half. Anything below it becomes
    // zero with the sign kept; no subnormal halves are made.
    if (e <= 112) return (u16)sign;
    // Exponent 143 is 2^16, past the largest half. NaN has exponent 255 and so leaves as infinity
    // too.
    if (e >= 143) return (u16)(sign | 0x7C00u);
    // 112 is the difference between the two exponent biases, 127 and 15. For 1.0 the exponent 127
    // becomes 15, giving 0x3C00. The low 13 mantissa bits are dropped without rounding.
    return (u16)(sign | ((e - 112) << 10) | ((bits >> 13) & 0x3FFu));
}

f32 mesh_half_to_float(u16 h) {
    u32 sign = (u32)(h & 0x8000u) << 16, e = (h >> 10) & 0x1Fu, m = h & 0x3FFu, bits;
    // Zeros and subnormals have no implied leading one, so the mantissa is scaled by 2^-24
    // directly. Negating the result keeps negative zero.
    if (e == 0) {
        f32 v = (f32)m * (1.0f / 16777216.0f);
        return sign ? -v : v;
    }
    if (e == 31) {
        // An all-ones exponent stays all ones, so infinity stays infinity and a NaN keeps its
        // mantissa bits.
        bits = sign | 0x7F800000u | (m << 13);
    } else {
        bits = sign | ((e + 112) << 23) | (m << 13);
    }
    f32 v;
    memcpy(&v, &bits, 4);
    return v;
}

void oct_encode(const f32 n[3], f32 out[2]) {
    f32 s = fabsf(n[0]) + fabsf(n[1]) + fabsf(n[2]);
    // The floor avoids dividing by zero: a zero vector encodes as (0, 0), which decodes to (0, 0,
    // 1). The negated test also catches a NaN sum.
    if (!(s >= 1e-7f)) s = 1e-7f;
    f32 x = n[0] / s, y = n[1] / s;
    if (n[2] < 0.0f) {
        // The lower half of the sphere folds over the diagonals. (0, 0, -1) goes to (1, 1), and
        // the decoder folds that back to (0, 0, -1). This needs pack_signf to give 1 for zero; a
        // sign of 0 would land on (0, 0), which means +z.
        f32 fx = (1.0f - fabsf(y)) * pack_signf(x), fy = (1.0f - fabsf(x)) * pack_signf(y);
        x = fx;
        y = fy;
    }
    out[0] = x;
    out[1] = y;
}

void oct_decode(const f32 e[2], f32 out[3]) {
    oct_fold_normalise(e[0], e[1], out);
}

u32 oct_encode_snorm16(const f32 n[3]) {
    f32 e[2];
    oct_encode(n, e);
    // float_to_snorm16 returns an unsigned value, so a negative x does not spread sign bits into
    // y's half.
    return (u32)float_to_snorm16(e[0]) | ((u32)float_to_snorm16(e[1]) << 16);
}

void oct_decode_snorm16(u32 word, f32 out[3]) {
    f32 x = (f32)(i16)(u16)(word & 0xFFFFu) * (1.0f / 32767.0f), y = pack_snorm_hi(word);
    // The bit pattern 0x8000 is -32768, which divides to slightly less than -1, hence the clamp
    // before the fold.
    oct_fold_normalise(x < -1.0f ? -1.0f : x, y < -1.0f ? -1.0f : y, out);
}

u32 mesh_weights_pack(const f32 weights[4]) {
    // A negative weight weighs nothing: left in the sum it would push the others past 255 and the
    // correction below would wrap the largest byte. NaN stays, so that the word is 0.
    f32 c[4];
    for (u32 i = 0; i < 4; ++i) c[i] = weights[i] < 0.0f ? 0.0f : weights[i];
    f32 w = c[0] + c[1] + c[2] + c[3];
    // Catches a zero sum and a NaN sum alike, and keeps the division below from seeing either.
    if (!(w > 0.0f)) return 0;
    i32 q[4], sum = 0;
    u32 largest = 0;
    for (u32 i = 0; i < 4; ++i) {
        q[i] = mesh_quant_saturate(c[i] / w, 0.0f, 1.0f, 255.0f, 0.5f);
        sum += q[i];
        // The strict comparison keeps the first of equal weights as the largest.
        if (c[i] > c[largest]) largest = i;
    }
    // Rounding can miss 255, so the largest weight absorbs the difference. Four equal weights
    // round to 64 each, 256 in all, and the first drops to 63.
    q[largest] += 255 - sum;
    return ((u32)q[0] & 0xFFu) | (((u32)q[1] & 0xFFu) << 8) | (((u32)q[2] & 0xFFu) << 16) | ((u32)q[3] << 24);
}

u32 mesh_pack_stride(u32 has_uv1, u32 has_colors, u32 colors_f16, u32 has_aux, u32 has_outline, u32 joint_bits) {
    u32 colour_words = has_colors ? (colors_f16 ? 2u : 1u) : 0u;
    // Sixteen-bit joints need two index words and a weight word; any other non-zero width needs
    // one of each.
    u32 joint_words = joint_bits == 16 ? 3u : (joint_bits ? 2u : 0u);
    // The four fixed words hold position, normal, tangent and first UV. With everything present
    // the sum is 4 + 1 + 2 + 1 + 1 + 3 = 12, the header's maximum.
    return 4u + (has_uv1 ? 1u : 0u) + colour_words + (has_aux ? 1u : 0u) + (has_outline ? 1u : 0u) + joint_words;
}

MeshLayoutOffsets mesh_layout_offsets(u32 has_uv1, u32 has_colors) {
    MeshLayoutOffsets o;
    o.uv1 = 4;
    o.color = 4 + (has_uv1 ? 1u : 0u);
    o.aux = o.color + (has_colors ? 1u : 0u);
    // The outline offset counts an aux word as present. With second UVs and colours the four
    // offsets are 4, 5, 6 and 7.
    o.outline = o.aux + 1;
    return o;
}

void mesh_pack_vertices(u32* dst, const MeshPackVerticesDesc* d) {
    // Skinning words are written only when both streams are given; one alone counts as no
    // skinning.
    bool joints = d->joint_indices && d->joint_weights;
    // Must be 8 or 16 when both joint streams are set. mesh_pack_desc_from leaves it at 0, and
    // with 0 the stride would have no room for the joint words that the loop still writes.
    u32 joint_bits = joints ? d->joint_index_bits : 0;
    u32 stride = mesh_pack_stride(d->uvs1 != nullptr, d->colors != nullptr, d->colors_f16, d->aux != nullptr,
                                  d->outline_normals != nullptr, joint_bits);
    f32 inv_pos[3], inv_uv[2];
    // Each extent must already be above zero, since it is divided by here.
    for (u32 a = 0; a < 3; ++a) inv_pos[a] = 1.0f / d->pos_extent[a];
    for (u32 a = 0; a < 2; ++a) inv_uv[a] = 1.0f / d->uv_extent[a];
    for (u32 v = 0; v < d->vertex_count; ++v) {
        u32* w = dst + (u64)v * stride;
        const f32* p = d->positions + (u64)v * 3;
        u32 px = pack_unorm16_box(p[0], d->pos_min[0], inv_pos[0]);
        u32 py = pack_unorm16_box(p[1], d->pos_min[1], inv_pos[1]);
        u32 pz = pack_unorm16_box(p[2], d->pos_min[2], inv_pos[2]);
        f32 oct[2];
        oct_encode(d->normals + (u64)v * 3, oct);
        // The normal's x is truncated toward zero; its y shares the tangent word's 10-bit coding.
        u32 nx = (u32)(u16)(i16)mesh_quant_saturate(oct[0], -1.0f, 1.0f, 32767.0f, 0.0f);
        static const f32 default_tangent[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        const f32* t = d->tangents ? d->tangents + (u64)v * 4 : default_tangent;
        w[0] = px | (py << 16);
        w[1] = pz | (nx << 16);
        // Bits 0-9 hold the normal's y, 10-19 and 20-29 the tangent's x and y, bit 30 the sign of
        // its z and bit 31 its handedness. The size of z is not stored; unpacking rebuilds it from
        // unit length.
        w[2] = pack_10bit(oct[1]) | (pack_10bit(t[0]) << 10) | (pack_10bit(t[1]) << 20) |
               (t[2] >= 0.0f ? 1u << 30 : 0u) | (t[3] >= 0.0f ? 1u << 31 : 0u);
        if (d->uvs) {
            const f32* uv = d->uvs + (u64)v * 2;
            w[3] = pack_unorm16_box(uv[0], d->uv_min[0], inv_uv[0]) |
                   (pack_unorm16_box(uv[1], d->uv_min[1], inv_uv[1]) << 16);
        } else {
            // Zero is quantised against the UV box like any other value, so it is exact only if
            // the box contains 0.
            w[3] = pack_unorm16_box(0.0f, d->uv_min[0], inv_uv[0]) |
                   (pack_unorm16_box(0.0f, d->uv_min[1], inv_uv[1]) << 16);
        }
        // From here the cursor steps over only the words that are present. Skinning comes last so
        // that the unpacker can find it by counting back from the stride.
        u32 k = 4;
        if (d->uvs1) {
            const f32* uv = d->uvs1 + (u64)v * 2;
            // Second UVs have no box of their own; a coordinate outside [0, 1] is clamped, so 1.25
            // is stored as 1.
            w[k++] = pack_unorm16_box(uv[0], 0.0f, 1.0f) | (pack_unorm16_box(uv[1], 0.0f, 1.0f) << 16);
        }
        if (d->colors) {
            const f32* c = d->colors + (u64)v * 4;
            if (d->colors_f16) {
                w[k++] = (u32)mesh_half_from_float(c[0]) | ((u32)mesh_half_from_float(c[1]) << 16);
                w[k++] = (u32)mesh_half_from_float(c[2]) | ((u32)mesh_half_from_float(c[3]) << 16);
            } else {
                w[k++] = (u32)float_to_unorm8(c[0]) | ((u32)float_to_unorm8(c[1]) << 8) |
                         ((u32)float_to_unorm8(c[2]) << 16) | ((u32)float_to_unorm8(c[3]) << 24);
            }
        }
        if (d->aux) w[k++] = d->aux[v];
        if (d->outline_normals) w[k++] = oct_encode_snorm16(d->outline_normals + (u64)v * 3);
        if (joints) {
            const u16* j = d->joint_indices + (u64)v * 4;
            if (joint_bits == 16) {
                w[k++] = (u32)j[0] | ((u32)j[1] << 16);
                w[k++] = (u32)j[2] | ((u32)j[3] << 16);
            } else {
                // Only the low byte of an index survives, so this width is for indices up to 255;
                // 300 would become 44.
                w[k++] = (u32)(j[0] & 0xFFu) | ((u32)(j[1] & 0xFFu) << 8) | ((u32)(j[2] & 0xFFu) << 16) |
                         ((u32)(j[3] & 0xFFu) << 24);
            }
            w[k++] = mesh_weights_pack(d->joint_weights + (u64)v * 4);
        }
    }
}

MeshPackVerticesDesc mesh_pack_desc_from(const SubMeshDesc* desc) {
    MeshPackVerticesDesc pd;
    memset(&pd, 0, sizeof(pd));
    pd.vertex_count = desc->vertex_count;
    pd.positions = desc->positions;
    pd.normals = desc->normals;
    pd.tangents = desc->tangents;
    pd.uvs = desc->uvs;
    pd.uvs1 = desc->uvs1;
    pd.colors = desc->colors;
    pd.colors_f16 = desc->colors ? desc->colors_f16 : 0;
    pd.aux = desc->aux;
    pd.outline_normals = desc->outline_normals;
    pd.joint_indices = desc->joint_indices;
    pd.joint_weights = desc->joint_indices ? desc->joint_weights : nullptr;
    return pd;
}

void mesh_bounds_skip_nan(const f32* values, u32 count, u32 components, f32* out_min, f32* out_max) {
    for (u32 a = 0; a < components; ++a) {
        f32 lo = INFINITY, hi = -INFINITY;
        for (u32 i = 0; i < count; ++i) {
            f32 x = values[(u64)i * components + a];
            // Skipping infinities as well as NaN keeps the extent finite.
            if (!isfinite(x)) continue;
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
        // The limits start out crossed, so lo <= hi holds only once a finite value has been seen.
        // This also covers a count of 0.
        out_min[a] = lo <= hi ? lo : 0.0f;
        out_max[a] = lo <= hi ? hi : 0.0f;
    }
}

SubMeshPacked submesh_desc_pack(const SubMeshDesc* desc, Allocator* allocator) {
    u32 n = desc->vertex_count;
    u32 joint_bits = 0;
    if (desc->joint_indices) {
        joint_bits = 8;
        for (u64 i = 0; i < (u64)n * 4; ++i) {
            // One index above 255 widens the joint words of the whole mesh, as the stride is the
            // same for every vertex.
            if (desc->joint_indices[i] > 255) {
                joint_bits = 16;
                break;
            }
        }
    }
    MeshPackVerticesDesc pd = mesh_pack_desc_from(desc);
    pd.joint_index_bits = joint_bits;
    f32 uv_lo[2] = {0.0f, 0.0f}, uv_hi[2] = {0.0f, 0.0f};
    if (desc->uvs) mesh_bounds_skip_nan(desc->uvs, n, 2, uv_lo, uv_hi);
    for (u32 a = 0; a < 2; ++a) {
        pd.uv_min[a] = uv_lo[a];
        // The floor keeps a flat axis, or a mesh without UVs, from giving an extent of 0 that the
        // packer would divide by.
        pd.uv_extent[a] = fmaxf(uv_hi[a] - uv_lo[a], 1e-6f);
    }
    for (u32 a = 0; a < 3; ++a) {
        // The box is taken as given and not computed from the positions, so the description's
        // bounds must be filled in first; positions outside them are clamped.
        pd.pos_min[a] = desc->bounds_min[a];
        pd.pos_extent[a] = fmaxf(desc->bounds_max[a] - desc->bounds_min[a], 1e-6f);
    }
    SubMeshPacked out;
    memset(&out, 0, sizeof(out));
    out.has_uv1 = desc->uvs1 != nullptr;
    out.has_colors = desc->colors != nullptr;
    out.colors_f16 = pd.colors_f16;
    out.has_aux = desc->aux != nullptr;
    out.has_outline_normals = desc->outline_normals != nullptr;
    // Indices without weights report no joints. This matches the packer's own test, so the stride
    // here equals the one it works out.
    out.joint_index_bits = pd.joint_weights ? joint_bits : 0;
    out.stride = mesh_pack_stride(out.has_uv1, out.has_colors, out.colors_f16, out.has_aux, out.has_outline_normals,
                                  out.joint_index_bits);
    // The buffer is sized with out.stride while the packer recomputes its own; the two must agree
    // or it would write past the end.
    out.vertices = (u32*)pack_alloc(allocator, (u64)n * out.stride * 4, 1);
    mesh_pack_vertices(out.vertices, &pd);
    // Reinterprets the indices without converting them, so index_format must be 0, and the
    // caller's array must outlive the result.
    out.indices = (const u16*)desc->indices;
    out.vertex_count = n;
    out.index_count = desc->index_count;
    memcpy(out.bounds_min, desc->bounds_min, sizeof(out.bounds_min));
    memcpy(out.bounds_max, desc->bounds_max, sizeof(out.bounds_max));
    memcpy(out.uv_min, pd.uv_min, sizeof(out.uv_min));
    memcpy(out.uv_extent, pd.uv_extent, sizeof(out.uv_extent));
    return out;
}

void mesh_unpack_vertices(const u32* words, u32 vertex_count, u32 stride, u32 has_uv1, u32 skinned, u32 joints16,
                          const f32 pos_min[3], const f32 pos_max[3], const f32 uv_min[2], const f32 uv_extent[2],
                          const MeshUnpacked* out) {
    f32 ext[3], uvx[2];
    // Applies the same floor as submesh_desc_pack, so a flat axis is scaled back by the extent it
    // was packed with.
    for (u32 a = 0; a < 3; ++a) ext[a] = fmaxf(pos_max[a] - pos_min[a], 1e-6f);
    for (u32 a = 0; a < 2; ++a) uvx[a] = fmaxf(uv_extent[a], 1e-6f);
    // The 10-bit scale maps 0 to -1 and 1023 to 1 with no exact zero: a packed 0 is 512 and
    // returns as about 0.001.
    const f32 k16 = 1.0f / 65535.0f, k10 = 2.0f / 1023.0f;
    for (u32 v = 0; v < vertex_count; ++v) {
        const u32* w = words + (u64)v * stride;
        if (out->positions) {
            f32* p = out->positions + (u64)v * 3;
            p[0] = pack_lo(w[0]) * k16 * ext[0] + pos_min[0];
            p[1] = pack_hi(w[0]) * k16 * ext[1] + pos_min[1];
            p[2] = pack_lo(w[1]) * k16 * ext[2] + pos_min[2];
        }
        if (out->normals) {
            oct_fold_normalise(pack_snorm_hi(w[1]), (f32)(w[2] & 0x3FFu) * k10 - 1.0f, out->normals + (u64)v * 3);
        }
        if (out->tangents) {
            f32* t = out->tangents + (u64)v * 4;
            t[0] = (f32)((w[2] >> 10) & 0x3FFu) * k10 - 1.0f;
            t[1] = (f32)((w[2] >> 20) & 0x3FFu) * k10 - 1.0f;
            // Quantised x and y can have squares summing to just over 1; the floor keeps the
            // square root from turning that into NaN.
            f32 z = sqrtf(fmaxf(0.0f, 1.0f - t[0] * t[0] - t[1] * t[1]));
            t[2] = (w[2] >> 30) & 1u ? z : -z;
            t[3] = (w[2] >> 31) ? 1.0f : -1.0f;
        }
        if (out->uvs) {
            out->uvs[(u64)v * 2] = pack_lo(w[3]) * k16 * uvx[0] + uv_min[0];
            out->uvs[(u64)v * 2 + 1] = pack_hi(w[3]) * k16 * uvx[1] + uv_min[1];
        }
        if (out->uv1s) {
            // Without second UVs, word 4 belongs to another stream or to the next vertex, so the
            // flag is tested before it is read.
            out->uv1s[(u64)v * 2] = has_uv1 ? pack_lo(w[4]) * k16 : 0.0f;
            out->uv1s[(u64)v * 2 + 1] = has_uv1 ? pack_hi(w[4]) * k16 : 0.0f;
        }
        if (skinned && out->joints && out->weights) {
            u16* j = out->joints + (u64)v * 4;
            u32 weights;
            if (joints16) {
                // Counting back from the end finds the skinning words whichever optional words
                // come before them.
                const u32* jw = w + stride - 3;
                j[0] = (u16)(jw[0] & 0xFFFFu);
                j[1] = (u16)(jw[0] >> 16);
                j[2] = (u16)(jw[1] & 0xFFFFu);
                j[3] = (u16)(jw[1] >> 16);
                weights = jw[2];
            } else {
                const u32* jw = w + stride - 2;
                for (u32 i = 0; i < 4; ++i) j[i] = (u16)((jw[0] >> (8 * i)) & 0xFFu);
                weights = jw[1];
            }
            // Packed weights sum to 255 unless the whole word is 0, so the floats sum to about 1.
            for (u32 i = 0; i < 4; ++i) out->weights[(u64)v * 4 + i] = (f32)((weights >> (8 * i)) & 0xFFu) / 255.0f;
        }
    }
}

void mesh_unpack_extras(const u32* words, u32 vertex_count, const SubMeshPacked* layout, f32* colors, f32* aux,
                        f32* outline_normals) {
    u32 k_color = 4 + (layout->has_uv1 ? 1u : 0u);
    // Two-word colours push the later words back by one more, which is why the offsets come from
    // the layout flags and not from mesh_layout_offsets.
    u32 k_aux = k_color + (layout->has_colors ? (layout->colors_f16 ? 2u : 1u) : 0u);
    u32 k_outline = k_aux + (layout->has_aux ? 1u : 0u);
    for (u32 v = 0; v < vertex_count; ++v) {
        const u32* w = words + (u64)v * layout->stride;
        if (colors) {
            f32* c = colors + (u64)v * 4;
            if (!layout->has_colors) {
                c[0] = c[1] = c[2] = c[3] = 1.0f;
            } else if (layout->colors_f16) {
                c[0] = mesh_half_to_float((u16)(w[k_color] & 0xFFFFu));
                c[1] = mesh_half_to_float((u16)(w[k_color] >> 16));
                c[2] = mesh_half_to_float((u16)(w[k_color + 1] & 0xFFFFu));
                c[3] = mesh_half_to_float((u16)(w[k_color + 1] >> 16));
            } else {
                for (u32 i = 0; i < 4; ++i) c[i] = (f32)((w[k_color] >> (8 * i)) & 0xFFu) / 255.0f;
            }
        }
        if (aux) {
            if (layout->has_aux) {
                // Copies the bits unchanged; a numeric conversion to float would alter the raw
                // word.
                memcpy(aux + v, w + k_aux, 4);
            } else {
                aux[v] = 0.0f;
            }
        }
        if (outline_normals) {
            f32* o = outline_normals + (u64)v * 3;
            if (layout->has_outline_normals) {
                oct_decode_snorm16(w[k_outline], o);
            } else {
                o[0] = o[1] = o[2] = 0.0f;
            }
        }
    }
}

static void* mesh_flatten(const SubMeshDesc* d, u32 skinned, Allocator* allocator) {
    // 48 bytes are 12 + 12 + 16 + 8; skinning adds 4 joint bytes and 16 bytes of weights.
    u32 size = skinned ? 68u : 48u;
    // The zeroed allocation is what fills in absent streams. A missing tangent therefore stays all
    // zero here, while the packer uses (1, 0, 0, 1).
    u8* out = (u8*)pack_alloc(allocator, (u64)d->vertex_count * size, 1);
    for (u32 v = 0; v < d->vertex_count; ++v) {
        u8* o = out + (u64)v * size;
        if (d->positions) memcpy(o, d->positions + (u64)v * 3, 12);
        if (d->normals) memcpy(o + 12, d->normals + (u64)v * 3, 12);
        if (d->tangents) memcpy(o + 24, d->tangents + (u64)v * 4, 16);
        if (d->uvs) memcpy(o + 40, d->uvs + (u64)v * 2, 8);
        if (!skinned) continue;
        if (d->joint_indices) {
            // Joint indices are narrowed to one byte, so they must not exceed 255 in this format.
            for (u32 i = 0; i < 4; ++i) o[48 + i] = (u8)d->joint_indices[(u64)v * 4 + i];
        }
        // Weights are copied as they are, without the clamping and normalising that
        // mesh_weights_pack does.
        if (d->joint_weights) memcpy(o + 52, d->joint_weights + (u64)v * 4, 16);
    }
    return out;
}

void* mesh_flatten_static(const SubMeshDesc* desc, Allocator* allocator) {
    return mesh_flatten(desc, 0, allocator);
}

void* mesh_flatten_skinned(const SubMeshDesc* desc, Allocator* allocator) {
    return mesh_flatten(desc, 1, allocator);
}
