// Tests of the commit that ends each step and of data put in directly: dependency failures, the
// finalize budget, requests made from completion callbacks, asset_set_blob, asset_replace_data and
// the change listeners.
#include <thread>

#include "engine/assets/asset_test_support.h"
#include "support/test_log_capture.h"

namespace {

// The file gone.qva does not exist, while ok.bin loads. The holder waits until both have an
// outcome, which is why its line says 1/2 ready, and it names the failed dependency by its index.
TEST_F(AssetsTest, a_failed_dependency_fails_its_holder_once_nothing_is_pending_with_one_line) {
    write("cooked/a.qva", make_blob({"ok.bin", "gone.qva"}));
    write("assets/ok.bin", "ok");
    make();
    TestLogCapture log;
    Calls calls;
    AssetHandle a = load("a.qva", false, count_call, &calls);
    settle();
    EXPECT_EQ(asset_get_state(sys, a), (u32)ASSET_STATE_FAILED);
    // The completion callback is not run for a failure, so a requester has to look at the state to
    // learn of it.
    EXPECT_EQ(calls.count, 0);
    u32 lines = 0;
    for (const auto& l : log.lines)
        if (l.message ==
            "dependency failed for asset 'cooked/a.qva' (type='<unknown>', 1/2 deps ready): dep[1]='cooked/gone.qva' "
            "(type='<unknown>')")
            lines++;
    EXPECT_EQ(lines, 1u);
}

TEST_F(AssetsTest, the_finalize_budget_spreads_completions_eight_per_step) {
    const int n = 40;
    for (int i = 0; i < n; i++) write("assets/r" + std::to_string(i) + ".bin", "r");
    make();
    AssetBudget budget = {};
    // So small a budget is used up by the first finalize. Each step still completes eight, so
    // loading goes on however low the budget is set.
    budget.finalize_ms = 1e-6f;
    asset_system_set_budget(sys, &budget);
    std::vector<AssetHandle> handles;
    for (int i = 0; i < n; i++) handles.push_back(load(("r" + std::to_string(i) + ".bin").c_str(), true));
    // 40 requests at eight a step take 5 steps. After the first tick 8 are ready and 32 are
    // already finalizing, so the budget holds back the commit and not the reading.
    for (int step = 1; step <= n / 8; step++) {
        asset_system_tick(sys);
        u32 ready = 0, finalizing = 0;
        for (AssetHandle h : handles) {
            ready += asset_is_ready(sys, h);
            finalizing += asset_get_state(sys, h) == ASSET_STATE_FINALIZING;
        }
        EXPECT_EQ(ready, 8u * step) << step;
        EXPECT_EQ(finalizing, n - 8u * step) << step;
        EXPECT_EQ(asset_system_stats(sys).last_completions, 8u);
    }
    EXPECT_GT(asset_system_stats(sys).over_budget_completions, 0u);
}

TEST_F(AssetsTest, a_dependency_cycle_fails_its_entries_with_a_line_each_and_they_go_with_the_last_release) {
    struct Case {
        const char* root;
        std::vector<const char*> cycle;
    };
    std::vector<Case> cases = {
        {"a.qva", {"cooked/a.qva", "cooked/b.qva"}},
        {"s.qva", {"cooked/s.qva"}},
    };
    write("cooked/a.qva", make_blob({"b.qva"}));
    write("cooked/b.qva", make_blob({"a.qva"}));
    write("cooked/s.qva", make_blob({"s.qva"}));
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        TestLogCapture log;
        AssetHandle h = load(c.root);
        settle();
        EXPECT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_FAILED);
        for (const char* path : c.cycle) {
            u32 lines = 0;
            // The comparison with 0 asks for a line that begins with the text, and the result adds
            // 0 or 1 to the count.
            for (const auto& l : log.lines)
                lines += l.tag == "assets" && l.message.find(std::string("dependency cycle for asset '") + path) == 0;
            EXPECT_EQ(lines, 1u) << path;
        }
        // This is the only reference from outside. If a and b still held each other, two entries
        // would stay live, and the next case would start with them in the system.
        asset_release(sys, h);
        EXPECT_EQ(asset_live_count(sys), 0u) << "the cycle no longer holds itself";
    }
}

