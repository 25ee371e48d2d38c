// asset_commit.cpp: the commit that ends every step (adoption of what the lanes read, the wait for
// dependencies, finalize and completion within the finalize budget, dependency failures), data
// put in directly (asset_set_blob, asset_replace_data), registered memory, static data and the
// release and change listeners.
#include <string.h>

#include "engine/assets/internal/assets_internal.h"
#include "lib/checksum.h"
#include "lib/data/reflect.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_time.h"

// ---- Completion ----

struct AssetCommit {
    AssetSystem* s;
    u64 t0;
    f32 budget_ms;
    u32 completions;
    u32 over;  // the elapsed time reached the finalize budget
    u32 stopped;
};

// Makes a live entry ready and calls its completion callbacks in the order they were added. The
// entry is pinned by a reference meanwhile, so a release on another lane cannot free what the
// callbacks read; the pin's release frees the entry when it was the last.
// Takes the lock and one reference on a live entry, returned with the lock held; null (and the
// lock released) when the entry is gone.
static AssetEntry* pin_locked(AssetSystem* s, AssetHandle h) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    if (e)
        e->refs++;
    else
        os_mutex_unlock(s->lock);
    return e;
}

static bool make_ready(AssetSystem* s, AssetHandle h) {
    AssetEntry* e = pin_locked(s, h);
    if (!e) return false;
    e->state = ASSET_STATE_READY;
    AssetCallbackNode* nodes = e->callbacks;
    e->callbacks = e->callbacks_tail = nullptr;
    // Each callback is given the data in force when it is called: one before it may have put new
    // data in, which frees the bytes it was given.
    // Data put in from another thread meanwhile leave the bytes a callback reads until it returns.
    for (AssetCallbackNode* n = nodes; n;) {
        AssetLoadResult r = {h, e->blob, e->size, n->user};
        asset_reader_enter_locked(e);
        os_mutex_unlock(s->lock);
        n->callback(&r);
        AssetCallbackNode* next = n->next;
        os_mutex_lock(s->lock);
        asset_reader_leave_locked(s, h);
        asset_sys_free(s, n);
        e = asset_entry_locked(s, h);  // the pin keeps it live; the table may have moved
        n = next;
    }
    os_mutex_unlock(s->lock);
    asset_release(s, h);
    return true;
}

static void complete(AssetCommit* c, AssetHandle h) {
    AssetSystem* s = c->s;
    if (!make_ready(s, h)) return;
    c->completions++;
    if (c->budget_ms > 0) {
        if (c->over) s->over_budget_completions++;
        c->over = os_ns_to_ms(os_ns_elapsed(os_now_ns(), c->t0)) >= c->budget_ms;
        if (c->over && c->completions % 8 == 0) c->stopped = 1;
    }
}

// Calls the type's finalize on `bytes` of a pinned entry (its own, or data put in for it) with
// the dependencies given; the lock is held on entry and released before the call. The result is
// what the finalize made of the bytes: the bytes for a type without one, null when it refused them.
static void* finalize_unlocking(AssetSystem* s, AssetEntry* e, void* bytes, u32 size, const AssetHandle* deps,
                                u32 dep_count) {
    AssetFinalizeCtx ctx = {bytes, size, bytes, e->path, e->id, e->type_hash, nullptr, 0, s, &s->alloc};
    if (dep_count) {
        // A copy: data put in meanwhile replace the entry's list.
        ctx.dep_handles = (AssetHandle*)asset_sys_alloc(s, dep_count * sizeof(AssetHandle), 0);
        memcpy(ctx.dep_handles, deps, dep_count * sizeof(AssetHandle));
        ctx.dep_count = dep_count;
    }
    os_mutex_unlock(s->lock);
    const AssetTypeDesc* row = asset_type_find(s, ctx.type_hash);
    void* blob = row && row->finalize ? row->finalize(&ctx) : ctx.data;
    asset_sys_free(s, ctx.dep_handles);
    return blob;
}

static void log_refused_locked(const AssetEntry* e, bool kept) {
    QV_LOG_ERROR("assets", "asset %: the data put in were refused by their type's finalize; %", e->path,
                 kept ? "the asset keeps its data" : "the asset failed");
}

