// Headset discovery through the adb program: the polled listing and probes, and the parsers.
// See os_adb.h.
#include <string.h>

#include "lib/memory.h"
#include "lib/utf8.h"
#include "os/os_adb.h"
#include "os/os_pipe.h"
#include "os/os_time.h"

static const char OPENXR_FEATURE[] = "feature:android.software.xr.api.openxr";
// What adb's device shell runs for a probe: a fixed text, never built from outside input.
static const char PROBE_SCRIPT[] = "getprop ro.product.manufacturer; getprop ro.product.model; pm list features";

// ---- Names, kinds and serials ----

const char* os_adb_kind_name(i32 kind) {
    static const char* const NAMES[] = {"flat", "quest", "pico", "androidxr"};
    return kind >= 0 && kind < (i32)QV_ARRAY_COUNT(NAMES) ? NAMES[kind] : "flat";
}

i32 os_adb_kind_from_name(const char* name) {
    for (i32 kind = 1; kind <= OS_ADB_KIND_ANDROIDXR; kind++)
        if (name && cstr_eq(name, os_adb_kind_name(kind))) return kind;
    return OS_ADB_KIND_FLAT;
}

const char* os_adb_state_name(i32 state) {
    static const char* const NAMES[] = {"device", "unauthorized", "offline", "other"};
    return state >= 0 && state < (i32)QV_ARRAY_COUNT(NAMES) ? NAMES[state] : "other";
}

i32 os_adb_headset_kind(const char* manufacturer, i32 has_openxr_feature) {
    const char* m = manufacturer ? manufacturer : "";
    if (cstr_eq(m, "Oculus") || cstr_eq(m, "Meta")) return OS_ADB_KIND_QUEST;
    if (cstr_contains_nocase(m, "pico")) return OS_ADB_KIND_PICO;
    if (has_openxr_feature) return OS_ADB_KIND_ANDROIDXR;
    return OS_ADB_KIND_FLAT;
}

bool os_adb_serial_valid(const char* serial, u32 length) {
    if (!serial || length == 0 || length >= OS_ADB_TEXT_SIZE || serial[0] == '-') return false;
    for (u32 i = 0; i < length; i++) {
        char c = serial[i];
        if (!char_is_alpha(c) && !char_is_digit(c) && !char_in_set(c, "._:-")) return false;
    }
    return true;
}

static i32 state_of(const char* word, u32 length) {
    for (i32 state = OS_ADB_STATE_DEVICE; state < OS_ADB_STATE_OTHER; state++) {
        const char* name = os_adb_state_name(state);
        if (cstr_len(name) == length && memcmp(name, word, length) == 0) return state;
    }
    return OS_ADB_STATE_OTHER;
}

// ---- The listing ----

static bool starts_with(const char* p, u32 length, const char* prefix) {
    u32 n = cstr_len(prefix);
    return length >= n && memcmp(p, prefix, n) == 0;
}

static void trim(const char** p, u32* length) {
    while (*length && char_is_space(**p)) (*p)++, (*length)--;
    while (*length && char_is_space((*p)[*length - 1])) (*length)--;
}

// One word of [*p, end): its start and length; *p moves past it. False when none is left.
static bool next_word(const char** p, const char* end, const char** word, u32* length) {
    const char* s = *p;
    while (s < end && char_is_space(*s)) s++;
    if (s == end) return false;
    const char* e = s;
    while (e < end && !char_is_space(*e)) e++;
    *word = s;
    *length = (u32)(e - s);
    *p = e;
    return true;
}

// Calls take(serial, serial length, state, model or null, model length) for each device line of a
// listing, until take returns false.
template <typename Take>
static void listing_walk(const char* text, u32 length, Take take) {
    LineIterator it;
    line_iter_init(&it, text, length);
    TextLine line;
    while (line_iter_next(&it, &line)) {
        const char* p = line.value;
        u32 n = line.len;
        trim(&p, &n);
        if (n == 0 || p[0] == '*' || starts_with(p, n, "List of devices")) continue;
        const char* end = p + n;
        const char *serial, *state, *word;
        u32 serial_len, state_len, word_len;
        if (!next_word(&p, end, &serial, &serial_len) || !next_word(&p, end, &state, &state_len)) continue;
        if (!os_adb_serial_valid(serial, serial_len)) continue;
        const char* model = nullptr;  // no "model:" word
        u32 model_len = 0;
        while (next_word(&p, end, &word, &word_len))
            if (starts_with(word, word_len, "model:")) model = word + 6, model_len = word_len - 6;
        if (!take(serial, serial_len, state_of(state, state_len), model, model_len)) return;
    }
}

