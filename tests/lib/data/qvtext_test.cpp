// Typed text: round trips of every field kind through the reader, the writer and the cook,
// indentation-free reading, the generated-hash stamp and edit check, malformed lines with their
// messages (array counts the text cannot back, numbers past their range), float text (signed
// zeros, words and exact hexadecimal bits) and strings that read back or are refused when written,
// selected-field writing and cooked layouts.
#include "lib/data/qvtext.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "qvtext_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

String str(const std::string& s) {
    return String{s.data(), (u32)s.size()};
}

QtDoc* cook(const std::string& text, TestArena* arena, u32* size = nullptr) {
    u32 n = 0;
    QtDoc* doc = (QtDoc*)qvtext_cook_blob(str(text), &qt_types().doc, &n, arena->get());
    if (size) *size = n;
    return doc;
}

std::string write(const TypeDesc* type, const void* value, u32 version, bool generated = false) {
    TestArena arena;
    StringBuilder sb = sb_create(256, arena.get());
    if (generated)
        qvtext_write_generated(&sb, type, value, version);
    else
        qvtext_write(&sb, type, value, version);
    return std::string(sb_cstr(&sb), sb_len(&sb));
}

std::string body_of(const std::string& text) {
    return text.substr(text.find("---\n") + 4);
}

TEST(Qvtext, every_field_kind_reads_and_writes_back_the_same_text) {
    TestArena arena;
    u32 size = 0;
    QtDoc* d = cook(qt_canonical_text(), &arena, &size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->a_u8, 200);
    EXPECT_EQ(d->a_i16, -32768);
    EXPECT_EQ(d->a_u64, 18446744073709551615ull);
    EXPECT_EQ(d->a_i64, -9223372036854775807ll);
    EXPECT_EQ(d->a_f32, 0.1f);
    EXPECT_EQ(d->a_b32, 1u);
    EXPECT_EQ(d->v3[2], 0.125f);
    EXPECT_STREQ(blob_string_text(&d->name), "shop front");
    EXPECT_STREQ(d->label.value, "say \"hi\"");
    ASSERT_EQ(blob_ptr_count(&d->pairs), 2u);
    EXPECT_EQ(((QtPair*)blob_rel_resolve(&d->pairs))[1].weight, 1.5f);
    ASSERT_EQ(blob_ptr_count(&d->tags), 3u);
    EXPECT_STREQ(blob_string_text(&((StringBlob*)blob_rel_resolve(&d->tags))[2]), "big blue");
    EXPECT_EQ(d->weights.typehash, fnv1a32_cstr("f32"));
    BlobAssetRef* refs = (BlobAssetRef*)blob_rel_resolve(&d->refs);
    EXPECT_EQ(refs[0].type_size, 1u);
    EXPECT_EQ(refs[1].typehash, 77u);
    EXPECT_EQ(d->fixed_n, 2u);
    EXPECT_EQ(d->duo[1].id, 4u);
    QtInner* inner = (QtInner*)blob_rel_resolve(&d->inner_offset);
    EXPECT_EQ(inner->depth, 9u);
    EXPECT_EQ(inner->header.asset_type_hash, fnv1a32_cstr("QtInner"));
    EXPECT_EQ(d->kind, QT_KIND_CRATE);
    EXPECT_EQ(d->body.crate.weight, 0.75f);
    EXPECT_EQ(d->texture.type_size, 64u);
    EXPECT_EQ(d->entity, 123456789u);

    d->scratch = 5;  // transient: never written
    std::string text = write(&qt_types().doc, d, 3);
    EXPECT_EQ(text, qt_canonical_text());
    u32 size2 = 0;
    QtDoc* again = cook(text, &arena, &size2);
    ASSERT_EQ(size2, size);
    d->scratch = 0;
    EXPECT_EQ(memcmp(again, d, size), 0);
}

TEST(Qvtext, indentation_does_not_decide_nesting) {
    std::string canonical = qt_canonical_text();
    std::string flat, tabs;
    for (size_t i = 0; i < canonical.size(); ++i) {
        bool line_start = i == 0 || canonical[i - 1] == '\n';
        if (line_start && canonical.compare(i, 2, "  ") == 0) {
            tabs += "\t   ";
            ++i;
            continue;
        }
        flat += canonical[i];
        tabs += canonical[i];
    }
    for (size_t at = 0; (at = flat.find("\n  ", at)) != std::string::npos;) flat.erase(at + 1, 2);
    TestArena arena;
    u32 a = 0, b = 0, c = 0;
    QtDoc* want = cook(canonical, &arena, &a);
    QtDoc* got_flat = cook(flat, &arena, &b);
    QtDoc* got_tabs = cook(tabs, &arena, &c);
    ASSERT_TRUE(want && got_flat && got_tabs);
    ASSERT_EQ(a, b);
    ASSERT_EQ(a, c);
    EXPECT_EQ(memcmp(want, got_flat, a), 0);
    EXPECT_EQ(memcmp(want, got_tabs, a), 0);
}