struct Chain {
    AssetSystem* sys;
    AssetHandle next;
};
// Runs inside the step that completes first.bin. The new handle goes back through the user
// pointer, so the Chain has to live until that step is over.
void request_next(const AssetLoadResult* r) {
    Chain* c = (Chain*)r->user;
    AssetLoadDesc d = {};
    d.path = "next.bin";
    c->next = asset_load_raw(c->sys, &d);
}

TEST_F(AssetsTest, a_request_from_a_completion_callback_loads_in_the_next_step) {
    write("assets/first.bin", "1");
    write("assets/next.bin", "2");
    make();
    Chain chain = {sys, 0};
    AssetLoadDesc d = {};
    d.path = "first.bin";
    d.on_loaded = request_next;
    d.user = &chain;
    asset_load_raw(sys, &d);
    asset_system_tick(sys);
    ASSERT_NE(chain.next, 0u);
    // The commit comes at the end of the step, after its reads, so the new request is still queued
    // here. The second tick reads and completes it.
    EXPECT_EQ(asset_get_state(sys, chain.next), (u32)ASSET_STATE_QUEUED);
    asset_system_tick(sys);
    EXPECT_TRUE(asset_is_ready(sys, chain.next));
}

struct Heard {
    std::vector<std::pair<AssetHandle, u32>> calls;
    u32 version_at_0 = 0;
    AssetSystem* sys = nullptr;
};
// Phase 0 comes before the change and phase 1 after it. The version is read during phase 0 to show
// that it has not risen yet.
void heard_change(AssetSystem* s, AssetHandle h, u32 phase, void* user) {
    Heard* heard = (Heard*)user;
    heard->calls.push_back({h, phase});
    if (phase == 0) heard->version_at_0 = asset_get_version(s, h);
}

// The system takes over the bytes given to asset_set_blob and asset_replace_data and frees them
// itself. They therefore have to come from its own heap, and the tests do not free them.
void* heap_copy(AssetSystem* sys, const std::string& bytes) {
    void* p = asset_heap_alloc(sys, bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    return p;
}

TEST_F(AssetsTest, set_blob_and_replace_data_keep_shared_dependencies_and_tell_the_listeners) {
    write("assets/shared.bin", "shared");
    write("assets/old.bin", "old");
    write("assets/new.bin", "new");
    make();
    // The second listener is registered for another type and must stay silent through the changes
    // to the TestRefBlob entry.
    Heard heard, other;
    asset_add_change_listener(sys, blob_type_hash("TestRefBlob"), heard_change, &heard);
    asset_add_change_listener(sys, blob_type_hash("ModelBlobAsset"), heard_change, &other);

    void* first = heap_copy(sys, make_blob({"shared.bin", "old.bin"}));
    AssetHandle h =
        asset_set_blob(sys, "made.qva", first, (u32)make_blob({"shared.bin", "old.bin"}).size(), "TestRefBlob");
    EXPECT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_WAITING) << "typed data wait for their dependencies";
    EXPECT_STREQ(asset_get_path(sys, h), "cooked/made.qva");
    settle();
    EXPECT_EQ(asset_get_blob(sys, h), first);
    const AssetEntry* e = asset_get_entry(sys, h);
    ASSERT_EQ(e->dep_count, 2u);
    // Both handles are kept now, because the entry's dependency list is exchanged together with
    // its data.
    AssetHandle shared = e->deps[0], old = e->deps[1];
    EXPECT_TRUE(asset_is_ready(sys, shared));

    std::string next_bytes = make_blob({"shared.bin", "new.bin"});
    void* next = heap_copy(sys, next_bytes);
    asset_replace_data(sys, h, next, (u32)next_bytes.size());
    EXPECT_EQ(asset_get_blob(sys, h), first) << "served until the new data's dependency is ready";
    settle();
    EXPECT_EQ(heard.calls, (std::vector<std::pair<AssetHandle, u32>>{{h, 0}, {h, 1}}));
    EXPECT_EQ(heard.version_at_0, 0u) << "phase 0 comes before the change";
    EXPECT_EQ(asset_get_version(sys, h), 1u);
    EXPECT_TRUE(other.calls.empty());
    EXPECT_EQ(asset_get_blob(sys, h), next);
    EXPECT_EQ(asset_get_state(sys, old), 0u) << "a dependency only the old data named is released";
    EXPECT_TRUE(asset_is_ready(sys, shared)) << "one named by both was requested again before the release";
    // The count goes from 1 to 2 when the new data request the file and back to 1 when the old
    // data let go. The opposite order would pass through 0 and free the entry, and the file would
    // have to be read again.
    EXPECT_EQ(asset_get_refs(sys, shared), 1u);

    // A second asset_set_blob of the path replaces and adds a reference.
    void* third = heap_copy(sys, next_bytes);
    // The dependencies are already loaded, so the new data take effect inside the call and the
    // version reaches 2 without a step.
    EXPECT_EQ(asset_set_blob(sys, "made.qva", third, (u32)next_bytes.size(), "TestRefBlob"), h);
    EXPECT_EQ(asset_get_refs(sys, h), 2u);
    EXPECT_EQ(asset_get_version(sys, h), 2u);
    asset_remove_change_listener(sys, heard_change, &heard);
    asset_replace_data(sys, h, heap_copy(sys, next_bytes), (u32)next_bytes.size());
    // Two replacements with two phases each make 4 calls; the one after the removal adds none.
    EXPECT_EQ(heard.calls.size(), 4u);

    // A stale handle: the data are freed and nothing else happens (the leak check watches).
    asset_release(sys, h);
    // The entry had two references, one from each asset_set_blob. This release drops the last, and
    // the entry lets go of its dependencies.
    asset_release(sys, h);
    EXPECT_EQ(asset_get_state(sys, h), 0u);
    asset_replace_data(sys, h, heap_copy(sys, "lost"), 4);
    EXPECT_EQ(asset_get_state(sys, shared), 0u);
}

