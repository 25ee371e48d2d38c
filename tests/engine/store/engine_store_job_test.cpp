// Tests of install jobs against the fake service over https: packs built with Python's zipfile,
// catalogs signed by OpenSSL; whole versions swapped in, components merged, digests checked,
// interrupted and oversized downloads, hostile archive tables refused with nothing written
// outside the staging folder, and the preflight refusals.
#include <string.h>
#include <sys/stat.h>

#include "engine/store/engine_store.h"
#include "engine/store/internal/engine_store_internal.h"
#include "engine_store_test_util.h"
#include "lib/data/qvtext.h"
#include "support/test_small_disk.h"

namespace {

// Builds packs, lists them in a catalog, steps install jobs to their end and looks at what stands
// in the install root afterwards. A test usually calls pack() for each archive and hands the
// results to install(), which turns them into catalog components, runs the job and frees it; tests
// of merging or of single phases create the job themselves. A job ends with 1 for done or 2 for
// failed, and the failures here report 1 for a broken or oversized transfer, 2 for a digest
// mismatch and 3 for refusals and cancelling. Root and arena are fresh for each test.
class EngineStoreJobs : public StoreHttpsSuite {
protected:
    StoreRoot root;
    TestArena arena;

    // Builds files/<file> from entries and returns its catalog line.
    StorePack pack(const std::string& name, const std::string& file, const std::vector<StoreEntry>& entries,
                   bool required = true) {
        std::string path = files + "/" + file;
        // The file may name a subfolder, such as v12/core.zip, which has to exist before the pack
        // is written.
        os_directory_create(path.substr(0, path.rfind('/')).c_str());
        EXPECT_TRUE(store_make_pack(path, entries));
        std::string bytes = store_read(path);
        // Digest and size are taken from the finished archive, so the line matches what is served.
        // Tests that need a mismatch change the returned copy.
        return StorePack{name, url(file), store_sha512_hex(bytes), bytes.size(), required};
    }
    // The release's components of a catalog as the installer receives them.
    const QvReleaseComponent* components(const std::string& version, const std::vector<StorePack>& packs, u32* count) {
        std::string text = store_catalog_text(version, packs);
        u32 size = 0;
        // The records live in the fixture's arena, so the returned pointer stays usable for the
        // whole test, also while a job runs.
        const QvReleasesManifest* m = (const QvReleasesManifest*)qvtext_cook_blob(
            String{text.data(), (u32)text.size()}, type_table_get("QvReleasesManifest"), &size, arena.get());
        EXPECT_NE(m, nullptr) << text;
        const QvRelease* r = (const QvRelease*)blob_rel_resolve(&m->releases.offset);
        *count = blob_ptr_count(&r->components);
        // Only the first release is looked at; the catalog text is built for a single version.
        return (const QvReleaseComponent*)blob_rel_resolve(&r->components.offset);
    }
    u32 run(EngineStoreJob* job) {
        return store_pump([&] { return engine_store_job_step(job); });
    }
    u32 install(const std::string& version, const std::vector<StorePack>& packs, u32* error = nullptr,
                const std::string& base = "") {
        // The count is filled in by components(), so that call has to come before the job is made.
        u32 count = 0;
        const QvReleaseComponent* c = components(version, packs, &count);
        EngineStoreJob* job = engine_store_install_sdk(root.path.c_str(), base.c_str(), c, count, version.c_str());
        u32 r = run(job);
        // The error belongs to the job and must be read before the job is freed.
        if (error) *error = engine_store_job_error(job);
        engine_store_job_free(job);
        return r;
    }
    std::vector<StoreEntry> sdk(const std::string& version, const std::string& marker) {
        // A small but complete release. The marker ends up in readme.txt, so a test can tell which
        // pack an installed tree came from. The last entry lies outside qv-sdk/ and must not reach
        // the install.
        return {{"qv-sdk/qvsdk.qvt", store_manifest_text(version)},
                {"qv-sdk/bin/", "", 040755},
                {"qv-sdk/" QV_ENGINE_STORE_BUILD_TOOL, "#!/bin/sh\necho " + marker + "\n", 0100755},
                {"qv-sdk/share/readme.txt", marker, 0100644},
                {"qv-sdk/components/core.qvt", store_receipt_text("core", {QV_ENGINE_STORE_BUILD_TOOL})},
                {"other/ignored", "not ours"}};
    }
    // Nothing but the install root's own folders and the given versions.
    void expect_nothing_outside(const std::string& marker) {
        // Looks in the three places a climbing or absolute entry name could land: beside the root,
        // in /tmp, and directly in the root instead of a version folder.
        EXPECT_FALSE(store_exists(root.path + "/../" + marker));
        EXPECT_FALSE(store_exists("/tmp/" + marker));
        EXPECT_FALSE(store_exists(root.at(marker)));
    }
};

bool store_executable(const std::string& path) {
    struct stat st;
    // True only if the file exists and its owner may execute it.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0100);
}

TEST_F(EngineStoreJobs, versions_download_verify_extract_and_swap_into_place) {
    // A signed catalog, fetched and checked, names the packs; only required ones are installed.
    StorePack core = pack("core", "v12/core.zip", sdk("1.2", "first"));
    // Marked as not required, so the full install has to pass over it; it shows in neither the
    // total nor the installed tree.
    StorePack docs = pack("docs", "v12/docs.zip", {{"qv-sdk/docs/index.html", "docs"}}, false);
    store_write(files + "/releases.qvt", store_catalog_text("1.2", {core, docs}));
    StoreSigner signer(files + "/signer");
    ASSERT_TRUE(signer.ok && signer.sign(files + "/releases.qvt"));
    EngineStoreCatalogFetch* f = engine_store_catalog_fetch(url("releases.qvt").c_str(),
                                                            url("releases.qvt.sig").c_str(), signer.public_key, "tok");
    ASSERT_EQ(store_pump([&] { return engine_store_catalog_poll(f); }), 1u);
    const QvReleasesManifest* m = engine_store_catalog_parse_releases(f, arena.get());
    // Freeing the fetch here is fine because the parsed manifest was put in the arena; it is still
    // read below.
    engine_store_catalog_free(f);
    ASSERT_NE(m, nullptr);
    const QvRelease* r = (const QvRelease*)blob_rel_resolve(&m->releases.offset);
    EngineStoreJob* job = engine_store_install_sdk(root.path.c_str(), "",
                                                   (const QvReleaseComponent*)blob_rel_resolve(&r->components.offset),
                                                   blob_ptr_count(&r->components), "1.2");
    u64 done = 0, total = 0;
    // Asked before the first step: the total is known as soon as the job exists.
    engine_store_job_progress(job, &done, &total);
    EXPECT_EQ(total, core.size) << "only the required pack counts";
    ASSERT_EQ(run(job), 1u) << engine_store_job_error(job);
    // 6 is the phase of a finished job; a cancelled one ends in 7.
    EXPECT_EQ(engine_store_job_phase(job), 6u);
    engine_store_job_progress(job, &done, &total);
    EXPECT_EQ(done, total);
    engine_store_job_free(job);

    EXPECT_EQ(store_read(root.at("1.2/share/readme.txt")), "first");
    EXPECT_TRUE(store_executable(root.at("1.2/" QV_ENGINE_STORE_BUILD_TOOL))) << "mode 0755 from the archive";
    EXPECT_FALSE(store_executable(root.at("1.2/share/readme.txt"))) << "mode 0644";
    EXPECT_FALSE(store_exists(root.at("1.2/docs"))) << "an optional pack is not part of a full install";
    EXPECT_FALSE(store_exists(root.at("1.2/core.zip"))) << "the pack is gone once extracted";
    EXPECT_FALSE(store_exists(root.at("1.2/ignored")));
    EXPECT_TRUE(root.staging().empty());
    EXPECT_NE(store_read(root.at("1.2/components/core.qvt")).find("installed_bytes "), std::string::npos);

    // A second version beside it, then the first again over itself: the old folder goes to the trash.
    ASSERT_EQ(install("1.3", {pack("core", "v13/core.zip", sdk("1.3", "second"))}), 1u);
    // The same version again, but with other content, so readme.txt shows whether the new tree
    // took the place of the old one.
    ASSERT_EQ(install("1.2", {pack("core", "v12b/core.zip", sdk("1.2", "again"))}), 1u);
    EXPECT_EQ(store_read(root.at("1.2/share/readme.txt")), "again");
    EXPECT_EQ(store_read(root.at("1.3/share/readme.txt")), "second");
    EXPECT_FALSE(store_exists(root.at("1.2.old")));
    std::vector<std::string> trash = root.trash();
    ASSERT_EQ(trash.size(), 1u);
    // The replaced folder keeps its version in its name, followed by ".old." and a further part.
    EXPECT_NE(trash[0].find("/1.2.old."), std::string::npos) << trash[0];
    EngineStoreVersionList list = {};
    engine_store_list_versions(root.path.c_str(), &list, arena.get());
    EXPECT_EQ(list.count, 2u);
    EXPECT_GT(list.items[0].installed_bytes, 0u);

    // The optional pack added to the installed version, merged in with its receipt last.
    u32 count = 0;
    const QvReleaseComponent* c =
        components("1.2",
                   {pack("docs", "v12/docs2.zip",
                         {{"qv-sdk/docs/index.html", "docs"},
                          {"qv-sdk/components/docs.qvt", store_receipt_text("docs", {"docs/index.html"})}},
                         false)},
                   &count);
    // The docs pack is still marked as not required, yet it is installed here: adding takes the
    // components it is given, while a full install skips optional ones.
    job = engine_store_add_components(root.path.c_str(), "", c, count, "1.2");
    ASSERT_EQ(run(job), 1u);
    engine_store_job_free(job);
    EXPECT_EQ(store_read(root.at("1.2/docs/index.html")), "docs");
    EngineStoreComponentInfo info[4];
    // Two receipts are now in the version, the one from core and the one merged in with docs.
    EXPECT_EQ(engine_store_list_components(root.path.c_str(), "1.2", info, 4, nullptr), 2u);
    EXPECT_TRUE(root.staging().empty());
}

TEST_F(EngineStoreJobs, what_a_killed_job_left_in_staging_never_becomes_part_of_an_install) {
    // The folder a job of 1.2 staged in before its process was killed, half a tree in it.
    auto leave_staging = [&] {
        // Leaves both a stray file and a receipt. The receipt is the worse of the two: if it were
        // carried over, docs would be listed as installed without its files.
        store_write(root.at(".staging/1.2/bin/stale-tool"), "stale");
        store_write(root.at(".staging/1.2/components/docs.qvt"), store_receipt_text("docs", {"docs/index.html"}));
    };
    leave_staging();
    ASSERT_EQ(install("1.2", {pack("core", "core.zip", sdk("1.2", "fresh"))}), 1u);
    EXPECT_EQ(store_read(root.at("1.2/share/readme.txt")), "fresh");
    EXPECT_FALSE(store_exists(root.at("1.2/bin/stale-tool")));
    EXPECT_FALSE(store_exists(root.at("1.2/components/docs.qvt"))) << "docs listed but its files missing";
    EngineStoreComponentInfo info[4];
    EXPECT_EQ(engine_store_list_components(root.path.c_str(), "1.2", info, 4, nullptr), 1u);
    EXPECT_STREQ(info[0].name, "core");
    // A component merged into the version leaves it out as well.
    leave_staging();
    u32 count = 0;
    const QvReleaseComponent* c = components(
        "1.2",
        {pack("tools", "tools.zip",
              {{"qv-sdk/tools/t", "t"}, {"qv-sdk/components/tools.qvt", store_receipt_text("tools", {"tools/t"})}},
              false)},
        &count);
    EngineStoreJob* job = engine_store_add_components(root.path.c_str(), "", c, count, "1.2");
    ASSERT_EQ(run(job), 1u);
    engine_store_job_free(job);
    EXPECT_EQ(store_read(root.at("1.2/tools/t")), "t");
    EXPECT_FALSE(store_exists(root.at("1.2/bin/stale-tool")));
    EXPECT_FALSE(store_exists(root.at("1.2/components/docs.qvt")));
    EXPECT_EQ(engine_store_list_components(root.path.c_str(), "1.2", info, 4, nullptr), 2u);

    // Killed between setting 1.3 aside and moving the new one in: no 1.3, the previous one beside it.
    store_write(root.at("1.3.old/qvsdk.qvt"), store_manifest_text("1.3"));
    ASSERT_EQ(install("1.3", {pack("core", "core.zip", sdk("1.3", "again"))}), 1u);
    EXPECT_FALSE(store_exists(root.at("1.3.old"))) << "the previous install is not left beside the new one";
    EngineStoreVersionList list = {};
    ASSERT_EQ(engine_store_list_versions(root.path.c_str(), &list, arena.get()), 1);
    // Without the clean-up, 1.3.old would count as a third version, since it holds a manifest.
    EXPECT_EQ(list.count, 2u) << "1.2 and 1.3, each once";
}

// A process killed while it installs a version over itself, just before its n-th rename, leaves a
// whole install under the version's name (the old or the new one), and a job run afterwards puts the
// new one there.
TEST_F(EngineStoreJobs, a_job_killed_at_any_rename_leaves_a_whole_version_in_place) {
    if (!store_can_trace()) GTEST_SKIP() << "strace is missing or cannot trace here";
    StorePack core = pack("core", "core.zip", sdk("1.2", "new"));
    // The traced run is a separate program, so it gets the component list as a file rather than as
    // records in memory.
    const std::string catalog = files + "/catalog.qvt";
    store_write(catalog, store_catalog_text("1.2", {core}));
    u32 finished_at = 0;
    // Each round lets the program get one rename further, until a round runs through. The limit of
    // 40 ends the loop if that never happens, and the check after the loop then fails.
    for (u32 n = 1; n <= 40 && !finished_at; n++) {
        // Each round starts from the old install again, because the round before left the new one
        // in place.
        os_directory_remove(root.at("1.2").c_str(), 0);
        store_write(root.at("1.2/qvsdk.qvt"), store_manifest_text("1.2"));
        store_write(root.at("1.2/share/readme.txt"), "old");
        // Tells strace to kill the traced program with SIGKILL at the n-th such call, which leaves
        // it no chance to clean up.
        std::string inject = "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(n);
        i32 code = store_run_to_end({store_strace, "-qq", "-o", "/dev/null", "-e", inject, QV_SELF_UPDATE_V1, "install",
                                     root.path, "1.2", catalog},
                                    nullptr);
        std::string readme = store_read(root.at("1.2/share/readme.txt"));
        // Either content is fine, since the kill may fall before or after the swap. An empty text
        // would mean that no readable version stands under the name.
        EXPECT_TRUE(readme == "old" || readme == "new") << "killed before rename #" << n;
        EXPECT_TRUE(store_exists(root.at("1.2/qvsdk.qvt"))) << "killed before rename #" << n;
        if (code == 0) {
            finished_at = n;  // the job ran through: there is no later rename to stop at
            EXPECT_EQ(readme, "new");
        } else {
            // The recovery runs in this process without strace, in the same root and on top of
            // whatever the killed run left behind.
            ASSERT_EQ(install("1.2", {core}), 1u) << "after a kill before rename #" << n;
            EXPECT_EQ(store_read(root.at("1.2/share/readme.txt")), "new") << "after a kill before rename #" << n;
        }
    }
    // A value of 1 would mean that the very first rename was not stopped, so nothing had been
    // tested; 0 would mean that no round ran through.
    EXPECT_GT(finished_at, 1u) << "the first run is stopped, and a later one runs through";
}

// Versions may be named like the folder a previous install is set aside in: installing 1.3 over
// itself sets its previous install aside under a name that no installed version has.
TEST_F(EngineStoreJobs, installed_versions_named_like_a_set_aside_folder_stay) {
    // These are the names a job might pick for setting 1.3 aside, the plain one and a numbered
    // one, here taken by real versions.
    for (const char* version : {"1.3.old", "1.3.old.1"}) {
        ASSERT_EQ(install(version, {pack("core", std::string(version) + "/core.zip", sdk(version, version))}), 1u);
        ASSERT_EQ(engine_store_version_installed(root.path.c_str(), version, nullptr, arena.get()), 1) << version;
    }
    StorePack core = pack("core", "core.zip", sdk("1.3", "new"));
    // The first round installs 1.3 where none was; only the second has a previous install to set
    // aside. That is why the trash holds one folder afterwards, not two.
    for (u32 round = 0; round < 2; round++) ASSERT_EQ(install("1.3", {core}), 1u) << "round " << round;
    EXPECT_EQ(store_read(root.at("1.3/share/readme.txt")), "new");
    // Each version was built with its own name as the marker, so this shows that neither folder
    // was replaced or mixed up.
    for (const char* version : {"1.3.old", "1.3.old.1"})
        EXPECT_EQ(store_read(root.at(std::string(version) + "/share/readme.txt")), version);
    EXPECT_EQ(root.trash().size(), 1u) << "only the previous 1.3 went to the trash";
    EngineStoreVersionList list = {};
    ASSERT_EQ(engine_store_list_versions(root.path.c_str(), &list, arena.get()), 1);
    EXPECT_EQ(list.count, 3u);
}

TEST_F(EngineStoreJobs, relative_urls_join_the_base_and_the_query_stays_out_of_the_file_name) {
    StorePack core = pack("core", "packs/core.zip", sdk("2.0", "rel"));
    // A relative address is joined to the base passed below. The query must still be sent, as the
    // logged request shows.
    core.url = "packs/core.zip?token=1";
    std::string upper = core.sha512;
    for (char& ch : upper) ch = (char)toupper(ch);
    // Catalog digests may be written in upper case; the comparison must not depend on it.
    core.sha512 = upper;
    ASSERT_EQ(install("2.0", {core}, nullptr, fake->base + "/files"), 1u);
    EXPECT_EQ(store_read(root.at("2.0/share/readme.txt")), "rel");
    std::vector<std::string> requests = file_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "/files/packs/core.zip?token=1");
}

