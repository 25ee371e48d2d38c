// Tests of linker-map reduction: ld64 and MSVC maps written here, a GNU ld map of a real link.
#include "lib/diag/map_reduce.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lib/diag/diag_test_util.h"
#include "support/test_arena.h"

namespace {

// An owned copy of a reduction's result, which stays valid after the arena is gone.
struct Reduced {
    std::string text;
    i32 kept;
    i32 dropped;
};

Reduced reduce(const std::string& map) {
    TestArena arena;
    MapReduceResult r = map_reduce(text_of(map), arena.get());
    // The text is copied while the arena still exists. A null text becomes "", so callers of this
    // helper cannot tell null from empty.
    return {r.text ? std::string(r.text, r.length) : std::string(), r.kept, r.dropped};
}

// Object 1 belongs to the game, 2 to the engine and 0 to the linker, while 9 is not in the object
// list. The second "# Sections:" heading ends the dead-stripped part, which shows that output
// resumes after it.
const char LD64_MAP[] =
    "# Path: /Users/acct/build/app\n"
    "# Arch: arm64\n"
    "# Object files:\n"
    "[  0] linker synthesized\n"
    "[  1] /build/obj/app.o\n"
    "[  2] /build/lib/qv_engine.a(report.o)\n"
    "# Sections:\n"
    "# Address\tSize    \tSegment\tSection\n"
    "0x100003F00\t0x00000080\t__TEXT\t__text\n"
    "# Symbols:\n"
    "# Address\tSize    \tFile  Name\n"
    "0x100003F00\t0x00000010\t[  1] _main\n"
    "0x100003F10\t0x00000020\t[  2] _report_send\n"
    "0x100003F30\t0x00000008\t[  0] __mh_execute_header\n"
    "0x100003F40\t0x00000008\t[  9] _beyond\n"
    "# Dead Stripped Symbols:\n"
    "#        \tSize    \tFile  Name\n"
    "<<dead>> \t0x00000018\t[  1] _unused\n"
    "# Sections:\n"
    "tail line\n";

// Everything before the first symbol line survives as it is.
#define MSVC_HEADER                                                                       \
    " game\n"                                                                             \
    "\n"                                                                                  \
    " Timestamp is 5f000000\n"                                                            \
    "\n"                                                                                  \
    " Preferred load address is 0000000140000000\n"                                       \
    "\n"                                                                                  \
    " Start         Length     Name                   Class\n"                            \
    " 0001:00000000 00001000H .text                   CODE\n"                             \
    " 0002:00000000 00000800H .rdata                  DATA\n"                             \
    "\n"                                                                                  \
    "  Address         Publics by Value              Rva+Base               Lib:Object\n" \
    "\n"

// The first two symbols are out of address order, so the result also shows the sorting. The line
// with flag g does not parse as a symbol, and the one under Exports comes after the symbol list
// has ended; neither is kept or counted.
const char MSVC_MAP[] = MSVC_HEADER
    " 0001:00000010       report_send                0000000140001010 f   qv_engine:report.obj\n"
    " 0001:00000000       main                       0000000140001000 f   app.obj\n"
    " 0001:00000008       helper                     0000000140001008 f i app.obj\n"
    " 0001:00000020       report_flush               0000000140001020 f i qv_engine:report.obj\n"
    " 0001:00000030       game_tick                  0000000140001030 f   app.obj\n"
    " 0002:00000000       report_table               0000000140002000     qv_engine:report.obj\n"
    " 0001:00000040       bad_flags                  0000000140001040 g   qv_engine:report.obj\n"
    "\n"
    " entry point at        0001:00000000\n"
    "\n"
    " Exports\n"
    " 0001:00000050       exported                   0000000140001050 f   qv_engine:report.obj\n";

}  // namespace

