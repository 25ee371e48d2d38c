// The build manifest, its reading from the download site, and the file check over lanes.
#include "launcher/la_patch.h"

#include <string.h>

#include "engine/netcode/netcode_hex.h"
#include "lib/crypto/crypto_util.h"
#include "lib/data/json_parser.h"
#include "lib/data/json_serializer.h"
#include "lib/fmt.h"
#include "lib/lane_range.h"
#include "lib/thread_context.h"
#include "os/os_beneath.h"
#include "os/os_file.h"
#include "os/os_http.h"

static const char* const FILE_LIST_MESSAGE = "The build's file list could not be read: this launcher may be too old.";
static const char* const FILE_LIST_LARGE = "The build's file list is too large for this launcher.";
// The most text a file list may have (some 270,000 files). The build arena holds the installed
// record and the served list at once, each at most about 4.8 times its text (the text, its
// terminated copy, the strings read out of it, the canonical paths, the entries and their index):
// 2 x 4.8 x 24 MiB stays inside its 256 MiB.
#define MANIFEST_TEXT_MAX QV_MB(24)

// ---- Manifest ----

u32 manifest_path_ok(const char* path) {
    if (!path || !path[0] || path[0] == '/') return 0;
    u32 name = 0;
    u32 len = 0;
    for (const char* p = path; *p; p++, len++) {
        u8 c = (u8)*p;
        if (c == ':' || c == '\\' || (p[0] == '.' && p[1] == '.') || c < 0x20 || c == 0x7F) return 0;
        name = c == '/' ? 0 : name + 1;
        if (name > 255 || len >= MANIFEST_PATH_MAX) return 0;
    }
    char canonical[MANIFEST_PATH_MAX];
    if (!manifest_path_canonical(path, canonical, sizeof canonical)) return 0;
    // The game folder's own record of its build is not a file of the build, nor is the name the
    // record is written through before it takes its place; nor a folder of either name, which
    // would stand there for good and fail the record's every later write.
    char* slash = strchr(canonical, '/');
    if (slash) *slash = 0;
    return !cstr_eq(canonical, "manifest.json") && !cstr_eq(canonical, "manifest.json.tmp");
}

u32 manifest_path_canonical(const char* path, char* out, u32 capacity) {
    u32 n = 0;
    const char* p = path;
    while (*p) {
        const char* end = strchr(p, '/');
        u32 len = end ? (u32)(end - p) : cstr_len(p);
        if (len && !(len == 1 && p[0] == '.')) {
            if (n + (n ? 1 : 0) + len + 1 > capacity) return 0;
            if (n) out[n++] = '/';
            memcpy(out + n, p, len);
            n += len;
        }
        if (!end) break;
        if (!end[1]) return 0;  // a trailing '/' names a folder, not a file
        p = end + 1;
    }
    if (!n) return 0;
    out[n] = 0;
    return n;
}

static const u64 PATH_HASH_START = 1469598103934665603ull;

static u64 path_hash_byte(u64 h, u8 c) {
    return (h ^ c) * 1099511628211ull;
}

static u64 path_hash(const char* s) {
    u64 h = PATH_HASH_START;
    for (; *s; s++) h = path_hash_byte(h, (u8)*s);
    return h;
}

// The index of a list's paths, from the allocator; false when the list names a path twice or the
// table cannot be made.
static bool manifest_index_make(ManifestIndex* index, const ManifestEntry* entries, u32 count, Allocator* allocator) {
    *index = {};
    if (!count) return true;
    u32 cap = 16;
    while (cap < count * 2) cap *= 2;
    u32* slots = (u32*)allocator->alloc(allocator->user, (u64)cap * 4, 16, 1);
    if (!slots) return false;
    for (u32 i = 0; i < count; i++) {
        u32 at = (u32)path_hash(entries[i].path) & (cap - 1);
        while (slots[at]) {
            if (cstr_eq(entries[slots[at] - 1].path, entries[i].path)) return false;
            at = (at + 1) & (cap - 1);
        }
        slots[at] = i + 1;
    }
    index->slots = slots;
    index->mask = cap - 1;
    return true;
}

