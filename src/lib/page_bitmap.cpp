// page_bitmap.cpp: bit ranges and the page bitmap.
#include "lib/page_bitmap.h"

#include <string.h>

#include "os/os_assert.h"

// ---- Bit ranges ----

static inline u64 word_mask(u64 from, u64 to) {  // bits [from, to) of one word, 0 <= from < to <= 64
    // A shift by 64 is undefined, so a range reaching the end of the word takes all ones. For from
    // 4 and to 8 the result is 0xFF without its low 4 bits, 0xF0.
    u64 hi = to == 64 ? ~0ull : (1ull << to) - 1;
    return hi & ~((1ull << from) - 1);
}

// Works one word at a time: start 60 and count 10 set bits 60 to 63 of word 0, then bits 0 to 5 of
// word 1. A count of 0 touches nothing.
void bits_set_range(u64* words, u64 start, u64 count) {
    u64 end = start + count;
    while (start < end) {
        u64 w = start >> 6, from = start & 63;
        // start - from is the first bit of the current word, so this is the range's end measured
        // within that word, capped at 64.
        u64 to = (end - (start - from)) < 64 ? end - (start - from) : 64;
        words[w] = from == 0 && to == 64 ? ~0ull : words[w] | word_mask(from, to);
        start += to - from;
    }
}

void bits_clear_range(u64* words, u64 start, u64 count) {
    u64 end = start + count;
    while (start < end) {
        u64 w = start >> 6, from = start & 63;
        u64 to = (end - (start - from)) < 64 ? end - (start - from) : 64;
        words[w] = from == 0 && to == 64 ? 0 : words[w] & ~word_mask(from, to);
        start += to - from;
    }
}

// First bit in [start, end) whose value is `set`, else end; scans whole words.
static u64 bits_find(const u64* words, u64 start, u64 end, bool set) {
    while (start < end) {
        u64 w = start >> 6, from = start & 63;
        // Inverting the word turns a search for a clear bit into one for a set bit, so one loop
        // serves both.
        u64 word = set ? words[w] : ~words[w];
        word &= ~0ull << from;
        if (word) {
            u64 hit = (w << 6) + (u64)__builtin_ctzll(word);
            // The last word may hold a match beyond the range, which must count as not found.
            return hit < end ? hit : end;
        }
        start = (w + 1) << 6;
    }
    return end;
}

u64 bits_find_set(const u64* words, u64 start, u64 end) {
    return bits_find(words, start, end, true);
}

// Jumps from blocker to blocker. With limit 10, n 3 and bits 2 and 5 set, the tries start at 0, 3
// and 6, and 6 is returned.
u64 bits_find_clear_run(const u64* words, u64 limit, u64 start, u64 n) {
    u64 i = start;
    while (i < limit && limit - i >= n) {
        i = bits_find(words, i, limit, false);
        if (i >= limit || limit - i < n) break;
        u64 blocker = bits_find(words, i, i + n, true);
        if (blocker == i + n) return i;
        // Any run starting between i and the blocker would contain the blocker, so none of those
        // starts needs a try.
        i = blocker + 1;
    }
    return limit;
}

// ---- Page bitmap ----

void page_bitmap_init(PageBitmap* pb, u64 base, u64 size, u64 page_size, u64* bits, u64 capacity, u32 clear) {
    u64 pages = size / page_size;
    QV_ASSERTF(pages <= capacity, "page bitmap: % pages exceed the storage's %", pages, capacity);
    pb->base = base;
    pb->page_size = page_size;
    pb->page_count = pages;
    pb->capacity = capacity;
    pb->bits = bits;
    pb->hint = 0;
    pb->used_pages = 0;
    if (clear) {
        // Clears the storage for the full capacity, not just the current pages, so pages added
        // later by page_bitmap_extend start out free.
        memset(bits, 0, (capacity + 63) / 64 * sizeof(u64));
    } else {
        // Keeps the caller's bits and counts them by whole words, so bits past the last page must
        // be clear on entry.
        for (u64 w = 0; w < (pages + 63) / 64; w++) pb->used_pages += (u64)__builtin_popcountll(bits[w]);
    }
}

// Rounded up without forming bytes + page size, which wraps for sizes near 2^64 and would turn a
// huge request into a tiny one.
static inline u64 pages_for(const PageBitmap* pb, u64 bytes) {
    // With 4096-byte pages, 4097 bytes give 1 + 1 = 2 pages and 0 bytes give 0.
    return bytes / pb->page_size + (bytes % pb->page_size != 0);
}