TEST(Qvtext, generated_files_carry_their_body_hash_and_report_edits) {
    TestArena arena;
    QtDoc* d = cook(qt_canonical_text(), &arena);
    ASSERT_NE(d, nullptr);
    std::string text = write(&qt_types().doc, d, 23, true);
    u64 stored = 0, body = 0;
    ASSERT_EQ(qvtext_read_generated(text.data(), (u32)text.size(), &stored), 1);
    ASSERT_EQ(qvtext_body_hash(text.data(), (u32)text.size(), &body), 1);
    EXPECT_EQ(stored, body);
    std::string b = body_of(text);
    EXPECT_EQ(stored, fnv1a64(b.data(), (u32)b.size()));
    EXPECT_EQ(qvtext_was_edited(text.data(), (u32)text.size()), 0);

    std::string crlf;
    for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    std::string edited = text;
    edited[edited.find("a_u8 200") + 7] = '1';
    std::string upper = text;
    upper.replace(upper.find("generated ") + 10, 16, "ABCDEF0123456789");
    std::string dashes = text;
    dashes.replace(dashes.find("---\n"), 4, "----\n");
    struct Case {
        const char* what;
        std::string text;
        i32 generated, edited;
    } cases[] = {
        {"as written", text, 1, 0},
        {"line ends converted to CR LF", crlf, 1, 0},
        {"one body character changed", edited, 1, 1},
        {"uppercase hash digits are no hash", upper, 0, 0},
        {"a separator with more dashes is no exact separator", dashes, 0, 0},
    };
    for (const Case& c : cases) {
        u64 h = 0;
        EXPECT_EQ(qvtext_read_generated(c.text.data(), (u32)c.text.size(), &h), c.generated) << c.what;
        EXPECT_EQ(qvtext_was_edited(c.text.data(), (u32)c.text.size()), c.edited) << c.what;
    }
    // The separator with more dashes still ends the header for the reader.
    QtDoc* d2 = cook(dashes, &arena);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->a_u8, 200);
}