u32 os_adb_parse_devices(const char* text, u32 length, OsAdbDevice* out, u32 capacity, Allocator* allocator) {
    if (!text || !out || !allocator) return 0;
    // The records point into one copy of the text, cut into terminated pieces.
    char* copy = (char*)allocator->alloc(allocator->user, (u64)length + 1, 1, 0);
    if (!copy) return 0;
    memcpy(copy, text, length);
    copy[length] = 0;
    static const char EMPTY[] = "";
    u32 count = 0;
    listing_walk(copy, length, [&](const char* serial, u32 serial_len, i32 state, const char* model, u32 model_len) {
        if (count == capacity) return false;
        // Terminating a word in place only overwrites the blank or line end after it.
        ((char*)serial)[serial_len] = 0;
        if (model) ((char*)model)[model_len] = 0;
        out[count++] = {serial, model ? model : EMPTY, EMPTY, state, OS_ADB_KIND_FLAT, 0};
        return true;
    });
    return count;
}

static void text_copy(char* dst, const char* src, u32 length) {
    cstr_copy_n(dst, OS_ADB_TEXT_SIZE, src, length < OS_ADB_TEXT_SIZE ? length : OS_ADB_TEXT_SIZE - 1);
}

// ---- Picking a device ----

// ASCII case and '_' / '-' are alike.
static char fold(char c) {
    return c == '_' ? '-' : char_to_lower(c);
}

static bool model_contains(const char* model, const char* name) {
    u32 m = cstr_len(model), n = cstr_len(name);
    for (u32 at = 0; at + n <= m; at++) {
        u32 i = 0;
        while (i < n && fold(model[at + i]) == fold(name[i])) i++;
        if (i == n) return true;
    }
    return false;
}

i32 os_adb_pick_device(const OsAdbDevice* devices, u32 count, const char* name, u32* out_index) {
    bool any_name = !name || !name[0];
    u32 ready = 0, first = 0;
    bool unauthorized = false;
    for (u32 i = 0; i < count; i++) {
        const OsAdbDevice* d = &devices[i];
        bool match =
            any_name || cstr_eq(d->serial ? d->serial : "", name) || model_contains(d->model ? d->model : "", name);
        if (!match) continue;
        if (d->state == OS_ADB_STATE_DEVICE) {
            if (ready++ == 0) first = i;
        } else if (d->state == OS_ADB_STATE_UNAUTHORIZED) {
            unauthorized = true;
        }
    }
    if (ready > 1) return OS_ADB_PICK_SEVERAL;
    if (ready == 1) {
        if (out_index) *out_index = first;
        return OS_ADB_PICK_ONE;
    }
    return unauthorized ? OS_ADB_PICK_UNAUTHORIZED : OS_ADB_PICK_NONE;
}

// ---- Discovery ----

bool os_adb_init(OsAdbDiscovery* d, const char* adb_path, Allocator* allocator) {
    if (!d) return false;
    *d = {};
    if (!adb_path || !adb_path[0] || !allocator) return false;
    d->allocator = allocator;
    d->adb_path = cstr_dup_n(allocator, adb_path, cstr_len(adb_path));
    d->output = (char*)allocator->alloc(allocator->user, OS_ADB_OUTPUT_SIZE, 16, 0);
    d->discard = (char*)allocator->alloc(allocator->user, OS_ADB_DISCARD_SIZE, 16, 0);
    if (!d->adb_path || !d->output || !d->discard) {
        os_adb_release(d);
        return false;
    }
    d->output[0] = 0;
    return true;
}

