// The GPU tier lookup over synthetic cooked tables: normalisation, whole-word model matches, the
// closest full name with ties to the earlier row, the rate thresholds, and the damaged-array checks.
#include "engine/rendering/gpu_tier.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// One plain row of test input; TierTable copies its strings and numbers into a GpuTierEntryBlob.
struct TierRow {
    const char* name;
    const char* model;
    f32 fps;
    u32 mobile;
};

// A cooked table built with the blob builder, as the cooking tool writes one.
struct TierTable {
    // The builder works in scratch, while the finished blob is allocated from out. Both arenas
    // live as long as the fixture, so table must not be used after it is destroyed.
    Arena* scratch = arena_create_raw(QV_MB(4), 0);
    Arena* out = arena_create_raw(QV_MB(4), 0);
    const GpuTierTableBlob* table = nullptr;
    // Passing a type_size other than the default records a wrong element size in an otherwise
    // normal table, which the death test relies on.
    explicit TierTable(const std::vector<TierRow>& rows, u32 type_size = sizeof(GpuTierEntryBlob)) {
        Allocator allocator;
        arena_allocator(&allocator, out);
        BlobBuilder b;
        blob_builder_init(&b, scratch, 0);
        auto* root = (GpuTierTableBlob*)blob_builder_alloc(&b, sizeof(GpuTierTableBlob), 8);
        // With no rows the array is never allocated, and type_size is then ignored.
        if (!rows.empty()) {
            auto* entries = (GpuTierEntryBlob*)blob_builder_alloc_array(
                &b, &root->entries, sizeof(GpuTierEntryBlob), 4, blob_type_hash("GpuTierEntryBlob"), (u32)rows.size());
            // root and entries are still written through after further builder allocations, so
            // this depends on the builder not moving earlier blocks.
            for (size_t i = 0; i < rows.size(); i++) {
                blob_builder_string(&b, &entries[i].name, rows[i].name, (u32)strlen(rows[i].name));
                blob_builder_string(&b, &entries[i].model, rows[i].model, (u32)strlen(rows[i].model));
                entries[i].fps_1080p = rows[i].fps;
                entries[i].mobile = rows[i].mobile;
            }
            // Overwrites the recorded element size, so it has to come after the array allocation
            // and before the blob is finished.
            root->entries.type_size = type_size;
        }
        blob_write_header(&root->header, &b, "GpuTierTableBlob");
        void* data = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, &allocator, &data, &size);
        table = (const GpuTierTableBlob*)data;
    }
    ~TierTable() {
        arena_destroy(scratch);
        arena_destroy(out);
    }
};

std::string normalised(const char* s) {
    char out[GPU_TIER_NAME_MAX];
    u32 n = gpu_tier_normalise_name(s, out, sizeof out);
    // The returned length excludes the terminator.
    EXPECT_EQ(n, strlen(out));
    return out;
}

TEST(GpuTier, names_normalise_to_lower_case_words_with_single_spaces) {
    EXPECT_EQ(normalised("Abc-12  (X)!"), "abc 12 x");
    EXPECT_EQ(normalised("  --NVIDIA GeForce RTX 4090--  "), "nvidia geforce rtx 4090");
    EXPECT_EQ(normalised(""), "");
    EXPECT_EQ(normalised("(R)"), "r");
    std::string long_name(300, 'a');
    EXPECT_EQ(normalised(long_name.c_str()).size(), 255u);
    // The input is 400 characters of alternating letter and space. 128 letters with 127 spaces
    // between them make exactly 255, and the upper bound also accepts a shorter result if a space
    // is dropped at the cut.
    std::string spaced;
    for (u32 i = 0; i < 200; i++) spaced += "a ";
    std::string n = normalised(spaced.c_str());
    EXPECT_LE(n.size(), 255u);
    EXPECT_NE(n.back(), ' ') << "no trailing space when the buffer ends";
}

TEST(GpuTier, models_match_only_as_whole_words) {
    // "hand" breaks the match at the end of the key and "chan" at its start. An empty key matches
    // nothing.
    struct Case {
        const char* text;
        const char* key;
        u32 match;
    } cases[] = {
        {"powervr rogue han", "han", 1},   {"powervr rogue hand", "han", 0},
        {"han rogue", "han", 1},           {"chan", "han", 0},
        {"rtx 4090", "rtx 4090", 1},       {"rtx 40900", "rtx 4090", 0},
        {"geforce rtx 4090 d", "4090", 1}, {"x", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.key);
        EXPECT_EQ(gpu_tier_word_match(c.text, (u32)strlen(c.text), c.key, (u32)strlen(c.key)), c.match);
    }
}

