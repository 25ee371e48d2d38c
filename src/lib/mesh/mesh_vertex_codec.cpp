// mesh_vertex_codec.cpp: quantisation, parallelogram prediction and the stream block.
#include "lib/mesh/mesh_vertex_codec.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/i16_stream.h"
#include "lib/memory.h"
#include "lib/mesh/mesh_corner_table.h"

namespace {

// Turns vertex attributes into small residuals for an integer stream coder and rebuilds them.
// Floats are quantised, put in slot order and predicted from earlier slots, and only the wrapped
// difference is coded; 16-bit values are instead split into low and high bytes. Encoder and
// decoder share one prediction function and must use the same corner table, order and reach, since
// a different prediction in one slot carries over into later ones. The block parser only locates
// the streams, and the reading functions report failure through their return value.
void* vertex_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes ? bytes : 4, 8, 0);
}

// The slot whose values predict slot i by the parallelogram rule across reach[i]'s edge, as
// three slots (A + B - X), or false when that triangle is missing or not yet fully decoded.
bool vertex_parallelogram(const MeshCornerTable* t, const i32* order, const i32* reach, u32 i, u32* pa, u32* pb,
                          u32* px) {
    if (t->corner_count == 0) return false;
    i32 o = t->opposite[reach[i]];
    if (o < 0) return false;
    // order maps a vertex to its slot. a and b lie on the edge shared with the neighbouring
    // triangle and x is that triangle's far corner. All three slots must come before i, since the
    // decoder has nothing else to predict from.
    i32 a = order[t->indices[corner_prev((u32)o)]], b = order[t->indices[corner_next((u32)o)]];
    i32 x = order[t->indices[o]];
    if (a < 0 || b < 0 || x < 0 || (u32)a >= i || (u32)b >= i || (u32)x >= i) return false;
    *pa = (u32)a;
    *pb = (u32)b;
    *px = (u32)x;
    return true;
}

// The prediction of component c of slot i from values already known (both sides use it: the
// encoder over the quantised values, the decoder over what it has rebuilt so far).
i32 vertex_prediction(const u32* q, u32 components, u32 i, u32 c, bool para, u32 a, u32 b, u32 x, i32 max) {
    if (para) {
        // With A = 100, B = 120 and X = 90 the prediction is 130. The clamp keeps it in the
        // quantised range, which the single wrap step of the residual depends on.
        i32 pred = (i32)q[a * components + c] + (i32)q[b * components + c] - (i32)q[x * components + c];
        return pred < 0 ? 0 : pred > max ? max : pred;
    }
    return i > 0 ? (i32)q[(i - 1) * components + c] : 0;
}

// Brings a difference into the signed range of `bits` bits by stepping once around the circle.
// With 8 bits, value 250 and prediction 3 differ by 247, stored as -9; the decoder gets 3 - 9 = -6
// and adds 256 to return to 250.
i32 vertex_wrap_residual(i32 x, u32 bits) {
    i32 half = 1 << (bits - 1);
    return x < -half ? x + (1 << bits) : x > half - 1 ? x - (1 << bits) : x;
}

}  // namespace

void mesh_attr_quantize(const f32* values, u32 vertex_count, u32 components, f32 min, f32 extent, u32 bits,
                        u32* out) {
    f32 m = (f32)((1u << bits) - 1);
    // An attribute that hardly varies gets scale 0, so its finite values all quantise to 0 and
    // there is no division by a tiny extent.
    f32 s = extent > 1e-7f ? 1.0f / extent : 0.0f;
    for (u64 i = 0; i < (u64)vertex_count * components; i++) {
        f32 f = (values[i] - min) * s;
        // Written out so that NaN lands on 0: a plain clamp would pass it to the integer conversion.
        if (!(f > 0.0f)) f = 0.0f;
        if (f > 1.0f) f = 1.0f;
        // Adding 0.5 before the cut rounds to the nearest step: with 8 bits, 0.5 becomes 127.5 +
        // 0.5 = 128.
        out[i] = (u32)(m * f + 0.5f);
    }
}

