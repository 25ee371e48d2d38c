// The offset allocator: size bins, free ranges and their neighbour merging.
#include "lib/offset_allocator.h"

#include <string.h>

#include "os/os_assert.h"

// ---- Bins: a float of 3 mantissa bits, exact below 8 ----

#define OA_MANTISSA_BITS 3u
// With 3 bits this is 8: sizes below it are their own bin number, and from 8 on it is the implicit
// leading one that a bin leaves out.
#define OA_MANTISSA_VALUE (1u << OA_MANTISSA_BITS)
#define OA_MANTISSA_MASK (OA_MANTISSA_VALUE - 1)

// x must not be zero, because __builtin_clz is undefined there. The bin functions handle sizes
// below 8 before calling, and oa_storage_report calls it only on masks with a bit set.
static inline u32 fls_u32(u32 x) {
    return 31u - (u32)__builtin_clz(x);
}

// Picks the smallest bin whose size is at least the given size. For 19 the top bit is 4 and the
// shift 1, so the bin is 2 << 3 | 1 = 17; the lost low bit raises it to 18, which stands for 20.
u32 oa_size_to_bin_up(u32 size) {
    if (size < OA_MANTISSA_VALUE) return size;
    u32 h = fls_u32(size);
    u32 shift = h - OA_MANTISSA_BITS;
    u32 bin = (shift + 1) << OA_MANTISSA_BITS | ((size >> shift) & OA_MANTISSA_MASK);
    // Any lost low bit rounds up; the carry may move into the next exponent, which is still right.
    if (size & ((1u << shift) - 1)) bin++;
    return bin;
}

// Same scale, but lost bits are dropped: 19 goes to bin 17, which stands for 18. Free ranges are
// filed this way and requests are rounded up, so any range in a request's bin or a higher one is
// large enough.
u32 oa_size_to_bin_down(u32 size) {
    if (size < OA_MANTISSA_VALUE) return size;
    u32 h = fls_u32(size);
    u32 shift = h - OA_MANTISSA_BITS;
    return (shift + 1) << OA_MANTISSA_BITS | ((size >> shift) & OA_MANTISSA_MASK);
}

// Bins from 240 on stand for 2^32 and more: their size saturates at the largest u32, which no
// free range reaches, so a request rounded into them is refused rather than wrapped to a small one.
u32 oa_bin_to_size(u32 bin) {
    if (bin < OA_MANTISSA_VALUE) return bin;
    u32 exponent = bin >> OA_MANTISSA_BITS;
    // The shift is exponent - 1 because exponent 1 covers 8 to 15 unshifted. Bin 18 gives (2 | 8)
    // << 1 = 20, and the 64-bit type lets bin 240 reach 2^32 before the clamp.
    u64 size = (u64)((bin & OA_MANTISSA_MASK) | OA_MANTISSA_VALUE) << (exponent - 1);
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)size;
}

u32 oa_round_size(u32 size) {
    return oa_bin_to_size(oa_size_to_bin_up(size));
}

u32 oa_lowest_bit_after(u32 mask, u32 start) {
    // Shifting a u32 by 32 or more is undefined, so such a start must be answered before the mask
    // is built.
    if (start >= 32) return QV_OA_NONE;
    u32 m = mask & (~0u << start);
    return m ? (u32)__builtin_ctz(m) : QV_OA_NONE;
}

// ---- Free ranges ----

static u32 oa_insert_free(OffsetAllocator* oa, u32 offset, u32 size) {
    u32 bin = oa_size_to_bin_down(size);
    u32 top = bin >> 3, leaf = bin & 7;
    // The bitmaps change only when a bin goes from empty to non-empty or back, so a set bit
    // promises a valid head node in bin_indices.
    if (oa->bin_indices[bin] == QV_OA_NONE) {
        oa->used_bins[top] |= (u8)(1u << leaf);
        oa->used_bins_top |= 1u << top;
    }
    u32 head = oa->bin_indices[bin];
    // Pops without a check, so a free node must be on the stack. oa_alloc makes sure by keeping
    // one back, oa_free by pushing its own node first.
    u32 n = oa->free_nodes[oa->free_offset--];
    OaNode* node = &oa->nodes[n];
    node->data_offset = offset;
    node->data_size = size;
    node->bin_prev = QV_OA_NONE;
    node->bin_next = head;
    // The neighbour links start empty; oa_alloc and oa_free join the new range to the ranges
    // beside it after this returns.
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
    // Only the head of a bin has no bin_prev, so the bin has to be worked out from the size for
    // that case alone. It comes out right only while data_size is still what it was on insertion.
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
    // free_offset is the index of the top entry, not a count, so a full stack has max_allocs - 1
    // here.
    oa->free_offset = oa->max_allocs - 1;
    // The whole range starts as one free node, with no neighbours on either side.
    oa_insert_free(oa, 0, size);
}

// Every allocation handed out earlier becomes meaningless, since the nodes are rebuilt and will be
// numbered again from 0.
void oa_reset(OffsetAllocator* oa) {
    oa_reset_size(oa, oa->size);
}

