// Entropy coding of signed 16-bit arrays: zig-zag symbols, frequency tables and the rANS coder.
#include "lib/i16_stream.h"

#include <string.h>

#include "lib/bit_stream.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

#define I16_MIN_LOG 12u
#define I16_MAX_LOG 20u
#define I16_MAX_SYMBOLS 65536u

// Per value at most 3 table bytes for its symbol's frequency, 1 for the zero run before it and
// 2.5 of rANS data, but a frequency of 2 or 3 bytes leaves at most 14 or 6 bits of data: under 5
// bytes in all. The constant holds the header, the zero runs of an empty range and the state.
u32 i16_stream_encode_bound(u32 count) {
    return 5 * count + 4096;
}

u32 zigzag16(u32 value) {
    i32 v = (i16)(u16)value;
    return v >= 0 ? (u32)(2 * v) : (u32)(-2 * v - 1);
}

static inline i16 unzigzag16(u32 s) {
    return (i16)(u16)((s >> 1) ^ (0u - (s & 1)));
}

// ---------------------------------------------------------------------------------------------
// rANS steps

void rans_encoder_init(RansEncoder* e, u32 table_log, u8* out) {
    e->state = 1u << (table_log + 2);
    e->table_log = table_log;
    e->out = out;
    e->written = 0;
}

void rans_encode_put(RansEncoder* e, u32 start, u32 freq) {
    u32 x = e->state;
    while (x >= freq << 10) {
        e->out[e->written++] = (u8)x;
        x >>= 8;
    }
    e->state = ((x / freq) << e->table_log) + x % freq + start;
}

u32 rans_encoder_flush_state(const RansEncoder* e, u8* out) {
    u32 v = e->state - (1u << (e->table_log + 2));
    u32 size = v <= 63 ? 1 : v <= 16383 ? 2 : v <= 4194303 ? 3 : 4;
    for (u32 i = 0; i < size; i++) out[i] = (u8)(v >> (8 * i));
    out[size - 1] = (u8)((out[size - 1] & 0x3F) | (size - 1) << 6);
    return size;
}

