// The zip reader: archives made by the zip tool and by Python's zipfile at test time, zstd entries
// made here, the end-record search, prefix extraction, and a table of hostile archives (names and
// link chains that leave the folder, sizes beyond the data, zip64, encryption) that must fail with
// their message and write nothing outside the destination.
#include "lib/data/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/compress.h"
#include "lib/data/data_scripts.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_process.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"
#include "zip_builder.h"

namespace {

// EXPECT is used because a fatal ASSERT cannot stand in a constructor; a folder that could not be
// made fails the test, but the test body still runs.
struct TempFolder : TestTempDir {
    TempFolder() : TestTempDir("qv_zip") { EXPECT_FALSE(path.empty()); }
};

// The marker keeps an absent file apart from an empty one, which reads as "". The text is copied
// out before the arena is released.
std::string read_text(const std::string& path) {
    TestArena arena;
    OsFileData f = os_read_file(path.c_str(), arena.get());
    return f.ok ? std::string((const char*)f.data, f.size) : std::string("<missing>");
}

// lstat looks at the link itself; stat would follow it, and the S_ISLNK checks could not see a
// link. 0 means nothing could be read at that path.
u32 mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (u32)st.st_mode : 0;
}

// Gives each extraction an arena of its own, so tests that measure memory call zip_extract
// directly instead.
i32 extract(const std::string& zip, const std::string& folder, const char* prefix = nullptr) {
    TestArena arena;
    return zip_extract(zip.data(), (u32)zip.size(), folder.c_str(), prefix, arena.get());
}

// ---- Archives made by tools ----

TEST(Zip, python_zipfile_archive_extracts_with_modes_and_links) {
    TempFolder tmp;
    std::string archive = tmp / "py.zip";
    TestArena arena;
    // The script gets the archive path as its argument. The entry indices used below depend on the
    // order in which it writes its entries.
    OsCmdResult r = os_cmd_run(("python3 " + data_scripts_dir() + "/zip_make.py " + archive).c_str(), 0, arena.get());
    ASSERT_EQ(r.ok, 1u) << (r.output ? r.output : "");
    OsFileData f = os_read_file(archive.c_str(), arena.get());
    ASSERT_TRUE(f.ok);
    ZipArchive z;
    ASSERT_EQ(zip_open(f.data, f.size, &z, arena.get()), 1);
    ASSERT_EQ(z.entry_count, 7u);
    EXPECT_STREQ(z.entries[5].name, "win/dir/");  // written with backslashes
    EXPECT_EQ(z.entries[5].is_dir, 1u);
    EXPECT_EQ(z.entries[1].method, QV_ZIP_METHOD_DEFLATE);
    std::string readme(z.entries[1].size, 0);
    // The destination must already have the declared size, since zip_entry_read gets no length for
    // it; readme was made from the entry's size just before.
    ASSERT_EQ(zip_entry_read(&z, &z.entries[1], readme.data()), 1);
    EXPECT_EQ(readme.substr(0, 8), "read me\n");
    EXPECT_EQ(zip_entry_read(&z, &z.entries[6], nullptr), 1);  // size 0: no destination needed

    std::string dest = tmp / "out";
    ASSERT_EQ(zip_extract(f.data, f.size, dest.c_str(), nullptr, arena.get()), 1);
    EXPECT_EQ(read_text(dest + "/docs/readme.txt"), readme);
    // Opening bin/readme follows the link, so equal text shows that its target resolves inside the
    // extracted tree; the next check shows that it is a link and not a copy.
    EXPECT_EQ(read_text(dest + "/bin/readme"), readme);  // through the link
    EXPECT_TRUE(S_ISLNK(mode_of(dest + "/bin/readme")));
    EXPECT_EQ(mode_of(dest + "/bin/run.sh") & 0111, 0111u);
    u32 setuid = mode_of(dest + "/bin/setuid");
    EXPECT_EQ(setuid & 06000, 0u) << "set-user and set-group bits are never set";
    // Only the special bits are dropped: the owner's execute bit has to survive on the same file.
    EXPECT_NE(setuid & 0100, 0u);
    EXPECT_EQ(mode_of(dest + "/docs/readme.txt") & 0111, 0u);
    EXPECT_TRUE(S_ISDIR(mode_of(dest + "/win/dir")));
    EXPECT_EQ(read_text(dest + "/empty.txt"), "");
}

