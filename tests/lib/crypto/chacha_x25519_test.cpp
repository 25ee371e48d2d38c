// Tests of ChaCha20, the ChaCha20-Poly1305 AEADs and X25519.
#include "lib/crypto/chacha_x25519.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <thread>

#include "lib/crypto/crypto_util.h"
#include "test_util.h"

// The module's four paths: libsodium's primitives, the AVX2 libraries, the AVX-512 ChaCha20 with
// libcrypto's Poly1305, and ours in one pass with AVX-512 IFMA (each forced by masking the features
// above it off; a CPU without them runs the next path down).
static const u32 chacha_path_masks[] = {0, CRYPTO_CPU_AVX2, CRYPTO_CPU_AVX2 | CRYPTO_CPU_AVX512,
                                 CRYPTO_CPU_AVX2 | CRYPTO_CPU_AVX512 | CRYPTO_CPU_IFMA};

TEST(Chacha20, rfc8439_block_and_encryption_vectors_on_both_paths) {
    for (u32 mask : chacha_path_masks) {
        std::vector<u8> key = test_unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        std::vector<u8> nonce = test_unhex("000000090000004a00000000");
        u8 block[64];
        EXPECT_EQ(chacha20_xor_ex(key.data(), 1, nonce.data(), nullptr, 64, block, mask), 2u);
        EXPECT_EQ(test_hex(block, 64),
                  "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b512"
                  "9cd1de1"
                  "64eb9cbd083e8a2503c4e");

        const char* text =
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
            "would "
            "be "
            "it.";
        const u32 len = (u32)strlen(text);
        std::vector<u8> nonce2 = test_unhex("000000000000004a00000000");
        std::vector<u8> out(len);
        EXPECT_EQ(chacha20_xor_ex(key.data(), 1, nonce2.data(), (const u8*)text, len, out.data(), mask),
                  1u + (len + 63) / 64);
        EXPECT_EQ(test_hex(out),
                  "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639"
                  "d624e65"
                  "152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be"
                  "6b40b8e"
                  "edf2785e42874d");
    }
}

TEST(Chacha20, counter_one_over_zeros_is_keystream_block_one) {
    const u8 key[32] = {1, 2, 3}, nonce[12] = {4, 5, 6};
    u8 stream[128], zeros[64] = {0}, block1[64];
    for (u32 mask : chacha_path_masks) {
        chacha20_xor_ex(key, 0, nonce, nullptr, 128, stream, mask);
        chacha20_xor_ex(key, 1, nonce, zeros, 64, block1, mask);
        EXPECT_EQ(test_hex(block1, 64), test_hex(stream + 64, 64)) << mask;
    }
}

