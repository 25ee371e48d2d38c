// Tests of the JSON writer.
#include "lib/data/json_serializer.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "lib/data/json_parser.h"
#include "lib/memory.h"
#include "support/test_log_capture.h"

namespace {

struct Writer {
    Arena* arena = ARENA_CREATE(QV_MB(4), QV_KB(64));
    Allocator alloc;
    JsonSerializer s;
    explicit Writer(u32 capacity = 4096) {
        arena_allocator(&alloc, arena);
        json_serializer_init(&s, &alloc, capacity);
    }
    ~Writer() { arena_destroy(arena); }
    std::string text() { return json_serializer_finish(&s); }
};

TEST(JsonSerializer, numbers_print_as_integers_or_trimmed_decimals) {
    struct Case {
        f64 value;
        const char* text;
    } cases[] = {
        {1.0, "1"},
        {-7.0, "-7"},
        {0.1, "0.1"},
        {2.50, "2.5"},
        {-2.5, "-2.5"},
        {1e-13, "0"},
        {0.000000000001, "0.000000000001"},
        {9007199254740992.0, "9007199254740992"},  // 2^53
        {123456.789, "123456.789"},
        // Every double from 2^53 on is an integer; below it the shortest decimals that read back.
        {9007199254740994.0, "9007199254740994"},
        {-100000000000000016.0, "-100000000000000016"},
        {1234567.123456789, "1234567.123456789"},
        {-169219.35856596555, "-169219.35856596555"},
        {0.30000000000000004, "0.3"},  // 17 decimals needed: rounded to 12
        {4.9e-324, "0"},
        {1e20, "100000000000000000000"},
        {-18446744073709551616.0, "-18446744073709551616"},  // 2^64, past the fixed-point path
        // DBL_MAX: every digit of its exact integer value.
        {1.7976931348623157e308,
         "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781"
         "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
         "850845513394230458323690322294816580855933212334827479782620414472316873817718091929988125040402618412485836"
         "8"},
        {NAN, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const Case& c : cases) {
        Writer w;
        json_write_number(&w.s, c.value);
        EXPECT_EQ(w.text(), c.text) << c.value;
    }
}

TEST(JsonSerializer, strings_escape_quotes_and_controls_and_drop_the_rest) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {std::string("\t\"\\\x01\x7f", 5), "\"\\t\\\"\\\\\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // UTF-8 passes through
        {std::string("a\0b", 3), "\"ab\""},                                    // a 0 byte among n bytes is dropped
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        Writer w;
        json_write_string_n(&w.s, c.bytes.data(), (u32)c.bytes.size());
        EXPECT_EQ(w.text(), c.text);
    }
    Writer w;
    json_write_string(&w.s, nullptr);
    json_write_string(&w.s, "stop\0here");
    json_write_raw(&w.s, nullptr);
    EXPECT_EQ(w.text(), "\"\"\"stop\"");
}

// The escaping rule, a byte at a time: what the block-at-a-time writer must agree with.
std::string escaped_by_rule(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        const char* pairs = "\bb\tt\nn\ff\rr\"\"\\\\";
        const char* hit = c ? strchr(pairs, (char)c) : nullptr;
        if (hit && (hit - pairs) % 2 == 0)
            out += '\\', out += hit[1];
        else if (c >= 32 && c != 127)
            out += (char)c;
    }
    return out + "\"";
}

