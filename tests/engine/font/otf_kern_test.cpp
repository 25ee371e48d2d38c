// Tests of the kerning builder: synthetic GPOS and 'kern' tables for each way pairs meet (class
// matrix, specific pairs before classes, summed lookups, zero sums, shared glyphs, clamping, the
// pair limit, one class subtable referred to many times, mutated subtables), and real faces checked
// pair by pair against the collected adjustments.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "engine/font/font_runtime.h"
#include "font_builder.h"
#include "kern_builder.h"
#include "support/test_arena.h"

namespace {

Bytes face(uint32_t glyphs, const Bytes& gpos, const Bytes& kern = Bytes()) {
    BeWriter maxp;
    maxp.u32(0x00005000).u16(glyphs);
    std::vector<FontTable> t = {{"maxp", maxp.b}};
    if (!gpos.empty()) t.push_back({"GPOS", gpos});
    if (!kern.empty()) t.push_back({"kern", kern});
    return sfnt_wrap(t);
}

// What a consumer computes for slots L and R.
int32_t lookup(const OtfKernTables& k, uint32_t l, uint32_t r) {
    uint32_t lo = 0, hi = k.exception_count;
    uint64_t key = (uint64_t)l << 32 | r;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint64_t m = (uint64_t)k.exceptions[mid].left << 32 | k.exceptions[mid].right;
        if (m == key) return k.exceptions[mid].value;
        if (m < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    uint32_t c = k.left_class[l], rc = k.right_class[r];
    if (c && rc && c < k.class1_count)
        for (uint32_t e = k.row_offset[c]; e < k.row_offset[c + 1]; e++)
            if (k.matrix[e].class2 == rc) return k.matrix[e].value;
    return 0;
}

struct KernCase {
    const char* name;
    Bytes font;
    std::vector<uint32_t> slots;                            // glyph per slot
    std::map<std::pair<uint32_t, uint32_t>, int32_t> want;  // glyph pair -> value; others 0
    int32_t exceptions;                                     // -1: any
    bool matrix;
};

std::vector<KernCase> kern_cases() {
    std::vector<KernCase> c;
    // Glyphs 1, 2 in left class 1; glyphs 3, 4 in right class 1; 5 in right class 2.
    std::map<uint32_t, uint32_t> cd1 = {{1, 1}, {2, 1}}, cd2 = {{3, 1}, {4, 1}, {5, 2}};
    Bytes classes = pair_pos2(1, 2, cd1, cd2, 2, 3, {{1, 1, -40}, {1, 2, 25}});
    std::map<std::pair<uint32_t, uint32_t>, int32_t> class_want = {{{1, 3}, -40}, {{1, 4}, -40}, {{2, 3}, -40},
                                                                   {{2, 4}, -40}, {{1, 5}, 25},  {{2, 5}, 25}};
    std::vector<uint32_t> slots = {0, 1, 2, 3, 4, 5, 6};
    c.push_back({"classes only", face(8, gpos_table({{"kern", {0}}}, {{2, {classes}}})), slots, class_want, 0, true});

    auto first_wins = class_want;
    first_wins[{1, 3}] = -10;
    first_wins[{6, 3}] = 7;
    c.push_back({"specific pairs before classes win",
                 face(8, gpos_table({{"kern", {0}}}, {{2, {pair_pos1({{1, {{3, -10}}}, {6, {{3, 7}}}}), classes}}})),
                 slots, first_wins, 2, true});

    auto summed = class_want;
    summed[{1, 3}] = -40 + 15;
    c.push_back({"two lookups sum",
                 face(8, gpos_table({{"kern", {0, 1}}}, {{2, {classes}}, {2, {pair_pos1({{1, {{3, 15}}}})}}})), slots,
                 summed, 1, true});

    auto zero = class_want;
    zero.erase({2, 4});
    c.push_back({"a zero sum over a class cell",
                 face(8, gpos_table({{"kern", {1, 0}}}, {{2, {classes}}, {2, {pair_pos1({{2, {{4, 40}}}})}}})), slots,
                 zero, 1, true});

    c.push_back({"extension subtables and a non-kern feature",
                 face(8, gpos_table({{"kern", {0}}, {"mark", {1}}},
                                    {{9, {extension(classes)}}, {2, {pair_pos1({{1, {{3, 99}}}})}}})),
                 slots, class_want, 0, true});

    // Slots 7 and 8 both show glyph 3.
    std::vector<uint32_t> shared = {0, 1, 2, 3, 4, 5, 6, 3, 3};
    c.push_back({"two slots of one glyph",
                 face(8, gpos_table({{"kern", {0}}}, {{2, {pair_pos1({{1, {{3, -10}}}}), classes}}})), shared,
                 [&] {
                     auto w = class_want;
                     w[{1, 3}] = -10;
                     return w;
                 }(),
                 3, true});

    c.push_back({"legacy table only",
                 face(8, Bytes(), legacy_kern({{1, 3, -30}, {5, 2, 12}, {4, 7, 9}})),
                 slots,
                 {{{1, 3}, -30}, {{5, 2}, 12}},
                 2,
                 false});

    c.push_back({"cells beyond 16 bits clamp",
                 face(8, gpos_table({{"kern", {0}}}, {{2, {pair_pos2(1, 1, {}, {}, 1, 1, {{0, 0, 40000}}, true)}}})),
                 {0, 1, 2},
                 {{{1, 0}, 32767}, {{1, 1}, 32767}, {{1, 2}, 32767}},
                 0,
                 true});

    c.push_back({"no tables", face(8, Bytes()), slots, {}, 0, false});
    return c;
}

TEST(OtfKern, lookups_give_every_collected_adjustment) {
    for (const KernCase& kc : kern_cases()) {
        SCOPED_TRACE(kc.name);
        TestArena arena;
        OtfKernTables k =
            otf_kern_build(kc.font.data(), kc.font.size(), 0, kc.slots.data(), (uint32_t)kc.slots.size(), arena.get());
        EXPECT_EQ(kc.matrix, k.class1_count > 0);
        if (kc.exceptions >= 0) {
            EXPECT_EQ((uint32_t)kc.exceptions, k.exception_count);
        }
        for (uint32_t i = 1; i < k.exception_count; i++) {
            uint64_t a = (uint64_t)k.exceptions[i - 1].left << 32 | k.exceptions[i - 1].right;
            uint64_t b = (uint64_t)k.exceptions[i].left << 32 | k.exceptions[i].right;
            ASSERT_LT(a, b);
        }
        for (uint32_t l = 0; l < kc.slots.size(); l++)
            for (uint32_t r = 0; r < kc.slots.size(); r++) {
                auto it = kc.want.find({kc.slots[l], kc.slots[r]});
                EXPECT_EQ(it == kc.want.end() ? 0 : it->second, lookup(k, l, r)) << "slots " << l << ", " << r;
            }
    }
}

TEST(OtfKern, a_face_past_the_pair_limit_gets_no_kerning) {
    // One class cell over 1500 glyphs gives 2.25 million pairs, past the limit.
    const uint32_t n = 1500;
    Bytes font = face(n, gpos_table({{"kern", {0}}}, {{2, {pair_pos2(0, n - 1, {}, {}, 1, 1, {{0, 0, -5}})}}}));
    std::vector<uint32_t> slots(n);
    for (uint32_t i = 0; i < n; i++) slots[i] = i;
    TestArena arena;
    OtfKernTables k = otf_kern_build(font.data(), font.size(), 0, slots.data(), n, arena.get());
    EXPECT_EQ(0u, k.class1_count);
    EXPECT_EQ(0u, k.exception_count);
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(0u, k.left_class[i] | k.right_class[i]);
}

TEST(OtfKern, overlapping_legacy_subtables_stay_within_budget) {
    // One legacy subtable kerning glyphs 1 and 2, then 65534 more 8 bytes apart, each claiming
    // 65535 pairs over the ones after it (pairs naming glyphs past the face's four). Reading them
    // is past the work budget: the face gets no kerning rather than minutes of reading.
    BeWriter kern;
    kern.u16(0).u16(0xFFFF);
    kern.u16(0).u16(20).u16(0x0001).u16(1).u16(0).u16(0).u16(0).u16(1).u16(2).i16(-30);
    for (uint32_t i = 0; i < 65535 + 65535 * 6 / 8 + 4; i++) kern.u16(0).u16(8).u16(0x0001).u16(0xFFFF);
    Bytes font = face(4, Bytes(), kern.b);
    uint32_t slots[4] = {0, 1, 2, 3};
    TestArena arena;
    OtfKernTables k = otf_kern_build(font.data(), font.size(), 0, slots, 4, arena.get());
    EXPECT_EQ(0u, k.class1_count);
    EXPECT_EQ(0u, k.exception_count);
}

TEST(OtfKern, radix_sort_is_stable_and_exceptions_clamp) {
    TestArena arena;
    std::vector<OtfKernRecord> r;
    for (uint32_t i = 0; i < 300; i++) r.push_back({(uint64_t)((i * 7919u) % 50) << 40 | (i % 3), (int32_t)i, 0});
    std::vector<OtfKernRecord> want = r;
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.key < b.key; });
    ASSERT_TRUE(otf_radix_sort(r.data(), (uint32_t)r.size(), 48, arena.get()));
    for (size_t i = 0; i < r.size(); i++) ASSERT_EQ(want[i].value, r[i].value);
    MsdfKernException x = otf_kern_exception((uint64_t)5 << 21 | 9, -70000);
    EXPECT_EQ(5u, x.left);
    EXPECT_EQ(9u, x.right);
    EXPECT_EQ(-32768, x.value);
}

