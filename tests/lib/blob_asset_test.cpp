// Tests of the blob builder, blob reads and the deep copy through a type description.
#include "lib/blob_asset.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/blob_type_fixture.h"
#include "lib/internal/blob_copy.h"
#include "lib/mem_audit.h"
#include "lib/thread_context.h"

namespace {

// Builds blobs in a scratch arena, finishes them into allocator memory, and reads, moves or clones
// them with one edit through a type description. While a blob is being built, the links between
// its pieces are kept as fixups; resolving or finishing turns them into offsets relative to the
// fields that hold them. Tests that need memory declare this fixture first, so it outlives their
// builders and blobs. Its constructor also sets a thread context, which the destructor clears
// before destroying the context's two temp arenas.
struct Arenas {
    Arena* scratch = arena_create_raw(QV_MB(64), 0);
    Arena* out = arena_create_raw(QV_MB(64), 0);
    Allocator out_allocator;
    ThreadContext ctx;
    Arenas() {
        arena_allocator(&out_allocator, out);
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(&ctx);
    }
    ~Arenas() {
        tctx_set(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
        arena_destroy(scratch);
        arena_destroy(out);
    }
};

// Takes the string by pointer because its text is found relative to the struct's own address; a
// copy of the struct alone would point elsewhere. The length comes from len, not from the
// terminator.
std::string text_of(const StringBlob* s) {
    return std::string(blob_string_text(s), s->len);
}

TEST(BlobBuilder, blocks_grow_and_keep_logical_offsets) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arenas m;
    BlobBuilder b;
    blob_builder_init(&b, m.scratch, 0);
    u8* first = (u8*)blob_builder_alloc(&b, 3000, 1);
    memset(first, 0x11, 3000);
    u32 at = 0;
    // The first block holds 4096 bytes and 3000 are used, so another 3000 do not fit and a second
    // block opens. Its logical start is 3000 rounded up to 64, which is 3008, and the size becomes
    // 3008 + 3000 = 6008.
    u8* second = (u8*)blob_builder_alloc_at(&b, 3000, 1, &at);
    memset(second, 0x22, 3000);
    EXPECT_EQ(b.block_count, 2u);
    EXPECT_EQ(b.inline_blocks[0].capacity, 4096u);
    EXPECT_EQ(at, 3008u) << "a new block starts at the size so far rounded up to 64";
    EXPECT_EQ(b.size, 6008u);
    // The 0xFF fill makes the zeros in the gap prove that finishing writes the gap too.
    std::vector<u8> out(b.size, 0xFF);
    blob_builder_finish_into(&b, out.data());
    for (u32 i = 3000; i < 3008; i++) EXPECT_EQ(out[i], 0) << "alignment gaps are zero";
    EXPECT_EQ(out[2999], 0x11);
    EXPECT_EQ(out[3008], 0x22);
    // A death test runs its statement in a child process, so the builder here is unchanged and can
    // still be ended.
    EXPECT_DEATH(blob_builder_alloc(&b, 4, 4),
                 "assert triggered: blob builder: allocating after the blob was finished");
    blob_builder_end(&b);
    EXPECT_EQ(m.scratch->pos, 0u) << "ending rewinds the arena";