TEST(Zip, zip_tool_archive_extracts_whole) {
    TempFolder tmp;
    std::string src = tmp / "src";
    ASSERT_EQ(os_directory_create((src + "/a/b").c_str()), 1u);
    std::string big(200000, 'z');
    // Every seventh byte becomes a changing letter, so the data still compresses well but a
    // misplaced or repeated block would show in the comparison.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = (char)('a' + i % 26);
    ASSERT_EQ(os_write_file((src + "/a/b/big.bin").c_str(), big.data(), big.size()), 1u);
    ASSERT_EQ(os_write_file((src + "/tiny.txt").c_str(), "t", 1), 1u);
    ASSERT_EQ(os_symlink_create("a/b/big.bin", (src + "/big").c_str()), 1u);
    TestArena arena;
    // -y stores the symlink as a link; without it zip would store a copy of big.bin and the
    // S_ISLNK check would fail. The archive goes one level up, outside the folder being packed.
    std::string cmd = "sh -c \"cd " + src + " && zip -q -r -y ../tool.zip .\"";
    OsCmdResult r = os_cmd_run(cmd.c_str(), 0, arena.get());
    ASSERT_EQ(r.ok, 1u) << (r.output ? r.output : "");
    OsFileData f = os_read_file((tmp / "tool.zip").c_str(), arena.get());
    ASSERT_TRUE(f.ok);
    std::string dest = tmp / "out";
    ASSERT_EQ(zip_extract(f.data, f.size, dest.c_str(), nullptr, arena.get()), 1);
    EXPECT_EQ(read_text(dest + "/a/b/big.bin"), big);
    EXPECT_EQ(read_text(dest + "/tiny.txt"), "t");
    EXPECT_TRUE(S_ISLNK(mode_of(dest + "/big")));
    EXPECT_EQ(read_text(dest + "/big"), big);
}

// ---- Archives made here ----

TEST(Zip, zstd_entries_and_prefix_extraction) {
    std::string plain(5000, 'q');
    // Under the prefix "pkg/", "pkg/a.txt" becomes "a.txt" and the entry "pkg/" is left with an
    // empty name, which must not fail the extraction. "pkgx/c.txt" does not match, because the
    // slash belongs to the prefix.
    std::string zip = make_zip({zstd_item("pkg/a.txt", plain), file_item("other/b.txt", "b"), file_item("pkg/", ""),
                                file_item("pkgx/c.txt", "c")});
    TempFolder tmp;
    ASSERT_EQ(extract(zip, tmp.path, "pkg/"), 1);
    EXPECT_EQ(read_text(tmp / "a.txt"), plain);
    // The entry outside the prefix must be missing under its full name as well as under its last
    // part.
    EXPECT_EQ(read_text(tmp / "b.txt"), "<missing>");
    EXPECT_EQ(read_text(tmp / "other/b.txt"), "<missing>");
    // This is where "pkgx/c.txt" would land if only "pkg" were compared and cut off.
    EXPECT_EQ(read_text(tmp / "x/c.txt"), "<missing>");
}

TEST(Zip, end_record_search_and_empty_archives) {
    TestArena arena;
    TestLogCapture log;
    std::string empty = make_zip({});
    // With no items make_zip writes just the end record, whose fixed part is 22 bytes. That is the
    // smallest archive there can be, so 21 bytes must fail.
    ASSERT_EQ(empty.size(), 22u);
    ZipArchive z;
    EXPECT_EQ(zip_open(empty.data(), 22, &z, arena.get()), 1);
    EXPECT_EQ(z.entry_count, 0u);
    EXPECT_EQ(zip_open(empty.data(), 21, &z, arena.get()), 0);
    EXPECT_TRUE(log.lines.empty()) << "a buffer too short for the end record fails silently";
    // 65535 is the longest comment the 16-bit length can state, which puts the end record as far
    // from the end of the buffer as it can lie: 65557 bytes.
    std::string commented = make_zip({file_item("f", "x")}, std::string(65535, 'c'));
    EXPECT_EQ(zip_open(commented.data(), (u32)commented.size(), &z, arena.get()), 1);
    EXPECT_EQ(z.entry_count, 1u);
    // One more byte moves the record out of that reach, and its comment length no longer leads to
    // the end of the buffer.
    std::string junk = commented + "j";
    EXPECT_EQ(zip_open(junk.data(), (u32)junk.size(), &z, arena.get()), 0);
    EXPECT_EQ(log.last(), "zip: end of central directory not found");
}

