// The circular 16-bit PCM buffer: whole-frame writes and interpolated reads.
#include "lib/sample_ring.h"

#include <string.h>

// Keeps recent PCM bytes in a circular buffer described by two byte indexes, read and write.
// ring_write moves both, advancing read when old frames must make room, while ring_sample_at only
// looks at what lies between them. One frame is kept free so that a full ring is not mistaken for
// an empty one.
static inline u32 ring_frame(const SampleRing* r) {
    return r->frame ? r->frame : 1;
}

// A ring of capacity 0 (a stream smaller than a frame) holds nothing; one not above its frame has
// no free bytes, as ring_write writes nothing into it.
u32 ring_count(const SampleRing* r) {
    // Adding capacity first keeps the difference from going negative: capacity 16, write 4 and
    // read 12 give 24 - 12 - 0 = 8 after adding write, then 8 mod 16 = 8.
    return r->capacity ? (r->write + r->capacity - r->read) % r->capacity : 0;
}

u32 ring_free(const SampleRing* r) {
    u32 frame = ring_frame(r), held = ring_count(r);
    return r->capacity > (u64)frame + held ? r->capacity - frame - held : 0;
}

void ring_write(SampleRing* r, const void* data, u32 bytes) {
    u32 frame = ring_frame(r);
    if (r->capacity <= frame) return;
    const u8* src = (const u8*)data;
    bytes -= bytes % frame;
    u32 limit = r->capacity - frame;
    // The capacity need not be a multiple of the frame: 10 bytes with frame 4 leave 6, rounded
    // down to 4.
    limit -= limit % frame;
    if (bytes > limit) {
        src += bytes - limit;
        bytes = limit;
        r->read = r->write;
    }
    u32 free_bytes = ring_free(r);
    if (free_bytes < bytes) {
        u32 need = bytes - free_bytes;
        // Rounded up so that read stays on a frame start: with frame 4, a shortage of 2 bytes
        // drops 4.
        need = (need + frame - 1) / frame * frame;
        r->read = (r->read + need) % r->capacity;
    }
    u32 first = r->capacity - r->write;
    if (first > bytes) first = bytes;
    memcpy(r->data + r->write, src, first);
    // Copies the part that wraps to the start, which is zero bytes when all fits before the end.
    memcpy(r->data, src + first, bytes - first);
    r->write = (r->write + bytes) % r->capacity;
}

static inline f32 ring_sample(const SampleRing* r, u32 byte) {
    u8 lo = r->data[byte % r->capacity];
    u8 hi = r->data[(byte + 1) % r->capacity];
    // Bytes are little-endian; the cast through i16 restores the sign, so FF FF becomes -1 /
    // 32768.
    return (f32)(i16)(u16)(lo | hi << 8) * (1.0f / 32768.0f);
}

u32 ring_sample_at(const SampleRing* r, u32 channels, f32 position, f32* left, f32* right) {
    *left = 0.0f;
    *right = 0.0f;
    if (channels < 1 || channels > 2) return 0;
    u32 frame_bytes = 2 * channels;
    u32 frames = ring_count(r) / frame_bytes;
    if (!(position >= 0.0f) || position >= (f32)frames) return 0;  // also refuses NaN
    u32 i = (u32)position;
    if (i >= frames) return 0;
    // The last frame blends with itself, so bytes beyond the held data are never used.
    u32 next = i + 1 < frames ? i + 1 : i;
    f32 t = position - (f32)i;
    u32 at = r->read + frame_bytes * i, at_next = r->read + frame_bytes * next;
    for (u32 c = 0; c < channels; c++) {
        f32 a = ring_sample(r, at + 2 * c), b = ring_sample(r, at_next + 2 * c);
        f32 v = a + (b - a) * t;
        if (c == 0) *left = v;
        if (c == 1 || channels == 1) *right = v;
    }
    return 1;
}