// The entry whose path is the first `len` bytes of path, which hash to `hash`; null when none is.
static ManifestEntry* index_find_n(const ManifestIndex* index, ManifestEntry* entries, const char* path, u32 len,
                                   u64 hash) {
    if (!index->slots) return nullptr;
    for (u32 at = (u32)hash & index->mask; index->slots[at]; at = (at + 1) & index->mask) {
        ManifestEntry* e = &entries[index->slots[at] - 1];
        if (strncmp(e->path, path, len) == 0 && !e->path[len]) return e;
    }
    return nullptr;
}

ManifestEntry* manifest_index_find(const ManifestIndex* index, ManifestEntry* entries, const char* path) {
    return index_find_n(index, entries, path, cstr_len(path), path_hash(path));
}

// True when a listed file stands where another listed path needs a folder ("a" and "a/b"): no
// install can put both in place. The hash of each folder on a path is the hash of its bytes so
// far, so the folders are looked up in one walk over the path.
static bool manifest_file_in_the_way(const ManifestIndex* index, ManifestEntry* entries, u32 count) {
    for (u32 i = 0; i < count; i++) {
        const char* path = entries[i].path;
        u64 h = PATH_HASH_START;
        for (u32 n = 0; path[n]; n++) {
            if (path[n] == '/' && index_find_n(index, entries, path, n, h)) return true;
            h = path_hash_byte(h, (u8)path[n]);
        }
    }
    return false;
}

static void skip_comma(JsonReader* r) {
    json_reader_skip_ws(r);
    if (json_reader_peek(r) == ',') json_reader_next_char(r);
}

// One object of the files array into *e; false when it breaks a rule.
static bool read_file_entry(JsonReader* r, ManifestEntry* e, Allocator* allocator) {
    if (!json_reader_expect_object(r)) return false;
    char* path = nullptr;
    char* sha = nullptr;
    while (!json_reader_at_end(r) && json_reader_peek(r) != '}') {
        char* key = json_reader_string(r);
        if (!key || !json_reader_expect_colon(r)) return false;
        json_reader_skip_ws(r);
        if (cstr_eq(key, "path")) {
            if (!(path = json_reader_string(r))) return false;
        } else if (cstr_eq(key, "sha256")) {
            if (!(sha = json_reader_string(r))) return false;
        } else if (cstr_eq(key, "bytes")) {
            i32 c = json_reader_peek(r);
            if (c == '-' || (c >= '0' && c <= '9')) {
                // A size a double cannot hold exactly, or a negative one, is no size.
                f64 v = json_reader_number(r);
                if (!(v >= 0 && v <= 9007199254740992.0)) return false;
                e->size = (u64)v;
            } else {
                json_reader_skip_value(r);
                e->size = 0;
            }
        } else {
            json_reader_skip_value(r);
        }
        skip_comma(r);
    }
    if (!json_reader_expect_object_end(r)) return false;
    if (!path || !manifest_path_ok(path) || !sha || !netcode_hex_decode_exact(sha, e->sha256, 32)) return false;
    char canonical[MANIFEST_PATH_MAX];
    u32 n = manifest_path_canonical(path, canonical, sizeof canonical);
    e->path = cstr_dup_n(allocator, canonical, n);
    e->file_state = FILE_STATE_UNCHECKED;
    return e->path != nullptr;
}