OffsetAllocator* oa_init(OffsetAllocator* oa, u32 size, u32 max_allocs, Allocator* allocator) {
    memset(oa, 0, sizeof *oa);
    // One extra node is for the free remainder and one is the node oa_alloc keeps back. With
    // max_allocs 1 the pool is 3: after the reset free_offset is 1, a splitting allocation takes
    // it to 0, and the next is refused.
    oa->max_allocs = max_allocs + 2;
    oa->nodes = (OaNode*)allocator->alloc(allocator->user, (u64)oa->max_allocs * sizeof(OaNode), 16, 1);
    oa->free_nodes = (u32*)allocator->alloc(allocator->user, (u64)oa->max_allocs * sizeof(u32), 16, 1);
    if (!oa->nodes || !oa->free_nodes) return nullptr;
    oa_reset_size(oa, size);
    return oa;
}

// Node indexes stay as they are, so existing allocations remain valid across a grow. A smaller or
// equal count changes nothing and succeeds.
bool oa_grow_nodes(OffsetAllocator* oa, u32 new_max_allocs, Allocator* allocator) {
    u32 n = new_max_allocs + 2;
    if (oa->max_allocs >= n) return true;
    OaNode* nodes = (OaNode*)allocator->realloc(allocator->user, oa->nodes, (u64)n * sizeof(OaNode), 0);
    if (!nodes) return false;
    // Stored before the second realloc, which may fail: the old node array may have moved by now,
    // while max_allocs still gives the old capacity.
    oa->nodes = nodes;
    u32* stack = (u32*)allocator->realloc(allocator->user, oa->free_nodes, (u64)n * sizeof(u32), 0);
    if (!stack) return false;
    oa->free_nodes = stack;
    // Counts down so that the lowest new index ends on top: growing the pool from 6 to 10 pushes
    // 9, 8, 7, 6, and 6 is taken next.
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
    // Rounding up avoids searching within a bin. A request for 19 starts at bin 18 and passes over
    // bin 17, whose ranges may hold only 18.
    u32 min_bin = oa_size_to_bin_up(size);
    u32 top = min_bin >> 3, leaf = min_bin & 7;
    u32 found_leaf = QV_OA_NONE;
    if (oa->used_bins_top & (1u << top)) found_leaf = oa_lowest_bit_after(oa->used_bins[top], leaf);
    if (found_leaf == QV_OA_NONE) {
        // Every range under a higher top bin is large enough, so the lowest leaf there will do and
        // the requested leaf no longer matters.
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
    // The whole old range leaves the total; oa_insert_free adds the remainder back.
    oa->free_storage -= old_size;
    if (oa->bin_indices[bin] == QV_OA_NONE) {
        oa->used_bins[top] &= (u8) ~(1u << found_leaf);
        if (!oa->used_bins[top]) oa->used_bins_top &= ~(1u << top);
    }

    u32 rest = old_size - size;
    // An exact fit needs no second node. Otherwise a range of 100 at offset 0 serving 20 keeps
    // this node for 0 to 20 and files a new free node at offset 20 with size 80.
    if (rest > 0) {
        u32 r = oa_insert_free(oa, node->data_offset + size, rest);
        node = &oa->nodes[n];
        u32 after = node->neighbor_next;
        // The remainder goes between this node and its old upper neighbour, so both sides of each
        // link must be updated or a later merge would join the wrong ranges.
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
    // Looking one node each way is enough: merging on every free means two free ranges never lie
    // side by side. Freeing 20 to 50 between free ranges 0 to 20 and 50 to 100 gives one range at
    // 0 of size 100.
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
    // Pushed before the insert, which then pops this same node for the merged range, so a free
    // never runs out of nodes.
    oa->free_nodes[++oa->free_offset] = n;
    u32 m = oa_insert_free(oa, offset, size);
    oa->nodes[m].neighbor_prev = before;
    oa->nodes[m].neighbor_next = after;
    if (before != QV_OA_NONE) oa->nodes[before].neighbor_next = m;
    if (after != QV_OA_NONE) oa->nodes[after].neighbor_prev = m;
}

// Gives the size as it was requested, not rounded to a bin.
u32 oa_allocation_size(const OffsetAllocator* oa, u64 allocation) {
    if (allocation == QV_OA_INVALID) return 0;
    return oa->nodes[oa_allocation_node(allocation)].data_size;
}

u64 oa_storage_report(const OffsetAllocator* oa) {
    // With one node left oa_alloc refuses everything, so the report says nothing is available even
    // if units are free.
    if (oa->free_offset == 0) return 0;
    u32 largest = 0;
    if (oa->used_bins_top) {
        // The highest set bits lead to the largest occupied bin. Its size is a lower bound: a
        // largest range of 19 is reported as 18, a request that range can serve.
        u32 top = fls_u32(oa->used_bins_top);
        u32 leaf = fls_u32(oa->used_bins[top]);
        largest = oa_bin_to_size(top << 3 | leaf);
    }
    return (u64)largest << 32 | oa->free_storage;
}
