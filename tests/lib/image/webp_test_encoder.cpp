// The test-side lossless WebP encoder, RIFF writer and IVF frame reader.
#include "webp_test_encoder.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <queue>

namespace {

// Collects bits from the lowest upwards. Between calls fewer than 8 bits wait in acc, so a put of
// up to 32 bits fits in 64. The value must have no bits above n, since they would be ORed into
// whatever follows. put(1, 1) and then put(2, 2) leave acc = 5 and used = 3.
struct BitWriter {
    Bytes bytes;
    u64 acc = 0;
    i32 used = 0;
    void put(u32 value, i32 n) {
        acc |= (u64)value << used;
        used += n;
        while (used >= 8) {
            bytes.push_back((u8)acc);
            acc >>= 8;
            used -= 8;
        }
    }
    // The last partial byte is filled up with zero bits.
    Bytes finish() {
        if (used > 0) bytes.push_back((u8)acc);
        used = 0;
        acc = 0;
        return bytes;
    }
};

// The nearby (dx, dy) offsets of the short distance codes 1..120.
const i8 DISTANCE_PAIRS[120][2] = {
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2}, {-2, 2},
    {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2}, {0, 4}, {4, 0},
    {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5}, {3, 4},
    {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2}, {-5, 2},
    {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1}, {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3}, {-6, 3},
    {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4}, {-6, 4},
    {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5}, {-6, 5},
    {8, 0},  {4, 7},  {-4, 7}, {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7}, {-5, 7},
    {7, 5},  {-7, 5}, {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6}, {8, 7}};