// Runs the type's finalize on an entry whose dependencies are all ready, then completes it.
static void finalize_with_deps(AssetCommit* c, AssetHandle h) {
    AssetSystem* s = c->s;
    AssetEntry* e = pin_locked(s, h);  // pinned while the callback writes into the bytes
    if (!e) return;
    void* bytes = e->bytes;
    s->finalize_handle = h;
    s->finalize_bytes = e->bytes;
    s->finalize_heap = e->heap;
    s->finalize_replaced = 0;
    void* blob = finalize_unlocking(s, e, e->bytes, e->size, e->deps, e->dep_count);
    os_mutex_lock(s->lock);
    e = asset_entry_locked(s, h);
    bool replaced = s->finalize_replaced;
    s->finalize_handle = 0;
    s->finalize_bytes = nullptr;
    if (replaced) {
        // Data put in while the callback ran made the entry ready with them: these bytes and what
        // the callback made of them are stale.
        asset_heap_free_into(s, s->finalize_heap, bytes);
    } else {
        e->blob = blob;
        if (!blob) e->state = ASSET_STATE_FAILED;
        if (!blob && e->put_in) log_refused_locked(e, false);
        e->put_in = 0;
    }
    os_mutex_unlock(s->lock);
    if (blob && !replaced) complete(c, h);
    asset_release(s, h);
}

static void put_data(AssetSystem* s, AssetHandle h, void* data, u32 size, void* blob, AssetHandle* deps, u32 dep_count,
                     bool wait);

// Data put in that will not become the entry's data: freed, with the references to the
// dependencies requested for them.
static void drop_put_data(AssetSystem* s, void* data, AssetHandle* deps, u32 dep_count) {
    asset_sys_free(s, data);
    for (u32 i = 0; i < dep_count; i++) asset_release(s, deps[i]);
    asset_sys_free(s, deps);
}

// Runs the type's finalize on data put in for a pinned entry, the lock held on entry and released;
// they become its data when the finalize takes them, else they go and its data stay.
static void finalize_put_data(AssetSystem* s, AssetHandle h, AssetEntry* e, void* data, u32 size, AssetHandle* deps,
                              u32 dep_count, bool wait) {
    void* blob = finalize_unlocking(s, e, data, size, deps, dep_count);
    if (blob) {
        put_data(s, h, data, size, blob, deps, dep_count, wait);
        return;
    }
    os_mutex_lock(s->lock);
    log_refused_locked(asset_entry_locked(s, h), true);
    os_mutex_unlock(s->lock);
    drop_put_data(s, data, deps, dep_count);
}

// The data put in for a loaded entry, whose dependencies are now all ready, go to its finalize.
static void finalize_held_data(AssetSystem* s, AssetHandle h) {
    AssetEntry* e = pin_locked(s, h);
    if (!e) return;
    void* data = e->next_bytes;
    AssetHandle* deps = e->next_deps;
    u32 size = e->next_size, dep_count = e->next_dep_count;
    e->next_bytes = nullptr;
    e->next_deps = nullptr;
    e->next_size = e->next_dep_count = 0;
    if (data)
        finalize_put_data(s, h, e, data, size, deps, dep_count, false);
    else
        os_mutex_unlock(s->lock);
    asset_release(s, h);
}

static void type_name_of(u64 hash, const char** out) {
    const TypeDesc* t = hash >> 32 ? nullptr : type_table_get_by_hash((u32)hash);
    *out = t ? t->name : "<unknown>";
}

// Data put in for a loaded entry wait in the waiting list for their dependencies, the entry
// serving its data meanwhile.
static bool held_data_locked(const AssetEntry* e) {
    return e->next_bytes && (e->state == ASSET_STATE_READY || e->state == ASSET_STATE_FAILED);
}

