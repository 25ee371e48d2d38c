// sfnt_variation.cpp: variation tents, region scalars and item variation store rows.
#include "lib/sfnt_variation.h"

#include "lib/byte_order.h"

// Computes how strongly a font variation applies at given axis coordinates, and the adjustments
// that follow. A tent gives one axis's factor, sfnt_region_scalar multiplies the factors of a
// region, and the item functions weight stored deltas with those scalars. sfnt_item_store_open
// must succeed first, as it sets the counts and region list the others use. Offsets come from the
// font data and are checked against the length before reading.
f32 sfnt_variation_tent(i32 start, i32 peak, i32 end, i32 coord) {
    // A factor of 1 means that the axis has no influence. The coord == peak test must come before
    // the next line, which would return 0 when start or end equals peak. It also keeps both
    // divisors positive.
    if (peak == 0 || start > peak || peak > end || (start < 0 && end > 0) || coord == peak) return 1.0f;
    if (coord <= start || coord >= end) return 0.0f;
    if (coord < peak) return (f32)(coord - start) / (f32)(peak - start);
    return (f32)(end - coord) / (f32)(end - peak);
}

f32 sfnt_region_scalar(const SfntRegionList* list, u32 region, u32 walk_axes, const i32* coords, u32 coord_count) {
    f32 scalar = 1.0f;
    for (u32 j = 0; j < walk_axes; j++) {
        u64 record = (u64)region * list->region_axis_count + j;
        // A record beyond the list makes the whole region contribute nothing.
        if (record * 6 + 6 > list->axes_bytes) return 0.0f;
        const u8* r = list->axes + record * 6;
        // Axes without a given coordinate count as 0, the default position.
        i32 coord = coords && j < coord_count ? coords[j] : 0;
        scalar *= sfnt_variation_tent((i16)load_be16(r), (i16)load_be16(r + 2), (i16)load_be16(r + 4), coord);
        if (scalar == 0.0f) return 0.0f;
    }
    return scalar;
}

bool sfnt_item_store_open(SfntItemStore* out, const u8* store, u64 length) {
    *out = {};
    out->store = store;
    out->length = length;
    if (!store || length < 8 || load_be16(store) != 1) return false;
    u64 region_at = load_be32(store + 2);
    u32 data_count = load_be16(store + 6);
    // Checked here once for the whole offset table, so item_data only has to compare outer with
    // data_count.
    if (8 + 4 * (u64)data_count > length) return false;
    if (region_at + 4 > length) return false;
    u32 axis_count = load_be16(store + region_at), region_count = load_be16(store + region_at + 2);
    u64 records = (u64)axis_count * region_count;
    if (records > 65535 || region_at + 4 + 6 * records > length) return false;
    // Set only after all checks. A failed open leaves it 0, so item_data refuses every index.
    out->data_count = data_count;
    out->regions = {store + region_at + 4, 6 * records, axis_count, region_count};
    return true;
}

namespace {

// Item variation data `outer`: its bytes from the start and how many are readable; false when its
// offset or its 6-byte header does not fit.
bool item_data(const SfntItemStore* s, u32 outer, const u8** out, u64* avail) {
    if (outer >= s->data_count) return false;
    u64 at = load_be32(s->store + 8 + 4 * (u64)outer);
    if (at + 6 > s->length) return false;
    *out = s->store + at;
    *avail = s->length - at;
    return true;
}

}  // namespace

i32 sfnt_item_data_scalars(const SfntItemStore* s, u32 outer, u32 walk_axes, const i32* coords, u32 coord_count,
                           f32 out[SFNT_MAX_REGIONS]) {
    const u8* d;
    u64 avail;
    if (!item_data(s, outer, &d, &avail)) return -1;
    u32 n = load_be16(d + 4);
    // Both limits are tested before the loop: the index list must fit the data, and the count must
    // fit out.
    if (6 + 2 * (u64)n > avail || n > SFNT_MAX_REGIONS) return -1;
    for (u32 i = 0; i < n; i++)
        out[i] = sfnt_region_scalar(&s->regions, load_be16(d + 6 + 2 * i), walk_axes, coords, coord_count);
    return (i32)n;
}

f64 sfnt_item_delta(const SfntItemStore* s, u32 outer, u32 inner, const i32* coords, u32 coord_count) {
    const u8* d;
    u64 avail;
    if (!item_data(s, outer, &d, &avail)) return 0;
    u32 item_count = load_be16(d), word_field = load_be16(d + 2), regions = load_be16(d + 4);
    u32 words = word_field & 0x7FFF;
    bool long_words = (word_field & 0x8000) != 0;
    if (words > regions || inner >= item_count) return 0;
    // The first words columns are twice as wide as the rest. With 3 regions and 1 word, a row
    // takes 2 + 1 + 1 = 4 bytes, or 4 + 2 + 2 = 8 with long words.
    u64 row_size = long_words ? 2 * (u64)(words + regions) : (u64)(words + regions);
    u64 rows_at = 6 + 2 * (u64)regions;
    u64 row_at = rows_at + row_size * inner;
    // Checks the whole row, so the column reads below need no test of their own.
    if (row_at + row_size > avail) return 0;
    const u8* row = d + row_at;
    f64 delta = 0;
    for (u32 c = 0; c < regions; c++) {
        i32 v;
        if (c < words)
            v = long_words ? (i32)load_be32(row + 4 * c) : (i16)load_be16(row + 2 * c);
        else if (long_words)
            v = (i16)load_be16(row + 4 * words + 2 * (c - words));
        else
            v = (i8)row[2 * words + (c - words)];
        // A zero delta adds nothing, so its region scalar is not computed.
        if (v == 0) continue;
        u32 region = load_be16(d + 6 + 2 * c);
        if (region >= s->regions.region_count) continue;
        // With no coordinates given, every axis is taken at 0. A delta of 10 in a region scaled
        // 0.5 adds 5.
        delta += (f64)v * sfnt_region_scalar(&s->regions, region, s->regions.region_axis_count, coords, coord_count);
    }
    return delta;
}
