// Tests of the self update against the fake service over https: catalogs and policies signed by
// OpenSSL's Ed25519, the release choice and the policy's minimum, downloads with their
// verification record, the apply's re-hash, swap and rollback, the bundle form run against
// stand-in unpack and open tools, and a program that updates itself from 1.0.0 to 2.0.0.
#include "engine/store/self_update.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "engine/store/internal/self_update_internal.h"
#include "engine_store_test_util.h"
#include "os/os_env.h"
#include "os/os_pipe.h"
#include "support/test_temp_cwd.h"

namespace {

// One release entry of a test catalog. The order of the entries in the vector is the order in the
// text, and it matters: of two entries with the same version and platform, the check is expected
// to keep the first.
struct SuRelease {
    std::string version;
    std::string platform;
    std::vector<StorePack> components;
};

// Builds the catalog by hand in the store's text format. A list is its count on the field's own
// line, then its items two spaces deeper with a blank line between them. The count must match the
// items written, so it is taken from the vector's size. Each component is written as required, and
// the text is unsigned until publish() signs it.
std::string su_catalog_text(const std::vector<SuRelease>& releases) {
    std::string t =
        "type QvReleasesManifest\nversion 1\n---\nkey_id test-key\nreleases " + std::to_string(releases.size()) + "\n";
    for (size_t r = 0; r < releases.size(); r++) {
        // The blank line goes between items only, so the first release follows its count directly.
        // The components below keep the same rule one level deeper.
        if (r) t += "\n";
        t += "  version " + releases[r].version + "\n  platform " + releases[r].platform + "\n  components " +
             std::to_string(releases[r].components.size()) + "\n";
        for (size_t i = 0; i < releases[r].components.size(); i++) {
            const StorePack& p = releases[r].components[i];
            if (i) t += "\n";
            t += "    name " + p.name + "\n    url \"" + p.url + "\"\n    sha512 " + p.sha512 + "\n    size_bytes " +
                 std::to_string(p.size) + "\n    required true\n";
        }
    }
    return t;
}

// The minimum is written in quotes so that an empty string is still a value on its line. The tests
// use that for a policy that names its product but sets no minimum.
std::string su_policy_text(const std::string& product, const std::string& min_version) {
    return "type QvUpdatePolicy\nversion 1\n---\nproduct " + product + "\nmin_version \"" + min_version + "\"\n";
}

// Permission bits of a file, with the file type masked off. A path that cannot be read gives 0, so
// comparing the result with an expected mode such as 0700 also fails when the file is missing.
u32 su_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (u32)(st.st_mode & 07777) : 0;
}

// A stand-in program that, when started, writes who it is to the marker file (whole, by a rename).
void su_marker_program(const std::string& path, const std::string& who, const std::string& marker) {
    // The name stands in single quotes, so a '?' in it reaches the marker unchanged, but it must
    // not hold a single quote itself. The marker's path stands in double quotes, so it may hold
    // spaces. The rename at the end lets a test that waits for the marker to exist read it at once
    // without finding half a line.
    store_write(path, "#!/bin/sh\nprintf '%s' '" + who + "' > \"" + marker + ".tmp\"\nmv \"" + marker + ".tmp\" \"" +
                          marker + "\"\n");
    os_set_executable(path.c_str());
}

// Shared ground of the tests: the https service of the base class serves the folder files, signer
// signs what is put there, and work holds the staging folders and targets. The helpers check(),
// download() and apply() each take one job through its whole life (begin, poll until it ends, read
// the answer, destroy) and return its end state, so a test reads as a list of steps.
class SelfUpdate : public StoreHttpsSuite {
protected:
    StoreRoot work;
    TestArena arena;
    StoreSigner* signer = nullptr;