// A download address may carry its credentials in the query: failures log the address without it.
TEST_F(EngineStoreJobs, failures_never_log_a_download_query) {
    StorePack digest = pack("core", "core.zip", sdk("1.2", "q"));
    digest.url += "?token=s3cr3t";
    // Swaps one hex digit for another, so the digest keeps its length and form and fails only when
    // it is compared.
    digest.sha512[5] = digest.sha512[5] == 'a' ? 'b' : 'a';
    StorePack name = digest;
    // The last part of the path, before the query, is "..", which would be the name of the
    // downloaded file. The copied digest is wrong as well, but the name is refused first.
    name.url = url("core.zip") + "/..?token=s3cr3t";
    StorePack size = digest;
    // The size equals the limit itself, which is already too large.
    size.size = ENGINE_STORE_PACK_LIMIT;
    struct Case {
        StorePack pack;
        std::string message;
    } cases[] = {
        {digest, "engine_store: sha512 mismatch for " + url("core.zip") + " — expected"},
        {name, "engine_store: unsafe pack file name in " + url("core.zip") + "/.. — refusing"},
        {size, "engine_store: component " + url("core.zip") + " is "},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        // Each case fails at a different stage, and each message must show the address up to the
        // '?' and nothing after it.
        EXPECT_EQ(install("1.2", {c.pack}), 2u) << c.message;
        EXPECT_TRUE(store_logged(log, c.message)) << c.message;
        EXPECT_FALSE(store_logged(log, "s3cr3t")) << c.message;
    }
}

