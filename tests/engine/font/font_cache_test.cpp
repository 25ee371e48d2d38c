// Tests of the glyph cache files: page hashes and names against an independent computation,
// write and reload of a real font, refused pages and indexes (each purging the font's files),
// a failed write retried at the next flush, and a bounded mutation loop over the index file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dejavu_face.h"
#include "engine/font/font_runtime.h"
#include "engine/font/internal/font_internal.h"
#include "font_builder.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_temp_dir.h"

namespace {

// Fresh directory per instance, with listings of what the cache leaves in it.
struct TempDir : TestTempDir {
    TempDir() : TestTempDir("qv_fontcache") { EXPECT_FALSE(path.empty()); }
    // Names come back sorted, so tests can address them by position. Entries starting with a dot
    // are skipped, and a directory that cannot be opened gives an empty list.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR* d = opendir(path.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The prefix matches the id 7 that make() passes. Temporary files such as font_7.qva.tmp count
    // too. As 'p' sorts before 'q', a page file comes first and font_7.qva last.
    std::vector<std::string> font_files() const {
        std::vector<std::string> out;
        for (auto& f : files())
            if (f.rfind("font_7.", 0) == 0) out.push_back(f);
        return out;
    }
};

const char* TEXT = "The quick brown fox jumps over the lazy dog 0123456789";

FontRuntime* make(const Bytes& face, const TempDir& dir) {
    return font_runtime_create(face.data(), (u32)face.size(), 0, dir.path.c_str(), 7);
}

u32 resident(const FontRuntime* rt) {
    u32 n = 0;
    for (u32 i = 0; i < rt->record_count; i++) n += rt->glyphs[i].resident;
    return n;
}

// Queues the text's glyphs, generates and places them, then idles until the flush.
void draw_and_flush(FontRuntime* rt, const char* text) {
    // The cast to u8 keeps a char above 0x7F from being sign-extended into a huge code point.
    for (const char* c = text; *c; c++) font_runtime_request_glyph(rt, font_runtime_find_glyph(rt, (u8)*c));
    while (rt->pending_count) {
        font_runtime_generate_here(rt);
        font_runtime_upload_pages(rt);
    }
    // With nothing pending these calls are idle ones. Once FONT_IDLE_FLUSH of them have passed,
    // the cache is written without an explicit font_runtime_flush.
    for (u32 i = 0; i < FONT_IDLE_FLUSH; i++) font_runtime_upload_pages(rt);
}

// A run that draws the text and flushes; the font's files it leaves.
std::vector<std::string> first_run(const Bytes& face, const TempDir& dir) {
    FontRuntime* rt = make(face, dir);
    draw_and_flush(rt, TEXT);
    font_runtime_destroy(rt);
    return dir.font_files();
}

Bytes read_bytes(const std::string& path) {
    return read_file(path.c_str());
}

// Mode "wb" truncates first, so a shorter replacement leaves no tail of the old file behind.
void write_bytes(const std::string& path, const Bytes& b) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

TEST(FontCache, page_hash_and_names_match_the_format) {
    std::vector<u8> page(FONT_PAGE_BYTES, 0);
    EXPECT_EQ(0x18ddec9e8ec2f0cbull, font_page_hash(page.data()));  // computed independently in Python
    // i * 7 alone repeats every 256 bytes; adding i >> 12 makes each 4096-byte block differ from
    // the one before. Byte 0 is 0, byte 4096 is 28672 + 1, which is 1 as a u8.
    for (u32 i = 0; i < FONT_PAGE_BYTES; i++) page[i] = (u8)(i * 7 + (i >> 12));
    EXPECT_EQ(0x660e914ec48aeb2full, font_page_hash(page.data()));
    String64Bytes name;
    font_page_file_name("font_42", 7, 0xabcde, &name);
    EXPECT_STREQ("font_42.p007.00000000000abcde.qva", name.value);
    EXPECT_EQ(strlen(name.value), name.len);
    // The largest 64-bit id, a three-digit page and a full hash: 25 + 5 + 17 + 4 = 51 characters,
    // which must come out uncut.
    font_page_file_name("font_18446744073709551615", 999, ~0ull, &name);
    EXPECT_STREQ("font_18446744073709551615.p999.ffffffffffffffff.qva", name.value);
    struct {
        const char* name;
        u64 hash;
    } cases[] = {
        {"font_42.p007.00000000000abcde.qva", 0xabcde},
        {"00000000000abcde.qva", 0},  // 20 characters: too short
        {"font_42.p007.00000000000ABCDE.qva", 0},
        {"font_42.p007.0000000000g0abcde.qva", 0},
    };
    // 0 is the answer for a refused name. The hash must be 16 lower-case hex digits, so both the
    // upper-case form and the one holding a 'g' give 0.
    for (auto& c : cases) EXPECT_EQ(c.hash, font_page_name_hash(c.name, (u32)strlen(c.name))) << c.name;
}

TEST(FontCache, a_second_run_loads_what_the_first_wrote) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    TempDir dir;
    FontRuntime* first = make(dv.bytes, dir);
    ASSERT_TRUE(first);
    EXPECT_TRUE(dir.font_files().empty());
    draw_and_flush(first, TEXT);
    u32 placed = resident(first);
    // TEXT has 38 distinct characters including the space.
    EXPECT_GT(placed, 30u);
    EXPECT_EQ(0, first->cache_dirty);
    std::vector<std::string> files = dir.font_files();
    ASSERT_EQ(2u, files.size());  // the index and the one partly filled page
    EXPECT_EQ("font_7.qva", files[1]);
    // Copied out because the comparison with the second run happens after the first runtime is
    // destroyed.
    std::vector<u8> page(first->page_copies[0], first->page_copies[0] + FONT_PAGE_BYTES);
    Bytes blob = read_bytes(dir.path + "/" + files[0]);
    // An 88-byte header plus 4194304 bytes of pixels (4 MiB), which is why the pixels are compared
    // from offset 88.
    ASSERT_EQ(4194392u, blob.size());
    EXPECT_EQ(0, memcmp(blob.data() + 88, page.data(), FONT_PAGE_BYTES));
    // The expected hash is taken from the file's own name, so a page can be verified without the
    // index.
    EXPECT_TRUE(
        font_page_blob_pixels(blob.data(), blob.size(), font_page_name_hash(files[0].c_str(), (u32)files[0].size())));
    Bytes index = read_bytes(dir.path + "/font_7.qva");
    EXPECT_EQ(nullptr, font_index_check(index.data(), index.size()));
    font_runtime_destroy(first);