TEST_F(AssetsTest, data_put_in_never_request_a_dependency_outside_the_asset_folders) {
    write("secret.bin", "secret");
    write("assets/x.bin", "x");
    make();
    // The rows climb out of the folder in different ways: a leading .., a .. behind a folder name,
    // backslashes as separators, and a leading slash.
    const char* escapes[] = {"../secret.bin", "x/../../secret.bin", "a\\..\\..\\secret.bin", "/../secret.bin"};
    for (size_t i = 0; i < std::size(escapes); i++) {
        SCOPED_TRACE(escapes[i]);
        TestLogCapture log;
        std::string bytes = make_blob({"x.bin", escapes[i]});
        std::string name = "put" + std::to_string(i) + ".qva";
        AssetHandle h = asset_set_blob(sys, name.c_str(), heap_copy(sys, bytes), (u32)bytes.size(), "TestRefBlob");
        // One refused path drops the list as a whole. x.bin would be acceptable by itself but is
        // not requested either, which keeps the live count below at 1.
        EXPECT_EQ(asset_get_entry(sys, h)->dep_count, 0u) << "the list is refused whole";
        asset_replace_data(sys, h, heap_copy(sys, bytes), (u32)bytes.size());
        EXPECT_EQ(asset_get_entry(sys, h)->dep_count, 0u);
        settle();
        EXPECT_EQ(asset_live_count(sys), 1u) << "nothing but the entry put in";
        bool logged = false;
        for (const auto& l : log.lines) logged |= l.message.find("unsafe dependency path refused") != std::string::npos;
        EXPECT_TRUE(logged);
        // Needed by the next pass, which again expects a single live entry.
        asset_release(sys, h);
    }
    // A safe list still loads.
    std::string bytes = make_blob({"x.bin"});
    AssetHandle h = asset_set_blob(sys, "safe.qva", heap_copy(sys, bytes), (u32)bytes.size(), "TestRefBlob");
    settle();
    ASSERT_EQ(asset_get_entry(sys, h)->dep_count, 1u);
    EXPECT_TRUE(asset_is_ready(sys, asset_get_entry(sys, h)->deps[0]));
}