// ---- Hostile archives ----

std::string patch16(std::string s, size_t at, u16 v) {
    // s is a copy, so the one archive can be patched afresh for several cases.
    store_le16(&s[at], v);
    return s;
}

// A link target is followed from the folder that holds the link: a/b/l starts two levels down, so
// the third ".." of "../../../x" leaves the top. A ".." after a name is refused even where the
// count stays inside, as in "x/../../y" from a/l: x could itself be a link, and then counting
// levels would not tell where the path ends.
TEST(Zip, hostile_archives_fail_with_their_message_and_stay_inside) {
    std::string one = make_zip({file_item("f", "data")});
    // make_zip added no comment, so the end record is the last 22 bytes. The patches below use
    // offsets into it: 4 is the disk number, 10 the total entry count and 16 the low half of the
    // directory offset.
    size_t end = one.size() - 22;
    ZipItem encrypted = file_item("secret", "xxxx");
    // Bit 0 of the flags marks an entry as encrypted; the data itself does not matter here.
    encrypted.flags = 1;
    ZipItem method12 = file_item("bz", "xxxx");
    method12.method = 12;
    ZipItem beyond = file_item("big", "short");
    // Both sizes are raised together, so the stored-size comparison holds and the case reaches the
    // bounds check: 500 bytes declared, 5 present.
    beyond.csize = 500;
    beyond.size = 500;
    ZipItem mismatch = file_item("odd", "abcd");
    mismatch.size = 3;  // larger would be refused before any memory is taken
    ZipItem huge = zstd_item("huge", "tiny");
    // 4294967280 lies just below 0xFFFFFFFF, the value that marks a zip64 entry, so the entry is
    // judged by its size. The compressed size stays true, which is where the 13 in the expected
    // message comes from.
    huge.size = 0xFFFFFFF0u;
    ZipItem zip64 = file_item("z64", "abcd");
    zip64.csize = 0xFFFFFFFFu;
    // A null message stands for a failed write through a link, where the text holds the
    // destination path and so cannot be written in the table.
    struct Case {
        const char* what;
        std::string zip;
        const char* message;
    } cases[] = {
        {"parent name", make_zip({file_item("../x", "1")}), "zip: unsafe entry name ../x — refusing to extract"},
        {"parent inside the name", make_zip({file_item("a/../../x", "1")}),
         "zip: unsafe entry name a/../../x — refusing to extract"},
        {"absolute name", make_zip({file_item("/tmp/x", "1")}), "zip: unsafe entry name /tmp/x — refusing to extract"},
        {"drive name", make_zip({file_item("c:x", "1")}), "zip: unsafe entry name c:x — refusing to extract"},
        {"link above the top", make_zip({link_item("l", "../x")}),
         "zip: link l points outside the extract — refusing to extract"},
        {"link three levels up from two", make_zip({link_item("a/b/l", "../../../x")}),
         "zip: link a/b/l points outside the extract — refusing to extract"},
        {"link climbing after a name", make_zip({link_item("a/l", "x/../../y")}),
         "zip: link a/l points outside the extract — refusing to extract"},
        {"absolute link", make_zip({link_item("l", "/etc")}),
         "zip: link l points outside the extract — refusing to extract"},
        {"write through a link made earlier", make_zip({link_item("l", "."), file_item("l/x", "1")}), nullptr},
        {"chain: a link inside that a later entry goes through",
         make_zip({file_item("d/", ""), link_item("d/up", ".."), file_item("d/up/escape", "1")}), nullptr},
        {"data beyond the archive", make_zip({beyond}), "zip: entry data out of bounds for big"},
        {"stored sizes differ", make_zip({mismatch}), "zip: stored entry size mismatch for odd"},
        {"zstd one byte short", make_zip({zstd_item("short", std::string(300, 's'), 1)}),
         "zip: zstd failed for short (expected 301 bytes)"},
        {"size the data cannot reach", make_zip({huge}),
         "zip: huge declares 4294967280 bytes, more than its 13 compressed bytes can hold"},
        {"zip64 archive", patch16(one, end + 10, 0xFFFF), "zip: zip64 archives are not supported"},
        {"zip64 entry", make_zip({zip64}), "zip: zip64 entry sizes are not supported"},
        {"multi-disk", patch16(one, end + 4, 1), "zip: multi-disk archives are not supported"},
        {"encrypted", make_zip({encrypted}), "zip: encrypted archives are not supported"},
        {"other method", make_zip({method12}), "zip: unsupported compression method 12"},
        {"directory out of bounds", patch16(one, end + 16, 0x7777), "zip: central directory out of bounds"},
        {"corrupt directory entry", patch16(one, end + 10, 2), "zip: corrupt central directory entry 1"},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        // The destination is one level below the temporary folder, so an escape by one ".." would
        // land in tmp, where the checks can see it and the cleanup reaches it.
        std::string dest = tmp / "dest";
        // A fresh capture for each case keeps last() from matching a line logged by the case
        // before.
        TestLogCapture log;
        EXPECT_EQ(extract(c.zip, dest), 0) << c.what;
        if (c.message) {
            EXPECT_EQ(log.last(), c.message) << c.what;
        } else {
            // rfind with position 0 tests only the start of the line, so what follows the
            // destination path is left open.
            EXPECT_EQ(log.last().rfind("zip: failed to write " + dest, 0), 0u) << c.what << ": " << log.last();
        }
        // Nothing appeared beside the destination.
        TestArena arena;
        OsPathList files = os_list_files(tmp.path.c_str(), nullptr, arena.get());
        // A refused archive may still have left things inside dest; what counts here is that no
        // file turns up outside it.
        EXPECT_EQ(files.count, 0u) << c.what;
        EXPECT_EQ(read_text(tmp / "x"), "<missing>") << c.what;
        EXPECT_EQ(read_text(tmp / "escape"), "<missing>") << c.what;
    }
}

