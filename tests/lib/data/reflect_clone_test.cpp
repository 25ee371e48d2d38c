// Tests of reflection snapshots: values and what they own written flat and restored in place.
#include "lib/data/reflect_clone.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "data_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Round trips drive these tests: snapshot() writes a value to a flat buffer, the live value is
// changed, and reflect_snapshot_restore writes the buffer back over it. snapshot() sizes the
// buffer with one call and fills it with another, so each use also checks that the two agree on
// the byte count. Restore returns the number of snapshot bytes it consumed, which the tests
// compare with the whole size even where a piece could not be applied.
std::vector<u8> snapshot(const TypeDesc* type, const void* value) {
    std::vector<u8> out(reflect_snapshot_size(type, value));
    EXPECT_EQ(reflect_snapshot_write(type, value, out.data()), out.size());
    return out;
}

struct Texts {
    String s;
    const char* p;
};

// Describes Texts by hand. Both fields are FIELD_TYPE_STRING, and is_pointer tells the plain char
// pointer at offset 16 from the String at offset 0.
struct TextTypes {
    FieldDesc fields[2] = {fx_field("s", FIELD_TYPE_STRING, 0, 16), fx_field("p", FIELD_TYPE_STRING, 16, 8)};
    TypeDesc type = fx_type("FxTexts", sizeof(Texts), 8, 2, fields);
    TextTypes() { fields[1].is_pointer = 1; }
};

TEST(ReflectClone, a_type_that_owns_nothing_is_its_bytes) {
    const FxTypes& fx = fx_types();
    EXPECT_EQ(type_has_owned_data(&fx.pair), 0);
    EXPECT_EQ(type_has_owned_data(&fx.record), 1);
    EXPECT_EQ(type_is_blob_asset(&fx.blob), 1);
    EXPECT_EQ(type_is_blob_asset(&fx.record), 0);
    // The size is nonzero for the union field alone; an ordinary struct field such as the pair
    // gives 0.
    EXPECT_EQ(field_union_size(&fx.record.fields[FX_BODY]), 12u);
    EXPECT_EQ(field_union_size(&fx.record.fields[FX_PAIR]), 0u);
    FxPair p = {5, 1.5f};
    std::vector<u8> snap = snapshot(&fx.pair, &p);
    // Eight bytes are the u32 and the f32 with no length prefix, since nothing here is owned.
    ASSERT_EQ(snap.size(), 8u);
    FxPair q = {0, 0};
    EXPECT_EQ(reflect_snapshot_restore(&fx.pair, &q, snap.data(), nullptr), 8u);
    EXPECT_EQ(memcmp(&p, &q, 8), 0);
    EXPECT_EQ(reflect_snapshot_size(nullptr, &p), 0u);
}

TEST(ReflectClone, texts_are_kept_as_bytes_and_restored_as_copies) {
    TextTypes t;
    TestArena a;
    std::string held = "hero";  // the live text pointer points into memory that is freed later
    Texts v = {{"abc", 3}, held.c_str()};
    std::vector<u8> snap = snapshot(&t.type, &v);
    ASSERT_EQ(snap.size(), 7u + 8u);  // length and bytes for each form
    EXPECT_EQ(reflect_field_snapshot_size(&t.fields[0], &v), 7u);
    EXPECT_EQ(memcmp(snap.data() + 4, "abc", 3), 0);

    // Unchanged texts need no allocator and keep their pointers.
    Texts same = v;
    // With the String emptied, the live text no longer matches the stored "abc", so a copy must be
    // allocated and the null allocator ends the process.
    same.s = {nullptr, 0};
    EXPECT_DEATH(reflect_snapshot_restore(&t.type, &same, snap.data(), nullptr),
                 "reflect_clone: STRING restore needs fallback allocator");
    const char* before = v.p;
    // The second field's piece starts at byte 7, after the 4-byte length and 3 characters of the
    // first. The call takes the address of the whole Texts and applies the field offset itself.
    // The live text equals the stored one, so its 8 bytes are consumed without allocating.
    EXPECT_EQ(reflect_clone(&t.fields[1], &v, snap.data() + 7, nullptr), 8u);
    EXPECT_EQ(v.p, before);

    // The live text changes and its memory goes away: the snapshot still restores "hero".
    held.assign(1000, 'x');
    held.shrink_to_fit();
    // Both live texts must differ from the snapshot here, or restore would keep their pointers and
    // the copying path would go untested.
    v.p = "villain";
    v.s = {"zz", 2};
    EXPECT_EQ(reflect_snapshot_restore(&t.type, &v, snap.data(), &a.alloc), snap.size());
    EXPECT_STREQ(v.p, "hero");
    ASSERT_EQ(v.s.len, 3u);
    EXPECT_EQ(std::string(v.s.value, 3), "abc");

    // Empty and null texts restore without an allocator.
    Texts empty = {{nullptr, 0}, nullptr};
    std::vector<u8> none = snapshot(&t.type, &empty);
    // An empty text and a null one each take just a 4-byte zero length.
    EXPECT_EQ(none.size(), 8u);
    EXPECT_EQ(reflect_snapshot_restore(&t.type, &v, none.data(), nullptr), 8u);
    EXPECT_EQ(v.s.value, nullptr);
    EXPECT_EQ(v.s.len, 0u);
    EXPECT_EQ(v.p, nullptr);
}