TEST(MapReduce, ld64_keeps_the_engine_objects_and_symbols) {
    Reduced r = reduce(LD64_MAP);
    // Object lines are written anew, with the number unpadded and a path outside the engine
    // replaced by "-". Kept symbol lines stay as they were, padding included. The dead-stripped
    // part disappears with its heading.
    EXPECT_EQ(r.text,
              "# Path: -\n"
              "# Arch: arm64\n"
              "# Object files:\n"
              "[0] linker synthesized\n"
              "[1] -\n"
              "[2] qv_engine.a(report.o)\n"
              "# Sections:\n"
              "# Address\tSize    \tSegment\tSection\n"
              "0x100003F00\t0x00000080\t__TEXT\t__text\n"
              "# Symbols:\n"
              "# Address\tSize    \tFile  Name\n"
              "0x100003F10\t0x00000020\t[  2] _report_send\n"
              "0x100003F30\t0x00000008\t[  0] __mh_execute_header\n"
              "0x100003F40\t0x00000008\t[  9] _beyond\n"
              "# Sections:\n"
              "tail line\n");
    // Only _report_send counts as kept: the linker's symbol and _beyond pass through uncounted.
    // _main is the one dropped, as dead-stripped lines are not counted either.
    EXPECT_EQ(r.kept, 1);
    EXPECT_EQ(r.dropped, 1);
}

// Object numbers are whatever the map says: what the reduction keeps per object is sized by the
// objects the map lists, so a map of a few lines costs a few lines' memory however large its numbers.
TEST(MapReduce, ld64_object_numbers_far_apart_cost_what_the_map_holds) {
    // The numbers go up to 4294967295, the largest a u32 holds. Number 1999999999 has no object
    // line but lies between listed ones.
    const std::string map =
        "# Object files:\n"
        "[  0] linker synthesized\n"
        "[2000000000] /b/qv_engine.a(x.o)\n"
        "[4294967295] /b/app.o\n"
        "# Symbols:\n"
        "0x100003F00\t0x00000010\t[2000000000] _engine\n"
        "0x100003F10\t0x00000010\t[1999999999] _unlisted\n"
        "0x100003F20\t0x00000010\t[4294967295] _game\n";
    // This test calls map_reduce directly because reduce() hides the arena whose use is measured
    // here.
    TestArena arena;
    MapReduceResult r = map_reduce(text_of(map), arena.get());
    // A table indexed by object number would need about two billion entries to reach the engine
    // object, far beyond this limit.
    EXPECT_LT(arena.arena->pos, QV_KB(16));
    EXPECT_EQ(std::string(r.text ? r.text : "", r.length),
              "# Object files:\n"
              "[0] linker synthesized\n"
              "[2000000000] qv_engine.a(x.o)\n"
              "[4294967295] -\n"
              "# Symbols:\n"
              "0x100003F00\t0x00000010\t[2000000000] _engine\n");
    EXPECT_EQ(r.kept, 1);
    // _game and _unlisted. An unlisted number between listed ones is dropped, whereas number 9 in
    // LD64_MAP, above every listed number, is passed through.
    EXPECT_EQ(r.dropped, 2);
}

TEST(MapReduce, msvc_keeps_engine_code_and_shows_other_code_as_gaps) {
    Reduced r = reduce(MSVC_MAP);
    // Lines come out in address order with their columns tightened. main and helper are neighbours
    // and share one gap line at the first one's address. The gap at 0x140001030 still shows where
    // report_flush ends, although the map gives no symbol sizes.
    EXPECT_EQ(r.text, MSVC_HEADER
              " 0001:00000000       -  0000000140001000  -\n"
              " 0001:00000010       report_send  0000000140001010 f  qv_engine:report.obj\n"
              " 0001:00000020       report_flush  0000000140001020 f i  qv_engine:report.obj\n"
              " 0001:00000030       -  0000000140001030  -\n");
    // report_send and report_flush, the engine symbols in section 1, whose class is CODE.
    EXPECT_EQ(r.kept, 2);
    EXPECT_EQ(r.dropped, 4);  // three game symbols and the engine's data symbol
}

TEST(MapReduce, dialect_choice_and_empty_results) {
    // Text that has the marks of no linker's map yields nothing.
    EXPECT_EQ(reduce("just some text\n").kept, 0);
    Reduced none = reduce(
        " Preferred load address is 0000000140000000\n 0001:00000000 00001000H .text CODE\n"
        " 0001:00000000       main   0000000140001000 f   app.obj\n");
    EXPECT_EQ(none.text, "");  // no engine symbol: counts but no text
    // A count of 1 shows that the map was recognised and its symbol line read, although no text
    // came out.
    EXPECT_EQ(none.dropped, 1);
}

