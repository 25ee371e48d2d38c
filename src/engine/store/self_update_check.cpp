// self_update_check.cpp: the self update's check: the signed release catalog and update policy,
// fetched side by side, and the choice of the newest release for the platform.
#include <string.h>

#include "engine/store/engine_store.h"
#include "engine/store/internal/engine_store_internal.h"
#include "engine/store/self_update.h"
#include "lib/data/reflect.h"
#include "os/os_assert.h"

// Starts both signed fetches and returns without waiting; self_update_check_poll does the
// deciding. The record sits inside the arena it points to, so destroying that arena frees the
// record and everything allocated through its allocator.
SelfUpdateCheck* self_update_check_begin(const SelfUpdateCheckDesc* d) {
    Arena* arena = ARENA_CREATE(QV_MB(16), QV_KB(64));
    if (!arena) return nullptr;
    SelfUpdateCheck* c = (SelfUpdateCheck*)arena_push(arena, sizeof *c, 16, 1);
    if (!c) {
        arena_destroy(arena);
        return nullptr;
    }
    c->arena = arena;
    arena_allocator(&c->allocator, arena);
    Allocator* a = &c->allocator;
    // A type given by the caller wins over the registered one; the assert catches a program that
    // neither passes nor registers them.
    c->catalog_type = d->catalog_type ? d->catalog_type : type_table_get("QvReleasesManifest");
    c->policy_type = d->policy_type ? d->policy_type : type_table_get("QvUpdatePolicy");
    QV_ASSERTF(c->catalog_type && c->policy_type, "self-update: catalog/policy types missing", 0);
    // These texts are read again in later polls, so they are copied into the check's arena. A null
    // component stays null, which the poll reads as "take the first one".
    c->product = es_copy(a, d->product);
    c->platform = es_copy(a, d->platform);
    c->current_version = es_copy(a, d->current_version);
    c->component = d->component ? es_copy(a, d->component) : nullptr;
    c->catalog_fetch =
        engine_store_catalog_fetch(d->catalog_url, ES_PATH(a, "%.sig", d->catalog_url), d->public_key, nullptr);
    c->policy_fetch =
        engine_store_catalog_fetch(d->policy_url, ES_PATH(a, "%.sig", d->policy_url), d->public_key, nullptr);
    c->quiet = d->quiet;
    if (c->quiet) {
        engine_store_catalog_set_quiet(c->catalog_fetch);
        engine_store_catalog_set_quiet(c->policy_fetch);
    }
    return c;
}

// Ends the check: state 2 is final, because the poll returns any non-zero state before doing work.
// Quiet drops only the log line, not the failure.
static u32 su_check_fail(SelfUpdateCheck* c, const char* message, const FmtArgs* args) {
    if (!c->quiet) os_log(OS_LOG_ERROR, "store", message, args, __FILE__, __LINE__);
    c->state = 2;
    return c->state;
}
#define SU_CHECK_FAIL(c, message, ...) su_check_fail((c), (message), FMT_ARGS(__VA_ARGS__))