    void SetUp() override {
        StoreHttpsSuite::SetUp();
        signer = new StoreSigner(work.at("signer"));
        // A fatal failure here keeps the test's body from running, while TearDown still runs. The
        // signer must therefore stay something TearDown can delete, whether or not it was set up
        // properly.
        ASSERT_TRUE(signer->ok);
    }
    void TearDown() override {
        delete signer;
        self_update_tools_set(nullptr);
        StoreHttpsSuite::TearDown();
    }
    // Puts a document in the served folder and, unless sign is false, its signature beside it as
    // <name>.sig. The file is signed from disk, so it has to be written first. A test that wants a
    // signature that does not fit changes the text again after this call.
    void publish(const std::string& name, const std::string& text, bool sign = true) {
        store_write(files + "/" + name, text);
        if (sign) {
            ASSERT_TRUE(signer->sign(files + "/" + name));
        }
    }
    // A payload served at files/<name>, and its catalog line.
    StorePack payload(const std::string& name, const std::string& bytes) {
        store_write(files + "/" + name, bytes);
        // The digest and size are computed from the bytes served, so the result is a truthful
        // catalog line. Tests that need a wrong size, digest or address change a copy of it and
        // leave the served file alone.
        return StorePack{"app", url(name), store_sha512_hex(bytes), bytes.size(), true};
    }
    // Runs one check for the product qv-tool on linux and returns the poll's end state: 1 with
    // *info filled in, or 2 for a failed check with *info left empty. The key is the signer's own,
    // so whatever publish() signed verifies.
    u32 check(const std::string& current, SelfUpdateInfo* info, u32 quiet = 0, const char* component = nullptr) {
        SelfUpdateCheckDesc d = {};
        // The descriptor holds plain pointers, so both addresses need named strings that live
        // until the job is destroyed. Taking c_str() from url() directly would leave the pointers
        // dangling after the statement.
        std::string catalog = url("releases.qvt"), policy = url("policy.qvt");
        d.catalog_url = catalog.c_str();
        d.policy_url = policy.c_str();
        d.product = "qv-tool";
        d.platform = "linux";
        d.current_version = current.c_str();
        d.component = component;
        d.public_key = signer->public_key;
        d.quiet = quiet;
        SelfUpdateCheck* c = self_update_check_begin(&d);
        u32 state = store_pump([&] { return self_update_check_poll(c); });
        *info = SelfUpdateInfo{};
        // The result is read before the job is destroyed, and with the fixture's arena, because
        // the tests go on reading the strings in info after this method returns.
        if (state == 1) {
            EXPECT_EQ(self_update_check_result(c, info, arena.get()), 1);
        }
        self_update_check_destroy(c);
        return state;
    }
    // Downloads p into folder under the fixed name "payload" and returns 1 for a verified payload
    // or 2 for a failure. If path is given it receives the staged path, or an empty string when
    // the job has none.
    u32 download(const StorePack& p, const std::string& folder, std::string* path = nullptr) {
        SelfUpdateDownloadDesc d = {p.url.c_str(), folder.c_str(), "payload", p.sha512.c_str(), p.size};
        SelfUpdateDownload* job = self_update_download_begin(&d);
        u32 r = store_pump([&] { return self_update_download_poll(job); });
        u64 done = 0, total = 0;
        self_update_download_progress(job, &done, &total);
        // The total is the size the catalog announced, also for a download that fails or is
        // refused. The bytes done must equal it on success, even when a payload already staged
        // made a fetch unnecessary.
        EXPECT_EQ(total, p.size);
        if (r == 1) {
            EXPECT_EQ(done, p.size);
        }
        const char* staged = self_update_download_path(job, arena.get());
        if (path) *path = staged ? staged : "";
        self_update_download_destroy(job);
        return r;
    }
    // Runs one apply and returns its status: 0 when the update was installed, 1 when the target's
    // folder takes no file, 2 for the other failures tested here. Set bundle to 1 when staged is a
    // zip holding an .app folder, and to 0 for a single binary.
    u32 apply(const std::string& staged, u32 bundle, const std::string& target, const std::string& sha512) {
        SelfUpdateApply* a = self_update_apply_begin(staged.c_str(), bundle, target.c_str(), sha512.c_str());
        u32 r = store_pump([&] { return self_update_apply_poll(a); });
        // The poll tells only success (1) from failure (2), so statuses 1 and 2 both end as 2. The
        // finer status must be read before the job is destroyed.
        EXPECT_EQ(r, self_update_apply_status(a) == 0 ? 1u : 2u);
        u32 status = self_update_apply_status(a);
        self_update_apply_destroy(a);
        return status;
    }
};