// One scan of the waiting list from its end; true when something was finalized or failed.
static bool scan_waiting(AssetCommit* c) {
    AssetSystem* s = c->s;
    bool progress = false;
    os_mutex_lock(s->lock);
    u32 i = s->waiting_count;
    while (i-- > 0 && !c->stopped) {
        if (i >= s->waiting_count) continue;
        AssetHandle h = s->waiting[i];
        AssetEntry* e = asset_entry_locked(s, h);
        bool held = e && held_data_locked(e);
        if (!e || (!held && e->state != ASSET_STATE_WAITING)) {
            s->waiting[i] = s->waiting[--s->waiting_count];
            continue;
        }
        const AssetHandle* deps = held ? e->next_deps : e->deps;
        u32 dep_count = held ? e->next_dep_count : e->dep_count;
        u32 ready = 0, failed_at = ~0u;
        for (u32 d = 0; d < dep_count; d++) {
            AssetEntry* dep = asset_entry_locked(s, deps[d]);
            if (dep && dep->state == ASSET_STATE_READY)
                ready++;
            else if ((!dep || dep->state == ASSET_STATE_FAILED) && failed_at == ~0u)
                failed_at = d;
        }
        if (!held) e->deps_ready = ready;
        if (failed_at != ~0u) {
            if (s->queued + s->assigned + s->transferring != 0) continue;
            AssetEntry* dep = asset_entry_locked(s, deps[failed_at]);
            const char *type, *dep_type;
            type_name_of(e->type_hash, &type);
            type_name_of(dep ? dep->type_hash : 0, &dep_type);
            if (!dep) dep_type = "<unknown>";
            QV_LOG_ERROR("assets", "dependency failed for asset '%' (type='%', %/% deps ready): dep[%]='%' (type='%')",
                         e->path, type, ready, dep_count, failed_at, dep ? dep->path : "<missing>", dep_type);
            s->waiting[i] = s->waiting[--s->waiting_count];
            progress = true;
            if (!held) {
                e->state = ASSET_STATE_FAILED;
                continue;
            }
            // Data put in for a loaded entry go, and it keeps its data.
            void* data = e->next_bytes;
            AssetHandle* held_deps = e->next_deps;
            e->next_bytes = nullptr;
            e->next_deps = nullptr;
            e->next_size = e->next_dep_count = 0;
            os_mutex_unlock(s->lock);
            drop_put_data(s, data, held_deps, dep_count);
            os_mutex_lock(s->lock);
            continue;
        }
        if (ready < dep_count) continue;
        s->waiting[i] = s->waiting[--s->waiting_count];
        os_mutex_unlock(s->lock);
        if (held)
            finalize_held_data(s, h);
        else
            finalize_with_deps(c, h);
        progress = true;
        os_mutex_lock(s->lock);
    }
    os_mutex_unlock(s->lock);
    return progress;
}

// With nothing queued, read or transferred and a full scan that made no progress, what still
// waits waits on itself or on another waiting entry: a dependency cycle, which no step ends. Such
// entries fail, and their dependency references go (outside the lock) so the cycle's mutual
// references no longer keep them alive after their holders' last release.
static void fail_cycles(AssetSystem* s) {
    os_mutex_lock(s->lock);
    if (s->queued + s->assigned + s->transferring != 0 || s->waiting_count == 0) {
        os_mutex_unlock(s->lock);
        return;
    }
    u32 total = 0;
    for (u32 i = 0; i < s->waiting_count; i++) {
        AssetEntry* e = asset_entry_locked(s, s->waiting[i]);
        if (e && e->state == ASSET_STATE_WAITING) total += e->dep_count;
    }
    AssetHandle* deps = total ? (AssetHandle*)asset_sys_alloc(s, total * sizeof(AssetHandle), 0) : nullptr;
    u32 n = 0, kept = 0;
    for (u32 i = 0; i < s->waiting_count; i++) {
        AssetEntry* e = asset_entry_locked(s, s->waiting[i]);
        // Data put in that wait on the cycle hear of its failure in the next scan.
        if (e && held_data_locked(e)) s->waiting[kept++] = s->waiting[i];
        if (!e || e->state != ASSET_STATE_WAITING) continue;
        const char* type;
        type_name_of(e->type_hash, &type);
        QV_LOG_ERROR("assets", "dependency cycle for asset '%' (type='%', %/% deps ready)", e->path, type,
                     e->deps_ready, e->dep_count);
        e->state = ASSET_STATE_FAILED;
        if (e->dep_count) memcpy(deps + n, e->deps, e->dep_count * sizeof(AssetHandle));
        n += e->dep_count;
        asset_sys_free(s, e->deps);
        e->deps = nullptr;
        e->dep_count = e->deps_ready = 0;
    }
    s->waiting_count = kept;
    os_mutex_unlock(s->lock);
    for (u32 i = 0; i < n; i++) asset_release(s, deps[i]);
    asset_sys_free(s, deps);
}