TEST(ReflectClone, arrays_restore_their_counts_and_elements) {
    const FxTypes& fx = fx_types();
    TestArena a;
    FxPair items[10];
    for (u32 i = 0; i < 10; ++i) items[i] = {i, (f32)i / 2};
    FxRecord r = {};
    // The source has no allocator: taking a snapshot only reads the array.
    r.grow = {10, 10, 0, items, nullptr};
    r.list = {10, 0, items};
    std::vector<u8> snap = snapshot(&fx.record, &r);

    // A growable array of capacity 0 grows through its own allocator to 16.
    FxRecord g = {};
    g.grow.alloc = &a.alloc;
    FxPair small[4] = {};
    g.list = {4, 0, small};
    TestLogCapture log;
    // The full size comes back although six of the list's ten elements are dropped: the whole
    // piece is still consumed, so the fields after it are read from the right place.
    EXPECT_EQ(reflect_snapshot_restore(&fx.record, &g, snap.data(), nullptr), snap.size());
    EXPECT_EQ(g.grow.capacity, 16u);
    ASSERT_EQ(g.grow.count, 10u);
    EXPECT_EQ(memcmp(g.grow.items, items, sizeof items), 0);
    // A plain array cannot grow: its four slots take the first four, and the log says so.
    EXPECT_EQ(g.list.count, 4u);
    EXPECT_EQ(memcmp(small, items, sizeof small), 0);
    EXPECT_NE(log.last().find("array field 'list' has room for 4 elements, the snapshot holds 10"), std::string::npos)
        << log.last();

    FxRecord nogrow = {};
    // The list gets room for all ten elements, which leaves the growable array as the one field
    // that cannot be restored.
    nogrow.list = {10, 0, items};
    EXPECT_DEATH(reflect_snapshot_restore(&fx.record, &nogrow, snap.data(), nullptr),
                 "DynArray restore needs to grow but field has no allocator");
}