    blob_builder_init(&b, m.scratch, 0);
    blob_builder_alloc(&b, 10, 1);
    u32 empty_at = 0;
    // An allocation of 0 bytes still returns an aligned place: the position moves from 10 to 16,
    // and used moves with it.
    void* empty = blob_builder_alloc_at(&b, 0, 16, &empty_at);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(empty_at, 16u);
    EXPECT_EQ(b.inline_blocks[0].used, 16u);
    EXPECT_DEATH(blob_builder_alloc(&b, 4, 128),
                 "assert triggered: blob builder: alignment 128 exceeds the block alignment 64");
    BlobPtr huge = {};
    // 0x10000001 elements of 16 bytes are 2^32 + 16 bytes, which would wrap to 16 in 32 bits, so
    // the count has to be refused before the size is cut to a u32.
    EXPECT_DEATH(blob_builder_alloc_array(&b, &huge, 16, 4, 0, 0x10000001u),
                 "assert triggered: blob_builder_alloc_array: 268435457 elements of 16 bytes do not fit a blob");
    // The ninth block moves the block list out of the inline array.
    for (u32 i = 0; i < 8; i++) blob_builder_new_block(&b, 1);
    EXPECT_EQ(b.block_count, 9u);
    EXPECT_EQ(b.block_capacity, 16u);
    EXPECT_NE(b.blocks, nullptr);
    blob_builder_end(&b);
}

TEST(BlobBuilder, finish_with_a_refusing_allocator_yields_no_blob) {
    Arenas m;
    Allocator refuse = m.out_allocator;
    // Only alloc is replaced; the rest of the copied allocator stays as it was.
    refuse.alloc = [](void*, u64, u64, u32) -> void* { return nullptr; };
    // The first two sizes fit a first block of 4096 bytes, and 9000 is larger than one.
    const u32 sizes[] = {1, 3000, 9000};
    for (u32 n : sizes) {
        BlobBuilder b;
        blob_builder_init(&b, m.scratch, 0);
        memset(blob_builder_alloc(&b, n, 4), 0x33, n);
        // Both outputs start with values other than null and 0, so the checks show that a failed
        // finish writes them.
        void* data = (void*)&b;
        u32 size = 123;
        blob_builder_finish(&b, &refuse, &data, &size);
        EXPECT_EQ(data, nullptr) << n;
        EXPECT_EQ(size, 0u) << n;
        EXPECT_EQ(m.scratch->pos, 0u) << n << ": the builder still ends";
    }
}

TEST(BlobBuilder, relative_offsets_and_strings) {
    if (QV_MEM_AUDIT) GTEST_SKIP() << "exact layout; audit builds add headers, redzones and pads";
    Arenas m;
    BlobBuilder b;
    blob_builder_init(&b, m.scratch, 0);
    blob_builder_alloc(&b, 40, 1);
    void* target = blob_builder_alloc(&b, 60, 1);
    BlobPtr* ptr = (BlobPtr*)blob_builder_alloc(&b, sizeof(BlobPtr), 4);
    // The pointer field lies at 40 + 60 = 100, which is what the call returns. Its target starts
    // at 40, so resolving stores 40 - 100 = -60.
    EXPECT_EQ(blob_builder_point(&b, ptr, target), 100u);
    StringBlob* strings = (StringBlob*)blob_builder_alloc(&b, 16, 4);
    blob_builder_string(&b, &strings[0], "abc", 3);
    blob_builder_string(&b, &strings[1], "", 0);
    for (u32 i = 0; i < 64; i++) blob_builder_add_fixup(&b, &strings[0], 0);  // the 65th doubles the list
    EXPECT_EQ(b.fixup_capacity, 128u);
    // The 64 extra fixups only served to fill the list. They are taken off its end so that resolve
    // sees just those of the pointer and the strings.
    b.fixup_count -= 64;
    blob_builder_resolve(&b);
    EXPECT_EQ(ptr->offset, -60);
    EXPECT_EQ(strings[0].len, 3u);
    EXPECT_EQ(memcmp(blob_string_text(&strings[0]), "abc\0", 4), 0);
    EXPECT_EQ(strings[1].len, 0u);
    EXPECT_EQ(memcmp(blob_string_text(&strings[1]), "\0\0\0\0", 4), 0);
    // If the fixups were applied again, this marker would turn back into -60.
    ptr->offset = 1234;
    blob_builder_resolve(&b);
    EXPECT_EQ(ptr->offset, 1234) << "a second resolve writes nothing";
    int outside = 0;
    EXPECT_DEATH(blob_builder_offset_of(&b, &outside),
                 "assert triggered: blob builder: pointer does not belong to this blob");
    blob_builder_end(&b);
}

TEST(BlobBuilder, finished_blob_relocates) {
    Arenas m;
    TestBlobTypes types;
    u32 size = 0;
    u8* blob = (u8*)build_test_blob(m.scratch, &m.out_allocator, 5, &size);
    const TestBlob* root = (const TestBlob*)blob;
    EXPECT_EQ(root->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(root->header.asset_size, size);
    EXPECT_EQ(root->header.asset_type_hash, blob_type_hash("TestBlob"));
    EXPECT_EQ(root->header.version, 23u);
    EXPECT_EQ(memcmp(blob, "\0QASSET\0", 8), 0);

    // Copy to another address and destroy the original: every reference still resolves.
    u8* moved = (u8*)arena_push(m.out, size, 16, 0);
    memcpy(moved, blob, size);
    // With the original overwritten, a reference that still led into it would read 0xCD bytes and
    // fail the checks below.
    memset(blob, 0xCD, size);
    const TestBlob* r = (const TestBlob*)moved;
    EXPECT_EQ(text_of(&r->name), "root");
    ASSERT_EQ(blob_ptr_count(&r->items), 5u);
    const TestItem* items = test_items(r);
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(items[i].id, i);
        EXPECT_EQ(text_of(&items[i].label), "item" + std::to_string(i));
    }
    const StringBlob* dep =
        (const StringBlob*)blob_ptr_get(&r->header.dependencies, 8, blob_type_hash("StringBlob"), "StringBlob");
    EXPECT_EQ(text_of(dep), "dep/a.qva");
    EXPECT_EQ(m.scratch->pos, 0u) << "finishing rewinds the builder's arena";
}

TEST(BlobBuilder, typed_reads_check_the_element_type) {
    // The fields are the offset, the size in bytes, the element size and the element type hash.
    // Size 0 makes the array empty, so neither the wrong element size nor the wrong hash is looked
    // at.
    BlobPtr empty = {0, 0, 12, 99};
    EXPECT_EQ(blob_ptr_get(&empty, 8, 1, "Other"), nullptr) << "an empty array is not checked";
    EXPECT_EQ(blob_ptr_count(&empty), 0u);
    // 24 bytes of 12-byte elements are two elements. The element size asked for matches here, so
    // only the type hash can fail; the next check does the reverse.
    BlobPtr p = {0, 24, 12, blob_type_hash("TestItem")};
    EXPECT_DEATH(
        blob_ptr_get(&p, 12, blob_type_hash("Other"), "Other"),
        "assert triggered: BlobPtr type mismatch. Expected 'Other' \\(hash=[0-9]+, size=12\\), Got '<unknown>' "
        "\\(hash=[0-9]+, size=12\\)");
    EXPECT_DEATH(blob_ptr_get(&p, 16, p.typehash, "TestItem"),
                 "assert triggered: BlobPtr type_size mismatch for 'TestItem'. Expected 16, Got 12");
    BlobPtr odd = {0, 25, 12, 0};
    EXPECT_DEATH(blob_ptr_count(&odd),
                 "assert triggered: BlobPtr size not aligned to type_size. Total 25, Type Size 12, Remained 1");
    // An element size of 0 must be caught before it is used as a divisor; the message gives all 8
    // bytes as the remainder.
    BlobPtr zero_size = {0, 8, 0, 0};
    EXPECT_DEATH(blob_ptr_count(&zero_size), "Total 8, Type Size 0, Remained 8");
}

TEST(BlobClone, array_edits) {
    Arenas m;
    TestBlobTypes types;
    u32 size = 0;
    const TestBlob* src = (const TestBlob*)build_test_blob(m.scratch, &m.out_allocator, 5, &size);
    // i is the element the edit works on and j the second one of a swap. A duplicate lands right
    // after its source, and an insert at i 5, the old count, appends. An inserted element has id
    // 0, and its label is fill, or empty when fill is null.
    struct Case {
        u32 op, i, j;
        const char* fill;
        std::vector<u32> ids;
        std::vector<std::string> labels;
    } cases[] = {
        {BLOB_EDIT_DUPLICATE,
         2,
         0,
         nullptr,
         {0, 1, 2, 2, 3, 4},
         {"item0", "item1", "item2", "item2", "item3", "item4"}},
        {BLOB_EDIT_SWAP, 0, 4, nullptr, {4, 1, 2, 3, 0}, {"item4", "item1", "item2", "item3", "item0"}},
        {BLOB_EDIT_INSERT, 5, 0, nullptr, {0, 1, 2, 3, 4, 0}, {"item0", "item1", "item2", "item3", "item4", ""}},
        {BLOB_EDIT_INSERT, 1, 0, "new", {0, 0, 1, 2, 3, 4}, {"item0", "new", "item1", "item2", "item3", "item4"}},
        {BLOB_EDIT_REMOVE, 0, 0, nullptr, {1, 2, 3, 4}, {"item1", "item2", "item3", "item4"}},
    };
    for (const Case& c : cases) {
        u32 out_size = 0;
        // The array to edit is named by its address inside src, so it must be the field in src
        // itself and not a copy. src is not changed, so every case starts from the same five
        // items.
        const TestBlob* r = (const TestBlob*)blob_clone_edit_array(&types.root, src, c.op, c.i, c.j, c.fill,
                                                                   c.fill ? (u32)strlen(c.fill) : 0, &src->items,
                                                                   &out_size, &m.out_allocator);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->header.asset_size, out_size);
        ASSERT_EQ(blob_ptr_count(&r->items), c.ids.size()) << c.op;
        const TestItem* items = test_items(r);
        for (size_t k = 0; k < c.ids.size(); k++) {
            EXPECT_EQ(items[k].id, c.ids[k]) << "op " << c.op << " element " << k;
            EXPECT_EQ(text_of(&items[k].label), c.labels[k]) << "op " << c.op << " element " << k;
        }
        EXPECT_EQ(text_of(&r->name), "root");
        // The default of this enum is 7, so 8 shows that the value was copied and not reset.
        EXPECT_EQ(r->kind, 8);
        const StringBlob* tags =
            (const StringBlob*)blob_ptr_get(&r->tags, 8, blob_type_hash("StringBlob"), "StringBlob");
        EXPECT_EQ(text_of(&tags[1]), "blue");
        const StringBlob* dep = (const StringBlob*)blob_rel_resolve(&r->header.dependencies.offset);
        EXPECT_EQ(text_of(dep), "dep/a.qva");
    }
}

