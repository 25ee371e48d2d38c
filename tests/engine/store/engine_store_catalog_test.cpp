// Tests of signed catalogs and single-file fetches against the fake service over https: catalogs
// signed by OpenSSL's Ed25519 verify and parse; a changed byte, a wrong key, a mangled signature
// or plain http with a token fail before anything is parsed or sent; files land only when their
// size and SHA-512 match.
#include <string.h>

#include "engine/store/engine_store.h"
#include "engine_store_test_util.h"
#include "os/os_time.h"

namespace {

// Serves a signed catalog and plain files from a fake https service and drives the two fetch
// interfaces of the store against it. The fixture writes one catalog into the served folder before
// each test; tests sign it, start a fetch, poll it to its end and free it themselves. A poll
// result of 1 means the data arrived and passed its checks, 2 means the fetch failed, and after a
// verification failure the body is empty and parsing yields null. The file tests reuse the same
// service but make their own content, with a digest and size in place of a signature.
class EngineStoreCatalog : public StoreHttpsSuite {
protected:
    std::string catalog;
    // The base class has to be set up first, because the served folder and the URLs used below
    // come from it.
    void SetUp() override {
        StoreHttpsSuite::SetUp();
        catalog =
            store_catalog_text("1.2", {{"core", "packs/core.zip", std::string(128, 'a'), 10, true},
                                       {"docs", "https://cdn.example/docs.zip?x=1", std::string(128, 'B'), 20, false}});
        store_write(files + "/releases.qvt", catalog);
    }
    // Runs a fetch to its end; the state and the fetch (freed by the caller).
    u32 run(EngineStoreCatalogFetch* f) {
        return store_pump([&] { return engine_store_catalog_poll(f); });
    }
};

TEST_F(EngineStoreCatalog, signed_catalog_verifies_and_parses_and_carries_the_token) {
    StoreSigner signer(files + "/signer");
    // Signing comes after SetUp has written the catalog, since the signature covers the bytes on
    // disk at that moment. A test that rewrites the file has to sign it again.
    ASSERT_TRUE(signer.ok && signer.sign(files + "/releases.qvt"));
    EngineStoreCatalogFetch* f = engine_store_catalog_fetch(
        url("releases.qvt").c_str(), url("releases.qvt.sig").c_str(), signer.public_key, "tok-1");
    ASSERT_EQ(run(f), 1u);
    // The body must equal the served text byte for byte, because the signature was made over those
    // bytes.
    EXPECT_EQ(store_string(engine_store_catalog_body(f)), catalog);
    TestArena a;
    const QvReleasesManifest* m = engine_store_catalog_parse_releases(f, a.get());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(blob_ptr_count(&m->releases), 1u);
    const QvRelease* r = (const QvRelease*)blob_rel_resolve(&m->releases.offset);
    EXPECT_STREQ(blob_string_text(&r->version), "1.2");
    ASSERT_EQ(blob_ptr_count(&r->components), 2u);
    const QvReleaseComponent* c = (const QvReleaseComponent*)blob_rel_resolve(&r->components.offset);
    EXPECT_STREQ(blob_string_text(&c[1].url), "https://cdn.example/docs.zip?x=1");
    EXPECT_EQ(c[0].size_bytes, 10u);
    EXPECT_EQ(c[0].required, 1u);
    EXPECT_EQ(c[1].required, 0u);
    engine_store_catalog_free(f);
    std::string log = fake->control("log");
    // Each search starts one past the last hit, so a match is counted once and the loop moves on.
    // The expected total is two: one request for the catalog and one for its signature.
    size_t at = 0, carried = 0;
    while ((at = log.find("\"Authorization\", \"Bearer tok-1\"", at + 1)) != std::string::npos) carried++;
    EXPECT_EQ(carried, 2u) << "both requests carry the token";

    // An empty token sends no Authorization header.
    fake->control("reset");
    // The reset has to drop the requests logged so far, or the search for Authorization below
    // would find those of the first fetch. The served folder is then named again before the second
    // fetch.
    fake->control("files?dir=" + files);
    f = engine_store_catalog_fetch(url("releases.qvt").c_str(), url("releases.qvt.sig").c_str(), signer.public_key, "");
    EXPECT_EQ(run(f), 1u);
    engine_store_catalog_free(f);
    EXPECT_EQ(fake->control("log").find("Authorization"), std::string::npos);
}

TEST_F(EngineStoreCatalog, changed_byte_wrong_key_and_mangled_signatures_fail_unparsed) {
    StoreSigner signer(files + "/signer"), other(files + "/other");
    ASSERT_TRUE(signer.ok && other.ok && signer.sign(files + "/releases.qvt"));
    std::string signature = store_read(files + "/releases.qvt.sig");
    std::string flipped_doc = catalog;
    // Flipping the lowest bit of the middle byte keeps the length the same, so only the signature
    // check can notice the change.
    flipped_doc[flipped_doc.size() / 2] ^= 1;
    std::string flipped_sig = signature;
    // The replacement always differs from the character it replaces and is itself a base64
    // character, so the text still decodes and the failure has to come from the signature check,
    // not from the decoder.
    flipped_sig[10] = flipped_sig[10] == 'A' ? 'B' : 'A';
    // 63 and 65 bytes in base64: one byte short and one too many.
    std::string short_sig = "YWJj" + std::string(80, 'A'), long_sig = std::string(84, 'A') + "AAA=";
    // Each case changes one thing about a valid set of document, signature and key; pins says
    // which, and is printed when an expectation fails.
    struct Case {
        std::string document;
        std::string signature;
        const u8* key;
        const char* pins;
    } cases[] = {
        {flipped_doc, signature, signer.public_key, "one byte of the document changed after signing"},
        {catalog, flipped_sig, signer.public_key, "one base64 character of the signature changed"},
        {catalog, signature, other.public_key, "signed by another key"},
        {catalog, short_sig, signer.public_key, "a signature of 63 bytes"},
        {catalog, long_sig, signer.public_key, "a signature of 65 bytes"},
    };
    for (const Case& c : cases) {
        // The cases share one pair of served names, so each fetch must be run to its end before
        // the next case overwrites the files.
        store_write(files + "/doc.qvt", c.document);
        store_write(files + "/doc.qvt.sig", c.signature);
        TestLogCapture log;
        EngineStoreCatalogFetch* f =
            engine_store_catalog_fetch(url("doc.qvt").c_str(), url("doc.qvt.sig").c_str(), c.key, "tok");
        EXPECT_EQ(run(f), 2u) << c.pins;
        EXPECT_TRUE(store_logged(log, "engine_store: manifest signature verification failed")) << c.pins;
        // A failed fetch must hand out nothing: neither a parsed manifest nor the raw bytes that
        // were received.
        TestArena a;
        EXPECT_EQ(engine_store_catalog_parse_releases(f, a.get()), nullptr) << c.pins;
        EXPECT_EQ(engine_store_catalog_body(f).len, 0u) << c.pins;
        engine_store_catalog_free(f);
    }
    // 84 characters are 21 groups of four, which decode to 21 * 3 = 63 bytes. The long text has 88
    // characters with a single '=', so 63 + 2 = 65 bytes; a correct signature of 64 bytes also
    // takes 88 characters, so the text length alone would not tell those two apart.
    EXPECT_EQ(short_sig.size(), 84u);
}

TEST_F(EngineStoreCatalog, a_token_is_never_sent_over_plain_http) {
    StoreSigner signer(files + "/signer");
    ASSERT_TRUE(signer.ok);
    // Dropping the five characters of "https" leaves the address from "://" on, so the result is
    // the same host and port under http.
    std::string plain = "http" + fake->base.substr(5) + "/files/releases.qvt";
    struct Case {
        std::string document;
        std::string signature;
    } cases[] = {{plain, url("releases.qvt.sig")},
                 {url("releases.qvt"), plain + ".sig"},
                 {plain + "?key=s3cr3t", url("releases.qvt.sig")}};  // the query stays out of the log
    for (const Case& c : cases) {
        TestLogCapture log;
        EngineStoreCatalogFetch* f =
            engine_store_catalog_fetch(c.document.c_str(), c.signature.c_str(), signer.public_key, "secret-token");
        // One poll without pumping is enough: the refusal is already decided when the fetch is
        // made, so no request has to run first.
        EXPECT_EQ(engine_store_catalog_poll(f), 2u);
        // The expected text ends in the plain address without a suffix, so it also matches the
        // second case, where the logged address goes on with ".sig".
        EXPECT_TRUE(store_logged(log, "engine_store: refusing to send the bearer token over plain http to " + plain));
        EXPECT_FALSE(store_logged(log, "s3cr3t"));
        engine_store_catalog_free(f);
    }
    // Checked once after the loop, so it covers the https half of each pair too: one plain address
    // stops both requests.
    EXPECT_TRUE(file_requests().empty()) << "nothing was sent";
}

TEST_F(EngineStoreCatalog, not_found_is_told_apart_from_other_statuses) {
    StoreSigner signer(files + "/signer");
    ASSERT_TRUE(signer.ok && signer.sign(files + "/releases.qvt"));
    TestLogCapture log;
    EngineStoreCatalogFetch* f =
        engine_store_catalog_fetch(url("none.qvt").c_str(), url("none.qvt.sig").c_str(), signer.public_key, nullptr);
    EXPECT_EQ(run(f), 2u);
    // Not found is reported when the document itself is missing, and this outcome is left out of
    // the log. With only the signature missing, as below, the fetch is an ordinary failure and
    // logs both statuses.
    EXPECT_EQ(engine_store_catalog_not_found(f), 1);
    EXPECT_TRUE(log.lines.empty()) << log.last();
    engine_store_catalog_free(f);

    f = engine_store_catalog_fetch(url("releases.qvt").c_str(), url("none.qvt.sig").c_str(), signer.public_key,
                                   nullptr);
    EXPECT_EQ(run(f), 2u);
    EXPECT_EQ(engine_store_catalog_not_found(f), 0);
    EXPECT_TRUE(store_logged(log, "engine_store: manifest fetch non-2xx (manifest 200 sig 404)"));
    engine_store_catalog_free(f);

    // Quiet: the caller reports failures itself.
    size_t before = log.lines.size();
    f = engine_store_catalog_fetch(url("releases.qvt").c_str(), url("none.qvt.sig").c_str(), signer.public_key,
                                   nullptr);
    // Set after the fetch is made but before it is polled, which is early enough to silence the
    // status message that the same fetch logged above.
    engine_store_catalog_set_quiet(f);
    EXPECT_EQ(run(f), 2u);
    EXPECT_EQ(log.lines.size(), before);
    engine_store_catalog_free(f);
}

// Adds nothing to the base; it only gives the file fetch tests a suite name of their own.
class EngineStoreFileFetchTest : public StoreHttpsSuite {};

TEST_F(EngineStoreFileFetchTest, refused_arguments_fail_at_once_without_a_request) {
    std::string d = files + "/out/f.bin";
    struct Case {
        u64 size;
        u32 digest_len;
    } cases[] = {{0, 128}, {16777217, 128}, {10, 127}};
    // The refused values are an empty file, one byte over 16 MiB (16777216 + 1), and a digest one
    // digit short of the 128 hex digits of a SHA-512.
    for (const Case& c : cases) {
        EngineStoreFileFetch* f =
            engine_store_fetch_file(url("f.bin").c_str(), std::string(c.digest_len, 'a').c_str(), c.size, d.c_str());
        // Refused arguments still yield a fetch object; the refusal shows in its state, and the
        // caller frees it as usual.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(engine_store_fetch_file_poll(f), 2u);
        engine_store_fetch_file_free(f);
    }
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(EngineStoreFileFetchTest, file_lands_only_when_size_and_digest_match) {
    std::string body = "the file's bytes\n";
    store_write(files + "/f.bin", body);
    std::string digest = store_sha512_hex(body), upper = digest;
    for (char& ch : upper) ch = (char)toupper(ch);
    std::string d = files + "/out/sub/f.bin";
    // Gives the destination earlier content, so a failed fetch can be seen to leave it as it was.
    store_write(d, "old");
    struct Case {
        std::string digest;
        u64 size;
        u32 state;
        const char* content;
        const char* pins;
    } cases[] = {
        {std::string(128, '0'), body.size(), 2, "old", "a digest mismatch leaves the destination alone"},
        {digest, body.size() + 1, 2, "old", "a body shorter than announced"},
        {digest, body.size() - 1, 2, "old", "a body longer than announced"},
        {upper, body.size(), 1, nullptr, "an upper-case digest matches"},
    };
    // The order matters: the three failing cases expect "old" at the destination, and the last one
    // replaces it. A null content stands for the served body. That body has 17 bytes, so the two
    // wrong sizes are 18 and 16.
    for (const Case& c : cases) {
        EngineStoreFileFetch* f = engine_store_fetch_file(url("f.bin").c_str(), c.digest.c_str(), c.size, d.c_str());
        EXPECT_EQ(store_pump([&] { return engine_store_fetch_file_poll(f); }), c.state) << c.pins;
        EXPECT_EQ(store_read(d), c.content ? c.content : body) << c.pins;
        engine_store_fetch_file_free(f);
    }
    TestArena a;
    // After four fetches into this folder only f.bin itself may remain.
    EXPECT_EQ(os_list_files((files + "/out/sub").c_str(), "", a.get()).count, 1u) << "no temporary file left";
}

}  // namespace