int manifest_parse(const char* text, u32 length, Allocator* allocator, ManifestEntry** entries, u32* count, char* exe,
                   char* version, ManifestIndex* index) {
    u32 capacity = length / 90 + 1;
    ManifestEntry* list =
        (ManifestEntry*)allocator->alloc(allocator->user, (u64)capacity * sizeof(ManifestEntry), 16, 1);
    if (!list) return 0;
    JsonReader r;
    json_reader_init(&r, text, allocator);
    if (!json_reader_expect_object(&r)) return 0;
    u32 n = 0;
    while (!json_reader_at_end(&r) && json_reader_peek(&r) != '}') {
        char* key = json_reader_string(&r);
        if (!key || !json_reader_expect_colon(&r)) return 0;
        json_reader_skip_ws(&r);
        if (cstr_eq(key, "files") && json_reader_peek(&r) == '[') {
            json_reader_next_char(&r);
            while (!json_reader_at_end(&r) && json_reader_peek(&r) != ']') {
                if (n >= capacity || !read_file_entry(&r, &list[n], allocator)) return 0;
                n++;
                skip_comma(&r);
            }
            if (!json_reader_expect(&r, ']')) return 0;
        } else if (cstr_eq(key, "exe") && exe) {
            char* v = json_reader_string(&r);
            if (!v || !manifest_path_ok(v) || cstr_len(v) > 127) return 0;
            if (!manifest_path_canonical(v, exe, 128)) return 0;
        } else if (cstr_eq(key, "version") && version) {
            char* v = json_reader_string(&r);
            if (!v) return 0;
            cstr_copy(version, v, 128);
        } else {
            json_reader_skip_value(&r);
        }
        skip_comma(&r);
    }
    ManifestIndex unique;
    if (!manifest_index_make(&unique, list, n, allocator)) return 0;
    if (index) *index = unique;
    *entries = list;
    *count = n;
    return n > 0;
}

// ---- Reading a build ----

void launcher_read_build(LauncherState* ls) {
    launcher_cancel_transfers(ls);
    launcher_clear_downloads(ls);
    arena_reset(ls->build_arena);
    ls->entries = nullptr;
    ls->entry_count = 0;
    ls->installed_entries = nullptr;
    ls->installed_count = 0;
    ls->entry_index = {};
    ls->installed_index = {};
    ls->install_begun = 0;
    ls->removed_count = 0;
    ls->manifest_text = nullptr;
    ls->manifest_size = 0;
    ls->checked_count = 0;
    ls->next_download = 0;
    ls->up_to_date_count = 0;
    ls->fetched_count = 0;
    ls->fetched_bytes = 0;
    ls->bytes_to_fetch = 0;
    ls->verified_bytes = 0;
    ls->link_renewals = 0;
    ls->link_lapsed = 0;
    ls->exe_name[0] = 0;
    ls->installed_version[0] = 0;
    for (HashSlot& slot : ls->hash_slots) slot.active = 0;
    Allocator* b = &ls->build_alloc;
    const char* record = launcher_game_path(ls, "manifest.json", b);
    // A record larger than any list this launcher takes is not read: as one it cannot parse.
    u32 fits = os_file_size(record) <= MANIFEST_TEXT_MAX;
    OsFileData installed = fits ? os_read_file(record, b) : OsFileData{};
    if (!fits || (installed.ok && installed.size > 0)) {
        char* text = fits ? cstr_dup_n(b, (const char*)installed.data, installed.size) : nullptr;
        TempScope unread = temp_scope_begin(ls->build_arena);
        u32 read = text && manifest_parse(text, installed.size, b, &ls->installed_entries, &ls->installed_count,
                                          nullptr, ls->installed_version, &ls->installed_index);
        if (text && !read) {
            // The record is a served list as it came, and a served list is taken whatever its
            // version holds: one whose version is no text still lists the installed files.
            temp_scope_end(unread);
            ls->installed_version[0] = 0;
            read = manifest_parse(text, installed.size, b, &ls->installed_entries, &ls->installed_count, nullptr,
                                  nullptr, &ls->installed_index);
        }
        if (!read) {
            launcher_log(ls,
                         string_dup_cstr("the installed file list is unreadable: every file on this PC is checked by "
                                         "its hash",
                                         b));
            ls->installed_entries = nullptr;
            ls->installed_count = 0;
            ls->installed_index = {};
            ls->installed_version[0] = 0;
        }
    }
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    const char* url = string_fmt(&t.allocator, "%/builds/%/manifest.json?%",
                                 FMT_ARGS((const char*)ls->download_address, (const char*)ls->build_version,
                                          (const char*)ls->access_query))
                          .value;
    ls->manifest_request = os_http_get(url);
    ls->state = LAUNCHER_READ_BUILD;
    launcher_set_status(ls, string_fmt(&t.allocator, "Reading build %", FMT_ARGS((const char*)ls->build_version)));
    temp_alloc_scope_end(&t);
    if (!ls->manifest_request) launcher_stop(ls, String{"The download site could not be reached.", 39});
}