    FontRuntime* second = make(dv.bytes, dir);
    ASSERT_TRUE(second);
    EXPECT_EQ(placed, resident(second));
    // Cells are filled without gaps from 0, so the next free cell equals the number of placed
    // glyphs and new glyphs continue after the reloaded ones.
    EXPECT_EQ(placed, second->next_cell);
    ASSERT_TRUE(second->page_copies[0]);  // the partly filled page keeps its CPU copy
    EXPECT_EQ(0, memcmp(second->page_copies[0], page.data(), FONT_PAGE_BYTES));
    u32 t = font_runtime_find_glyph(second, 'T');
    EXPECT_EQ(FONT_GLYPH_DONE, second->glyph_state[t]);
    EXPECT_GT(second->index->kern_class1_count, 1u);
    // More glyphs: the partial page is rewritten under its new hash and the old file goes.
    draw_and_flush(second, "QXZ!?");
    // None of these five is in TEXT, which has q, x and z only in lower case, so each one adds a
    // record.
    EXPECT_EQ(placed + 5, resident(second));
    files = dir.font_files();
    ASSERT_EQ(2u, files.size());
    font_runtime_destroy(second);
}

// Each damage makes the next creation discard every file of the font and build from the face.
struct Damage {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. page_file is a bare
    // name that the callee joins to dir.path.
    void (*apply)(const TempDir& dir, const std::string& page_file);
};

