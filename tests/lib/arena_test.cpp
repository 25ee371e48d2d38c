// Tests of arenas and temporary scopes.
#include <gtest/gtest.h>
#include <string.h>

#include "lib/mem_audit.h"
#include "lib/memory.h"

namespace {

// Checks the arena allocator by pushing, reallocating, resetting and destroying small arenas, then
// comparing the bookkeeping fields (pos, last_offset, committed, reserved) with values worked out
// by hand. Arenas come from three sources: memory the arena reserves itself, a caller's fixed
// buffer, and a caller's reservation. Sizes are built from the system's page size, so the
// expectations hold where pages are not 4096 bytes. Several tests that depend on exact offsets
// skip when QV_MEM_AUDIT is set. Death tests run the failing call in a child process, so the
// parent's arena is unchanged and can be used and destroyed afterwards.
u64 page() {
    return os_page_size();
}

// Takes a new snapshot on each call, so a call after a push sees a row that push added. A row
// carries no arena pointer here, so site and reservation stand in for identity: two arenas from
// one line with equal reservations would be indistinguishable.
bool registry_lists(const Arena* a) {
    const AllocRegistrySnapshot* s = alloc_registry_snapshot();
    for (u32 i = 0; i < s->count; ++i) {
        if (s->rows[i].file == a->file && s->rows[i].line == a->line && s->rows[i].reserved == a->reserved) return true;
    }
    return false;
}

TEST(Arena, commit_step_rounds_to_whole_pages) {
    // A step of 0 selects the 65536 default; other steps round up to a page multiple. With
    // 4096-byte pages, 1 and 4095 give 4096, and 5000 gives 8192.
    struct Case {
        u64 step;
        u64 expected;
    } cases[] = {
        {0, 65536}, {1, page()}, {page() - 1, page()}, {5000, align_up_pow2(5000, page())}, {page() * 3, page() * 3},
    };
    for (const Case& c : cases) {
        Arena* a = arena_create_raw(QV_MB(1), c.step);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->commit_step, c.expected) << "step " << c.step;
        EXPECT_EQ(a->committed, c.expected) << "the first step is committed";
        EXPECT_EQ((uintptr_t)a->buffer % page(), 0u) << "buffers are page-aligned";
        // Growing takes one more step, three pages as well as a power of two.
        ASSERT_NE(arena_push(a, c.expected + 1, 8, 0), nullptr) << "step " << c.step;
        EXPECT_EQ(a->committed, 2 * c.expected) << "step " << c.step;
        arena_destroy(a);
    }
}

TEST(Arena, initial_commit_stops_at_the_reservation) {
    // The default step of 65536 is larger than this reservation, so the commit must be cut to 100
    // bytes.
    Arena* a = arena_create_raw(100, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->reserved, 100u);
    EXPECT_EQ(a->committed, 100u);
    memset(arena_push(a, 100, 1, 0), 0xAB, 100);
    arena_destroy(a);
}

TEST(Arena, push_aligns_the_address_not_the_offset) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    // A fixed arena's buffer sits 96 bytes into the caller's block, so offsets and addresses differ.
    alignas(4096) static u8 block[8192];
    Arena* a = arena_from_buffer_raw(block, sizeof block);
    ASSERT_NE(a, nullptr);
    // The buffer starts 96 bytes in, a multiple of 32, so aligns up to 32 would pass even if
    // offsets were rounded instead. From 64 on the two differ: for 4096 the result is block +
    // 4096, which is offset 4000.
    const u64 aligns[] = {1, 2, 8, 16, 32, 64, 128, 4096};
    for (u64 align : aligns) {
        arena_push(a, 1, 1, 0);
        u8* p = (u8*)arena_push(a, 3, align, 1);
        EXPECT_EQ((uintptr_t)p % align, 0u) << "align " << align;
        EXPECT_EQ(a->last_offset, (u64)(p - a->buffer));
        // Padding goes in front of the allocation, so pos ends exactly at its last byte plus one.
        EXPECT_EQ(a->pos, a->last_offset + 3);
    }
}

