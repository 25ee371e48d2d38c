// gpu_tier.cpp: the GPU tier lookup: adapter-name normalisation, whole-word model match and the
// closest full name by edit distance.
#include "engine/rendering/gpu_tier.h"

#include "lib/memory.h"
#include "lib/thread_context.h"

// Expects input already lower-cased: upper-case letters, punctuation and bytes outside ASCII count
// as separators.
static bool kept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Works in one pass: `gap` remembers a run of separators and becomes one space only when another
// kept character follows, so "Foo(R) X-10" gives "foo r x 10" and separators at either end vanish.
// A size of 0 writes nothing, not even the terminator.
u32 gpu_tier_normalise_name(const char* name, char* out, u32 size) {
    if (!size) return 0;
    u32 n = 0;
    bool gap = false;
    for (const char* p = name; *p && n + 1 < size; p++) {
        char c = *p >= 'A' && *p <= 'Z' ? (char)(*p + 32) : *p;
        if (!kept(c)) {
            gap = n > 0;  // a space only between kept characters
            continue;
        }
        if (gap) {
            if (n + 2 >= size) break;  // no trailing space when the next character no longer fits
            out[n++] = ' ';
            gap = false;
        }
        out[n++] = c;
    }
    out[n] = 0;
    return n;
}

u32 gpu_tier_word_match(const char* text, u32 length, const char* key, u32 key_length) {
    if (key_length == 0 || key_length > length) return 0;
    for (u32 at = 0; at + key_length <= length; at++) {
        // Both neighbours must be a space or an end of the text: "10" is not found in "x 100",
        // because a '0' follows it.
        if (at > 0 && text[at - 1] != ' ') continue;
        if (at + key_length < length && text[at + key_length] != ' ') continue;
        bool same = true;
        for (u32 i = 0; i < key_length && same; i++) same = text[at + i] == key[i];
        if (same) return 1;
    }
    return 0;
}

u32 gpu_tier_edit_distance(const char* text, u32 length, const char* other, u32 other_length, u32* row) {
    for (u32 j = 0; j <= other_length; j++) row[j] = j;
    for (u32 i = 1; i <= length; i++) {
        // One row serves as the whole table: row[j] holds the previous row's value until it is
        // overwritten, and `diagonal` saves the previous row's entry j - 1, which already is. For
        // "ab" against "b" the row goes 0 1, 1 1, 2 1, so the distance is 1.
        u32 diagonal = row[0];
        row[0] = i;
        for (u32 j = 1; j <= other_length; j++) {
            u32 above = row[j];
            u32 best = diagonal + (text[i - 1] != other[j - 1]);
            if (above + 1 < best) best = above + 1;
            if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
            row[j] = best;
            diagonal = above;
        }
    }
    return row[other_length];
}

u32 gpu_tier_from_rate(f32 r, u32 mobile) {
    // Lower bounds are inclusive; 45 fps is tier 3 on desktop but tier 1 on mobile.
    if (mobile) return r >= 130.0f ? 4 : r >= 100.0f ? 3 : r >= 50.0f ? 2 : 1;
    return r >= 60.0f ? 4 : r >= 30.0f ? 3 : r >= 15.0f ? 2 : 1;
}

u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* adapter_name, u32 mobile) {
    if (!table || !adapter_name || !adapter_name[0]) return 0;
    const auto* rows = (const GpuTierEntryBlob*)blob_ptr_get(&table->entries, sizeof(GpuTierEntryBlob),
                                                             blob_type_hash("GpuTierEntryBlob"), "GpuTierEntryBlob");
    u32 count = blob_ptr_count(&table->entries);
    Arena* arena = thread_temp_arena();
    TempScope scope = temp_scope_begin(arena);
    char* name = (char*)arena_push(arena, GPU_TIER_NAME_MAX, 1, 0);
    u32* row = (u32*)arena_push(arena, GPU_TIER_NAME_MAX * sizeof(u32), 4, 0);
    u32 length = gpu_tier_normalise_name(adapter_name, name, GPU_TIER_NAME_MAX);
    const GpuTierEntryBlob* best = nullptr;
    u32 best_distance = 0;
    for (u32 i = 0; i < count; i++) {
        const GpuTierEntryBlob* e = &rows[i];
        // The length cap also protects `row`, which needs name.len + 1 entries and has
        // GPU_TIER_NAME_MAX.
        if (e->mobile != mobile || e->name.len > GPU_TIER_NAME_MAX - 1) continue;
        if (!gpu_tier_word_match(name, length, blob_string_text(&e->model), e->model.len)) continue;
        u32 d = gpu_tier_edit_distance(name, length, blob_string_text(&e->name), e->name.len, row);
        // The strict comparison lets the earlier row of the table win a tie.
        if (!best || d < best_distance) {
            best = e;
            best_distance = d;
        }
    }
    // `best` points into the table, not into the arena, so it outlives the scope.
    temp_scope_end(scope);
    return best ? gpu_tier_from_rate(best->fps_1080p, mobile) : 0;
}
