// Tests of the string builder, terminated-string and slice helpers, and number parsing.
#include "lib/string_builder.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/allocator_tlsf.h"
#include "lib/fmt.h"
#include "lib/memory.h"

namespace {

// Keeps a null String apart from an empty one, since several helpers return null for "no result"
// and "" for a result of length zero. It copies by length and needs no terminator.
std::string str(String s) {
    return s.value ? std::string(s.value, s.len) : std::string("<null>");
}
// Borrows the characters without copying, so the source must outlive the String. Length 0 still
// carries a non-null pointer.
String S(const char* s) {
    return String{s, (u32)strlen(s)};
}

// The arena member is initialized before the constructor body binds the allocator to it. Strings
// made through alloc are never freed one by one in these tests; they go when the arena is
// destroyed.
struct ArenaAlloc {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    ArenaAlloc() { arena_allocator(&alloc, arena); }
    ~ArenaAlloc() { arena_destroy(arena); }
};

TEST(StringBuilder, fixed_buffer_keeps_what_fits_and_reports_the_cut) {
    char buf[8];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    // Eight bytes hold seven characters and the terminator. The -1 reports the cut, but the part
    // that fitted stays in the builder.
    EXPECT_EQ(sb_append_cstr(&sb, "hello world"), -1);
    EXPECT_STREQ(sb_cstr(&sb), "hello w");
    EXPECT_EQ(sb_len(&sb), 7u);
    EXPECT_EQ(sb_append_char(&sb, '!'), -1);
    EXPECT_STREQ(sb_cstr(&sb), "hello w");
    EXPECT_EQ(sb_append_u64(&sb, 5), -1);
    EXPECT_EQ(sb_remaining(&sb), 0u);

    // A one-byte buffer has room for the terminator alone. Appending an empty text still succeeds,
    // because nothing is cut.
    char one[1];
    sb_init(&sb, one, 1);
    EXPECT_EQ(sb_append_cstr(&sb, "x"), -1);
    EXPECT_EQ(sb_append_char(&sb, 'x'), -1);
    EXPECT_EQ(sb_append_cstr(&sb, ""), 0);
    EXPECT_STREQ(sb_cstr(&sb), "");

    char nums[4];
    sb_init(&sb, nums, sizeof nums);
    EXPECT_EQ(sb_append_u32(&sb, 12345), -1) << "numbers truncate like any text";
    EXPECT_STREQ(sb_cstr(&sb), "123");
}

TEST(StringBuilder, growing_builder_doubles_from_64) {
    ArenaAlloc a;
    // Capacity 0 delays the allocation: data stays null until the first append.
    StringBuilder sb = sb_create(0, &a.alloc);
    EXPECT_EQ(sb.data, nullptr);
    EXPECT_EQ(sb_append(&sb, "12345", 5), 0);
    EXPECT_EQ(sb.capacity, 64u);
    // 5 + 195 characters and the terminator need 201 bytes, so the capacity doubles 64, 128, 256.
    std::string big(195, 'x');
    EXPECT_EQ(sb_append(&sb, big.data(), (u32)big.size()), 0) << "needs 201 bytes";
    EXPECT_EQ(sb.capacity, 256u);
    EXPECT_EQ(std::string(sb_cstr(&sb)), "12345" + big);
    sb_clear(&sb);
    EXPECT_EQ(sb.capacity, 256u) << "capacity never shrinks";
    EXPECT_STREQ(sb_cstr(&sb), "");
    // A null pointer counts as no text even with a length of 4, and a zero character adds nothing;
    // both report success.
    EXPECT_EQ(sb_append(&sb, nullptr, 4), 0);
    EXPECT_EQ(sb_append_char(&sb, 0), 0);
    EXPECT_EQ(sb_len(&sb), 0u);
}

// A piece of the builder's own text appended or formatted again, through a heap that moves and
// frees the old block when the builder grows: the piece is read from live memory.
TEST(StringBuilder, appending_its_own_text_survives_growth) {
    struct Case {
        const char* start;
        u32 from;    // each round appends the builder's text from this byte to its end
        u32 rounds;  // text doubles or so each round, so every round reallocates
        // Null means that the expected text is built in the loop below.
        const char* want;
    } cases[] = {
        {"0123456789", 0, 1, "01234567890123456789"},
        {"0123456789", 3, 2, "0123456789345678934567893456789"},
        {"ab", 0, 6, nullptr},  // 128 bytes of "ab"
    };
    TlsfHeap* heap = tlsf_create_raw(QV_MB(4), QV_MB(1));
    Allocator heap_alloc;
    tlsf_allocator(&heap_alloc, heap);
    for (const Case& c : cases) {
        StringBuilder sb = sb_create(16, &heap_alloc);
        void* neighbour = heap_alloc.alloc(heap_alloc.user, 64, 16, 0);  // the builder cannot grow in place
        sb_append_cstr(&sb, c.start);
        // The source pointer is computed before the call and points into the block that the call
        // may move. In the second case round one appends 7 bytes (10 to 17) and round two appends
        // 14 (17 to 31).
        for (u32 r = 0; r < c.rounds; r++) EXPECT_EQ(sb_append(&sb, sb.data + c.from, (u32)sb.length - c.from), 0);
        // "ab" doubled six times is 128 bytes, or 64 pairs.
        std::string want = c.want ? c.want : std::string();
        for (u32 i = 0; !c.want && i < 64; i++) want += "ab";
        EXPECT_EQ(std::string(sb_cstr(&sb)), want) << c.start;
        heap_alloc.free(heap_alloc.user, neighbour);
        // The test releases the builder's block itself, through the allocator that supplied it. It
        // must use the current sb.data, since growth replaces the first block.
        heap_alloc.free(heap_alloc.user, sb.data);
    }
    // The same through the formatter, the piece as a terminated string or as a slice.
    for (u32 as_slice = 0; as_slice < 2; as_slice++) {
        StringBuilder sb = sb_create(16, &heap_alloc);
        void* neighbour = heap_alloc.alloc(heap_alloc.user, 64, 16, 0);
        sb_append_cstr(&sb, "hello");
        // The slice covers "ell" and relies on its length alone. The terminated form ends at the
        // builder's own terminator, the very byte where the new output begins, so the formatter
        // must not lose the original end of the text.
        FmtArg piece = as_slice ? fmt_arg_string(String{sb.data + 1, 3}) : fmt_arg_cstr(sb.data);
        EXPECT_EQ(sb_fmt(&sb, " [%] ", FMT_ARGS(piece)), 0);
        EXPECT_EQ(std::string(sb_cstr(&sb)), as_slice ? "hello [ell] " : "hello [hello] ");
        std::string pad(100, '.');
        // The previous call may have moved the text, so the piece is taken again from the current
        // sb.data. The 100 dots go out before it and exceed the initial 16 bytes.
        piece = as_slice ? fmt_arg_string(String{sb.data, 5}) : fmt_arg_cstr(sb.data);
        EXPECT_EQ(sb_fmt(&sb, "%%", FMT_ARGS(pad.c_str(), piece)), 0);
        EXPECT_EQ(std::string(sb_cstr(&sb)),
                  (as_slice ? "hello [ell] " : "hello [hello] ") + pad + (as_slice ? "hello" : "hello [hello] "));
        heap_alloc.free(heap_alloc.user, neighbour);
        heap_alloc.free(heap_alloc.user, sb.data);
    }
    tlsf_destroy(heap);
}

TEST(StringBuilder, fmt_on_a_growing_builder_keeps_text_beyond_its_estimate) {
    ArenaAlloc a;
    // A date pattern far longer than the formatter's per-argument guess of 32 bytes.
    std::string pattern(700, '-');
    // The dashes are copied as they are and yyyy becomes the year, so one argument expands to 704
    // characters.
    pattern += "yyyy";
    FmtDateTime date = {2024, 3, 5, 7, 8, 9};
    StringBuilder sb = sb_create(16, &a.alloc);
    sb_append_cstr(&sb, "head:");
    EXPECT_EQ(sb_fmt(&sb, "<%>", FMT_ARGS(fmt_arg_date(date, pattern.c_str()))), 0);
    EXPECT_EQ(std::string(sb_cstr(&sb)), "head:<" + std::string(700, '-') + "2024>");

    char buf[16];
    StringBuilder fixed;
    sb_init(&fixed, buf, sizeof buf);
    sb_append_cstr(&fixed, "ab");
    // The buffer takes 15 characters: "ab" plus the first 13 of the formatted text.
    EXPECT_EQ(sb_fmt(&fixed, "n=% and more text", FMT_ARGS(42)), -1);
    EXPECT_STREQ(sb_cstr(&fixed), "abn=42 and more");
    // Clearing makes the full buffer usable again; the earlier cut has no effect on later results.
    sb_clear(&fixed);
    EXPECT_EQ(sb_fmt(&fixed, "n=%", FMT_ARGS(42)), 0);
    EXPECT_STREQ(sb_cstr(&fixed), "n=42");
}

// An allocator that has no memory left, as a non-fatal heap answers when it is exhausted.
void* refuse_alloc(void*, u64, u64, u32) {
    return nullptr;
}
void* refuse_realloc(void*, void*, u64, u32) {
    return nullptr;
}
// Nothing is ever handed out, so there is nothing to release.
void refuse_free(void*, void*) {}

TEST(StringBuilder, refused_allocation_leaves_an_empty_builder) {
    Allocator none = {};
    none.alloc = refuse_alloc;
    none.realloc = refuse_realloc;
    none.free = refuse_free;
    // The refused request for 64 bytes must leave capacity 0. A builder that recorded 64 would let
    // the next append write through a null pointer.
    StringBuilder sb = sb_create(64, &none);
    EXPECT_EQ(sb.data, nullptr);
    EXPECT_EQ(sb.capacity, 0u);
    EXPECT_EQ(sb_append_cstr(&sb, "text"), -1);
    EXPECT_EQ(sb_fmt(&sb, "n=%", FMT_ARGS(1)), -1);
    EXPECT_EQ(sb_len(&sb), 0u);
}

TEST(StringBuilder, append_f64_rounds_half_up_and_drops_trailing_zeros) {
    // The value is rounded at the requested decimals before zeros are dropped: 0.999 with 2
    // becomes 1.00 and prints "1", and 0.125 becomes 0.13. Negative zero prints without its sign.
    struct Case {
        f64 value;
        u32 decimals;
        const char* text;
    } cases[] = {
        {0.999, 2, "1"},   {0.001, 2, "0"},        {-0.0, 2, "0"},     {1.5, 3, "1.5"}, {2.0, 2, "2"},
        {0.05, 2, "0.05"}, {-3.14159, 2, "-3.14"}, {0.125, 2, "0.13"}, {7.25, 0, "7"},  {12.0625, 4, "12.0625"},
    };
    for (const Case& c : cases) {
        char buf[64];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        EXPECT_EQ(sb_append_f64(&sb, c.value, c.decimals), 0);
        EXPECT_STREQ(sb_cstr(&sb), c.text) << c.value << " with " << c.decimals;
    }
}

// Values whose scaled form passes a u64 (a large magnitude, or many decimals) keep their digits.
TEST(StringBuilder, append_f64_keeps_the_digits_of_large_values) {
    // A u64 ends near 1.8e19. Scaling by the decimals gives 1e20, 2.5e19 and about 1.2e20 here, so
    // each case goes past it.
    struct Case {
        f64 value;
        u32 decimals;
        const char* text;
    } cases[] = {
        {1e18, 2, "1000000000000000000"},
        {2.5, 19, "2.5"},
        {-123456789012.5, 9, "-123456789012.5"},
    };
    for (const Case& c : cases) {
        char buf[64];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        EXPECT_EQ(sb_append_f64(&sb, c.value, c.decimals), 0);
        EXPECT_STREQ(sb_cstr(&sb), c.text) << c.value << " with " << c.decimals;
    }
}

TEST(StringBuilder, quoting_for_shells_and_windows_arguments) {
    enum { SH, QUOTED, WIN };
    // The SH form closes the quote, escapes the apostrophe and reopens: it's becomes 'it'\''s'.
    // The QUOTED form switches to double quotes when the text holds an apostrophe. The WIN form
    // doubles backslashes only in front of a quote, including the closing one, so a\"b needs three
    // before its inner quote while a b\c keeps its single one. An empty text is quoted in all
    // three, or the argument would vanish.
    struct Case {
        int kind;
        const char* in;
        const char* out;
    } cases[] = {
        {SH, "it's", "'it'\\''s'"},
        {SH, "a b", "'a b'"},
        {SH, "x=1,y", "x=1,y"},
        {SH, "", "''"},
        {SH, "$HOME", "'$HOME'"},
        {QUOTED, "plain", "plain"},
        {QUOTED, "a b", "'a b'"},
        {QUOTED, "it's \"x\" \\", "\"it's \\\"x\\\" \\\\\""},
        {QUOTED, "", "''"},
        {WIN, "plain\\path", "plain\\path"},
        {WIN, "a\\\"b", "\"a\\\\\\\"b\""},
        {WIN, "has space\\", "\"has space\\\\\""},
        {WIN, "a b\\c", "\"a b\\c\""},
        {WIN, "", "\"\""},
    };
    for (const Case& c : cases) {
        char buf[64];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        i32 r = c.kind == SH       ? sb_append_sh_quoted(&sb, c.in)
                : c.kind == QUOTED ? sb_append_quoted(&sb, c.in)
                                   : sb_append_win_arg(&sb, c.in);
        EXPECT_EQ(r, 0);
        EXPECT_STREQ(sb_cstr(&sb), c.out) << c.in;
    }
    // Three characters fit, so the result is an unclosed quote. Only the return value tells the
    // caller that the text cannot be used as an argument.
    char small[4];
    StringBuilder sb;
    sb_init(&sb, small, sizeof small);
    EXPECT_EQ(sb_append_sh_quoted(&sb, "a b"), -1) << "the closing quote did not fit";
    EXPECT_STREQ(sb_cstr(&sb), "'a ");
}

TEST(StringBuilder, line_and_indent_helpers) {
    char buf[32];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    // Level 2 gives four spaces, and a negative level adds nothing.
    sb_append_indent(&sb, 2);
    sb_append_indent(&sb, -1);
    sb_append_line(&sb, "x");
    sb_append_space(&sb);
    sb_append_string(&sb, S("yz"));
    EXPECT_STREQ(sb_cstr(&sb), "    x\n yz");
}

TEST(StringBuilderDeathTest, create_without_allocator_asserts) {
    EXPECT_DEATH(sb_create(16, nullptr), "assert triggered: sb_create needs an allocator");
}

TEST(CString, search_compare_and_copy_edge_cases) {
    // The exact and the folding search disagree on an empty haystack, so one cannot simply replace
    // the other.
    EXPECT_EQ(cstr_contains("", ""), 0) << "an empty haystack contains nothing";
    EXPECT_EQ(cstr_contains("abc", ""), 1);
    EXPECT_EQ(cstr_contains(nullptr, "a"), 0);
    EXPECT_EQ(cstr_contains_nocase("", ""), 1) << "the folding search finds an empty needle anywhere";
    EXPECT_EQ(cstr_contains_nocase("Hello", "LL"), 1);
    const char* h = "abcabc";
    EXPECT_EQ(cstr_find(h, "ca"), h + 2);
    EXPECT_EQ(cstr_find(h, ""), h);
    EXPECT_EQ(cstr_find("", ""), nullptr);
    EXPECT_EQ(cstr_index_of(h, "bc"), 1u);
    // The index form is unsigned and reports a miss as the largest u32, not as -1 or null.
    EXPECT_EQ(cstr_index_of(h, "x"), 0xFFFFFFFFu);
    EXPECT_EQ(cstr_find_last_char(h, 'a'), h + 3);
    // The terminator is not part of the searched text, so looking for it finds nothing.
    EXPECT_EQ(cstr_find_last_char(h, 0), nullptr);
    EXPECT_EQ(cstr_ends_with("file.TXT", ".txt"), 0);
    EXPECT_EQ(cstr_ends_with_nocase("file.TXT", ".txt"), 1);
    EXPECT_EQ(cstr_ends_with("a", ""), 1);
    EXPECT_EQ(cstr_ends_with(nullptr, ""), 0);
    EXPECT_LT(cstr_cmp("ab", "abc"), 0) << "a proper prefix compares lower";
    EXPECT_GT(cstr_cmp("\xff", "a"), 0) << "bytes compare as unsigned";
    EXPECT_EQ(cstr_eq_nocase("MiXed", "mixed"), 1);
    EXPECT_EQ(bytes_eq("ab", 2, "abc", 2), 1);
    EXPECT_EQ(bytes_eq("ab", 2, "abc", 3), 0);

    char dst[4];
    // The return value counts the characters copied, without the terminator.
    EXPECT_EQ(cstr_copy(dst, "hello", sizeof dst), 3u);
    EXPECT_STREQ(dst, "hel");
    // Two limits apply here, the destination size and the source count; the smaller one, 2,
    // decides.
    EXPECT_EQ(cstr_copy_n(dst, sizeof dst, "hello", 2), 2u);
    EXPECT_STREQ(dst, "he");
}

TEST(CString, fixed_strings_truncate_and_clear) {
    String32Bytes a, b;
    // Different fill patterns make any byte that the setter leaves untouched show up in the
    // memcmp.
    memset(&a, 0x55, sizeof a);
    memset(&b, 0x77, sizeof b);
    string32_set_n(&a, "same", 4);
    string32_set_n(&b, "same", 4);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "the _n forms clear the whole array";
    // Of the 40 characters 31 are kept, which leaves the last of the 32 bytes for the terminator.
    std::string long_text(40, 'q');
    string32_set(&a, long_text.c_str());
    EXPECT_EQ(a.len, 31u);
    EXPECT_EQ(a.value[31], 0);
    String256Bytes c;
    string256_set(&c, "x");
    EXPECT_EQ(c.len, 1u);
    EXPECT_STREQ(c.value, "x");
}

TEST(StringOps, search_and_compare) {
    // An empty needle matches at the first place searched: position 0 from the front, the length
    // from the back.
    EXPECT_EQ(string_find(S("abc"), S("")), 0);
    EXPECT_EQ(string_find_last(S("abc"), S("")), 3);
    EXPECT_EQ(string_find_last(S("abcabc"), S("bc")), 4);
    EXPECT_EQ(string_find(S("abc"), S("abcd")), -1);
    // The second argument is a set of characters. The earliest hit in the text wins, so the slash
    // at 4 comes before the colon, whatever their order in the set.
    EXPECT_EQ(string_find_any(S("path/to:x"), ":/"), 4);
    EXPECT_EQ(string_count(S("aaaa"), S("aa")), 2u) << "non-overlapping";
    EXPECT_EQ(string_count(S("aaaa"), S("")), 0u);
    EXPECT_EQ(string_contains(S("ab"), S("")), 1);
    EXPECT_EQ(string_contains_nocase(S("Hello"), S("ELL")), 1);
    // When one text is a prefix of the other the result is -1 or 1. Otherwise it is the difference
    // of the first unequal bytes, 'd' - 'b' = 2, so callers should test the sign and not compare
    // with 1.
    EXPECT_EQ(string_cmp(S("ab"), S("abc")), -1);
    EXPECT_EQ(string_cmp(S("abc"), S("ab")), 1);
    EXPECT_EQ(string_cmp(S("ab"), S("ab")), 0);
    EXPECT_EQ(string_cmp(S("ad"), S("ab")), 2);
    // The result is the first differing index. If one text is a prefix, that is the shorter
    // length; equal texts give the largest u32.
    EXPECT_EQ(string_mismatch(S("abc"), S("abd")), 2u);
    EXPECT_EQ(string_mismatch(S("ab"), S("ab")), 0xFFFFFFFFu);
    EXPECT_EQ(string_mismatch(S("ab"), S("abc")), 2u);
    EXPECT_EQ(string_eq_nocase(S("ABC"), S("abc")), 1);
}

TEST(StringOps, copies_trims_and_replacements) {
    ArenaAlloc a;
    Allocator* al = &a.alloc;
    StringSplit sp;
    ASSERT_EQ(string_split_first(S("k=v=w"), S("="), &sp, al), 1);
    EXPECT_EQ(str(sp.head), "k");
    EXPECT_EQ(str(sp.tail), "v=w");
    ASSERT_EQ(string_split_last(S("k=v=w"), S("="), &sp, al), 1);
    EXPECT_EQ(str(sp.head), "k=v");
    EXPECT_EQ(str(sp.tail), "w");
    EXPECT_EQ(string_split_first(S("kv"), S("="), &sp, al), 0);
    // The empty separator matches at the end of the text, so the head takes everything and the
    // tail is empty.
    ASSERT_EQ(string_split_last(S("kv"), S(""), &sp, al), 1);
    EXPECT_EQ(str(sp.head), "kv");
    EXPECT_EQ(str(sp.tail), "");

    EXPECT_EQ(str(string_strip_prefix(S("prefix.rest"), S("prefix."))), "rest");
    // A null value says that the prefix was absent, which differs from an empty remainder.
    EXPECT_EQ(string_strip_prefix(S("rest"), S("x")).value, nullptr);
    EXPECT_EQ(str(string_strip_suffix_dup(S("name.txt"), S(".txt"), al)), "name");
    EXPECT_EQ(str(string_trim_dup(S(" \t\r\nmid dle\v "), al)), "mid dle");
    EXPECT_EQ(string_trim_dup(S(" \t "), al).value, nullptr);
    EXPECT_EQ(str(string_trim_chars_dup(S("--x-y--"), "-", al)), "x-y");
    // An empty set trims nothing, whereas a text made up wholly of trimmed characters gives a null
    // String.
    EXPECT_EQ(str(string_trim_chars_dup(S("ab"), "", al)), "ab");
    EXPECT_EQ(string_trim_chars_dup(S("---"), "-", al).value, nullptr);

    String r = string_replace_all(S("a.b.c"), S("."), S("::"), al);
    EXPECT_EQ(str(r), "a::b::c");
    EXPECT_EQ(r.value[r.len], 0) << "copies are terminated";
    // Matches do not overlap: "aaa" has one "aa", which leaves "ba", length 2.
    EXPECT_EQ(string_replace_len(S("aaa"), S("aa"), S("b")), 2u);
    char dst[16];
    // The call receives no destination size, so the caller must provide room for the result and
    // its terminator, here 5 + 1 bytes. It returns the number of replacements, not the length; an
    // empty pattern replaces nothing and still copies the text.
    EXPECT_EQ(string_replace_into(S("xyx"), S("x"), S("zz"), dst), 2u);
    EXPECT_STREQ(dst, "zzyzz");
    EXPECT_EQ(string_replace_into(S("xyx"), S(""), S("zz"), dst), 0u);
    EXPECT_STREQ(dst, "xyx");
    string_upper_into(dst, S("aB1"));
    EXPECT_STREQ(dst, "AB1");
    // The last capital of a run starts the next word, so HTTPHeader splits before "He". A digit
    // stays with the word in front of it.
    EXPECT_EQ(str(string_camel_to_words(S("parseHTTPHeader"), al)), "parse HTTP Header");
    EXPECT_EQ(str(string_camel_to_words(S("level2Boss"), al)), "level2 Boss");
    EXPECT_EQ(str(string_dup_prefix(S("abcdef"), 3, al)), "abc");
    EXPECT_STREQ(string_to_cstr(S("xy"), al), "xy");
}

// A replacement that grows the text past 4 GiB cannot be a String: the result is refused, not a
// wrapped length whose short copy the replacements then overrun.
TEST(StringOps, replacement_growing_past_u32_is_refused) {
    ArenaAlloc a;
    // 65536 matches of 65537 bytes make 4295032832, which is 65536 past the u32 range and would
    // wrap to just 65536.
    std::string text(65536, 'a'), replacement(65537, 'r');
    String t = {text.data(), (u32)text.size()}, r = {replacement.data(), (u32)replacement.size()};
    EXPECT_EQ(string_replace_len(t, S("a"), r), 0xFFFFFFFFu);
    String out = string_replace_all(t, S("a"), r, &a.alloc);
    EXPECT_EQ(out.value, nullptr);
    EXPECT_EQ(out.len, 0u);
}

TEST(StringOps, splitter_and_tokenizer) {
    // The splitter keeps empty pieces and gives one more piece than there are separators, so even
    // an empty text gives one. The tokenizer treats its delimiters as a set, skips whole runs of
    // them, and may give no token at all.
    struct Case {
        const char* text;
        const char* sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"a,b,", ",", {"a", "b", ""}},
        {"", ",", {""}},
        {"one::two", "::", {"one", "two"}},
    };
    for (const Case& c : cases) {
        StringSplitter it;
        string_splitter_init(&it, S(c.text), S(c.sep));
        std::vector<std::string> got;
        String piece;
        while (string_split_next(&it, &piece)) got.push_back(str(piece));
        EXPECT_EQ(got, c.pieces) << c.text;
    }
    struct TokCase {
        const char* text;
        const char* delims;
        std::vector<std::string> tokens;
    } toks[] = {
        {"  a b\t\tc ", " \t", {"a", "b", "c"}},
        {",,,", ",", {}},
        {"x y", "", {"x y"}},
    };
    for (const TokCase& c : toks) {
        StringTokenizer it;
        string_tokenizer_init(&it, S(c.text), c.delims);
        std::vector<std::string> got;
        String tok;
        while (string_tokenize_next(&it, &tok)) got.push_back(str(tok));
        EXPECT_EQ(got, c.tokens) << c.text;
    }
}