// Past 2^32 blocks the counter carries into the first nonce word: the 64-bit-counter form of the
// cipher with that word as the counter's high half.
TEST(Chacha20, counter_wrap_carries_into_first_nonce_word) {
    const u8 key[32] = {9, 9, 9}, nonce[12] = {0xFE, 0xFF, 0xFF, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    // 200 bytes from the last block on, 1000 bytes from eight blocks before the wrap (runs long
    // enough for the vector code on both sides), and 4000 from 32 blocks before (whole sixteen-block
    // passes on both sides).
    struct Case {
        u32 counter, len, next;
    } cases[] = {{0xFFFFFFFFu, 200, 3}, {0xFFFFFFF8u, 1000, 8}, {0xFFFFFFE0u, 4000, 31}};
    for (const Case& c : cases) {
        std::vector<u8> got(c.len), want(c.len), zeros(c.len);
        u64 counter = ((u64)load_le32(nonce) << 32) | c.counter;
        crypto_stream_chacha20_xor_ic(want.data(), zeros.data(), c.len, nonce + 4, counter, key);
        for (u32 mask : chacha_path_masks) {
            EXPECT_EQ(chacha20_xor_ex(key, c.counter, nonce, nullptr, c.len, got.data(), mask), c.next);
            EXPECT_EQ(test_hex(got), test_hex(want)) << c.len << " mask " << mask;
        }
    }
}

struct AeadOps {
    const char* file;
    u32 nonce_len;
    void (*seal)(const u8*, const u8*, const u8*, u32, const u8*, u32, u8*, u8*, u32);
    int (*open)(const u8*, const u8*, const u8*, u32, const u8*, u32, const u8*, u8*, u32);
    int (*oracle)(unsigned char*, unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                  const unsigned char*, unsigned long long, const unsigned char*, const unsigned char*,
                  const unsigned char*);
};

static const AeadOps aeads[] = {
    {"chacha20_poly1305_test.json", 12, chacha20_poly1305_seal_ex, chacha20_poly1305_open_ex,
     crypto_aead_chacha20poly1305_ietf_encrypt_detached},
    {"xchacha20_poly1305_test.json", 24, xchacha20_poly1305_seal_ex, xchacha20_poly1305_open_ex,
     crypto_aead_xchacha20poly1305_ietf_encrypt_detached},
};

// The first cases are the published vectors (RFC 8439 section 2.8.2 and the XChaCha20-Poly1305
// construction's example).
TEST(Chacha20Poly1305, wycheproof_and_published_vectors_on_both_paths) {
    for (u32 mask : chacha_path_masks) {
        for (const AeadOps& a : aeads) {
            std::vector<WycheproofCase> cases = wycheproof_load(a.file);
            ASSERT_GT(cases.size(), 100u) << a.file;
            int checked = 0;
            for (const WycheproofCase& c : cases) {
                std::vector<u8> key = c.hex("key"), iv = c.hex("iv"), ad = c.hex("aad"), msg = c.hex("msg");
                std::vector<u8> ct = c.hex("ct"), tag = c.hex("tag");
                if (iv.size() != a.nonce_len || key.size() != 32 || tag.size() != 16) continue;
                std::vector<u8> out(msg.size() + 1, 0x55);
                int ok = a.open(key.data(), iv.data(), ad.data(), (u32)ad.size(), ct.data(), (u32)ct.size(), tag.data(),
                                out.data(), mask);
                if (c.result == "valid") {
                    EXPECT_EQ(ok, 1) << a.file << " tcId " << c.id << " mask " << mask;
                    EXPECT_EQ(test_hex(out.data(), msg.size()), test_hex(msg))
                        << a.file << " tcId " << c.id << " mask " << mask;
                    std::vector<u8> sealed(msg.size() + 1);
                    u8 t[16];
                    a.seal(key.data(), iv.data(), ad.data(), (u32)ad.size(), msg.data(), (u32)msg.size(), sealed.data(),
                           t, mask);
                    EXPECT_EQ(test_hex(sealed.data(), msg.size()), test_hex(ct))
                        << a.file << " tcId " << c.id << " mask " << mask;
                    EXPECT_EQ(test_hex(t, 16), test_hex(tag)) << a.file << " tcId " << c.id << " mask " << mask;
                } else {
                    EXPECT_EQ(ok, 0) << a.file << " tcId " << c.id << " mask " << mask;
                    for (size_t i = 0; i < ct.size(); i++)
                        ASSERT_EQ(out[i], 0) << a.file << " tcId " << c.id << " mask " << mask;
                }
                checked++;
            }
            EXPECT_GT(checked, 100) << a.file;
        }
    }
}

// Lengths around the block, the 512- and 1024-byte passes, the parallel Poly1305 runs (from 1024
// bytes of additional data or text on), the first pass that also yields block 0 (960 bytes of text),
// the 1024- and 2048-byte passes that the IFMA path hashes one by one, and the 4 KiB stretches of
// the other AVX-512 path, on every path, against libsodium.
TEST(Chacha20Poly1305, lengths_round_trip_and_match_libsodium) {
    const u8 key[32] = {0x42, 1, 2};
    const u8 nonce[24] = {7, 7, 7, 1, 2, 3};
    for (u32 mask : chacha_path_masks) {
        for (const AeadOps& a : aeads) {
            for (u32 ad_len : {0u, 1u, 15u, 16u, 17u, 1024u, 2100u}) {
                for (u32 len : {0u,    1u,    63u,   64u,   65u,   300u,  511u,  512u,  513u,  959u,
                                960u,  961u,  1023u, 1024u, 1040u, 1983u, 1984u, 2047u, 2048u, 2049u,
                                3007u, 3008u, 3009u, 4032u, 4033u, 4111u, 8128u, 20000u}) {
                    std::vector<u8> pt = pseudo_bytes(len, len + ad_len), ad = pseudo_bytes(ad_len, 99);
                    std::vector<u8> want(len + 1), buf = pt;
                    buf.push_back(0);
                    u8 want_tag[16], tag[16];
                    a.oracle(want.data(), want_tag, nullptr, pt.data(), len, ad.data(), ad_len, nullptr, nonce, key);
                    a.seal(key, nonce, ad.data(), ad_len, buf.data(), len, buf.data(), tag, mask);  // in place
                    ASSERT_EQ(test_hex(buf.data(), len), test_hex(want.data(), len))
                        << a.file << " " << ad_len << "/" << len << " mask " << mask;
                    ASSERT_EQ(test_hex(tag, 16), test_hex(want_tag, 16))
                        << a.file << " " << ad_len << "/" << len << " mask " << mask;
                    ASSERT_EQ(a.open(key, nonce, ad.data(), ad_len, buf.data(), len, tag, buf.data(), mask), 1);
                    ASSERT_EQ(test_hex(buf.data(), len), test_hex(pt));
                }
            }
        }
    }
}

// Random lengths, additional data and buffers (in place or not) on every path against libsodium,
// and a flipped ciphertext byte anywhere refused with the whole output zeroed (opening on the IFMA
// path decrypts as it hashes, so this is where a wipe that falls short would show).
TEST(Chacha20Poly1305, random_messages_agree_on_every_path_and_forgeries_leave_zeros) {
    u32 seed = 12345;
    auto next = [&seed](u32 bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 40; round++) {
        const u32 len = next(3) ? next(20000) : next(300), ad_len = next(200);
        const bool in_place = next(2);
        std::vector<u8> key = pseudo_bytes(32, round), nonce = pseudo_bytes(12, round + 1000);
        std::vector<u8> pt = pseudo_bytes(len, round + 2000), ad = pseudo_bytes(ad_len, round + 3000);
        std::vector<u8> want(len + 1);
        u8 want_tag[16];
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want_tag, nullptr, pt.data(), len, ad.data(),
                                                           ad_len, nullptr, nonce.data(), key.data());
        for (u32 mask : chacha_path_masks) {
            std::vector<u8> ct = pt, out(len + 1, 0x55);
            ct.push_back(0);
            u8 tag[16];
            u8* sealed = in_place ? ct.data() : out.data();
            chacha20_poly1305_seal_ex(key.data(), nonce.data(), ad.data(), ad_len, ct.data(), len, sealed, tag, mask);
            ASSERT_EQ(test_hex(sealed, len), test_hex(want.data(), len)) << len << " mask " << mask;
            ASSERT_EQ(test_hex(tag, 16), test_hex(want_tag, 16)) << len << " mask " << mask;
            std::vector<u8> c(sealed, sealed + len + 1), back(len + 1, 0x55);
            u8* opened = in_place ? c.data() : back.data();
            ASSERT_EQ(chacha20_poly1305_open_ex(key.data(), nonce.data(), ad.data(), ad_len, c.data(), len, tag, opened,
                                                mask),
                      1);
            ASSERT_EQ(test_hex(opened, len), test_hex(pt));
            if (!len) continue;
            std::vector<u8> forged(want.begin(), want.end()), sink(len + 1, 0x55);
            forged[next(len)] ^= (u8)(1 + next(255));
            u8* dst = in_place ? forged.data() : sink.data();
            ASSERT_EQ(chacha20_poly1305_open_ex(key.data(), nonce.data(), ad.data(), ad_len, forged.data(), len, tag,
                                                dst, mask),
                      0);
            for (u32 i = 0; i < len; i++) ASSERT_EQ(dst[i], 0) << len << " at " << i << " mask " << mask;
            ASSERT_EQ(dst[len], in_place ? 0 : 0x55) << "wrote past the text";
        }
    }
}