// The extract buffer is sized from entries whose data lies in the archive: a declared size whose
// data lies beyond the end takes no memory, and the entries before it are still written.
TEST(Zip, size_of_data_beyond_the_archive_takes_no_memory) {
    // One the allocator could give, and one it could not.
    for (u32 declared : {100u << 20, 0xFFFFFFF0u}) {
        // Both sizes get the same value, so the stored entry is consistent in itself and only its
        // reach past the archive is wrong.
        ZipItem far = file_item("far", "short");
        far.csize = declared;
        far.size = declared;
        // The good entry comes first, so it is written before the bad one stops the extraction.
        std::string zip = make_zip({file_item("a", "abc"), far});
        TempFolder tmp;
        TestArena arena;
        Arena* a = allocator_arena(arena.get());
        // The arena position before and after the call shows what the extraction took; less than
        // 64 KiB may remain taken, whatever size is declared.
        u64 before = a->pos;
        TestLogCapture log;
        EXPECT_EQ(zip_extract(zip.data(), (u32)zip.size(), tmp.path.c_str(), nullptr, arena.get()), 0) << declared;
        EXPECT_EQ(log.last(), "zip: entry data out of bounds for far") << declared;
        EXPECT_LT(a->pos - before, 64u << 10) << declared;
        EXPECT_EQ(read_text(tmp / "a"), "abc") << declared;
    }
}