TEST_F(EngineStoreJobs, a_pack_that_does_not_match_its_catalog_digest_installs_nothing) {
    StorePack core = pack("core", "core.zip", sdk("1.2", "x"));
    core.sha512[5] = core.sha512[5] == 'a' ? 'b' : 'a';
    TestLogCapture log;
    u32 error = 0;
    EXPECT_EQ(install("1.2", {core}, &error), 2u);
    // 2 is the error for a digest that does not match, apart from 1 for a transfer that broke.
    EXPECT_EQ(error, 2u);
    EXPECT_TRUE(store_logged(log, "engine_store: sha512 mismatch for " + core.url + " — expected " + core.sha512));
    EXPECT_FALSE(store_exists(root.at("1.2")));
    EXPECT_TRUE(root.staging().empty());
}

TEST_F(EngineStoreJobs, an_interrupted_download_fails_the_job_and_the_next_job_starts_afresh) {
    std::vector<StoreEntry> big = sdk("1.2", "big");
    big.push_back({"qv-sdk/share/blob", std::string(200000, 'b'), 0100644});
    StorePack core = pack("core", "core.zip", big);
    // The service breaks off this file's transfer early, so the catalog entry is right and only
    // the transport fails.
    fake->control("file_mode?path=core.zip&mode=cut.1000");
    TestLogCapture log;
    u32 error = 0;
    EXPECT_EQ(install("1.2", {core}, &error), 2u);
    EXPECT_EQ(error, 1u);
    EXPECT_TRUE(
        store_logged(log, "engine_store: download transport error for " + root.at(".staging/1.2-install-sdk-")));
    // No version folder may appear, since the swap comes only after all packs are extracted.
    EXPECT_FALSE(store_exists(root.at("1.2")));
    fake->control("file_mode?path=core.zip&mode=ok");
    // The same version and the same pack: nothing the failed job left behind may stand in the way
    // of the next one or be taken as part of its download.
    EXPECT_EQ(install("1.2", {core}, &error), 1u);
    EXPECT_EQ(store_read(root.at("1.2/share/blob")), std::string(200000, 'b'));
}