// Reads the index, edits it in memory and writes it back whole; edit may also resize the buffer.
void edit_index(const TempDir& dir, void (*edit)(Bytes& b)) {
    Bytes b = read_bytes(dir.path + "/font_7.qva");
    edit(b);
    write_bytes(dir.path + "/font_7.qva", b);
}

// The result points into b's storage and is invalid once b is resized. i is not checked against
// the record count.
MsdfGlyph* glyph_at(Bytes& b, u32 i) {
    UIFontBlobAsset* root = (UIFontBlobAsset*)b.data();
    return (MsdfGlyph*)blob_rel_resolve(&root->glyphs) + i;
}

// skip counts down only on resident records, because && stops before the decrement on others: 0
// finds the first, 1 the second. With too few resident records the result is 0, the same as for a
// match at record 0.
u32 first_resident(Bytes& b, u32 skip) {
    UIFontBlobAsset* root = (UIFontBlobAsset*)b.data();
    for (u32 i = 0; i < root->glyphs.size / sizeof(MsdfGlyph); i++)
        if (glyph_at(b, i)->resident && skip-- == 0) return i;
    return 0;
}

const Damage DAMAGES[] = {
    {"a page byte changed",
     [](const TempDir& dir, const std::string& page) {
         Bytes b = read_bytes(dir.path + "/" + page);
         // Offset 88 + 5000 lands in the pixels, past the header, so the content no longer matches
         // the hash in the file name.
         b[88 + 5000] ^= 1;
         write_bytes(dir.path + "/" + page, b);
     }},
    {"a page deleted", [](const TempDir& dir, const std::string& page) { unlink((dir.path + "/" + page).c_str()); }},
    {"two records in one cell",
     [](const TempDir& dir, const std::string&) {
         edit_index(dir, [](Bytes& b) {
             MsdfGlyph* a = glyph_at(b, first_resident(b, 0));
             MsdfGlyph* c = glyph_at(b, first_resident(b, 1));
             memcpy(&c->px_left, &a->px_left, 16);
         });
     }},
    {"a skipped cell",
     [](const TempDir& dir, const std::string&) {
         // The glyph's cell stays counted by the cells after it but no record claims it, which
         // breaks the gapless filling that next_cell relies on.
         edit_index(dir, [](Bytes& b) { glyph_at(b, first_resident(b, 0))->resident = 0; });
     }},
    {"an exception past the records",
     [](const TempDir& dir, const std::string&) {
         edit_index(dir, [](Bytes& b) {
             UIFontBlobAsset* root = (UIFontBlobAsset*)b.data();
             MsdfKernException* e = (MsdfKernException*)blob_rel_resolve(&root->kern_exceptions);
             // The record count itself is the smallest invalid index, so this tests the exact
             // bound.
             e->right = root->glyphs.size / sizeof(MsdfGlyph);
         });
     }},
    {"a page name outside the pattern",
     [](const TempDir& dir, const std::string&) {
         edit_index(dir, [](Bytes& b) {
             UIFontBlobAsset* root = (UIFontBlobAsset*)b.data();
             // The inner resolve reaches the first entry of the page name array, the outer one
             // that entry's characters.
             char* name = (char*)blob_rel_resolve(blob_rel_resolve(&root->page_paths));
             // Overwrites "font" in place, so the length stays right and only the pattern is
             // broken: the name now starts "../x_7.p000".
             memcpy(name, "../x", 4);
         });
     }},
    {"the index truncated",
     [](const TempDir& dir, const std::string&) { edit_index(dir, [](Bytes& b) { b.resize(b.size() / 2); }); }},
};

