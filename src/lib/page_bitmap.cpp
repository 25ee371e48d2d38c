// page_bitmap.cpp: the offset allocator and the page bitmap.
#include "lib/page_bitmap.h"

#include <string.h>

#include "os/os_assert.h"

// ---- Bins: a float of 3 mantissa bits, exact below 8 ----

#define OA_MANTISSA_BITS 3u
#define OA_MANTISSA_VALUE (1u << OA_MANTISSA_BITS)
#define OA_MANTISSA_MASK (OA_MANTISSA_VALUE - 1)

static inline u32 fls_u32(u32 x) {
    return 31u - (u32)__builtin_clz(x);
}

u32 oa_size_to_bin_up(u32 size) {
    if (size < OA_MANTISSA_VALUE) return size;
    u32 h = fls_u32(size);
    u32 shift = h - OA_MANTISSA_BITS;
    u32 bin = (shift + 1) << OA_MANTISSA_BITS | ((size >> shift) & OA_MANTISSA_MASK);
    // Any lost low bit rounds up; the carry may move into the next exponent, which is still right.
    if (size & ((1u << shift) - 1)) bin++;
    return bin;
}

u32 oa_size_to_bin_down(u32 size) {
    if (size < OA_MANTISSA_VALUE) return size;
    u32 h = fls_u32(size);
    u32 shift = h - OA_MANTISSA_BITS;
    return (shift + 1) << OA_MANTISSA_BITS | ((size >> shift) & OA_MANTISSA_MASK);
}

u32 oa_bin_to_size(u32 bin) {
    if (bin < OA_MANTISSA_VALUE) return bin;
    u32 exponent = bin >> OA_MANTISSA_BITS;
    return ((bin & OA_MANTISSA_MASK) | OA_MANTISSA_VALUE) << (exponent - 1);
}

u32 oa_round_size(u32 size) {
    return oa_bin_to_size(oa_size_to_bin_up(size));
}

u32 oa_lowest_bit_after(u32 mask, u32 start) {
    if (start >= 32) return QV_OA_NONE;
    u32 m = mask & (~0u << start);
    return m ? (u32)__builtin_ctz(m) : QV_OA_NONE;
}

// ---- Free ranges ----

static u32 oa_insert_free(OffsetAllocator* oa, u32 offset, u32 size) {
    u32 bin = oa_size_to_bin_down(size);
    u32 top = bin >> 3, leaf = bin & 7;
    if (oa->bin_indices[bin] == QV_OA_NONE) {
        oa->used_bins[top] |= (u8)(1u << leaf);
        oa->used_bins_top |= 1u << top;
    }
    u32 head = oa->bin_indices[bin];
    u32 n = oa->free_nodes[oa->free_offset--];
    OaNode* node = &oa->nodes[n];
    node->data_offset = offset;
    node->data_size = size;
    node->bin_prev = QV_OA_NONE;
    node->bin_next = head;
    node->neighbor_prev = QV_OA_NONE;
    node->neighbor_next = QV_OA_NONE;
    node->used = 0;
    if (head != QV_OA_NONE) oa->nodes[head].bin_prev = n;
    oa->bin_indices[bin] = n;
    oa->free_storage += size;
    return n;
}

static void oa_remove_free(OffsetAllocator* oa, u32 n) {
    OaNode* node = &oa->nodes[n];
    if (node->bin_prev != QV_OA_NONE) {
        oa->nodes[node->bin_prev].bin_next = node->bin_next;
        if (node->bin_next != QV_OA_NONE) oa->nodes[node->bin_next].bin_prev = node->bin_prev;
    } else {
        u32 bin = oa_size_to_bin_down(node->data_size);
        u32 top = bin >> 3, leaf = bin & 7;
        oa->bin_indices[bin] = node->bin_next;
        if (node->bin_next != QV_OA_NONE) oa->nodes[node->bin_next].bin_prev = QV_OA_NONE;
        if (oa->bin_indices[bin] == QV_OA_NONE) {
            oa->used_bins[top] &= (u8) ~(1u << leaf);
            if (!oa->used_bins[top]) oa->used_bins_top &= ~(1u << top);
        }
    }
    oa->free_nodes[++oa->free_offset] = n;
    oa->free_storage -= node->data_size;
}