TEST_F(AssetsTest, set_blob_on_a_queued_request_makes_it_ready_with_those_data_and_the_read_is_dropped) {
    write("cooked/q.qva", make_blob({}));
    make();
    Calls calls;
    AssetHandle a = load("q.qva", false, count_call, &calls);
    std::string mine = make_blob({});
    void* m = heap_copy(sys, mine);
    // The entry exists already, so its own handle comes back and the call adds a second reference.
    // Data without dependencies are finalized at once, so the callback has run before any step.
    ASSERT_EQ(asset_set_blob(sys, "q.qva", m, (u32)mine.size(), "TestRefBlob"), a);
    EXPECT_EQ(asset_get_blob(sys, a), m);
    EXPECT_EQ(calls.count, 1) << "the waiting request hears the data put in";
    EXPECT_EQ(calls.blob, m);
    settle();
    // By now the steps have run. A read that ends after the data were put in must have its bytes
    // thrown away, and the zero live bytes at the end show that they were freed.
    EXPECT_EQ(asset_get_entry(sys, a)->bytes, m) << "the file read never replaces them";
    EXPECT_EQ(calls.count, 1);
    asset_release(sys, a);
    asset_release(sys, a);
    EXPECT_EQ(asset_live_count(sys), 0u);
    EXPECT_EQ(asset_system_stats(sys).live_bytes, 0u);
}

// Data put in for an entry while the commit's finalize writes into its bytes, as another thread
// may: the finalize stands in for that thread and puts them in itself.
struct PutDuringFinalize {
    AssetHandle target = 0;
    void* put = nullptr;
    std::string bytes;
};
// The finalize is given only its context, so the test hands it the target and the data through a
// global.
PutDuringFinalize g_put_during_finalize;
void* finalize_putting_data_in(AssetFinalizeCtx* ctx) {
    PutDuringFinalize* p = &g_put_during_finalize;
    if (AssetHandle target = p->target) {
        p->target = 0;  // the data put in are finalized too: once
        p->put = heap_copy(ctx->system, p->bytes);
        asset_replace_data(ctx->system, target, p->put, (u32)p->bytes.size());
    }
    // Goes on with the bytes this call was given although they have been replaced by now. They
    // must still be readable here, and the commit has to notice the replacement and drop this
    // result.
    return test_finalize(ctx);
}

TEST_F(AssetsTest, data_put_in_while_the_entry_is_finalized_stay_its_data) {
    write("cooked/p.qva", make_blob({"d.bin"}));
    write("assets/d.bin", "d");
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    sys = asset_system_create(&d);
    asset_type_register(sys, blob_type_hash("TestRefBlob"), finalize_putting_data_in, test_deps);
    // Clears what an earlier run in the same process may have left.
    g_put_during_finalize = {};
    g_put_during_finalize.bytes = make_blob({});
    Calls calls;
    AssetHandle p = load("p.qva", false, count_call, &calls);
    // The handle is known only once load returns. That is early enough, as the finalize runs
    // during settle.
    g_put_during_finalize.target = p;
    settle();
    void* put = g_put_during_finalize.put;
    ASSERT_NE(put, nullptr) << "the finalize ran";
    EXPECT_TRUE(asset_is_ready(sys, p));
    EXPECT_EQ(asset_get_entry(sys, p)->bytes, put);
    EXPECT_EQ(asset_get_blob(sys, p), put) << "the finalize's result of the replaced bytes is dropped";
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.blob, put);
    EXPECT_EQ(asset_system_stats(sys).live_bytes, g_put_during_finalize.bytes.size())
        << "the replaced bytes and the dependency only they named are gone";
    EXPECT_EQ(asset_system_lane_bytes(sys), 0u) << "the bytes read are given back to the file heap";
    asset_release(sys, p);
    EXPECT_EQ(asset_live_count(sys), 0u);
    EXPECT_EQ(asset_system_stats(sys).live_bytes, 0u);
}

// A completion callback that puts new data in for its asset: the callbacks after it are given the
// data in force, not the bytes the replacement freed.
struct CommitReplacingCallback {
    AssetSystem* sys = nullptr;
    std::string bytes;
    void* put = nullptr;
};
// The replacement happens while the entry's callbacks are still being called, so the blob has to
// be looked up again for each one and not once for all of them.
void commit_replace_on_load(const AssetLoadResult* r) {
    auto* c = (CommitReplacingCallback*)r->user;
    c->put = heap_copy(c->sys, c->bytes);
    asset_replace_data(c->sys, r->handle, c->put, (u32)c->bytes.size());
}