TEST(MapReduce, line_parsers) {
    MapSymbol s;
    ASSERT_TRUE(map_parse_symbol_line(text_of(" 0001:00000010  f_name  0000000140001010 f i qv_engine:x.obj"), &s));
    // Both flag letters are kept in one slice, with the blank between them.
    EXPECT_EQ(str(s.flags), "f i");
    EXPECT_EQ(str(s.engine_object), "qv_engine:x.obj");
    EXPECT_EQ(s.section, 1);
    // The value is the Rva+Base column as printed, so it includes the load address 0x140000000.
    EXPECT_EQ(s.rva, 0x140001010ull);
    // A last field is taken as the object even when it looks like a flag, so the flags are empty
    // here and the object is not one of the engine's.
    ASSERT_TRUE(map_parse_symbol_line(text_of(" 0001:00000010  f_name  0000000140001010 f"), &s));
    EXPECT_EQ(str(s.flags), "");
    EXPECT_EQ(s.engine_object.len, 0u);
    // Four lines that must be refused: an unknown flag before the object, an offset of 7 digits
    // instead of 8, an address of 15 digits instead of 16, and no object at all.
    EXPECT_FALSE(map_parse_symbol_line(text_of(" 0001:00000010  n  0000000140001010 g x.obj"), &s));
    EXPECT_FALSE(map_parse_symbol_line(text_of(" 0001:0000001  n  0000000140001010 x.obj"), &s));
    EXPECT_FALSE(map_parse_symbol_line(text_of(" 0001:00000010  n  000000014000101 x.obj"), &s));
    EXPECT_FALSE(map_parse_symbol_line(text_of(" 0001:00000010  n  0000000140001010"), &s));

    struct Case {
        const char* object;
        const char* engine;
    };
    // The result starts at the library's name, without its folders. The name must begin a path
    // component, so "libqv_engine.a(x.o)" gives nothing here, and it must be followed by a member
    // after ':' or in parentheses, so a bare library name gives nothing either.
    const Case cases[] = {
        {"qv_engine:report.obj", "qv_engine:report.obj"},
        {"/build/lib/qv_engine.a(report.o)", "qv_engine.a(report.o)"},
        {"lib/qv_engine_tests:x.obj", "qv_engine_tests:x.obj"},
        {"C:\\b\\qv_engine:y.obj", "qv_engine:y.obj"},
        {"libqv_engine.a(x.o)", ""},
        {"qv_engine.lib", ""},
        {"qv_engine", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(str(map_find_engine_object(text_of(c.object))), c.engine) << c.object;
    // The GNU form wants the "lib" prefix at the start of the file name and a member in
    // parentheses. In the last case below the prefix is on a folder, not on the archive, which is
    // no match.
    EXPECT_EQ(str(map_find_gnu_engine_object(text_of("/b/libqv_base.a(fmt.cpp.o)"))), "libqv_base.a(fmt.cpp.o)");
    EXPECT_EQ(str(map_find_gnu_engine_object(text_of("/b/xlibqv_base.a(fmt.cpp.o)"))), "");
    EXPECT_EQ(str(map_find_gnu_engine_object(text_of("/b/libqv_base.so"))), "");
    EXPECT_EQ(str(map_find_gnu_engine_object(text_of("/b/libqv_/x.a(y.o)"))), "");

    u32 index;
    String rest;
    // Blanks before the number are skipped, and the blank and carriage return at the end are
    // trimmed, while the blank inside the path stays.
    EXPECT_TRUE(map_parse_object_line(text_of("[ 12] /a b \r"), &index, &rest));
    EXPECT_EQ(index, 12u);
    EXPECT_EQ(str(rest), "/a b");
    // Refused are an empty number, a line that does not start with the bracket, and a number too
    // large for a u32.
    EXPECT_FALSE(map_parse_object_line(text_of("[] x"), &index, &rest));
    EXPECT_FALSE(map_parse_object_line(text_of(" [1] x"), &index, &rest));
    EXPECT_FALSE(map_parse_object_line(text_of("[99999999999] x"), &index, &rest));
    u16 section;
    // The class in the last column decides, not the section's name; the number comes from the part
    // before the colon.
    EXPECT_TRUE(map_parse_code_section(text_of(" 0003:00000000 00001000H .text$mn CODE"), &section));
    EXPECT_EQ(section, 3);
    EXPECT_FALSE(map_parse_code_section(text_of(" 0003:00000000 00001000H .data DATA"), &section));
}

// Compiled with one section per function, GNU ld names each input section after its function: a
// gap line shows the section's kind, never another object's function.
TEST(MapReduce, gnu_ld_gaps_of_function_sections_name_no_function) {
    // GNU ld puts a long section name on a line of its own and the address, size and file on the
    // next, so both layouts appear here. Two game sections stand side by side at 0x1030 and
    // 0x1050, and .init comes from a system object.
    const std::string map =
        "Linker script and memory map\n\n"
        "LOAD /home/acct/game/app.o\n"
        ".text           0x0000000000001000      0x200\n"
        " *(.text .text.*)\n"
        " .text.game_helper\n"
        "                0x0000000000001000        0xb /home/acct/game/app.o\n"
        "                0x0000000000001000                game_helper\n"
        " .text.qv_fn    0x0000000000001010       0x20 /b/libqv_engine.a(x.o)\n"
        "                0x0000000000001010                qv_fn\n"
        " .text.unlikely.game_cold\n"
        "                0x0000000000001030       0x20 /home/acct/game/app.o\n"
        " .text._Z9game_tickv\n"
        "                0x0000000000001050       0x20 /home/acct/game/app.o\n"
        " .init          0x0000000000001070        0x4 /usr/lib/crti.o\n";
    Reduced r = reduce(map);
    // A section split over two lines comes out as one. The two game sections at the end share one
    // gap line, which has the address and size of the first. The script and LOAD lines are left
    // out, and so is .init.
    EXPECT_EQ(r.text,
              "Linker script and memory map\n"
              ".text           0x0000000000001000      0x200\n"
              " .text 0x0000000000001000 0xb -\n"
              " .text.qv_fn 0x0000000000001010 0x20 libqv_engine.a(x.o)\n"
              "                0x0000000000001010                qv_fn\n"
              " .text 0x0000000000001030 0x20 -\n");
    // One search covers the function names, the mangled name and the folder in the object paths.
    EXPECT_EQ(r.text.find("game"), std::string::npos);
}

// GNU ld's map of a real link: the engine archive's functions keep their addresses, the game's
// symbols and every build path are gone.
TEST(MapReduce, gnu_ld_map_of_a_real_link) {
    // QV_MAP_SAMPLE is a string literal with the linked program's path, joined at compile time to
    // ".map" here and to the nm command below.
    std::ifstream f(QV_MAP_SAMPLE ".map");
    ASSERT_TRUE(f.good()) << "the build writes " QV_MAP_SAMPLE ".map";
    std::stringstream buffer;
    buffer << f.rdbuf();
    std::string map = buffer.str();
    Reduced r = reduce(map);
    // Both functions of the engine half must be kept. The counts are only lower bounds, as a real
    // link also brings in objects of the toolchain.
    ASSERT_GE(r.kept, 2) << r.text;
    EXPECT_GT(r.dropped, 0);

    // Addresses as the symbol table has them.
    std::map<std::string, unsigned long long> symbols;
    // nm reads the linked program itself, so the expected addresses do not come from the map being
    // tested.
    FILE* p = popen("nm '" QV_MAP_SAMPLE "'", "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    while (fgets(line, sizeof line, p)) {
        unsigned long long address;
        char type, name[400];
        // An undefined symbol has no address, so its line does not give three fields and is
        // skipped. The width 399 leaves room for the terminator in name.
        if (sscanf(line, "%llx %c %399s", &address, &type, name) == 3) symbols[name] = address;
    }
    pclose(p);
    for (const char* name : {"qv_sample_engine_add", "qv_sample_engine_scale"}) {
        ASSERT_TRUE(symbols.count(name)) << name;
        char expected[128];
        // This repeats GNU ld's own symbol line: 16 hex digits, 16 blanks and the name. Finding it
        // whole proves that the line came through unchanged.
        snprintf(expected, sizeof expected, "0x%016llx                %s\n", symbols[name], name);
        EXPECT_NE(r.text.find(expected), std::string::npos) << expected << r.text;
    }
    EXPECT_EQ(r.text.find("sample_game_helper"), std::string::npos);
    // The line end limits the search to names that close a line, as symbol names do.
    EXPECT_EQ(r.text.find("main\n"), std::string::npos);
    EXPECT_NE(r.text.find("libqv_map_sample.a(engine_part.cpp.o)\n"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find('/'), std::string::npos) << "no path survives: " << r.text;
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with the heading.
    EXPECT_EQ(r.text.rfind("Linker script and memory map\n", 0), 0u);
}