TEST(Arena, push_commits_whole_steps_and_zeroes_on_request) {
    Arena* a = arena_create_raw(QV_MB(4), 65536);
    ASSERT_NE(a, nullptr);
    // Leaves 8 bytes of the first step free, so the next push starts at 65528 and straddles
    // committed and uncommitted memory.
    u8* first = (u8*)arena_push(a, 65536 - 8, 8, 0);
    memset(first, 0xCD, 65536 - 8);
    u8* p = (u8*)arena_push(a, 100000, 8, 1);
    EXPECT_EQ(a->committed, 65536u * 3) << "end 165528 rounds up to three steps";
    for (u64 i = 0; i < 100000; ++i) ASSERT_EQ(p[i], 0) << i;
    p[99999] = 1;
    arena_destroy(a);
}

TEST(Arena, push_exactly_up_to_reserved_succeeds) {
    // The 5 extra bytes make the reservation end inside a page; the write to the last byte proves
    // that this partial page was committed too.
    Arena* a = arena_create_raw(3 * page() + 5, page());
    ASSERT_NE(a, nullptr);
    u8* p = (u8*)arena_push(a, a->reserved, 1, 1);
    p[a->reserved - 1] = 7;
    EXPECT_EQ(a->pos, a->reserved);
    EXPECT_EQ(arena_remaining(a), 0u);
    arena_destroy(a);
}

TEST(ArenaDeathTest, push_past_reservation_asserts_with_remaining) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arena* a = arena_create(3 * page(), page(), "arena_test.cpp", 77);
    arena_set_name(a, "test: small");
    arena_push(a, 100, 1, 0);
    // One byte more than what is left: with 4096-byte pages, 12188 remain and 12189 are requested.
    u64 ask = 3 * page() - 100 + 1;
    std::string expect =
        "assert triggered: arena 'test: small' \\(created at arena_test.cpp:77\\) out of memory. request " +
        std::to_string(ask) + ", remaining " + std::to_string(3 * page() - 100) + ", reserved " +
        std::to_string(3 * page());
    EXPECT_DEATH(arena_push(a, ask, 1, 0), expect);
    arena_destroy(a);
}

TEST(ArenaDeathTest, fixed_arena_of_one_byte_asserts_on_two) {
    alignas(16) u8 block[97];
    // The arena's own header takes 96 bytes, so a block of that size leaves no buffer and is
    // refused; one more byte gives a capacity of 1.
    EXPECT_EQ(arena_from_buffer_raw(block, 96), nullptr);
    Arena* a = arena_from_buffer_raw(block, 97);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->reserved, 1u);
    EXPECT_DEATH(
        arena_push(a, 2, 1, 0),
        "assert triggered: arena '\\?' \\(created at \\?:0\\) out of memory. request 2, remaining 1, reserved 1");
    // The failed push happened in the child, so the single byte is still free here.
    arena_push(a, 1, 1, 0);
}

TEST(ArenaDeathTest, push_alignment_must_be_a_power_of_two) {
    Arena* a = arena_create_raw(QV_MB(1), 0);
    EXPECT_DEATH(arena_push(a, 8, 24, 0), "assert triggered is_power_of_two\\(align\\)");
    // Zero needs its own case because the common x & (x - 1) test alone would accept it.
    EXPECT_DEATH(arena_push(a, 8, 0, 0), "assert triggered is_power_of_two\\(align\\)");
    arena_destroy(a);
}

TEST(ArenaDeathTest, reservation_failure_asserts) {
    // The request is 2^52 bytes, beyond the 47-bit user address space usual on 64-bit systems, so
    // the reservation itself fails.
    EXPECT_DEATH(arena_create_raw(QV_GB(1) << 22, 4096),
                 "assert triggered: arena create failed to reserve [0-9]+ \\(commit 4096\\)");
}