TEST(Chacha20Poly1305, flipped_bit_fails_and_zeroes_output) {
    const u8 key[32] = {5}, nonce[24] = {6};
    std::vector<u8> pt = pseudo_bytes(100, 4), ad = pseudo_bytes(9, 5);
    for (u32 mask : chacha_path_masks) {
        for (const AeadOps& a : aeads) {
            std::vector<u8> ct(100);
            u8 tag[16];
            a.seal(key, nonce, ad.data(), 9, pt.data(), 100, ct.data(), tag, mask);
            for (int what = 0; what < 3; what++) {
                for (int in_place : {0, 1}) {
                    std::vector<u8> c = ct, d = ad, out(100, 0x77);
                    u8 t[16];
                    memcpy(t, tag, 16);
                    if (what == 0) t[0] ^= 1;
                    if (what == 1) c[50] ^= 0x10;
                    if (what == 2) d[8] ^= 0x80;
                    u8* dst = in_place ? c.data() : out.data();
                    EXPECT_EQ(a.open(key, nonce, d.data(), 9, c.data(), 100, t, dst, mask), 0);
                    for (int i = 0; i < 100; i++) ASSERT_EQ(dst[i], 0) << a.file << " " << what << " mask " << mask;
                }
            }
        }
    }
}

// Watches every write to a run of pages: they are kept read-only, a write faults, the fault handler
// opens them and sets the trap flag so that the one writing instruction runs, and the trap after it
// notes whether any byte now differs from both what was there and zero, then shuts them again.
struct ChachaWriteWatch {
    u8* pages = nullptr;
    size_t size = 0;
    const u8* before = nullptr;
    size_t len = 0;
    bool saw_other = false;
};
static ChachaWriteWatch chacha_watch;
static const greg_t chacha_trap_flag = 0x100;

