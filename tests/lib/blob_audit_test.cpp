// Tests of the blob audit of cooked pads and references.
#include "lib/blob_audit.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/blob_type_fixture.h"
#include "os/os_log.h"

namespace {

// Builds a padded blob by hand, damages chosen bytes or records in it, and checks what blob_audit
// returns, counts in MemAuditStats and logs. Each test pairs the fixture's type descriptions with
// a PaddedBlob, whose bytes vector is the image under audit. The log catcher hooks itself in from
// its constructor, so tests that read the log create it after the damage and before the audit. The
// hook keeps a pointer to the catcher until the destructor clears it, so a catcher has to stay
// where it was built.
struct LogLines {
    std::vector<std::string> lines;
    static void hook(const OsLogRecord* r, void* user) { ((LogLines*)user)->lines.emplace_back(r->message, r->length); }
    LogLines() { os_log_hook_set(hook, this); }
    ~LogLines() { os_log_hook_set(nullptr, nullptr); }
    u32 count(const std::string& text) const {
        u32 n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

// Cooks the fixture type as an audit build does: every part followed by 256 bytes of 0xA5.
struct PaddedBlob {
    // The arena backs both the builder and the allocator that tests pass to blob_audit, so it
    // lives until the destructor. The finished image is a separate copy in bytes.
    Arena* arena = arena_create_raw(QV_MB(16), 0);
    Allocator a;
    std::vector<u8> bytes;
    BlobBuilder b;

    // Alignment 1 puts the pad directly behind the part before it. Any gap needed to align the
    // next part then falls after the pad.
    void pad() { memset(blob_builder_alloc(&b, QV_MEM_AUDIT_PAD, 1), QV_MEM_AUDIT_FILL, QV_MEM_AUDIT_PAD); }
    void string(StringBlob* field, const char* text) {
        blob_builder_string(&b, field, text, (u32)strlen(text));
        pad();
    }

    PaddedBlob() {
        arena_allocator(&a, arena);
        blob_builder_init(&b, arena, 0);
        TestBlob* root = (TestBlob*)blob_builder_alloc(&b, sizeof(TestBlob), 8);
        pad();
        // Every allocation is followed by its pad before the next one starts, since a pad guards
        // only the part just in front of it. Pointers such as dep, items and tags are written
        // through after later allocations, so this relies on the builder's memory staying in
        // place.
        StringBlob* dep = (StringBlob*)blob_builder_alloc_array(&b, &root->header.dependencies, 8, 4,
                                                                blob_type_hash("StringBlob"), 1);
        pad();
        string(dep, "dep/a.qva");
        string(&root->name, "root");
        TestItem* items =
            (TestItem*)blob_builder_alloc_array(&b, &root->items, sizeof(TestItem), 4, blob_type_hash("TestItem"), 3);
        pad();
        const char* labels[3] = {"item0", "item1", "item2"};
        for (u32 i = 0; i < 3; i++) {
            items[i].id = i;
            string(&items[i].label, labels[i]);
        }
        StringBlob* tags =
            (StringBlob*)blob_builder_alloc_array(&b, &root->tags, 8, 4, blob_type_hash("StringBlob"), 1);
        pad();
        string(&tags[0], "red");
        blob_write_header(&root->header, &b, "TestBlob");
        // Set after blob_write_header, so that nothing the call stores in the header can replace
        // it.
        root->header.flags = QV_BLOB_FLAG_PADS;
        // The vector needs its full length first, because blob_builder_finish_into writes straight
        // to its data.
        bytes.resize(b.size);
        blob_builder_finish_into(&b, bytes.data());
        blob_builder_end(&b);
    }
    ~PaddedBlob() { arena_destroy(arena); }
    TestBlob* root() { return (TestBlob*)bytes.data(); }
};

// Root, dependency array and text, name, item array, three labels, tag array and text.
const u32 k_parts = 10;

TEST(BlobAudit, clean_blob_checks_every_pad) {
    TestBlobTypes types;
    PaddedBlob blob;
    MemAuditStats st;
    EXPECT_EQ(blob_audit(&types.root, blob.bytes.data(), "test.qva", &blob.a, &st), 0u);
    // The ten are 1 root, 2 for dependencies, 1 name text, 1 item array, 3 labels and 2 for tags.
    // A StringBlob inside a record is no part of its own; only its text is.
    EXPECT_EQ(st.spans, k_parts);
    EXPECT_EQ(st.examined, k_parts);
    EXPECT_EQ(st.skipped, 0u);
}

TEST(BlobAudit, write_past_a_string_is_found) {
    TestBlobTypes types;
    PaddedBlob blob;
    const TestItem* items = test_items(blob.root());
    // "item1" takes 8 bytes with its terminator and zero padding; its pad starts right after.
    size_t after = (size_t)((const u8*)blob_string_text(&items[1].label) - blob.bytes.data()) + 8;
    // The byte between these two keeps its fill value. The audit still reports 3 bytes, because it
    // measures up to the last changed byte (after + 2) and does not count changed bytes.
    blob.bytes[after] = 'x';
    blob.bytes[after + 2] = 'y';
    LogLines log;
    MemAuditStats st;
    EXPECT_EQ(blob_audit(&types.root, blob.bytes.data(), "test.qva", &blob.a, &st), 1u);
    EXPECT_EQ(st.damaged, 1u);
    EXPECT_EQ(log.count("wrote 3 bytes past its end"), 1u);
}

TEST(BlobAudit, unrelocated_offsets_are_reported) {
    TestBlobTypes types;
    PaddedBlob blob;
    TestItem* items = (TestItem*)test_items(blob.root());
    // Offsets count from the field that holds them. 1 << 20 is 1048576, far beyond a blob made of
    // ten small parts and ten 256-byte pads.
    items[2].label.offset = 1 << 20;
    LogLines log;
    MemAuditStats st;
    blob_audit(&types.root, blob.bytes.data(), "test.qva", &blob.a, &st);
    EXPECT_EQ(log.count("leaves the " + std::to_string(blob.bytes.size()) + " blob -- offset not relocated?"), 1u);
    // Only the text of the bad label is lost from the count. The audit goes on to the remaining
    // parts, giving 9 of 10.
    EXPECT_EQ(st.spans, k_parts - 1);
}

// Damaged blobs whose records reach past the blob's end: each is reported, and the audit reads
// nothing outside the blob (the copy handed to it is exactly asset_size bytes long).
TEST(BlobAudit, records_reaching_past_the_blob_are_reported_not_read) {
    TestBlobTypes types;
    struct Case {
        const char* what;
        void (*damage)(std::vector<u8>* bytes);
    };
    const Case cases[] = {
        {"item array of 4-byte elements ending at the blob's end, from a layout without labels",
         [](std::vector<u8>* bytes) {
             TestBlob* root = (TestBlob*)bytes->data();
             // Three 4-byte elements fill the last 12 bytes, while the type description has
             // 12-byte items with a label in bytes 4 to 11. Taken in steps of 4, the second
             // element starts 8 bytes before the end, so its label would run 4 bytes past it.
             root->items.type_size = 4;
             root->items.size = 12;
             // The offset is relative to the items field, so the field's own position is
             // subtracted: 64 + (size - 12 - 64) lands on size - 12.
             root->items.offset = (i32)(bytes->size() - 12 - offsetof(TestBlob, items));
         }},
        {"blob cut after its header",
         [](std::vector<u8>* bytes) {
             ((TestBlob*)bytes->data())->header.asset_size = sizeof(BlobAssetHeader);
             // The header takes 56 bytes and the name field starts at byte 56, so every root field
             // after the header now lies outside the blob.
             bytes->resize(sizeof(BlobAssetHeader));
         }},
    };
    for (const Case& c : cases) {
        PaddedBlob blob;
        c.damage(&blob.bytes);
        // Shrinking a vector keeps its old capacity, so reads past a cut blob would still hit
        // owned memory. The copy gets an allocation of its own, where a memory checker can notice
        // them.
        std::vector<u8> exact(blob.bytes);
        exact.shrink_to_fit();
        LogLines log;
        MemAuditStats st;
        EXPECT_EQ(blob_audit(&types.root, exact.data(), "test.qva", &blob.a, &st), 0u) << c.what;
        // One bad record can lead to several reports, so only a minimum is checked.
        EXPECT_GE(log.count("blob -- offset not relocated?"), 1u) << c.what;
    }
}

TEST(BlobAudit, blobs_without_pads_are_noted_once) {
    TestBlobTypes types;
    PaddedBlob blob;
    // The pad bytes are still in place; clearing the flag alone makes the audit treat the blob as
    // unpadded.
    blob.root()->header.flags = 0;
    LogLines log;
    MemAuditStats st;
    for (int i = 0; i < 3; i++) EXPECT_EQ(blob_audit(&types.root, blob.bytes.data(), "test.qva", &blob.a, &st), 0u);
    EXPECT_EQ(log.count("has no pads -- cooked by a build without QV_MEM_AUDIT"), 1u);
    // A null type description is accepted and yields 0.
    EXPECT_EQ(blob_audit(nullptr, blob.bytes.data(), "x", &blob.a, &st), 0u);
}

}  // namespace
