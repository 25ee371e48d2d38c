// Tests of reading JSON into reflected records.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "fx_json.h"
#include "lib/data/json_parser.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Gives the serializer the length of samples. The answer does not depend on the field asked about:
// the record is read as an FxRecord and its sample_count returned.
u32 fx_count(const void* record, const FieldDesc*) {
    return ((const FxRecord*)record)->sample_count;
}

// Writes a record with the same kind of descriptors the parser reads by, which is what lets the
// tests go from record to text and back. The serializer must be initialised before the write and
// finished after it; the text comes back as a std::string the caller owns.
std::string to_json(const void* value, const TypeDesc* type, Allocator* alloc) {
    JsonSerializer s;
    json_serializer_init(&s, alloc, 1 << 16);
    fx_write_object(&s, type, (const u8*)value, fx_count);
    return json_serializer_finish(&s);
}

// Fills a record with values near the limits of their types, writes it as text, parses that text
// and compares the two records. Plain fields are compared as bytes, pointer fields by what they
// point at, since the parsed record has addresses of its own.
TEST(JsonParse, record_to_json_and_back_keeps_every_field) {
    const FxTypes& fx = fx_types();
    TestArena a;
    FxPair target = {77, -0.5f};
    f32 samples[3] = {0.25f, -8, 1024};
    // Slots left unset below, such as counts[3], must be zero here, because the parser leaves what
    // the text does not give at zero and the ranges are compared with memcmp.
    FxRecord in = {};
    // 200 and 65535 would turn negative if read as signed, and -128 and -32768 are the lowest
    // values of their types.
    in.u8v = 200, in.i8v = -128, in.u16v = 65535, in.i16v = -32768;
    // 4000000000 is above the i32 maximum of 2147483647. The i32 minimum is written as a
    // subtraction because 2147483648 does not fit an int literal.
    in.u32v = 4000000000u, in.i32v = -2147483647 - 1;
    // From 2^63 up, neighbouring doubles are 2048 apart, so 2^63 + 2048 is above the i64 range and
    // still survives a trip through a double exactly.
    in.u64v = (1ull << 63) + 2048, in.i64v = -9000000000ll;
    // The fractions in this record are sums of powers of two, so decimal text can give back the
    // same bits and a byte comparison is fair.
    in.f32v = 1.5f, in.flag = 1, in.f64v = -1234.125;
    in.v2[0] = 1, in.v2[1] = -2;
    in.v3[0] = 0.5f, in.v3[1] = 0.25f, in.v3[2] = 0.125f;
    for (u32 i = 0; i < 4; ++i) in.v4[i] = (f32)i;
    // Gives -3, -2, 1, 6 and so on up to 222. No two elements are equal, so a transposed or
    // shifted matrix would show.
    for (u32 i = 0; i < 16; ++i) in.m4[i] = (f32)(i * i) - 3;
    // Holds a quote, a backslash, a newline, a plain slash and a two-byte UTF-8 character, so both
    // escaping and byte-for-byte copying are exercised.
    in.name = "h\"e\\r/o\n\xC3\xA9";
    in.title = String{"title", 5};
    in.counts_n = 3, in.counts[0] = 1, in.counts[1] = 2, in.counts[2] = 3;
    in.pairs[0] = {1, 1.5f}, in.pairs[1] = {2, 2.5f};
    in.pair = {9, 0.75f};
    in.pair_ptr = &target;
    in.samples = samples, in.sample_count = 3;
    // The tag has to name the alternative filled in on the next line; a text whose tag and
    // alternative disagree is refused by the parser.
    in.shape = FX_SHAPE_PAIR;
    in.body.pair = {4, 4.5f};

    std::string text = to_json(&in, &fx.record, &a.alloc);
    FxRecord* out = (FxRecord*)_json_parse(text.c_str(), &fx.record, &a.alloc);
    ASSERT_NE(out, nullptr) << text;
    // Every plain field, up to the first pointer, is bytes alike.
    EXPECT_EQ(memcmp(out, &in, offsetof(FxRecord, name)), 0) << text;
    EXPECT_STREQ(out->name, in.name);
    EXPECT_NE(out->name, in.name);  // a copy from the allocator
    ASSERT_EQ(out->title.len, 5u);  // a String record gets its length with its text
    EXPECT_EQ(std::string(out->title.value, out->title.len), "title");
    // Covers the span from the element count up to the first pointer after it. pair_ptr is left
    // out because its address differs between the two records.
    EXPECT_EQ(memcmp(&out->counts_n, &in.counts_n, offsetof(FxRecord, pair_ptr) - offsetof(FxRecord, counts_n)), 0);
    ASSERT_NE(out->pair_ptr, nullptr);
    EXPECT_EQ(out->pair_ptr->id, 77u);
    EXPECT_EQ(out->pair_ptr->weight, -0.5f);
    ASSERT_NE(out->samples, nullptr);
    EXPECT_EQ(memcmp(out->samples, samples, sizeof samples), 0);
    EXPECT_EQ(out->sample_count, 3u);
    EXPECT_EQ(out->shape, FX_SHAPE_PAIR);
    // Compares the whole union, so bytes past the chosen alternative have to match as well.
    EXPECT_EQ(memcmp(&out->body, &in.body, sizeof in.body), 0);
}