u64 page_bitmap_alloc(PageBitmap* pb, u64 bytes) {
    u64 n = pages_for(pb, bytes);
    if (n == 0 || n > pb->page_count) return 0;
    u64 first = bits_find_clear_run(pb->bits, pb->page_count, pb->hint, n);
    if (first == pb->page_count) {
        if (pb->hint == 0) return 0;
        // The second search covers the whole bitmap, not just the part below the hint, because a
        // free run may straddle the hint.
        first = bits_find_clear_run(pb->bits, pb->page_count, 0, n);
        if (first == pb->page_count) return 0;
    }
    bits_set_range(pb->bits, first, n);
    pb->used_pages += n;
    pb->hint = first + n == pb->page_count ? 0 : first + n;
    // 0 is the failure value, so base must not be 0 or the first page could not be told from a
    // refusal.
    return pb->base + first * pb->page_size;
}

// The first page of a valid range [address, address + bytes) of this bitmap, or all ones.
static u64 page_bitmap_run(const PageBitmap* pb, u64 address, u64 bytes) {
    // The test against base comes before the subtraction, which would wrap for a lower address.
    if (!address || !bytes || address < pb->base || (address - pb->base) % pb->page_size) return ~0ull;
    u64 first = (address - pb->base) / pb->page_size;
    // Compares with the pages left after first instead of adding to it, so a huge byte count
    // cannot wrap past the check.
    if (first >= pb->page_count || pages_for(pb, bytes) > pb->page_count - first) return ~0ull;
    return first;
}

void page_bitmap_free(PageBitmap* pb, u64 address, u64 bytes) {
    u64 first = page_bitmap_run(pb, address, bytes);
    if (first == ~0ull) return;
    u64 n = pages_for(pb, bytes);
    if (bits_find(pb->bits, first, first + n, false) != first + n) return;  // a page not in use: invalid
    bits_clear_range(pb->bits, first, n);
    pb->used_pages -= n;
    // Moves the hint back only, so the next search begins no later than the pages just freed.
    if (first < pb->hint) pb->hint = first;
}

u64 page_bitmap_resize(PageBitmap* pb, u64 address, u64 old_bytes, u64 new_bytes) {
    u64 first = page_bitmap_run(pb, address, old_bytes);
    if (first == ~0ull) return 0;
    u64 b = pages_for(pb, old_bytes), l = pages_for(pb, new_bytes);
    if (l == b) return address;
    // As for a free, a run that is not all in use is not an allocation of this bitmap.
    if (bits_find(pb->bits, first, first + b, false) != first + b) return 0;
    if (l < b) {
        // Shrinking gives up the tail: 5 pages at page 10 cut to 2 clear pages 12 to 14 and pull a
        // later hint back to 12.
        bits_clear_range(pb->bits, first + l, b - l);
        pb->used_pages -= b - l;
        if (first + l < pb->hint) pb->hint = first + l;
        return address;
    }
    if (first + l > pb->page_count) return 0;
    // Growth in place needs every page directly after the run to be clear; nothing is written
    // before this is known.
    if (bits_find_set(pb->bits, first + b, first + l) != first + l) return 0;
    bits_set_range(pb->bits, first + b, l - b);
    pb->used_pages += l - b;
    // A hint inside the pages just taken moves past them: growing 4 pages at page 10 to 6 moves a
    // hint of 14 to 16.
    if (pb->hint >= first + b && pb->hint < first + l) pb->hint = first + l == pb->page_count ? 0 : first + l;
    return address;
}

void page_bitmap_extend(PageBitmap* pb, u64 new_size) {
    u64 pages = new_size / pb->page_size;
    QV_ASSERTF(pages >= pb->page_count && pages <= pb->capacity, "page bitmap: extend to % pages (now %, storage %)",
               pages, pb->page_count, pb->capacity);
    // used_pages is left alone, so the bits of the added pages must be clear for the count to stay
    // right.
    pb->page_count = pages;
}

u64 page_bitmap_free_pages(const PageBitmap* pb) {
    return pb->page_count - pb->used_pages;
}

// Scans down from the end for the highest page in use. With 70 pages and page 65 the last one
// used, it returns 70 - 65 - 1 = 4.
u64 page_bitmap_tail_free(const PageBitmap* pb) {
    for (u64 w = (pb->page_count + 63) / 64; w-- > 0;) {
        u64 word = pb->bits[w];
        // Hides the bits past page_count in a partly used last word. When page_count is a multiple
        // of 64 the loop starts one word lower and this never applies.
        if (w == pb->page_count / 64) word &= (1ull << (pb->page_count & 63)) - 1;
        if (word) return pb->page_count - ((w << 6) + 63 - (u64)__builtin_clzll(word)) - 1;
    }
    return pb->page_count;
}