TEST(BlobClone, string_edits) {
    Arenas m;
    TestBlobTypes types;
    u32 size = 0;
    const TestBlob* src = (const TestBlob*)build_test_blob(m.scratch, &m.out_allocator, 3, &size);
    u32 out_size = 0;
    // The string to replace is picked by the address of its field in src. The new text is longer
    // than "root", so it cannot simply be written over the old one.
    const TestBlob* r = (const TestBlob*)blob_clone_set_string(&types.root, src, &src->name, "a much longer name", 18,
                                                               &out_size, &m.out_allocator);
    EXPECT_EQ(text_of(&r->name), "a much longer name");
    EXPECT_EQ(r->header.asset_size, out_size);
    EXPECT_EQ(text_of(&test_items(r)[2].label), "item2");

    // This string lies inside an array element, so the clone has to match the address while it
    // copies the items and not only among the root's fields.
    const StringBlob* label = &test_items(src)[1].label;
    r = (const TestBlob*)blob_clone_set_string(&types.root, src, label, "x", 1, &out_size, &m.out_allocator);
    EXPECT_EQ(text_of(&test_items(r)[1].label), "x");
    EXPECT_EQ(text_of(&test_items(r)[0].label), "item0");
    // The second clone also starts from src, so it does not have the name set in the first.
    EXPECT_EQ(text_of(&r->name), "root");
}

