// radix_sort.h: stable least-significant-digit radix sort of u32 or u64 keys, optionally carrying
// a u32 value per key, over a chosen bit range. The sort ping-pongs between the caller's arrays
// and equally sized scratch arrays and returns which pair holds the result (no copy back).
// Callers: renderer, physics, netcode, entity system, profiler, diagnostics.
// Threads: the plain and automatic sorts run on the calling thread with histograms on its
// temporary arena; the lane sorts are called by every lane of the current scope with the same
// arguments and meet only at the scope's all-lane barrier.
// Never: allocates outside the temporary arena; an invalid description sorts nothing.
#pragma once

#include "lib/base.h"

enum RadixSortFlags {
    RADIX_SORT_EVERY_PASS = 1,    // run every pass even when all keys share the pass's digit
    RADIX_SORT_NO_EARLY_OUT = 2,  // skip the already-sorted test
};

struct RadixSortDesc {
    u32 lo_bit;      // lowest key bit that takes part
    u32 hi_bit;      // one past the highest; 0 means the key width
    u32 digit_bits;  // explicit sorts: 0 means 8, valid 1..16; automatic sorts: must be 0
    u32 flags;
};

// Either the caller's arrays or the scratch arrays.
struct RadixSortResult {
    void* keys;
    u32* values;  // null when sorting keys only
};

// Visible to all lanes of a lane sort; one sort at a time.
struct RadixSortShared {
    u32* histograms[128];
    u32 sorted[128];
};

RadixSortResult* radix_sort_u32(RadixSortResult* out, u32* keys, u32* values, u32* key_scratch, u32* value_scratch,
                                u32 count, const RadixSortDesc* desc);
RadixSortResult* radix_sort_u64(RadixSortResult* out, u64* keys, u32* values, u64* key_scratch, u32* value_scratch,
                                u32 count, const RadixSortDesc* desc);
// Digit size from the count (8 bits below 6144 keys, else 11); insertion sort up to 64 keys.
RadixSortResult* radix_sort_auto_u32(RadixSortResult* out, u32* keys, u32* values, u32* key_scratch, u32* value_scratch,
                                     u32 count, const RadixSortDesc* desc);
RadixSortResult* radix_sort_auto_u64(RadixSortResult* out, u64* keys, u32* values, u64* key_scratch, u32* value_scratch,
                                     u32 count, const RadixSortDesc* desc);
RadixSortResult* radix_sort_lanes_u32(RadixSortResult* out, RadixSortShared* shared, u32* keys, u32* values,
                                      u32* key_scratch, u32* value_scratch, u32 count, const RadixSortDesc* desc);
RadixSortResult* radix_sort_lanes_u64(RadixSortResult* out, RadixSortShared* shared, u64* keys, u32* values,
                                      u64* key_scratch, u32* value_scratch, u32 count, const RadixSortDesc* desc);
bool radix_sort_auto_desc_valid(const RadixSortDesc* desc, u32 key_bits);
void radix_sort_desc_error(const RadixSortDesc* desc, u32 key_bits);