// Takes one lane result into its entry; called in lane order, results in finishing order.
static void adopt(AssetCommit* c, AssetLaneResult* r) {
    AssetSystem* s = c->s;
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, r->handle);
    bool keep_deps = false;
    if (e && e->memory_owned) e->memory = nullptr;  // the data now are its bytes, or were freed
    // An entry released meanwhile, or given its data directly while they were read, drops the read.
    if (!e || e->state != ASSET_STATE_LOADING) {
        if (!r->copy_needed) asset_heap_free_into(s, r->heap, r->data);
    } else {
        void* data = r->data;
        u8 heap = r->heap;
        if (r->ok && r->copy_needed) {
            void* copy = asset_heap_largest_free(s) >= r->size ? asset_sys_alloc(s, r->size ? r->size : 1, 0) : nullptr;
            if (copy) memcpy(copy, r->data, r->size);
            if (!copy)
                QV_LOG_ERROR("assets",
                             "asset %: % does not fit the asset system heap (AssetSystemCreateDesc.reserve_size)",
                             e->path, fmt_arg_size(r->size));
            data = copy;
            heap = 0;
        }
        if (!r->ok || !data) {
            e->state = ASSET_STATE_FAILED;
            if (!r->copy_needed) asset_heap_free_into(s, r->heap, r->data);
        } else {
            e->bytes = data;
            e->heap = heap;
            e->size = r->size;
            e->type_hash = r->type_hash;
            e->put_in = 0;
            __atomic_add_fetch(&s->total_bytes, (u64)r->size, __ATOMIC_RELAXED);
            __atomic_add_fetch(&s->live_bytes, (u64)r->size, __ATOMIC_RELAXED);
            if (!r->has_deps) {
                e->blob = (u8*)data + ((u8*)r->blob - (u8*)r->data);
                if (c->stopped) {
                    e->state = ASSET_STATE_FINALIZING;
                    asset_list_push(s, &s->finalizing, &s->finalizing_count, &s->finalizing_capacity, r->handle);
                } else {
                    os_mutex_unlock(s->lock);
                    complete(c, r->handle);
                    return;
                }
            } else {
                keep_deps = true;
                e->deps = (AssetHandle*)asset_sys_alloc(s, r->dep_count * sizeof(AssetHandle), 0);
                memcpy(e->deps, r->dep_handles, r->dep_count * sizeof(AssetHandle));
                e->dep_count = r->dep_count;
                u32 ready = 0;
                for (u32 i = 0; i < r->dep_count; i++) {
                    AssetEntry* dep = asset_entry_locked(s, r->dep_handles[i]);
                    ready += dep && dep->state == ASSET_STATE_READY;
                }
                e = asset_entry_locked(s, r->handle);
                e->deps_ready = ready;
                if (ready == r->dep_count && !c->stopped) {
                    os_mutex_unlock(s->lock);
                    finalize_with_deps(c, r->handle);
                    return;
                }
                e->state = ASSET_STATE_WAITING;
                asset_list_push(s, &s->waiting, &s->waiting_count, &s->waiting_capacity, r->handle);
            }
        }
    }
    os_mutex_unlock(s->lock);
    // Dependencies requested for a result nobody kept lose the references taken for it.
    if (!keep_deps && r->has_deps)
        for (u32 i = 0; i < r->dep_count; i++) asset_release(s, r->dep_handles[i]);
}

void asset_commit_task(void* data) {
    AssetSystem* s = ((AssetTaskData*)data)->system;
    AssetCommit c = {};
    c.s = s;
    c.t0 = os_now_ns();
    __atomic_store_n(&s->step_bytes, 0ull, __ATOMIC_RELAXED);
    os_mutex_lock(s->lock);
    c.budget_ms = s->budget.finalize_ms;
    // Entries completion was deferred for, in the order they were deferred.
    u32 n = s->finalizing_count;
    AssetHandle* deferred = n ? (AssetHandle*)asset_sys_alloc(s, n * sizeof(AssetHandle), 0) : nullptr;
    if (n) memcpy(deferred, s->finalizing, n * sizeof(AssetHandle));
    s->finalizing_count = 0;
    os_mutex_unlock(s->lock);
    for (u32 i = 0; i < n; i++) {
        os_mutex_lock(s->lock);
        AssetEntry* e = asset_entry_locked(s, deferred[i]);
        bool live = e && e->state == ASSET_STATE_FINALIZING;
        if (live && c.stopped)
            asset_list_push(s, &s->finalizing, &s->finalizing_count, &s->finalizing_capacity, deferred[i]);
        os_mutex_unlock(s->lock);
        if (live && !c.stopped) complete(&c, deferred[i]);
    }
    asset_sys_free(s, deferred);

    for (u32 row = 0; row < s->lane_count; row++) {
        AssetLane* lane = &s->lanes[row];
        for (u32 i = 0; i < lane->result_count; i++) adopt(&c, &lane->results[i]);
    }
    while (!c.stopped && scan_waiting(&c)) {
    }
    if (!c.stopped) fail_cycles(s);
    for (u32 row = 0; row < s->lane_count; row++) {
        AssetLane* lane = &s->lanes[row];
        lane->results = nullptr;
        lane->result_count = lane->result_capacity = 0;
        arena_reset(lane->arena);
    }
    os_mutex_lock(s->lock);
    s->last_completions = c.completions;
    s->last_commit_ms = (f32)os_ns_to_ms(os_ns_elapsed(os_now_ns(), c.t0));
    os_mutex_unlock(s->lock);
}