TEST(Arena, realloc_grows_and_shrinks_the_latest_in_place) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arena* a = arena_create_raw(QV_MB(8), 65536);
    u8* old = (u8*)arena_push(a, 64, 16, 0);
    memset(old, 0x11, 64);
    u8* p = (u8*)arena_push(a, 64, 16, 0);
    memset(p, 0x22, 64);

    EXPECT_EQ(arena_realloc(a, p, QV_MB(1), 0), p) << "grow past the committed step stays in place";
    EXPECT_EQ(a->pos, (u64)(p - a->buffer) + QV_MB(1));
    EXPECT_EQ(arena_realloc(a, p, 8, 0), p) << "shrink only moves pos";
    EXPECT_EQ(a->pos, (u64)(p - a->buffer) + 8);

    // An older allocation moves; min(new size, pos - its offset) bytes come along.
    u8* moved = (u8*)arena_realloc(a, old, 200, 0);
    ASSERT_NE(moved, old);
    // The arena copies up to pos, not up to the end of the old allocation. Here old is at offset 0
    // and p at 64 with 8 bytes left, so min(200, 72) = 72 bytes move, and the last 8 belong to p.
    u64 copied = (u64)(p - old) + 8;
    for (u64 i = 0; i < 64; ++i) ASSERT_EQ(moved[i], 0x11);
    for (u64 i = (u64)(p - old); i < copied; ++i) ASSERT_EQ(moved[i], 0x22);
    EXPECT_EQ(old[0], 0x11) << "the old bytes stay";

    EXPECT_EQ(arena_realloc(a, a->buffer + a->pos, 8, 0), nullptr) << "at pos is not a live allocation";
    // A null pointer makes realloc act as a new push.
    u8* fresh = (u8*)arena_realloc(a, nullptr, 24, 0);
    EXPECT_EQ((uintptr_t)fresh % 16, 0u);
    arena_destroy(a);
}

TEST(Arena, realloc_grow_zeroes_bytes_left_by_a_reset) {
    Arena* a = arena_create_raw(QV_MB(1), 0);
    // Dirties the memory first; a reset only rewinds, so later pushes can meet these bytes again.
    memset(arena_push(a, 4096, 1, 0), 0xEE, 4096);
    arena_reset(a);
    u8* p = (u8*)arena_push(a, 16, 1, 1);
    // The push cleared only 16 bytes, so the realloc must clear bytes 16 to 4095 itself.
    u8* q = (u8*)arena_realloc(a, p, 4096, 1);
    ASSERT_EQ(q, p);
    for (u64 i = 0; i < 4096; ++i) ASSERT_EQ(q[i], 0) << i;
    arena_destroy(a);
}

TEST(Arena, temp_scope_restores_position_and_latest) {
    Arena* a = arena_create_raw(QV_MB(1), 0);
    u8* keep = (u8*)arena_push(a, 40, 8, 0);
    // Both values matter: pos frees the scope's memory, while last_offset decides which allocation
    // realloc may resize in place.
    u64 pos = a->pos, last = a->last_offset;
    TempScope outer = temp_scope_begin(a);
    arena_push(a, 1000, 64, 0);
    TempScope inner = temp_scope_begin(a);
    arena_push(a, 5000, 8, 0);
    // Scopes end in the reverse order of their begin calls, the outer one last.
    temp_scope_end(inner);
    temp_scope_end(outer);
    EXPECT_EQ(a->pos, pos);
    EXPECT_EQ(a->last_offset, last);
    EXPECT_EQ(arena_realloc(a, keep, 400, 0), keep) << "the latest before the scope grows in place again";
    arena_destroy(a);
}

TEST(Arena, decommit_keeps_one_step_and_recommitted_pages_read_zero) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arena* a = arena_create_raw(QV_MB(4), 65536);
    u8* p = (u8*)arena_push(a, QV_MB(1), 1, 0);
    memset(p, 0x5A, QV_MB(1));
    arena_reset(a);
    arena_decommit(a);
    EXPECT_EQ(a->committed, 65536u);
    EXPECT_EQ(p[65535], 0x5A) << "the kept step keeps its bytes";
    // Pushed without the zero flag, so zeroes past the first 65536 bytes can only come from pages
    // the system supplied afresh.
    u8* q = (u8*)arena_push(a, QV_MB(1), 1, 0);
    ASSERT_EQ(q, p);
    EXPECT_EQ(q[65536], 0) << "a page given back comes back as zeroes";
    EXPECT_EQ(q[QV_MB(1) - 1], 0);

    alignas(16) u8 block[4096];
    Arena* fixed = arena_from_buffer_raw(block, sizeof block);
    u64 before = fixed->committed;
    arena_decommit(fixed);
    EXPECT_EQ(fixed->committed, before) << "a fixed arena never decommits";
    arena_destroy(a);
}