// Returns 0 until both fetches have ended, then decides in a single call: pick the release, pick
// its component, weigh the versions, store the answer. Later calls return the stored state, so
// nothing is parsed twice.
u32 self_update_check_poll(SelfUpdateCheck* c) {
    if (!c) return 2;
    if (c->state) return c->state;
    if (!c->catalog_fetch || !c->policy_fetch)
        return SU_CHECK_FAIL(c, "self-update: failed to start the catalog/policy fetch", 0);
    // Both fetches are polled before either result is looked at, so a slow catalog does not hold
    // back the policy.
    u32 catalog_state = engine_store_catalog_poll(c->catalog_fetch);
    u32 policy_state = engine_store_catalog_poll(c->policy_fetch);
    // No decision before both have finished.
    if (catalog_state == ENGINE_STORE_FETCH_RUNNING || policy_state == ENGINE_STORE_FETCH_RUNNING) return 0;
    if (catalog_state != ENGINE_STORE_FETCH_DONE)
        return SU_CHECK_FAIL(c, "self-update: release catalog unavailable or unverified", 0);
    // A policy that is not published at all (both answers 404) is no error; any other failure is.
    bool has_policy = policy_state == ENGINE_STORE_FETCH_DONE;
    if (!has_policy && !engine_store_catalog_not_found(c->policy_fetch))
        return SU_CHECK_FAIL(c, "self-update: update policy unavailable or unverified", 0);
    Allocator* a = &c->allocator;
    const QvReleasesManifest* catalog =
        (const QvReleasesManifest*)engine_store_catalog_parse_quiet(c->catalog_fetch, c->catalog_type, a);
    if (!catalog) return SU_CHECK_FAIL(c, "self-update: release catalog failed to parse", 0);
    // Length 0 means no minimum. It stays so when no policy is published, and the required test
    // below is then skipped.
    String minimum = {"", 0};
    if (has_policy) {
        const QvUpdatePolicy* policy =
            (const QvUpdatePolicy*)engine_store_catalog_parse_quiet(c->policy_fetch, c->policy_type, a);
        if (!policy) return SU_CHECK_FAIL(c, "self-update: update policy failed to parse", 0);
        String product = es_blob_string(&policy->product);
        // Both documents verify against the same public key, so a good signature alone does not
        // show that the policy belongs to this product.
        if (!string_eq(product, string_make(c->product, cstr_len(c->product))))
            return SU_CHECK_FAIL(c, "self-update: the policy is for %, not %", product, c->product);
        minimum = es_blob_string(&policy->min_version);
    }

    // The newest release for the platform; of equal versions the first listed stays.
    u32 count = es_blob_count(&catalog->releases, sizeof(QvRelease));
    const QvRelease* releases = (const QvRelease*)es_blob_first(&catalog->releases);
    const QvRelease* chosen = nullptr;
    String platform = string_make(c->platform, cstr_len(c->platform));
    for (u32 i = 0; i < count; i++) {
        if (!string_eq(es_blob_string(&releases[i].platform), platform)) continue;
        // The null test comes first, so the first matching release is taken without a comparison.
        // With 1.2.0, 1.3.0 and 1.3.0 listed for the platform, the second entry is chosen.
        if (!chosen || engine_store_version_compare(es_blob_string(&releases[i].version).value,
                                                    es_blob_string(&chosen->version).value) > 0)
            chosen = &releases[i];
    }
    if (!chosen) return SU_CHECK_FAIL(c, "self-update: no % release in the catalog", c->platform);
    String version = es_blob_string(&chosen->version);
    u32 component_count = es_blob_count(&chosen->components, sizeof(QvReleaseComponent));
    const QvReleaseComponent* components = (const QvReleaseComponent*)es_blob_first(&chosen->components);
    const QvReleaseComponent* component = nullptr;
    // Stops at the first match; without a requested name that is the component at index 0.
    for (u32 i = 0; i < component_count && !component; i++)
        if (!c->component ||
            string_eq(es_blob_string(&components[i].name), string_make(c->component, cstr_len(c->component))))
            component = &components[i];
    if (!component)
        return SU_CHECK_FAIL(c, "self-update: release % has no % component", version,
                             c->component ? c->component : "(any)");

    // A newest release equal to or older than the running version counts as up to date, so the
    // check does not offer a downgrade.
    u32 kind = engine_store_version_compare(version.value, c->current_version) > 0 ? SELF_UPDATE_AVAILABLE
                                                                                   : SELF_UPDATE_UP_TO_DATE;
    // Required needs a running version below the minimum and a release that reaches it. Running
    // 1.0.0 with minimum 1.2.0: newest 1.3.0 gives required, while newest 1.1.0 stays merely
    // available, since no published release could satisfy the policy.
    if (minimum.len && engine_store_version_compare(c->current_version, minimum.value) < 0) {
        if (engine_store_version_compare(version.value, minimum.value) >= 0)
            kind = SELF_UPDATE_REQUIRED;
        else if (!c->quiet)
            QV_LOG_ERROR("store", "self-update: policy min_version % exceeds the newest release % — ignored", minimum,
                         version);
    }
    c->info.kind = kind;
    c->info.version = version;
    c->info.url = es_blob_string(&component->url);
    c->info.sha512 = es_blob_string(&component->sha512);
    c->info.size_bytes = component->size_bytes;
    c->info.min_version = minimum;
    // Set only once info is complete, since self_update_check_result hands info out on state 1
    // alone.
    c->state = 1;
    return 1;
}

// On 0, out is left untouched, so the caller must test the return value before reading it.
i32 self_update_check_result(const SelfUpdateCheck* c, SelfUpdateInfo* out, Allocator* allocator) {
    if (!c || c->state != 1) return 0;
    *out = c->info;
    // The struct assignment copied only the String values, still pointing at the check's texts.
    // These duplicates let the answer outlive self_update_check_destroy.
    out->version = string_dup(c->info.version.value, c->info.version.len, allocator);
    out->url = string_dup(c->info.url.value, c->info.url.len, allocator);
    out->sha512 = string_dup(c->info.sha512.value, c->info.sha512.len, allocator);
    out->min_version = string_dup(c->info.min_version.value, c->info.min_version.len, allocator);
    return 1;
}

// Only marks the check as failed: later polls return 2 without touching the fetches, and an answer
// already reached can no longer be read. The fetches are held until self_update_check_destroy.
void self_update_check_cancel(SelfUpdateCheck* c) {
    if (c) c->state = 2;
}

// The fetches are released first because their pointers are read from the record, which goes away
// with the arena.
void self_update_check_destroy(SelfUpdateCheck* c) {
    if (!c) return;
    engine_store_catalog_free(c->catalog_fetch);
    engine_store_catalog_free(c->policy_fetch);
    arena_destroy(c->arena);
}