// One text and what must come of it. When ok is false, check is null and the result is judged by
// the log instead.
struct Case {
    const char* text;
    bool ok;
    std::function<void(const FxRecord&)> check;
    const char* message;  // the specific error line, when there is one
};

// Runs a table of short texts against FxRecord. A case that parses is judged by its check
// function, and a refused one by a null result and the last lines logged.
TEST(JsonParse, values_convert_by_field_type_and_refuse_what_does_not_fit) {
    const FxTypes& fx = fx_types();
    // The first cases fix the basics: a missing key leaves zero, an unknown key is skipped
    // together with its nested value, and of two equal keys the later one wins.
    std::vector<Case> cases = {
        {"{}", true, [](const FxRecord& r) { EXPECT_EQ(r.u32v, 0u); }, nullptr},
        {R"({"zzz": {"a": [1, {"b": null}]}, "u32v": 5})", true, [](const FxRecord& r) { EXPECT_EQ(r.u32v, 5u); },
         nullptr},
        {R"({"u32v": 1, "u32v": 2})", true, [](const FxRecord& r) { EXPECT_EQ(r.u32v, 2u); }, nullptr},
        {R"({"u32v": -1, "u8v": 300, "i8v": -129, "u16v": 65537})", true,
         [](const FxRecord& r) {
             // Small integers wrap to the width of the field: -1 becomes 2^32 - 1, 300 - 256 = 44,
             // -129 + 256 = 127 and 65537 - 65536 = 1. The wrap has a limit, as 1e10 for u8 is
             // refused further down.
             EXPECT_EQ(r.u32v, 0xFFFFFFFFu);
             EXPECT_EQ(r.u8v, 44);
             EXPECT_EQ(r.i8v, 127);
             EXPECT_EQ(r.u16v, 1);
         },
         nullptr},
        {R"({"u64v": 18446744073709549568, "i64v": -9223372036854775808})", true,
         [](const FxRecord& r) {
             // This is 2^64 - 2048, the largest double below 2^64. The next double, 2^64 itself,
             // is among the refused cases.
             EXPECT_EQ(r.u64v, 18446744073709549568ull);
             // -2^63 is a double exactly and is the lowest i64, so it is accepted, while +2^63 is
             // one past the top and refused.
             EXPECT_EQ(r.i64v, INT64_MIN);
         },
         nullptr},
        {R"({"u64v": -1})", true, [](const FxRecord& r) { EXPECT_EQ(r.u64v, ~0ull); }, nullptr},
        {R"({"i32v": 2.9, "f32v": 1e-50, "f64v": 1e300})", true,
         [](const FxRecord& r) {
             // A fraction is cut towards zero, not rounded: 2.9 gives 2.
             EXPECT_EQ(r.i32v, 2);
             // Too small for an f32 is not an error: 1e-50 becomes 0, whereas 1e39, too large, is
             // refused.
             EXPECT_EQ(r.f32v, 0.0f);
             EXPECT_DOUBLE_EQ(r.f64v, 1e300);
         },
         nullptr},
        // Out of range for the conversion: refused instead of left to the processor.
        {R"({"i32v": 2147483648})", false, nullptr, "json_parse: number 2147483648 is out of range for i32"},
        {R"({"i32v": -2147483649})", false, nullptr, "out of range for i32"},
        {R"({"u8v": 1e10})", false, nullptr, "out of range for u8"},
        {R"({"i64v": 9223372036854775808})", false, nullptr, "out of range for i64"},
        {R"({"u64v": 18446744073709551616})", false, nullptr, "out of range for u64"},
        {R"({"u32v": 1e400})", false, nullptr, "out of range for u32"},
        {R"({"f64v": 1e400})", false, nullptr, "out of range for f64"},
        {R"({"f64v": -1e400})", false, nullptr, "out of range for f64"},
        {R"({"f32v": 1e39})", false, nullptr, "out of range for f32"},
        {R"({"f32v": 3.4028234e38})", true, [](const FxRecord& r) { EXPECT_EQ(r.f32v, 3.4028234e38f); }, nullptr},
        // A value with no digits is no number, not a zero.
        {R"({"u32v": })", false, nullptr, "json_parse: expected a number for u32 at byte 9"},
        {R"({"u32v": - })", false, nullptr, "expected a number for u32"},
        {R"({"f64v": , "u32v": 1})", false, nullptr, "expected a number for f64"},
        {R"({"counts": [1, ]})", false, nullptr, "expected a number"},
        {R"({"samples": [ , ]})", false, nullptr, "expected a number"},
        // Booleans: anything but true or false fails the parse, never the process.
        {R"({"flag": true})", true, [](const FxRecord& r) { EXPECT_EQ(r.flag, 1u); }, nullptr},
        {R"({"flag": "yes"})", false, nullptr, "Expected boolean value"},
        {R"({"flag": 1})", false, nullptr, "Expected boolean value"},
        // Vectors and numbered structs.
        {R"({"v3": [1, 2, 3]})", true, [](const FxRecord& r) { EXPECT_EQ(r.v3[2], 3.0f); }, nullptr},
        {R"({"v3": [1, 2]})", false, nullptr, nullptr},
        {R"({"v3": [1, 2, 3, 4]})", false, nullptr, nullptr},
        {R"({"v3": {"x": 1}})", false, nullptr, nullptr},
        {R"({"pair": {"id": 3, "weight": 0.5}})", true, [](const FxRecord& r) { EXPECT_EQ(r.pair.id, 3u); }, nullptr},
        {R"({"pair": [1.5, 2]})", true, [](const FxRecord& r) { EXPECT_EQ(r.pair.weight, 2.0f); }, nullptr},
        {R"({"pair": [1, 2, 3]})", false, nullptr, nullptr},
        // A vector's or matrix's components are f32s too: past the f32 range they are refused, not stored as inf.
        {R"({"v2": [1e39, 0]})", false, nullptr, "out of range for f32"},
        {R"({"v3": [1, -1e39, 3]})", false, nullptr, "out of range for f32"},
        {R"({"v4": [0, 0, 0, 1e400]})", false, nullptr, "out of range for f32"},
        {R"({"m4": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3.5e38]})", false, nullptr, "out of range for f32"},
        {R"({"pair": [1, 1e39]})", false, nullptr, "out of range for f32"},
        // A component without a digit is no value, as for a scalar (it read as -0).
        {R"({"v2": [-, 1]})", false, nullptr, "expected a number for f32"},
        {R"({"v3": [1, 2, -]})", false, nullptr, "expected a number for f32"},
        {R"({"v2": [3.4028234e38, -3.4028234e38]})", true,
         [](const FxRecord& r) { EXPECT_EQ(r.v2[1], -3.4028234e38f); }, nullptr},
        // Enums.
        {R"({"shape": "FX_SHAPE_BOX"})", true, [](const FxRecord& r) { EXPECT_EQ(r.shape, 2); }, nullptr},
        {R"({"shape": "FX_SHAPE_CONE"})", false, nullptr, "json_parse: unknown enum value 'FX_SHAPE_CONE' for FxShape"},
        {R"({"shape": 2})", false, nullptr, nullptr},
        // Fixed arrays.
        {R"({"counts": [4, 5, 6]})", true,
         [](const FxRecord& r) {
             // The text gives no count; the parser sets it from the number of elements, here 3 of
             // a capacity of 4.
             EXPECT_EQ(r.counts_n, 3u);
             EXPECT_EQ(r.counts[2], 6u);
         },
         nullptr},
        {R"({"counts": [1, 2, 3, 4]})", true, [](const FxRecord& r) { EXPECT_EQ(r.counts[3], 4u); }, nullptr},
        {R"({"counts": [1, 2, 3, 4, 5]})", false, nullptr, "json_parse: array 'counts' overflows capacity 4"},
        {R"({"counts": []})", true, [](const FxRecord& r) { EXPECT_EQ(r.counts_n, 0u); }, nullptr},
        {R"({"pairs": [{"id": 1}, {"id": 2}]})", true, [](const FxRecord& r) { EXPECT_EQ(r.pairs[1].id, 2u); },
         nullptr},
        // Pointers.
        {R"({"pair_ptr": null, "samples": []})", true,
         [](const FxRecord& r) {
             EXPECT_EQ(r.pair_ptr, nullptr);
             // An empty array leaves the pointer null, just as an explicit null does for pair_ptr.
             EXPECT_EQ(r.samples, nullptr);
         },
         nullptr},
        {R"({"samples": [1, 2})", false, nullptr, nullptr},
        {R"({"samples": 5})", false, nullptr, "json_parse: pointer field 'samples' expects array, object, or null"},
        // Arrays and asset references need blob mode.
        {R"({"list": []})", false, nullptr, "json_parse: FIELD_TYPE_ARRAY requires blob mode"},
        // Keys no field can take are skipped, also a handle's or opaque bytes' names.
        {R"({"handle": 5, "opaque": [1], "entity": 3})", false, nullptr, "json_parse: unsupported field type 22"},
        {R"({"handle": 5, "opaque": [1]})", true, [](const FxRecord& r) { EXPECT_EQ(r.handle, 0u); }, nullptr},
        // Malformed objects.
        {R"({"u32v": 1,})", false, nullptr, nullptr},
        {R"({"u32v" 1})", false, nullptr, nullptr},
        {R"({u32v: 1})", false, nullptr, nullptr},
        {R"({"u32v": 1)", false, nullptr, nullptr},
        {R"([1])", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {R"({"u32v": 1} trailing text is not looked at)", true, [](const FxRecord& r) { EXPECT_EQ(r.u32v, 1u); },
         nullptr},
    };
    for (const Case& c : cases) {
        // A fresh arena and log for each case keep records and messages of earlier cases out of
        // this one.
        TestArena a;
        TestLogCapture log;
        FxRecord* r = (FxRecord*)_json_parse(c.text, &fx.record, &a.alloc);
        EXPECT_EQ(r != nullptr, c.ok) << c.text;
        // check dereferences the record, so it must not run when the parse returned null.
        if (r && c.check) c.check(*r);
        if (!c.ok) {
            ASSERT_FALSE(log.lines.empty()) << c.text;
            // A failed parse logs the specific error first and this summary naming the type last,
            // so the summary is expected for every refused text.
            EXPECT_EQ(log.last(), "_json_parse: failed to parse FxRecord") << c.text;
            if (c.message) {
                // Needed before the index below: with a single line, size() - 2 would wrap round
                // to a huge unsigned number.
                ASSERT_GE(log.lines.size(), 2u) << c.text;
                // The specific error is the line just before the summary. A substring is enough,
                // so a case may quote just the part it cares about.
                EXPECT_NE(log.lines[log.lines.size() - 2].message.find(c.message), std::string::npos)
                    << c.text << ": " << log.lines[log.lines.size() - 2].message;
            }
        }
    }
}

// Gives the tag, an alternative, or both in either order, and checks that tag and contents never
// disagree in an accepted record. Repeating the same alternative is allowed and the later value
// stands; two different ones are refused.
TEST(JsonParse, a_union_tag_always_names_the_alternative_given) {
    const FxTypes& fx = fx_types();
    struct UnionCase {
        const char* text;
        i32 shape;  // -1: the parse fails
        // The first f32 of the union after the parse; not looked at when the parse is meant to
        // fail.
        f32 first;
    } cases[] = {
        {R"({"box": [1, 2, 3]})", FX_SHAPE_BOX, 1},                                 // the key sets the tag
        {R"({"shape": "FX_SHAPE_SPHERE", "sphere": 2.5})", FX_SHAPE_SPHERE, 2.5f},  // both agree
        {R"({"sphere": 2.5, "shape": "FX_SHAPE_SPHERE"})", FX_SHAPE_SPHERE, 2.5f},
        {R"({"shape": "FX_SHAPE_SPHERE", "box": [1, 2, 3]})", -1, 0},  // the tag names another alternative
        {R"({"box": [1, 2, 3], "shape": "FX_SHAPE_PAIR"})", -1, 0},
        {R"({"sphere": 1, "box": [1, 2, 3]})", -1, 0},  // two alternatives of one union
        {R"({"box": [1, 2, 3], "box": [4, 5, 6]})", FX_SHAPE_BOX, 4},
        {R"({"shape": "FX_SHAPE_BOX"})", FX_SHAPE_BOX, 0},  // a tag alone leaves a zeroed alternative
    };
    for (const UnionCase& c : cases) {
        TestArena a;
        TestLogCapture log;
        FxRecord* r = (FxRecord*)_json_parse(c.text, &fx.record, &a.alloc);
        if (c.shape < 0) {
            EXPECT_EQ(r, nullptr) << c.text;
            // There is no record to inspect after an expected failure, and the lines below would
            // dereference null.
            continue;
        }
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_EQ(r->shape, c.shape) << c.text;
        // extent[0] lies over the first f32 of the union, so it serves for each alternative used
        // here: 2.5 for the sphere, 1 for the box and 4 when the box is given twice.
        EXPECT_EQ(r->body.extent[0], c.first) << c.text;
    }
}

// A record that holds a pointer to its own type: nesting is bounded, so deep text fails cleanly.
TEST(JsonParse, nesting_is_bounded) {
    // An 8-byte pointer at 0 and a u32 at 8 take 12 bytes, rounded up to 16 by the alignment of 8.
    FieldDesc fields[2] = {fx_field("child", FIELD_TYPE_STRUCT, 0, 8), fx_field("n", FIELD_TYPE_U32, 8, 4)};
    TypeDesc node = fx_type("FxNode", 16, 8, 2, fields);
    // The type has to exist before its address can be stored, so the link from the node to itself
    // is made after the descriptor is built.
    fields[0].element_type = &node;
    // A record cannot contain itself by value; the flag makes child a pointer, for which the
    // parser allocates another node.
    fields[0].is_pointer = 1;
    // Tries both sides of the limit and a depth far beyond it. The list needs one common element
    // type, so QV_JSON_MAX_DEPTH has to be a u32 like the literals.
    for (u32 depth : {10u, QV_JSON_MAX_DEPTH - 1, QV_JSON_MAX_DEPTH, 100000u}) {
        std::string text;
        // Each turn opens one object and the innermost adds one more, so depth 10 makes 11 nested
        // objects. With the bound below, QV_JSON_MAX_DEPTH objects still parse and one more is
        // refused.
        for (u32 i = 0; i < depth; ++i) text += "{\"child\":";
        text += "{\"n\": 1}";
        for (u32 i = 0; i < depth; ++i) text += "}";
        TestArena a;
        TestLogCapture log;
        void* v = _json_parse(text.c_str(), &node, &a.alloc);
        EXPECT_EQ(v != nullptr, depth < QV_JSON_MAX_DEPTH) << depth;
    }
    // Deep values under unknown keys are skipped within the same bound.
    std::string deep = "{\"zzz\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    TestArena a;
    TestLogCapture log;
    // The brackets are balanced and the key is unknown, so depth is the one reason to refuse.
    // Skipping a value that is too deep fails the whole parse instead of dropping the key.
    EXPECT_EQ(_json_parse(deep.c_str(), &node, &a.alloc), nullptr);
}

// Describes two arrays whose slots do not suit the elements they claim, and expects a refusal
// before anything is stored past a slot.
TEST(JsonParse, fixed_array_slots_too_small_for_their_elements_are_refused) {
    // n is at 0, letters at 4, and pairs at 16 because 12 is rounded up to the pointer alignment.
    // The offsets in the descriptors below must follow this layout.
    struct Odd {
        u32 n;
        char letters[8];
        FxPair* pairs[2];
    };
    const FxTypes& fx = fx_types();
    FieldDesc fields[2] = {fx_field("letters", FIELD_TYPE_FIXED_ARRAY, 0, 8),
                           fx_field("pairs", FIELD_TYPE_FIXED_ARRAY, 16, 16)};
    // The field starts at its count, n, so the four bytes of the prefix put the first slot at
    // offset 4.
    fields[0].count_prefix = 4;
    // Eight slots in the field's 8 bytes leave one byte for each.
    fields[0].array_count = 8;
    fields[0].element_field_type = FIELD_TYPE_STRING;  // 8-byte pointers in 1-byte slots
    fields[1].array_count = 2;
    fields[1].element_field_type = FIELD_TYPE_STRUCT;
    fields[1].element_type = &fx.pair;
    // A pointer and an FxPair both take 8 bytes, so slot size alone could not tell them apart;
    // this flag does.
    fields[1].is_pointer = 1;  // record pointers, not records
    TypeDesc odd = fx_type("FxOdd", sizeof(Odd), 8, 2, fields);
    for (const char* text : {R"({"letters": ["a", "b"]})", R"({"pairs": [{"id": 1, "weight": 2}]})"}) {
        TestArena a;
        TestLogCapture log;
        EXPECT_EQ(_json_parse(text, &odd, &a.alloc), nullptr) << text;
        ASSERT_GE(log.lines.size(), 2u);
        // The specific error is logged first, ahead of the summary line.
        EXPECT_NE(log.lines[0].message.find("cannot hold its elements"), std::string::npos) << log.lines[0].message;
    }
}

// Checks which records accept a plain list of numbers in place of an object. The refused lists
// have as many numbers as the record has 4-byte units, so their length is not what makes them
// fail.
TEST(JsonParse, numbered_form_is_only_for_records_of_numbers) {
    // A record of numbers may be written as its numbers; one holding a text, an element pointer or
    // a nested record that does would take float bits for an address.
    struct Named {
        const char* name;
        f32 weight;
    };
    // samples has the field type of a number, f32, and is told from one by its is_pointer flag
    // alone.
    struct Sampled {
        f32* samples;
        f32 scale;
    };
    // Gathers one record of each kind, so a single root type serves every case and each text fills
    // one member.
    struct Held {
        Named named;
        Sampled sampled;
        // The pair is all numbers and the text sits in the second member, so the parser has to
        // look into nested records to find it.
        struct {
            FxPair pair;
            Named inner;
        } nested;
        // Two pairs and two counts make six 4-byte numbers, which is the length of the list given
        // for it.
        struct {
            FxPair pairs[2];
            u32 counts[2];
        } plain;
    };
    const FxTypes& fx = fx_types();
    FieldDesc named_fields[2] = {fx_field("name", FIELD_TYPE_STRING, 0, 8), fx_field("weight", FIELD_TYPE_F32, 8, 4)};
    TypeDesc named = fx_type("JsonNumberedNamed", sizeof(Named), 8, 2, named_fields);
    FieldDesc sampled_fields[2] = {fx_field("samples", FIELD_TYPE_F32, 0, 8), fx_field("scale", FIELD_TYPE_F32, 8, 4)};
    // Makes the field an address of floats instead of a float; without it the record would count
    // as numbers.
    sampled_fields[0].is_pointer = 1;
    TypeDesc sampled = fx_type("JsonNumberedSampled", sizeof(Sampled), 8, 2, sampled_fields);
    FieldDesc nested_fields[2] = {fx_field("pair", FIELD_TYPE_STRUCT, 0, 8),
                                  fx_field("inner", FIELD_TYPE_STRUCT, 8, 16)};
    nested_fields[0].element_type = &fx.pair;
    nested_fields[1].element_type = &named;
    TypeDesc nested = fx_type("JsonNumberedNested", sizeof(Held::nested), 8, 2, nested_fields);
    // Neither array has a count prefix, so their 16 and 8 bytes are all elements and the record
    // has no gaps a list of numbers would have to skip.
    FieldDesc plain_fields[2] = {fx_field("pairs", FIELD_TYPE_FIXED_ARRAY, 0, 16),
                                 fx_field("counts", FIELD_TYPE_FIXED_ARRAY, 16, 8)};
    plain_fields[0].array_count = 2;
    plain_fields[0].element_field_type = FIELD_TYPE_STRUCT;
    plain_fields[0].element_type = &fx.pair;
    plain_fields[1].array_count = 2;
    plain_fields[1].element_field_type = FIELD_TYPE_U32;
    TypeDesc plain = fx_type("JsonNumberedPlain", sizeof(Held::plain), 4, 2, plain_fields);
    FieldDesc held_fields[4] = {
        fx_field("named", FIELD_TYPE_STRUCT, offsetof(Held, named), sizeof(Named)),
        fx_field("sampled", FIELD_TYPE_STRUCT, offsetof(Held, sampled), sizeof(Sampled)),
        fx_field("nested", FIELD_TYPE_STRUCT, offsetof(Held, nested), sizeof(Held::nested)),
        fx_field("plain", FIELD_TYPE_STRUCT, offsetof(Held, plain), sizeof(Held::plain)),
    };
    // Inner types are linked into the outer fields here, so each of them, and the types it refers
    // to, must live until the last parse below.
    held_fields[0].element_type = &named;
    held_fields[1].element_type = &sampled;
    held_fields[2].element_type = &nested;
    held_fields[3].element_type = &plain;
    TypeDesc held = fx_type("JsonNumberedHeld", sizeof(Held), 8, 4, held_fields);
    struct NumberedCase {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"named": [1e-30, 2, 3, 4]})", false},         // a text pointer
        {R"({"sampled": [1e-30, 2, 3, 4]})", false},       // an element pointer
        {R"({"nested": [1, 2, 1e-30, 2, 3, 4]})", false},  // a text a level down
        {R"({"named": {"name": "n", "weight": 2}})", true},
        {R"({"plain": [1, 2, 3, 4, 5, 6]})", true},  // records and fixed arrays of numbers
    };
    for (const NumberedCase& c : cases) {
        TestArena a;
        TestLogCapture log;
        Held* h = (Held*)_json_parse(c.text, &held, &a.alloc);
        EXPECT_EQ(h != nullptr, c.ok) << c.text;
        if (!h) {
            ASSERT_GE(log.lines.size(), 2u) << c.text;
            EXPECT_NE(log.lines[0].message.find("cannot be written as a list of numbers"), std::string::npos)
                << log.lines[0].message;
            // A refused case has no record, so the checks on its members are skipped.
            continue;
        }
        // Null unless the case filled named, so the test tells by the content which member to
        // check.
        if (h->named.name) {
            EXPECT_STREQ(h->named.name, "n");
        }
        if (h->plain.counts[1]) {
            f32 last;
            // In the numbered form each number is stored as an f32, even in a u32 slot. counts[1]
            // therefore holds the bits of 6.0f, 0x40C00000, and not the integer 6, so the bits are
            // copied out before comparing.
            memcpy(&last, &h->plain.counts[1], 4);
            EXPECT_EQ(last, 6.0f);
        }
    }
}