// A string whose every byte could be escaped within the room left is written sixteen bytes at a
// time; one that might not fit goes byte by byte. Both give the rule's text for a byte to escape,
// to drop or to pass in every place of a block.
TEST(JsonSerializer, strings_write_alike_at_every_length_position_and_room) {
    const char specials[] = {'"', '\\', '\n', '\x01', '\x7f', '\x1f', ' ', (char)0xC3};
    Writer w;
    for (u32 length = 0; length <= 40; length++) {
        for (u32 at = 0; at <= length; at++) {
            for (char special : specials) {
                std::string bytes(length, 'x');
                for (u32 i = 0; i < length; i++) bytes[i] = (char)('a' + i % 26);
                if (at < length) bytes[at] = special;
                if (length > 1) bytes[length - 1] = '\t';
                std::string want = escaped_by_rule(bytes);
                // Room for every byte escaped, and only just room for the text and its terminator.
                for (u32 capacity : {2 * length + 4, (u32)want.size() + 2}) {
                    arena_reset(w.arena);
                    json_serializer_init(&w.s, &w.alloc, capacity);
                    json_write_string_n(&w.s, bytes.data(), length);
                    EXPECT_EQ(w.text(), want) << length << " " << at << " " << (i32)special << " " << capacity;
                }
            }
        }
    }
}

TEST(JsonSerializer, tokens_compose_a_document_the_reader_reads_back) {
    Writer w;
    JsonSerializer* s = &w.s;
    json_write_object_begin(s);
    json_write_key(s, "name");
    json_write_string(s, "line\n\"two\"");
    json_write_comma(s);
    json_write_key(s, "list");
    json_write_array_begin(s);
    json_write_number(s, -0.25);
    json_write_comma(s);
    json_write_bool(s, 7);
    json_write_comma(s);
    json_write_bool(s, 0);
    json_write_comma(s);
    json_write_null(s);
    json_write_array_end(s);
    json_write_char(s, ' ');
    json_write_raw(s, ",\"raw\":{}");
    json_write_object_end(s);
    std::string text = w.text();
    EXPECT_EQ(text, "{\"name\":\"line\\n\\\"two\\\"\",\"list\":[-0.25,true,false,null] ,\"raw\":{}}");
    EXPECT_EQ(w.s.len, text.size());

    JsonReader r;
    json_reader_init(&r, text.c_str(), &w.alloc);
    ASSERT_EQ(json_reader_expect_object(&r), 1);
    EXPECT_STREQ(json_reader_string(&r), "name");
    ASSERT_EQ(json_reader_expect_colon(&r), 1);
    EXPECT_STREQ(json_reader_string(&r), "line\n\"two\"");
}

TEST(JsonSerializerDeathTest, every_write_keeps_one_byte_spare) {
    Writer four(4);
    json_write_object_begin(&four.s);
    json_write_object_end(&four.s);
    EXPECT_EQ(four.s.len, 2u);
    EXPECT_EQ(four.text(), "{}");
    Writer three(3);
    json_write_object_begin(&three.s);
    json_write_object_end(&three.s);
    EXPECT_DEATH(json_serializer_finish(&three.s), "needed < serializer->capacity");
    Writer small(8);
    EXPECT_DEATH(json_write_string(&small.s, "abcdefgh"), "needed < serializer->capacity");
}

// A bounded serializer that runs out keeps nothing more, even a later piece that would fit, and
// gives no text: its caller can never write a cut-off document.
TEST(JsonSerializer, bounded_serializer_that_runs_out_gives_no_text) {
    TestLogCapture log;
    Writer w(16);
    json_serializer_init_bounded(&w.s, &w.alloc, 16);
    json_write_object_begin(&w.s);
    json_write_key(&w.s, "k");
    json_write_string(&w.s, "a value too long");
    u32 len = w.s.len;
    json_write_object_end(&w.s);
    EXPECT_EQ(w.s.len, len) << "nothing is appended once full";
    EXPECT_EQ(json_serializer_finish(&w.s), nullptr);
    EXPECT_EQ(w.s.full, 1u);
    ASSERT_EQ(log.lines.size(), 1u) << "logged once";
    EXPECT_EQ(log.last(), "json: the text needs more than the serializer's 16 B; it is dropped");

    Writer fits(16);
    json_serializer_init_bounded(&fits.s, &fits.alloc, 16);
    json_write_object_begin(&fits.s);
    json_write_object_end(&fits.s);
    EXPECT_STREQ(json_serializer_finish(&fits.s), "{}");
}

}  // namespace