// ---- Data put in directly ----

AssetHandle* asset_collect_deps(AssetSystem* s, const void* data, u32 size, u64 type_hash, u32* out_count) {
    *out_count = 0;
    const AssetTypeDesc* row = type_hash ? asset_type_find(s, type_hash) : nullptr;
    if (!row || !row->dependencies) return nullptr;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    AssetDepList list = {};
    row->dependencies(&list, data, size, 0, &scope.allocator);
    // A list of data put in directly with a path that would leave the asset folders is refused
    // whole, as the load step refuses it. Such data may name entries from the folders' top ("/a/b",
    // as a request takes it); a blob read from a file may not.
    for (u32 i = 0; !list.error && i < list.count; i++)
        if (!asset_path_is_safe(list.items[i].path + (list.items[i].path[0] == '/'))) {
            QV_LOG_ERROR("assets", "asset data put in: unsafe dependency path refused: %", list.items[i].path);
            list.error = "unsafe dependency path";
        }
    AssetHandle* handles = nullptr;
    if (!list.error && list.count) {
        handles = (AssetHandle*)asset_sys_alloc(s, list.count * sizeof(AssetHandle), 1);
        for (u32 i = 0; i < list.count; i++) {
            AssetLoadDesc d = {};
            d.path = list.items[i].path;
            handles[i] = list.items[i].raw ? asset_load_raw(s, &d) : asset_load(s, &d);
        }
        *out_count = list.count;
    }
    temp_alloc_scope_end(&scope);
    return handles;
}

static u32 count_ready_locked(AssetSystem* s, const AssetHandle* deps, u32 n) {
    u32 ready = 0;
    for (u32 i = 0; i < n; i++) {
        AssetEntry* d = asset_entry_locked(s, deps[i]);
        ready += d && d->state == ASSET_STATE_READY;
    }
    return ready;
}