TEST(BlobClone, defaults_of_a_new_struct) {
    Arenas m;
    TestBlobTypes types;
    BlobBuilder b;
    blob_builder_init(&b, m.scratch, 0);
    TestBlob* root = (TestBlob*)blob_builder_alloc(&b, sizeof(TestBlob), 8);
    // The fill makes a field that the defaults leave unwritten show up as 0xAB bytes.
    memset(root, 0xAB, sizeof *root);
    blob_write_struct_default(&b, &types.root, (u8*)root, nullptr);
    // Until the fixups are resolved, the offset of the empty name is not set and its text cannot
    // be read.
    blob_builder_resolve(&b);
    EXPECT_EQ(root->kind, 7) << "an enum takes its first entry";
    EXPECT_EQ(root->items.size, 0u);
    // Even an empty array carries its element size and type hash, so it can be checked and grown
    // later.
    EXPECT_EQ(root->items.type_size, sizeof(TestItem));
    EXPECT_EQ(root->items.typehash, blob_type_hash("TestItem"));
    EXPECT_EQ(root->name.len, 0u);
    EXPECT_EQ(*blob_string_text(&root->name), '\0');
    blob_builder_end(&b);
}

// A root with a counted fixed array of strings, a union chosen by an enum, and an owned pointer to
// a nested blob.
struct TestRich {
    BlobAssetHeader header;
    u32 names_count;
    StringBlob names[3];
    i32 shape;
    // shape ends at byte 88, and these 8 bytes bring the union to 96, the offset its field
    // description gives.
    u32 pad[2];
    BlobAssetRef shape_data;  // union storage: a TestItem or an asset reference
    u64 nested;               // owned nested blob: a relative offset in its low 4 bytes
};
// The field table in the test below writes these offsets as plain numbers, so a change of layout
// must stop the build here.
static_assert(offsetof(TestRich, names) == 60 && offsetof(TestRich, shape) == 84 &&
                  offsetof(TestRich, shape_data) == 96 && offsetof(TestRich, nested) == 120,
              "fixture layout");