TEST(FontCache, damaged_files_are_discarded_and_the_font_rebuilt) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    for (const Damage& d : DAMAGES) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        // Every case writes its own files in a new directory, so one damage cannot hide behind
        // another.
        std::vector<std::string> files = first_run(dv.bytes, dir);
        ASSERT_EQ(2u, files.size());
        write_bytes(dir.path + "/font_7.p000.0000000000000000.qva.tmp", Bytes(3));  // a crash's leftover
        d.apply(dir, files[0]);
        FontRuntime* rt = make(dv.bytes, dir);
        ASSERT_TRUE(rt);
        // Refusal is all or nothing: no glyph survives from the intact part, and the files are
        // already gone before the new runtime flushes anything.
        EXPECT_EQ(0u, resident(rt));
        EXPECT_EQ(0u, rt->next_cell);
        EXPECT_TRUE(dir.font_files().empty());
        font_runtime_destroy(rt);
    }
}

TEST(FontCache, a_failed_write_is_retried_at_the_next_flush) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    TempDir dir;
    // A folder where the index's temporary file would go makes the index write fail.
    std::string blocker = dir.path + "/font_7.qva.tmp";
    ASSERT_EQ(0, mkdir(blocker.c_str(), 0700));
    FontRuntime* rt = make(dv.bytes, dir);
    draw_and_flush(rt, "abc");
    EXPECT_EQ(1, rt->cache_dirty);
    EXPECT_FALSE(os_file_exists((dir.path + "/font_7.qva").c_str()));
    rmdir(blocker.c_str());
    // No glyph is requested in between, so the flag left set by the failed write is what makes
    // this flush write again.
    font_runtime_flush(rt);
    EXPECT_EQ(0, rt->cache_dirty);
    EXPECT_TRUE(os_file_exists((dir.path + "/font_7.qva").c_str()));
    font_runtime_destroy(rt);
}

TEST(FontCache, mutated_index_files_load_or_are_refused_safely) {
    DejaVuFace dv;
    ASSERT_TRUE(dv.ok);
    TempDir dir;
    std::vector<std::string> files = first_run(dv.bytes, dir);
    ASSERT_EQ(2u, files.size());
    Bytes index = read_bytes(dir.path + "/font_7.qva");
    Bytes page = read_bytes(dir.path + "/" + files[0]);
    // One runtime without a cache serves as the loader's target; each load replaces its index.
    FontRuntime* rt = font_runtime_create_bytes(dv.bytes.data(), (u32)dv.bytes.size());
    // Borrowed from dir's string, not owned by the runtime, so it is set back to null before the
    // runtime is destroyed.
    rt->cache_dir = (char*)dir.path.c_str();
    strcpy(rt->base_name, "font_7");
    rt->base_len = 6;
    srand(1234);
    u32 loaded = 0;
    for (u32 round = 0; round < 120; round++) {
        // Starting from the intact index each round keeps the damage at four flipped bits or
        // fewer.
        Bytes m = index;
        u32 flips = 1 + rand() % 4;
        for (u32 k = 0; k < flips; k++) {
            // Mostly the root and the small arrays, where offsets and counts live.
            u32 at = rand() % 2 ? rand() % 256 : rand() % (u32)m.size();
            m[at] ^= (u8)(1u << (rand() % 8));
        }
        write_bytes(dir.path + "/font_7.qva", m);
        // A refused load deletes the font's files, the page included, so both are written again
        // each round.
        write_bytes(dir.path + "/" + files[0], page);
        // Returns what a load takes from the runtime's arena, so 120 rounds do not pile up. The
        // loaded index must be examined before the scope ends.
        TempScope keep = temp_scope_begin(rt->arena);
        if (font_cache_load(rt)) {
            loaded++;
            ASSERT_EQ(nullptr, font_index_check((const u8*)rt->index, rt->index_size));
            // Page copies have their own free function and are not released by the arena scope.
            for (u32 p = 0; p < rt->page_count; p++)
                if (rt->page_copies[p]) font_page_copy_free(rt->page_copies[p]);
            // Keeps the next round and the destroy call from going through the copies just freed.
            rt->page_count = 0;
        }
        temp_scope_end(keep);
    }
    // At least one mutation must be refused, or the loop would show nothing about the checks.
    EXPECT_LT(loaded, 120u);
    rt->cache_dir = nullptr;
    font_runtime_destroy(rt);
}

}  // namespace