AssetHandle asset_set_blob(AssetSystem* s, const char* path, void* data, u32 size, const char* type_name) {
    char* norm = asset_normalize_path(s, path);
    u32 id = fnv1a32_cstr(norm);
    os_mutex_lock(s->lock);
    AssetHandle h = asset_lookup_locked(s, norm, id, 0);
    if (h) asset_entry_locked(s, h)->refs++;
    os_mutex_unlock(s->lock);
    if (h) {
        asset_sys_free(s, norm);
        asset_replace_data(s, h, data, size);
        return h;
    }
    u64 type_hash = type_name ? blob_type_hash(type_name) : 0;
    u32 dep_count = 0;
    AssetHandle* deps = asset_collect_deps(s, data, size, type_hash, &dep_count);
    AssetRequest req = {norm, id, 0, type_hash, 0, path};
    os_mutex_lock(s->lock);
    // A request may have made the entry meanwhile: then it takes these data as a replacement.
    h = asset_lookup_locked(s, norm, id, 0);
    bool exists = h != 0;
    if (exists) {
        asset_entry_locked(s, h)->refs++;
        os_mutex_unlock(s->lock);
        asset_sys_free(s, norm);
        drop_put_data(s, nullptr, deps, dep_count);
        asset_replace_data(s, h, data, size);
        return h;
    }
    h = asset_entry_create_locked(s, &req, 0, nullptr);
    asset_sys_free(s, norm);
    AssetEntry* e = asset_entry_locked(s, h);
    e->heap = 0;
    e->type_hash = type_hash;
    e->deps = deps;
    e->dep_count = dep_count;
    e->deps_ready = count_ready_locked(s, deps, dep_count);
    const AssetTypeDesc* row = type_hash ? asset_type_find(s, type_hash) : nullptr;
    if (!row || !row->finalize || e->deps_ready < dep_count) {
        // Data without a finalize are ready at once; typed data wait for their dependencies as
        // read data do, and the commit finalizes them.
        bool wait = row && row->finalize;
        e->state = wait ? ASSET_STATE_WAITING : ASSET_STATE_READY;
        e->bytes = data;
        e->blob = wait ? nullptr : data;
        e->size = size;
        __atomic_add_fetch(&s->live_bytes, (u64)size, __ATOMIC_RELAXED);
        e->put_in = wait;
        if (wait) asset_list_push(s, &s->waiting, &s->waiting_count, &s->waiting_capacity, h);
        os_mutex_unlock(s->lock);
        return h;
    }
    // Pending while its finalize runs: requests made meanwhile wait for it, and data put in
    // meanwhile win over these.
    e->state = ASSET_STATE_WAITING;
    e->refs++;
    u32 version = e->version;
    void* blob = finalize_unlocking(s, e, data, size, deps, dep_count);
    os_mutex_lock(s->lock);
    e = asset_entry_locked(s, h);
    bool superseded = e->version != version;
    if (!superseded && blob) {
        e->bytes = data;
        e->blob = blob;
        e->size = size;
        __atomic_add_fetch(&s->live_bytes, (u64)size, __ATOMIC_RELAXED);
    } else if (!superseded) {
        log_refused_locked(e, false);
        e->state = ASSET_STATE_FAILED;
    }
    os_mutex_unlock(s->lock);
    if (superseded || !blob) asset_sys_free(s, data);
    if (!superseded && blob) make_ready(s, h);
    asset_release(s, h);
    return h;
}

// Makes `data` (`blob` what the type's finalize made of them) the data of a pinned entry, with the
// dependencies collected from them (a raw entry keeps its list); the change listeners hear it
// before and after. An entry still on its way takes them in place of the read (a read that
// finishes later is dropped): ready now, its callbacks called as a completion calls them, or,
// with `wait`, waiting for those dependencies as a read that named them would.
static void put_data(AssetSystem* s, AssetHandle h, void* data, u32 size, void* blob, AssetHandle* deps, u32 dep_count,
                     bool wait) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    u64 type_hash = e->type_hash;
    u32 raw = e->raw;
    os_mutex_unlock(s->lock);
    asset_notify_change(s, type_hash, h, 0);
    AssetHandle* old_deps = nullptr;
    u32 old_count = 0;
    os_mutex_lock(s->lock);
    e = asset_entry_locked(s, h);
    if (e->bytes != data) {
        if (h == s->finalize_handle && e->bytes == s->finalize_bytes) {
            s->finalize_replaced = 1;  // the commit's finalize still writes into them and frees them
        } else if (e->readers && e->bytes) {
            auto* r = (AssetRetiredBytes*)asset_sys_alloc(s, sizeof(AssetRetiredBytes), 0);
            *r = {h, e->bytes, e->heap, s->retired};
            s->retired = r;
        } else {
            asset_heap_free_into(s, e->heap, e->bytes);
        }
        e->heap = 0;
    }
    __atomic_sub_fetch(&s->live_bytes, (u64)e->size, __ATOMIC_RELAXED);
    __atomic_add_fetch(&s->live_bytes, (u64)size, __ATOMIC_RELAXED);
    e->version++;
    s->changes++;
    e->bytes = data;
    e->blob = blob;
    e->size = size;
    bool pending = e->state != ASSET_STATE_READY && e->state != ASSET_STATE_FAILED;
    if (e->state == ASSET_STATE_LOADING && e->memory_owned) e->memory = nullptr;  // the read slot's now
    if (e->state == ASSET_STATE_QUEUED) s->queued--;
    if (!raw) {
        old_deps = e->deps;
        old_count = e->dep_count;
        e->deps = deps;
        e->dep_count = dep_count;
        e->deps_ready = count_ready_locked(s, deps, dep_count);
    }
    if (pending && wait) {
        e->state = ASSET_STATE_WAITING;
        e->put_in = 1;
        asset_list_push(s, &s->waiting, &s->waiting_count, &s->waiting_capacity, h);
    } else if (pending) {
        e->state = ASSET_STATE_READY;
    }
    os_mutex_unlock(s->lock);
    asset_notify_change(s, type_hash, h, 1);
    if (pending && !wait) make_ready(s, h);
    for (u32 i = 0; i < old_count; i++) asset_release(s, old_deps[i]);
    asset_sys_free(s, old_deps);
}