// ---- Offset allocator ----

void oa_reset_size(OffsetAllocator* oa, u32 size) {
    oa->size = size;
    oa->free_storage = 0;
    oa->used_bins_top = 0;
    memset(oa->used_bins, 0, sizeof oa->used_bins);
    for (u32 i = 0; i < QV_OA_BIN_COUNT; i++) oa->bin_indices[i] = QV_OA_NONE;
    for (u32 i = 0; i < oa->max_allocs; i++) {
        oa->nodes[i] = OaNode{0, 0, QV_OA_NONE, QV_OA_NONE, QV_OA_NONE, QV_OA_NONE, 0};
        // Lowest index on top: node 0 is taken first.
        oa->free_nodes[i] = oa->max_allocs - i - 1;
    }
    oa->free_offset = oa->max_allocs - 1;
    oa_insert_free(oa, 0, size);
}

void oa_reset(OffsetAllocator* oa) {
    oa_reset_size(oa, oa->size);
}

OffsetAllocator* oa_init(OffsetAllocator* oa, u32 size, u32 max_allocs, Allocator* allocator) {
    memset(oa, 0, sizeof *oa);
    oa->max_allocs = max_allocs + 2;
    oa->nodes = (OaNode*)allocator->alloc(allocator->user, (u64)oa->max_allocs * sizeof(OaNode), 16, 1);
    oa->free_nodes = (u32*)allocator->alloc(allocator->user, (u64)oa->max_allocs * sizeof(u32), 16, 1);
    if (!oa->nodes || !oa->free_nodes) return nullptr;
    oa_reset_size(oa, size);
    return oa;
}

bool oa_grow_nodes(OffsetAllocator* oa, u32 new_max_allocs, Allocator* allocator) {
    u32 n = new_max_allocs + 2;
    if (oa->max_allocs >= n) return true;
    OaNode* nodes = (OaNode*)allocator->realloc(allocator->user, oa->nodes, (u64)n * sizeof(OaNode), 0);
    if (!nodes) return false;
    oa->nodes = nodes;
    u32* stack = (u32*)allocator->realloc(allocator->user, oa->free_nodes, (u64)n * sizeof(u32), 0);
    if (!stack) return false;
    oa->free_nodes = stack;
    for (u32 i = n; i-- > oa->max_allocs;) {
        oa->nodes[i] = OaNode{0, 0, QV_OA_NONE, QV_OA_NONE, QV_OA_NONE, QV_OA_NONE, 0};
        oa->free_nodes[++oa->free_offset] = i;
    }
    oa->max_allocs = n;
    return true;
}

u64 oa_alloc(OffsetAllocator* oa, u32 size) {
    // The last free node is kept back: a split needs one for its remainder.
    if (oa->free_offset == 0) return QV_OA_INVALID;
    u32 min_bin = oa_size_to_bin_up(size);
    u32 top = min_bin >> 3, leaf = min_bin & 7;
    u32 found_leaf = QV_OA_NONE;
    if (oa->used_bins_top & (1u << top)) found_leaf = oa_lowest_bit_after(oa->used_bins[top], leaf);
    if (found_leaf == QV_OA_NONE) {
        top = oa_lowest_bit_after(oa->used_bins_top, top + 1);
        if (top == QV_OA_NONE) return QV_OA_INVALID;
        found_leaf = (u32)__builtin_ctz(oa->used_bins[top]);
    }
    u32 bin = top << 3 | found_leaf;

    u32 n = oa->bin_indices[bin];
    OaNode* node = &oa->nodes[n];
    u32 old_size = node->data_size;
    node->data_size = size;
    node->used = 1;
    oa->bin_indices[bin] = node->bin_next;
    if (node->bin_next != QV_OA_NONE) oa->nodes[node->bin_next].bin_prev = QV_OA_NONE;
    oa->free_storage -= old_size;
    if (oa->bin_indices[bin] == QV_OA_NONE) {
        oa->used_bins[top] &= (u8) ~(1u << found_leaf);
        if (!oa->used_bins[top]) oa->used_bins_top &= ~(1u << top);
    }

    u32 rest = old_size - size;
    if (rest > 0) {
        u32 r = oa_insert_free(oa, node->data_offset + size, rest);
        node = &oa->nodes[n];
        u32 after = node->neighbor_next;
        if (after != QV_OA_NONE) oa->nodes[after].neighbor_prev = r;
        oa->nodes[r].neighbor_prev = n;
        oa->nodes[r].neighbor_next = after;
        node->neighbor_next = r;
    }
    return (u64)n << 32 | node->data_offset;
}