TEST(GpuTier, edit_distance_counts_insertions_deletions_and_substitutions) {
    // Working storage supplied by the caller; the longest string here has 7 characters. Three
    // edits turn kitten into sitting: k to s, e to i, and an added g.
    u32 row[32];
    EXPECT_EQ(gpu_tier_edit_distance("kitten", 6, "sitting", 7, row), 3u);
    EXPECT_EQ(gpu_tier_edit_distance("", 0, "abc", 3, row), 3u);
    EXPECT_EQ(gpu_tier_edit_distance("abc", 3, "abc", 3, row), 0u);
}

TEST(GpuTier, lookup_picks_the_closest_matching_row_of_the_same_kind) {
    // Row order matters for ties, and several rates sit on or just under a threshold so that
    // choosing the wrong row changes the tier.
    TierTable t({
        {"powervr rogue han", "han", 6.8f, 1},
        {"geforce rtx 4090", "rtx 4090", 300.0f, 0},
        {"geforce rtx 4090 laptop", "rtx 4090", 29.9f, 0},
        {"radeon rx 580", "rx 580", 30.0f, 0},
        {"radeon rx 580x", "rx 580", 15.0f, 0},
        {"alpha one", "one", 14.9f, 0},
        {"beta one", "one", 60.0f, 0},
        {"mali g78", "g78", 130.0f, 1},
        {"mali g78 mp", "g78", 100.0f, 1},
    });
    // Distances are taken on normalised names. The laptop adapter is 11 edits from the laptop row
    // (drop "nvidia " and " gpu") but 18 from the plain one. "mali g78 mp20" is 2 from "mali g78
    // mp" and 5 from "mali g78", giving 100 fps and tier 3.
    struct Case {
        const char* adapter;
        u32 mobile, tier;
    } cases[] = {
        {"NVIDIA GeForce RTX 4090", 0, 4},
        {"NVIDIA GeForce RTX 4090 Laptop GPU", 0, 2},  // closer to the laptop row: 29.9 fps is tier 2
        {"AMD Radeon RX 580 Series", 0, 3},            // both rx 580 rows at 11: the earlier, 30 fps
        {"gamma one", 0, 1},                           // both rows at distance 4: the earlier one
        {"PowerVR Rogue Han", 1, 1},
        {"PowerVR Rogue Hand", 1, 0},  // not a whole word
        {"PowerVR Rogue Han", 0, 0},   // a mobile row never answers a desktop lookup
        {"Mali-G78", 1, 4},
        {"Mali-G78 MP20", 1, 3},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapter);
        EXPECT_EQ(gpu_tier_lookup(t.table, c.adapter, c.mobile), c.tier);
    }
    // A null name, a null table and a table without rows all give 0, the same answer as no match.
    EXPECT_EQ(gpu_tier_lookup(t.table, nullptr, 0), 0u);
    EXPECT_EQ(gpu_tier_lookup(nullptr, "NVIDIA GeForce RTX 4090", 0), 0u);
    TierTable empty({});
    EXPECT_EQ(gpu_tier_lookup(empty.table, "NVIDIA GeForce RTX 4090", 0), 0u);
}

// Each threshold belongs to the higher tier: 15, 30 and 60 fps on desktop, 50, 100 and 130 on
// mobile. Even 0 fps rates as tier 1, which keeps it distinct from the 0 of a failed lookup.
TEST(GpuTier, rates_map_to_tiers_at_the_thresholds) {
    struct Case {
        f32 fps;
        u32 mobile, tier;
    } cases[] = {
        {60.0f, 0, 4},  {59.9f, 0, 3},  {30.0f, 0, 3},  {29.9f, 0, 2}, {15.0f, 0, 2}, {14.9f, 0, 1},   {0.0f, 0, 1},
        {130.0f, 1, 4}, {129.9f, 1, 3}, {100.0f, 1, 3}, {50.0f, 1, 2}, {49.9f, 1, 1}, {3372.0f, 0, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_tier_from_rate(c.fps, c.mobile), c.tier) << c.fps << " " << c.mobile;
}

TEST(GpuTierDeathTest, a_damaged_entries_array_asserts_naming_the_check) {
    // The row itself is valid and would match, so the element size of 20 is the only damage.
    // EXPECT_DEATH runs the lookup in a child process and matches the text against its error
    // output.
    TierTable t({{"geforce rtx 4090", "rtx 4090", 300.0f, 0}}, 20);
    EXPECT_DEATH(gpu_tier_lookup(t.table, "rtx 4090", 0), "BlobPtr type_size mismatch for 'GpuTierEntryBlob'");
}

}  // namespace
