// The blob builder in an audit build: every part is followed by a 0xA5 pad, the header says so,
// and the blob audit finds a write past a part's end.
#include <gtest/gtest.h>
#include <string.h>

#include "lib/blob_audit.h"
#include "lib/blob_type_fixture.h"
#include "lib_audit/audit_log.h"

namespace {

struct CookedBlob {
    Arena* arena = arena_create_raw(QV_MB(4), 0);
    Allocator a;
    TestBlobTypes types;
    u32 size = 0;
    TestBlob* blob;
    CookedBlob() {
        arena_allocator(&a, arena);
        Arena* scratch = arena_create_raw(QV_MB(4), 0);
        blob = (TestBlob*)build_test_blob(scratch, &a, 3, &size);
        arena_destroy(scratch);
    }
    ~CookedBlob() { arena_destroy(arena); }
};

TEST(BlobAuditCooked, audit_build_cooks_pads_and_sets_the_flag) {
    CookedBlob c;
    EXPECT_EQ(c.blob->header.flags & QV_BLOB_FLAG_PADS, QV_BLOB_FLAG_PADS);
    EXPECT_EQ(c.blob->header.asset_size, c.size);
    const u8* after_root = (const u8*)c.blob + sizeof(TestBlob);
    for (u32 i = 0; i < QV_MEM_AUDIT_PAD; i++) ASSERT_EQ(after_root[i], QV_MEM_AUDIT_FILL) << i;
    EXPECT_STREQ((const char*)blob_rel_resolve(&c.blob->name.offset), "root");
    EXPECT_STREQ((const char*)blob_rel_resolve(&test_items(c.blob)[2].label.offset), "item2");

    MemAuditStats stats = {};
    EXPECT_EQ(blob_audit(&c.types.root, c.blob, "cooked", &c.a, &stats), 0u);
    // root, dependency array and its text, name, items and three labels, tags and two texts
    EXPECT_EQ(stats.spans, 11u);
    EXPECT_EQ(stats.examined, 11u);
    EXPECT_EQ(stats.damaged, 0u);
}

TEST(BlobAuditCooked, write_past_a_cooked_part_is_found) {
    CookedBlob c;
    u8* name_text = (u8*)blob_rel_resolve(&c.blob->name.offset);
    memset(name_text + 8, 0, 3);  // "root" takes 8 bytes; the pad after it starts there
    TestLogCapture log;
    MemAuditStats stats = {};
    EXPECT_EQ(blob_audit(&c.types.root, c.blob, "cooked", &c.a, &stats), 1u);
    EXPECT_EQ(stats.damaged, 1u);
    EXPECT_EQ(audit_lines(log, "wrote 3 bytes past its end"), 1u);
}

TEST(BlobAuditCooked, deep_copy_keeps_pads) {
    CookedBlob c;
    u32 size = 0;
    TestBlob* copy = (TestBlob*)blob_clone_set_string(&c.types.root, c.blob, &c.blob->name, "renamed", 7, &size, &c.a);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->header.flags & QV_BLOB_FLAG_PADS, QV_BLOB_FLAG_PADS);
    EXPECT_STREQ((const char*)blob_rel_resolve(&copy->name.offset), "renamed");
    MemAuditStats stats = {};
    EXPECT_EQ(blob_audit(&c.types.root, copy, "copy", &c.a, &stats), 0u);
    EXPECT_EQ(stats.examined, 11u);
}

}  // namespace