// Starts adb with the arguments as phase; false (idle) when it does not start. The arguments go as
// they stand: a command line would give an adb whose path holds a double quote back as another path.
static bool run(OsAdbDiscovery* d, const char* const* args, u32 count, i32 phase) {
    const char* argv[8];
    d->phase = 0;
    if (count + 2 > QV_ARRAY_COUNT(argv)) return false;
    argv[0] = d->adb_path;
    for (u32 i = 0; i < count; i++) argv[i + 1] = args[i];
    argv[count + 1] = nullptr;
    OsProcessDesc desc = {};
    desc.argv = argv;
    desc.capture = 1;  // standard error shares the output pipe: adb tells of its server there
    d->child = os_process_start_ex(&desc);
    if (!d->child.pid) return false;
    os_process_close_stdin(&d->child);
    d->output_length = 0;
    d->output[0] = 0;
    d->output_ended = 0;
    d->exited = 0;
    d->exit_code = -1;
    d->phase = phase;
    d->start_ns = os_now_ns();
    return true;
}

bool os_adb_list_start(OsAdbDiscovery* d) {
    if (!d || !d->adb_path || d->phase != 0) return false;
    d->daemon_restarted = 0;
    const char* args[] = {"devices", "-l"};
    return run(d, args, 2, 1);
}

void os_adb_cancel(OsAdbDiscovery* d) {
    if (!d) return;
    if (d->child.pid) os_process_kill_tree(&d->child);
    d->phase = 0;
}

void os_adb_release(OsAdbDiscovery* d) {
    if (!d) return;
    os_adb_cancel(d);
    Allocator* a = d->allocator;
    if (a) {
        if (d->adb_path) a->free(a->user, d->adb_path);
        if (d->output) a->free(a->user, d->output);
        if (d->discard) a->free(a->user, d->discard);
    }
    *d = {};
}

// Drains the pipe and looks for the exit. 0 still running, 1 succeeded, 2 failed.
static i32 step_child(OsAdbDiscovery* d) {
    OsHandle out = os_process_stdout(&d->child);
    while (!d->output_ended) {
        u32 ended = 0, n;
        u32 room = OS_ADB_OUTPUT_SIZE - 1 - d->output_length;
        if (room) {
            n = os_pipe_read_ex(out, d->output + d->output_length, room, &ended);
            d->output_length += n;
            d->output[d->output_length] = 0;
        } else {
            // Past what is kept the output is read and dropped, so adb never blocks on a full pipe.
            n = os_pipe_read_ex(out, d->discard, OS_ADB_DISCARD_SIZE, &ended);
        }
        if (ended) d->output_ended = 1;
        if (n == 0) break;
    }
    u64 now = os_now_ns();
    if (!d->exited) {
        i32 code = -1;
        if (!os_process_poll(&d->child, &code)) {
            d->exited = 1;
            d->exit_code = code;
            d->exit_ns = now;
        }
    }
    // Whatever adb started may keep the pipe open after adb itself has ended: a short grace.
    if (d->exited && (d->output_ended || now - d->exit_ns >= (u64)OS_ADB_EXIT_GRACE_MS * 1000000)) {
        os_process_close(&d->child);
        return d->exit_code == 0 ? 1 : 2;
    }
    u64 limit_ms = d->phase == 1 ? OS_ADB_LIST_TIMEOUT_MS : OS_ADB_PROBE_TIMEOUT_MS;
    if (now - d->start_ns >= limit_ms * 1000000) {
        os_process_kill_tree(&d->child);
        return 2;
    }
    return 0;
}

static OsAdbCacheEntry* cache_find(OsAdbDiscovery* d, const char* serial) {
    for (u32 i = 0; i < d->cache_count; i++)
        if (cstr_eq(d->cache[i].serial, serial)) return &d->cache[i];
    return nullptr;
}

