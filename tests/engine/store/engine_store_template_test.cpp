// Tests of project templates: packs built with Python's zipfile and served over https by the fake
// service, installed through a template job into a temporary install root; receipts read back,
// folders that are there left alone, hostile and foreign packs refused, status and removal.
#include "engine/store/engine_store_template.h"

#include <string.h>

#include <deque>

#include "engine/store/internal/engine_store_internal.h"
#include "engine_store_test_util.h"
#include "lib/data/qvtext.h"

namespace {

// Drives template installs from a zip on disk to a folder under 1.2/templates, then checks what is
// left behind. The fixture's request() packs entries into the folder the fake service serves and
// fills a request whose texts live in keep; install() pumps the job to its result and frees it.
// The tests then read the installed files, the log, the staging and trash folders and the
// service's record of downloads. The base SetUp has to run before a pack is made, since it sets
// the folder packs are written to.
class EngineStoreTemplates : public StoreHttpsSuite {
protected:
    StoreRoot root;
    TestArena arena;

    void SetUp() override {
        StoreHttpsSuite::SetUp();
        // This manifest is what makes 1.2 an installed engine; a request for 9.9, which has none,
        // is refused in the last test.
        store_write(root.at("1.2/qvsdk.qvt"), store_manifest_text("1.2"));
    }
    // A pack at files/<file>; its request for the template name (digest in upper case when asked).
    EngineStoreTemplateRequest request(const std::string& name, const std::string& file,
                                       const std::vector<StoreEntry>& entries, bool upper = false) {
        // The same file name is used on disk and in url(file), so the digest and size taken from
        // these bytes describe what the service hands out.
        std::string path = files + "/" + file;
        // An ASSERT cannot stand in a function that returns a value, so a pack that could not be
        // built is recorded as a failure and the request is still filled in.
        EXPECT_TRUE(store_make_pack(path, entries));
        std::string bytes = store_read(path);
        // Three texts are added per request in the order digest, URL, name. After a second request
        // keep holds six, with that request's digest at index 3, its URL at 4 and its name at 5.
        keep.push_back(store_sha512_hex(bytes));
        // The change to upper case must come before the next push_back, while keep.back() is still
        // the digest.
        if (upper)
            for (char& ch : keep.back()) ch = (char)toupper(ch);
        keep.push_back(url(file));
        keep.push_back(name);
        // The request holds bare pointers into root and keep, so both must outlive the job that
        // uses it.
        EngineStoreTemplateRequest r = {};
        r.root = root.path.c_str();
        r.version = "1.2";
        r.name = keep.back().c_str();
        r.engine_version = "1.2.0";
        r.revision = 7;
        // Counted from the end: size - 3 is the digest, size - 2 the URL, and back() the name
        // pushed last.
        r.sha512 = keep[keep.size() - 3].c_str();
        r.size = bytes.size();
        r.url = keep[keep.size() - 2].c_str();
        return r;
    }
    // Gives the job's final result: 1 when the template is in place, including when it was there
    // before, and 2 when the job failed. The job is freed before returning, so a test that needs
    // the error code has to step the job itself.
    u32 install(const EngineStoreTemplateRequest& r) {
        EngineStoreJob* job = engine_store_install_template(&r);
        EXPECT_NE(job, nullptr);
        u32 result = store_pump([&] { return engine_store_job_step(job); });
        engine_store_job_free(job);
        return result;
    }
    std::string folder(const std::string& name) { return root.at("1.2/templates/" + name); }
    std::deque<std::string> keep;  // texts the requests point at (stable across push_back)
};

// The length limit is pinned from both sides, 63 characters pass and 64 do not. A hyphen may lead
// a name but an underscore may not, and dots, slashes and spaces are refused, so a valid name is a
// single plain folder name.
TEST(EngineStoreTemplate, names_follow_the_template_rule) {
    struct Case {
        std::string name;
        i32 valid;
    };
    const Case cases[] = {
        {"a", 1},   {"My-Template_2", 1}, {std::string(63, 'x'), 1}, {"-x", 1}, {"", 0}, {"_x", 0}, {"x.y", 0},
        {"x/y", 0}, {"x y", 0},           {std::string(64, 'x'), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(engine_store_template_name_valid(c.name.c_str()), c.valid) << c.name;
    EXPECT_EQ(engine_store_template_name_valid(nullptr), 0);
}

// Both calls take the same arguments, so the random-looking tail is the one thing that can tell
// two staging folders of the same template apart.
TEST(EngineStoreTemplate, staging_names_carry_purpose_name_and_sixteen_hex_digits) {
    TestArena a;
    std::string first = engine_store_staging_dir(a.get(), "/r", "1.2", "template", "starter");
    std::string second = engine_store_staging_dir(a.get(), "/r", "1.2", "template", "starter");
    std::string prefix = "/r/.staging/1.2-template-starter-";
    // This has to be an ASSERT: substr below throws when the text is shorter than the prefix.
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    std::string hex = first.substr(prefix.size());
    EXPECT_EQ(hex.size(), 16u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_NE(first, second) << "each staging folder has a name of its own";
    // The final folder carries no such tail, so its path follows from root, version and name
    // alone.
    EXPECT_STREQ(engine_store_template_dir(a.get(), "/r", "1.2", "starter"), "/r/1.2/templates/starter");
}

TEST_F(EngineStoreTemplates, a_catalog_entry_installs_with_its_receipt_and_is_removed_again) {
    // The digest is asked for in upper case, so the install passes just when digests are compared
    // without regard to case. The entry below other/ checks that files outside the template's own
    // top folder are left out without failing the pack.
    EngineStoreTemplateRequest from_pack = request("starter", "starter.zip",
                                                   {{"starter/qvproject.qvt", "project"},
                                                    {"starter/src/", "", 040755},
                                                    {"starter/src/main.qvs", "main"},
                                                    {"other/qvproject.qvt", "not ours"}},
                                                   true);
    // The request comes from a catalog entry of the newest layout: the shared leading fields.
    std::string text =
        "type QvTemplateCatalogV3\nversion 1\n---\nkey_id k\ntemplates 1\n  name starter\n"
        "  title Starter\n  description \"A start\"\n  engine_version 1.2.0\n  revision 7\n"
        "  coming_soon false\n  url \"" +
        std::string(from_pack.url) + "\"\n  sha512 " + from_pack.sha512 + "\n  size_bytes " +
        std::to_string(from_pack.size) + "\n  xr true\n  platforms 2 \"linux\" \"windows\"\n  multiplayer true\n";
    u32 size = 0;
    // The text is cooked as the V3 type but read through the plain catalog struct, which works for
    // the leading fields. The V3 entry type is needed to reach multiplayer.
    const QvTemplateCatalog* catalog = (const QvTemplateCatalog*)qvtext_cook_blob(
        String{text.data(), (u32)text.size()}, type_table_get("QvTemplateCatalogV3"), &size, arena.get());
    ASSERT_NE(catalog, nullptr) << text;
    // The count must be known to be 1 before the offset is resolved to the first entry.
    ASSERT_EQ(blob_ptr_count(&catalog->templates), 1u);
    const QvTemplateEntryV3* entry = (const QvTemplateEntryV3*)blob_rel_resolve(&catalog->templates.offset);
    EXPECT_EQ(entry->multiplayer, 1u);
    EngineStoreTemplateRequest r = {};
    // An entry describes a download, not where it goes, so the caller sets the install root and
    // the version folder.
    r.root = root.path.c_str();
    r.version = "1.2";
    engine_store_template_request_from_entry(&r, &entry->base);
    EXPECT_STREQ(r.url, from_pack.url);
    EXPECT_EQ(r.size, from_pack.size);

    ASSERT_EQ(install(r), 1u);
    // The pack's top folder becomes the template folder itself: starter/src/main.qvs lands at
    // 1.2/templates/starter/src/main.qvs.
    EXPECT_EQ(store_read(folder("starter") + "/qvproject.qvt"), "project");
    EXPECT_EQ(store_read(folder("starter") + "/src/main.qvs"), "main");
    EXPECT_FALSE(store_exists(folder("starter") + "/other"));
    EXPECT_FALSE(store_exists(folder("starter") + "/starter.zip")) << "the pack is gone once extracted";
    EXPECT_TRUE(root.staging().empty());
    // Status 2 means a project file with a receipt beside it, 1 a project file without a receipt,
    // and 0 no template.
    EXPECT_EQ(engine_store_template_status(root.path.c_str(), "1.2", "starter"), 2u);

    // The receipt is cooked back through its registered type instead of compared as text, so its
    // formatting is free to change.
    std::string receipt_text = store_read(folder("starter") + "/download.qvt");
    const QvTemplateReceipt* receipt = (const QvTemplateReceipt*)qvtext_cook_blob(
        String{receipt_text.data(), (u32)receipt_text.size()}, type_table_get("QvTemplateReceipt"), &size, arena.get());
    ASSERT_NE(receipt, nullptr) << receipt_text;
    EXPECT_EQ(store_string(es_blob_string(&receipt->name)), "starter");
    EXPECT_EQ(store_string(es_blob_string(&receipt->engine_version)), "1.2.0");
    EXPECT_EQ(receipt->revision, 7u);
    EXPECT_EQ(store_string(es_blob_string(&receipt->sha512)), from_pack.sha512) << "the catalog's text, case kept";

    // Removal gives 0 when the folder was moved and 1 when there was nothing to remove. The second
    // call below therefore must not add another item to the trash.
    EXPECT_EQ(engine_store_template_remove(root.path.c_str(), "1.2", "starter"), 0u);
    EXPECT_FALSE(store_exists(folder("starter")));
    EXPECT_EQ(engine_store_template_status(root.path.c_str(), "1.2", "starter"), 0u);
    EXPECT_EQ(engine_store_template_remove(root.path.c_str(), "1.2", "starter"), 1u);
    EXPECT_EQ(root.trash().size(), 1u) << "removed by one move into the trash";
}

// The version names a folder below the root: a template reached through any other spelling is
// not there, and removing it moves nothing.
TEST_F(EngineStoreTemplates, status_and_removal_take_a_plain_version_name_only) {
    // The store sits one level below the temporary root, so paths that climb out of it still end
    // inside the test's own folder. Both ../other and 1.2/../../other lead from it to root/other.
    const std::string store = root.at("store");
    store_write(store + "/1.2/qvsdk.qvt", store_manifest_text("1.2"));
    // Each place a bad version name leads to holds a complete template, project file and receipt.
    // The absent result can then come just from refusing the name, not from a folder that is
    // missing.
    store_write(root.at("other/templates/mine/" QV_TEMPLATE_PROJECT_FILE), "p");
    store_write(root.at("other/templates/mine/" QV_TEMPLATE_RECEIPT_FILE), "r");
    store_write(store + "/" QV_ENGINE_STORE_TRASH "/templates/mine/" QV_TEMPLATE_PROJECT_FILE, "p");
    store_write(store + "/" QV_ENGINE_STORE_TRASH "/templates/mine/" QV_TEMPLATE_RECEIPT_FILE, "r");
    for (const char* version : {"../other", "1.2/../../other", QV_ENGINE_STORE_TRASH}) {
        EXPECT_EQ(engine_store_template_status(store.c_str(), version, "mine"), (u32)ENGINE_STORE_TEMPLATE_ABSENT)
            << version;
        // The result is the same 1 as for a template that does not exist, so callers see no
        // separate code for a bad version name.
        EXPECT_EQ(engine_store_template_remove(store.c_str(), version, "mine"), 1u) << version;
        EXPECT_EQ(store_read(root.at("other/templates/mine/" QV_TEMPLATE_PROJECT_FILE)), "p") << version;
    }
}

TEST_F(EngineStoreTemplates, a_template_folder_that_is_there_is_never_overwritten_nor_downloaded) {
    // The pack's project file differs from the one written by hand, so an overwrite would show in
    // the content.
    EngineStoreTemplateRequest r = request("mine", "mine.zip", {{"mine/qvproject.qvt", "from the store"}});
    store_write(folder("mine") + "/qvproject.qvt", "by hand");
    EXPECT_EQ(engine_store_template_status(root.path.c_str(), "1.2", "mine"), 1u);
    // Finding the folder there counts as success for the job, although nothing was installed.
    ASSERT_EQ(install(r), 1u);
    EXPECT_EQ(store_read(folder("mine") + "/qvproject.qvt"), "by hand");
    EXPECT_TRUE(file_requests().empty()) << "nothing is downloaded";
    // Without a receipt the folder belongs to the user, and removal refuses it with 2 instead of
    // moving it to the trash.
    EXPECT_EQ(engine_store_template_remove(root.path.c_str(), "1.2", "mine"), 2u) << "not installed by the installer";
    EXPECT_EQ(store_read(folder("mine") + "/qvproject.qvt"), "by hand");

    // The text is no real receipt, yet the install still leaves the folder as it is: a damaged
    // receipt does not lead to a new download over it.
    store_write(folder("mine") + "/download.qvt", "receipt");
    ASSERT_EQ(install(r), 1u);
    EXPECT_EQ(store_read(folder("mine") + "/qvproject.qvt"), "by hand");
    EXPECT_TRUE(file_requests().empty());
}

TEST_F(EngineStoreTemplates, hostile_and_foreign_packs_install_nothing) {
    struct Case {
        const char* what;
        std::vector<StoreEntry> entries;
        // The logged reason is compared as well as the result, so a pack refused for some other
        // cause, such as a failed download, does not pass.
        const char* message;
    };
    // The first four packs start with a good project file, so the refusal must come from the
    // second entry. The \x02 literal is split before "b" because a hex escape would take that
    // letter as another digit. The \x01 is turned into a 0 byte by store_make_pack, and mode
    // 0120777 makes the entry a link. The last pack has no bad name; it fails because nothing in
    // it lies below evil/.
    const Case cases[] = {
        {"a name climbing out",
         {{"evil/qvproject.qvt", "p"}, {"evil/../../escaped", "x"}},
         "engine_store: unsafe entry name"},
        {"a control byte in a name",
         {{"evil/qvproject.qvt", "p"},
          {"evil/a\x02"
           "b",
           "x"}},
         "engine_store: unsafe entry name"},
        {"a 0 byte in a name",
         {{"evil/qvproject.qvt", "p"}, {"evil/..\x01/x", "x"}},
         "engine_store: unsafe entry name"},
        {"a link", {{"evil/qvproject.qvt", "p"}, {"evil/up", "/tmp", 0120777}}, "is a link — refusing to extract"},
        {"entries below another top folder",
         {{"other/qvproject.qvt", "p"}},
         "engine_store: template evil produced no qvproject.qvt (bad pack)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A number in the file name gives every case its own pack and URL, evil0.zip to evil4.zip.
        EngineStoreTemplateRequest r = request("evil", "evil" + std::to_string(n++) + ".zip", c.entries);
        TestLogCapture log;
        EXPECT_EQ(install(r), 2u) << c.what;
        EXPECT_TRUE(store_logged(log, c.message)) << c.what << ": " << log.last();
        EXPECT_FALSE(store_exists(folder("evil"))) << c.what;
        EXPECT_EQ(engine_store_template_status(root.path.c_str(), "1.2", "evil"), 0u) << c.what;
        EXPECT_TRUE(root.staging().empty()) << c.what << ": the staging folder went to the trash";
        // store_exists uses lstat, so even a dangling link left beside the install root would be
        // found.
        EXPECT_FALSE(store_exists(root.path + "/../escaped")) << c.what;
    }
}

TEST_F(EngineStoreTemplates, a_request_without_a_download_or_an_engine_stops_before_any_request) {
    // A complete request with a real pack behind it. Each case copies it and spoils one field, so
    // that field alone explains the refusal.
    EngineStoreTemplateRequest good = request("ok", "ok.zip", {{"ok/qvproject.qvt", "p"}});
    struct Case {
        const char* what;
        EngineStoreTemplateRequest r;
        const char* message;
    };
    EngineStoreTemplateRequest bad_name = good, no_url = good, no_digest = good, no_engine = good, no_version = good;
    bad_name.name = "_hidden";
    no_url.url = "";
    no_digest.sha512 = "";
    no_engine.engine_version = "";
    // The download fields stay good here, so this case gets past the first check and fails on the
    // engine folder, with a message of its own.
    no_version.version = "9.9";
    const Case cases[] = {
        {"an invalid name", bad_name, "engine_store: template '_hidden' has nothing to download"},
        {"no URL", no_url, "engine_store: template 'ok' has nothing to download"},
        {"no digest", no_digest, "engine_store: template 'ok' has nothing to download"},
        {"no engine version", no_engine, "engine_store: template 'ok' has nothing to download"},
        {"the version is not installed", no_version, "engine_store: template ok needs engine 9.9 installed at "},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        // The job is stepped here and not through install(), because its error code has to be read
        // before it is freed.
        EngineStoreJob* job = engine_store_install_template(&c.r);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(store_pump([&] { return engine_store_job_step(job); }), 2u) << c.what;
        EXPECT_EQ(engine_store_job_error(job), 3u) << c.what;
        engine_store_job_free(job);
        EXPECT_TRUE(store_logged(log, c.message)) << c.what << ": " << log.last();
    }
    // One check after the loop covers all five cases: none of them reached the service.
    EXPECT_TRUE(file_requests().empty());
    // The parent folder is missing too, so the refusal came before any folder was made for the
    // template.
    EXPECT_FALSE(store_exists(root.at("1.2/templates")));
}

}  // namespace