void oa_free(OffsetAllocator* oa, u64 allocation) {
    u32 n = oa_allocation_node(allocation);
    QV_ASSERTF(n != QV_OA_NONE, "oa_free: invalid allocation");
    OaNode* node = &oa->nodes[n];
    QV_ASSERTF(node->used, "oa_free: double free");
    u32 offset = node->data_offset;
    u32 size = node->data_size;
    u32 before = node->neighbor_prev;
    u32 after = node->neighbor_next;
    if (before != QV_OA_NONE && !oa->nodes[before].used) {
        OaNode* prev = &oa->nodes[before];
        offset = prev->data_offset;
        size += prev->data_size;
        u32 further = prev->neighbor_prev;
        oa_remove_free(oa, before);
        before = further;
    }
    if (after != QV_OA_NONE && !oa->nodes[after].used) {
        OaNode* next = &oa->nodes[after];
        size += next->data_size;
        u32 further = next->neighbor_next;
        oa_remove_free(oa, after);
        after = further;
    }
    oa->nodes[n].used = 0;
    oa->free_nodes[++oa->free_offset] = n;
    u32 m = oa_insert_free(oa, offset, size);
    oa->nodes[m].neighbor_prev = before;
    oa->nodes[m].neighbor_next = after;
    if (before != QV_OA_NONE) oa->nodes[before].neighbor_next = m;
    if (after != QV_OA_NONE) oa->nodes[after].neighbor_prev = m;
}

u32 oa_allocation_size(const OffsetAllocator* oa, u64 allocation) {
    if (allocation == QV_OA_INVALID) return 0;
    return oa->nodes[oa_allocation_node(allocation)].data_size;
}

u64 oa_storage_report(const OffsetAllocator* oa) {
    if (oa->free_offset == 0) return 0;
    u32 largest = 0;
    if (oa->used_bins_top) {
        u32 top = fls_u32(oa->used_bins_top);
        u32 leaf = fls_u32(oa->used_bins[top]);
        largest = oa_bin_to_size(top << 3 | leaf);
    }
    return (u64)largest << 32 | oa->free_storage;
}

// ---- Bit ranges ----

static inline u64 word_mask(u64 from, u64 to) {  // bits [from, to) of one word, 0 <= from < to <= 64
    u64 hi = to == 64 ? ~0ull : (1ull << to) - 1;
    return hi & ~((1ull << from) - 1);
}

void bits_set_range(u64* words, u64 start, u64 count) {
    u64 end = start + count;
    while (start < end) {
        u64 w = start >> 6, from = start & 63;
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
        u64 word = set ? words[w] : ~words[w];
        word &= ~0ull << from;
        if (word) {
            u64 hit = (w << 6) + (u64)__builtin_ctzll(word);
            return hit < end ? hit : end;
        }
        start = (w + 1) << 6;
    }
    return end;
}

u64 bits_find_set(const u64* words, u64 start, u64 end) {
    return bits_find(words, start, end, true);
}

