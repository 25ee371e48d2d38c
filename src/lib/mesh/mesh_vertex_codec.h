// mesh_vertex_codec: the vertex attribute streams of cooked submeshes. Each attribute is quantised
// to a fixed bit width, moved into traversal order (mesh_corner_table.h), predicted from an
// already coded neighbouring triangle (parallelogram rule) or the previous slot, and the wrapped
// residuals coded with i16_stream. Joint indices above 255 use a plain byte-split pair instead.
// The block of a submesh is: u32 stream count S, S u32 byte sizes, then the streams back to back.
// Callers: the submesh encoder (encode side); renderers when a submesh loads (decode side).
// Threads: any; scratch from the caller's Allocator, nothing given back.
// Never: the encoders write only within mesh_vertex_encode_bound; the decoders never read outside
// the given bytes and refuse (result 0) a block or pair whose sizes disagree with its length.
#pragma once

#include "lib/base.h"

struct Allocator;
struct MeshCornerTable;

#define QV_MESH_VERTEX_MAX_STREAMS 8u

// A parsed vertex stream block: each stream's bytes inside the caller's data.
struct MeshVertexBlock {
    u32 stream_count;
    const u8* streams[QV_MESH_VERTEX_MAX_STREAMS];
    u32 sizes[QV_MESH_VERTEX_MAX_STREAMS];
};

// ---- Encoding ----

// q = trunc(M x clamp((x - min) x s, 0, 1) + 0.5), M = 2^bits - 1, s = 1 / extent when extent >
// 1e-7 else 0. NaN gives 0; infinities clamp to 0 or M.
void mesh_attr_quantize(const f32* values, u32 vertex_count, u32 components, f32 min, f32 extent, u32 bits,
                        u32* out);
// Residuals of quantised values in slot order (slot-major, components together), each wrapped to
// [-2^(bits-1), 2^(bits-1) - 1].
void mesh_attr_predict(const u32* quantised, u32 vertex_count, u32 components, u32 bits, const MeshCornerTable* table,
                       const i32* order, const i32* reach, i16* out);
// Quantise, reorder, predict and code one stream; returns its bytes (0 for no vertices).
u32 mesh_attr_encode(const f32* values, u32 vertex_count, u32 components, f32 min, f32 extent, u32 bits,
                     const i32* order, const i32* reach, u32 slot_count, const MeshCornerTable* table, u8* out,
                     Allocator* allocator);
// The byte-split stream of 16-bit values in vertex order: u32 low size, u32 high size, the two
// i16 streams. Returns 8 + both sizes.
u32 mesh_u16_split_encode(const u16* values, u32 vertex_count, u32 components, u8* out, Allocator* allocator);
// Worst-case bytes of a whole block (header, position, normal, tangent, two UV sets and colour
// streams, plus joints and weights when skinned).
u64 mesh_vertex_encode_bound(u32 vertex_count, bool skinned);

// ---- Decoding ----

// 1 with the streams located when the header's count is 1 to 8, the size table fits and the sizes
// add up to exactly the bytes after it; else 0 and an empty block.
i32 mesh_vertex_block_parse(const u8* data, u32 size, MeshVertexBlock* out);
// 2^bits floats, entry q = q / (2^bits - 1).
f32* mesh_dequant_table(u32 bits, Allocator* allocator);
// Rebuilds quantised values in slot order from residuals (the inverse of mesh_attr_predict). 1
// when every value stayed in [0, 2^bits - 1]; out-of-range values are masked into it.
i32 mesh_stream_decode(const i16* residuals, u32 ordered_count, u32 components, u32 bits,
                       const MeshCornerTable* table, const i32* order, const i32* reach, u32* out);
// i16_stream_decode of one stream into `residuals` (ordered_count x components), then
// mesh_stream_decode into out; both results ANDed. A malformed stream decodes as all zeros.
i32 mesh_stream_read(const u8* stream, u32 size, u32 ordered_count, u32 components, u32 bits,
                     const MeshCornerTable* table, const i32* order, const i32* reach, i16* residuals, u32* out,
                     Allocator* allocator);
// The byte-split pair back to values; 0 with out zeroed when the two sizes and 8 do not add up
// to `size` or either stream is malformed.
i32 mesh_joints16_decode(const u8* pair, u32 size, u32 vertex_count, u32 components, u16* out, Allocator* allocator);
