// splat_import_pack.cpp: the packed splat scene record: payload layout, the quantisers (unorm,
// half, rotation, scale, SH bytes), chunk packing and the cooked record's reflection.
#include <math.h>
#include <string.h>

#include <bit>

#include "engine/rendering/splat_import.h"
#include "lib/type_desc.h"

// Packs splats in two stages. splat_prepack quantises what depends on one splat alone: rotation,
// colour and opacity. splat_import_pack_chunks then walks im->order, finds the bounds of each
// chunk, and adds position and scale relative to them, so the order has to be final before it
// runs. The decoded arrays and the prepacked records are indexed by source splat, the output by
// position in the order. splat_payload_layout gives the byte offsets of the sections, and the
// tables here describe the cooked struct to the type system.
static const EnumValue k_format_values[] = {{"SPLAT_SRC_PLY", 0}, {"SPLAT_SRC_SPZ", 1}, {"SPLAT_SRC_SPLAT", 2}};
static const EnumDesc k_format_enum = {"SplatSourceFormat", 3, k_format_values};
static const EnumValue k_quality_values[] = {{"SPLAT_QUALITY_HIGH", 0}, {"SPLAT_QUALITY_LOSSLESS", 1}};
static const EnumDesc k_quality_enum = {"SplatQuality", 2, k_quality_values};
static const EnumValue k_lod_mode_values[] = {{"SPLAT_LOD_NONE", 0}, {"SPLAT_LOD_FULL", 1}};
static const EnumDesc k_lod_mode_enum = {"SplatLodMode", 2, k_lod_mode_values};

// Offsets follow the struct through offsetof, but the sizes are written out by hand, so a member
// that changes type needs its entry changed too.
static const FieldDesc k_scene_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("payload", FIELD_TYPE_ASSET_REF, offsetof(SplatSceneBlobAsset, payload), 24),
    field_desc("source", FIELD_TYPE_STRING, offsetof(SplatSceneBlobAsset, source), 8),
    field_desc_enum("format", offsetof(SplatSceneBlobAsset, format), &k_format_enum),
    field_desc_enum("quality", offsetof(SplatSceneBlobAsset, quality), &k_quality_enum),
    field_desc("splat_count", FIELD_TYPE_U32, offsetof(SplatSceneBlobAsset, splat_count), 4),
    field_desc("chunk_count", FIELD_TYPE_U32, offsetof(SplatSceneBlobAsset, chunk_count), 4),
    field_desc("sh_degree", FIELD_TYPE_U32, offsetof(SplatSceneBlobAsset, sh_degree), 4),
    field_desc("antialiased", FIELD_TYPE_B32, offsetof(SplatSceneBlobAsset, antialiased), 4),
    field_desc("bounds_min", FIELD_TYPE_VEC3, offsetof(SplatSceneBlobAsset, bounds_min), 12),
    field_desc("bounds_max", FIELD_TYPE_VEC3, offsetof(SplatSceneBlobAsset, bounds_max), 12),
    field_desc("filter_3d_sigma", FIELD_TYPE_F32, offsetof(SplatSceneBlobAsset, filter_3d_sigma), 4),
    field_desc("leaf_splat_count", FIELD_TYPE_U32, offsetof(SplatSceneBlobAsset, leaf_splat_count), 4),
    field_desc("block_count", FIELD_TYPE_U32, offsetof(SplatSceneBlobAsset, block_count), 4),
    field_desc("lod_levels", FIELD_TYPE_U32, offsetof(SplatSceneBlobAsset, lod_levels), 4),
    field_desc("up_axis", FIELD_TYPE_VEC3, offsetof(SplatSceneBlobAsset, up_axis), 12),
    field_desc_enum("lod_mode", offsetof(SplatSceneBlobAsset, lod_mode), &k_lod_mode_enum),
};
// The hash is taken from the same string as the type's name; renaming one without the other would
// make them disagree.
const TypeDesc splat_scene_blob_asset_type = {"SplatSceneBlobAsset",
                                              sizeof(SplatSceneBlobAsset),
                                              8,
                                              QV_ARRAY_COUNT(k_scene_fields),
                                              1,
                                              k_scene_fields,
                                              type_name_hash64("SplatSceneBlobAsset"),
                                              nullptr};