void mesh_attr_predict(const u32* q, u32 vertex_count, u32 components, u32 bits, const MeshCornerTable* t,
                       const i32* order, const i32* reach, i16* out) {
    i32 max = (i32)((1u << bits) - 1);
    for (u32 i = 0; i < vertex_count; i++) {
        u32 a, b, x;
        bool para = i > 0 && vertex_parallelogram(t, order, reach, i, &a, &b, &x);
        for (u32 c = 0; c < components; c++) {
            i32 pred = vertex_prediction(q, components, i, c, para, a, b, x, max);
            out[i * components + c] = (i16)vertex_wrap_residual((i32)q[i * components + c] - pred, bits);
        }
    }
}

u32 mesh_attr_encode(const f32* values, u32 vertex_count, u32 components, f32 min, f32 extent, u32 bits,
                     const i32* order, const i32* reach, u32 slot_count, const MeshCornerTable* t, u8* out,
                     Allocator* a) {
    if (vertex_count == 0) return 0;
    u64 n = (u64)vertex_count * components;
    u32* q = (u32*)vertex_alloc(a, n * 4);
    u32* by_slot = (u32*)vertex_alloc(a, n * 4);
    i16* residuals = (i16*)vertex_alloc(a, n * 2);
    mesh_attr_quantize(values, vertex_count, components, min, extent, bits, q);
    // Prediction works on slots, so values are moved from vertex order first. order must give
    // every vertex a slot of its own below vertex_count, and slot_count must equal vertex_count,
    // because the coder reads n residuals.
    for (u32 v = 0; v < vertex_count; v++)
        memcpy(by_slot + (u64)order[v] * components, q + (u64)v * components, components * 4);
    mesh_attr_predict(by_slot, slot_count, components, bits, t, order, reach, residuals);
    return i16_stream_encode(residuals, (u32)n, out, a);
}

// Writes two little-endian sizes, then the low-byte stream and the high-byte stream. The sizes are
// known only after coding, so the first 8 bytes are skipped and filled in last. A value of 0x1234
// contributes 0x34 to one and 0x12 to the other.
u32 mesh_u16_split_encode(const u16* values, u32 vertex_count, u32 components, u8* out, Allocator* a) {
    u32 n = vertex_count * components;
    i16* low = (i16*)vertex_alloc(a, (u64)n * 2);
    i16* high = (i16*)vertex_alloc(a, (u64)n * 2);
    for (u32 i = 0; i < n; i++) {
        low[i] = (i16)(values[i] & 0xFF);
        high[i] = (i16)(values[i] >> 8);
    }
    u32 low_size = i16_stream_encode(low, n, out + 8, a);
    u32 high_size = i16_stream_encode(high, n, out + 8 + low_size, a);
    store_le32(out, low_size);
    store_le32(out + 4, high_size);
    return 8 + low_size + high_size;
}

// Adds up the worst case for two streams each of two, three and four components, and three more of
// four components when skinned. Writing other streams means changing this sum.
u64 mesh_vertex_encode_bound(u32 vertex_count, bool skinned) {
    u64 b2 = i16_stream_encode_bound(2 * vertex_count), b3 = i16_stream_encode_bound(3 * vertex_count);
    u64 b4 = i16_stream_encode_bound(4 * vertex_count);
    u64 bound = 2 * b3 + 2 * b4 + 2 * b2 + 28;
    return skinned ? bound + 3 * b4 + 16 : bound;
}

// Accepts a block only if the count, the size table and the streams fill it exactly. With sizes 5
// and 7 the table ends at byte 12, the streams start at 12 and 17, and size must be 24. On failure
// out is all zero; on success it points into data, which must outlive it.
i32 mesh_vertex_block_parse(const u8* data, u32 size, MeshVertexBlock* out) {
    memset(out, 0, sizeof *out);
    if (!data || size < 4) return 0;
    u32 count = load_le32(data);
    if (count < 1 || count > QV_MESH_VERTEX_MAX_STREAMS || size < 4 + 4 * count) return 0;
    u64 at = 4 + 4 * count;
    for (u32 i = 0; i < count; i++) {
        u32 n = load_le32(data + 4 + 4 * i);
        // at does not exceed size here, so the subtraction cannot wrap, whereas a huge n added to
        // a 32-bit offset could.
        if (n > size - at) {
            memset(out, 0, sizeof *out);
            return 0;
        }
        out->streams[i] = data + at;
        out->sizes[i] = n;
        at += n;
    }
    if (at != size) {
        memset(out, 0, sizeof *out);
        return 0;
    }
    out->stream_count = count;
    return 1;
}