TEST_F(EngineStoreJobs, a_download_past_its_announced_size_is_cancelled_and_dropped) {
    std::vector<StoreEntry> big = sdk("1.2", "big");
    big.push_back({"qv-sdk/share/blob", std::string(300000, 'q'), 0100000 | 0644});
    StorePack core = pack("core", "core.zip", big);
    // The digest still fits the whole file, so the announced size is the only thing that can stop
    // this download. Reported as error 1, like a broken transfer.
    core.size = 1000;
    TestLogCapture log;
    u32 error = 0;
    EXPECT_EQ(install("1.2", {core}, &error), 2u);
    EXPECT_EQ(error, 1u);
    EXPECT_TRUE(store_logged(log, "engine_store: download of " + root.at(".staging/1.2-install-sdk-")));
    EXPECT_TRUE(store_logged(log, "/core.zip brought "));
    // The staging folder may have been moved to the trash, so the received part of the pack is
    // looked for there too.
    for (const std::string& item : root.trash()) {
        TestArena a;
        EXPECT_EQ(os_list_files(item.c_str(), "", a.get()).count, 0u) << "no pack or partial file kept in " << item;
    }
    EXPECT_FALSE(store_exists(root.at("1.2")));
}

TEST_F(EngineStoreJobs, hostile_archive_tables_are_refused_with_nothing_written_outside) {
    // In entry names, \x01 stands for a 0 byte in the archive, which a C string could not carry.
    // The first name is split into two literals because a hex escape takes in all hex digits that
    // follow, so "\x01e" would be read as one character.
    struct Case {
        StoreEntry entry;
        const char* message;
        const char* pins;
    } cases[] = {
        {{"qv-sdk/..\x01"
          "escaped",
          "x"},
         "unsafe entry name",
         "a 0 byte right after \"..\""},
        {{"qv-sdk/a\x01/../../escaped", "x"}, "unsafe entry name", "a 0 byte hiding a climb"},
        {{"qv-sdk/ctl\x02name", "x"}, "unsafe entry name", "a control byte"},
        {{"qv-sdk/../escaped", "x"}, "unsafe entry name", "a climb out of the staging folder"},
        {{"qv-sdk/a/../../escaped", "x"}, "unsafe entry name", "a climb from a folder"},
        {{"qv-sdk//tmp/escaped", "x"}, "unsafe entry name", "an absolute path"},
        {{"qv-sdk/D:escaped", "x"}, "unsafe entry name", "a drive"},
        {{"qv-sdk/a\\..\\..\\escaped", "x"}, "unsafe entry name", "backslashes the reader turns into a climb"},
        {{"qv-sdk/link", "/tmp", 0120777}, "is a link", "a link entry"},
    };
    for (const Case& c : cases) {
        std::vector<StoreEntry> entries = sdk("1.2", "h");
        entries.push_back(c.entry);
        // Added in each case, but it matters for the link entry: if the link to /tmp were made,
        // this file would be written through it to /tmp/escaped.
        entries.push_back({"qv-sdk/link/escaped", "x"});
        StorePack core = pack("core", "core.zip", entries);
        TestLogCapture log;
        u32 error = 0;
        EXPECT_EQ(install("1.2", {core}, &error), 2u) << c.pins;
        // The digest matches in these cases, so the refusal comes from reading the archive's names
        // and is reported as 3.
        EXPECT_EQ(error, 3u) << c.pins;
        EXPECT_TRUE(store_logged(log, c.message)) << c.pins;
        expect_nothing_outside("escaped");
        EXPECT_FALSE(store_exists("/tmp/escaped")) << c.pins;
        EXPECT_FALSE(store_exists(root.at("1.2"))) << c.pins;
        EXPECT_TRUE(root.staging().empty()) << c.pins;
    }
    // Names that only look odd are extracted.
    std::vector<StoreEntry> fine = sdk("1.3", "f");
    // ".." is refused only as a whole path part. "a..b" and "...x" contain two dots but are
    // ordinary names and must keep working.
    fine.push_back({"qv-sdk/a..b/c", "1"});
    fine.push_back({"qv-sdk/...x", "2"});
    ASSERT_EQ(install("1.3", {pack("core", "fine.zip", fine)}), 1u);
    EXPECT_EQ(store_read(root.at("1.3/a..b/c")), "1");
    EXPECT_EQ(store_read(root.at("1.3/...x")), "2");
}

