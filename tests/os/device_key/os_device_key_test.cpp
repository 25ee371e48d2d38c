// The device key against a real Secret Service (tools/with_secret_service), its signatures
// checked by OpenSSL as an outside verifier; the absent store in a child process of its own.
#include "os/device_key/os_device_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/crypto/sha256.h"
#include "os/os_env.h"
#include "os/os_process.h"
#include "os/os_secret.h"
#include "support/test_log_capture.h"

namespace {

// Standard P-256 ECDSA verification of r || s over a digest, by OpenSSL.
bool openssl_verifies(const u8 pub[65], const u8 digest[32], const u8 sig[64]) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The 65 bytes are an uncompressed point: the marker 0x04, then 32 bytes each of X and Y.
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok =
        from && EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // set0 hands both numbers over to the signature object, so freeing that object frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // OpenSSL verifies a DER-encoded signature, so the raw 32 + 32 bytes are re-encoded. Given a
    // null pointer, i2d allocates the buffer, which is released with OPENSSL_free below.
    int der_len = i2d_ECDSA_SIG(s, &der);
    EVP_PKEY_CTX* verify = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // Only 1 means a valid signature; a mismatch gives 0 and an error may be negative, so a plain
    // truth test would accept errors.
    ok = ok && der_len > 0 && verify && EVP_PKEY_verify_init(verify) == 1 &&
         EVP_PKEY_verify(verify, der, (size_t)der_len, digest, 32) == 1;
    EVP_PKEY_CTX_free(verify);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// The process id in the name keeps test processes that run at the same time and share a store off
// each other's keys.
struct OsDeviceKeyStore : testing::Test {
    std::string name = "qv-test-key-" + std::to_string(getpid());
    void SetUp() override {
        if (!getenv("QV_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "needs a Secret Service: run the tests through tools/with_secret_service";
    }
    // Runs after a skipped or failed test as well, and after one that deleted its own key, so the
    // result is ignored.
    void TearDown() override { os_device_key_delete(name.c_str()); }
};

// Follows one key through its life with two records of it, the one from create and the one from
// open. Closing one record must leave the key usable, while deleting the key must stop the record
// that is still open.
TEST_F(OsDeviceKeyStore, create_open_sign_and_delete) {
    OsDeviceKey made;
    ASSERT_EQ(os_device_key_create(name.c_str(), &made), (u32)OS_DEVICE_KEY_OK);
    EXPECT_NE(made.handle, nullptr);
    EXPECT_EQ(made.store_kind, (u32)OS_DEVICE_KEY_STORE_SECRET_SERVICE);
    EXPECT_STREQ(os_device_key_store_name(made.store_kind), "secret-service");
    EXPECT_EQ(made.public_key[0], 0x04);
    EXPECT_EQ(os_device_key_exportable(&made), 0u);

    // A second create leaves the first key alone.
    OsDeviceKey again;
    EXPECT_EQ(os_device_key_create(name.c_str(), &again), (u32)OS_DEVICE_KEY_EXISTS);
    EXPECT_EQ(again.handle, nullptr);
    OsDeviceKey opened;
    ASSERT_EQ(os_device_key_open(name.c_str(), &opened), (u32)OS_DEVICE_KEY_OK);
    EXPECT_EQ(memcmp(opened.public_key, made.public_key, 65), 0);

    // Signatures of either record verify against the public key; each is fresh (hedged nonces).
    const char* messages[] = {"proof of possession", "", "another message"};
    u8 previous[64] = {};
    for (const char* m : messages) {
        u8 digest[32], sig[64];
        sha256(m, (u32)strlen(m), digest);
        ASSERT_EQ(os_device_key_sign(&opened, digest, sig), (u32)OS_DEVICE_KEY_OK);
        EXPECT_TRUE(openssl_verifies(made.public_key, digest, sig)) << m;
        EXPECT_NE(memcmp(sig, previous, 64), 0);
        memcpy(previous, sig, 64);
        // One flipped bit in the digest must break the signature; this also shows that the
        // verifier does not accept everything.
        digest[0] ^= 1;
        EXPECT_FALSE(openssl_verifies(made.public_key, digest, sig));
    }
    os_device_key_close(&opened);
    EXPECT_EQ(opened.handle, nullptr);
    u8 digest[32] = {1}, sig[64];
    // A closed record has no handle, and signing with it gives the same status as a bad name.
    EXPECT_EQ(os_device_key_sign(&opened, digest, sig), (u32)OS_DEVICE_KEY_INVALID_NAME);

    // Deleted: gone for open, for a record still open, and for a second delete.
    EXPECT_EQ(os_device_key_delete(name.c_str()), (u32)OS_DEVICE_KEY_OK);
    TestLogCapture log;
    EXPECT_EQ(os_device_key_open(name.c_str(), &opened), (u32)OS_DEVICE_KEY_NOT_FOUND);
    EXPECT_EQ(log.lines.size(), 0u) << "a missing key is not an error to open";
    // Filled with a nonzero pattern so that the check of the first, a middle and the last byte
    // shows that a failed sign clears the output.
    memset(sig, 0x55, sizeof sig);
    EXPECT_EQ(os_device_key_sign(&made, digest, sig), (u32)OS_DEVICE_KEY_NOT_FOUND);
    EXPECT_EQ(sig[0] | sig[31] | sig[63], 0);
    EXPECT_EQ(os_device_key_delete(name.c_str()), (u32)OS_DEVICE_KEY_NOT_FOUND);
    os_device_key_close(&made);
}

// A value in the key's place that is not a private key is an error, never a key.
TEST_F(OsDeviceKeyStore, a_damaged_stored_key_does_not_open) {
    const String damaged[] = {{"short", 5}, {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32}};
    for (const String& v : damaged) {
        // Writes through the secret store under the service name the device key code reads from.
        // The second round overwrites the first value, and TearDown removes what is left.
        ASSERT_EQ(os_secret_store("qv-device-key", name.c_str(), v), (u32)OS_SECRET_OK);
        OsDeviceKey key;
        TestLogCapture log;
        EXPECT_EQ(os_device_key_open(name.c_str(), &key), (u32)OS_DEVICE_KEY_ERROR);
        EXPECT_EQ(key.handle, nullptr);
        // Create must report the damaged entry as an error, neither as an existing key nor as a
        // free name to write a new key over.
        EXPECT_EQ(os_device_key_create(name.c_str(), &key), (u32)OS_DEVICE_KEY_ERROR);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines[0].message, "os_device_key_open: '" + name + "' could not be opened (key store error)");
    }
}

TEST(OsDeviceKey, names_outside_the_rule_are_refused_without_a_store) {
    // The length limit from both sides: 64 characters pass and 65 are refused.
    std::string longest(64, 'K'), too_long(65, 'K');
    const char* refused[] = {"", too_long.c_str(), "a/b", "a:b", "a b", "\xc3\xa9", nullptr};
    for (const char* name : refused) {
        // Starts with a non-null handle, so the check after create proves that a refused call
        // clears the record.
        OsDeviceKey key = {(void*)1, 9, {}};
        EXPECT_EQ(os_device_key_create(name, &key), (u32)OS_DEVICE_KEY_INVALID_NAME);
        EXPECT_EQ(key.handle, nullptr);
        EXPECT_EQ(os_device_key_open(name, &key), (u32)OS_DEVICE_KEY_INVALID_NAME);
        EXPECT_EQ(os_device_key_delete(name), (u32)OS_DEVICE_KEY_INVALID_NAME);
        EXPECT_EQ(os_device_key_name_valid(name), 0u);
    }
    EXPECT_EQ(os_device_key_name_valid(longest.c_str()), 1u);
    EXPECT_EQ(os_device_key_name_valid("Az09._-"), 1u);
    // The name is valid here; the missing output record alone gives this status.
    EXPECT_EQ(os_device_key_open("ok", nullptr), (u32)OS_DEVICE_KEY_INVALID_NAME);
    EXPECT_EQ(os_device_key_exportable(nullptr), 0u);

    const char* errors[] = {"ok",
                            "not found",
                            "a key with that name exists",
                            "invalid key name",
                            "no device key store on this platform",
                            "access denied by the key store",
                            "key store error",
                            "unknown"};
    // The index is the status value, so the table fixes the numbering as well as the texts, and 7
    // must give "unknown".
    for (u32 i = 0; i < 8; i++) EXPECT_STREQ(os_device_key_error_name(i), errors[i]);
    const char* stores[] = {"none", "tpm", "cng", "secure-enclave", "keychain", "secret-service", "file", "none"};
    for (u32 i = 0; i < 8; i++) EXPECT_STREQ(os_device_key_store_name(i), stores[i]);
}

// With no credential store there is no device key: the store's own status, nothing kept elsewhere.
// The session bus is reached once per process, so the check runs in a fresh child of this binary.
TEST(OsDeviceKey, without_a_credential_store_there_is_no_device_key) {
    // This branch runs in the child started below. It returns before the launch code, so the child
    // does not start another child.
    if (getenv("QV_TEST_DEVICE_KEY_CHILD")) {
        OsDeviceKey key;
        EXPECT_EQ(os_device_key_create("qv-absent", &key), (u32)OS_DEVICE_KEY_NO_STORE);
        EXPECT_EQ(key.handle, nullptr);
        EXPECT_EQ(os_device_key_open("qv-absent", &key), (u32)OS_DEVICE_KEY_NO_STORE);
        EXPECT_EQ(os_device_key_delete("qv-absent"), (u32)OS_DEVICE_KEY_NO_STORE);
        return;
    }
    char self[4096];
    ASSERT_NE(os_exe_path(self, sizeof self), 0u);
    std::string cmd =
        std::string(self) + " --gtest_filter=OsDeviceKey.without_a_credential_store_there_is_no_device_key";
    // The bus address names a socket that does not exist, so the child cannot reach a session bus
    // even when the parent has one.
    OsEnvPair env[] = {{"QV_TEST_DEVICE_KEY_CHILD", "1"},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus"},
                       {"DISPLAY", nullptr}};
    OsProcessDesc d = {};
    d.command_line = cmd.c_str();
    d.env_pairs = env;
    d.env_count = 3;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    // Starts at a failing value, so the test cannot pass unless an exit code of 0 is really
    // delivered.
    i32 code = -1;
    while (os_process_poll(&p, &code)) usleep(1000);
    os_process_close(&p);
    EXPECT_EQ(code, 0) << "the child's checks failed; its output is above";
}

}  // namespace