TEST(ReflectClone, fixed_arrays_and_every_field_survive_a_round_trip) {
    const FxTypes& fx = fx_types();
    TestArena a;
    FxPair grown[3] = {{1, 1}, {2, 2}, {3, 3}};
    FxRecord r = {};
    r.u64v = 0x0102030405060708ull;
    r.f64v = -2.5;
    r.m4[15] = 7;
    r.name = "named";
    r.title = {"title", 5};
    r.counts_n = 4;
    r.counts[3] = 99;  // the last element of a full fixed array
    r.pairs[1] = {8, 8.5f};
    r.shape = FX_SHAPE_BOX;
    // The last of the three floats sits at bytes 8 to 11 of the 12-byte union, so it survives only
    // if the whole union is stored.
    r.body.extent[2] = 6;
    r.entity = 5;
    r.grow = {3, 3, 0, grown, &a.alloc};
    r.label.len = 3;
    memcpy(r.label.value, "lbl", 3);
    std::vector<u8> snap = snapshot(&fx.record, &r);

    FxRecord copy = r;
    FxPair other[3] = {};
    // The struct copy shares its items pointer with r. Separate storage keeps the restore from
    // writing over the expected values, and the later compare of other with grown shows that
    // elements land in the existing array when the capacity suffices.
    copy.grow.items = other;
    // The fill stops at name because restore looks at the live texts and arrays, so the pointers
    // from there on must stay valid.
    memset(&copy, 0x5a, offsetof(FxRecord, name));  // every plain field changed
    copy.name = "changed";
    copy.title = {"t", 1};
    copy.counts_n = 1;
    copy.counts[3] = 0;
    copy.shape = 0;
    memset(&copy.body, 0, sizeof copy.body);
    copy.label.len = 0;
    EXPECT_EQ(reflect_snapshot_restore(&fx.record, &copy, snap.data(), &a.alloc), snap.size());
    for (u32 i = 0; i < FX_NAME; ++i) {  // every plain field (padding between them is not part of a value)
        const FieldDesc* f = &fx.record.fields[i];
        EXPECT_EQ(memcmp((u8*)&copy + f->offset, (u8*)&r + f->offset, f->size), 0) << f->name;
    }
    EXPECT_STREQ(copy.name, "named");
    EXPECT_EQ(std::string(copy.title.value, copy.title.len), "title");
    EXPECT_EQ(copy.counts_n, 4u);
    EXPECT_EQ(copy.counts[3], 99u);
    EXPECT_EQ(copy.pairs[1].id, 8u);
    EXPECT_EQ(copy.shape, FX_SHAPE_BOX);
    EXPECT_EQ(copy.body.extent[2], 6.0f);
    EXPECT_EQ(memcmp(other, grown, sizeof grown), 0);
    EXPECT_EQ(memcmp(&copy.label, &r.label, sizeof r.label), 0);
}

struct Holder {
    FxBlob* blob;
};

TEST(ReflectClone, an_owned_blob_is_restored_only_at_its_own_size) {
    const FxTypes& fx = fx_types();
    FieldDesc field = fx_field("blob", FIELD_TYPE_STRUCT, 0, 8);
    field.is_pointer = 1;
    field.element_type = &fx.blob;
    TypeDesc holder = fx_type("FxHolder", 8, 8, 1, &field);
    FxBlob b = {};
    // An owned blob is measured by the asset_size in its own header, so this must be set before
    // the snapshot is taken.
    b.header.asset_size = sizeof(FxBlob);
    b.count = 3;
    Holder h = {&b};
    std::vector<u8> snap = snapshot(&holder, &h);
    // The piece is a 4-byte size followed by the blob's bytes.
    ASSERT_EQ(snap.size(), 4 + sizeof(FxBlob));

    b.count = 4;
    // The sizes match, so the bytes go back into the blob that h already points to and no
    // allocator is needed.
    EXPECT_EQ(reflect_snapshot_restore(&holder, &h, snap.data(), nullptr), snap.size());
    EXPECT_EQ(b.count, 3u);

    b.count = 4;
    b.header.asset_size = sizeof(FxBlob) - 8;  // the live blob changed size
    TestLogCapture log;
    // The mismatched piece is skipped, yet still counted as consumed.
    EXPECT_EQ(reflect_snapshot_restore(&holder, &h, snap.data(), nullptr), snap.size());
    EXPECT_EQ(b.count, 4u);
    EXPECT_EQ(log.last(), "reflect: cannot restore owned blob field 'blob' — size changed (" +
                              std::to_string(sizeof(FxBlob)) + " snapshot, " + std::to_string(sizeof(FxBlob) - 8) +
                              " live); left as-is");

    Holder none = {nullptr};
    std::vector<u8> empty = snapshot(&holder, &none);
    EXPECT_EQ(empty.size(), 4u);
    EXPECT_EQ(reflect_snapshot_restore(&holder, &h, empty.data(), nullptr), 4u);
    EXPECT_EQ(h.blob, &b);  // an empty piece leaves the pointer alone
}

}  // namespace
