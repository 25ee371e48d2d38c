// Tests of the profile string table and of symbolisation against this test program's own
// functions: names demangled and capped, module and source line found, unknown addresses left as
// they were.
#include "lib/profiler/profile_symbols.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/memory.h"

namespace qv_symbol_probe {
__attribute__((noinline)) int known_function(int x) {
    volatile int y = x;
    for (int i = 0; i < 3; i++) y = y * 3 + i;
    return y;
}
}  // namespace qv_symbol_probe

extern "C" __attribute__((noinline)) int
profile_symbols_long_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx(
    int x) {
    volatile int y = x + 1;
    return y;
}

namespace {

struct Strings {
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
    Allocator alloc;
    ProfileStringTable table;
    Strings() {
        arena_allocator(&alloc, arena);
        profile_strings_init(&table, 256, &alloc);
    }
    ~Strings() { arena_destroy(arena); }
    std::string text(i32 i) const { return i < 0 ? "<none>" : std::string(table.texts[i], table.lengths[i]); }
};

TEST(ProfileSymbols, interning_keeps_first_met_indexes_and_grows_by_doubling) {
    Strings s;
    EXPECT_EQ(profile_strings_intern(&s.table, "alpha", 5), 0u);
    EXPECT_EQ(profile_strings_intern(&s.table, "alp", 3), 1u) << "a prefix of a stored string is a new entry";
    EXPECT_EQ(profile_strings_intern(&s.table, "alpha", 5), 0u);
    EXPECT_EQ(profile_strings_intern(&s.table, "", 0), 2u);
    for (u32 i = 3; i < 256; i++) {
        std::string t = "name " + std::to_string(i);
        ASSERT_EQ(profile_strings_intern(&s.table, t.data(), (u32)t.size()), i);
    }
    EXPECT_EQ(s.table.capacity, 256u);
    EXPECT_EQ(profile_strings_intern(&s.table, "the 257th", 9), 256u);
    EXPECT_EQ(s.table.capacity, 512u);
    EXPECT_EQ(s.text(0), "alpha");
    EXPECT_EQ(s.text(1), "alp");
    EXPECT_EQ(s.text(255), "name 255");
    EXPECT_EQ(s.table.texts[256][9], 0) << "copies are terminated";
    for (u32 i = 3; i < 256; i += 50) {
        std::string t = "name " + std::to_string(i);
        EXPECT_EQ(profile_strings_intern(&s.table, t.data(), (u32)t.size()), i) << "found again after the growth";
    }
}

TEST(ProfileSymbols, addresses_of_this_program_are_named_with_module_and_line) {
    Strings s;
    u64 known = (u64)(uintptr_t)&qv_symbol_probe::known_function;
    u64 long_named =
        (u64)(uintptr_t)&profile_symbols_long_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;
    const u64 addresses[] = {known + 4, known + 8, 0x10, long_named};
    i32 name[4] = {-1, -1, -1, -1}, module[4] = {-1, -1, -1, -1}, file[4] = {-1, -1, -1, -1};
    u32 line[4] = {};
    profile_symbolize(addresses, 4, name, module, file, line, &s.table);

    EXPECT_EQ(s.text(name[0]), "qv_symbol_probe::known_function(int)");
    EXPECT_EQ(name[1], name[0]) << "two addresses in one function share the interned name";
    EXPECT_EQ(s.text(module[0]), "test_profiler");
    EXPECT_NE(s.text(file[0]).find("profile_symbols_test.cpp"), std::string::npos) << s.text(file[0]);
    EXPECT_GT(line[0], 10u);
    EXPECT_LT(line[0], 25u);

    EXPECT_EQ(name[2], -1) << "no module holds the address";
    EXPECT_EQ(module[2], -1);
    EXPECT_EQ(file[2], -1);
    EXPECT_EQ(line[2], 0u);

    EXPECT_EQ(
        s.text(name[3]),
        std::string(
            "profile_symbols_long_"
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
            "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")
            .substr(0, 256))
        << "names are kept to 256 bytes";
}

TEST(ProfileSymbols, nothing_to_name_touches_nothing) {
    Strings s;
    profile_symbolize(nullptr, 0, nullptr, nullptr, nullptr, nullptr, &s.table);
    EXPECT_EQ(s.table.count, 0u);
}

}  // namespace