u64 bits_find_clear_run(const u64* words, u64 limit, u64 start, u64 n) {
    u64 i = start;
    while (i < limit && limit - i >= n) {
        i = bits_find(words, i, limit, false);
        if (i >= limit || limit - i < n) break;
        u64 blocker = bits_find(words, i, i + n, true);
        if (blocker == i + n) return i;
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
        memset(bits, 0, (capacity + 63) / 64 * sizeof(u64));
    } else {
        for (u64 w = 0; w < (pages + 63) / 64; w++) pb->used_pages += (u64)__builtin_popcountll(bits[w]);
    }
}

// Rounded up without forming bytes + page size, which wraps for sizes near 2^64 and would turn a
// huge request into a tiny one.
static inline u64 pages_for(const PageBitmap* pb, u64 bytes) {
    return bytes / pb->page_size + (bytes % pb->page_size != 0);
}

u64 page_bitmap_alloc(PageBitmap* pb, u64 bytes) {
    u64 n = pages_for(pb, bytes);
    if (n == 0 || n > pb->page_count) return 0;
    u64 first = bits_find_clear_run(pb->bits, pb->page_count, pb->hint, n);
    if (first == pb->page_count) {
        if (pb->hint == 0) return 0;
        first = bits_find_clear_run(pb->bits, pb->page_count, 0, n);
        if (first == pb->page_count) return 0;
    }
    bits_set_range(pb->bits, first, n);
    pb->used_pages += n;
    pb->hint = first + n == pb->page_count ? 0 : first + n;
    return pb->base + first * pb->page_size;
}

// The first page of a valid range [address, address + bytes) of this bitmap, or all ones.
static u64 page_bitmap_run(const PageBitmap* pb, u64 address, u64 bytes) {
    if (!address || !bytes || address < pb->base || (address - pb->base) % pb->page_size) return ~0ull;
    u64 first = (address - pb->base) / pb->page_size;
    if (first >= pb->page_count || pages_for(pb, bytes) > pb->page_count - first) return ~0ull;
    return first;
}

void page_bitmap_free(PageBitmap* pb, u64 address, u64 bytes) {
    u64 first = page_bitmap_run(pb, address, bytes);
    if (first == ~0ull) return;
    u64 n = pages_for(pb, bytes);
    bits_clear_range(pb->bits, first, n);
    pb->used_pages -= n;
    if (first < pb->hint) pb->hint = first;
}

u64 page_bitmap_resize(PageBitmap* pb, u64 address, u64 old_bytes, u64 new_bytes) {
    u64 first = page_bitmap_run(pb, address, old_bytes);
    if (first == ~0ull) return 0;
    u64 b = pages_for(pb, old_bytes), l = pages_for(pb, new_bytes);
    if (l == b) return address;
    if (l < b) {
        bits_clear_range(pb->bits, first + l, b - l);
        pb->used_pages -= b - l;
        if (first + l < pb->hint) pb->hint = first + l;
        return address;
    }
    if (first + l > pb->page_count) return 0;
    if (bits_find_set(pb->bits, first + b, first + l) != first + l) return 0;
    bits_set_range(pb->bits, first + b, l - b);
    pb->used_pages += l - b;
    if (pb->hint >= first + b && pb->hint < first + l) pb->hint = first + l == pb->page_count ? 0 : first + l;
    return address;
}

void page_bitmap_extend(PageBitmap* pb, u64 new_size) {
    u64 pages = new_size / pb->page_size;
    QV_ASSERTF(pages >= pb->page_count && pages <= pb->capacity, "page bitmap: extend to % pages (now %, storage %)",
               pages, pb->page_count, pb->capacity);
    pb->page_count = pages;
}

u64 page_bitmap_free_pages(const PageBitmap* pb) {
    return pb->page_count - pb->used_pages;
}

u64 page_bitmap_tail_free(const PageBitmap* pb) {
    for (u64 w = (pb->page_count + 63) / 64; w-- > 0;) {
        u64 word = pb->bits[w];
        if (w == pb->page_count / 64) word &= (1ull << (pb->page_count & 63)) - 1;
        if (word) return pb->page_count - ((w << 6) + 63 - (u64)__builtin_clzll(word)) - 1;
    }
    return pb->page_count;
}