void launcher_poll_manifest(LauncherState* ls) {
    OsHttpRequest* req = ls->manifest_request;
    if (!req) return;
    u32 st = os_http_poll(req);
    if (st == OS_HTTP_RUNNING) return;
    i32 status = st == OS_HTTP_DONE ? os_http_status(req) : -1;
    const char* cause = launcher_http_cause(status, os_http_error(req), os_http_detail(req));
    OsFileData body = {};
    u32 too_large = status == 200 && os_http_body_size(req) > (i64)MANIFEST_TEXT_MAX;
    u32 taken = status == 200 && !too_large && os_http_take_body(req, &body, &ls->build_alloc);
    if (!taken) os_http_release(req);
    ls->manifest_request = nullptr;
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    if (too_large) {
        launcher_stop(ls, String{FILE_LIST_LARGE, cstr_len(FILE_LIST_LARGE)});
    } else if (status == 404) {
        launcher_stop(
            ls, string_fmt(&t.allocator, "The server's build (%) was not published for this system. Ask the host.",
                           FMT_ARGS((const char*)ls->build_version)));
    } else if (taken) {
        ls->manifest_text = cstr_dup_n(&ls->build_alloc, (const char*)body.data, body.size);
        ls->manifest_size = body.size;
        u32 ok =
            ls->manifest_text && manifest_parse(ls->manifest_text, ls->manifest_size, &ls->build_alloc, &ls->entries,
                                                &ls->entry_count, ls->exe_name, nullptr, &ls->entry_index);
        // The program the launcher starts must be one of the checked files of the build.
        ok = ok && ls->exe_name[0] && manifest_index_find(&ls->entry_index, ls->entries, ls->exe_name);
        // Refused before anything is fetched: the install would begin, removing the files the
        // installed build drops, and then fail on the second of the two. The game folder's own
        // record may list both while a file and a folder trade places, so its reading keeps them.
        ok = ok && !manifest_file_in_the_way(&ls->entry_index, ls->entries, ls->entry_count);
        if (ok) {
            ls->state = LAUNCHER_CHECK_FILES;
            launcher_set_status(ls, String{"Checking the files on this PC", 29});
        } else {
            launcher_stop(ls, String{FILE_LIST_MESSAGE, cstr_len(FILE_LIST_MESSAGE)});
        }
    } else {
        launcher_stop(ls, string_fmt(&t.allocator, "The build could not be read from the download site (http %).%%",
                                     FMT_ARGS(status, cause[0] ? " " : "", cause)));
    }
    temp_alloc_scope_end(&t);
}

// ---- File check ----

// The hash the game folder's record gives a file whose bytes it cannot vouch for (see
// record_install_begun).
static const u8 RECORD_NO_HASH[32] = {};

static OsHandle slot_open(LauncherState* ls, const HashSlot* s) {
    if (!s->root_len) return os_file_open_read(s->file_path);
    return os_beneath_open_read(ls->game_dir, s->file_path + s->root_len + 1);
}