// A name that is not UTF-8 cannot be listed in a folder: a merge would pass over its file and
// still report the component installed, and the trash could never delete it.
TEST_F(EngineStoreJobs, entry_names_that_are_not_utf8_are_refused) {
    // The merge half of the test needs an installed base version to add to.
    ASSERT_EQ(install("1.2", {pack("core", "core.zip", sdk("1.2", "u"))}), 1u);
    std::vector<StoreEntry> whole = sdk("1.3", "u");
    // In entry names, \x03 stands for bytes that are not UTF-8.
    whole.push_back({"qv-sdk/share/\x03.txt", "x"});
    std::vector<StoreEntry> added = {{"qv-sdk/tools/run", "r"},
                                     {"qv-sdk/tools/\x03.bin", "b"},
                                     {"qv-sdk/components/tools.qvt", store_receipt_text("tools", {"tools/run"})}};
    u32 count = 0;
    const QvReleaseComponent* c = components("1.2", {pack("tools", "tools.zip", added)}, &count);
    // Round 0 installs a whole version, round 1 merges a component into 1.2; both ways must refuse
    // the name.
    for (u32 kind : {0u, 1u}) {
        TestLogCapture log;
        u32 error = 0;
        if (kind == 0) {
            EXPECT_EQ(install("1.3", {pack("core", "whole.zip", whole)}, &error), 2u);
        } else {
            EngineStoreJob* job = engine_store_add_components(root.path.c_str(), "", c, count, "1.2");
            EXPECT_EQ(run(job), 2u);
            error = engine_store_job_error(job);
            engine_store_job_free(job);
        }
        EXPECT_EQ(error, 3u) << kind;
        EXPECT_TRUE(store_logged(log, "unsafe entry name")) << kind << ": " << log.last();
        EXPECT_TRUE(root.staging().empty()) << kind;
    }
    EXPECT_FALSE(store_exists(root.at("1.3")));
    // Not even tools/run, whose own name is fine, may have been merged: the pack is refused as a
    // whole.
    EXPECT_FALSE(store_exists(root.at("1.2/tools")));
    EXPECT_FALSE(store_exists(root.at("1.2/components/tools.qvt")));
}