TEST_F(SelfUpdate, the_newest_release_for_the_platform_and_the_policy_minimum_decide_the_kind) {
    StorePack a = payload("a.bin", "a"), b = payload("b.bin", "b"), other = payload("o.bin", "o");
    StorePack tool = a;
    tool.name = "tool";
    // For linux the newest is 1.3.0, listed twice with different payloads. The higher versions
    // belong to other platforms: 9.0.0 to windows, and 1.10.0, which is past 1.3.0 when its parts
    // are compared as numbers, to macos. A check that mixed platforms or took the last of equal
    // versions would return another version or address.
    publish("releases.qvt", su_catalog_text({{"1.2.0", "linux", {a}},
                                             {"1.3.0", "linux", {a, tool}},
                                             {"1.3.0", "linux", {b}},
                                             {"9.0.0", "windows", {other}},
                                             {"1.10.0", "macos", {other}}}));
    struct Case {
        const char* what;
        const char* current;
        const char* policy_product;  // null: no policy published (both answers 404)
        const char* min_version;
        u32 state;
        // As the cases use it, 0 means up to date, 1 that a newer release is available, and 2 that
        // the policy requires it. With 1.2.0 running and 1.3.0 the newest, a minimum of 1.3.0
        // gives 2, while a minimum of 1.4.0 cannot be met by any linux release and falls back to
        // 1.
        u32 kind;
        const char* message;  // logged when not null
    };
    const Case cases[] = {
        {"no policy: a newer release is available", "1.2.0", nullptr, "", 1, 1, nullptr},
        {"the minimum is met by the newest release", "1.2.0", "qv-tool", "1.3.0", 1, 2, nullptr},
        {"a minimum past the newest release is ignored", "1.2.0", "qv-tool", "1.4.0", 1, 1,
         "self-update: policy min_version 1.4.0 exceeds the newest release 1.3.0 — ignored"},
        {"current equals the newest", "1.3.0", "qv-tool", "", 1, 0, nullptr},
        {"a policy for a product differing in case", "1.2.0", "QV-tool", "", 2, 0,
         "self-update: the policy is for QV-tool, not qv-tool"},
    };
    for (const Case& c : cases) {
        // The policy and its signature go together, so that a case starts without the policy of
        // the one before. Leaving only one of the two would not count as having no policy: it
        // makes the check fail.
        os_delete_file((files + "/policy.qvt").c_str());
        os_delete_file((files + "/policy.qvt.sig").c_str());
        if (c.policy_product) publish("policy.qvt", su_policy_text(c.policy_product, c.min_version));
        TestLogCapture log;
        SelfUpdateInfo info;
        ASSERT_EQ(check(c.current, &info), c.state) << c.what << ": " << log.last();
        if (c.message) {
            EXPECT_TRUE(store_logged(log, c.message)) << c.what << ": " << log.last();
        }
        if (c.state != 1) continue;
        EXPECT_EQ(info.kind, c.kind) << c.what;
        EXPECT_EQ(store_string(info.version), "1.3.0") << c.what << ": other platforms never count";
        EXPECT_EQ(store_string(info.url), a.url) << c.what << ": of equal versions the first listed stays";
        EXPECT_EQ(store_string(info.sha512), a.sha512);
        EXPECT_EQ(info.size_bytes, 1u);
        // The minimum is reported as the policy states it, even where the check ignored it: the
        // 1.4.0 case still expects "1.4.0" here.
        EXPECT_EQ(store_string(info.min_version), c.min_version) << c.what;
    }
    // The last case left a policy for QV-tool, with which every further check for qv-tool would
    // fail before it came to the choice of component.
    os_delete_file((files + "/policy.qvt").c_str());
    os_delete_file((files + "/policy.qvt.sig").c_str());
    SelfUpdateInfo info;
    ASSERT_EQ(check("1.0", &info, 0, "tool"), 1u);
    EXPECT_EQ(store_string(info.url), tool.url) << "a named component";
    TestLogCapture log;
    // The newest release is chosen first and the component is then looked up in it, so a component
    // it lacks fails the check with the release's version in the message.
    EXPECT_EQ(check("1.0", &info, 0, "docs"), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: release 1.3.0 has no docs component")) << log.last();
}

TEST_F(SelfUpdate, failing_checks_name_their_reason_and_stay_silent_when_quiet) {
    StorePack a = payload("a.bin", "a");
    struct Case {
        const char* what;
        // Sets up the served files for one case. It runs after all four files were removed, so
        // whatever it does not publish is answered 404.
        std::function<void()> prepare;
        const char* message;
    };
    const Case cases[] = {
        {"no release for the platform",
         [&] {
             publish("releases.qvt", su_catalog_text({{"2.0", "windows", {a}}}));
         },
         "self-update: no linux release in the catalog"},
        {"a policy answered 404 without its signature",
         [&] {
             publish("releases.qvt", su_catalog_text({{"2.0", "linux", {a}}}));
             // Only the signature exists here, while the policy itself is answered 404. Having no
             // policy is accepted only when both are missing, since otherwise hiding one file
             // would be enough to drop a minimum.
             publish("policy.qvt.sig", "x", false);
         },
         "self-update: update policy unavailable or unverified"},
        {"a catalog signed by another key",
         [&] {
             publish("releases.qvt", su_catalog_text({{"2.0", "linux", {a}}}));
             // The signature on disk stays the one made for the 2.0 text, while the text served
             // now says 2.1. The two no longer fit, so the catalog must be rejected before it is
             // parsed.
             store_write(files + "/releases.qvt", su_catalog_text({{"2.1", "linux", {a}}}));
         },
         "self-update: release catalog unavailable or unverified"},
        {"a signed catalog that does not parse",
         [&] {
             // This text is properly signed, so the check gets past verification and the failure
             // comes from the parser. The release lists its platform before its version and has no
             // components.
             publish("releases.qvt",
                     "type QvReleasesManifest\nversion 1\n---\nreleases 1\n  platform linux\n  version 1\n");
         },
         "self-update: release catalog failed to parse"},
    };
    for (const Case& c : cases) {
        for (const char* f : {"releases.qvt", "releases.qvt.sig", "policy.qvt", "policy.qvt.sig"})
            os_delete_file((files + "/" + f).c_str());
        c.prepare();
        // Each case runs twice on the same files. Quiet must change only the logging: the end
        // state is 2 both times.
        for (u32 quiet : {0u, 1u}) {
            TestLogCapture log;
            SelfUpdateInfo info;
            EXPECT_EQ(check("1.0", &info, quiet), 2u) << c.what;
            if (quiet) {
                // The store's own lines; the text reader's diagnostics of a bad document are its own.
                for (const TestLogCapture::Line& l : log.lines)
                    EXPECT_NE(l.tag, "store") << c.what << ": " << l.message;
            } else {
                EXPECT_TRUE(store_logged(log, c.message)) << c.what << ": " << log.last();
            }
        }
    }
}

TEST_F(SelfUpdate, downloads_verify_record_and_are_not_fetched_twice) {
    std::string bytes(3 * 1024 * 1024 + 17, 'p');
    // Gives the payload a mark every 4093 bytes, each the low byte of its own offset: 0 at offset
    // 0, 253 at 4093, 250 at 8186. Blocks of equal length thus differ from one another, and a
    // block written twice, dropped or put in the wrong place changes the bytes compared below.
    for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = (char)i;
    StorePack p = payload("app.bin", bytes);
    std::string folder = work.at("stage/updates");
    std::string staged;
    ASSERT_EQ(download(p, folder, &staged), 1u);
    EXPECT_EQ(staged, folder + "/payload");
    EXPECT_EQ(store_read(staged), bytes);
    EXPECT_EQ(store_read(staged + ".sha512"), p.sha512) << "128 lowercase digits, nothing else";
    EXPECT_EQ(su_mode(folder), 0700u) << "a new staging folder is the owner's alone";
    EXPECT_EQ(file_requests().size(), 1u);

    // Only the catalog's digest is in upper case; the record on disk keeps its lower case digits.
    // The comparison must ignore case, or each such catalog would cause a new download.
    StorePack upper = p;
    for (char& ch : upper.sha512) ch = (char)toupper(ch);
    ASSERT_EQ(download(upper, folder), 1u) << "the digest in upper case matches";
    EXPECT_EQ(file_requests().size(), 1u) << "a verified payload is not fetched again";

    store_write(staged + ".sha512", p.sha512 + "\n");
    EXPECT_EQ(self_update_staged_is_verified(folder.c_str(), "payload", p.sha512.c_str()), 0)
        << "a record with a line end does not count";
    os_delete_file((staged + ".sha512").c_str());
    ASSERT_EQ(download(p, folder), 1u);
    EXPECT_EQ(file_requests().size(), 2u) << "without its record the payload is fetched again";

    // One digit short and one digit too many: 127 cuts the last digit off, 129 is the whole digest
    // with a "0" after it. Both agree with the real digest over their common length, so a
    // comparison that stops at the shorter text would accept them.
    for (size_t len : {127u, 129u}) {
        StorePack wrong = p;
        wrong.sha512 = (p.sha512 + "0").substr(0, len);
        // Without this the record left by an earlier download could answer for the payload.
        // Removing it forces a real fetch, so that the mismatch is found on the bytes received.
        os_delete_file((staged + ".sha512").c_str());
        TestLogCapture log;
        EXPECT_EQ(download(wrong, folder), 2u) << len;
        EXPECT_TRUE(store_logged(log, "self-update: sha512 mismatch — expected " + wrong.sha512 + " got " + p.sha512))
            << log.last();
        EXPECT_FALSE(store_exists(staged)) << "a failed download leaves no payload";
    }
}

TEST_F(SelfUpdate, short_long_and_empty_payloads) {
    StorePack empty = payload("empty.bin", "");
    ASSERT_EQ(download(empty, work.at("e")), 1u) << "an empty payload verifies without a read";
    EXPECT_EQ(store_read(work.at("e/payload.sha512")), store_sha512_hex(""));

    StorePack shorter = payload("short.bin", "12345");
    // The service sends 5 bytes while the catalog line announces 6. The digest still fits the 5
    // bytes, so only the size can make this download fail.
    shorter.size = 6;
    TestLogCapture log;
    EXPECT_EQ(download(shorter, work.at("s")), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: downloaded 5 bytes, the catalog says 6")) << log.last();
    EXPECT_FALSE(store_exists(work.at("s/payload")));

    StorePack longer = payload("long.bin", std::string(200000, 'l'));
    longer.size = 1000;
    EXPECT_EQ(download(longer, work.at("l")), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: downloaded ")) << log.last();
    TestArena a;
    // The folder as a whole is listed rather than one name, so a partly written file under another
    // name would be found too.
    EXPECT_EQ(os_list_files(work.at("l").c_str(), "", a.get()).count, 0u) << "nothing past the announced size stays";
}

// A size near the top of 64 bits, plus the margin, must not wrap round to a small number that any
// disk has room for: nothing would then bound the download.
TEST_F(SelfUpdate, a_payload_larger_than_the_disk_is_refused_before_it_is_fetched) {
    StorePack p = payload("huge.bin", "h");
    // The second size is the smallest that wraps: adding the margin to ~0 - margin + 1 gives
    // exactly 2^64, which is 0 in 64 bits. The first wraps to margin - 1. Either sum would pass a
    // plain comparison with the free space.
    for (u64 size : {~0ull, ~0ull - SELF_UPDATE_DISK_MARGIN + 1}) {
        p.size = size;
        TestLogCapture log;
        EXPECT_EQ(download(p, work.at("huge")), 2u) << size;
        EXPECT_TRUE(store_logged(log, "self-update: not enough disk space in " + work.at("huge"))) << log.last();
    }
    EXPECT_TRUE(file_requests().empty());
}

// A download address may carry its credentials in the query: a download that cannot start logs
// the address without it.
TEST_F(SelfUpdate, a_download_that_cannot_start_never_logs_the_address_query) {
    StorePack p = payload("app.bin", "new binary");
    // The scheme is one the download does not take, so it fails at the start and no request goes
    // out. The address carries both a query and a fragment, and the log may show neither.
    p.url = "ftp://127.0.0.1/app.bin?token=s3cr3t#frag";
    TestLogCapture log;
    EXPECT_EQ(download(p, work.at("q")), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: failed to start the download of ftp://127.0.0.1/app.bin"))
        << log.last();
    EXPECT_FALSE(store_logged(log, "s3cr3t")) << log.last();
    EXPECT_FALSE(store_logged(log, "frag")) << log.last();
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(SelfUpdate, the_apply_hashes_the_staged_bytes_again_and_swaps_with_rollback) {
    std::string target = work.at("bin/tool");
    store_write(target, "old binary");
    StorePack p = payload("new.bin", "new binary");
    std::string folder = work.at("stage");

    // A payload planted beside a record that matches the catalog: the record passes, the bytes do not.
    store_write(folder + "/payload", "planted bytes");
    // The record is the one a verified download of p would have left, so the download below ends
    // at once without looking at the bytes. That is why the apply has to hash them itself.
    store_write(folder + "/payload.sha512", p.sha512);
    std::string staged;
    ASSERT_EQ(download(p, folder, &staged), 1u);
    EXPECT_TRUE(file_requests().empty()) << "the record alone made the download look done";
    TestLogCapture log;
    EXPECT_EQ(apply(staged, 0, target, p.sha512), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: the staged payload " + staged + " does not match")) << log.last();
    EXPECT_EQ(store_read(target), "old binary");
    EXPECT_FALSE(store_exists(staged)) << "the planted payload is gone, so the next attempt downloads";

    // A link planted as the payload, to a file of the right bytes that could be changed later.
    std::string elsewhere = work.at("elsewhere/new");
    store_write(elsewhere, "new binary");
    // The failed apply before this removed the planted payload, so the name is free for the link.
    // The bytes behind the link match the digest, so a refusal can come only from its being a
    // link: installing it would leave the target pointing at a file outside the update.
    ASSERT_EQ(os_symlink_create(elsewhere.c_str(), staged.c_str()), 1u);
    EXPECT_EQ(apply(staged, 0, target, p.sha512), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: the staged payload " + staged + " is a link")) << log.last();
    EXPECT_EQ(os_is_symlink(target.c_str()), 0u);
    EXPECT_EQ(store_read(target), "old binary");
    EXPECT_FALSE(os_is_symlink(staged.c_str()));
    EXPECT_EQ(store_read(elsewhere), "new binary") << "what the link pointed at stays";

    // The refused link is gone from the staging folder, so this download fetches the real payload
    // and the apply that follows is the ordinary successful one.
    ASSERT_EQ(download(p, folder, &staged), 1u);
    EXPECT_EQ(apply(staged, 0, target, p.sha512), 0u);
    EXPECT_EQ(store_read(target), "new binary");
    EXPECT_EQ(su_mode(target) & 0100, 0100u) << "the new binary is executable";
    EXPECT_EQ(store_read(target + ".old"), "old binary");
    EXPECT_FALSE(store_exists(staged));
    EXPECT_FALSE(store_exists(staged + ".sha512"));
    // The apply keeps the replaced binary as <target>.old, and removing it is a separate call. It
    // also clears the name for the next step, where a missing .old shows that the old binary was
    // renamed back.
    self_update_remove_old(target.c_str());
    EXPECT_FALSE(store_exists(target + ".old"));

    // Staged on another file system the new binary cannot be renamed in: the old one comes back.
    char shm[] = "/dev/shm/qv-self-update-XXXXXX";
    // mkdtemp writes the folder's name over the X's, so it needs an array it may change. /dev/shm
    // is a memory file system of its own, and a rename from it to a target on another one fails,
    // which happens here after the old binary has already been moved aside.
    ASSERT_NE(mkdtemp(shm), nullptr);
    std::string far = std::string(shm) + "/payload";
    store_write(far, "newer binary");
    EXPECT_EQ(apply(far, 0, target, store_sha512_hex("newer binary")), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: could not move the update into " + target)) << log.last();
    EXPECT_EQ(store_read(target), "new binary");
    EXPECT_FALSE(store_exists(target + ".old"));
    os_directory_remove(shm, 0);

    // Nothing is staged at this point, since the successful apply took the payload away. The
    // missing folder still decides the answer, which is 1. Once a payload is there whose bytes do
    // not verify, the answer is 2 and the payload is deleted.
    EXPECT_EQ(apply(staged, 0, work.at("missing/tool"), p.sha512), 1u) << "a folder that takes no file";
    EXPECT_EQ(self_update_can_write(work.at("missing/tool").c_str()), 0);
    store_write(staged, "planted bytes");
    EXPECT_EQ(apply(staged, 0, work.at("missing/tool"), p.sha512), 2u)
        << "bytes that do not verify are never left to be installed by hand";
    EXPECT_FALSE(store_exists(staged));
    EXPECT_EQ(self_update_can_write(target.c_str()), 1);
    EXPECT_EQ(apply(folder + "/none", 0, target, p.sha512), 2u);
    EXPECT_TRUE(store_logged(log, "self-update: nothing staged at " + folder + "/none"));
}

class SelfUpdateBundle : public SelfUpdate {
protected:
    std::string tools;
    SelfUpdateTools table = {};
    void SetUp() override {
        SelfUpdate::SetUp();
        tools = work.at("tools");
        // The unpacker's stand-in: the same arguments, the zip unpacked by Python, or a scripted exit.
        store_write(tools + "/ditto",
                    "#!/bin/sh\n[ -f \"$4.fail\" ] && exit 3\n[ \"$1 $2\" = \"-x -k\" ] || exit 9\n"
                    "exec python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "
                    "\"$3\" \"$4\"\n");
        store_write(tools + "/open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" + tools + "/opened.tmp\"\nmv \"" + tools +
                                         "/opened.tmp\" \"" + tools + "/opened\"\n");
        os_set_executable((tools + "/ditto").c_str());
        os_set_executable((tools + "/open").c_str());
        // The table holds plain C strings and the paths here are temporaries, so they are copied.
        // The fixture owns the copies until TearDown.
        table = {strdup((tools + "/ditto").c_str()), strdup((tools + "/open").c_str())};
        self_update_tools_set(&table);
    }
    void TearDown() override {
        // The base class sets the tools back to null, so it must run before the strings are freed.
        // In the other order the process would still hold a table of freed paths.
        SelfUpdate::TearDown();
        free((void*)table.unpack);
        free((void*)table.open);
    }
    std::string zip(const std::string& name, const std::vector<StoreEntry>& entries) {
        std::string path = work.at("zips/" + name);
        os_directory_create(work.at("zips").c_str());
        EXPECT_TRUE(store_make_pack(path, entries));
        return path;
    }
};

TEST_F(SelfUpdateBundle, an_app_folder_is_unpacked_swapped_and_opened) {
    std::string target = work.at("Apps/Tool.app");
    store_write(target + "/Contents/Info.plist", "old");
    std::string good = zip("good.zip", {{"Tool.app/Contents/Info.plist", "new"}});
    EXPECT_EQ(apply(good, 1, target, store_sha512_hex(store_read(good))), 0u);
    EXPECT_EQ(store_read(target + "/Contents/Info.plist"), "new");
    // The old bundle stays beside the new one as a whole folder, as the single binary does in the
    // plain form.
    EXPECT_EQ(store_read(target + ".old/Contents/Info.plist"), "old");
    EXPECT_FALSE(store_exists(work.at("Apps/.Tool.app.update"))) << "the unpack folder is removed";
    EXPECT_FALSE(store_exists(good));

    struct Case {
        const char* what;
        std::vector<StoreEntry> entries;
        bool fail;
        const char* message;
    };
    const Case cases[] = {
        {"no .app folder",
         {{"Tool/Contents/Info.plist", "x"}},
         false,
         "self-update: the staged update did not unpack to an .app (ditto exit 0)"},
        {"the unpacker fails",
         {{"Tool.app/Contents/Info.plist", "x"}},
         true,
         "self-update: the staged update did not unpack to an .app (ditto exit 3)"},
    };
    for (const Case& c : cases) {
        std::string z = zip("case.zip", c.entries);
        if (c.fail) store_write(work.at("Apps/.Tool.app.update.fail"), "");
        TestLogCapture log;
        EXPECT_EQ(apply(z, 1, target, store_sha512_hex(store_read(z))), 2u) << c.what;
        EXPECT_TRUE(store_logged(log, c.message)) << c.what << ": " << log.last();
        EXPECT_EQ(store_read(target + "/Contents/Info.plist"), "new") << c.what;
        EXPECT_FALSE(store_exists(work.at("Apps/.Tool.app.update"))) << c.what;
        os_delete_file(work.at("Apps/.Tool.app.update.fail").c_str());
    }

    // Without the running program's name inside the bundle, the opener starts the bundle.
    ASSERT_EQ(self_update_relaunch(target.c_str(), 1), 1);
    EXPECT_EQ(store_pump([&] { return (u32)store_exists(tools + "/opened"); }, 10000), 1u);
    EXPECT_EQ(store_read(tools + "/opened"), "-n " + target + "\n");
    TestArena a;
    EXPECT_EQ(self_update_bundle_executable(a.get(), target.c_str()), nullptr);
}

// The unpack folder is named after the bundle's whole file name: a '?' in it is part of the name,
// and the folder of a bundle whose name is cut there is not this apply's to clear.
TEST_F(SelfUpdateBundle, bundle_names_holding_a_question_mark_unpack_in_a_folder_of_their_own) {
    struct Case {
        const char* bundle;
        const char* neighbour;  // a bundle beside it whose apply is under way
    };
    // Cut at the '?', "Tool?beta.app" would unpack in ".Tool.update" and the other two in
    // ".Tool.app.update". Those are the neighbour's folders, which an apply clears before or after
    // its work. With the whole name the first uses ".Tool?beta.app.update" and the neighbour's
    // file stays.
    const Case cases[] = {{"Tool?beta.app", "Tool"}, {"Tool.app?x", "Tool.app"}, {"Tool.app?", "Tool.app"}};
    for (const Case& c : cases) {
        std::string target = work.at(std::string("Apps/") + c.bundle);
        std::string neighbour_unpack = work.at(std::string("Apps/.") + c.neighbour + ".update");
        store_write(target + "/Contents/Info.plist", "old");
        store_write(neighbour_unpack + "/Tool.app/Contents/Info.plist", "the neighbour's");
        std::string z = zip("mark.zip", {{"Tool.app/Contents/Info.plist", "new"}});
        EXPECT_EQ(apply(z, 1, target, store_sha512_hex(store_read(z))), 0u) << c.bundle;
        EXPECT_EQ(store_read(target + "/Contents/Info.plist"), "new") << c.bundle;
        EXPECT_EQ(store_read(neighbour_unpack + "/Tool.app/Contents/Info.plist"), "the neighbour's") << c.bundle;
        EXPECT_FALSE(store_exists(work.at(std::string("Apps/.") + c.bundle + ".update"))) << c.bundle;
        // The next case starts with no bundles, old copies or unpack folders. The last two cases
        // share a neighbour and would otherwise find its folder from the round before.
        os_directory_remove(work.at("Apps").c_str(), 0);
    }
}

// A relaunched bundle starts the program of this one's own name inside it, a '?' in the name
// included, and never another program whose name the real one begins with.
TEST_F(SelfUpdate, a_relaunched_bundle_starts_the_program_named_like_the_running_one) {
    const std::string app = work.at("app/qv?probe"), bundle = work.at("Apps/Tool.app"), marker = work.at("started");
    store_write(app, store_read(QV_SELF_UPDATE_V1));
    os_set_executable(app.c_str());
    // Both programs write to the same marker but each writes its own name, so the marker tells
    // which one ran. "qv" is what "qv?probe" becomes when it is cut at the '?'.
    for (const char* name : {"qv?probe", "qv"}) su_marker_program(bundle + "/Contents/MacOS/" + name, name, marker);
    // The relaunch looks for the running program's own name, so it has to run in a process that
    // bears it: a copy of the 1.0.0 build named "qv?probe". That program sets its opener to
    // /bin/false and ends with 0 whether or not the relaunch worked, so only the marker shows that
    // the bundle's program started.
    ASSERT_EQ(store_run_to_end({app, "relaunch", bundle}, nullptr), 0);
    ASSERT_EQ(store_pump([&] { return (u32)store_exists(marker); }, 10000), 1u) << "nothing was started";
    EXPECT_EQ(store_read(marker), "qv?probe");
}

// A program installed by a bare name in the working folder relaunches that file, not a program of
// the same name found on the search path.
TEST_F(SelfUpdate, a_program_named_without_a_folder_relaunches_from_the_working_folder) {
    TestTempCwd cwd;
    cwd.enter("qv_su_relaunch");
    const std::string marker = cwd.dir + "/started", elsewhere = work.at("path");
    su_marker_program(elsewhere + "/qv-su-tool", "the one on the search path", marker);
    char saved[8192];
    u32 saved_len = os_env_path(saved, sizeof saved);
    // The folder with the other program goes in front of the search path, so any lookup of the
    // bare name there finds it first and writes the wrong text to the marker.
    ASSERT_TRUE(os_env_set("PATH", (elsewhere + ":" + std::string(saved, saved_len)).c_str()));
    // The new build comes in by the same bare name, then starts.
    store_write(cwd.dir + "/qv-su-tool", "old");
    su_marker_program(cwd.dir + "/staged", "the new", marker);
    std::string sha = store_sha512_hex(store_read(cwd.dir + "/staged"));
    EXPECT_EQ(apply("staged", 0, "qv-su-tool", sha), 0u);
    EXPECT_EQ(self_update_relaunch("qv-su-tool", 0), 1);
    EXPECT_EQ(store_pump([&] { return (u32)store_exists(marker); }, 10000), 1u) << "nothing was started";
    EXPECT_EQ(store_read(marker), "the new");
    // The search path belongs to the whole process and must be put back for later tests. The
    // checks since it was changed are not fatal, so this line is reached even if they fail. If
    // there was no path before, null removes the variable again.
    ASSERT_TRUE(os_env_set("PATH", saved_len ? saved : nullptr));
}

// A program killed while it swaps in a new bundle, just before its n-th rename, leaves a whole
// bundle at the bundle's name (the old or the new one), and the next apply installs the new one.
TEST_F(SelfUpdateBundle, a_swap_killed_at_any_rename_leaves_a_whole_bundle_in_place) {
    if (!store_can_trace()) GTEST_SKIP() << "strace is missing or cannot trace here";
    const std::string target = work.at("Apps/Tool.app"), ditto = tools + "/ditto";
    u32 finished_at = 0;
    // Run n is killed at its n-th rename, so the loop stops at a later point each time until a run
    // gets through. The bundle is built afresh for every n, and so is the zip, because a
    // successful apply removes it.
    for (u32 n = 1; n <= 8 && !finished_at; n++) {
        os_directory_remove(target.c_str(), 0);
        os_directory_remove((target + ".old").c_str(), 0);
        store_write(target + "/Contents/Info.plist", "old");
        store_write(target + "/Contents/MacOS/tool", "old tool");
        std::string z =
            zip("swap.zip", {{"Tool.app/Contents/Info.plist", "new"}, {"Tool.app/Contents/MacOS/tool", "new tool"}});
        std::string sha = store_sha512_hex(store_read(z));
        // strace sends the kill as the n-th of these calls is made. It is started without -f and
        // so follows the probe alone: renames made by the unpacker it starts are neither counted
        // nor stopped.
        std::string inject = "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(n);
        i32 code = store_run_to_end(
            {store_strace, "-qq", "-o", "/dev/null", "-e", inject, QV_SELF_UPDATE_V1, "bundle", z, target, sha, ditto},
            nullptr);
        std::string plist = store_read(target + "/Contents/Info.plist");
        EXPECT_TRUE(plist == "old" || plist == "new") << "killed before rename #" << n;
        // Both files must come from one version: "old" goes with "old tool" and "new" with "new
        // tool". A mixture would mean the bundle was replaced file by file.
        EXPECT_EQ(store_read(target + "/Contents/MacOS/tool"), plist + " tool") << "killed before rename #" << n;
        // The probe's bundle form returns 0 whatever status the apply had, so the exit code shows
        // only that it was not killed. That the update was installed is checked on the file.
        if (code == 0) {
            finished_at = n;  // the apply ran through: there is no later rename to stop at
            EXPECT_EQ(plist, "new");
        } else {
            EXPECT_EQ(apply(z, 1, target, sha), 0u) << "after a kill before rename #" << n;
            EXPECT_EQ(store_read(target + "/Contents/Info.plist"), "new") << "after a kill before rename #" << n;
        }
    }
    // It stays 0 if no run got through in eight tries and is 1 if the kill never struck. Only a
    // value above 1 shows that the loop tested at least one real interruption.
    EXPECT_GT(finished_at, 1u) << "the first run is stopped, and a later one runs through";
}

TEST(SelfUpdateName, file_names_from_outside_are_checked) {
    struct Case {
        std::string text;
        i32 safe;
    };
    // The limit is 64 characters: 64 pass and 65 do not. The last entry is built with its length,
    // so the zero byte inside it is part of the name and must be refused, where a C string would
    // end after the "a".
    const Case cases[] = {
        {"a.b-c_D9", 1}, {"", 0},   {std::string(65, 'a'), 0},  {std::string(64, 'a'), 1}, {"a/b", 0}, {"a b", 0},
        {".", 0},        {"..", 0}, {std::string("a\0b", 3), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(self_update_name_is_safe(c.text.data(), (u32)c.text.size()), c.safe) << c.text;
    EXPECT_EQ(self_update_name_is_safe(nullptr, 3), 0);
}

// The whole path in a real process: a copy of the 1.0.0 build checks, downloads, replaces its own
// file and starts 2.0.0. It works on a copy in the work folder because the update overwrites the
// executable it runs from.
TEST_F(SelfUpdate, a_program_updates_itself_and_the_new_version_runs) {
    std::string v2 = store_read(QV_SELF_UPDATE_V2);
    ASSERT_FALSE(v2.empty());
    StorePack p = payload("qv-probe-2", v2);
    publish("releases.qvt", su_catalog_text({{"2.0.0", "linux", {p}}}));
    publish("policy.qvt", su_policy_text("qv-probe", "2.0.0"));
    std::string app = work.at("app/qv-probe");
    store_write(app, store_read(QV_SELF_UPDATE_V1));
    os_set_executable(app.c_str());
    std::string key;
    // Writes each byte as two lowercase hex digits, the high half first, as the probe reads them:
    // 0xA7 gives "a" for 10 and then "7". The comma keeps both additions in the body of the loop.
    for (u8 b : signer->public_key) key += "0123456789abcdef"[b >> 4], key += "0123456789abcdef"[b & 15];
    std::string report = work.at("report");
    // The variable is set for the first process and passes on to the version it relaunches. That
    // one starts without arguments and so writes its version to this file, which is how the test
    // learns that it ran.
    OsEnvPair env = {"QV_SELF_UPDATE_REPORT", report.c_str()};
    std::vector<std::string> args = {app, "update", url("releases.qvt"), url("policy.qvt"), key, work.at("stage")};
    // Seven places for six arguments: the last stays null and ends the list.
    const char* argv[7] = {};
    for (size_t i = 0; i < args.size(); i++) argv[i] = args[i].c_str();
    OsProcessDesc d = {};
    d.argv = argv;
    d.env_pairs = &env;
    d.env_count = 1;
    d.capture = 1;
    OsProcess v1 = os_process_start_ex(&d);
    ASSERT_NE(v1.pid, 0);
    os_process_close_stdin(&v1);
    i32 code = -1;
    // os_process_poll answers nonzero while the process runs, so it is negated to let the wait end
    // at the exit. The output is read afterwards, which works because the few short lines fit in
    // the pipe.
    store_pump([&] { return (u32)!os_process_poll(&v1, &code); });
    std::string out;
    char buf[4096];
    for (u32 n; (n = os_pipe_read(os_process_stdout(&v1), buf, sizeof buf)) > 0;) out.append(buf, n);
    os_process_close(&v1);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("check 2 2.0.0"), std::string::npos) << "the policy requires 2.0.0: " << out;
    EXPECT_NE(out.find("applied 0"), std::string::npos) << out;
    ASSERT_EQ(store_pump([&] { return (u32)store_exists(report); }, 20000), 1u) << "the new version never ran";
    // The new version creates the report when it opens it and writes the text after that, so the
    // file can exist and still be empty. This second wait is for the content.
    store_pump([&] { return (u32)(store_read(report) == "2.0.0"); }, 5000);
    EXPECT_EQ(store_read(report), "2.0.0");
    EXPECT_EQ(store_read(app), v2);
    EXPECT_EQ(store_read(app + ".old"), store_read(QV_SELF_UPDATE_V1));
}

// A program killed during its own update, just before the n-th call of each call that changes
// what is on disk, always leaves a program at its name that starts (the old or the new one).
TEST_F(SelfUpdate, a_program_killed_at_any_step_of_its_update_still_starts) {
    const std::string strace = store_strace;
    const std::string v1 = store_read(QV_SELF_UPDATE_V1), v2 = store_read(QV_SELF_UPDATE_V2);
    ASSERT_FALSE(v1.empty() || v2.empty());
    StorePack p = payload("qv-probe-2", v2);
    publish("releases.qvt", su_catalog_text({{"2.0.0", "linux", {p}}}));
    std::string key;
    for (u8 b : signer->public_key) key += "0123456789abcdef"[b >> 4], key += "0123456789abcdef"[b & 15];
    const std::string app = work.at("app/qv-probe"), report = work.at("report");
    auto run_to_end = store_run_to_end;
    if (!store_can_trace()) GTEST_SKIP() << "strace is missing or cannot trace here";
    // Each group holds the variants of one operation, so that the kill strikes whichever one the
    // library uses. The groups are run through separately, and n counts calls within one group
    // only. No policy is published, so the update is merely available, and the probe installs it
    // all the same.
    for (const char* calls : {"rename,renameat,renameat2", "chmod,fchmodat", "link,linkat"}) {
        u32 finished_at = 0;
        for (u32 n = 1; n <= 8 && !finished_at; n++) {
            // A relaunched copy may still run the last one: the file is replaced, not written into.
            os_delete_file(app.c_str());
            store_write(app, v1);
            os_set_executable(app.c_str());
            os_delete_file((app + ".old").c_str());
            os_directory_remove(work.at("stage").c_str(), 0);  // every run downloads: its calls count alike
            std::string inject = std::string("inject=") + calls + ":signal=KILL:when=" + std::to_string(n);
            i32 code = run_to_end({strace, "-qq", "-o", "/dev/null", "-e", inject, app, "update", url("releases.qvt"),
                                   url("policy.qvt"), key, work.at("stage")},
                                  nullptr);
            // A run that got as far as its relaunch may have left a report. Removing it first
            // means the version read below comes from the start made here.
            os_delete_file(report.c_str());
            OsEnvPair env = {"QV_SELF_UPDATE_REPORT", report.c_str()};
            // Started without arguments the program writes its version and ends with 0. This shows
            // that the file at its name is whole and executable, which comparing bytes alone would
            // not.
            EXPECT_EQ(run_to_end({app}, &env), 0) << "killed before " << calls << " #" << n;
            std::string version = store_read(report);
            EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << "killed before " << calls << " #" << n;
            if (code == 0) finished_at = n;  // the update ran through: there is no later call to stop at
        }
        EXPECT_GT(finished_at, 1u) << calls << ": the first run is stopped, and a later one runs through";
    }
}

}  // namespace
