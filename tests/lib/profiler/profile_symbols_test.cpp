// Tests of the profile string table and of symbolisation against this test program's own
// functions: names demangled and capped, module and source line found, unknown addresses left as
// they were; and against stripped libraries built here whose debug information sits in a separate
// file named by their debug link.
#include "lib/profiler/profile_symbols.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/memory.h"
#include "support/test_temp_dir.h"

namespace qv_symbol_probe {
// noinline gives the function an address of its own, and the volatile variable keeps the loop from
// being folded away, so the addresses 4 and 8 bytes in still lie in its body. The symbolisation
// test expects its line number between 11 and 24, so adding many lines above breaks that test.
__attribute__((noinline)) int known_function(int x) {
    volatile int y = x;
    for (int i = 0; i < 3; i++) y = y * 3 + i;
    return y;
}
}  // namespace qv_symbol_probe

// C linkage leaves the name unmangled, so the symbol is exactly this identifier, which is longer
// than the 256 bytes a stored name may have.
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
        // The allocator has to be bound to the arena before the table is set up with it. The
        // table's memory comes from that arena, so destroying the arena is the only cleanup.
        arena_allocator(&alloc, arena);
        profile_strings_init(&table, 256, &alloc);
    }
    ~Strings() { arena_destroy(arena); }
    // Negative indexes stand for "not found". The result is a copy, so it stays valid after the
    // arena is gone.
    std::string text(i32 i) const { return i < 0 ? "<none>" : std::string(table.texts[i], table.lengths[i]); }
};