static void chacha_watch_fault(int, siginfo_t* info, void* context) {
    const u8* at = (const u8*)info->si_addr;
    if (at < chacha_watch.pages || at >= chacha_watch.pages + chacha_watch.size) {
        signal(SIGSEGV, SIG_DFL);  // not ours: fault again, and die
        return;
    }
    mprotect(chacha_watch.pages, chacha_watch.size, PROT_READ | PROT_WRITE);
    ((ucontext_t*)context)->uc_mcontext.gregs[REG_EFL] |= chacha_trap_flag;
}

static void chacha_watch_step(int, siginfo_t*, void* context) {
    ((ucontext_t*)context)->uc_mcontext.gregs[REG_EFL] &= ~chacha_trap_flag;
    for (size_t i = 0; i < chacha_watch.len; i++) {
        const u8 b = chacha_watch.pages[i];
        if (b != chacha_watch.before[i] && b != 0) chacha_watch.saw_other = true;
    }
    mprotect(chacha_watch.pages, chacha_watch.size, PROT_READ);
}

// A forged message must not put its text in the output even for a moment (a reader of a shared
// buffer, or a decrypt in place that a failure wipes only later): every write an open makes to its
// output on a wrong tag is zeros, on every path, short and long texts, into a pattern or in place.
TEST(Chacha20Poly1305, forged_open_writes_no_text_to_its_output) {
    const u8 key[32] = {9, 8, 7}, nonce[12] = {3};
    struct sigaction fault = {}, step = {}, old_fault, old_step;
    fault.sa_sigaction = chacha_watch_fault;
    fault.sa_flags = SA_SIGINFO;
    step.sa_sigaction = chacha_watch_step;
    step.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGSEGV, &fault, &old_fault), 0);
    ASSERT_EQ(sigaction(SIGTRAP, &step, &old_step), 0);
    const size_t size = 4 * 4096;
    u8* pages = (u8*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    for (u32 mask : chacha_path_masks) {
        for (u32 len : {100u, 1000u, 2100u}) {
            for (bool in_place : {false, true}) {
                std::vector<u8> pt = pseudo_bytes(len, len), ct(len);
                u8 tag[16];
                chacha20_poly1305_seal_ex(key, nonce, nullptr, 0, pt.data(), len, ct.data(), tag, mask);
                tag[15] ^= 1;
                std::vector<u8> before = in_place ? ct : std::vector<u8>(len, 0x5A);
                memcpy(pages, before.data(), len);
                const u8* in = in_place ? pages : ct.data();
                chacha_watch = {pages, size, before.data(), len, false};
                ASSERT_EQ(mprotect(pages, size, PROT_READ), 0);
                const int ok = chacha20_poly1305_open_ex(key, nonce, nullptr, 0, in, len, tag, pages, mask);
                ASSERT_EQ(mprotect(pages, size, PROT_READ | PROT_WRITE), 0);
                EXPECT_EQ(ok, 0);
                EXPECT_FALSE(chacha_watch.saw_other) << len << (in_place ? " in place" : "") << " mask " << mask;
                for (u32 i = 0; i < len; i++) ASSERT_EQ(pages[i], 0) << len << " at " << i << " mask " << mask;
            }
        }
    }
    munmap(pages, size);
    sigaction(SIGSEGV, &old_fault, nullptr);
    sigaction(SIGTRAP, &old_step, nullptr);
}