// One frame's share of up to two slots (b may be null): 4 MiB each at most, read a piece at a time
// from the file opened once, the piece small enough that it is still in the core's cache when it
// is hashed. Two slots' pieces are hashed together, which costs a core little more than one.
static void hash_slots_frame(LauncherState* ls, HashSlot* a, HashSlot* b) {
    HashSlot* pair[2] = {a, b};
    OsHandle file[2] = {};
    u64 stop[2] = {};
    for (u32 k = 0; k < 2; k++) {
        HashSlot* s = pair[k];
        if (!s || s->failed) continue;
        stop[k] = s->size - s->offset < LAUNCHER_HASH_SLOT_FRAME ? s->size : s->offset + LAUNCHER_HASH_SLOT_FRAME;
        file[k] = slot_open(ls, s);
        if (!file[k]) s->failed = 1;
    }
    for (;;) {
        u32 got[2] = {};
        for (u32 k = 0; k < 2; k++) {
            HashSlot* s = pair[k];
            if (!s || s->failed || s->offset >= stop[k]) continue;
            u64 left = stop[k] - s->offset;
            u32 want = (u32)(left < LAUNCHER_HASH_CHUNK ? left : LAUNCHER_HASH_CHUNK);
            got[k] = os_file_read_at(file[k], s->offset, want, s->buffer);
            if (got[k] < want) {
                s->failed = 1;
                got[k] = 0;
            }
        }
        if (!got[0] && !got[1]) break;
        u32 both = got[0] < got[1] ? got[0] : got[1];
        if (both) sha256_update_x2(&a->sha, a->buffer, &b->sha, b->buffer, both);
        for (u32 k = 0; k < 2; k++) {
            HashSlot* s = pair[k];
            if (!got[k]) continue;
            if (got[k] > both) sha256_update(&s->sha, s->buffer + both, got[k] - both);
            s->offset += got[k];
        }
    }
    for (u32 k = 0; k < 2; k++) {
        HashSlot* s = pair[k];
        if (s && (s->failed || s->offset >= s->size)) {
            // A file longer than its listed size is not the listed file, whatever its first bytes.
            u8 extra;
            if (!s->failed && os_file_read_at(file[k], s->size, 1, &extra)) s->failed = 1;
            sha256_final(&s->sha, s->digest);
            s->done = 1;
        }
        os_file_close(&file[k]);
    }
}

// The frame lanes claim slots one at a time rather than each taking a fixed share, so that the
// lanes stay busy while few files are left, and hash them two at a time.
void launcher_hash_lanes(LauncherState* ls) {
    u32 pass = lane_scope_pass();
    u64 own_cursor = 0;
    LaneClaim claim;
    lane_claim_begin(&claim, pass ? &ls->hash_cursor : &own_cursor, pass ? pass : 1, LAUNCHER_HASH_SLOTS, 1);
    HashSlot* held = nullptr;
    LaneClaimRange r;
    while (lane_claim_next(&claim, &r)) {
        HashSlot* s = &ls->hash_slots[r.begin];
        if (!s->active || s->done) continue;
        if (!held) {
            held = s;
            continue;
        }
        hash_slots_frame(ls, held, s);
        held = nullptr;
    }
    if (held) hash_slots_frame(ls, held, nullptr);
}

u32 hash_slot_start(LauncherState* ls, u32 entry, u32 file_state) {
    for (HashSlot& s : ls->hash_slots) {
        if (s.active) continue;
        ManifestEntry* e = &ls->entries[entry];
        TempAllocScope t;
        temp_alloc_scope_begin(&t, nullptr);
        if (file_state == FILE_STATE_VERIFYING) {
            cstr_copy(s.file_path, launcher_staged_path(ls, entry, &t.allocator), LAUNCHER_MAX_PATH);
            s.root_len = 0;
        } else {
            fmt_buf(s.file_path, LAUNCHER_MAX_PATH, "%/%", FMT_ARGS((const char*)ls->game_dir, (const char*)e->path));
            s.root_len = cstr_len(ls->game_dir);
        }
        temp_alloc_scope_end(&t);
        s.entry = entry;
        s.offset = 0;
        s.size = e->size;
        s.done = 0;
        // A path cut to fit the buffer would name another file: it fails its check instead.
        s.failed = cstr_len(s.file_path) >= LAUNCHER_MAX_PATH - 1;
        sha256_init(&s.sha);
        s.active = 1;
        e->file_state = file_state;
        return 1;
    }
    return 0;
}