// Entries run from 0 to exactly 1, so the attribute's extent and minimum still have to be applied
// to what is looked up.
f32* mesh_dequant_table(u32 bits, Allocator* a) {
    u32 n = 1u << bits;
    f32* table = (f32*)vertex_alloc(a, (u64)n * 4);
    f32 m = (f32)(n - 1);
    for (u32 q = 0; q < n; q++) table[q] = (f32)q / m;
    return table;
}

i32 mesh_stream_decode(const i16* residuals, u32 ordered_count, u32 components, u32 bits, const MeshCornerTable* t,
                       const i32* order, const i32* reach, u32* out) {
    i32 mask = (i32)((1u << bits) - 1), span = 1 << bits;
    i32 ok = 1;
    for (u32 i = 0; i < ordered_count; i++) {
        u32 a, b, x;
        bool para = i > 0 && vertex_parallelogram(t, order, reach, i, &a, &b, &x);
        for (u32 c = 0; c < components; c++) {
            i32 pred = vertex_prediction(out, components, i, c, para, a, b, x, mask);
            i32 v = residuals[i * components + c] + pred;
            v = v > mask ? v - span : v < 0 ? v + span : v;
            // One step around the circle corrects any residual the encoder can produce. With 8
            // bits, prediction 200 and residual 400 leave 344, which is reported as a failure.
            if (v < 0 || v > mask) ok = 0;
            // The mask keeps even a bad value in range, because later slots predict from it and
            // decoding goes on to the end.
            out[i * components + c] = (u32)(v & mask);
        }
    }
    return ok;
}

i32 mesh_stream_read(const u8* stream, u32 size, u32 ordered_count, u32 components, u32 bits,
                     const MeshCornerTable* t, const i32* order, const i32* reach, i16* residuals, u32* out,
                     Allocator* a) {
    // The stream decoder takes a signed size, so larger ones are capped instead of turning
    // negative. out is filled even if this read fails, so the result must be checked before using
    // it.
    i32 read = i16_stream_decode(stream, (i32)(size > 0x7FFFFFFFu ? 0x7FFFFFFFu : size), residuals,
                                 ordered_count * components, a) ? 1 : 0;
    i32 decoded = mesh_stream_decode(residuals, ordered_count, components, bits, t, order, reach, out);
    return read & decoded;
}

i32 mesh_joints16_decode(const u8* pair, u32 size, u32 vertex_count, u32 components, u16* out, Allocator* a) {
    u32 n = vertex_count * components;
    // Clearing first means that each failure return leaves zeros, as out is written again only
    // after both streams have decoded.
    if (n) memset(out, 0, (u64)n * 2);
    if (!pair || size < 8) return 0;
    u32 low_size = load_le32(pair), high_size = load_le32(pair + 4);
    // The sum is made in 64 bits so that two large sizes cannot wrap round to a matching total.
    if ((u64)low_size + high_size + 8 != size) return 0;
    i16* low = (i16*)vertex_alloc(a, (u64)n * 2);
    i16* high = (i16*)vertex_alloc(a, (u64)n * 2);
    if (!i16_stream_decode(pair + 8, (i32)low_size, low, n, a) ||
        !i16_stream_decode(pair + 8 + low_size, (i32)high_size, high, n, a))
        return 0;
    // The low part is masked because a negative residual would otherwise spread its sign over the
    // high byte. 0x34 and 0x12 give 0x1234 again.
    for (u32 i = 0; i < n; i++) out[i] = (u16)((low[i] & 0xFF) | ((u16)high[i] << 8));
    return 1;
}