// The archive `one` (one entry, as make_zip writes it) with `copies` more directory entries naming
// its one local record, called name0, name1, ...
std::string zip_overlap_copies(const std::string& one, u32 copies) {
    // This holds only while the archive has no comment, as the end record is then exactly the last
    // 22 bytes.
    size_t end = one.size() - 22;
    u32 dir_size = load_le32(&one[end + 12]), dir_offset = load_le32(&one[end + 16]);
    // With a single entry the whole directory is that entry, so it can serve as the pattern for
    // the copies.
    std::string entry = one.substr(dir_offset, dir_size), dir = entry;
    for (u32 i = 0; i < copies; i++) {
        // The name is the last part of a directory entry from make_zip, which writes no extra
        // field or entry comment, so appending digits lengthens the name.
        std::string copy = entry + std::to_string(i);
        // Offset 28 holds the name length, and the fixed part before the name is 46 bytes: "z0"
        // makes an entry of 48 bytes, so 2 is stored. The local record offset is left alone, which
        // makes the copies share one record.
        store_le16(&copy[28], (u16)(copy.size() - 46));
        dir += copy;
    }
    // The directory still starts at the same offset, so in the end record only the two entry
    // counts and the directory size need to change.
    std::string out = one.substr(0, dir_offset) + dir + one.substr(end);
    size_t out_end = out.size() - 22;
    store_le16(&out[out_end + 8], (u16)(copies + 1));
    store_le16(&out[out_end + 10], (u16)(copies + 1));
    store_le32(&out[out_end + 12], (u32)dir.size());
    return out;
}

// Entries sharing bytes of the archive would write the same compressed data many times over: a
// small archive could fill the disk. They are refused when the archive opens, before any write.
TEST(Zip, entries_sharing_archive_bytes_are_refused_before_any_write) {
    std::string zeros(4096, 0);
    // The original and 40 copies give 41 names for one compressed record of 4096 zero bytes.
    std::string bomb = zip_overlap_copies(make_zip({zstd_item("z", zeros)}), 40);
    // A stored entry whose data runs over the next entry's local record.
    ZipItem swallowing = file_item("a", "1234");
    // The 37 bytes are its own 4, the next record's 30-byte header, its 1-byte name and its 2 data
    // bytes. They end exactly where the directory starts, so the entry is within bounds and only
    // the overlap can refuse it.
    swallowing.csize = swallowing.size = 4 + 30 + 1 + 2;
    struct Case {
        const char* what;
        std::string zip;
        const char* message;  // null: the archive opens and extracts
    } cases[] = {
        {"one record under many names", bomb, "zip: entries z and z0 share bytes of the archive — refusing it"},
        {"two names for one record", zip_overlap_copies(make_zip({file_item("f", "data")}), 1),
         "zip: entries f and f0 share bytes of the archive — refusing it"},
        {"data holding the next record", make_zip({swallowing, file_item("b", "xy")}),
         "zip: entries a and b share bytes of the archive — refusing it"},
        {"empty entries end to end", make_zip({file_item("e", ""), file_item("d/", ""), file_item("d/f", "x")}),
         nullptr},
    };
    // Opening and extracting are both tried on each archive. The case without a message guards the
    // other side: records that merely touch, some with no data, must not count as sharing bytes.
    for (const Case& c : cases) {
        TestArena arena;
        ZipArchive z;
        TestLogCapture log;
        EXPECT_EQ(zip_open(c.zip.data(), (u32)c.zip.size(), &z, arena.get()), c.message ? 0 : 1) << c.what;
        if (c.message) {
            EXPECT_EQ(log.last(), c.message) << c.what;
            // After a refusal the archive must show no entries, so a caller that walks it finds
            // nothing.
            EXPECT_EQ(z.entry_count, 0u) << c.what;
        }
        TempFolder tmp;
        std::string dest = tmp / "dest";
        EXPECT_EQ(extract(c.zip, dest), c.message ? 0 : 1) << c.what;
        OsPathList files = os_list_files(dest.c_str(), nullptr, arena.get());
        if (c.message) {
            EXPECT_EQ(files.count, 0u) << c.what;
        } else {
            EXPECT_EQ(read_text(dest + "/d/f"), "x") << c.what;
        }
    }
}