TEST(X25519, rfc7748_vectors) {
    std::vector<u8> a_sk = test_unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    std::vector<u8> b_sk = test_unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    u8 a_pk[32], b_pk[32], s1[32], s2[32];
    x25519_public_key(a_pk, a_sk.data());
    x25519_public_key(b_pk, b_sk.data());
    EXPECT_EQ(test_hex(a_pk, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(test_hex(b_pk, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ(x25519_shared(s1, a_sk.data(), b_pk), 1);
    EXPECT_EQ(x25519_shared(s2, b_sk.data(), a_pk), 1);
    EXPECT_EQ(test_hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(test_hex(s2, 32), test_hex(s1, 32));

    std::vector<u8> k = test_unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    std::vector<u8> u = test_unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    EXPECT_EQ(x25519_shared(s1, k.data(), u.data()), 1);
    EXPECT_EQ(test_hex(s1, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, public_key_is_shared_secret_with_base_point) {
    const u8 base[32] = {9};
    std::vector<u8> sk = pseudo_bytes(32, 17);
    u8 pk[32], s[32];
    x25519_public_key(pk, sk.data());
    EXPECT_EQ(x25519_shared(s, sk.data(), base), 1);
    EXPECT_EQ(test_hex(pk, 32), test_hex(s, 32));
}

// Small-order peer keys give an all-zero secret: 0, and the output all zero bytes.
TEST(X25519, small_order_peer_key_fails_with_zero_output) {
    const char* small_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    std::vector<u8> sk = pseudo_bytes(32, 5);
    for (const char* hex : small_order) {
        std::vector<u8> pk = test_unhex(hex);
        u8 s[32];
        memset(s, 0xAA, 32);
        EXPECT_EQ(x25519_shared(s, sk.data(), pk.data()), 0) << hex;
        for (u8 b : s) ASSERT_EQ(b, 0) << hex;
    }
}

TEST(X25519, wycheproof_vectors) {
    std::vector<WycheproofCase> cases = wycheproof_load("x25519_test.json");
    ASSERT_GT(cases.size(), 400u);
    for (const WycheproofCase& c : cases) {
        std::vector<u8> pk = c.hex("public"), sk = c.hex("private"), shared = c.hex("shared");
        if (pk.size() != 32 || sk.size() != 32) continue;
        u8 out[32];
        int ok = x25519_shared(out, sk.data(), pk.data());
        bool zero = true;
        for (u8 b : shared) zero = zero && b == 0;
        // Valid and acceptable cases alike: the published secret, and 0 exactly when it is all zero.
        EXPECT_EQ(test_hex(out, 32), test_hex(shared)) << "tcId " << c.id;
        EXPECT_EQ(ok, zero ? 0 : 1) << "tcId " << c.id;
    }
}

// No text at all (null buffers, length 0): the tag covers the additional data alone and a failed
// open touches nothing.
TEST(Chacha20Poly1305, empty_text_with_null_buffers_authenticates_additional_data) {
    const u8 key[32] = {8}, nonce[24] = {3};
    const u8 ad[5] = {'h', 'e', 'l', 'l', 'o'}, other[5] = {'h', 'e', 'l', 'l', 'p'};
    for (u32 mask : chacha_path_masks) {
        for (const AeadOps& a : aeads) {
            u8 tag[16], want_tag[16];
            a.seal(key, nonce, ad, 5, nullptr, 0, nullptr, tag, mask);
            a.oracle(nullptr, want_tag, nullptr, nullptr, 0, ad, 5, nullptr, nonce, key);
            EXPECT_EQ(test_hex(tag, 16), test_hex(want_tag, 16)) << a.file << " mask " << mask;
            EXPECT_EQ(a.open(key, nonce, ad, 5, nullptr, 0, tag, nullptr, mask), 1) << a.file << " mask " << mask;
            EXPECT_EQ(a.open(key, nonce, other, 5, nullptr, 0, tag, nullptr, mask), 0) << a.file << " mask " << mask;
        }
    }
    u8 untouched = 0x5A;
    EXPECT_EQ(chacha20_xor(key, 7, nonce, nullptr, 0, nullptr), 7u);
    EXPECT_EQ(chacha20_xor(key, 7, nonce, &untouched, 0, &untouched), 7u);
    EXPECT_EQ(untouched, 0x5A);
}

// The vector path keeps its library handles per thread: threads sealing and opening at once, each
// under its own key, get libsodium's results.
TEST(Chacha20Poly1305, threads_seal_and_open_at_once) {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (u32 t = 0; t < 4; t++) {
        threads.emplace_back([t, &mismatches] {
            std::vector<u8> key = pseudo_bytes(32, 100 + t), pt = pseudo_bytes(3000, t), ad = pseudo_bytes(20, t);
            const u8 nonce[12] = {(u8)t};
            for (int round = 0; round < 50; round++) {
                std::vector<u8> ct(pt.size()), want(pt.size()), back(pt.size());
                u8 tag[16], want_tag[16];
                chacha20_poly1305_seal(key.data(), nonce, ad.data(), 20, pt.data(), 3000, ct.data(), tag);
                chacha20_poly1305_seal_ex(key.data(), nonce, ad.data(), 20, pt.data(), 3000, want.data(), want_tag, 0);
                if (ct != want || memcmp(tag, want_tag, 16) != 0) mismatches++;
                if (!chacha20_poly1305_open(key.data(), nonce, ad.data(), 20, ct.data(), 3000, tag, back.data()) ||
                    back != pt)
                    mismatches++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