// ---- one class subtable referred to many times ----

// GPOS whose 'kern' feature lists `lookups` lookups of type 2, each with `refs` subtable offsets
// that all point at the one subtable `sub` placed after them.
Bytes shared_subtable_gpos(const Bytes& sub, uint32_t lookups, uint32_t refs) {
    BeWriter fl;
    fl.u16(1).u8('k').u8('e').u8('r').u8('n').u16(8).u16(0).u16(lookups);
    for (uint32_t i = 0; i < lookups; i++) fl.u16(i);
    uint32_t lookup_size = 6 + 2 * refs, list_head = 2 + 2 * lookups;
    uint32_t sub_at = list_head + lookups * lookup_size;  // from the lookup list's start
    BeWriter ll;
    ll.u16(lookups);
    for (uint32_t i = 0; i < lookups; i++) ll.u16(list_head + i * lookup_size);
    for (uint32_t i = 0; i < lookups; i++) {
        uint32_t at = list_head + i * lookup_size;
        ll.u16(2).u16(0).u16(refs);
        for (uint32_t r = 0; r < refs; r++) ll.u16(sub_at - at);
    }
    ll.bytes(sub);
    BeWriter g;
    g.u32(0x00010000).u16(0).u16(10).u16(10 + (uint32_t)fl.b.size());
    return g.bytes(fl.b).bytes(ll.b).b;
}