TEST(Qvtext, malformed_texts_fail_or_stop_with_their_messages) {
    struct Case {
        const char* what;
        const char* body;
        i32 ok;
        const char* message;  // expected ERROR text, or null for none
    } cases[] = {
        {"fields out of order", "a_u32 1\na_u8 2\n", 0,
         "qvtext: field 'a_u8' in struct 'QtDoc' is out of declaration order — .qvt field order must match the "
         "struct definition (fields may be omitted, but present fields must stay in declared order)."},
        {"a header field named in the body", "a_u8 1\nheader 2\n", 0,
         "qvtext: field 'header' in struct 'QtDoc' is out of declaration order — .qvt field order must match the "
         "struct definition (fields may be omitted, but present fields must stay in declared order)."},
        {"an element missing its last field", "pairs 2\n  id 1\n\n  id 2\n  weight 1\n", 0,
         "qvtext: field 'id' in struct 'QtPair' is out of declaration order — .qvt field order must match the struct "
         "definition (fields may be omitted, but present fields must stay in declared order)."},
        {"an unknown name ends the body", "a_u8 1\nbogus 2\na_u32 3\n", 1, nullptr},
        {"a union alternative its tag does not select", "kind QT_KIND_BALL\ncrate\n  id 1\n", 0,
         "qvtext: line 5: 'crate' in struct 'QtDoc' is not the alternative its tag 'kind' selects ('ball')"},
        {"two alternatives of one union", "ball 1\ncrate\n", 0,
         "qvtext: field 'crate' in struct 'QtDoc' is out of declaration order — .qvt field order must match the "
         "struct definition (fields may be omitted, but present fields must stay in declared order)."},
        // Every element the writer writes takes a byte of its own after the count: a count beyond
        // that is refused before anything is laid out (the first row once asked for 3.2 GB).
        {"a count no element backs (the fuzzed file)", "pairs 400000000\n", 0,
         "qvtext: line 4: 'pairs' declares 400000000 elements, more than the text after it holds"},
        {"scalars with none given", "weights 3000000\n", 0,
         "qvtext: line 4: 'weights' declares 3000000 elements, more than the text after it holds"},
        {"strings", "tags 2000000 \"a\"\n", 0,
         "qvtext: line 4: 'tags' declares 2000000 elements, more than the text after it holds"},
        {"asset references", "refs 1000000\n  \"a.qva\" u8\n", 0,
         "qvtext: line 4: 'refs' declares 1000000 elements, more than the text after it holds"},
        {"a count past 32 bits", "pairs 99999999999\n  id 1\n", 0,
         "qvtext: line 4: '99999999999' is beyond the range of 'pairs'"},
        {"more elements than bytes after the count", "a_u8 1\npairs 20\n  id 1\n", 0,
         "qvtext: line 5: 'pairs' declares 20 elements, more than the text after it holds"},
        // Digits never stand for an infinity: a number past its field's range is refused.
        {"a number past f64", "a_f64 1e999\n", 0, "qvtext: line 4: '1e999' is beyond the range of 'a_f64'"},
        {"a number past f32", "a_f32 -1e39\n", 0, "qvtext: line 4: '-1e39' is beyond the range of 'a_f32'"},
        {"a vector component", "v3 1 2e38 9e38\n", 0, "qvtext: line 4: '9e38' is beyond the range of 'v3'"},
        {"an array element", "weights 2 1 1e40\n", 0, "qvtext: line 4: '1e40' is beyond the range of 'weights'"},
        {"a union alternative", "ball 5e38\n", 0, "qvtext: line 4: '5e38' is beyond the range of 'ball'"},
        {"a hexadecimal power past f64", "a_f64 0x1p1024\n", 0,
         "qvtext: line 4: '0x1p1024' is beyond the range of 'a_f64'"},
        // Nor does an integer wrap into its field (the first row once read as 5).
        {"an integer past u64", "a_u32 18446744073709551621\n", 0,
         "qvtext: line 4: '18446744073709551621' is beyond the range of 'a_u32'"},
        {"a u8 past 255", "a_u8 256\n", 0, "qvtext: line 4: '256' is beyond the range of 'a_u8'"},
        {"an i8 below -128", "a_i8 -129\n", 0, "qvtext: line 4: '-129' is beyond the range of 'a_i8'"},
        {"an i32 past its largest", "a_i32 2147483648\n", 0,
         "qvtext: line 4: '2147483648' is beyond the range of 'a_i32'"},
        {"a u64 past u64", "a_u64 18446744073709551616\n", 0,
         "qvtext: line 4: '18446744073709551616' is beyond the range of 'a_u64'"},
        {"an i64 below i64", "a_i64 -9223372036854775809\n", 0,
         "qvtext: line 4: '-9223372036854775809' is beyond the range of 'a_i64'"},
        {"a negative u32", "a_u32 -5\n", 0, "qvtext: line 4: '-5' is beyond the range of 'a_u32'"},
        {"a negative u64", "a_u64 -1_000\n", 0, "qvtext: line 4: '-1_000' is beyond the range of 'a_u64'"},
        {"a negative count", "pairs -2\n  id 1\n", 0, "qvtext: line 4: '-2' is beyond the range of 'pairs'"},
        {"an enum number past its size", "kind 4294967296\n", 0,
         "qvtext: line 4: '4294967296' is beyond the range of 'kind'"},
        {"an integer element", "fixed 2 1 4294967296\n", 0,
         "qvtext: line 4: '4294967296' is beyond the range of 'fixed'"},
        {"an asset reference's type hash", "texture \"a.qva\" 4 4294967296\n", 0,
         "qvtext: line 4: '4294967296' is beyond the range of 'texture'"},
    };
    const QtTypes& qt = qt_types();
    for (const Case& c : cases) {
        TestArena arena;
        TestLogCapture log;
        std::string text = std::string("type QtDoc\nversion 1\n---\n") + c.body;
        u32 size = 0;
        void* blob = qvtext_cook_blob(str(text), &qt.doc, &size, arena.get());
        EXPECT_EQ(blob != nullptr, c.ok == 1) << c.what;
        std::string errors;
        for (auto& l : log.lines)
            if (l.level == OS_LOG_ERROR) errors += l.message;
        EXPECT_EQ(errors, c.message ? c.message : "") << c.what;
        if (c.ok && blob) {
            EXPECT_EQ(((QtDoc*)blob)->a_u32, 0u) << "lines after an unknown name are not read";
        }
    }
    // No separator: nothing is read, nothing is said.
    TestLogCapture log;
    QtDoc plain = {};
    plain.a_u8 = 9;
    u32 version = 5;
    EXPECT_EQ(qvtext_parse(str("type QtDoc\nversion 2\na_u8 1\n"), &qt.doc, &plain, &version, nullptr), 0);
    EXPECT_EQ(plain.a_u8, 0);
    EXPECT_EQ(version, 2u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(Qvtext, values_read_by_the_rules_of_their_kind) {
    struct Case {
        const char* line;
        u32 field;
        i64 want;
    } cases[] = {
        {"a_u8 255", QT_U8, -1},  // the ends of each integer's range (read back signed)
        {"a_i8 -128", QT_I8, -128},
        {"a_i16 32767", QT_I16, 32767},
        {"a_u64 18446744073709551615", QT_U64, -1},
        {"a_i64 -9223372036854775808", QT_I64, INT64_MIN},
        {"kind -2147483648", QT_KIND, INT32_MIN},
        {"kind 4294967295", QT_KIND, -1},  // an enum's number may be unsigned
        {"a_u32 +5", QT_U32, 0},           // no sign for unsigned: unchanged
        {"a_i32 -5", QT_I32, -5},
        {"a_i8 +7x", QT_I8, 7},
        {"a_u64 1_000", QT_U64, 1000},  // every digit, others skipped
        {"a_u64 none", QT_U64, 0},
        {"a_i64 -1,5", QT_I64, -15},
        {"a_b32 1", QT_B32, 0},  // only "true" is true
        {"a_b32 true", QT_B32, 1},
        {"kind qt_kind_crate", QT_KIND, 0},  // names are case-sensitive
        {"kind 7", QT_KIND, 7},
        {"kind QT_KIND_NONE", QT_KIND, 7},
        {"entity 12", QT_ENTITY, 12},
    };
    const QtTypes& qt = qt_types();
    for (const Case& c : cases) {
        QtDoc d;
        std::string text = std::string("---\n") + c.line + "\n";
        ASSERT_EQ(qvtext_parse(str(text), &qt.doc, &d, nullptr, nullptr), 1) << c.line;
        const FieldDesc* f = &qt.doc.fields[c.field];
        EXPECT_EQ(field_read_signed((u8*)&d + f->offset, f->size), c.want) << c.line;
    }
    // Strings: an unclosed quote runs to the line's end; a lone token is a string too.
    TestArena arena;
    QtDoc* d = cook("---\nname \"open ended  \nlabel plain words\n", &arena);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(blob_string_text(&d->name), "open ended  ");
    EXPECT_STREQ(d->label.value, "plain");
    // Floats: other words and missing components leave the value alone.
    QtDoc p;
    ASSERT_EQ(qvtext_parse(str("---\na_f32 infinite\nv3 1 2\n"), &qt.doc, &p, nullptr, nullptr), 1);
    EXPECT_EQ(p.a_f32, 0.0f);
    EXPECT_EQ(p.v3[1], 2.0f);
    EXPECT_EQ(p.v3[2], 0.0f);
}

// A number's token is read to its end however long it is: leading zeros, long fractions and the
// exponent after them all count.
TEST(Qvtext, long_number_tokens_are_read_in_full) {
    struct Case {
        const char* head;  // the field and what comes before 70 zeros
        const char* tail;  // what comes after them
        u32 field;
        f64 want;  // of a float field, or of an integer field read back signed
    } cases[] = {
        {"a_u32 ", "5", QT_U32, 5},         {"a_i64 -", "9", QT_I64, -9},    {"a_u8 ", "255", QT_U8, -1},
        {"kind ", "1", QT_KIND, 1},         {"a_f64 1", "e-70", QT_F64, 1},  {"a_f64 1.", "e5", QT_F64, 1e5},
        {"a_f32 -0.", "1e72", QT_F32, -10}, {"a_f64 0x1.", "p3", QT_F64, 8},
    };
    const QtTypes& qt = qt_types();
    std::string zeros(70, '0');
    for (const Case& c : cases) {
        std::string line = c.head + zeros + c.tail;
        QtDoc d;
        ASSERT_EQ(qvtext_parse(str("---\n" + line + "\n"), &qt.doc, &d, nullptr, nullptr), 1) << line;
        const FieldDesc* f = &qt.doc.fields[c.field];
        const u8* at = (const u8*)&d + f->offset;
        f64 got = c.field == QT_F64 ? d.a_f64 : c.field == QT_F32 ? (f64)d.a_f32 : (f64)field_read_signed(at, f->size);
        EXPECT_EQ(got, c.want) << line;
    }
    // Past the range after the zeros: refused, as without them.
    QtDoc d;
    TestLogCapture log;
    EXPECT_EQ(qvtext_parse(str("---\na_u8 " + zeros + "256\n"), &qt.doc, &d, nullptr, nullptr), 0);
}

// The words the writer gives values without digits read back as those values, and so do the exact
// hexadecimal texts it gives the doubles no decimal text reaches.
TEST(Qvtext, float_words_and_hexadecimal_bits_read_back) {
    struct Case {
        const char* line;
        f64 want;  // of a_f64, or of a_f32 when the line names it
    } cases[] = {
        {"a_f64 inf", INFINITY},
        {"a_f64 -inf", -INFINITY},
        {"a_f32 -inf", -INFINITY},
        {"a_f64 nan", NAN},
        {"a_f32 3.4028235e38", 3.4028234663852886e38},  // rounds to the largest f32
        {"a_f64 1e-999", 0.0},                          // underflow rounds to zero
        {"a_f64 0x1.da1088f1b7f08p0", 1.8518148031361665},
        {"a_f64 -0x0.0000000000001p-1022", -4.9406564584124654e-324},
        {"a_f64 0x1.8p-3", 0.1875},
        {"a_f64 0X1.8P+3", 12},  // either case, as C prints them
        {"a_f64 -0x1.ABCDEFp0", -0x1.abcdefp0},
        {"a_f32 0x1.Ep-2", 0.46875},
    };
    for (const Case& c : cases) {
        TestArena arena;
        QtDoc* d = cook(std::string("---\n") + c.line + "\n", &arena);
        ASSERT_NE(d, nullptr) << c.line;
        f64 got = strncmp(c.line, "a_f32", 5) == 0 ? (f64)d->a_f32 : d->a_f64;
        if (isnan(c.want))
            EXPECT_TRUE(isnan(got)) << c.line;
        else
            EXPECT_EQ(got, c.want) << c.line;
    }
}

bool same_float(f64 a, f64 b) {
    return (isnan(a) && isnan(b)) || memcmp(&a, &b, 8) == 0;
}
bool same_float(f32 a, f32 b) {
    return (isnan(a) && isnan(b)) || memcmp(&a, &b, 4) == 0;
}

// Every float the writer writes reads back with the same bits (any NaN as a NaN): signed zeros,
// infinities, subnormals, the ends of both ranges and seeded random bit patterns.
TEST(Qvtext, written_floats_read_back_with_the_same_bits) {
    std::vector<f64> values = {0.0,
                               -0.0,
                               1.0,
                               -1.0,
                               0.1,
                               1.0 / 3,
                               5e-324,
                               -5e-324,
                               2.2250738585072014e-308,
                               2.225073858507201e-308,
                               1.7976931348623157e308,
                               -1.7976931348623157e308,
                               1e23,
                               9007199254740993.0,
                               1.401298464324817e-45,
                               1.1754943508222875e-38,
                               3.4028234663852886e38,
                               123456789.125,
                               4.35e-10,
                               INFINITY,
                               -INFINITY,
                               NAN};
    Pcg32 g;
    pcg32_seed(&g, 0xf10a7, 3);
    for (u32 i = 0; i < 4000; i++) {
        u64 bits = (u64)pcg32_next(&g) << 32 | pcg32_next(&g);
        f64 v;
        memcpy(&v, &bits, 8);
        values.push_back(v);
        u32 bits32 = pcg32_next(&g);
        f32 v32;
        memcpy(&v32, &bits32, 4);
        values.push_back(v32);
    }
    const QtTypes& qt = qt_types();
    for (f64 v : values) {
        QtDoc d = {};
        d.a_f64 = v;
        d.a_f32 = (f32)v;
        d.v2[0] = -(f32)v;
        d.body.radius = (f32)v;  // the union's f32 alternative
        std::string text = write(&qt.doc, &d, 1);
        TestArena arena;
        QtDoc* back = cook(text, &arena);
        ASSERT_NE(back, nullptr) << text;
        ASSERT_TRUE(same_float(back->a_f64, v)) << text;
        ASSERT_TRUE(same_float(back->a_f32, (f32)v)) << text;
        ASSERT_TRUE(same_float(back->v2[0], -(f32)v)) << text;
        ASSERT_TRUE(same_float(back->body.radius, (f32)v)) << text;
    }
}

// Strings read back as written, or the writer says it could not write them: there are no escapes,
// so a line break or both quote characters cannot be held.
TEST(Qvtext, written_strings_read_back_or_the_write_is_refused) {
    struct Case {
        const char* text;
        i32 writable;
    } cases[] = {
        {"plain", 1}, {"say \"hi\"", 1},    {"`ticks`", 1},     {"", 1},    {"  padded\t ", 1},
        {"cr\r", 1},  {"both \" and `", 0}, {"line\nbreak", 0}, {"\"`", 0},
    };
    const QtTypes& qt = qt_types();
    for (const Case& c : cases) {
        QtDoc d = {};
        string64_from_string(String{c.text, (u32)strlen(c.text)}, &d.label);
        d.a_u32 = 7;
        d.entity = 9;  // a field after the string: lost when the string cut its line short
        TestArena arena;
        TestLogCapture log;
        StringBuilder sb = sb_create(256, arena.get());
        EXPECT_EQ(qvtext_write(&sb, &qt.doc, &d, 1), c.writable) << c.text;
        if (!c.writable) {
            EXPECT_EQ(log.last(), "qvtext: 'label' holds a line break or both quote characters; it cannot be written");
            continue;
        }
        QtDoc* back = cook(std::string(sb_cstr(&sb), sb_len(&sb)), &arena);
        ASSERT_NE(back, nullptr) << c.text;
        EXPECT_STREQ(back->label.value, c.text);
        EXPECT_EQ(back->entity, 9u) << c.text;
    }
    // A plain token may hold both quote characters: what was read that way is refused when written,
    // in a string field, a string array and an asset reference alike.
    for (const char* body : {"name a\"b`c\n", "tags 2 x a\"b`c\n", "texture a\"b`c QtTexture\n"}) {
        TestArena arena;
        QtDoc* d = cook(std::string("---\n") + body, &arena);
        ASSERT_NE(d, nullptr) << body;
        TestLogCapture log;
        StringBuilder sb = sb_create(256, arena.get());
        EXPECT_EQ(qvtext_write(&sb, &qt.doc, d, 1), 0) << body;
        StringBuilder gen = sb_create(256, arena.get());
        EXPECT_EQ(qvtext_write_generated(&gen, &qt.doc, d, 1), 0) << body;
    }
}

// A count above the elements given is still read when the text after it backs it: the missing
// elements stay zero once a line belongs to the enclosing struct.
TEST(Qvtext, array_counts_the_text_backs_are_read_with_missing_elements_zero) {
    TestArena arena;
    QtDoc* d = cook("---\npairs 3\n  id 1\nweights 1 2.5\n", &arena);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(blob_ptr_count(&d->pairs), 3u);
    EXPECT_EQ(((QtPair*)blob_rel_resolve(&d->pairs))[0].id, 1u);
    EXPECT_EQ(((QtPair*)blob_rel_resolve(&d->pairs))[2].id, 0u);
    EXPECT_EQ(*(f32*)blob_rel_resolve(&d->weights), 2.5f);
    // Asset references take a line each: a field of the enclosing struct is not taken for one.
    QtDoc* r = cook("---\nrefs 3\n  \"a.qva\" u8\nfixed 1 5\npair\n  id 4\n", &arena);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(blob_ptr_count(&r->refs), 3u);
    const BlobAssetRef* refs = (const BlobAssetRef*)blob_rel_resolve(&r->refs);
    EXPECT_STREQ(blob_string_text(&refs[0].path), "a.qva");
    EXPECT_EQ(refs[1].path.len, 0u);
    EXPECT_EQ(r->fixed_n, 1u);
    EXPECT_EQ(r->fixed[0], 5u);
    EXPECT_EQ(r->pair.id, 4u);
}

// Without a builder growable arrays stay empty, but their element lines are still theirs: the
// fields after them are read.
TEST(Qvtext, arrays_read_without_a_builder_keep_the_fields_after_them) {
    const char* arrays[] = {
        "pairs 2\n  id 1\n  weight 1\n\n  id 2\n  weight 2\n",
        "refs 2\n  \"a.qva\" u8\n\n  \"b.qva\" 64 77\n",
        "tags 2 \"a\" \"b\"\n",
    };
    const QtTypes& qt = qt_types();
    for (const char* array : arrays) {
        std::string text = std::string("---\n") + array + "fixed 1 5\nkind QT_KIND_CRATE\n";
        QtDoc d;
        ASSERT_EQ(qvtext_parse(str(text), &qt.doc, &d, nullptr, nullptr), 1) << array;
        EXPECT_EQ(d.pairs.size + d.refs.size + d.tags.size, 0u) << array;
        EXPECT_EQ(d.fixed[0], 5u) << array;
        EXPECT_EQ(d.kind, QT_KIND_CRATE) << array;
    }
}

// Arrays inside array elements: each inner count fits the text after it, but together they claim
// far more elements than the text has bytes. The claims are counted over the whole text.
TEST(Qvtext, nested_array_counts_are_backed_by_the_whole_text) {
    struct Row {
        BlobPtr cells;
    };
    struct Grid {
        BlobAssetHeader header;
        BlobPtr rows;
    };
    TypeDesc u32_type = fx_type("u32", 4, 4, 0, nullptr);
    FieldDesc row_fields[1] = {fx_field("cells", FIELD_TYPE_ARRAY, 0, sizeof(BlobPtr))};
    row_fields[0].element_type = &u32_type;
    row_fields[0].element_field_type = FIELD_TYPE_U32;
    row_fields[0].blob_array = 1;
    TypeDesc row = fx_type("QtRow", sizeof(Row), 4, 1, row_fields);
    FieldDesc grid_fields[2] = {fx_field("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
                                fx_field("rows", FIELD_TYPE_ARRAY, offsetof(Grid, rows), sizeof(BlobPtr))};
    grid_fields[1].element_type = &row;
    grid_fields[1].element_field_type = FIELD_TYPE_STRUCT;
    grid_fields[1].blob_array = 1;
    TypeDesc grid = fx_type("QtGrid", sizeof(Grid), 8, 2, grid_fields);

    std::string written = "---\nrows 2\n  cells 3 1 2 3\n\n  cells 1 4\n";
    TestArena arena;
    u32 size = 0;
    Grid* g = (Grid*)qvtext_cook_blob(str(written), &grid, &size, arena.get());
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(blob_ptr_count(&g->rows), 2u);
    EXPECT_EQ(blob_ptr_count(&((Row*)blob_rel_resolve(&g->rows))[1].cells), 1u);

    std::string claims = "---\nrows 1000\n";
    for (int i = 0; i < 1000; i++) claims += "  cells 900\n";
    TestLogCapture log;
    EXPECT_EQ(qvtext_cook_blob(str(claims), &grid, &size, arena.get()), nullptr);
    EXPECT_NE(log.last().find("elements, more than the text after it holds"), std::string::npos) << log.last();
}

// Elements whose last field the writer leaves out (transient here) still end where the next
// element's first field begins, so every element reads back.
TEST(Qvtext, array_elements_whose_last_field_is_not_written_read_back) {
    struct Item {
        u32 id;
        f32 weight;
        u32 cache;  // transient
    };
    struct Shelf {
        BlobAssetHeader header;
        BlobPtr items;
        u32 after;
    };
    FieldDesc item_fields[3] = {fx_field("id", FIELD_TYPE_U32, 0, 4), fx_field("weight", FIELD_TYPE_F32, 4, 4),
                                fx_field("cache", FIELD_TYPE_U32, 8, 4)};
    item_fields[2].transient = 1;
    TypeDesc item = fx_type("QtShelfItem", sizeof(Item), 4, 3, item_fields);
    FieldDesc shelf_fields[3] = {fx_field("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
                                 fx_field("items", FIELD_TYPE_ARRAY, offsetof(Shelf, items), sizeof(BlobPtr)),
                                 fx_field("after", FIELD_TYPE_U32, offsetof(Shelf, after), 4)};
    shelf_fields[1].element_type = &item;
    shelf_fields[1].element_field_type = FIELD_TYPE_STRUCT;
    shelf_fields[1].blob_array = 1;
    TypeDesc shelf = fx_type("QtShelf", sizeof(Shelf), 8, 3, shelf_fields);

    std::string text =
        "---\nitems 3\n  id 1\n  weight 0.500000\n\n  id 2\n  weight 1.500000\n\n  id 3\n  weight 2.500000\nafter 9\n";
    TestArena arena;
    u32 size = 0;
    Shelf* s = (Shelf*)qvtext_cook_blob(str(text), &shelf, &size, arena.get());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(blob_ptr_count(&s->items), 3u);
    const Item* items = (const Item*)blob_rel_resolve(&s->items);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(items[i].id, i + 1) << i;
        EXPECT_EQ(items[i].weight, 0.5f + (f32)i) << i;
    }
    EXPECT_EQ(s->after, 9u);
    EXPECT_EQ(body_of(write(&shelf, s, 0)), body_of(text));
}

// The lines between asset references are blank however an editor left them.
TEST(Qvtext, asset_references_are_separated_by_any_blank_line) {
    const char* separators[] = {"\n", "  \n", "\t \r\n", "\r\n"};
    for (const char* separator : separators) {
        TestArena arena;
        std::string text = std::string("---\nrefs 2\n  \"a.qva\" u8\n") + separator + "  \"b.qva\" 64 77\nfixed 1 5\n";
        QtDoc* d = cook(text, &arena);
        ASSERT_NE(d, nullptr) << text;
        ASSERT_EQ(blob_ptr_count(&d->refs), 2u) << text;
        const BlobAssetRef* refs = (const BlobAssetRef*)blob_rel_resolve(&d->refs);
        EXPECT_STREQ(blob_string_text(&refs[1].path), "b.qva") << text;
        EXPECT_EQ(refs[1].typehash, 77u) << text;
        EXPECT_EQ(d->fixed[0], 5u) << text;
    }
}

// A reference's type is written by name only when the name reads back to the same size and hash.
TEST(Qvtext, asset_reference_types_read_back_as_written) {
    struct Case {
        u32 type_size, typehash;
        const char* written;
    } cases[] = {
        {1, blob_type_hash("u8"), "\"p\" u8"},
        {1, 999, "\"p\" 1 999"},
        {1, 0, "\"p\" 1 0"},
        {0, 0, "\"p\" 0 0"},
        {64, 77, "\"p\" 64 77"},
        {4294967295u, 4294967295u, "\"p\" 4294967295 4294967295"},
    };
    const QtTypes& qt = qt_types();
    for (const Case& c : cases) {
        TestArena arena;
        std::string text =
            "---\nrefs 1\n  \"p\" " + std::to_string(c.type_size) + " " + std::to_string(c.typehash) + "\n";
        QtDoc* d = cook(text, &arena);
        ASSERT_NE(d, nullptr) << text;
        std::string written = write(&qt.doc, d, 1);
        EXPECT_NE(written.find(std::string("refs 1\n  ") + c.written + "\n"), std::string::npos) << written;
        QtDoc* back = cook(written, &arena);
        ASSERT_NE(back, nullptr) << written;
        const BlobAssetRef* ref = (const BlobAssetRef*)blob_rel_resolve(&back->refs);
        EXPECT_EQ(ref->type_size, c.type_size) << written;
        EXPECT_EQ(ref->typehash, c.typehash) << written;
    }
}

TEST(Qvtext, union_tag_is_set_from_the_alternative_read) {
    TestArena arena;
    QtDoc* d = cook("---\ncrate\n  id 4\n", &arena);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, QT_KIND_CRATE);
    EXPECT_EQ(d->body.crate.id, 4u);
    QtDoc* ball = cook("---\nkind QT_KIND_BALL\nball 2.5\n", &arena);
    ASSERT_NE(ball, nullptr);
    EXPECT_EQ(ball->body.radius, 2.5f);
}

TEST(Qvtext, float_text_is_exact_and_always_ends) {
    struct Case {
        f64 value;
        bool single;
        const char* text;  // null: only the round trip is checked
    } cases[] = {
        {1.0, true, "1.000000"},
        {0.1f, true, "0.100000"},
        {-2.5, false, "-2.500000"},
        {INFINITY, true, "inf"},
        {-INFINITY, false, "-inf"},
        {NAN, true, "nan"},
        {NAN, false, "nan"},
        {3.4028234663852886e38, true, nullptr},  // beyond 64-bit fixed point
        {1e-7f, true, nullptr},
        {1.4e-45f, true, nullptr},
        {0.1, false, nullptr},
        {1e300, false, nullptr},
        {-2.5e-300, false, nullptr},
        {123456789.125, false, nullptr},
        {-0.0, false, "-0.000000"},
        {-0.0f, true, "-0.000000"},  // the sign bit is kept
        // The smallest subnormal has a decimal text; no decimal text reaches the double nearest
        // 1.8518148031361665 through the reader's scaling, so its bits are written exactly.
        {4.9406564584124654e-324, false, "5.e-324"},
        {1.8518148031361665, false, "0x1.da1088f1b7f08p0"},
    };
    for (const Case& c : cases) {
        TestArena arena;
        StringBuilder sb = sb_create(64, arena.get());
        if (c.single)
            qvtext_write_f32(&sb, (f32)c.value);
        else
            qvtext_write_f64(&sb, c.value);
        std::string text(sb_cstr(&sb), sb_len(&sb));
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
        if (isfinite(c.value) && text.find("0x") == std::string::npos) {
            f64 back = parse_f64(text.data(), (u32)text.size());
            if (c.single)
                EXPECT_EQ((f32)back, (f32)c.value) << text;
            else
                EXPECT_EQ(back, c.value) << text;
        }
    }
}

TEST(Qvtext, ranges_write_back_only_what_was_read) {
    const QtTypes& qt = qt_types();
    const char* body =
        "a_u32 7\n"
        "pair\n"
        "  weight 0.500000\n"
        "kind QT_KIND_BALL\n"
        "ball 3.000000\n";
    std::string text = std::string("---\n") + body;
    TestArena arena;
    QtDoc d;
    FieldRangeList ranges = {};
    ranges.allocator = arena.get();
    QvtextCursor cur = {text.data(), (u32)text.size(), 4, 1};
    i32 error = 0;
    EXPECT_EQ(qvtext_parse_body(&cur, &qt.doc, &d, nullptr, &ranges, &error), 5u);
    EXPECT_EQ(error, 0);
    StringBuilder sb = sb_create(64, arena.get());
    qvtext_write_ranges(&sb, &qt.doc, &d, 0, ranges.items, ranges.count);
    EXPECT_EQ(std::string(sb_cstr(&sb), sb_len(&sb)), body);

    // A full list drops what does not fit and writes nothing past itself.
    FieldRangeList small = {};
    small.allocator = arena.get();
    small.max_capacity = 2;
    cur = {text.data(), (u32)text.size(), 4, 1};
    qvtext_parse_body(&cur, &qt.doc, &d, nullptr, &small, &error);
    EXPECT_EQ(small.count, 2u);
    EXPECT_EQ(small.capacity, 2u);
}

TEST(Qvtext, cooked_blobs_lay_out_headers_strings_and_arrays) {
    TestArena arena;
    u32 size = 0;
    QtDoc* d = cook(
        "type QtDoc\nversion 5\n---\nname \"abc\"\ntags 2 \"abcd\" \"\"\nweights 0\ninner\n  depth 1\n"
        "  note \"xyz\"\n",
        &arena, &size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(d->header.version, 23u);  // whatever the text's version line says
    EXPECT_EQ(d->header.asset_size, size);
    EXPECT_EQ(d->header.asset_type_hash, fnv1a32_cstr("QtDoc"));
    // "abc" takes 4 bytes; "abcd" 8; "" 4 zero bytes with a valid offset.
    StringBlob* tags = (StringBlob*)blob_rel_resolve(&d->tags);
    const u8* abc = (const u8*)blob_string_text(&d->name);
    EXPECT_EQ((const u8*)tags - abc, 4);
    const u8* abcd = (const u8*)blob_string_text(&tags[0]);
    const u8* empty = (const u8*)blob_string_text(&tags[1]);
    EXPECT_EQ(empty - abcd, 8);
    EXPECT_EQ(tags[1].len, 0u);
    EXPECT_NE(tags[1].offset, 0);
    EXPECT_EQ(d->weights.offset | d->weights.size | d->weights.type_size | d->weights.typehash, 0u);
    // The nested asset covers itself and everything read inside it, up to the blob's end.
    QtInner* inner = (QtInner*)blob_rel_resolve(&d->inner_offset);
    EXPECT_EQ((const u8*)inner + inner->header.asset_size, (const u8*)d + size);
    EXPECT_EQ(inner->header.version, 23u);
    EXPECT_STREQ(blob_string_text(&inner->note), "xyz");

    u32 weights_size = 0;
    QtDoc* w = cook("---\nweights 3 1 2 3\n", &arena, &weights_size);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->weights.size, 12u);
    EXPECT_EQ(w->weights.type_size, 4u);
    EXPECT_EQ(w->weights.typehash, fnv1a32_cstr("f32"));
}

TEST(Qvtext, cook_file_writes_whole_blobs_and_refuses_unportable_types) {
    TestArena arena;
    TestTempDir folder("qvtext_cook");
    ASSERT_FALSE(folder.path.empty());
    std::string src = folder / "doc.qvt", dst = folder / "out/doc.qva";
    std::string text = std::string("---\nname \"cooked\"\n");
    ASSERT_EQ(os_write_file(src.c_str(), text.data(), text.size()), 1u);
    ASSERT_EQ(qvtext_cook_file(src.c_str(), dst.c_str(), &qt_types().doc), 1);
    OsFileData out = os_read_file(dst.c_str(), arena.get());
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(((QtDoc*)out.data)->header.asset_size, out.size);
    EXPECT_EQ(os_file_exists((dst + ".tmp").c_str()), 0u);

    // A text that does not parse leaves the old blob in place.
    std::string bad = "---\na_u32 1\na_u8 1\n";
    ASSERT_EQ(os_write_file(src.c_str(), bad.data(), bad.size()), 1u);
    {
        TestLogCapture log;
        EXPECT_EQ(qvtext_cook_file(src.c_str(), dst.c_str(), &qt_types().doc), 0);
        EXPECT_EQ(log.last(), "qvt cook: failed to parse " + src);
    }
    OsFileData kept = os_read_file(dst.c_str(), arena.get());
    ASSERT_EQ(kept.size, out.size);
    EXPECT_EQ(memcmp(kept.data, out.data, out.size), 0);

    TypeDesc unportable = qt_types().doc;
    unportable.portable = 0;
    TestLogCapture log;
    EXPECT_EQ(qvtext_cook_file("/nonexistent/x.qvt", dst.c_str(), &unportable), 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "cook: /nonexistent/x.qvt: QtDoc.layout differs between targets -- cooked data is shared by 64-bit and "
              "wasm builds; use Ptr64 / StringBlob / BlobArray / a fixed string (String64Bytes)");
}

TEST(Qvtext, type_name_comes_from_the_first_line) {
    struct Case {
        const char* text;
        i32 ok;
        const char* name;
    } cases[] = {
        {"type QtDoc\nversion 1\n---\n", 1, "QtDoc"},
        {"\n  \ntype  Spaced  \n", 1, "Spaced"},
        {"version 1\ntype QtDoc\n", 0, ""},
        {"type\n", 0, ""},
        {"type aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", 1,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const Case& c : cases) {
        String64Bytes name = {};
        EXPECT_EQ(qvtext_read_type_name(c.text, (u32)strlen(c.text), &name), c.ok) << c.text;
        EXPECT_STREQ(name.value, c.name) << c.text;
    }
}

// A type that points at itself nests as deep as its text: the reader stops at its depth limit.
TEST(Qvtext, self_nesting_pointer_stops_at_the_depth_limit) {
    struct Node {
        BlobAssetHeader header;
        i32 next;
        u32 value;
    };
    FieldDesc fields[3] = {fx_field("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
                           fx_field("next", FIELD_TYPE_STRUCT, offsetof(Node, next), 4),
                           fx_field("value", FIELD_TYPE_U32, offsetof(Node, value), 4)};
    TypeDesc node = fx_type("QtNode", sizeof(Node), 8, 3, fields);
    fields[1].element_type = &node;
    fields[1].is_pointer = 1;
    std::string text = "---\n";
    for (int i = 0; i < 10000; ++i) text += "next\n";
    TestArena arena;
    TestLogCapture log;
    u32 size = 0;
    EXPECT_EQ(qvtext_cook_blob(str(text), &node, &size, arena.get()), nullptr);
    EXPECT_NE(log.last().find("nested deeper than 64 levels"), std::string::npos);
    Node plain;
    EXPECT_EQ(qvtext_parse(str(text), &node, &plain, nullptr, nullptr), 0);
    EXPECT_EQ(plain.next, 0);
}

}  // namespace