void launcher_compare_files(LauncherState* ls) {
    for (u32 k = 0; k < 400 && ls->checked_count < ls->entry_count; k++) {
        u32 i = ls->checked_count;
        ManifestEntry* e = &ls->entries[i];
        OsFileInfo info = os_beneath_info(ls->game_dir, e->path);
        ManifestEntry* old = manifest_index_find(&ls->installed_index, ls->installed_entries, e->path);
        if (!info.exists || info.size != e->size) {
            e->file_state = FILE_STATE_FETCH;
            ls->bytes_to_fetch += e->size;
        } else if (old && old->size == e->size && !crypto_equal(old->sha256, RECORD_NO_HASH, 32) &&
                   crypto_equal(old->sha256, e->sha256, 32)) {
            // The record vouches only for a file it lists with a hash and at the listed size: its
            // "no hash" stands for a file nobody checked, even where a list names that hash.
            e->file_state = FILE_STATE_OK;
            ls->up_to_date_count++;
        } else {
            e->file_state = FILE_STATE_HASH;
        }
        ls->checked_count++;
    }
}

static bool slot_holds(const LauncherState* ls, u32 entry) {
    for (const HashSlot& s : ls->hash_slots) {
        if (s.active && s.entry == entry) return true;
    }
    return false;
}

u32 launcher_queue_hashes(LauncherState* ls) {
    u32 seen = 0;
    for (u32 i = 0; i < ls->entry_count; i++) {
        if (ls->entries[i].file_state != FILE_STATE_FETCHED) continue;
        if (!hash_slot_start(ls, i, FILE_STATE_VERIFYING)) return 1;
        seen = 1;
    }
    for (u32 i = 0; i < ls->checked_count; i++) {
        if (ls->entries[i].file_state != FILE_STATE_HASH) continue;
        seen = 1;
        if (!slot_holds(ls, i) && !hash_slot_start(ls, i, FILE_STATE_HASH)) break;
    }
    return seen;
}

// The game folder's record of its build vouches for a file by its hash, so that a later start
// keeps a file of the listed size and hash without reading it. Before the first file of a new
// build moves in, the record becomes one that an install cut short anywhere leaves true: every
// path of the installed build and of the new one, each with its hash only where both builds list
// the same bytes; the others have no hash (all zero bits, which no file has). A later start then
// checks each of those by its hash before keeping it, and removes it when its build does not list
// it. The install's end writes the new build's own list.
static void write_file_record(JsonSerializer* js, const ManifestEntry* e, const u8* sha256, u32* written) {
    if ((*written)++) json_write_comma(js);
    json_write_char(js, '\n');
    json_write_object_begin(js);
    json_write_key(js, "path");
    json_write_string(js, e->path);
    json_write_comma(js);
    json_write_key(js, "sha256");
    char hex[65];
    netcode_hex_write(sha256, 32, hex);
    json_write_string_n(js, hex, 64);
    json_write_comma(js);
    json_write_key(js, "bytes");
    json_write_number(js, (f64)e->size);
    json_write_object_end(js);
}

static u32 record_install_begun(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    // Escaped, a string takes at most twice its bytes.
    u64 capacity = 256 + cstr_len(ls->installed_version) * 2;
    for (u32 i = 0; i < ls->installed_count; i++) capacity += cstr_len(ls->installed_entries[i].path) * 2 + 128;
    for (u32 i = 0; i < ls->entry_count; i++) capacity += cstr_len(ls->entries[i].path) * 2 + 128;
    // The new build's entries the installed one lists too, so that the rest are found without a
    // search each.
    u8* in_both = (u8*)t.allocator.alloc(t.allocator.user, (u64)ls->entry_count + 1, 16, 1);
    u32 ok = capacity < 0xFFFFFFFFu && in_both;
    if (ok) {
        JsonSerializer js;
        json_serializer_init_bounded(&js, &t.allocator, (u32)capacity);
        json_write_object_begin(&js);
        json_write_key(&js, "version");
        json_write_string(&js, ls->installed_version);
        json_write_comma(&js);
        json_write_key(&js, "files");
        json_write_array_begin(&js);
        u32 written = 0;
        for (u32 i = 0; i < ls->installed_count; i++) {
            const ManifestEntry* old = &ls->installed_entries[i];
            const ManifestEntry* now = manifest_index_find(&ls->entry_index, ls->entries, old->path);
            if (now) in_both[now - ls->entries] = 1;
            bool kept = !now || crypto_equal(now->sha256, old->sha256, 32);
            write_file_record(&js, old, kept ? old->sha256 : RECORD_NO_HASH, &written);
        }
        for (u32 i = 0; i < ls->entry_count; i++) {
            if (!in_both[i]) write_file_record(&js, &ls->entries[i], RECORD_NO_HASH, &written);
        }
        json_write_char(&js, '\n');
        json_write_array_end(&js);
        json_write_object_end(&js);
        const char* text = json_serializer_finish(&js);
        ok = text && launcher_write_atomic(launcher_game_path(ls, "manifest.json", &t.allocator), text, js.len, 0);
    }
    temp_alloc_scope_end(&t);
    return ok;
}