// A '?' is an ordinary name byte: a merged file keeps its whole name and replaces no other file.
TEST_F(EngineStoreJobs, merged_files_keep_names_that_hold_a_question_mark) {
    ASSERT_EQ(install("1.2", {pack("core", "core.zip", sdk("1.2", "core"))}), 1u);
    u32 count = 0;
    const QvReleaseComponent* c = components(
        "1.2",
        {pack("extra", "extra.zip",
              {{"qv-sdk/what?.txt", "top"},
               {"qv-sdk/share/readme.txt?v=2", "extra"},
               {"qv-sdk/components/extra.qvt", store_receipt_text("extra", {"what?.txt", "share/readme.txt?v=2"})}})},
        &count);
    EngineStoreJob* job = engine_store_add_components(root.path.c_str(), "", c, count, "1.2");
    ASSERT_EQ(run(job), 1u);
    engine_store_job_free(job);
    // Cutting the name at the '?', as is done for a download address, would turn
    // "share/readme.txt?v=2" into "share/readme.txt" and overwrite the file that core installed.
    EXPECT_EQ(store_read(root.at("1.2/share/readme.txt")), "core");
    EXPECT_EQ(store_read(root.at("1.2/share/readme.txt?v=2")), "extra");
    EXPECT_EQ(store_read(root.at("1.2/what?.txt")), "top");
    // The same cut would leave "what?.txt" behind as "what".
    EXPECT_FALSE(store_exists(root.at("1.2/what")));
}

// A pack is downloaded into the staging folder under its own file name, where a file of the
// install may have that name too: neither may take the other's place.
TEST_F(EngineStoreJobs, a_file_named_like_a_pack_is_installed_or_the_install_fails) {
    std::vector<StoreEntry> own = sdk("1.2", "own");
    // The pack core.zip holds an entry that is extracted to core.zip, the name of the pack while
    // it is being unpacked. The file from the release has to survive the removal of the pack.
    own.push_back({"qv-sdk/core.zip", "a file of the release"});
    ASSERT_EQ(install("1.2", {pack("core", "core.zip", own)}), 1u);
    EXPECT_EQ(store_read(root.at("1.2/core.zip")), "a file of the release");

    std::vector<StoreEntry> first = sdk("1.3", "first");
    // Here the clash comes from another pack: core extracts docs.zip before the second pack, also
    // named docs.zip, can be stored.
    first.push_back({"qv-sdk/docs.zip", "a file of core"});
    StorePack docs = pack("docs", "docs.zip", {{"qv-sdk/docs/index.html", "docs"}});
    TestLogCapture log;
    u32 error = 0;
    EXPECT_EQ(install("1.3", {pack("core", "core13.zip", first), docs}, &error), 2u);
    EXPECT_EQ(error, 3u);
    EXPECT_TRUE(store_logged(log, "engine_store: pack docs.zip would replace a file of the install")) << log.last();
    // The first pack was extracted without trouble, but a version is swapped in only as a whole,
    // so nothing of it may show.
    EXPECT_FALSE(store_exists(root.at("1.3")));
    EXPECT_TRUE(root.staging().empty());
}