void asset_replace_data(AssetSystem* s, AssetHandle h, void* data, u32 size) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    u64 type_hash = e ? e->type_hash : 0;
    u32 raw = e ? e->raw : 0;
    if (e) e->refs++;  // pinned until the data are in or dropped
    os_mutex_unlock(s->lock);
    if (!e) {
        asset_sys_free(s, data);
        return;
    }
    u32 dep_count = 0;
    AssetHandle* deps = raw ? nullptr : asset_collect_deps(s, data, size, type_hash, &dep_count);
    const AssetTypeDesc* row = raw ? nullptr : asset_type_find(s, type_hash);
    if (!row || !row->finalize) {
        put_data(s, h, data, size, data, deps, dep_count, false);
        asset_release(s, h);
        return;
    }
    // Typed data go through their type's finalize once their dependencies are ready, as read data
    // do. Data put in before for a loaded entry and still waiting for theirs give way to these.
    os_mutex_lock(s->lock);
    e = asset_entry_locked(s, h);
    void* superseded = e->next_bytes;
    AssetHandle* superseded_deps = e->next_deps;
    u32 superseded_count = e->next_dep_count;
    e->next_bytes = nullptr;
    e->next_deps = nullptr;
    e->next_size = e->next_dep_count = 0;
    bool loaded = e->state == ASSET_STATE_READY || e->state == ASSET_STATE_FAILED;
    if (count_ready_locked(s, deps, dep_count) == dep_count) {
        finalize_put_data(s, h, e, data, size, deps, dep_count, false);
    } else if (loaded) {
        // The entry serves its data until the commit finalizes these.
        e->next_bytes = data;
        e->next_size = size;
        e->next_deps = deps;
        e->next_dep_count = dep_count;
        asset_list_push(s, &s->waiting, &s->waiting_count, &s->waiting_capacity, h);
        os_mutex_unlock(s->lock);
    } else {
        os_mutex_unlock(s->lock);
        put_data(s, h, data, size, data, deps, dep_count, true);
    }
    if (superseded) drop_put_data(s, superseded, superseded_deps, superseded_count);
    asset_release(s, h);
}

// ---- Memory the system takes over, static data ----

void* asset_heap_alloc(AssetSystem* s, u64 size) {
    os_mutex_lock(s->heap_lock.mutex);
    void* p = tlsf_max_alloc(s->heap) >= size ? tlsf_alloc(s->heap, size, 16, 0) : nullptr;
    os_mutex_unlock(s->heap_lock.mutex);
    return p;
}

u64 asset_heap_largest_free(AssetSystem* s) {
    os_mutex_lock(s->heap_lock.mutex);
    u64 n = tlsf_max_alloc(s->heap);
    os_mutex_unlock(s->heap_lock.mutex);
    return n;
}

void asset_heap_free(AssetSystem* s, void* p) {
    asset_sys_free(s, p);
}

u32 asset_register_memory(AssetSystem* s, const char* path, void* data, u32 size) {
    char* norm = asset_normalize_path(s, path);
    u32 id = fnv1a32_cstr(norm);
    os_mutex_lock(s->lock);
    bool taken = asset_lookup_locked(s, norm, id, 0) || asset_lookup_locked(s, norm, id, 1);
    for (u32 i = 0; i < s->memory_count && !taken; i++)
        taken = s->memories[i].id == id && strcmp(s->memories[i].path, norm) == 0;
    if (!taken) {
        if (s->memory_count + 1 > s->memory_capacity)
            s->memories = (AssetMemoryRow*)array_grow(s->memories, &s->memory_capacity, s->memory_count + 1,
                                                      sizeof(AssetMemoryRow), 0, &s->alloc, 0);
        s->memories[s->memory_count++] = {id, norm, data, size};
    }
    os_mutex_unlock(s->lock);
    if (!taken) return 1;
    QV_LOG_ERROR("assets", "asset_register_memory: % is already registered or loaded", norm);
    asset_sys_free(s, norm);
    asset_sys_free(s, data);
    return 0;
}