// Sections follow one another as LOD ranges, chunk headers, records, then SH bytes. Records and SH
// rows are sized for whole chunks: one splat more than a full chunk gives two chunks and two
// chunks' worth of records. Zero splats give a payload of size 0.
SplatPayloadLayout splat_payload_layout(u64 splat_count, u32 sh_degree) {
    SplatPayloadLayout l = {};
    u64 padded = (splat_count + SPLAT_CHUNK_SIZE - 1) / SPLAT_CHUNK_SIZE * SPLAT_CHUNK_SIZE;
    u64 chunks = padded / SPLAT_CHUNK_SIZE;
    u64 blocks = (splat_count + SPLAT_BLOCK_SIZE - 1) / SPLAT_BLOCK_SIZE;
    // Counts beyond u32 cannot be a scene; they saturate so the caller's cap check refuses them.
    l.padded_count = padded > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)padded;
    l.chunk_count = (u32)(chunks > 0xFFFFFFFFull ? 0xFFFFFFFFu : chunks);
    l.block_count = (u32)(blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : blocks);
    l.lod_offset = 0;
    // The offsets use the full 64-bit counts, not the saturated fields, so an oversized scene
    // still reports its true size.
    l.chunk_offset = blocks * sizeof(SplatLodRange);
    l.record_offset = l.chunk_offset + chunks * sizeof(SplatChunkHeader);
    l.sh_offset = l.record_offset + padded * sizeof(SplatPackedRecord);
    // Degree 0 stores no SH, and sh_offset then equals the payload size.
    l.payload_size = l.sh_offset + (sh_degree > 0 ? padded * SPLAT_SH_RECORD_SIZE : 0);
    return l;
}

// NaN and everything at or below 0 give 0; the float never reaches an integer conversion unclamped.
u32 splat_unorm_bits(f32 v, u32 bits) {
    if (!(v > 0.0f)) return 0;
    if (v > 1.0f) v = 1.0f;
    // Adding 0.5 makes the truncation round to nearest: 0.5 at 10 bits gives 511.5 + 0.5 = 512. At
    // v = 1 the sum 1023.5 still truncates to 1023, so the result cannot spill into the
    // neighbouring field of a packed word. The float sum is exact enough for this up to 23 bits.
    return (u32)(v * (f32)((1u << bits) - 1u) + 0.5f);
}

u32 splat_unorm16(f32 v) {
    return splat_unorm_bits(v, 16);
}

// Sign kept, mantissa truncated to 10 bits, below 2^-14 signed zero, 2^16 and above signed
// infinity; NaN becomes +0.
u16 splat_half(f32 v) {
    // Without this test a NaN, whose exponent field is all ones, would leave as infinity.
    if (v != v) return 0;
    u32 bits = std::bit_cast<u32>(v);
    u16 sign = (u16)((bits >> 16) & 0x8000u);
    i32 exponent = (i32)((bits >> 23) & 0xFFu) - 127;
    if (exponent < -14) return sign;
    if (exponent >= 16) return (u16)(sign | 0x7C00u);
    // 1.5 has exponent 0 and mantissa 0x400000, which gives 15 << 10 | 0x200 = 0x3E00. Truncation
    // cannot carry into the exponent, so 65535 becomes 0x7BFF and not infinity.
    return (u16)(sign | (u16)((exponent + 15) << 10) | (u16)((bits & 0x7FFFFFu) >> 13));
}

// Stores the index of the largest component in bits 0 to 1 and the other three, in index order, as
// 10-bit values from bits 2, 12 and 22. The input is expected to have unit length, which lets a
// decoder rebuild the dropped component. {0, 0, 0, 1} gives index 3 and three times 512, or
// 0x80200803.
u32 splat_pack_rotation(const f32 quat[4]) {
    u32 largest = 0;
    f32 best = fabsf(quat[0]);
    for (u32 i = 1; i < 4; i++) {
        // The strict comparison keeps the lowest index when components tie.
        if (fabsf(quat[i]) > best) {
            best = fabsf(quat[i]);
            largest = i;
        }
    }
    // q and -q are the same rotation, so the sign is chosen to make the dropped component positive
    // and needs no bit of its own.
    f32 flip = quat[largest] < 0.0f ? -1.0f : 1.0f;
    u32 word = largest, shift = 2;
    for (u32 i = 0; i < 4; i++) {
        if (i == largest) continue;
        // Beside a larger component of a unit quaternion, no other exceeds 1/sqrt 2 in size. The
        // factor maps that range to -0.5..0.5 and the offset to 0..1.
        word |= splat_unorm_bits(quat[i] * flip * 0.70710678f + 0.5f, 10) << shift;
        shift += 10;
    }
    return word;
}