TEST_F(AssetsTest, callbacks_after_one_that_replaces_the_data_are_given_the_new_data) {
    write("assets/first.bin", "first bytes");
    make();
    CommitReplacingCallback replacing = {sys, "second", nullptr};
    Calls later;
    AssetHandle h = load("first.bin", true, commit_replace_on_load, &replacing);
    // Joins the same entry before it is ready, so both callbacks wait on it and run in the order
    // of the requests, this one after the replacement.
    ASSERT_EQ(load("first.bin", true, count_call, &later), h);
    settle();
    ASSERT_NE(replacing.put, nullptr);
    EXPECT_EQ(asset_get_blob(sys, h), replacing.put);
    EXPECT_EQ(later.count, 1);
    EXPECT_EQ(later.blob, replacing.put) << "the later callback was given the freed bytes";
    asset_release(sys, h);
    asset_release(sys, h);
    EXPECT_EQ(asset_live_count(sys), 0u);
}

// Data put in from another thread while a completion callback reads the bytes it was given: those
// bytes stay until the callback returns. The callback stands in for the reader: it has the other
// thread replace the data, then takes memory of the same size from the heap, where freed bytes
// would be handed out again, and checks that what it was given is unchanged.
struct CommitThreadReplace {
    AssetSystem* sys = nullptr;
    std::string original, next;
    u32 intact = 0, calls = 0;
};
void commit_read_across_replace(const AssetLoadResult* r) {
    auto* c = (CommitThreadReplace*)r->user;
    c->calls++;
    // The join waits for the replacement while this callback is still running. asset_replace_data
    // must therefore not wait for callbacks to return or need a lock held around them, or neither
    // thread would get on.
    std::thread other([&] { asset_replace_data(c->sys, r->handle, heap_copy(c->sys, c->next), (u32)c->next.size()); });
    other.join();
    // The block has the size of the bytes under test. Had those been freed, the heap would be
    // likely to hand out the same memory, and the fill with 'x' would show in the comparison.
    void* reuse = asset_heap_alloc(c->sys, c->original.size());
    memset(reuse, 'x', c->original.size());
    c->intact = r->size == c->original.size() && memcmp(r->blob, c->original.data(), c->original.size()) == 0;
    asset_heap_free(c->sys, reuse);
}

TEST_F(AssetsTest, bytes_a_callback_reads_outlive_data_put_in_from_another_thread) {
    make();
    struct Case {
        const char* what;
        bool queued;  // the callback waits for the data; else the asset is ready when it is asked for
    } cases[] = {{"called at once", false}, {"called at completion", true}};
    for (const Case& k : cases) {
        CommitThreadReplace c;
        c.sys = sys;
        c.original = std::string(4096, 'o');
        // Same length as the original but other contents, so a copy of the new data over the old
        // bytes would be noticed too.
        c.next = std::string(4096, 'n');
        const char* path = k.queued ? "queued.bin" : "ready.bin";
        AssetHandle h = 0;
        // No file exists and no step is run. The data put in complete the waiting request, and the
        // callback is called from inside asset_replace_data.
        if (k.queued) {
            h = load(path, true, commit_read_across_replace, &c);
            asset_replace_data(sys, h, heap_copy(sys, c.original), (u32)c.original.size());
        } else {
            // Here the data are ready before anyone asks for them, so load calls the callback
            // before it returns.
            h = asset_set_blob(sys, path, heap_copy(sys, c.original), (u32)c.original.size(), nullptr);
            ASSERT_EQ(load(path, false, commit_read_across_replace, &c), h) << k.what;
        }
        EXPECT_EQ(c.calls, 1u) << k.what;
        EXPECT_EQ(c.intact, 1u) << k.what;
        EXPECT_EQ(memcmp(asset_get_blob(sys, h), c.next.data(), c.next.size()), 0) << k.what;
        asset_release(sys, h);
        // The ready case holds two references, from asset_set_blob and from load; the queued case
        // holds only the one from load.
        if (!k.queued) asset_release(sys, h);
        EXPECT_EQ(asset_live_count(sys), 0u) << k.what;
        EXPECT_EQ(asset_system_stats(sys).live_bytes, 0u) << k.what;
    }
}

