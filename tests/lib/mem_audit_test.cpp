// Tests of the memory audits' spans, pads and checks.
#include "lib/mem_audit.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "os/os_log.h"

namespace {

// Collects the WARN lines logged while it lives.
struct LogCapture {
    std::vector<std::string> lines;
    static void hook(const OsLogRecord* r, void* user) {
        // The lines are appended without a lock, so this capture fits only tests that log from one
        // thread at a time.
        if (r->level == OS_LOG_WARN) ((LogCapture*)user)->lines.emplace_back(r->message, r->length);
    }
    LogCapture() { EXPECT_EQ(os_log_hook_set(hook, this), 1); }
    // Unhooking here keeps the logger from calling into a capture that no longer exists.
    ~LogCapture() { os_log_hook_set(nullptr, nullptr); }
    bool has(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

struct Scratch {
    // The arena is created before the constructor body runs, which needs it for the allocator.
    // Tests destroy their span set first, since its memory comes from this arena.
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator a;
    Scratch() { arena_allocator(&a, arena); }
    ~Scratch() { arena_destroy(arena); }
};

TEST(MemAudit, writes_are_checked_against_their_span) {
    Scratch s;
    u8 block[256];
    MemAuditSpanSet* set = mem_audit_spans_create(block, sizeof block, "mesh", &s.a);
    ASSERT_NE(set, nullptr);
    // The span covers [0, 64) and carries site cook.cpp:7. The messages expected below name
    // cook.cpp:9 instead, the site of the write being checked.
    mem_audit_span_add(set, 0, 64, QV_MEM_AUDIT_TAG_PUBLIC, "cook.cpp", 7);
    LogCapture log;
    // The count keeps growing across tests in the process, so only the difference is compared.
    u64 before = mem_audit_findings(nullptr);
    // A null message means the text is not checked. In the wrapping rows a plain offset + bytes
    // would look valid: 10 + (2^64 - 6) wraps to 4, which is below 64. An empty write exactly at
    // the end, offset 64, is allowed.
    struct Case {
        u32 span;
        u64 offset, bytes;
        i32 ok;
        const char* message;
    } cases[] = {
        {0, 60, 4, 1, nullptr},
        {0, 62, 4, 0, "mem audit: mesh write of 4 bytes at 62 is outside span 0 [0, 64) (cook.cpp:9)"},
        {3, 0, 4, 0, "mem audit: mesh write names span 3 of only 1 (cook.cpp:9)"},
        {0, 0, 64, 1, nullptr},
        {0, 64, 0, 1, nullptr},
        {0, 0, 65, 0, nullptr},
        // Sizes whose end wraps past 2^64 back into the span are still outside it.
        {0, 10, ~0ull - 5, 0, nullptr},
        {0, 1, ~0ull, 0, nullptr},
        {0, ~0ull, 2, 0, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mem_audit_check_write(set, c.span, c.offset, c.bytes, "cook.cpp", 9), c.ok)
            << "offset " << c.offset << " bytes " << c.bytes;
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.message;
        }
    }
    // Six of the nine cases are refused, and each refusal counts as one finding.
    EXPECT_EQ(mem_audit_findings(nullptr) - before, 6u);
    EXPECT_EQ(mem_audit_check_write(nullptr, 5, 0, 1, nullptr, 0), 1) << "a null set passes";
    for (u32 i = 0; i < 100; i++) mem_audit_span_add(set, i, 1, 0, nullptr, 0);
    EXPECT_EQ(set->count, 101u);
    EXPECT_EQ(set->capacity, 128u);
    mem_audit_spans_destroy(set);
}

TEST(MemAudit, pads_after_spans) {
    Scratch s;
    std::vector<u8> block(2048, 0);
    MemAuditSpanSet* set = mem_audit_spans_create(block.data(), block.size(), "glyphs", &s.a);
    mem_audit_span_add(set, 0, 100, QV_MEM_AUDIT_TAG_PUBLIC, nullptr, 0);
    mem_audit_span_add(set, 400, 100, QV_MEM_AUDIT_TAG_PUBLIC, "font.cpp", 12);
    mem_audit_span_add(set, 1000, 100, QV_MEM_AUDIT_TAG_PUBLIC, nullptr, 0);  // D follows within 256: skipped
    mem_audit_span_add(set, 1200, 100, QV_MEM_AUDIT_TAG_PUBLIC, nullptr, 0);
    mem_audit_span_add(set, 1900, 100, QV_MEM_AUDIT_TAG_PUBLIC, nullptr, 0);  // no room for a pad
    // The marker must be in place before painting, so that a pad running into this span shows up
    // as a changed byte.
    memset(&block[1200], 0x77, 100);
    MemAuditContext ctx = {set, block.data(), block.size(), 1};
    mem_audit_paint_pads(&ctx);
    EXPECT_EQ(block[1200], 0x77) << "a pad never covers the next span's data";
    EXPECT_EQ(block[1199], QV_MEM_AUDIT_FILL);

    LogCapture log;
    MemAuditStats st;
    EXPECT_EQ(mem_audit_check(&ctx, &st), 0u);
    // Byte 501 stays intact. The reported length runs to the farthest damaged byte, 502 - 500 + 1
    // = 3, and the two bad bytes make one finding because findings are per span.
    block[500] = 1;
    block[502] = 2;
    EXPECT_EQ(mem_audit_check(&ctx, &st), 1u);
    EXPECT_EQ(st.spans, 5u);
    // A pad needs 256 free bytes. The spans at 0, 400 and 1200 have them, for example 1300 to
    // 1556. The span at 1000 would reach 1356, into the one at 1200, and the span at 1900 ends at
    // 2000 with 48 bytes left. Only one of these two is counted as skipped.
    EXPECT_EQ(st.examined, 3u);
    EXPECT_EQ(st.skipped, 1u);
    EXPECT_EQ(st.damaged, 1u);
    EXPECT_TRUE(log.has("mem audit: glyphs span 1 wrote 3 bytes past its end (font.cpp:12)"));
    // When disabled, the check still counts the spans but looks at no pad, so the damage at 500
    // goes unreported.
    ctx.enabled = 0;
    EXPECT_EQ(mem_audit_check(&ctx, &st), 0u);
    EXPECT_EQ(st.spans, 5u);
    EXPECT_EQ(st.examined, 0u);
    mem_audit_spans_destroy(set);
}

TEST(MemAudit, pads_never_cover_the_bytes_of_another_span) {
    struct Span {
        u64 offset, size;
        i32 tag;
    };
    struct Case {
        const char* what;
        std::vector<Span> spans;
        u32 examined;
    } cases[] = {
        {"nested span", {{0, 300, QV_MEM_AUDIT_TAG_PUBLIC}, {100, 50, QV_MEM_AUDIT_TAG_PUBLIC}}, 1},
        {"shorter span of the same start", {{0, 100, QV_MEM_AUDIT_TAG_PUBLIC}, {0, 50, QV_MEM_AUDIT_TAG_PUBLIC}}, 1},
        {"overlapping span", {{0, 100, QV_MEM_AUDIT_TAG_PUBLIC}, {50, 200, QV_MEM_AUDIT_TAG_PUBLIC}}, 1},
        {"private span inside", {{0, 300, QV_MEM_AUDIT_TAG_PUBLIC}, {10, 10, 0}}, 1},
        {"empty span inside", {{0, 300, QV_MEM_AUDIT_TAG_PUBLIC}, {40, 0, QV_MEM_AUDIT_TAG_PUBLIC}}, 1},
        {"private span following", {{0, 100, QV_MEM_AUDIT_TAG_PUBLIC}, {150, 50, 0}}, 0},
    };
    // A span whose end lies inside another, or less than a pad before one, is not examined: [100,
    // 150) inside [0, 300) leaves only the outer pad at 300. A span with tag 0 has no examined pad
    // of its own but still blocks others, so [150, 200) stops the pad of [0, 100) and nothing is
    // examined.
    for (const Case& c : cases) {
        Scratch s;
        std::vector<u8> block(1024, 0);
        MemAuditSpanSet* set = mem_audit_spans_create(block.data(), block.size(), "case", &s.a);
        for (const Span& sp : c.spans) {
            mem_audit_span_add(set, sp.offset, sp.size, sp.tag, nullptr, 0);
            memset(&block[sp.offset], 0x77, sp.size);
        }
        MemAuditContext ctx = {set, block.data(), block.size(), 1};
        mem_audit_paint_pads(&ctx);
        u32 painted_over = 0;
        for (const Span& sp : c.spans)
            for (u64 i = sp.offset; i < sp.offset + sp.size; i++) painted_over += block[i] != 0x77;
        EXPECT_EQ(painted_over, 0u) << c.what;
        MemAuditStats st;
        EXPECT_EQ(mem_audit_check(&ctx, &st), 0u) << c.what;
        // Without this count, a painter that never painted would pass the checks above.
        EXPECT_EQ(st.examined, c.examined) << c.what;
        mem_audit_spans_destroy(set);
    }
}

TEST(MemAudit, arena_walk_finds_redzone_writes_and_stops_at_a_broken_header) {
    alignas(16) u8 buffer[512];
    memset(buffer, 0, sizeof buffer);
    u64 region = (u64)(uintptr_t)buffer;
    // Offsets point at the payload, behind its 24 byte header. The first payload ends at 24 + 40 =
    // 64, its redzone takes 64 to 96 and the next header 96 to 120, so the second payload starts
    // at 120.
    u64 first = 24, second = 24 + 40 + 32 + 24;
    mem_audit_header_write(buffer + first, 40, 0, "ui.cpp", 3);
    // Each header stores the offset of the previous allocation, 0 for the first. The walk starts
    // at the newest one, second, and follows these links back.
    mem_audit_header_write(buffer + second, 16, (u32)first, nullptr, 0);
    EXPECT_EQ(mem_audit_header_size(buffer + first), 40u);
    // Writing the header also filled the redzone, so a zero stands out there. Index 1 is reported
    // as 2 bytes past the end, counted up to the damaged byte.
    buffer[first + 41] = 0;  // index 1 of the redzone

    LogCapture log;
    MemAuditStats st;
    EXPECT_EQ(mem_audit_check_arena(region, buffer, second, 0, "ui: weave", &st), 1u);
    EXPECT_EQ(st.examined, 2u);
    EXPECT_EQ(st.skipped, 0u);
    EXPECT_TRUE(log.has("mem audit: ui: weave wrote 2 bytes past a 40 byte allocation from ui.cpp:3"));

    mem_audit_header_resize(buffer + second, 20);
    EXPECT_EQ(mem_audit_header_size(buffer + second), 20u);
    buffer[second - QV_MEM_AUDIT_HEADER_SIZE] ^= 1;  // the check word no longer matches
    EXPECT_EQ(mem_audit_header_size(buffer + second), 0u);
    // The damage behind the first allocation is still there, but the walk breaks at the newest
    // header and cannot follow its link, so it finds nothing. Flipping the same bit again
    // afterwards repairs the header.
    EXPECT_EQ(mem_audit_check_arena(region, buffer, second, 0, nullptr, &st), 0u);
    EXPECT_EQ(st.skipped, 1u) << "broken chain";
    EXPECT_EQ(st.examined, 0u) << "older allocations are not reached";
    buffer[second - QV_MEM_AUDIT_HEADER_SIZE] ^= 1;

    // A region another thread touched is shared and no longer examined.
    EXPECT_EQ(mem_audit_region_claim(region), 1);
    // The query from a second thread is itself what marks the region as shared; the join makes
    // sure that has happened before the flag is read.
    std::thread([&] { EXPECT_EQ(mem_audit_region_owned(region), 0); }).join();
    EXPECT_EQ(mem_audit_region_flagged(region, 0), 1);
    EXPECT_EQ(mem_audit_check_arena(region, buffer, second, 0, nullptr, &st), 0u);
    EXPECT_EQ(st.examined, 0u);
    // Regions are keyed by address, and a later test may get the same stack address. Without this
    // it would inherit the shared mark.
    mem_audit_region_forget(region);
}

TEST(MemAudit, writes_through_released_memory) {
    alignas(16) u8 arena_bytes[256];
    u64 region = (u64)(uintptr_t)arena_bytes;
    mem_audit_region_forget(region);
    // Offsets 64 to 128 are given back: they are filled and remembered as the released extent that
    // the checks below compare against.
    mem_audit_released(region, arena_bytes + 64, 64, 128);
    EXPECT_EQ(arena_bytes[64], QV_MEM_AUDIT_FILL);
    arena_bytes[64 + 10] = 1;
    {
        LogCapture log;
        // With continue on, a finding is logged and the call returns, so the message can be read
        // in this process. It must go back to 0 before the death check, which needs the assert.
        mem_audit_set_continue(1);
        mem_audit_check_released(region, 64, arena_bytes + 64, 64, nullptr);
        mem_audit_set_continue(0);
        EXPECT_TRUE(log.has("released memory at"));
        EXPECT_TRUE(log.has("was written through (byte 10 of 64, value 1)"));
    }
    EXPECT_DEATH(mem_audit_check_released(region, 64, arena_bytes + 64, 64, "scratch"),
                 "assert triggered: mem audit: write through a released pointer");
    arena_bytes[64 + 10] = 0;  // zero counts as released too
    mem_audit_check_released(region, 64, arena_bytes + 64, 64, "scratch");
    mem_audit_region_forget(region);
}

TEST(MemAudit, forgetting_regions_keeps_the_others_found) {
    // Enough regions that probe runs in both tables are long; forgetting one in the middle of a
    // run must leave the later ones of the run reachable (and not claimable a second time).
    std::thread([] {
        const u32 n = 150;
        std::vector<u64> regions;
        for (u32 i = 0; i < n; i++) regions.push_back(0x7f0000100000ull + (u64)i * 4096);
        // The region addresses are only keys with no memory behind them, hence the null pointer.
        // Releasing also makes this thread the owner, which the ownership checks below rely on
        // without a separate claim.
        for (u64 r : regions) mem_audit_released(r, nullptr, 0, 64);
        std::vector<bool> gone(n, false);
        u8 written[64];
        memset(written, QV_MEM_AUDIT_FILL, sizeof written);
        written[5] = 1;
        LogCapture log;
        mem_audit_set_continue(1);
        for (u32 round = 0; round < 3; round++) {
            // The rounds forget with steps 3, 4 and 5 from starts 0, 1 and 2, leaving irregular
            // gaps. They can meet again, as at 9 in rounds 0 and 1, so regions already gone are
            // passed over.
            for (u32 i = round; i < n; i += 3 + round) {
                if (gone[i]) continue;
                mem_audit_region_forget(regions[i]);
                gone[i] = true;
            }
            for (u32 i = 0; i < n; i++) {
                if (gone[i]) {
                    EXPECT_EQ(mem_audit_region_owned(regions[i]), 0) << "forgotten region " << i;
                    continue;
                }
                EXPECT_EQ(mem_audit_region_owned(regions[i]), 1) << "round " << round << " region " << i;
                u64 before = 0, after = 0;
                mem_audit_findings(&before);
                // All surviving regions are checked against the same damaged buffer. One whose
                // released extent was lost has nothing to compare and adds no finding, which is
                // how the loss shows.
                mem_audit_check_released(regions[i], 0, written, sizeof written, "probe");
                mem_audit_findings(&after);
                EXPECT_EQ(after - before, 1u) << "extent lost: round " << round << " region " << i;
            }
        }
        mem_audit_set_continue(0);
        // This includes regions forgotten earlier, so forgetting one twice has to be harmless.
        for (u32 i = 0; i < n; i++) mem_audit_region_forget(regions[i]);
        for (u32 i = 0; i < n; i++) EXPECT_EQ(mem_audit_region_owned(regions[i]), 0);
    }).join();
}

TEST(MemAudit, leak_report_groups_by_site) {
    LogCapture log;
    mem_audit_leak_begin("ui heap");
    for (u32 line = 1; line <= 130; line++) mem_audit_leak_add(line, "ui.cpp", line);
    mem_audit_leak_add(1000, nullptr, 0);
    EXPECT_EQ(mem_audit_leak_report(), 131u);
    // This is an ASSERT because the lines are indexed next, and a shorter list would be read out
    // of bounds.
    ASSERT_GE(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "mem audit: ui heap leaked 131 block(s), 9515 bytes, at 128 site(s)");
    EXPECT_EQ(log.lines[1], "  ui.cpp:128 -- 1 block(s), 128 bytes") << "largest first";
    EXPECT_EQ(log.lines.back(), "  (3 further block(s) not grouped: more than 128 distinct sites)");
    // Beginning again drops the blocks of the previous report.
    mem_audit_leak_begin(nullptr);
    EXPECT_EQ(mem_audit_leak_report(), 0u);
}

TEST(MemAudit, findings_of_threads_at_once_are_all_counted) {
    const u32 threads = 4, each = 200000;
    const u64 before = mem_audit_findings(nullptr);
    std::vector<std::thread> workers;
    std::vector<u64> own(threads, 0);
    for (u32 t = 0; t < threads; t++)
        workers.emplace_back([&own, t] {
            for (u32 i = 0; i < each; i++) mem_audit_count_finding();
            // The return value is the total of all threads, while the pointer receives the calling
            // thread's own count, so the worker must ask before it ends. A new thread starts at
            // zero, and no earlier value needs subtracting.
            mem_audit_findings(&own[t]);
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(mem_audit_findings(nullptr) - before, (u64)threads * each);
    for (u32 t = 0; t < threads; t++) EXPECT_EQ(own[t], (u64)each) << "thread " << t;
}

TEST(MemAudit, exact_arena_note_is_logged_once) {
    LogCapture log;
    mem_audit_exact_arena_note(4096);
    mem_audit_exact_arena_note(8192);
    u32 notes = 0;
    for (const std::string& l : log.lines) notes += l.find("sized exactly for its contents") != std::string::npos;
    // Zero is accepted as well, since the note may already have been logged before this capture
    // was hooked in.
    EXPECT_LE(notes, 1u);
}

}  // namespace