// ---- Blob mode ----

bool inside(const void* blob, u32 size, const void* p, u32 n) {
    // The range may end exactly at the end of the blob, as the last piece of data does, but not a
    // byte beyond it.
    return (const u8*)p >= (const u8*)blob && (const u8*)p + n <= (const u8*)blob + size;
}

// Parses a text into one contiguous blob, checks the header, each kind of reference and the inline
// fields, then writes the blob as text and parses it again to compare bytes.
TEST(JsonParseBlob, record_to_blob_and_back_keeps_every_field) {
    const FxTypes& fx = fx_types();
    TestArena a;
    // The text gives an asset_size of 1 on purpose: the parser's own size must replace it. The
    // second pair has no weight and so gets 0.
    const char* text = R"({"name": "ab", "pairs": [{"id": 1, "weight": 0.5}, {"id": 2}, {"id": 3, "weight": -1}],
        "texture": "textures/stone.qva", "count": 7, "scale": 2.5, "pos": [1, 2, 3], "box": [4, 5, 6],
        "fixed": [9, 8], "header": {"asset_size": 1}})";
    FxBlob* b = (FxBlob*)_json_parse_blob(text, &fx.blob, &a.alloc);
    ASSERT_NE(b, nullptr);
    u32 size = (u32)b->header.asset_size;
    // Neither the magic nor the type hash is in the text; the parser fills them in, with the hash
    // taken from the type's name.
    EXPECT_EQ(b->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(b->header.asset_type_hash, fnv1a32_cstr("FxBlob"));
    EXPECT_EQ(b->header.version, 23u);
    // Root, "ab" + 0 + pad (4), three pairs (24), the path + 0 + pad (20).
    EXPECT_EQ(size, sizeof(FxBlob) + 4 + 24 + 20);
    // The length leaves out the terminating zero, though the blob stores it, which is why 3 bytes
    // are checked below.
    ASSERT_EQ(b->name.len, 2u);
    const char* name = (const char*)blob_rel_resolve(&b->name);
    ASSERT_TRUE(inside(b, size, name, 3));
    EXPECT_STREQ(name, "ab");
    const FxPair* pairs = (const FxPair*)blob_ptr_get(&b->pairs, sizeof(FxPair), fnv1a32_cstr("FxPair"), "FxPair");
    // Three pairs of 8 bytes. This is asserted before the elements are read, so a bad reference
    // stops the test instead of reading outside the blob.
    ASSERT_TRUE(inside(b, size, pairs, 24));
    EXPECT_EQ(blob_ptr_count(&b->pairs), 3u);
    EXPECT_EQ(pairs[1].id, 2u);
    EXPECT_EQ(pairs[2].weight, -1.0f);
    const char* path = (const char*)blob_rel_resolve(&b->texture.path);
    // The path has 18 characters; with its zero that is 19 bytes, padded to the 20 counted in the
    // size above.
    ASSERT_TRUE(inside(b, size, path, b->texture.path.len + 1));
    EXPECT_STREQ(path, "textures/stone.qva");
    // The reference carries the hash and size of the type it points to, not of FxBlob. The handle
    // stays 0, since parsing records the path and assigns no handle.
    EXPECT_EQ(b->texture.typehash, fnv1a32_cstr("FxTexture"));
    EXPECT_EQ(b->texture.type_size, 64u);
    EXPECT_EQ(b->texture.handle, 0u);
    EXPECT_EQ(b->count, 7u);
    EXPECT_EQ(b->pos[2], 3.0f);
    // The text has no shape key; giving box set the tag.
    EXPECT_EQ(b->shape, FX_SHAPE_BOX);
    f32 box[3];
    // body is copied into floats instead of being read through a cast pointer, which avoids
    // alignment and aliasing trouble.
    memcpy(box, b->body, sizeof box);
    EXPECT_EQ(box[1], 5.0f);
    EXPECT_EQ(b->fixed_n, 2u);
    EXPECT_EQ(b->fixed[1], 8u);

    // Back to JSON through the descriptors and into a second blob: the same bytes.
    std::string again = to_json(b, &fx.blob, &a.alloc);
    FxBlob* b2 = (FxBlob*)_json_parse_blob(again.c_str(), &fx.blob, &a.alloc);
    ASSERT_NE(b2, nullptr) << again;
    // Must come before the memcmp, which would read past the end of a shorter second blob.
    ASSERT_EQ(b2->header.asset_size, size);
    // Both blobs are alive at different addresses, so equal bytes also show that no absolute
    // address is stored in them.
    EXPECT_EQ(memcmp(b, b2, size), 0) << again;
}