TEST(StringOps, line_iterator_drops_one_carriage_return) {
    // Lines are numbered from 1, while offset is the byte position of the line's start in the
    // whole text.
    struct Line {
        std::string text;
        u32 line, offset;
        bool operator==(const Line& o) const { return text == o.text && line == o.line && offset == o.offset; }
    };
    // In the first case "b" starts at 3, after "a", the carriage return and the newline. A final
    // newline opens no further line, and an empty text has none.
    struct Case {
        std::string text;
        std::vector<Line> lines;
    } cases[] = {
        {"a\r\nb\n", {{"a", 1, 0}, {"b", 2, 3}}},
        {"no newline", {{"no newline", 1, 0}}},
        {"", {}},
        {"\r\r\n", {{"\r", 1, 0}}},
        {"\n\nx", {{"", 1, 0}, {"", 2, 1}, {"x", 3, 2}}},
    };
    for (const Case& c : cases) {
        LineIterator it;
        line_iter_init(&it, c.text.data(), (u32)c.text.size());
        std::vector<Line> got;
        TextLine l;
        while (line_iter_next(&it, &l)) got.push_back({std::string(l.value, l.len), l.line, l.offset});
        EXPECT_TRUE(got == c.lines) << c.text;
    }
}

TEST(StringOps, path_pieces) {
    ArenaAlloc a;
    Allocator* al = &a.alloc;
    EXPECT_EQ(str(string_path_filename(S("a/b\\c.txt"))), "c.txt");
    EXPECT_EQ(str(string_path_filename(S("plain"))), "plain");
    EXPECT_EQ(str(string_path_dir(S("a/b/c"), al)), "a/b");
    // A file in the root has an empty directory, while a bare name has none and gives null.
    EXPECT_EQ(str(string_path_dir(S("/c"), al)), "");
    EXPECT_EQ(string_path_dir(S("c"), al).value, nullptr);
    // This length includes the separator, unlike the text that string_path_dir returns.
    EXPECT_EQ(string_path_dir_len(S("a\\b")), 2u);
    // The dot belongs to the directory, so the search for an extension must not pass the last
    // separator.
    EXPECT_EQ(string_path_ext(S("dir.d/file")).value, nullptr);
    EXPECT_EQ(str(string_path_ext(S("file.tar.gz"))), ".gz");
    EXPECT_EQ(str(string_path_stem(S("a/b.c.d"), al)), "b.c");
    // The only dot is the first character, so the whole name counts as extension and the stem is
    // empty but not null.
    EXPECT_EQ(str(string_path_stem(S("a/.hidden"), al)), "");
    EXPECT_EQ(str(string_path_stem(S("a/noext"), al)), "noext");
    // The join leaves exactly one separator, keeping the left side's own character if it has one;
    // an empty side adds none.
    struct Join {
        const char *l, *r, *out;
    } joins[] = {{"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"a\\", "b", "a\\b"}, {"a", "/b", "a/b"}, {"", "b", "b"}};
    for (const Join& j : joins) EXPECT_EQ(str(string_path_join(S(j.l), S(j.r), al)), j.out) << j.l << " + " << j.r;
    String right = S("b");
    // The result can share memory with an input, so it must not outlive that input or be changed
    // as if it were a fresh copy.
    EXPECT_EQ(string_path_join(S(""), right, al).value, right.value) << "no copy when one side is empty";
}

TEST(StringOps, tagged_text_list_is_bounded) {
    ArenaAlloc a;
    TaggedTextList list;
    tagged_text_list_init(&list, &a.alloc, 2);
    TaggedText* t = tagged_text_list_push_text(&list, "hello", 3);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->text, "hel");
    // A refused push uses no slot: the next one still fits within the limit of 2.
    EXPECT_EQ(tagged_text_list_push_value(&list, "x", 0, 1), nullptr) << "empty texts are refused";
    TaggedText* v = tagged_text_list_push_value(&list, "n", 1, 42);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, 1);
    EXPECT_EQ(v->value, 42);
    EXPECT_EQ(tagged_text_list_push_text(&list, "z", 1), nullptr) << "full";
    EXPECT_EQ(tagged_text_list_count(&list), 2u);
    EXPECT_EQ(tagged_text_list_at(&list, 2), nullptr);
    tagged_text_list_clear(&list);
    EXPECT_EQ(tagged_text_list_count(&list), 0u);
}