// A class subtable with a wide second class range: its grouping of glyphs by class takes 4 bytes
// per class, 120 KB here, while its cells end with the font (those past it read 0).
Bytes wide_class_subtable() {
    const uint32_t n2 = 30000;
    BeWriter w;
    uint32_t cov_at = 16, cd2_at = cov_at + 6;
    // No ClassDef1: glyph 1 is in class 0, whose row of cells starts right after the header.
    w.u16(2).u16(cov_at).u16(4).u16(0).u16(0).u16(cd2_at).u16(2).u16(n2);
    w.u16(1).u16(1).u16(1);                            // coverage: glyph 1
    w.u16(1).u16(3).u16(3).u16(1).u16(2).u16(n2 - 1);  // ClassDef2: glyphs 3, 4, 5
    for (uint32_t i = 0; i < 64; i++) w.i16(-(int32_t)i - 1);
    return w.b;
}

// Every reference to one class subtable used to group its glyphs and walk its cells again, outside
// the work budget: a few kilobytes of lookups asked for gigabytes. Now a subtable is prepared once;
// a second reference in the same lookup adds nothing (the first subtable's record wins), and one
// from another lookup is counted against the budget like any other work.
TEST(OtfKern, one_class_subtable_referred_to_many_times_is_prepared_once) {
    Bytes sub = wide_class_subtable();
    std::vector<uint32_t> slots = {0, 1, 2, 3, 4, 5};
    struct Run {
        uint32_t lookups, refs;
        uint64_t used;
        OtfKernPairs p;
    };
    auto run = [&](uint32_t lookups, uint32_t refs, TestArena* arena) {
        Bytes font = face(8, shared_subtable_gpos(sub, lookups, refs));
        uint64_t before = arena_remaining(arena->arena);
        OtfKernPairs p =
            otf_kern_pairs({font.data(), font.size()}, 0, slots.data(), (uint32_t)slots.size(), arena->get());
        return Run{lookups, refs, before - arena_remaining(arena->arena), p};
    };
    TestArena a1, a2, a3;
    Run once = run(1, 1, &a1), many = run(1, 3000, &a2), lookups = run(3000, 1, &a3);
    ASSERT_EQ(0u, once.p.failed);
    ASSERT_GT(once.p.count, 0u);
    ASSERT_NE(0u, once.p.matrix_offset);

    // 3000 references in one lookup: the same pairs, one more visit per reference, the same memory
    // but for the lookup's offsets.
    ASSERT_EQ(0u, many.p.failed);
    ASSERT_EQ(once.p.count, many.p.count);
    for (uint32_t i = 0; i < once.p.count; i++) {
        EXPECT_EQ(once.p.pairs[i].key, many.p.pairs[i].key);
        EXPECT_EQ(once.p.pairs[i].value, many.p.pairs[i].value);
    }
    EXPECT_LE(many.p.visits, once.p.visits + 3000);
    EXPECT_LT(many.used, once.used + 64 * 1024);

    // 3000 lookups each take the subtable's pairs: the work is counted, past the budget here (so
    // no kerning), and memory stays that of one prepared subtable.
    EXPECT_EQ(1u, lookups.p.failed);
    EXPECT_GT(lookups.p.visits, OTF_KERN_MAX_VISITS);
    EXPECT_LT(lookups.used, once.used + 4u * 1024 * 1024);
}

