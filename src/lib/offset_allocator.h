// offset_allocator.h: an allocator of ranges that live elsewhere, not of memory of its own.
// OffsetAllocator hands out offsets into a linear range of 32-bit units (bytes or elements of a
// GPU buffer) from 256 size bins on a 3-bit-mantissa float scale; allocate and free are constant
// time, neighbours merge on free, and all bookkeeping sits in a node pool made once at init.
// Callers: GPU upload buffers and heaps, the renderer's geometry and instance pools.
// Threads: none inside; each allocator belongs to one owner.
// Never: allocates while allocating or freeing (only oa_init and oa_grow_nodes take memory).
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define QV_OA_NONE 0xFFFFFFFFu
#define QV_OA_TOP_BINS 32u
#define QV_OA_LEAF_BINS 8u
#define QV_OA_BIN_COUNT 256u
// An allocation: node index in the high 32 bits, offset in the low 32 bits; all ones is none.
#define QV_OA_INVALID 0xFFFFFFFFFFFFFFFFull

struct OaNode {
    u32 data_offset;
    u32 data_size;
    u32 bin_prev;  // links within a size bin's free list, QV_OA_NONE at the ends
    u32 bin_next;
    u32 neighbor_prev;  // the node of the range just below / above, QV_OA_NONE when none
    u32 neighbor_next;
    u32 used;
};
static_assert(sizeof(OaNode) == 28, "OaNode is seven u32");

struct OffsetAllocator {
    u32 size;
    u32 max_allocs;     // node pool capacity: requested maximum allocation count + 2
    u32 free_storage;   // units in free ranges
    u32 used_bins_top;  // bit t: top bin t has a non-empty leaf bin
    u8 used_bins[QV_OA_TOP_BINS];
    u32 bin_indices[QV_OA_BIN_COUNT];  // head node of each bin, QV_OA_NONE when empty
    OaNode* nodes;
    u32* free_nodes;  // stack of free node indexes
    u32 free_offset;  // index of the top of that stack
};

OffsetAllocator* oa_init(OffsetAllocator* oa, u32 size, u32 max_allocs, Allocator* allocator);
// QV_OA_INVALID when no free range is large enough or only one node is left.
u64 oa_alloc(OffsetAllocator* oa, u32 size);
// Asserts on QV_OA_INVALID and on a second free of the same allocation.
void oa_free(OffsetAllocator* oa, u64 allocation);
u32 oa_allocation_size(const OffsetAllocator* oa, u64 allocation);
// Largest free region (its bin's size) in the high 32 bits, total free units in the low 32.
u64 oa_storage_report(const OffsetAllocator* oa);
u32 oa_round_size(u32 size);
bool oa_grow_nodes(OffsetAllocator* oa, u32 new_max_allocs, Allocator* allocator);
void oa_reset(OffsetAllocator* oa);
void oa_reset_size(OffsetAllocator* oa, u32 size);

u32 oa_size_to_bin_up(u32 size);
u32 oa_size_to_bin_down(u32 size);
u32 oa_bin_to_size(u32 bin);
u32 oa_lowest_bit_after(u32 mask, u32 start);
static inline u32 oa_allocation_offset(u64 allocation) {
    return (u32)allocation;
}
static inline u32 oa_allocation_node(u64 allocation) {
    return (u32)(allocation >> 32);
}
// One past the allocation's last unit.
static inline u64 oa_allocation_end(const OffsetAllocator* oa, u64 allocation) {
    return (u64)oa_allocation_offset(allocation) + oa->nodes[oa_allocation_node(allocation)].data_size;
}