u32 rans_decoder_init(RansDecoder* d, const u8* data, u32 length, u32 table_log) {
    if (length == 0) return 0;
    u32 size = (data[length - 1] >> 6) + 1;
    if (size > length) return 0;
    const u8* p = data + length - size;
    u32 v = 0;
    for (u32 i = 0; i < size; i++) v |= (u32)p[i] << (8 * i);
    v &= (1u << (8 * size - 2)) - 1;  // drop the size tag in the top two bits
    u64 state = (u64)v + (1u << (table_log + 2));
    if (state >= (1ull << (table_log + 10))) return 0;
    d->state = (u32)state;
    d->table_log = table_log;
    d->data = data;
    d->position = length - size;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Encoder

// Normalises counts to frequencies summing to 2^L: rounded shares of at least 1, the difference
// absorbed by the largest when it can, else taken from the highest symbols down.
static void i16_normalise(const u32* counts, u32 n, u32 total, u32 table_log, u32* freqs) {
    u64 target = 1ull << table_log;
    u64 sum = 0;
    u32 largest = 0;
    for (u32 s = 0; s < n; s++) {
        u32 f = 0;
        if (counts[s]) {
            f = (u32)((2 * (u64)counts[s] * target + total) / (2 * (u64)total));
            if (f == 0) f = 1;
        }
        freqs[s] = f;
        sum += f;
        if (f > freqs[largest]) largest = s;
    }
    if (sum == target) return;
    if (sum < target) {
        freqs[largest] += (u32)(target - sum);
        return;
    }
    u64 excess = sum - target;
    if (excess < freqs[largest]) {
        freqs[largest] -= (u32)excess;
        return;
    }
    for (u32 s = n; s-- > 0 && excess;) {
        if (freqs[s] < 2) continue;
        u32 cut = (u32)(excess < freqs[s] - 1 ? excess : freqs[s] - 1);
        freqs[s] -= cut;
        excess -= cut;
    }
}

u32 i16_stream_encode(const i16* values, u32 count, u8* out, Allocator* scratch) {
    if (count == 0) return 0;
    u32* symbols = (u32*)scratch->alloc(scratch->user, (u64)count * 4, 4, 0);
    u32 max_symbol = 0;
    for (u32 i = 0; i < count; i++) {
        symbols[i] = zigzag16((u16)values[i]);
        if (symbols[i] > max_symbol) max_symbol = symbols[i];
    }
    u32 n = max_symbol + 1;
    u32 table_log = table_bits_for_count(n);
    u32* counts = (u32*)scratch->alloc(scratch->user, (u64)n * 4, 4, 1);
    u32* freqs = (u32*)scratch->alloc(scratch->user, (u64)n * 4, 4, 0);
    u32* starts = (u32*)scratch->alloc(scratch->user, (u64)n * 4, 4, 0);
    u8* emitted = (u8*)scratch->alloc(scratch->user, 4ull * count + 256, 1, 0);
    for (u32 i = 0; i < count; i++) counts[symbols[i]]++;
    i16_normalise(counts, n, count, table_log, freqs);
    u32 start = 0;
    for (u32 s = 0; s < n; s++) {
        starts[s] = start;
        start += freqs[s];
    }

    u32 w = 0;
    out[w++] = (u8)table_log;
    // n and the frequency table are exactly the zero-run form of the frequency array.
    w += u32_runs_encode(freqs, n, out + w);

    RansEncoder e;
    rans_encoder_init(&e, table_log, emitted);
    for (u32 i = count; i-- > 0;) rans_encode_put(&e, starts[symbols[i]], freqs[symbols[i]]);
    u32 state_size = rans_encoder_flush_state(&e, emitted + e.written);
    u32 data_length = e.written + state_size;
    w += write_varint(out + w, data_length);
    memcpy(out + w, emitted, data_length);
    return w + data_length;
}

// ---------------------------------------------------------------------------------------------
// Decoder

struct I16Symbol {
    u32 start;
    u32 freq;
    u32 symbol;
};

// Reads the tagged frequency table into the list of non-zero symbols; 0 on any malformed entry.
static u32 i16_read_table(const u8* p, u32 length, u32* at, u32 n, u32 table_log, I16Symbol* list, u32* list_count) {
    u64 total = 0, target = 1ull << table_log;
    u32 entries = 0;
    for (u32 s = 0; s < n;) {
        if (*at >= length) return 0;
        u8 first = p[(*at)++];
        u32 tag = first & 3;
        if (tag == 3) {
            u32 run = (first >> 2) + 1;
            if (run > n - s) return 0;
            s += run;
            continue;
        }
        if (length - *at < tag) return 0;
        u32 f = first >> 2;
        if (tag >= 1) f += (u32)p[(*at)++] << 6;
        if (tag == 2) f += (u32)p[(*at)++] << 14;
        if (f == 0) {
            s++;
            continue;
        }
        if (total + f > target) return 0;
        list[entries].start = (u32)total;
        list[entries].freq = f;
        list[entries].symbol = s;
        entries++;
        total += f;
        s++;
    }
    if (total != target) return 0;
    *list_count = entries;
    return 1;
}

u32 i16_stream_decode(const u8* stream, i32 length, i16* out, u32 count, Allocator* caller) {
    if (count == 0) return 1;
    u32 ok = 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, allocator_arena(caller));
    do {
        if (length < 1) break;
        u32 size = (u32)length, at = 0;
        u32 table_log = stream[at++];
        if (table_log < I16_MIN_LOG || table_log > I16_MAX_LOG) break;
        u32 n = 0;
        if (!read_varint(stream, size, &at, &n) || n < 1 || n > I16_MAX_SYMBOLS) break;
        u32 slots = 1u << table_log;
        u32 list_capacity = n < slots ? n : slots;  // every listed symbol has a frequency of 1 or more
        I16Symbol* list = (I16Symbol*)arena_push(scope.arena, (u64)list_capacity * sizeof(I16Symbol), 4, 0);
        u32 list_count = 0;
        if (!i16_read_table(stream, size, &at, n, table_log, list, &list_count)) break;
        u32 w = 0;
        if (!read_varint(stream, size, &at, &w) || w == 0 || w > size - at) break;
        RansDecoder d;
        if (!rans_decoder_init(&d, stream + at, w, table_log)) break;

        const u32 low = 1u << (table_log + 2);
        const u32 slot_mask = slots - 1;
        if (table_log <= 13) {
            // Slot to list entry; at most 2^13 entries, so u16 holds every index.
            u16* lookup = (u16*)arena_push(scope.arena, (u64)slots * 2, 2, 0);
            for (u32 e = 0; e < list_count; e++) {
                for (u32 k = 0; k < list[e].freq; k++) lookup[list[e].start + k] = (u16)e;
            }
            for (u32 i = 0; i < count; i++) {
                while (d.state < low && d.position > 0) d.state = d.state << 8 | d.data[--d.position];
                u32 slot = d.state & slot_mask;
                const I16Symbol* sym = &list[lookup[slot]];
                d.state = (d.state >> table_log) * sym->freq + slot - sym->start;
                out[i] = unzigzag16(sym->symbol);
            }
        } else {
            // Bucket b of the index is the list entry holding slot b << (L - 12); the entry of a
            // slot lies between its bucket's entry and the next bucket's.
            u32 shift = table_log - 12;
            u32* index = (u32*)arena_push(scope.arena, 4097 * 4, 4, 0);
            u32 e = 0;
            for (u32 b = 0; b < 4096; b++) {
                u32 first_slot = b << shift;
                while (list[e].start + list[e].freq <= first_slot) e++;
                index[b] = e;
            }
            index[4096] = list_count - 1;
            for (u32 i = 0; i < count; i++) {
                while (d.state < low && d.position > 0) d.state = d.state << 8 | d.data[--d.position];
                u32 slot = d.state & slot_mask;
                u32 lo = index[slot >> shift], hi = index[(slot >> shift) + 1];
                while (lo < hi) {
                    u32 mid = (lo + hi + 1) >> 1;
                    if (list[mid].start <= slot) {
                        lo = mid;
                    } else {
                        hi = mid - 1;
                    }
                }
                const I16Symbol* sym = &list[lo];
                d.state = (d.state >> table_log) * sym->freq + slot - sym->start;
                out[i] = unzigzag16(sym->symbol);
            }
        }
        ok = 1;
    } while (0);
    temp_alloc_scope_end(&scope);
    if (!ok) memset(out, 0, (u64)count * sizeof(i16));
    return ok;
}