// Typed data put in go through their type's finalize as read data do, once their dependencies
// are ready: a loaded entry serves its data until then, and keeps them when a dependency of the new
// data fails or the finalize refuses them.
void* commit_refusing_finalize(AssetFinalizeCtx* ctx) {
    // Returning null is the refusal. Deciding by path lets a test pick the outcome with a file
    // name. As the finalize runs once the dependencies are ready, the refusal comes at once or in
    // a later step, depending on whether the file was loaded beforehand.
    for (u32 i = 0; i < ctx->dep_count; i++)
        if (strstr(asset_get_path(ctx->system, ctx->dep_handles[i]), "refused")) return nullptr;
    return test_finalize(ctx);
}

// A system whose TestRefBlob finalize refuses data naming a "refused" path.
AssetSystem* commit_refusing_system() {
    AssetSystemCreateDesc d = {};
    // Leaves the row registered below as the one the system has for its types.
    d.no_builtin_types = 1;
    AssetSystem* sys = asset_system_create(&d);
    asset_type_register(sys, blob_type_hash("TestRefBlob"), commit_refusing_finalize, test_deps);
    return sys;
}

// The handle the first reference of a ready TestRefBlob entry holds.
AssetHandle commit_first_ref(AssetSystem* sys, AssetHandle h) {
    auto* root = (TestRefBlob*)asset_get_blob(sys, h);
    return ((BlobAssetRef*)blob_rel_resolve(&root->refs))[0].handle;
}

// True when no line is expected or a line logged begins with it.
bool commit_logged(const TestLogCapture& log, const char* line) {
    bool logged = !line;
    // Testing the pointer first keeps a null line from reaching find; logged is already true in
    // that case.
    for (const auto& l : log.lines) logged |= line && l.message.find(line) == 0;
    return logged;
}

