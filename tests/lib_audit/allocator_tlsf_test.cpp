// TLSF heaps in an audit build: blocks still live at destroy are reported as leaks.
#include "lib/allocator_tlsf.h"

#include <gtest/gtest.h>

#include "lib/mem_audit.h"
#include "lib_audit/audit_log.h"

namespace {

// Runs the same allocations twice on a fresh named heap, once leaving two blocks live and once
// freeing all three, then destroys the heap under a log capture. The leaking run must give one
// summary line, one line for the site and one new finding; the other must log nothing and add
// none.
TEST(TlsfAudit, live_blocks_at_destroy_are_reported_as_leaks) {
    struct Case {
        bool free_all;
        const char* report;
    } cases[] = {
        {false, "mem audit: test: heap leaked 2 block(s), 408 bytes, at 1 site(s)"},
        {true, nullptr},
    };
    for (const Case& c : cases) {
        TlsfHeap* heap = tlsf_create_raw(QV_MB(1), QV_KB(64));
        heap->name = "test: heap";
        void* a = tlsf_alloc(heap, 100, 8, 0);  // a 104-byte block
        void* b = tlsf_alloc(heap, 1, 8, 0);
        void* d = tlsf_alloc(heap, 300, 8, 0);  // a 304-byte block
        // Freed in both cases, so the leaking run reports 2 blocks and 104 + 304 = 408 bytes.
        tlsf_free(heap, b);
        if (c.free_all) {
            tlsf_free(heap, a);
            tlsf_free(heap, d);
        }
        TestLogCapture log;
        u64 before = mem_audit_findings(nullptr);
        tlsf_destroy(heap);
        if (c.report) {
            EXPECT_EQ(audit_lines(log, c.report), 1u);
            EXPECT_EQ(audit_lines(log, "  <no call site> -- 2 block(s), 408 bytes"), 1u);
            EXPECT_EQ(mem_audit_findings(nullptr) - before, 1u);
        } else {
            EXPECT_EQ(audit_lines(log, "mem audit"), 0u);
            EXPECT_EQ(mem_audit_findings(nullptr), before);
        }
    }
}

}  // namespace