TEST(StringBuilder, cstr_put_at_only_when_it_fits) {
    char buf[8] = "xxxxxxx";
    // Offset 4, three characters and the terminator fill the 8 bytes exactly. At offset 5 the
    // total is 9, and nothing is written: buf[5] keeps the 'b' of the first call.
    EXPECT_EQ(cstr_put_at(buf, 8, 4, "abc"), 1u);
    EXPECT_STREQ(buf + 4, "abc");
    EXPECT_EQ(cstr_put_at(buf, 8, 5, "abc"), 0u);
    EXPECT_EQ(buf[5], 'b');
}

TEST(StringBuilder, parse_f64_follows_its_scaling_steps) {
    // Results are compared exactly, so the expected values repeat the scaling: 1.5e-30 is mantissa
    // 15 with exponent -31, divided by 1e22 and then by 1e9. Changing the order or size of those
    // steps can alter the last bit.
    struct Case {
        const char* text;
        f64 value;
    } cases[] = {
        {"  -1.5e3xyz", -1500},
        {".5", 0.5},
        {"+2.25", 2.25},
        {"abc", 0},
        {"   ", 0},
        {"", 0},
        {"1e-3", 0.001},
        {"12.5E+2", 1250},
        {"0.1", 0.1},
        // Twenty digits fill the mantissa; the rest only raise the exponent.
        {"123456789012345678901234567890", (f64)12345678901234567890ull * 1e10},
        {"1e22", 1e22},
        {"1e23", 1e23},
        {"1e-400", 0},
        {"7e", 7},
        // Fraction digits past a full mantissa are ignored.
        {"3.14159265358979323846264338327950288", (f64)3141592653589793238ull / 1e18},
        {"1.5e-30", 15.0 / 1e22 / 1e9},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_f64(c.text, (u32)strlen(c.text)), c.value) << c.text;
    EXPECT_TRUE(isinf(parse_f64("1e400", 5)));
    f64 nz = parse_f64("-0", 2);
    EXPECT_EQ(nz, 0.0);
    // -0.0 equals 0.0 in the comparison above, so only the sign bit tells them apart.
    EXPECT_TRUE(signbit(nz)) << "a minus sign and a zero give -0.0";
    EXPECT_EQ(parse_f64("12345", 3), 123.0) << "the length bounds the text";
    EXPECT_EQ(parse_f64(nullptr, 4), 0.0);
}