TEST(Arena, from_reservation_commits_further_steps_of_the_callers_block) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    u64 reserve = 64 * page();
    u8* base = (u8*)os_reserve(reserve);
    // The caller commits two pages before handing the block over: the first holds the header, the
    // second starts the buffer. The two refused calls below lack one or the other, in reservation
    // or in commit.
    ASSERT_TRUE(os_commit(base, 2 * page()));
    EXPECT_EQ(arena_from_reservation_raw(base, page(), 2 * page(), 0), nullptr);
    EXPECT_EQ(arena_from_reservation_raw(base, reserve, page(), 0), nullptr);
    Arena* a = arena_from_reservation(base, reserve, 2 * page(), 1, "owner.cpp", 3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->buffer, base + page());
    EXPECT_EQ(a->reserved, reserve - page());
    EXPECT_EQ(a->commit_step, page());
    EXPECT_EQ(a->owns_memory, 0u);
    // Only one buffer page is committed so far, so this push must commit nine more inside the
    // caller's reservation.
    u8* p = (u8*)arena_push(a, 10 * page(), 1, 0);
    p[10 * page() - 1] = 1;
    arena_destroy(a);
    EXPECT_EQ(base[page() + 10 * page() - 1], 1) << "destroy leaves the caller's memory alone";
    // The block is still the caller's after arena_destroy, so it is released here, after the last
    // read.
    os_free(base, reserve);
}

TEST(Arena, registers_on_first_use_only_when_it_has_a_site) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arena* sited = arena_create(QV_MB(1), 0, "sited.cpp", 12);
    Arena* plain = arena_create_raw(QV_MB(1), 0);
    EXPECT_FALSE(registry_lists(sited)) << "not listed before first use";
    arena_push(sited, 10, 1, 0);
    arena_push(plain, 10, 1, 0);
    EXPECT_TRUE(registry_lists(sited));
    EXPECT_EQ(plain->registered, 0u);

    arena_set_name(sited, "test: sited");
    const AllocRegistrySnapshot* s = alloc_registry_snapshot();
    bool named = false;
    for (u32 i = 0; i < s->count; ++i) {
        // Rows may have no name, so the pointer is tested before strcmp.
        if (s->rows[i].line == 12 && s->rows[i].name && strcmp(s->rows[i].name, "test: sited") == 0) {
            named = true;
            EXPECT_STREQ(s->rows[i].kind, "arena");
            EXPECT_EQ(s->rows[i].used, 10u);
            EXPECT_EQ(s->rows[i].committed, sited->committed);
        }
    }
    EXPECT_TRUE(named);
    arena_destroy(sited);
    arena_destroy(plain);
    // Destroying a null arena is accepted and does nothing.
    arena_destroy(nullptr);
}

TEST(Arena, name_set_before_first_use_enters_the_registry_row) {
    Arena* a = arena_create(QV_MB(1), 0, "early.cpp", 5);
    arena_set_name(a, "test: early");
    // A reset counts as first use as well, so the row appears with used at 0 and must pick up the
    // name stored earlier.
    arena_reset(a);
    ASSERT_EQ(a->registered, 1u);
    const AllocRegistrySnapshot* s = alloc_registry_snapshot();
    bool found = false;
    for (u32 i = 0; i < s->count; ++i)
        found |= s->rows[i].name && strcmp(s->rows[i].name, "test: early") == 0 && s->rows[i].used == 0;
    EXPECT_TRUE(found);
    arena_destroy(a);
}

}  // namespace