// Subtracts each channel modulo 256, two channels at a time. The bytes between them are set to
// 0xFF in a, so a borrow is absorbed there and never reaches a neighbour: 0x00 - 0x01 gives 0xFF
// in its own channel only.
u32 sub_px(u32 a, u32 b) {
    return (((a | 0xFF00FF00) - (b & 0x00FF00FF)) & 0x00FF00FF) | (((a | 0x00FF00FF) - (b & 0xFF00FF00)) & 0xFF00FF00);
}
// Average of each channel rounded down, from a + b = 2 * (a & b) + (a ^ b). The 0xFE mask drops
// the bits that the shift would push into the next channel. For 3 and 6 this is 2 + 2 = 4.
u32 avg_px(u32 a, u32 b) {
    return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
}
i32 ch(u32 p, i32 s) {
    return (i32)(p >> s) & 255;
}
i32 clampb(i32 v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Returns the prediction that the decoder will add back, so rounding and ties must match the
// format exactly. Mode 0 and the unassigned modes 14 and 15 give opaque black.
u32 predict(u32 mode, u32 L, u32 T, u32 TR, u32 TL) {
    switch (mode) {
        case 1:
            return L;
        case 2:
            return T;
        case 3:
            return TR;
        case 4:
            return TL;
        case 5:
            return avg_px(avg_px(L, TR), T);
        case 6:
            return avg_px(L, TL);
        case 7:
            return avg_px(L, T);
        case 8:
            return avg_px(TL, T);
        case 9:
            return avg_px(T, TR);
        case 10:
            return avg_px(avg_px(L, TL), avg_px(T, TR));
        // Picks whichever neighbour is closer to L + T - TL, summed over the four channels; a tie
        // goes to T. With one channel at L = 10, T = 20, TL = 10 the estimate is 20, the distances
        // are 10 and 0, and T wins.
        case 11: {
            i32 pl = 0, pt = 0;
            for (i32 s = 0; s < 32; s += 8) {
                i32 e = ch(L, s) + ch(T, s) - ch(TL, s);
                pl += abs(e - ch(L, s));
                pt += abs(e - ch(T, s));
            }
            return pl < pt ? L : T;
        }
        case 12: {
            u32 o = 0;
            for (i32 s = 0; s < 32; s += 8) o |= (u32)clampb(ch(L, s) + ch(T, s) - ch(TL, s)) << s;
            return o;
        }
        case 13: {
            u32 a = avg_px(L, T), o = 0;
            // The division truncates toward zero, which a right shift would not: with a = 10 and
            // TL = 13 the result is 10 + (-3 / 2) = 9, not 8.
            for (i32 s = 0; s < 32; s += 8) o |= (u32)clampb(ch(a, s) + (ch(a, s) - ch(TL, s)) / 2) << s;
            return o;
        }
        default:
            return 0xFF000000u;
    }
}

// Both factors are signed and t counts in 32nds, so t = 32 returns c itself. Negative products
// round down: t = -1, c = 1 gives -1.
i32 delta(i8 t, i8 c) {
    return ((i32)t * c) >> 5;
}

// Code lengths of at most `limit` bits for a histogram (Huffman, then halved counts until it fits).
std::vector<i32> code_lengths(const std::vector<u32>& histogram, i32 limit) {
    std::vector<i32> lengths(histogram.size(), 0);
    std::vector<u64> counts(histogram.begin(), histogram.end());
    for (;;) {
        using Node = std::pair<u64, i32>;
        // Smallest count first, with equal counts ordered by node number, so the same histogram
        // always gives the same lengths.
        std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
        std::vector<i32> parent;
        i32 used = 0;
        for (size_t i = 0; i < counts.size(); i++) {
            if (counts[i]) {
                // A node's number is its index in parent. Leaves are numbered in symbol order,
                // skipping unused symbols, and the depth loop below relies on that numbering.
                queue.push({counts[i], (i32)parent.size()});
                parent.push_back(-1);
                used++;
            }
        }
        // A single leaf would have depth 0, which means unused, so a lone symbol gets length 1. An
        // empty histogram returns all zeros.
        if (used <= 1) {
            for (size_t i = 0; i < counts.size(); i++) lengths[i] = counts[i] ? 1 : 0;
            return lengths;
        }
        i32 leaves = (i32)parent.size();
        // The two lightest nodes are joined under a new one until only the root is left, and the
        // root keeps parent -1. Counts 1, 1, 2 end with lengths 2, 2, 1.
        while (queue.size() > 1) {
            Node a = queue.top();
            queue.pop();
            Node b = queue.top();
            queue.pop();
            i32 id = (i32)parent.size();
            parent.push_back(-1);
            parent[a.second] = id;
            parent[b.second] = id;
            queue.push({a.first + b.first, id});
        }
        i32 leaf = 0, longest = 0;
        for (size_t i = 0; i < counts.size(); i++) {
            if (!counts[i]) continue;
            i32 depth = 0;
            for (i32 n = leaf; parent[n] >= 0; n = parent[n]) depth++;
            lengths[i] = depth;
            longest = std::max(longest, depth);
            leaf++;
        }
        (void)leaves;
        if (longest <= limit) return lengths;
        // Rounding up keeps every used symbol at 1 or more, so none loses its code. Repeated
        // halving evens the counts out and flattens the tree, so the loop ends as long as 2 to the
        // power of limit is at least the number of used symbols.
        for (u64& c : counts) c = c ? (c + 1) / 2 : 0;
    }
}

// Canonical codes, bit-reversed for an LSB-first writer.
std::vector<u32> canonical_codes(const std::vector<i32>& lengths) {
    std::vector<u32> codes(lengths.size(), 0);
    i32 count[16] = {}, next[16] = {};
    for (i32 l : lengths) count[l]++;
    // Unused symbols must not take up code space, or the first code of length 1 would be shifted.
    count[0] = 0;
    i32 code = 0;
    for (i32 l = 1; l < 16; l++) {
        // The first code of each length follows the last of the shorter ones. Lengths 1, 2, 2
        // start at 0 and at (0 + 1) << 1 = 2, giving 0, 10 and 11 in binary.
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    for (size_t s = 0; s < lengths.size(); s++) {
        i32 l = lengths[s];
        if (!l) continue;
        u32 c = (u32)next[l]++, r = 0;
        // The decoder walks a code from its top bit, while the writer emits the lowest bit first,
        // so 10 is stored as 01.
        for (i32 i = 0; i < l; i++) r |= ((c >> i) & 1) << (l - 1 - i);
        codes[s] = r;
    }
    return codes;
}

struct Code {
    std::vector<i32> lengths;
    std::vector<u32> codes;
    i32 used = 0;
    void put(BitWriter& w, u32 symbol) const {
        // A code with a single symbol takes no bits in the stream, because the decoder already
        // knows the answer. This depends on used being set, not just on the lengths.
        if (used > 1) w.put(codes[symbol], lengths[symbol]);
    }
};

// The format fixes this order for sending the lengths of the code length code; zeros at its end
// can be left out.
const u8 CODE_LENGTH_ORDER[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Writes the description of one prefix code and returns the code itself, which the caller must use
// for the data that follows. The histogram's size is the alphabet size that the decoder expects.
Code write_code(BitWriter& w, const std::vector<u32>& histogram, const Vp8lTestOptions& o) {
    Code c;
    std::vector<i32> symbols;
    for (size_t i = 0; i < histogram.size(); i++) {
        if (histogram[i]) symbols.push_back((i32)i);
    }
    // An alphabet without any use still needs a valid code, so symbol 0 stands in.
    if (symbols.empty()) symbols.push_back(0);
    c.used = (i32)symbols.size();
    // The simple form stores symbols in at most 8 bits. The list is ascending, so checking the
    // last one covers both.
    if (o.simple_codes && symbols.size() <= 2 && symbols.back() < 256) {
        w.put(1, 1);
        w.put((u32)symbols.size() - 1, 1);
        // A first symbol of 0 or 1 fits in one bit. Symbols 0 and 200 take 1 + 1 + 1 + 1 + 8 = 12
        // bits in all.
        u32 first_8 = symbols[0] > 1;
        w.put(first_8, 1);
        w.put((u32)symbols[0], first_8 ? 8 : 1);
        if (symbols.size() == 2) w.put((u32)symbols[1], 8);
        c.lengths.assign(histogram.size(), 0);
        for (i32 s : symbols) c.lengths[s] = 1;
        c.codes = canonical_codes(c.lengths);
        return c;
    }
    std::vector<u32> h = histogram;
    if (c.used == 1) h[symbols[0]] = 1;
    c.lengths = code_lengths(h, 15);
    c.codes = canonical_codes(c.lengths);
    // Code lengths as tokens: 0..15, 16 (repeat previous 3..6), 17 (zeros 3..10), 18 (zeros 11..138).
    auto tokenize = [&](i32 n) {
        std::vector<std::pair<i32, i32>> out;
        // The format starts with 8 as the previous non-zero length, so a leading run of 8s can be
        // sent as a repeat at once.
        i32 previous = 8;
        for (i32 i = 0; i < n;) {
            i32 l = c.lengths[i], run = 1;
            while (i + run < n && c.lengths[i + run] == l) run++;
            if (l == 0 && run >= 3) {
                run = std::min(run, 138);
                // Twelve zeros become token 18 with extra 1, five zeros become token 17 with extra
                // 2. A run longer than 138 is continued on the next pass.
                out.push_back(run >= 11 ? std::make_pair(18, run - 11) : std::make_pair(17, run - 3));
                i += run;
            } else if (l != 0 && l == previous && run >= 3) {
                run = std::min(run, 6);
                out.push_back({16, run - 3});
                i += run;
            } else {
                // The first of a run is sent literally and the rest follow as repeats: five 4s
                // give a literal 4 and then {16, 1}. Zeros leave previous alone, as the decoder
                // does.
                out.push_back({l, 0});
                if (l) previous = l;
                i++;
            }
        }
        return out;
    };
    i32 full = (i32)c.lengths.size(), n = full;
    if (o.trim_code_lengths) {
        while (n > 0 && c.lengths[n - 1] == 0) n--;
    }
    std::vector<std::pair<i32, i32>> tokens = tokenize(n);
    // The token count is sent minus 2, so a trimmed list of fewer than two tokens cannot be
    // expressed and the full list is used.
    if (n == full || tokens.size() < 2) {
        n = full;
        tokens = tokenize(full);
    }
    std::vector<u32> token_histogram(19, 0);
    for (auto& t : tokens) token_histogram[t.first]++;
    Code lc;
    // These lengths are sent in 3 bits each, hence the limit of 7.
    lc.lengths = code_lengths(token_histogram, 7);
    lc.codes = canonical_codes(lc.lengths);
    lc.used = 0;
    for (u32 v : token_histogram) lc.used += v != 0;
    i32 count = 19;
    while (count > 4 && lc.lengths[CODE_LENGTH_ORDER[count - 1]] == 0) count--;
    w.put(0, 1);
    // The count is sent minus 4, so at least four lengths are written even if they are zero.
    w.put((u32)count - 4, 4);
    for (i32 i = 0; i < count; i++) w.put((u32)lc.lengths[CODE_LENGTH_ORDER[i]], 3);
    if (n < full) {
        // This limits how many tokens the decoder reads, not how many symbols. For 20 tokens the
        // value is 18, k becomes 2 and the value takes 6 bits.
        u32 value = (u32)tokens.size() - 2;
        i32 k = 0;
        while (value >= (1u << (2 + 2 * k))) k++;
        w.put(1, 1);
        w.put((u32)k, 3);
        w.put(value, 2 + 2 * k);
    } else {
        w.put(0, 1);
    }
    for (auto& t : tokens) {
        lc.put(w, (u32)t.first);
        if (t.first == 16) w.put((u32)t.second, 2);
        if (t.first == 17) w.put((u32)t.second, 3);
        if (t.first == 18) w.put((u32)t.second, 7);
    }
    return c;
}

// Splits a length or distance code into a prefix symbol and raw extra bits. The value must be at
// least 1. For 10, x = 9 and h = 3, so the prefix is 6 with 2 extra bits holding 1; the decoder
// rebuilds 8 + 1 + 1.
void prefix_encode(u32 value, u32* prefix, u32* extra_bits, u32* extra) {
    u32 x = value - 1;
    if (x < 4) {
        *prefix = x;
        *extra_bits = 0;
        *extra = 0;
        return;
    }
    u32 h = 31 - (u32)__builtin_clz(x);
    u32 second = (x >> (h - 1)) & 1;
    *prefix = 2 * h + second;
    *extra_bits = h - 1;
    *extra = x & ((1u << (h - 1)) - 1);
}

struct Token {
    u32 kind;  // 0 literal, 1 cache, 2 copy
    // The ARGB pixel for a literal, the slot number for a cache hit, unused for a copy.
    u32 value;
    u32 length;
    u32 dist_code;
    // Index of the first pixel covered, which selects the code group.
    i64 position;
};

// An odd salt asks for a short neighbourhood code, an even one for the plain form, so both kinds
// appear in a stream. At width 256 a distance of 256 is either code 1, the pixel above, or 376.
// Distances without a short code fall through to the plain form.
u32 distance_code(i32 width, i64 dist, u32 salt) {
    if (salt & 1) {
        for (i32 i = 0; i < 120; i++) {
            i64 d = (i64)DISTANCE_PAIRS[i][1] * width + DISTANCE_PAIRS[i][0];
            // The decoder raises distances below 1 to 1 in the same way, which happens with narrow
            // images.
            if (d < 1) d = 1;
            if (d == dist) return (u32)i + 1;
        }
    }
    return (u32)(dist + 120);
}

// The entropy-coded image of one level (no transforms): cache, optional group image, codes, data.
void write_image(BitWriter& w, const std::vector<u32>& px, i32 width, i32 height, const Vp8lTestOptions& o,
                 bool top_level, i32 cache_bits);

// Transform data and the group image are coded without a cache and without groups of their own.
// Clearing group_bits also ends the recursion from write_image.
void write_subimage(BitWriter& w, const std::vector<u32>& px, i32 width, i32 height, const Vp8lTestOptions& o) {
    Vp8lTestOptions sub = o;
    sub.group_bits = 0;
    write_image(w, px, width, height, sub, false, 0);
}

void write_image(BitWriter& w, const std::vector<u32>& px, i32 width, i32 height, const Vp8lTestOptions& o,
                 bool top_level, i32 cache_bits) {
    i64 n = (i64)width * height;
    // Tokens.
    std::vector<Token> tokens;
    std::vector<u32> cache(cache_bits ? 1u << cache_bits : 0, 0);
    // A slot counts as a hit only after a pixel was stored in it, so a pixel of value 0 is not
    // mistaken for the initial zero.
    std::vector<u8> cache_valid(cache.size(), 0);
    auto insert = [&](u32 p) {
        if (!cache_bits) return;
        // The multiplier and shift belong to the format, since the decoder computes the same slot.
        // With zero cache bits the shift would be 32, which is undefined, so the early return
        // above matters.
        u32 k = (p * 0x1e35a7bdu) >> (32 - cache_bits);
        cache[k] = p;
        cache_valid[k] = 1;
    };
    u32 salt = o.seed;
    for (i64 i = 0; i < n;) {
        u32 best_len = 0;
        i64 best_dist = 0;
        if (o.backward_refs) {
            i64 candidates[6] = {1, width, (i64)width + 1, (i64)width - 1, 2 * (i64)width + 3, 1000};
            for (i64 d : candidates) {
                // A distance beyond i would read before the image, and width - 1 is 0 for an image
                // one pixel wide.
                if (d < 1 || d > i) continue;
                u32 len = 0;
                while (len < 4096 && i + len < n && px[i + len] == px[i + len - d]) len++;
                // Strictly longer, so on a tie the earlier candidate stays.
                if (len > best_len) {
                    best_len = len;
                    best_dist = d;
                }
            }
        }
        if (best_len >= 3) {
            salt = salt * 1103515245u + 12345u;
            // Bit 16 decides the form of the distance, because the lowest bit of this generator
            // merely alternates.
            tokens.push_back({2, 0, best_len, distance_code(width, best_dist, salt >> 16), i});
            // Copied pixels enter the cache one by one as well; otherwise its contents would drift
            // from the decoder's and later hits would name wrong colours.
            for (u32 k = 0; k < best_len; k++) insert(px[i + k]);
            i += best_len;
            continue;
        }
        u32 p = px[i];
        if (cache_bits) {
            u32 k = (p * 0x1e35a7bdu) >> (32 - cache_bits);
            if (cache_valid[k] && cache[k] == p) {
                tokens.push_back({1, k, 1, 0, i});
                insert(p);
                i++;
                continue;
            }
        }
        tokens.push_back({0, p, 1, 0, i});
        insert(p);
        i++;
    }
    // Groups.
    i32 group_bits = top_level ? o.group_bits : 0;
    i32 groups = group_bits ? o.group_count : 1;
    i32 gw = group_bits ? (width + (1 << group_bits) - 1) >> group_bits : 1;
    i32 gh = group_bits ? (height + (1 << group_bits) - 1) >> group_bits : 1;
    // Maps a pixel to its group through its tile; the same formula fills the group image below and
    // the two must agree. Tile (1, 2) with 4 groups gives 13 % 4 = 1.
    auto group_of = [&](i64 pos) -> i32 {
        if (!group_bits) return 0;
        i32 x = (i32)(pos % width) >> group_bits, y = (i32)(pos / width) >> group_bits;
        return (x * 7 + y * 3) % groups;
    };
    if (cache_bits) {
        w.put(1, 1);
        w.put((u32)cache_bits, 4);
    } else {
        w.put(0, 1);
    }
    // The group flag exists only in the main image; writing it for a subimage would shift all bits
    // after it.
    if (top_level) {
        w.put(group_bits ? 1 : 0, 1);
        if (group_bits) {
            w.put((u32)group_bits - 2, 3);
            std::vector<u32> gimg((size_t)gw * gh);
            for (i32 y = 0; y < gh; y++) {
                for (i32 x = 0; x < gw; x++) {
                    // The scale spreads the indices and leaves gaps: 3 groups at scale 4 use 0, 4
                    // and 8. The index sits in the red and green bytes, so it can take 16 bits.
                    u32 index = (u32)((x * 7 + y * 3) % groups) * (u32)o.group_index_scale;
                    gimg[(size_t)y * gw + x] = 0xFF000000u | index << 8;
                }
            }
            write_subimage(w, gimg, gw, gh, o);
        }
    }
    // 256 literal values, 24 length prefixes and one symbol per cache slot share the green
    // alphabet.
    i32 green_size = 280 + (cache_bits ? 1 << cache_bits : 0);
    // The decoder reads codes up to the largest index the group image holds.
    i32 slots = 1;
    for (i32 y = 0; group_bits && y < gh; y++) {
        for (i32 x = 0; x < gw; x++) slots = std::max(slots, ((x * 7 + y * 3) % groups) * o.group_index_scale + 1);
    }
    std::vector<std::vector<std::vector<u32>>> hist(groups);
    for (auto& g : hist) {
        g.assign(5, {});
        g[0].assign(green_size, 0);
        g[1].assign(256, 0);
        g[2].assign(256, 0);
        g[3].assign(256, 0);
        g[4].assign(40, 0);
    }
    for (const Token& t : tokens) {
        // A copy may run across tiles; it is counted and written with the group of its first
        // pixel.
        auto& g = hist[group_of(t.position)];
        if (t.kind == 0) {
            g[0][(t.value >> 8) & 255]++;
            g[1][(t.value >> 16) & 255]++;
            g[2][t.value & 255]++;
            g[3][t.value >> 24]++;
        } else if (t.kind == 1) {
            g[0][280 + t.value]++;
        } else {
            // Only the prefixes are counted, as the extra bits are written raw. This pass must
            // count exactly the symbols that the last loop writes, or one of them could lack a
            // code.
            u32 p, eb, e;
            prefix_encode(t.length, &p, &eb, &e);
            g[0][256 + p]++;
            prefix_encode(t.dist_code, &p, &eb, &e);
            g[4][p]++;
        }
    }
    std::vector<std::vector<Code>> codes(groups);
    std::vector<u32> empty_green(green_size, 0), empty256(256, 0), empty40(40, 0);
    for (i32 slot = 0; slot < slots; slot++) {
        if (slot % o.group_index_scale) {  // an index no tile uses: any valid codes
            write_code(w, empty_green, o);
            for (i32 k = 0; k < 3; k++) write_code(w, empty256, o);
            write_code(w, empty40, o);
            continue;
        }
        i32 g = slot / o.group_index_scale;
        // The format's order is green, red, blue, alpha, distance, matching the histogram indices
        // above.
        for (i32 k = 0; k < 5; k++) codes[g].push_back(write_code(w, hist[g][k], o));
    }
    for (const Token& t : tokens) {
        auto& c = codes[group_of(t.position)];
        if (t.kind == 0) {
            c[0].put(w, (t.value >> 8) & 255);
            c[1].put(w, (t.value >> 16) & 255);
            c[2].put(w, t.value & 255);
            c[3].put(w, t.value >> 24);
        } else if (t.kind == 1) {
            c[0].put(w, 280 + t.value);
        } else {
            u32 p, eb, e;
            prefix_encode(t.length, &p, &eb, &e);
            c[0].put(w, 256 + p);
            w.put(e, (i32)eb);
            prefix_encode(t.dist_code, &p, &eb, &e);
            c[4].put(w, p);
            w.put(e, (i32)eb);
        }
    }
}

}  // namespace

// Each enabled transform writes its flag, type and data and then rewrites px, so the next one
// works on its result; the decoder undoes them in reverse order. Without the header the stream
// carries no size, as in an alpha chunk, where the size is known from elsewhere.
Bytes vp8l_test_encode(const std::vector<u32>& argb, i32 width, i32 height, const Vp8lTestOptions& o, bool header,
                       u32 alpha_hint) {
    BitWriter w;
    if (header) {
        w.put(0x2F, 8);
        // Sizes are stored minus one in 14 bits, so 1 to 16384 can be expressed.
        w.put((u32)width - 1, 14);
        w.put((u32)height - 1, 14);
        w.put(alpha_hint, 1);
        w.put(0, 3);
    }
    std::vector<u32> px = argb;
    i32 xsize = width;
    u32 salt = o.seed * 2654435761u;
    // Repeatable pseudo-random values for transform data: the same seed and options give the same
    // stream.
    auto next = [&]() {
        salt = salt * 1664525u + 1013904223u;
        return salt >> 8;
    };
    if (o.palette) {
        std::vector<u32> colours;
        std::map<u32, u32> index;
        // Colours are numbered by first appearance. There may be at most 256, since the count is
        // sent minus one in 8 bits and an index must fit in the green byte.
        for (u32 p : px) {
            if (!index.count(p)) {
                index[p] = (u32)colours.size();
                colours.push_back(p);
            }
        }
        i32 count = (i32)colours.size();
        // Small palettes pack several indices into one green byte: with 2 colours eight pixels
        // share it, with 3 or 4 colours four, with up to 16 two. A width of 256 shrinks to 32 for
        // 2 colours.
        i32 bits = count > 16 ? 0 : count > 4 ? 1 : count > 2 ? 2 : 3;
        i32 packed_w = (width + (1 << bits) - 1) >> bits;
        std::vector<u32> packed((size_t)packed_w * height, 0);
        for (i32 y = 0; y < height; y++) {
            for (i32 x = 0; x < width; x++) {
                u32 i = index[px[(size_t)y * width + x]];
                u32& q = packed[(size_t)y * packed_w + (x >> bits)];
                // The first pixel takes the lowest bits. With bits = 2, x = 5 goes to packed
                // column 1 at shift 2 within the green byte.
                q |= (i << ((x & ((1 << bits) - 1)) * (8 >> bits))) << 8;
            }
        }
        for (u32& q : packed) q |= 0xFF000000u;
        w.put(1, 1);
        w.put(3, 2);
        w.put((u32)count - 1, 8);
        std::vector<u32> deltas(count);
        // Each palette entry is sent as the difference from the one before it, and the decoder
        // adds them up.
        for (i32 i = 0; i < count; i++) deltas[i] = i ? sub_px(colours[i], colours[i - 1]) : colours[0];
        write_subimage(w, deltas, count, 1, o);
        px = packed;
        // All later steps work on the packed width; the header keeps the real one.
        xsize = packed_w;
    }
    if (o.subtract_green) {
        w.put(1, 1);
        w.put(2, 2);
        for (u32& p : px) {
            u32 g = (p >> 8) & 255;
            // Green is subtracted from red and blue modulo 256, while alpha and green get zero
            // subtracted and stay.
            p = sub_px(p, g << 16 | g);
        }
    }
    if (o.predictor) {
        i32 bits = o.predictor_bits, tw = (xsize + (1 << bits) - 1) >> bits, th = (height + (1 << bits) - 1) >> bits;
        std::vector<u32> modes((size_t)tw * th);
        for (size_t i = 0; i < modes.size(); i++) {
            u32 mode = o.predictor_mode >= 0 ? (u32)o.predictor_mode : (u32)(i + next()) % 16;
            modes[i] = 0xFF000000u | mode << 8 | (next() & 0xF000);  // high green bits are ignored
        }
        // Residuals go to a separate buffer, because prediction must read the unchanged
        // neighbours, which are what the decoder has restored by then.
        std::vector<u32> res(px.size());
        for (i32 y = 0; y < height; y++) {
            for (i32 x = 0; x < xsize; x++) {
                size_t i = (size_t)y * xsize + x;
                u32 pred;
                // The borders ignore the tile's mode: the first pixel is predicted as opaque
                // black, the rest of the top row from the left and the left column from above.
                if (y == 0) {
                    pred = x == 0 ? 0xFF000000u : px[i - 1];
                } else if (x == 0) {
                    pred = px[i - xsize];
                } else {
                    u32 mode = (modes[(size_t)(y >> bits) * tw + (x >> bits)] >> 8) & 15;
                    // In the last column the top right index lands on the first pixel of the
                    // current row, which is the neighbour the format prescribes there.
                    pred = predict(mode, px[i - 1], px[i - xsize], px[i - xsize + 1], px[i - xsize - 1]);
                }
                res[i] = sub_px(px[i], pred);
            }
        }
        w.put(1, 1);
        w.put(0, 2);
        w.put((u32)bits - 2, 3);
        write_subimage(w, modes, tw, th, o);
        px = res;
    }
    if (o.cross_colour) {
        i32 bits = o.cross_bits, tw = (xsize + (1 << bits) - 1) >> bits, th = (height + (1 << bits) - 1) >> bits;
        std::vector<u32> m((size_t)tw * th);
        for (u32& v : m) v = 0xFF000000u | (next() & 0xFFFFFF);
        for (i32 y = 0; y < height; y++) {
            for (i32 x = 0; x < xsize; x++) {
                u32& p = px[(size_t)y * xsize + x];
                u32 t = m[(size_t)(y >> bits) * tw + (x >> bits)];
                i8 g2r = (i8)(t & 255), g2b = (i8)((t >> 8) & 255), r2b = (i8)((t >> 16) & 255);
                i8 green = (i8)((p >> 8) & 255), red = (i8)((p >> 16) & 255);
                u32 r = ((p >> 16) - (u32)delta(g2r, green)) & 255;
                // Blue uses the red value read before the change. The decoder restores red first
                // and then uses it for blue, so both sides see the same number.
                u32 b = (p - (u32)delta(g2b, green) - (u32)delta(r2b, red)) & 255;
                p = (p & 0xFF00FF00) | r << 16 | b;
            }
        }
        w.put(1, 1);
        w.put(1, 2);
        w.put((u32)bits - 2, 3);
        write_subimage(w, m, tw, th, o);
    }
    // A zero bit ends the list of transforms.
    w.put(0, 1);
    write_image(w, px, xsize, height, o, true, o.cache_bits);
    return w.finish();
}

Bytes webp_test_riff(const std::vector<WebpTestChunk>& chunks) {
    Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    for (const WebpTestChunk& c : chunks) {
        out.insert(out.end(), c.tag, c.tag + 4);
        u32 n = (u32)c.data.size();
        for (i32 i = 0; i < 4; i++) out.push_back((u8)(n >> (8 * i)));
        out.insert(out.end(), c.data.begin(), c.data.end());
        // Chunks start at even offsets. The padding byte is not part of the chunk's own size, but
        // it does count in the RIFF size.
        if (n & 1) out.push_back(0);
    }
    // The RIFF size leaves out its tag and itself, and is known only now. One 5-byte chunk gives
    // 12 + 8 + 5 + 1 = 26 bytes and a size of 18.
    u32 size = (u32)out.size() - 8;
    for (i32 i = 0; i < 4; i++) out[4 + i] = (u8)(size >> (8 * i));
    return out;
}

Bytes webp_test_vp8x(u8 flags, u32 width, u32 height) {
    Bytes b(10, 0);
    b[0] = flags;
    // Sizes are stored minus one in 24 little-endian bits, after the flags and three reserved
    // bytes: 256 becomes FF 00 00.
    for (i32 i = 0; i < 3; i++) {
        b[4 + i] = (u8)((width - 1) >> (8 * i));
        b[7 + i] = (u8)((height - 1) >> (8 * i));
    }
    return b;
}

// Builds an ALPH payload: one header byte, then the filtered plane either raw or as a lossless
// stream. Predictions come from the unfiltered values, which the decoder has already rebuilt when
// it needs them.
Bytes webp_test_alpha(const std::vector<u8>& alpha, i32 width, i32 height, u32 method, u32 filter,
                      const Vp8lTestOptions& options) {
    std::vector<u8> f(alpha.size());
    for (i32 y = 0; y < height; y++) {
        for (i32 x = 0; x < width; x++) {
            size_t i = (size_t)y * width + x;
            i32 pred = 0;
            if (filter == 0) {
                pred = 0;
            } else if (y == 0) {
                // With any filter on, the first row is predicted from the left and, below, the
                // first column from above, whichever direction was chosen.
                pred = x ? alpha[i - 1] : 0;
            } else if (x == 0) {
                pred = alpha[i - width];
            } else if (filter == 1) {
                pred = alpha[i - 1];
            } else if (filter == 2) {
                pred = alpha[i - width];
            } else {
                pred = clampb(alpha[i - 1] + alpha[i - width] - alpha[i - width - 1]);
            }
            // The difference wraps modulo 256: value 3 with prediction 5 is stored as 254 and adds
            // back to 3.
            f[i] = (u8)(alpha[i] - pred);
        }
    }
    // Method in bits 0 and 1, filter in bits 2 and 3: method 1 with filter 3 gives 13.
    Bytes out = {(u8)(method | filter << 2)};
    if (method == 0) {
        out.insert(out.end(), f.begin(), f.end());
        return out;
    }
    std::vector<u32> px(f.size());
    // The lossless form carries the alpha bytes in the green channel.
    for (size_t i = 0; i < f.size(); i++) px[i] = 0xFF000000u | (u32)f[i] << 8;
    Bytes stream = vp8l_test_encode(px, width, height, options, false);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

Bytes ivf_first_frame(const Bytes& ivf) {
    // 44 bytes are the 32-byte file header plus one 12-byte frame header. An empty result means
    // that there is no usable frame, which callers have to check.
    if (ivf.size() < 44 || memcmp(ivf.data(), "DKIF", 4) != 0) return {};
    u32 header = ivf[6] | ivf[7] << 8;
    const u8* f = ivf.data() + header;
    u32 size = f[0] | f[1] << 8 | f[2] << 16 | (u32)f[3] << 24;
    // The sum is taken in 64 bits, so a huge stored size cannot wrap around and pass the check.
    if (header + 12 + (u64)size > ivf.size()) return {};
    // The 12 skipped bytes are the frame size and an 8-byte timestamp.
    return Bytes(f + 12, f + 12 + size);
}