TEST(Zip, links_that_stay_inside_are_made) {
    TempFolder tmp;
    // a/b/l points to a/x, which does not exist; a link is judged by where it leads, not by
    // whether its target is there. In "./.././../x" the "." parts count for nothing, so it climbs
    // two levels like "../../x". "..b" is an ordinary name, and "a/./y" is written as a/y.
    std::string zip =
        make_zip({file_item("x", "top"), link_item("a/b/l", "../x"), link_item("a/b/m", "../../x"),
                  link_item("a/b/n", "./.././../x"), file_item("a/..b", "dots"), file_item("a/./y", "y")});
    ASSERT_EQ(extract(zip, tmp.path), 1);
    EXPECT_TRUE(S_ISLNK(mode_of(tmp / "a/b/l")));
    EXPECT_EQ(read_text(tmp / "a/b/m"), "top");
    EXPECT_EQ(read_text(tmp / "a/b/n"), "top");
    EXPECT_EQ(read_text(tmp / "a/..b"), "dots");
    EXPECT_EQ(read_text(tmp / "a/y"), "y");
}

TEST(Zip, inflate_needs_input_and_exact_output) {
    // A stored deflate block of "abc".
    const u8 block[] = {0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'};
    // Four bytes, so that the call asking for one more byte than the block holds still has room to
    // write.
    char out[4] = {};
    EXPECT_EQ(zip_inflate(out, 3, block, sizeof block), 1);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(zip_inflate(out, 4, block, sizeof block), 0);  // the data does not fill the size
    // Output that is too small fails as well: the data must match the size exactly, not just fit
    // or be cut.
    EXPECT_EQ(zip_inflate(out, 2, block, sizeof block), 0);
    EXPECT_EQ(zip_inflate(out, 3, nullptr, 0), 0);
    EXPECT_EQ(zip_inflate(nullptr, 3, block, sizeof block), 0);
}

}  // namespace

namespace {

// A 0 byte in a stored name cuts the terminated name short; its stored length tells a caller so.
TEST(Zip, name_length_keeps_what_a_zero_byte_hides) {
    ZipItem hidden;
    // The explicit length 4 is needed, since building the string from the literal alone would stop
    // at the zero byte.
    hidden.name = std::string("..\0x", 4);
    hidden.data = "x";
    ZipItem plain;
    plain.name = "a/b";
    plain.data = "y";
    std::string zip = make_zip({hidden, plain});
    TestArena arena;
    ZipArchive z;
    ASSERT_EQ(zip_open(zip.data(), (u32)zip.size(), &z, arena.get()), 1);
    // Opening accepts the entry, but its name reads as "..", while the stored length 4 shows that
    // two more bytes follow.
    EXPECT_STREQ(z.entries[0].name, "..");
    EXPECT_EQ(z.entries[0].name_length, 4u);
    EXPECT_EQ(z.entries[1].name_length, 3u);
}

// What zip_open takes is known from the end record alone, before opening.
TEST(Zip, open_bytes_bound_what_opening_takes) {
    std::vector<ZipItem> items(40);
    for (size_t i = 0; i < items.size(); i++) {
        // Name lengths run from 2 ("n0") to 276 bytes, so the bound is tested on many sizes and
        // not on one repeated length.
        items[i].name = std::string(1 + i * 7, 'n') + std::to_string(i);
        items[i].data = "d";
    }
    std::string zip = make_zip(items);
    TestArena arena;
    Arena* a = allocator_arena(arena.get());
    // Measured after the arena is set up, so only what zip_open itself takes is counted.
    u64 before = a->pos;
    ZipArchive z;
    ASSERT_EQ(zip_open(zip.data(), (u32)zip.size(), &z, arena.get()), 1);
    u64 taken = a->pos - before;
    u64 bound = zip_open_bytes(zip.data(), (u32)zip.size());
    EXPECT_GE(bound, taken);
    // The slack comes to 2584 bytes for the 40 entries (680 + 64 + 1840); the last term is the
    // 46-byte fixed part of each directory entry.
    EXPECT_LE(bound, taken + 40 * 17 + 64 + 46 * 40) << "a bound, not a guess";
    // Without an end record there is nothing to base a bound on, and the answer is 0.
    EXPECT_EQ(zip_open_bytes("not a zip", 9), 0u);
}

}  // namespace