// Once the record is written, the files the new build drops go first, so that a file of the new
// build can take the place of a folder the old one had, and a folder the place of a file.
static u32 begin_install(LauncherState* ls) {
    if (!record_install_begun(ls)) return 0;
    ls->install_begun = 1;
    ls->removed_count = launcher_remove_dropped(ls);
    return 1;
}

// Several files can fail in one pass over the slots: the first failure is the stop's cause, and
// the rest are cleaned up without a second stop.
static void stop_once(LauncherState* ls, String message) {
    if (ls->state != LAUNCHER_STOPPED) launcher_stop(ls, message);
}

void launcher_collect_hashes(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    for (HashSlot& s : ls->hash_slots) {
        if (!s.active || !s.done) continue;
        s.active = 0;
        ManifestEntry* e = &ls->entries[s.entry];
        bool good = !s.failed && crypto_equal(s.digest, e->sha256, 32);
        if (e->file_state == FILE_STATE_VERIFYING) {
            const char* staged = s.file_path;
            if (good) {
                if (!ls->install_begun && !begin_install(ls)) {
                    os_delete_file(staged);
                    stop_once(ls, String{"The game's folder could not be written to.", 42});
                    continue;
                }
                if (!os_beneath_move_in(staged, ls->game_dir, e->path)) {
                    os_delete_file(staged);
                    stop_once(ls, String{"The game's folder could not be written to.", 42});
                    continue;
                }
                e->file_state = FILE_STATE_OK;
                ls->up_to_date_count++;
                ls->verified_bytes += e->size;
                ls->fetched_bytes += e->size;
                ls->fetched_count++;
                continue;
            }
            os_delete_file(staged);
            e->retries++;
            if (e->retries < 4) {
                e->file_state = FILE_STATE_FETCH;
                if (s.entry < ls->next_download) ls->next_download = s.entry;
            } else {
                stop_once(ls,
                          string_fmt(&t.allocator, "A downloaded file is not the one the build lists (%). Try again.",
                                     FMT_ARGS((const char*)e->path)));
            }
        } else if (good) {
            e->file_state = FILE_STATE_OK;
            ls->up_to_date_count++;
        } else {
            ls->bytes_to_fetch += e->size;
            e->file_state = FILE_STATE_FETCH;
            if (s.entry < ls->next_download) ls->next_download = s.entry;
        }
    }
    temp_alloc_scope_end(&t);
}

void launcher_patch_step(LauncherState* ls) {
    launcher_collect_hashes(ls);
    if (ls->state == LAUNCHER_STOPPED) return;
    if (ls->state == LAUNCHER_CHECK_FILES) launcher_compare_files(ls);
    u32 waiting = launcher_queue_hashes(ls);
    if (ls->state == LAUNCHER_CHECK_FILES && ls->checked_count == ls->entry_count && !waiting) {
        ls->state = LAUNCHER_DOWNLOAD;
        if (ls->up_to_date_count != ls->entry_count) {
            TempAllocScope t;
            temp_alloc_scope_begin(&t, nullptr);
            launcher_set_status(
                ls, string_fmt(&t.allocator, "Downloading % files (%)",
                               FMT_ARGS(ls->entry_count - ls->up_to_date_count, fmt_arg_size(ls->bytes_to_fetch))));
            temp_alloc_scope_end(&t);
        }
    }
    if (ls->state == LAUNCHER_DOWNLOAD) {
        launcher_poll_downloads(ls);
        if (ls->state == LAUNCHER_DOWNLOAD && ls->up_to_date_count == ls->entry_count) launcher_install(ls);
    }
}