// Bits 0 to 10 hold x, 11 to 20 y and 21 to 31 z. The inputs must already be relative to the
// chunk's scale bounds; anything outside 0..1 is clamped.
u32 splat_pack_scale(const f32 normalized_log_scale[3]) {
    return splat_unorm_bits(normalized_log_scale[0], 11) | splat_unorm_bits(normalized_log_scale[1], 10) << 11 |
           splat_unorm_bits(normalized_log_scale[2], 11) << 21;
}

SplatPackedRecord splat_prepack(const f32 quat[4], const f32 colour[3], f32 opacity) {
    SplatPackedRecord r = {};
    // Opacity takes the high half; the low half stays zero until the chunk packer puts the z
    // position there.
    r.packed_pos_z_alpha = splat_unorm16(opacity) << 16;
    r.packed_rotation = splat_pack_rotation(quat);
    r.packed_dc_rg = (u32)splat_half(colour[0]) | (u32)splat_half(colour[1]) << 16;
    r.packed_dc_b = splat_half(colour[2]);
    return r;
}

// Three channels times (degree + 1)^2 - 1 coefficients, the constant term being left out: degree 2
// gives 3 x 8 = 24. A degree above 3 gives 0.
u32 splat_sh_coeff_count(u32 degree) {
    static const u32 k_counts[4] = {0, 9, 24, 45};
    return degree < 4 ? k_counts[degree] : 0;
}

u8 splat_sh_byte(f32 coefficient) {
    if (coefficient != coefficient) coefficient = 0.0f;
    // Zero maps to 128 and 0.5 to 192; -1 reaches 0, while 1 would be 256 and is held at 255.
    f32 x = coefficient * 128.0f + 128.5f;
    if (!(x > 0.0f)) return 0;
    if (x >= 255.0f) return 255;
    return (u8)x;
}

void splat_sh_quantize(u8 record[SPLAT_SH_RECORD_SIZE], const f32* row, const i32* columns, const f32* sign,
                       u32 coeff_count) {
    f32 v[SPLAT_SH_RECORD_SIZE];
    // Slots past coeff_count, or with a negative column, become 0 and so byte 128. The count is
    // tested first, so columns and sign need only coeff_count entries.
    for (u32 i = 0; i < SPLAT_SH_RECORD_SIZE; i++)
        v[i] = i < coeff_count && columns[i] >= 0 ? row[columns[i]] * sign[i] : 0.0f;
    // splat_sh_byte without branches, so the compiler can do the 48 bytes in vector registers.
    for (u32 i = 0; i < SPLAT_SH_RECORD_SIZE; i++) {
        f32 x = v[i] * 128.0f + 128.5f;
        x = x == x ? x : 128.5f;
        x = x > 0.0f ? x : 0.0f;
        x = x < 255.0f ? x : 255.0f;
        // The clamps above keep x within 0..255, so the conversion is defined for every input.
        record[i] = (u8)(i32)x;
    }
}

// (v - lo) / (hi - lo) clamped to 0..1; 0 for an empty or inverted extent and for NaN.
f32 splat_normalize_in_bounds(f32 v, f32 lo, f32 hi) {
    f32 extent = hi - lo;
    // Also catches an axis on which no splat was finite: its bounds are still +inf and -inf, and
    // the extent is -inf.
    if (!(extent > 0.0f)) return 0.0f;
    f32 t = (v - lo) / extent;
    if (!(t > 0.0f)) return 0.0f;
    return t < 1.0f ? t : 1.0f;
}