// Seeded byte mutations of the shared-subtable font and of class and pair subtables: every mutant
// is read within the font, the budget and the arena, under the sanitizers.
TEST(OtfKern, mutated_class_subtables_stay_within_budget) {
    std::map<uint32_t, uint32_t> cd1 = {{1, 1}, {2, 1}}, cd2 = {{3, 1}, {4, 1}, {5, 2}};
    std::vector<Bytes> seeds = {
        face(8, shared_subtable_gpos(wide_class_subtable(), 3, 40)),
        face(8, gpos_table({{"kern", {0, 1}}},
                           {{2, {pair_pos1({{1, {{3, -10}}}}), pair_pos2(1, 2, cd1, cd2, 2, 3, {{1, 1, -40}})}},
                            {9, {extension(pair_pos2(1, 2, cd1, cd2, 2, 3, {{1, 2, 25}}))}}}))};
    std::vector<uint32_t> slots = {0, 1, 2, 3, 4, 5, 6};
    ByteMutator mut = {0x6b65726eull};
    uint32_t kerned = 0;
    for (uint32_t round = 0; round < 800; round++) {
        Bytes m = seeds[round % seeds.size()];
        mut.mutate(m, m.size(), 6);
        std::vector<uint8_t> exact(m.begin(), m.end());
        TestArena arena;
        OtfKernTables k =
            otf_kern_build(exact.data(), exact.size(), 0, slots.data(), (uint32_t)slots.size(), arena.get());
        kerned += k.exception_count + k.matrix_count > 0;
    }
    EXPECT_GT(kerned, 250u);  // most mutants still reach the pair readers
}