TEST(ProfileSymbols, interning_keeps_first_met_indexes_and_grows_by_doubling) {
    Strings s;
    EXPECT_EQ(profile_strings_intern(&s.table, "alpha", 5), 0u);
    EXPECT_EQ(profile_strings_intern(&s.table, "alp", 3), 1u) << "a prefix of a stored string is a new entry";
    EXPECT_EQ(profile_strings_intern(&s.table, "alpha", 5), 0u);
    EXPECT_EQ(profile_strings_intern(&s.table, "", 0), 2u);
    // Indexes 0 to 2 are taken, so these 253 names fill the table to exactly 256 entries.
    for (u32 i = 3; i < 256; i++) {
        std::string t = "name " + std::to_string(i);
        ASSERT_EQ(profile_strings_intern(&s.table, t.data(), (u32)t.size()), i);
    }
    // A full table has not grown yet; only the next new string doubles it.
    EXPECT_EQ(s.table.capacity, 256u);
    EXPECT_EQ(profile_strings_intern(&s.table, "the 257th", 9), 256u);
    EXPECT_EQ(s.table.capacity, 512u);
    EXPECT_EQ(s.text(0), "alpha");
    EXPECT_EQ(s.text(1), "alp");
    EXPECT_EQ(s.text(255), "name 255");
    EXPECT_EQ(s.table.texts[256][9], 0) << "copies are terminated";
    // Looks up names 3, 53, 103, 153, 203 and 253 again. Getting the old index back shows that
    // lookup still works after growing and that no duplicate was added.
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
    // Two addresses within one function, one that no module covers, and the exact start of the
    // function with the long name.
    const u64 addresses[] = {known + 4, known + 8, 0x10, long_named};
    // The -1 and 0 set here are what the entries of the unknown address must still hold
    // afterwards.
    i32 name[4] = {-1, -1, -1, -1}, module[4] = {-1, -1, -1, -1}, file[4] = {-1, -1, -1, -1};
    u32 line[4] = {};
    profile_symbolize(addresses, 4, name, module, file, line, &s.table, nullptr, 0);

    EXPECT_EQ(s.text(name[0]), "qv_symbol_probe::known_function(int)");
    EXPECT_EQ(name[1], name[0]) << "two addresses in one function share the interned name";
    // The module is the test program's own file name without its folder, so renaming the program
    // means changing this text.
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

// Two builds of one library whose local functions share their offsets: a debug file of the old
// build names the new one's code wrongly. "lib_<case>.so" is the new build, stripped; "own" links
// to its own debug file, "stale" to a file that holds the old build's (left in place of the
// linked one after the link was made), "bare" has no debug file.
const char* const k_symbols_debug_old =
    "__attribute__((noinline)) static int alpha_local(int x) { volatile int y = x; return y * 3 + 1; }\n"
    "__attribute__((noinline)) static int beta_local(int x) { volatile int y = x; return y * 5 + 2; }\n"
    "void* get_fn(int which) { return which ? (void*)beta_local : (void*)alpha_local; }\n";
// Same shape as the old source, with only names and constants changed, so that gamma_local lies
// where alpha_local did and delta_local where beta_local did. The functions are static, so
// stripping removes their names, while get_fn stays exported. The text must hold no single quote,
// because the shell command wraps it in them.
const char* const k_symbols_debug_new =
    "__attribute__((noinline)) static int gamma_local(int x) { volatile int y = x; return y * 7 + 3; }\n"
    "__attribute__((noinline)) static int delta_local(int x) { volatile int y = x; return y * 9 + 4; }\n"
    "void* get_fn(int which) { return which ? (void*)delta_local : (void*)gamma_local; }\n";

// The steps are chained with &&, so the first that fails stops the rest and the result is false.
// With "sha1" the build id is computed from the content and differs between the two builds; with
// "none" the libraries carry no id.
bool symbols_debug_build(const std::string& dir, const char* build_id) {
    std::string sh = "cd '" + dir + "' && printf '%s' '" + k_symbols_debug_old + "' > old.c && printf '%s' '" +
                     k_symbols_debug_new + "' > new.c";
    for (const char* v : {"old", "new"})
        sh += std::string(" && gcc -g -O1 -shared -fPIC -Wl,--build-id=") + build_id + " " + v + ".c -o " + v +
              ".so && objcopy --only-keep-debug " + v + ".so " + v + ".debug";
    // Adding a debug link stores the debug file's name and a checksum of its content, so that file
    // has to be there already, and both libraries are linked to a copy of the new build's.
    for (const char* c : {"own", "stale"})
        sh += std::string(" && cp new.debug lib_") + c + ".debug && objcopy --strip-all new.so lib_" + c +
              ".so && objcopy --add-gnu-debuglink=lib_" + c + ".debug lib_" + c + ".so";
    // Overwriting the file after the link was made leaves the stored name right and the checksum
    // wrong. Done before the link, the checksum would match the old build.
    sh += " && cp old.debug lib_stale.debug && objcopy --strip-all new.so lib_bare.so";
    return system(sh.c_str()) == 0;
}

// The name and source file of an address inside each local function of a library, "-" for none.
std::string symbols_debug_names(const std::string& library) {
    // RTLD_LOCAL keeps the get_fn of each library to itself; it is looked up through the handle.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return "<not loaded>";
    auto get_fn = (void* (*)(int))dlsym(handle, "get_fn");
    // The static functions cannot be looked up by name, so get_fn hands out their addresses; 2
    // bytes further is inside the body.
    const u64 addresses[] = {(u64)(uintptr_t)get_fn(0) + 2, (u64)(uintptr_t)get_fn(1) + 2};
    Strings s;
    i32 name[2] = {-1, -1}, module[2] = {-1, -1}, file[2] = {-1, -1};
    u32 line[2] = {};
    // Runs before dlclose, while the library is still mapped and its addresses belong to a module.
    profile_symbolize(addresses, 2, name, module, file, line, &s.table, nullptr, 0);
    std::string out;
    for (u32 i = 0; i < 2; i++) {
        std::string f = s.text(file[i]);
        out += (i ? " " : "") + (name[i] < 0 ? "-" : s.text(name[i])) + "@" +
               (file[i] < 0 ? "-" : f.substr(f.rfind('/') + 1));
    }
    dlclose(handle);
    return out;
}

TEST(ProfileSymbols, debug_files_of_another_build_are_not_used) {
    for (const char* build_id : {"none", "sha1"}) {
        SCOPED_TRACE(build_id);
        TestTempDir dir("profile_symbols_debug");
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(symbols_debug_build(dir.path, build_id));
        // What the stripped library yields with no debug file is the measure for the stale one,
        // which must add nothing to it.
        std::string bare = symbols_debug_names(dir.path + "/lib_bare.so");
        EXPECT_EQ(bare.find("alpha"), std::string::npos) << bare;
        struct Case {
            const char* library;
            std::string expected;
        };
        // The "own" case shows that a matching debug file is really read; without it, the stale
        // case would also pass if debug files were ignored altogether.
        const Case cases[] = {
            {"lib_own.so", "gamma_local@new.c delta_local@new.c"},
            {"lib_stale.so", bare},
        };
        for (const Case& c : cases) EXPECT_EQ(symbols_debug_names(dir.path + "/" + c.library), c.expected) << c.library;
    }
}

TEST(ProfileSymbols, nothing_to_name_touches_nothing) {
    Strings s;
    // With a count of 0 the arrays may be null, and nothing is interned.
    profile_symbolize(nullptr, 0, nullptr, nullptr, nullptr, nullptr, &s.table, nullptr, 0);
    EXPECT_EQ(s.table.count, 0u);
}

}  // namespace