// Packs chunks first to end - 1. Each chunk writes only its own header, records and SH rows, so
// disjoint ranges do not overlap in their output. im->count must be above 0, because padding reads
// entry n - 1 of the order.
void splat_import_pack_chunks(SplatImporter* im, u32 first, u32 end) {
    u32 n = im->count;
    for (u32 c = first; c < end; c++) {
        u32 splat[SPLAT_CHUNK_SIZE];
        SplatChunkHeader h;
        for (u32 k = 0; k < 3; k++) {
            // The bounds start inverted so that the first finite value replaces both ends.
            h.pos_min[k] = h.log_scale_min[k] = INFINITY;
            h.pos_max[k] = h.log_scale_max[k] = -INFINITY;
        }
        // The splats of a chunk lie anywhere in the decoded arrays: ask for all their lines first, so
        // the misses overlap instead of following one another.
        for (u32 j = 0; j < SPLAT_CHUNK_SIZE; j++) {
            u32 ordered = c * SPLAT_CHUNK_SIZE + j;
            // Slots past the last splat repeat it, so padding does not stretch the chunk's bounds.
            splat[j] = im->order[ordered < n ? ordered : n - 1];
            __builtin_prefetch(im->positions + (u64)splat[j] * 3);
            __builtin_prefetch(im->log_scales + (u64)splat[j] * 3);
            __builtin_prefetch(im->prepacked + splat[j]);
            if (im->sh_degree > 0) __builtin_prefetch(im->sh + (u64)splat[j] * SPLAT_SH_RECORD_SIZE);
        }
        // Only finite values make a bound: NaN would not, and one infinity would make the range
        // infinite, so that every other record of the chunk decodes to NaN (min + q x inf). A
        // non-finite value itself packs at the end of the range it points to.
        for (u32 j = 0; j < SPLAT_CHUNK_SIZE; j++) {
            const f32* p = im->positions + (u64)splat[j] * 3;
            const f32* s = im->log_scales + (u64)splat[j] * 3;
            for (u32 k = 0; k < 3; k++) {
                if (isfinite(p[k])) {
                    h.pos_min[k] = p[k] < h.pos_min[k] ? p[k] : h.pos_min[k];
                    h.pos_max[k] = p[k] > h.pos_max[k] ? p[k] : h.pos_max[k];
                }
                if (isfinite(s[k])) {
                    h.log_scale_min[k] = s[k] < h.log_scale_min[k] ? s[k] : h.log_scale_min[k];
                    h.log_scale_max[k] = s[k] > h.log_scale_max[k] ? s[k] : h.log_scale_max[k];
                }
            }
        }
        im->chunks[c] = h;
        for (u32 j = 0; j < SPLAT_CHUNK_SIZE; j++) {
            u32 index = c * SPLAT_CHUNK_SIZE + j;
            const f32* p = im->positions + (u64)splat[j] * 3;
            const f32* s = im->log_scales + (u64)splat[j] * 3;
            const SplatPackedRecord* pre = im->prepacked + splat[j];
            f32 q[3], ls[3];
            for (u32 k = 0; k < 3; k++) {
                // These must be the bounds stored in the header, since a decoder scales the
                // quantised value back with them.
                q[k] = splat_normalize_in_bounds(p[k], h.pos_min[k], h.pos_max[k]);
                ls[k] = splat_normalize_in_bounds(s[k], h.log_scale_min[k], h.log_scale_max[k]);
            }
            SplatPackedRecord r;
            r.packed_pos_xy = splat_unorm16(q[0]) | splat_unorm16(q[1]) << 16;
            // A padding slot gets opacity 0, which keeps the repeated splat from being drawn
            // twice.
            r.packed_pos_z_alpha = splat_unorm16(q[2]) | (index < n ? pre->packed_pos_z_alpha & 0xFFFF0000u : 0u);
            r.packed_rotation = pre->packed_rotation;
            r.packed_scale = splat_pack_scale(ls);
            r.packed_dc_rg = pre->packed_dc_rg;
            r.packed_dc_b = pre->packed_dc_b;
            im->records[index] = r;
            // Padding slots copy a row as well, so sh_records needs room for the padded count.
            if (im->sh_degree > 0)
                memcpy(im->sh_records + (u64)index * SPLAT_SH_RECORD_SIZE,
                       im->sh + (u64)splat[j] * SPLAT_SH_RECORD_SIZE, SPLAT_SH_RECORD_SIZE);
        }
    }
}