// ---- real faces ----

struct RealFace {
    Bytes bytes;
    std::vector<uint32_t> cps, slots;
    std::map<uint32_t, uint32_t> slot_of;
};

RealFace real_face(const char* path, bool drop_gpos) {
    RealFace f;
    f.bytes = read_file(path);
    if (f.bytes.empty()) return f;
    if (drop_gpos) {
        uint32_t n = f.bytes[4] << 8 | f.bytes[5];
        for (uint32_t i = 0; i < n; i++)
            if (!memcmp(&f.bytes[12 + 16 * i], "GPOS", 4)) f.bytes[12 + 16 * i] = 'X';
    }
    TestArena arena;
    OtfFace face = {};
    if (!otf_face_open(&face, f.bytes.data(), f.bytes.size(), 0, arena.get())) return f;
    f.cps.resize(0x20000);
    f.cps.resize(otf_cmap_codepoints(&face.cmap, &face, f.cps.data(), 0x20000));
    for (uint32_t cp : f.cps) {
        f.slot_of[cp] = (uint32_t)f.slots.size();
        f.slots.push_back(otf_glyph_index(&face, cp));
    }
    f.slots.push_back(0);
    return f;
}

struct RealCase {
    const char* path;
    bool drop_gpos;
    bool matrix;
};

TEST(OtfKern, real_faces_kern_every_pair_as_collected) {
    const RealCase cases[] = {
        {DEJAVU_SANS, false, true},
        {DEJAVU_SANS, true, false},  // its legacy table alone
        {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", false, false},
    };
    for (const RealCase& rc : cases) {
        SCOPED_TRACE(rc.path);
        RealFace f = real_face(rc.path, rc.drop_gpos);
        ASSERT_FALSE(f.slots.empty()) << "font package missing";
        TestArena arena;
        OtfKernTables k =
            otf_kern_build(f.bytes.data(), f.bytes.size(), 0, f.slots.data(), (uint32_t)f.slots.size(), arena.get());
        OtfKernPairs p =
            otf_kern_pairs({f.bytes.data(), f.bytes.size()}, 0, f.slots.data(), (uint32_t)f.slots.size(), arena.get());
        ASSERT_EQ(0u, p.failed);
        ASSERT_GT(p.count, 100u);
        EXPECT_EQ(rc.matrix, k.class1_count > 0);
        std::map<uint32_t, int32_t> pairs;
        for (uint32_t i = 0; i < p.count; i++) pairs.emplace((uint32_t)p.pairs[i].key, p.pairs[i].value);
        auto want = [&](uint32_t l, uint32_t r) {
            auto it = pairs.find(f.slots[l] << 16 | f.slots[r]);
            return it == pairs.end() ? 0 : it->second;
        };
        // Every printable ASCII pair, then one slot pair per collected glyph pair.
        for (uint32_t a = 0x20; a < 0x7F; a++)
            for (uint32_t b = 0x20; b < 0x7F; b++) {
                uint32_t l = f.slot_of.at(a), r = f.slot_of.at(b);
                ASSERT_EQ(want(l, r), lookup(k, l, r)) << a << " " << b;
            }
        std::map<uint32_t, uint32_t> glyph_slot;
        for (uint32_t s = 0; s < f.slots.size(); s++) glyph_slot.emplace(f.slots[s], s);
        for (auto& pr : pairs) {
            uint32_t l = glyph_slot.at(pr.first >> 16), r = glyph_slot.at(pr.first & 0xFFFF);
            ASSERT_EQ(pr.second, lookup(k, l, r));
        }
        EXPECT_LT(lookup(k, f.slot_of.at('A'), f.slot_of.at('V')), 0);
    }
}

}  // namespace