u32 asset_unregister_memory(AssetSystem* s, const char* path) {
    char* norm = asset_normalize_path(s, path);
    u32 id = fnv1a32_cstr(norm);
    AssetMemoryRow row = {};
    os_mutex_lock(s->lock);
    for (u32 i = 0; i < s->memory_count; i++)
        if (s->memories[i].id == id && strcmp(s->memories[i].path, norm) == 0) {
            row = s->memories[i];
            s->memories[i] = s->memories[--s->memory_count];
            break;
        }
    os_mutex_unlock(s->lock);
    asset_sys_free(s, norm);
    if (!row.path) return 0;
    asset_sys_free(s, row.path);
    asset_sys_free(s, row.data);
    return 1;
}

static void add_static(AssetSystem* s, const char* path, const void* data, u32 size, u32 compressed) {
    char* copy = asset_sys_strdup(s, path);
    os_mutex_lock(s->lock);
    if (s->static_count + 1 > s->static_capacity)
        s->statics = (AssetStaticRow*)array_grow(s->statics, &s->static_capacity, s->static_count + 1,
                                                 sizeof(AssetStaticRow), 0, &s->alloc, 0);
    s->statics[s->static_count++] = {fnv1a32_cstr(copy), data, size, compressed, copy};
    os_mutex_unlock(s->lock);
}

void asset_register_static(AssetSystem* s, const char* path, const void* data, u32 size) {
    add_static(s, path, data, size, 0);
}

void asset_register_static_compressed(AssetSystem* s, const char* path, const void* data, u32 size) {
    add_static(s, path, data, size, 1);
}

const AssetStaticRow* asset_find_static(AssetSystem* s, u32 id) {
    for (u32 i = 0; i < s->static_count; i++)
        if (s->statics[i].id == id) return &s->statics[i];
    return nullptr;
}

// ---- Listeners ----

static void listener_add(AssetSystem* s, AssetListener** rows, u32* count, u32* capacity, u64 type_hash, void* fn,
                         void* user) {
    if (*count + 1 > *capacity)
        *rows = (AssetListener*)array_grow(*rows, capacity, *count + 1, sizeof(AssetListener), 0, &s->alloc, 0);
    (*rows)[(*count)++] = {type_hash, fn, user};
}

void asset_add_release_listener(AssetSystem* s, u64 type_hash, AssetReleaseFn* callback, void* user) {
    listener_add(s, &s->release_listeners, &s->release_count, &s->release_capacity, type_hash, (void*)callback, user);
}

void asset_remove_release_listeners(AssetSystem* s, void* user) {
    u32 kept = 0;
    for (u32 i = 0; i < s->release_count; i++)
        if (s->release_listeners[i].user != user) s->release_listeners[kept++] = s->release_listeners[i];
    s->release_count = kept;
}

void asset_system_add_unloader(AssetSystem* s, u64 type_hash, AssetUnloadFn* callback, void* user) {
    listener_add(s, &s->unloaders, &s->unloader_count, &s->unloader_capacity, type_hash, (void*)callback, user);
}

void asset_system_remove_unloaders(AssetSystem* s, void* user) {
    // The last entry moves into each hole: the order of unloaders carries no meaning.
    for (u32 i = 0; i < s->unloader_count;) {
        if (s->unloaders[i].user == user) {
            s->unloaders[i] = s->unloaders[--s->unloader_count];
        } else {
            i++;
        }
    }
}

void asset_add_change_listener(AssetSystem* s, u64 type_hash, AssetChangeFn* callback, void* user) {
    listener_add(s, &s->change_listeners, &s->change_count, &s->change_capacity, type_hash, (void*)callback, user);
}

void asset_remove_change_listener(AssetSystem* s, AssetChangeFn* callback, void* user) {
    u32 kept = 0;
    for (u32 i = 0; i < s->change_count; i++)
        if (s->change_listeners[i].callback != (void*)callback || s->change_listeners[i].user != user)
            s->change_listeners[kept++] = s->change_listeners[i];
    s->change_count = kept;
}

void asset_notify_change(AssetSystem* s, u64 type_hash, AssetHandle h, u32 phase) {
    for (u32 i = 0; i < s->change_count; i++)
        if (s->change_listeners[i].type_hash == type_hash)
            ((AssetChangeFn*)s->change_listeners[i].callback)(s, h, phase, s->change_listeners[i].user);
}