// The probe's answer for the device being probed: manufacturer, model, OpenXR feature.
static void take_probe(OsAdbDiscovery* d) {
    OsAdbSlot* dev = &d->devices[d->probe_index];
    LineIterator it;
    line_iter_init(&it, d->output, d->output_length);
    TextLine line;
    u32 index = 0;
    i32 openxr = 0;
    while (line_iter_next(&it, &line)) {
        const char* p = line.value;
        u32 n = line.len;
        trim(&p, &n);
        if (index == 0) {
            text_copy(dev->manufacturer, p, n);
        } else if (index == 1) {
            if (n) text_copy(dev->model, p, n);
        } else if (starts_with(p, n, OPENXR_FEATURE)) {
            u32 f = sizeof OPENXR_FEATURE - 1;
            if (n == f || p[f] == '=') openxr = 1;
        }
        index++;
    }
    dev->kind = os_adb_headset_kind(dev->manufacturer, openxr);
    dev->probed = 1;

    OsAdbCacheEntry* entry = cache_find(d, dev->serial);
    if (!entry && d->cache_count < OS_ADB_CACHE_SIZE) entry = &d->cache[d->cache_count++];
    if (!entry) {
        // Full: reuse the first entry of a device that is no longer attached.
        for (u32 i = 0; i < d->cache_count && !entry; i++) {
            bool attached = false;
            for (u32 j = 0; j < d->device_count; j++)
                attached |= cstr_eq(d->cache[i].serial, d->devices[j].serial) != 0;
            if (!attached) entry = &d->cache[i];
        }
    }
    if (!entry) return;
    cstr_copy(entry->serial, dev->serial, OS_ADB_TEXT_SIZE);
    cstr_copy(entry->model, dev->model, OS_ADB_TEXT_SIZE);
    cstr_copy(entry->manufacturer, dev->manufacturer, OS_ADB_TEXT_SIZE);
    entry->kind = dev->kind;
}

// Starts the probe of the next ready device not in the cache; false when none is left.
static bool probe_next(OsAdbDiscovery* d) {
    for (; d->probe_index < d->device_count; d->probe_index++) {
        OsAdbSlot* dev = &d->devices[d->probe_index];
        if (dev->state != OS_ADB_STATE_DEVICE) continue;
        if (const OsAdbCacheEntry* c = cache_find(d, dev->serial)) {
            cstr_copy(dev->model, c->model, OS_ADB_TEXT_SIZE);
            cstr_copy(dev->manufacturer, c->manufacturer, OS_ADB_TEXT_SIZE);
            dev->kind = c->kind;
            dev->probed = 1;
            continue;
        }
        const char* args[] = {"-s", dev->serial, "shell", PROBE_SCRIPT};
        if (run(d, args, QV_ARRAY_COUNT(args), 2)) return true;
    }
    return false;
}

static char* dup_text(Allocator* a, const char* text) {
    return cstr_dup_n(a, text, cstr_len(text));
}

i32 os_adb_poll(OsAdbDiscovery* d, OsAdbDevice* out, u32 capacity, u32* out_count, Allocator* allocator) {
    if (out_count) *out_count = 0;
    if (!d || d->phase == 0) return OS_ADB_POLL_IDLE;
    i32 r = step_child(d);
    if (r == 0) return OS_ADB_POLL_WORKING;
    if (d->phase == 1) {
        d->phase = 0;
        if (r != 1) return OS_ADB_POLL_IDLE;
        if (!d->daemon_restarted && cstr_contains(d->output, "daemon started")) {
            // The first run only started adb's server; its listing may not be complete yet.
            d->daemon_restarted = 1;
            const char* args[] = {"devices", "-l"};
            return run(d, args, 2, 1) ? OS_ADB_POLL_WORKING : OS_ADB_POLL_IDLE;
        }
        d->device_count = 0;
        listing_walk(d->output, d->output_length,
                     [&](const char* serial, u32 serial_len, i32 state, const char* model, u32 model_len) {
                         if (d->device_count == OS_ADB_MAX_DEVICES) return false;
                         OsAdbSlot* dev = &d->devices[d->device_count++];
                         *dev = {};
                         text_copy(dev->serial, serial, serial_len);
                         if (model) text_copy(dev->model, model, model_len);
                         dev->state = state;
                         return true;
                     });
        d->probe_index = 0;
    } else {
        d->phase = 0;
        if (r == 1) take_probe(d);
        d->probe_index++;
    }
    if (probe_next(d)) return OS_ADB_POLL_WORKING;

    u32 n = d->device_count < capacity ? d->device_count : capacity;
    for (u32 i = 0; i < n && out && allocator; i++) {
        const OsAdbSlot* s = &d->devices[i];
        out[i] = {dup_text(allocator, s->serial),
                  dup_text(allocator, s->model),
                  dup_text(allocator, s->manufacturer),
                  s->state,
                  s->kind,
                  s->probed};
    }
    if (out_count) *out_count = out && allocator ? n : 0;
    return OS_ADB_POLL_DONE;
}