TEST_F(EngineStoreJobs, preflight_refusals_send_nothing) {
    struct Case {
        u64 size;
        const char* message;
    } cases[] = {{4294967295ull, "at or over the 4294967295 byte limit"}};
    for (const Case& c : cases) {
        // No such pack is served and the digest is made up. Neither matters, since the job must
        // end before it asks for the file.
        StorePack core = {"core", url("core.zip"), std::string(128, 'a'), c.size, true};
        TestLogCapture log;
        EXPECT_EQ(install("1.2", {core}), 2u);
        EXPECT_TRUE(store_logged(log, c.message));
    }
    // Adding to a version that is not installed.
    u32 count = 0;
    const QvReleaseComponent* comps =
        components("7.0", {{"docs", url("docs.zip"), std::string(128, 'a'), 10, false}}, &count);
    TestLogCapture log;
    EngineStoreJob* job = engine_store_add_components(root.path.c_str(), "", comps, count, "7.0");
    EXPECT_EQ(run(job), 2u);
    // Adding to a missing version is error 3. Extracting into it anyway would leave a folder with
    // one component and no base install.
    EXPECT_EQ(engine_store_job_error(job), 3u);
    engine_store_job_free(job);
    EXPECT_TRUE(
        store_logged(log, "engine_store: component add requires an existing base install of 7.0 at " + root.path));
    // A pack whose file name is not a plain name.
    StorePack odd = {"core", url("core.zip") + "/..", std::string(128, 'a'), 10, true};
    EXPECT_EQ(install("1.2", {odd}), 2u);
    EXPECT_TRUE(store_logged(log, "engine_store: unsafe pack file name"));
    // Covers all three refusals of this test at once, as none of them may have sent a request.
    EXPECT_TRUE(file_requests().empty());
}

// A component's name comes from the catalog and names its receipt in the staging folder: a name
// that is not a plain file name could reach a file outside it, so the job stops before fetching.
TEST_F(EngineStoreJobs, component_names_that_are_not_plain_file_names_are_refused_before_fetching) {
    // The file the first two names aim at. From .staging/<job>/components, "../../../victim" goes
    // up to the job's folder, to .staging and then to the root, and with the receipt's ".qvt" it
    // names root/victim.qvt. The second name does the same after entering docs, which takes one
    // more "..".
    store_write(root.at("victim.qvt"), "precious");
    // The last name has only plain characters and is refused for its length of 65.
    const std::string names[] = {"../../../victim", "docs/../../../../victim", "a/b", "..", std::string(65, 'c')};
    for (const std::string& name : names) {
        TestLogCapture log;
        u32 error = 0;
        EXPECT_EQ(install("1.2", {pack(name, "core.zip", sdk("1.2", "n"))}, &error), 2u) << name;
        EXPECT_EQ(error, 3u) << name;
        EXPECT_TRUE(store_logged(log, "engine_store: unsafe component name " + name)) << name;
        EXPECT_FALSE(store_exists(root.at("1.2"))) << name;
    }
    EXPECT_EQ(store_read(root.at("victim.qvt")), "precious");
    // One name is one receipt: a second pack of that name would leave the first's files unlisted.
    TestLogCapture log;
    // The two packs differ in file name and content, so only the repeated component name can be
    // the reason for the refusal.
    EXPECT_EQ(install("1.2", {pack("core", "core.zip", sdk("1.2", "a")), pack("core", "core2.zip", sdk("1.2", "b"))}),
              2u);
    EXPECT_TRUE(store_logged(log, "engine_store: component core is listed twice")) << log.last();
    EXPECT_FALSE(store_exists(root.at("1.2")));
    EXPECT_TRUE(file_requests().empty());
    EXPECT_TRUE(root.staging().empty());
}

// The version names the folder the job swaps into place and its staging folder: one that is not a
// plain folder name could set a folder outside the install root aside and take its place.
TEST_F(EngineStoreJobs, version_folder_names_that_are_not_plain_names_are_refused_before_fetching) {
    // The install root is one level below the test's folder, so "../victim" and "1.2/../../victim"
    // both lead to the victim folder made next, which the test can look at.
    const std::string store = root.at("store");
    store_write(root.at("victim/keep"), "k");
    StorePack core = pack("core", "core.zip", sdk("1.2", "v"));
    // The root's own folders are no version folders: a version swapped in as the trash would be
    // deleted with the trash's next emptying.
    const char* const versions[] = {"../victim", "1.2/../../victim",    "..",
                                    "",          QV_ENGINE_STORE_TRASH, QV_ENGINE_STORE_STAGING};
    for (const char* version : versions) {
        u32 count = 0;
        // The catalog itself carries the proper version 1.2; only the folder name given to the job
        // is odd.
        const QvReleaseComponent* c = components("1.2", {core}, &count);
        TestLogCapture log;
        EngineStoreJob* job = engine_store_install_sdk(store.c_str(), "", c, count, version);
        EXPECT_EQ(run(job), 2u) << version;
        EXPECT_EQ(engine_store_job_error(job), 3u) << version;
        engine_store_job_free(job);
        // For the empty name only the fixed part of the message is compared.
        EXPECT_TRUE(store_logged(log, std::string("engine_store: unsafe version folder name ") + version)) << version;
        EXPECT_EQ(store_read(root.at("victim/keep")), "k") << version;
    }
    EXPECT_TRUE(file_requests().empty());
    EXPECT_FALSE(store_exists(store)) << "refused before the root is made";
}