// Data put in for an entry still being read wait for their dependencies as a new asset's do, and
// a refusal once those loaded is logged the same way.
TEST_F(AssetsTest, data_put_in_while_the_entry_is_read_and_refused_later_are_logged) {
    write("assets/old.bin", "old");
    write("assets/refused_late.bin", "refused_late");
    write("cooked/q.qva", make_blob({"old.bin"}));
    sys = commit_refusing_system();
    AssetLoadDesc d = {};
    d.path = "q.qva";
    // The type is named in the request, since the file has not been read yet and
    // asset_replace_data has no parameter for it.
    d.type_name = "TestRefBlob";
    AssetHandle q = asset_load(sys, &d);
    // The data have to be put in before the entry has any of its own, which is the situation under
    // test.
    ASSERT_NE(asset_get_state(sys, q), (u32)ASSET_STATE_READY);
    TestLogCapture log;
    std::string bytes = make_blob({"refused_late.bin"});
    asset_replace_data(sys, q, heap_copy(sys, bytes), (u32)bytes.size());
    // Nothing was loaded before, so there is nothing to serve meanwhile and the entry waits. When
    // the finalize refuses, it has no older data to fall back on and fails, unlike the loaded
    // entries in the next test.
    EXPECT_EQ(asset_get_state(sys, q), (u32)ASSET_STATE_WAITING);
    settle();
    EXPECT_EQ(asset_get_state(sys, q), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(commit_logged(log, "asset cooked/q.qva: the data put in were refused"));
    asset_release(sys, q);
}

TEST_F(AssetsTest, typed_data_put_in_are_finalized_once_their_dependencies_are_ready) {
    struct Case {
        const char* what;
        const char* ref;
        bool taken;  // else the entry keeps its loaded data
        const char* line;
    } cases[] = {
        {"a dependency already loaded", "ready.bin", true, nullptr},
        {"a dependency still to load", "later.bin", true, nullptr},
        {"a dependency that fails", "gone.bin", false, "dependency failed for asset 'cooked/p2.qva'"},
        {"refused by the finalize", "refused.bin", false, "asset cooked/p3.qva: the data put in were refused"},
    };
    for (const char* f : {"old", "ready", "later", "refused"}) write(std::string("assets/") + f + ".bin", f);
    sys = commit_refusing_system();
    // The handle is dropped but the reference stays, so ready.bin remains loaded through the whole
    // test and is the one entry left at the end.
    load("ready.bin", true);
    for (u32 i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string path = "p" + std::to_string(i) + ".qva";
        write("cooked/" + path, make_blob({"old.bin"}));
        Calls calls;
        AssetHandle p = load(path.c_str(), false, count_call, &calls);
        settle();
        // Kept to tell the loaded data from those put in. After a failure or a refusal this very
        // pointer must still be served.
        void* old = asset_get_blob(sys, p);
        TestLogCapture log;
        std::string bytes = make_blob({c.ref});
        void* put = heap_copy(sys, bytes);
        asset_replace_data(sys, p, put, (u32)bytes.size());
        // Only ready.bin is loaded beforehand, so its row switches to the new data inside the
        // call. The other rows serve the old data until settle.
        bool at_once = strcmp(c.ref, "ready.bin") == 0;
        EXPECT_EQ(asset_get_blob(sys, p), at_once ? put : old) << "the data served meanwhile";
        settle();
        ASSERT_TRUE(asset_is_ready(sys, p));
        EXPECT_EQ(asset_get_blob(sys, p), c.taken ? put : old);
        // The callback answers the load request once, with the data of that time; a later
        // replacement does not call it again.
        EXPECT_EQ(calls.count, 1);
        EXPECT_EQ(calls.blob, old);
        const AssetEntry* e = asset_get_entry(sys, p);
        ASSERT_EQ(e->dep_count, 1u);
        // The dependency list belongs to the data in force. After a refusal it names old.bin
        // again, and the dependency of the refused data has been released.
        EXPECT_STREQ(asset_get_path(sys, e->deps[0]),
                     c.taken ? (std::string("assets/") + c.ref).c_str() : "assets/old.bin");
        EXPECT_EQ(commit_first_ref(sys, p), e->deps[0]) << "the reference names it";
        EXPECT_TRUE(commit_logged(log, c.line)) << (c.line ? c.line : "");
        asset_release(sys, p);
    }
    EXPECT_EQ(asset_live_count(sys), 1u) << "only the dependency loaded first is left";
}

// A new typed asset put in goes through its type's finalize too: ready once its dependencies are
// and the finalize took the data, failed (it has no other data) when one fails or it refuses them.
TEST_F(AssetsTest, typed_data_put_in_as_a_new_asset_are_finalized_once_their_dependencies_are_ready) {
    struct Case {
        const char* what;
        const char* ref;
        bool at_once;  // the dependency is ready when the data are put in
        bool taken;    // else the asset fails
        const char* line;
    } cases[] = {
        {"a dependency already loaded", "ready.bin", true, true, nullptr},
        {"a dependency still to load", "later.bin", false, true, nullptr},
        {"a dependency that fails", "gone.bin", false, false, "dependency failed for asset 'cooked/n2.qva'"},
        {"refused by the finalize", "refused.bin", true, false, "asset cooked/n3.qva: the data put in were refused"},
        {"refused once the dependency loaded", "refused_later.bin", false, false,
         "asset cooked/n4.qva: the data put in were refused"},
    };
    for (const char* f : {"ready", "later", "refused", "refused_later"}) write(std::string("assets/") + f + ".bin", f);
    sys = commit_refusing_system();
    load("ready.bin", true);
    // This file loads like the others; it is the finalize of the data naming it that refuses.
    // Having it ready beforehand makes the refusal happen inside asset_set_blob.
    load("refused.bin", true);
    settle();
    for (u32 i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string path = "n" + std::to_string(i) + ".qva";
        TestLogCapture log;
        std::string bytes = make_blob({c.ref});
        void* put = heap_copy(sys, bytes);
        AssetHandle n = asset_set_blob(sys, path.c_str(), put, (u32)bytes.size(), "TestRefBlob");
        Calls calls;
        // Asks for the same path and takes a second reference whatever state the entry is in by
        // now: ready, failed or waiting.
        AssetHandle again = load(path.c_str(), false, count_call, &calls);
        EXPECT_EQ(again, n);
        // A dependency that is ready decides the outcome inside the call. One still to be read
        // leaves the entry waiting, and that includes gone.bin, whose absence is found only when
        // the read is tried.
        u32 first = c.at_once ? (c.taken ? ASSET_STATE_READY : ASSET_STATE_FAILED) : ASSET_STATE_WAITING;
        EXPECT_EQ(asset_get_state(sys, n), first) << "the state at once";
        settle();
        EXPECT_EQ(asset_get_state(sys, n), (u32)(c.taken ? ASSET_STATE_READY : ASSET_STATE_FAILED));
        // For a ready asset the callback has run during load, for a waiting one it runs during
        // settle, and for a failed one not at all.
        EXPECT_EQ(calls.count, c.taken ? 1 : 0) << "a request made meanwhile hears of it once";
        if (c.taken) {
            EXPECT_EQ(calls.blob, put);
            EXPECT_EQ(asset_get_blob(sys, n), put);
            const AssetEntry* e = asset_get_entry(sys, n);
            ASSERT_EQ(e->dep_count, 1u);
            EXPECT_EQ(commit_first_ref(sys, n), e->deps[0]) << "the reference names it";
        }
        EXPECT_TRUE(commit_logged(log, c.line)) << (c.line ? c.line : "");
        // One release for asset_set_blob and one for load; a failed entry needs both as well.
        asset_release(sys, n);
        asset_release(sys, n);
    }
    EXPECT_EQ(asset_live_count(sys), 2u) << "only the dependencies loaded first are left";
}

TEST_F(AssetsTest, replacing_a_raw_asset_keeps_its_dependency_list) {
    write("assets/raw.bin", "raw");
    make();
    AssetHandle h = load("raw.bin", true);
    settle();
    // The bytes are laid out as a blob that names x.bin. The entry was loaded raw, so they count
    // as plain bytes and x.bin is not requested.
    asset_replace_data(sys, h, heap_copy(sys, make_blob({"x.bin"})), (u32)make_blob({"x.bin"}).size());
    EXPECT_EQ(asset_get_entry(sys, h)->dep_count, 0u) << "raw data are never read for dependencies";
    EXPECT_EQ(asset_live_count(sys), 1u);
}

TEST_F(AssetsTest, a_parent_and_its_dependencies_are_ready_after_one_step_and_share_what_they_share) {
    write("cooked/m1.qva", make_blob({"tex.qva", "one.bin"}));
    write("cooked/m2.qva", make_blob({"tex.qva"}));
    write("cooked/tex.qva", make_blob({}));
    write("assets/one.bin", "1");
    make();
    AssetHandle m1 = load("m1.qva");
    AssetHandle m2 = load("m2.qva");
    // One step has to read both parents, find what they name, read that too and complete the
    // dependencies before the parents.
    asset_system_tick(sys);
    ASSERT_TRUE(asset_is_ready(sys, m1)) << "dependencies are read in the step their parent was read";
    ASSERT_TRUE(asset_is_ready(sys, m2));
    AssetHandle tex = asset_get_entry(sys, m1)->deps[0];
    EXPECT_EQ(asset_get_entry(sys, m2)->deps[0], tex) << "one entry for the shared dependency";
    // Each parent holds one reference. Releasing m1 takes away just its own, so the texture entry
    // stays ready for m2.
    EXPECT_EQ(asset_get_refs(sys, tex), 2u);
    asset_release(sys, m1);
    EXPECT_TRUE(asset_is_ready(sys, tex));
    EXPECT_EQ(asset_get_refs(sys, tex), 1u);
}

TEST_F(AssetsTest, an_entry_released_while_it_waits_frees_its_dependencies_at_once) {
    AssetHandle p = load_waiting_parent();
    ASSERT_EQ(asset_get_state(sys, p), (u32)ASSET_STATE_WAITING);
    // Read while the entry still lives, since the dependency list goes with it.
    AssetHandle dep = asset_get_entry(sys, p)->deps[0];
    asset_release(sys, p);
    EXPECT_EQ(asset_get_state(sys, p), 0u);
    EXPECT_EQ(asset_get_state(sys, dep), 0u);
    // A read may still be under way after the release; its result must not bring either entry
    // back.
    settle();
    EXPECT_EQ(asset_live_count(sys), 0u);
}

}  // namespace