TEST(BlobClone, fixed_arrays_unions_and_nested_blobs) {
    Arenas m;
    TestBlobTypes types;
    // The last value of each alternative is the tag that selects it: 0 for the item and 1 for the
    // asset reference. The union's size is that of the larger one, 24 bytes against 12.
    UnionAlt alts[2] = {{"item", FIELD_TYPE_STRUCT, sizeof(TestItem), &types.item, 0},
                        {"ref", FIELD_TYPE_ASSET_REF, sizeof(BlobAssetRef), nullptr, 1}};
    UnionDesc shape_union = {2, alts, sizeof(BlobAssetRef)};
    FieldDesc fields[5] = {field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, 56),
                           field_desc("names", FIELD_TYPE_FIXED_ARRAY, 56, 24),
                           field_desc("shape", FIELD_TYPE_ENUM, 84, 4), field_desc("", FIELD_TYPE_UNION, 96, 24),
                           field_desc("nested", FIELD_TYPE_STRUCT, 120, 8)};
    fields[0].element_type = &types.header;
    // The field is described from byte 56, where the u32 count lies; the prefix of 4 puts the
    // first of at most three strings at 60.
    fields[1].array_count = 3;
    fields[1].count_prefix = 4;
    fields[1].element_field_type = FIELD_TYPE_STRING;
    fields[3].union_desc = &shape_union;
    // This is an index into fields: entry 2 is shape, whose value selects the alternative.
    fields[3].union_tag_field = 2;
    fields[4].is_pointer = 1;
    fields[4].element_type = &types.root;
    TypeDesc rich = {"TestRich", sizeof(TestRich), 8, 5, 0, fields, 0, nullptr};

    u32 nested_size = 0;
    const u8* nested = (const u8*)build_test_blob(m.scratch, &m.out_allocator, 2, &nested_size);
    BlobBuilder b;
    blob_builder_init(&b, m.scratch, 0);
    TestRich* root = (TestRich*)blob_builder_alloc(&b, sizeof(TestRich), 8);
    root->names_count = 2;
    blob_builder_string(&b, &root->names[0], "a", 1);
    blob_builder_string(&b, &root->names[1], "bb", 2);
    // The tag must agree with what is written to shape_data, because the clone relies on it to
    // know how to copy those bytes.
    root->shape = 1;
    blob_builder_string(&b, &root->shape_data.path, "tex/wood.qva", 12);
    root->shape_data.typehash = 77;
    // The finished blob can be copied in whole because its references are relative. The new space
    // is linked from the low 4 bytes of nested and aligned to 16, which the clone has to keep.
    memcpy(blob_builder_alloc_rel(&b, (i32*)&root->nested, nested_size, 16), nested, nested_size);
    blob_write_header(&root->header, &b, "TestRich");
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, &m.out_allocator, &data, &size);
    const TestRich* src = (const TestRich*)data;

    u32 out_size = 0;
    const TestRich* r =
        (const TestRich*)blob_clone_set_string(&rich, src, &src->names[1], "changed", 7, &out_size, &m.out_allocator);
    EXPECT_EQ(r->header.asset_size, out_size);
    EXPECT_EQ(text_of(&r->names[0]), "a");
    EXPECT_EQ(text_of(&r->names[1]), "changed");
    EXPECT_EQ(r->names[2].offset, 0) << "past the stored count nothing is copied";
    EXPECT_EQ(text_of(&r->shape_data.path), "tex/wood.qva") << "the union's asset reference alternative";
    EXPECT_EQ(r->shape_data.typehash, 77u);
    const TestBlob* inner = (const TestBlob*)blob_rel_resolve(&r->nested);
    EXPECT_EQ((uintptr_t)inner % 16, 0u);
    // The nested blob keeps its own header and size, separate from the asset_size of the blob
    // around it.
    EXPECT_EQ(inner->header.asset_size, nested_size);
    EXPECT_EQ(text_of(&inner->name), "root");
    EXPECT_EQ(text_of(&test_items(inner)[1].label), "item1");
}

TEST(ArrayGrow, doubles_and_respects_the_maximum) {
    Arenas m;
    u32 cap = 0;
    // Room for 3 elements gives the smallest capacity, 8. The maximum of 0 sets no limit.
    void* a = array_grow(nullptr, &cap, 3, 4, 0, &m.out_allocator, 1);
    EXPECT_EQ(cap, 8u);
    a = array_grow(a, &cap, 8, 4, 0, &m.out_allocator, 1);
    EXPECT_EQ(cap, 8u);
    // Doubling from 8 passes 16 and 32 and would reach 64 to hold 33 elements, but the maximum
    // cuts it to 40, which is still enough.
    a = array_grow(a, &cap, 33, 4, 40, &m.out_allocator, 1);
    EXPECT_EQ(cap, 40u);
    EXPECT_NE(a, nullptr);
}

}  // namespace