TEST_F(EngineStoreJobs, too_little_disk_space_is_refused_before_downloading) {
    TestSmallDisk disk(root.at("small"), 1024);
    // The small disk cannot be set up everywhere; the test is then skipped with the reason.
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    StorePack core = pack("core", "core.zip", sdk("1.2", "d"));
    u32 count = 0;
    const QvReleaseComponent* c = components("1.2", {core}, &count);
    TestLogCapture log;
    EngineStoreJob* job = engine_store_install_sdk(disk.path.c_str(), "", c, count, "1.2");
    EXPECT_EQ(run(job), 2u);
    engine_store_job_free(job);
    // The job asks for the size of the pack plus a fixed 268435456 bytes, which is 256 MiB. The
    // small pack itself would not be the problem, the slack is.
    EXPECT_TRUE(store_logged(log, "engine_store: insufficient disk space at " + disk.path + " (needed " +
                                      std::to_string(core.size) + " + 268435456 slack)"));
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(EngineStoreJobs, cancelling_while_extracting_leaves_no_staging_folder) {
    std::vector<StoreEntry> entries = sdk("1.2", "c");
    // Four files of 3 MiB each (3 << 20 bytes) make extraction take several steps, so the job can
    // be caught in the middle of it.
    for (int i = 0; i < 4; i++)
        entries.push_back({"qv-sdk/share/big" + std::to_string(i), std::string(3 << 20, (char)('a' + i)), 0100644});
    StorePack core = pack("core", "core.zip", entries);
    u32 count = 0;
    const QvReleaseComponent* c = components("1.2", {core}, &count);
    EngineStoreJob* job = engine_store_install_sdk(root.path.c_str(), "", c, count, "1.2");
    // Stops as soon as a step leaves the job unfinished in phase 4, the extraction. A job that
    // ended earlier would never satisfy the condition.
    ASSERT_EQ(store_pump([&] { return engine_store_job_step(job) == 0 && engine_store_job_phase(job) == 4 ? 1u : 0u; }),
              1u);
    // Copied, because the path is still needed after the job that owns it has been freed.
    std::string staging = job->staging;
    EXPECT_TRUE(store_exists(staging));
    engine_store_job_cancel(job);
    EXPECT_EQ(engine_store_job_phase(job), 7u);
    EXPECT_EQ(engine_store_job_error(job), 3u);
    // A cancelled job stays failed: a further step reports 2 and does not take the work up again.
    EXPECT_EQ(engine_store_job_step(job), 2u);
    engine_store_job_free(job);
    // The folder existed just before the cancel, so this shows that it was removed rather than
    // never made.
    EXPECT_FALSE(store_exists(staging));
    EXPECT_TRUE(root.staging().empty());
    EXPECT_FALSE(store_exists(root.at("1.2")));
}

TEST_F(EngineStoreJobs, a_pack_the_component_arena_cannot_hold_is_refused_before_extracting) {
    // An entry that says it inflates to nearly 4 GiB: with the pack itself beside it, more than the
    // arena holds. It is refused whole, before a byte is written, instead of failing on the way.
    std::string path = files + "/huge.zip";
    ASSERT_TRUE(store_make_pack(path, {{"qv-sdk/qvsdk.qvt", store_manifest_text("1.0")}, {"qv-sdk/huge", "x"}}));
    std::string bytes = store_read(path);
    // Searching from the end finds the last record of the central directory, which belongs to the
    // entry added last, qv-sdk/huge.
    size_t central = bytes.rfind("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // 0xFFFFFF00 is 4294967040, just 256 bytes short of the arena's 4294967296, so even a small
    // pack beside it goes over. 0xFFFFFFFF would not do, as ZIP uses that value to point to a
    // Zip64 size.
    u32 declared = 0xFFFFFF00u;
    // Offset 24 of a central directory record holds the uncompressed size as four little-endian
    // bytes. Only this record is changed; the entry's data stays one byte long.
    memcpy(&bytes[central + 24], &declared, 4);
    TestLogCapture log;
    // The job starts from bytes in memory, so the changed archive needs neither a catalog line nor
    // a matching digest.
    EngineStoreJob* job = es_job_from_bytes(root.path.c_str(), "1.0", bytes.data(), (u32)bytes.size());
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(run(job), 2u);
    EXPECT_EQ(engine_store_job_error(job), 3u);
    engine_store_job_free(job);
    EXPECT_TRUE(store_logged(log, "more than the 4294967296 byte component arena"));
    EXPECT_FALSE(store_exists(root.at("1.0")));
    EXPECT_TRUE(root.staging().empty());
}

}  // namespace
