// Seeded mutation loops over the zip, typed-text and JWT readers (run under the sanitizers in CI):
// every input is refused cleanly or read inside its bounds, and what the readers accept holds
// together (entries read within their sizes, cooked blobs write text that reads back to the same
// values, no token verifies without its key).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_mutate.h"
#include "lib/blob_asset.h"
#include "lib/compress.h"
#include "lib/data/json_scan.h"
#include "lib/data/jwt.h"
#include "lib/data/qvtext.h"
#include "lib/data/zip.h"
#include "lib/memory.h"
#include "os/os_folder.h"
#include "os/os_log.h"
#include "qvtext_fixture.h"
#include "support/test_temp_dir.h"
#include "zip_builder.h"

namespace {

struct QuietLog {
    i32 level = os_log_get_level();
    QuietLog() { os_log_set_level(OS_LOG_ERROR + 1); }  // refused input logs by the thousand
    ~QuietLog() { os_log_set_level(level); }
};

struct ScratchArena {
    Arena* arena = ARENA_CREATE(QV_MB(512), QV_KB(64));
    Allocator alloc;
    ScratchArena() { arena_allocator(&alloc, arena); }
    ~ScratchArena() { arena_destroy(arena); }
};

// The alphabet is a literal whose every byte counts, NULs among them.
template <size_t N, typename F>
void mutation_loop(const std::vector<std::string>& seeds, const char (&alphabet)[N], u32 rounds, u64 seed, F&& run) {
    Pcg32 g;
    pcg32_seed(&g, seed, 11);
    u32 alphabet_len = (u32)N - 1;
    for (const std::string& start : seeds) {
        std::string s = start;
        run(s);
        for (u32 i = 0; i < rounds; ++i) {
            fuzz_mutate(&s, &g, alphabet, alphabet_len ? alphabet_len : 1);
            run(s);
            if (s.empty() || pcg32_range_u32(&g, 0, 64) == 0) s = start;
        }
    }
}

// ---- zip ----

std::string tiny_zip() {
    ZipItem dir = file_item("d/", ""), exe = file_item("d/a.txt", "hello");
    dir.mode = 040755;
    exe.mode = 0100755;
    return make_zip({dir, exe, zstd_item("z.bin", std::string(600, 'p')), link_item("d/l", "a.txt")});
}

TEST(DataFormatsFuzz, zip_reader_stays_inside_the_archive_and_the_folder) {
    QuietLog quiet;
    ScratchArena a;
    TestTempDir folder("qv_zip_fuzz");
    ASSERT_FALSE(folder.path.empty());
    std::string dest = folder / "x";
    u32 runs = 0;
    mutation_loop({tiny_zip()}, "PK\x01\x02\x03\x04\x05\x06\x00\xff/.\\:a", 4000, 0x21b, [&](const std::string& s) {
        arena_reset(a.arena);
        ZipArchive z;
        if (!zip_open(s.data(), (u32)s.size(), &z, &a.alloc)) return;
        for (u32 i = 0; i < z.entry_count; ++i) {
            const ZipEntry* e = &z.entries[i];
            if (e->size > (1u << 20)) continue;
            // One byte of slack after the declared size catches a reader that writes past it.
            std::vector<u8> buf(e->size + 1, 0xA5);
            zip_entry_read(&z, e, buf.data());
            ASSERT_EQ(buf[e->size], 0xA5);
        }
        if (++runs % 16 == 0) zip_extract(s.data(), (u32)s.size(), dest.c_str(), nullptr, &a.alloc);
    });
    // Whatever was extracted stayed beneath the destination.
    OsPathList top = os_list_files(folder.c_str(), nullptr, &a.alloc);
    EXPECT_EQ(top.count, 0u);
}

// ---- typed text ----

// Files the coverage-guided fuzzer found: a count no element backs, float words and a number past
// the range, a token holding both quote characters before the fields it used to cut off.
const char* const k_typed_text_found[] = {
    "type QtDoc\nversion 1\n---\npairs 400000000\n",
    "---\nweights 3000000\n",
    "---\nrefs 9000000\n  \"a.qva\" u8\n",
    "---\na_f32 inf\na_f64 -inf\nv2 nan -0.0\n",
    "---\na_f64 1e999\n",
    "---\na_f64 -0.000000\nball -0.0\n",
    "---\nname a\"b`c\nlabel x`\"y\ntags 2 p\"q`r s\nentity 5\n",
};

TEST(DataFormatsFuzz, typed_text_reader_refuses_or_round_trips) {
    QuietLog quiet;
    ScratchArena a;
    const QtTypes& qt = qt_types();
    std::string generated;
    {
        u32 size = 0;
        void* blob =
            qvtext_cook_blob(String{qt_canonical_text(), (u32)strlen(qt_canonical_text())}, &qt.doc, &size, &a.alloc);
        ASSERT_NE(blob, nullptr);
        StringBuilder sb = sb_create(1024, &a.alloc);
        qvtext_write_generated(&sb, &qt.doc, blob, 23);
        generated.assign(sb_cstr(&sb), sb_len(&sb));
    }
    // Besides the canonical texts, the small files that once broke the reader or the writer.
    std::vector<std::string> seeds = {qt_canonical_text(), generated};
    for (const char* found : k_typed_text_found) seeds.push_back(found);
    mutation_loop(seeds, "\n \t\"`-0123456789.e-+abcdefghijklmnopqrstuvwxyz_\r", 3000, 0x9e7,
                  [&](const std::string& s) {
                      arena_reset(a.arena);
                      String text = {s.data(), (u32)s.size()};
                      String64Bytes name;
                      qvtext_read_type_name(s.data(), text.len, &name);
                      u64 h;
                      qvtext_read_generated(s.data(), text.len, &h);
                      qvtext_was_edited(s.data(), text.len);
                      QtDoc plain;
                      u32 version = 0;
                      qvtext_parse(text, &qt.doc, &plain, &version, nullptr);
                      u32 size = 0;
                      void* blob = qvtext_cook_blob(text, &qt.doc, &size, &a.alloc);
                      if (!blob) return;
                      ASSERT_EQ(((QtDoc*)blob)->header.asset_size, size);
                      // What was cooked writes back to text that cooks to a blob that writes the same text.
                      StringBuilder sb = sb_create(1024, &a.alloc);
                      // A string holding both quote characters is refused by the writer; anything
                      // it writes must read back.
                      if (!qvtext_write(&sb, &qt.doc, blob, 1)) return;
                      u32 size2 = 0;
                      void* again = qvtext_cook_blob(String{sb_cstr(&sb), (u32)sb_len(&sb)}, &qt.doc, &size2, &a.alloc);
                      ASSERT_NE(again, nullptr) << sb_cstr(&sb);
                      StringBuilder sb2 = sb_create(1024, &a.alloc);
                      qvtext_write(&sb2, &qt.doc, again, 1);
                      ASSERT_STREQ(sb_cstr(&sb2), sb_cstr(&sb));
                  });
}

// ---- JWT ----

TEST(DataFormatsFuzz, jwt_reader_refuses_cleanly) {
    QuietLog quiet;
    ScratchArena a;
    const char* jwks_text =
        "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k\\u0031\",\"alg\":\"RS256\",\"use\":\"sig\",\"n\":"
        "\"ofgWCuLjybRlzo0tZWJjNi"
        "uSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6"
        "b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZ"
        "lxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ\",\"e\":"
        "\"AQAB\"},{\"kty\":\"EC\"},[1,{\"a\":\"b\"}],\"x\"],\"more\":{}}";
    JwkSet set;
    ASSERT_EQ(jwks_parse(jwks_text, (u32)strlen(jwks_text), &a.alloc, &set), 1);
    // A header and payload that read, with a signature that does not verify: mutations reach the
    // header, key lookup and signature steps.
    std::string head = "{\"alg\":\"RS256\",\"kid\":\"k1\",\"x\":[{\"y\":\"\\ud83d\\ude00\"}]}";
    std::string body = "{\"iss\":\"a\",\"aud\":[\"b\",\"c\"],\"exp\":2000000000,\"iat\":1,\"nbf\":1}";
    char h64[256], b64[256];
    u32 hn = base64url_encode(head.data(), (u32)head.size(), h64),
        bn = base64url_encode(body.data(), (u32)body.size(), b64);
    std::string token = std::string(h64, hn) + "." + std::string(b64, bn) + "." + std::string(342, 'A') + "Q";
    Allocator keep;
    ScratchArena keys;
    arena_allocator(&keep, keys.arena);
    mutation_loop({token}, "._-AQgw0=", 3000, 0x777, [&](const std::string& s) {
        arena_reset(a.arena);
        JwtClaims c;
        i32 r = jwt_verify(&set, s.data(), (u32)s.size(), 1700000000, 60, &a.alloc, &c);
        ASSERT_NE(r, JWT_OK);
        ASSERT_EQ(c.aud_count, 0u);
    });
    mutation_loop({jwks_text, head, body}, "{}[],:\"\\u0 ", 3000, 0x5ca, [&](const std::string& s) {
        arena_reset(a.arena);
        JwkSet out;
        if (jwks_parse(s.data(), (u32)s.size(), &a.alloc, &out)) {
            for (u32 i = 0; i < out.count; ++i) {
                ASSERT_GT(out.keys[i].kid.len, 0u);
                ASSERT_LE(out.keys[i].modulus_length, QV_JWK_MAX_MODULUS);
            }
        }
        JsonScan scan;
        if (!json_scan_begin(&scan, s.data(), (u32)s.size())) return;
        JsonScanMember m;
        i32 error = 0;
        for (i32 first = 1; json_scan_next(&scan, first, &a.alloc, &m, &error); first = 0) {
            ASSERT_LE(m.value_end, s.size());
            ASSERT_LE(m.value_start, m.value_end);
            String v;
            json_scan_string(&scan, &m, &a.alloc, &v);
        }
    });
}

}  // namespace