TEST(JsonParseBlob, empty_arrays_point_nowhere_and_failures_reach_nothing) {
    const FxTypes& fx = fx_types();
    TestArena a;
    FxBlob* b = (FxBlob*)_json_parse_blob(R"({"pairs": []})", &fx.blob, &a.alloc);
    ASSERT_NE(b, nullptr);
    // Size and offset are 0 for an empty array, yet the element size and type hash are still
    // filled in, so a reader can check the type without any elements.
    EXPECT_EQ(b->pairs.offset, 0);
    EXPECT_EQ(b->pairs.size, 0u);
    EXPECT_EQ(b->pairs.type_size, sizeof(FxPair));
    EXPECT_EQ(b->pairs.typehash, fnv1a32_cstr("FxPair"));
    // With no elements and no texts there is nothing after the root, so the blob is exactly the
    // size of its record.
    EXPECT_EQ(b->header.asset_size, sizeof(FxBlob));

    // Taken after the successful parse, so the comparison below measures the failed one alone.
    u64 used = a.alloc.used(a.alloc.user);
    TestLogCapture log;
    // The trailing comma is met after one pair has been read, so the failure comes with work
    // already done.
    EXPECT_EQ(_json_parse_blob(R"({"pairs": [{"id": 1},]})", &fx.blob, &a.alloc), nullptr);
    EXPECT_EQ(log.last(), "_json_parse_blob: failed to parse FxBlob");
    // A failed parse must leave the allocator's use where it was, with nothing kept from the
    // attempt.
    EXPECT_EQ(a.alloc.used(a.alloc.user), used);
    // A record without a header cannot be a blob.
    EXPECT_EQ(_json_parse_blob("{}", &fx.pair, &a.alloc), nullptr);
    // Raw pointers have no place in a blob.
    EXPECT_EQ(_json_parse_blob(R"({"pair_ptr": null})", &fx.record, &a.alloc), nullptr);
}

}  // namespace