TEST(StringBuilder, number_wrappers_check_shape_first) {
    struct F64Case {
        const char* text;
        i32 ok;
        f64 value;
    } f64_cases[] = {
        {"+.5", 1, 0.5}, {"e5", 0, 0}, {" \t-3", 1, -3}, {"-", 0, 0}, {"x1", 0, 0}, {"2.5kg", 1, 2.5},
    };
    for (const F64Case& c : f64_cases) {
        // The preset -99 shows that a failed parse leaves the output untouched.
        f64 v = -99;
        EXPECT_EQ(cstr_parse_f64(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
    }
    f64 v = 0;
    EXPECT_EQ(cstr_parse_f64(nullptr, &v), 0);
    // The length hides the digit, so only the sign is visible and the parse is refused.
    EXPECT_EQ(string_parse_f64(String{"-1", 1}, &v), 0) << "a sign needs one more byte";
    EXPECT_EQ(string_parse_f64(String{"4.5x", 3}, &v), 1);
    EXPECT_EQ(v, 4.5);
    EXPECT_EQ(string_parse_f64(String{nullptr, 0}, &v), 0);
    f32 f = 0;
    EXPECT_EQ(cstr_parse_f32("0.1", &f), 1);
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(cstr_to_f64("9z"), 9.0);

    // Trailing text is ignored, but at least one digit is required. The unsigned form accepts no
    // sign at all, not even a plus.
    struct IntCase {
        const char* text;
        i32 ok_i32;
        i32 v_i32;
        i32 ok_u32;
        u32 v_u32;
    } int_cases[] = {
        {" 42abc", 1, 42, 1, 42},
        {"-17", 1, -17, 0, 0},
        {"+5", 1, 5, 0, 0},
        {"", 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0},
        {"4294967296", 1, 0, 1, 0},  // wraps around in 32 bits
        {"2147483648", 1, INT32_MIN, 1, 2147483648u},
    };
    for (const IntCase& c : int_cases) {
        i32 i = 77;
        u32 u = 77;
        EXPECT_EQ(cstr_parse_i32(c.text, &i), c.ok_i32) << c.text;
        // The output is checked only on success, so these cases do not settle what a failed parse
        // leaves in it.
        if (c.ok_i32) {
            EXPECT_EQ(i, c.v_i32) << c.text;
        }
        EXPECT_EQ(cstr_parse_u32(c.text, &u), c.ok_u32) << c.text;
        if (c.ok_u32) {
            EXPECT_EQ(u, c.v_u32) << c.text;
        }
    }
    i32 i = 0;
    EXPECT_EQ(cstr_parse_i32(nullptr, &i), 0);
}

}  // namespace
