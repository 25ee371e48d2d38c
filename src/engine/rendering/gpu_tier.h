// gpu_tier.h: the GPU tier table, a cooked blob of GPUs with a measured 1080p frame rate, and the
// lookup that turns an adapter name into a tier 1 (slowest) to 4 (fastest), 0 when the GPU is not
// in the table. The renderer's quality start level reads it.
// Callers: the quality governor's hardware start; tools that cook or check a table.
// Threads: any; a table is immutable and the lookup keeps no state.
// Errors: a damaged entries array is an assertion naming the check (as every blob read).
// Never: guesses a tier for a GPU the table does not hold; allocates outside the caller's
// temporary scope.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"

#define GPU_TIER_NAME_MAX 256u  // a normalised name's buffer, terminator included

// 24 bytes: names are in normalised form (lower-case letters and digits, single spaces).
struct GpuTierEntryBlob {
    StringBlob name;   // the GPU's full name
    StringBlob model;  // must occur as whole words in an adapter name
    f32 fps_1080p;
    u32 mobile;  // 1 for mobile GPUs
};
static_assert(sizeof(GpuTierEntryBlob) == 24, "GpuTierEntryBlob layout");
static_assert(offsetof(GpuTierEntryBlob, model) == 8 && offsetof(GpuTierEntryBlob, fps_1080p) == 16 &&
                  offsetof(GpuTierEntryBlob, mobile) == 20,
              "GpuTierEntryBlob layout");

struct GpuTierTableBlob {
    BlobAssetHeader header;
    BlobPtr entries;  // GpuTierEntryBlob
};
static_assert(sizeof(GpuTierTableBlob) == 72 && offsetof(GpuTierTableBlob, entries) == 56, "GpuTierTableBlob layout");

// The tier of the closest row whose model occurs in the adapter name, among rows of the same
// `mobile`; 0 for a null table, a null or empty name, or no such row.
u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* adapter_name, u32 mobile);
// Lower-case letters and digits kept, every other run one space between kept characters; at most
// size - 1 characters and a terminator. Returns the length.
u32 gpu_tier_normalise_name(const char* name, char* out, u32 size);
// 1 when `key` occurs in `text` with a space or an end of the text on both sides.
u32 gpu_tier_word_match(const char* text, u32 length, const char* key, u32 key_length);
// Levenshtein distance; `scratch_row` holds other_length + 1 entries.
u32 gpu_tier_edit_distance(const char* text, u32 length, const char* other, u32 other_length, u32* scratch_row);
// The tier of a measured rate: desktop 60, 30, 15 fps steps; mobile 130, 100, 50.
u32 gpu_tier_from_rate(f32 fps_1080p, u32 mobile);
