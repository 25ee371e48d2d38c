// sfnt_variation.h: the one reading of OpenType variation regions shared by the font readers: the
// tent of one axis, the scalar of a region of a region list, and the rows of an item variation
// store (the CFF2 blend's region scalars and the instancer's metric deltas both come from here).
// Callers: the CFF2 charstring interpreter (fonts), the variable-font instancer (data).
// Threads: pure functions over caller bytes; any thread.
// Every read is bounds-checked against the view given; what does not fit counts as "no region"
// (scalar 0) or "no delta" (0), never a read outside the view.
// Never: allocates, logs, or reads outside the bytes given.
#pragma once

#include "lib/base.h"

// Region scalars an item variation data may name before it is refused.
#define SFNT_MAX_REGIONS 64u

// The contribution of one axis at normalized coordinate `coord` (F2DOT14 units, -16384..16384) to
// a region running start..peak..end (F2DOT14 each): 1 for a peak of 0, an inverted or zero-crossing
// range, or the peak itself; 0 at or beyond the range's ends; linear in between.
f32 sfnt_variation_tent(i32 start, i32 peak, i32 end, i32 coord);

// A region list: `axes` points at its records (6 bytes each: start, peak, end), `axes_bytes` bytes
// of them are readable, `region_axis_count` records make one region.
struct SfntRegionList {
    const u8* axes;
    u64 axes_bytes;
    u32 region_axis_count;
    u32 region_count;
};

// The product of the tents of region `region` over its first `walk_axes` axes (record region x
// region axis count + j), axis j at coords[j] (0 past coord_count or with null coords); stops at
// the first 0. A record past the list gives 0.
f32 sfnt_region_scalar(const SfntRegionList* list, u32 region, u32 walk_axes, const i32* coords, u32 coord_count);

// An item variation store (format 1) at `store`, `length` bytes readable from it. The region list
// is read from its regionListOffset; false when the header, the data offsets or the region
// records do not fit or the format is not 1.
struct SfntItemStore {
    const u8* store;
    u64 length;
    u32 data_count;  // itemVariationDataCount
    SfntRegionList regions;
};
bool sfnt_item_store_open(SfntItemStore* out, const u8* store, u64 length);

// The scalars of the regions item variation data `outer` refers to, in its regionIndexes order,
// at `coords` (walking `walk_axes` axes of each region): returns their count, or -1 when the data
// or its index list does not fit or names more than SFNT_MAX_REGIONS regions.
i32 sfnt_item_data_scalars(const SfntItemStore* store, u32 outer, u32 walk_axes, const i32* coords, u32 coord_count,
                           f32 out[SFNT_MAX_REGIONS]);

// The delta of row `inner` of item variation data `outer` at `coords`: the sum of each non-zero
// column times its region's scalar (regions walked over all their axes). 0 for anything that does
// not fit.
f64 sfnt_item_delta(const SfntItemStore* store, u32 outer, u32 inner, const i32* coords, u32 coord_count);
