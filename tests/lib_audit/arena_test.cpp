// Arenas in an audit build: redzones checked when memory is given back, released memory filled and
// checked when it is handed out again.
#include <gtest/gtest.h>
#include <string.h>

#include "lib/mem_audit.h"
#include "lib/memory.h"
#include "lib_audit/audit_log.h"

namespace {

struct AuditArena {
    Arena* arena = arena_create_raw(QV_MB(1), 0);
    AuditArena() { arena_set_name(arena, "test: scratch"); }
    ~AuditArena() { arena_destroy(arena); }
    u8* push(u64 size) { return (u8*)arena_push(arena, size, 8, 0); }
};

TEST(ArenaAudit, write_past_an_allocation_is_found_when_the_memory_is_given_back) {
    struct Case {
        const char* rewind;
        bool scoped;
    } cases[] = {{"reset", false}, {"temporary scope end", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rewind);
        AuditArena a;
        u8* before_scope = a.push(64);
        memset(before_scope, 1, 64);
        TempScope scope = temp_scope_begin(a.arena);
        u8* p = a.push(40);
        memset(p, 2, 40);
        p[41] = 3;  // the second byte of the redzone
        memset(a.push(16), 4, 16);
        TestLogCapture log;
        u64 before = mem_audit_findings(nullptr);
        if (c.scoped)
            temp_scope_end(scope);
        else
            arena_reset(a.arena);
        EXPECT_EQ(audit_lines(log, "mem audit: test: scratch wrote 2 bytes past a 40 byte allocation"), 1u);
        EXPECT_EQ(mem_audit_findings(nullptr) - before, 1u);
        // The allocation below the scope is intact, and the damaged one was given back: nothing more.
        arena_reset(a.arena);
        EXPECT_EQ(mem_audit_findings(nullptr) - before, 1u);
    }
}

TEST(ArenaAudit, realloc_moves_the_redzone_and_gives_back_what_a_shrink_frees) {
    AuditArena a;
    u8* p = a.push(40);
    ASSERT_EQ(arena_realloc(a.arena, p, 100, 0), p);  // the newest allocation grows in place
    memset(p, 'x', 100);
    TestLogCapture log;
    u64 before = mem_audit_findings(nullptr);
    ASSERT_EQ(arena_realloc(a.arena, p, 30, 0), p);
    // The shrink released user bytes: handing them out again is no write through released memory.
    memset(a.push(64), 5, 64);
    EXPECT_EQ(mem_audit_findings(nullptr), before);
    p[30] = 6;  // first byte past the shrunk allocation
    arena_reset(a.arena);
    EXPECT_EQ(audit_lines(log, "mem audit: test: scratch wrote 1 bytes past a 30 byte allocation"), 1u);
    EXPECT_EQ(mem_audit_findings(nullptr) - before, 1u);
}

// Writes through a pointer whose scope has ended, then pushes over the same bytes.
static void write_through_released(AuditArena* a) {
    a->push(64);
    TempScope scope = temp_scope_begin(a->arena);
    u8* stale = a->push(64);
    memset(stale, 7, 64);
    temp_scope_end(scope);
    EXPECT_EQ(stale[0], QV_MEM_AUDIT_FILL);  // given-back memory is filled
    stale[10] = 9;
    a->push(64);
}

TEST(ArenaAudit, write_through_released_memory_is_found_when_it_is_handed_out_again) {
    AuditArena a;
    TestLogCapture log;
    u64 before = mem_audit_findings(nullptr);
    mem_audit_set_continue(1);
    write_through_released(&a);
    mem_audit_set_continue(0);
    EXPECT_EQ(audit_lines(log, "mem audit: test: scratch released memory at "), 1u);
    EXPECT_EQ(audit_lines(log, "was written through (byte "), 1u);
    EXPECT_EQ(mem_audit_findings(nullptr) - before, 1u);
}

TEST(ArenaAudit, write_through_released_memory_asserts_unless_told_to_continue) {
    EXPECT_DEATH(
        {
            AuditArena a;
            write_through_released(&a);
        },
        "mem audit: write through a released pointer");
}

TEST(ArenaAudit, arena_too_small_for_redzones_is_noted_once_and_still_serves) {
    alignas(64) u8 buffer[QV_ARENA_HEADER_SIZE + 64];
    TestLogCapture log;
    Arena* a = arena_from_buffer_raw(buffer, sizeof buffer);
    ASSERT_NE(a, nullptr);
    u8* p = (u8*)arena_push(a, 64, 1, 1);
    EXPECT_EQ(p, buffer + QV_ARENA_HEADER_SIZE);  // sized exactly: no room for a header
    EXPECT_EQ(audit_lines(log, "sized exactly for its contents, so it carries no redzones"), 1u);
    // Without redzones, giving the memory back checks nothing but still fills it.
    p[63] = 1;
    u64 before = mem_audit_findings(nullptr);
    arena_reset(a);
    EXPECT_EQ(mem_audit_findings(nullptr), before);
    EXPECT_EQ(p[63], QV_MEM_AUDIT_FILL);
    arena_push(a, 64, 1, 0);
    EXPECT_EQ(audit_lines(log, "sized exactly"), 1u);
}

}  // namespace
