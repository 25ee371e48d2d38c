// The invite, the player's name and the device identity (device.json and the key store).
#include <string.h>

#include "engine/netcode/netcode_hex.h"
#include "launcher/la_base.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256.h"
#include "lib/data/json_parser.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_private_file.h"
#include "os/os_secret.h"

static const char* const INVITE_MESSAGE = "That is not an invite code. Paste the whole code the host sent.";
static const char* const NAME_MESSAGE = "A name is 1 to 32 letters, digits, _ and - only.";
static const char* const STORE_CLOSED_MESSAGE =
    "This PC's device key is in the system's credential store, which is locked or not running. Unlock it and "
    "start the launcher again, or enter a new invite code to sign up anew.";

static bool is_hex(char c) {
    return netcode_hex_digit(c) >= 0;
}

u32 launcher_write_atomic(const char* path, const void* bytes, u64 size, u32 secret) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    const char* tmp = string_fmt(&t.allocator, "%.tmp", FMT_ARGS(path)).value;
    u32 ok = secret ? os_write_file_private(tmp, bytes, size) : os_write_file(tmp, bytes, size);
    ok = ok && os_rename_file(tmp, path);
    if (!ok) os_delete_file(tmp);
    temp_alloc_scope_end(&t);
    return ok;
}

static String trim(String s) {
    while (s.len && char_is_space(s.value[0])) {
        s.value++;
        s.len--;
    }
    while (s.len && char_is_space(s.value[s.len - 1])) s.len--;
    return s;
}

// Bytes of the blank at the start (at_end 0) or the end of s: white space, and the blanks a paste
// or a text file may carry around a code, U+00A0 (no-break space) and U+FEFF (a byte order mark).
static u32 invite_blank(String s, u32 at_end) {
    static const String blanks[] = {{"\xC2\xA0", 2}, {"\xEF\xBB\xBF", 3}};
    if (s.len && char_is_space(s.value[at_end ? s.len - 1 : 0])) return 1;
    for (const String& b : blanks) {
        if (s.len >= b.len && memcmp(s.value + (at_end ? s.len - b.len : 0), b.value, b.len) == 0) return b.len;
    }
    return 0;
}

static String invite_trim(String s) {
    for (u32 n; (n = invite_blank(s, 0)) != 0;) {
        s.value += n;
        s.len -= n;
    }
    for (u32 n; (n = invite_blank(s, 1)) != 0;) s.len -= n;
    return s;
}

u32 launcher_host_ok(const char* host, u32 length) {
    if (length < 1 || length > LAUNCHER_HOST_MAX) return 0;
    if (host[0] == '[') {
        // An IPv6 literal: hex digits, ':' and '.' between brackets.
        if (length < 3 || host[length - 1] != ']') return 0;
        for (u32 i = 1; i + 1 < length; i++) {
            if (!is_hex(host[i]) && host[i] != ':' && host[i] != '.') return 0;
        }
        return 1;
    }
    for (u32 i = 0; i < length; i++) {
        char c = host[i];
        if (!char_is_alpha(c) && !char_is_digit(c) && c != '-' && c != '.' && c != '_') return 0;
    }
    return host[0] != '-' && host[0] != '.';
}

u32 launcher_invite_decode(String text, LauncherInvite* out, Allocator* scratch) {
    String trimmed = invite_trim(text);
    if (trimmed.len < 2 * INVITE_MIN_BYTES || trimmed.len > 2 * INVITE_MAX_BYTES) return 0;
    char* hex = string_to_cstr(trimmed, scratch);
    u8 bytes[INVITE_MAX_BYTES];
    u32 n = hex ? netcode_hex_decode(hex, bytes, sizeof bytes) : 0;
    // Both copies hold the token, taken or not: they are wiped on every way out.
    u32 ok = n >= INVITE_MIN_BYTES && bytes[0] == 1 && launcher_host_ok((const char*)bytes + 51, n - 51);
    if (ok) {
        u32 host_len = n - 51;
        memcpy(out->server_key, bytes + 1, 32);
        memcpy(out->token, bytes + 33, 16);
        out->port = (u32)bytes[49] << 8 | bytes[50];
        memcpy(out->host, bytes + 51, host_len);
        out->host[host_len] = 0;
        ok = out->port != 0;
    }
    crypto_wipe(bytes, sizeof bytes);
    if (hex) crypto_wipe(hex, trimmed.len);
    return ok;
}

static void invite_take(LauncherState* ls, const LauncherInvite* inv) {
    memcpy(ls->server_key, inv->server_key, 32);
    memcpy(ls->invite_token, inv->token, 16);
    ls->port = inv->port;
    cstr_copy(ls->host, inv->host, LAUNCHER_HOST_MAX + 1);
}

static char* invite_file(LauncherState* ls, Allocator* allocator) {
    return (char*)string_fmt(allocator, "%/invite.txt", FMT_ARGS((const char*)ls->home)).value;
}

// The first run of 104 or more hex digits in a file name that decodes as an invite.
static String invite_in_name(const char* path, Allocator* scratch) {
    if (!path) return String{"", 0};
    const char* base = path;
    for (const char* p = path; *p; p++) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    for (const char* p = base; *p;) {
        if (!is_hex(*p)) {
            p++;
            continue;
        }
        const char* start = p;
        while (is_hex(*p)) p++;
        String run{start, (u32)(p - start)};
        LauncherInvite inv;
        if (run.len >= 2 * INVITE_MIN_BYTES && launcher_invite_decode(run, &inv, scratch)) {
            crypto_wipe(&inv, sizeof inv);
            return run;
        }
    }
    return String{"", 0};
}

String launcher_invite_find(LauncherState* ls, Allocator* scratch) {
    char exe[LAUNCHER_MAX_PATH];
    const char* names[2] = {os_exe_path(exe, sizeof exe) ? exe : nullptr, ls->options.argv0};
    for (const char* name : names) {
        String run = invite_in_name(name, scratch);
        if (run.len) {
            launcher_write_atomic(invite_file(ls, scratch), run.value, run.len, 1);
            return string_dup(run.value, run.len, scratch);
        }
    }
    OsFileData file = os_read_file(invite_file(ls, scratch), scratch);
    if (file.ok && file.size > 0) {
        String text{(const char*)file.data, file.size};
        LauncherInvite inv;
        if (launcher_invite_decode(text, &inv, scratch)) {
            crypto_wipe(&inv, sizeof inv);
            return text;
        }
    }
    return String{"", 0};
}

void launcher_invite_forget(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    os_delete_file(invite_file(ls, &t.allocator));
    temp_alloc_scope_end(&t);
}

u32 launcher_name_ok(String name) {
    String n = trim(name);
    if (n.len < 1 || n.len > LAUNCHER_NAME_MAX) return 0;
    for (u32 i = 0; i < n.len; i++) {
        char c = n.value[i];
        if (!char_is_alpha(c) && !char_is_digit(c) && c != '_' && c != '-') return 0;
    }
    return 1;
}

void launcher_enter(LauncherState* ls, String invite, String name) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    LauncherInvite inv;
    u32 ok = launcher_invite_decode(invite, &inv, &t.allocator);
    temp_alloc_scope_end(&t);
    if (!ok) {
        cstr_copy(ls->stop_message, INVITE_MESSAGE, 320);
        return;
    }
    invite_take(ls, &inv);
    crypto_wipe(&inv, sizeof inv);
    if (!launcher_name_ok(name)) {
        cstr_copy(ls->stop_message, NAME_MESSAGE, 320);
        return;
    }
    String n = trim(name);
    cstr_copy_n(ls->name, sizeof ls->name, n.value, n.len);
    launcher_find_server(ls);
}

void launcher_invite_startup(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    const char* code = ls->options.code;
    String downloaded = code ? String{"", 0} : launcher_invite_find(ls, &t.allocator);
    if (ls->signed_up && downloaded.len) {
        LauncherInvite inv;
        if (launcher_invite_decode(downloaded, &inv, &t.allocator)) {
            if (crypto_equal(inv.server_key, ls->server_key, 32)) {
                launcher_invite_forget(ls);
            } else {
                const char* device = launcher_device_path(ls, &t.allocator);
                const char* before =
                    string_fmt(&t.allocator, "%/device.before.json", FMT_ARGS((const char*)ls->home)).value;
                // A file that cannot be moved now is moved before a new sign-up is written, which
                // fails rather than write over it.
                u32 moved = os_rename_file(device, before);
                ls->device_set_aside = !moved;
                launcher_log(ls, string_dup_cstr(moved ? "this PC was signed up on another server than the invite is "
                                                         "for: that sign-up is kept as device.before.json"
                                                       : "this PC was signed up on another server than the invite is "
                                                         "for: that sign-up could not be moved to device.before.json, "
                                                         "and a new one is not saved until it can be",
                                                 &t.allocator));
                ls->signed_up = 0;
                ls->key_in_store = 0;
                memset(ls->key_id, 0, sizeof ls->key_id);
                crypto_wipe(ls->device_key, sizeof ls->device_key);
            }
            crypto_wipe(&inv, sizeof inv);
        } else {
            launcher_invite_forget(ls);
        }
    }
    if (ls->signed_up) {
        if (!ls->key_in_store && launcher_device_write_step(ls) == 2) {
            launcher_key_wait(ls);
        } else {
            launcher_find_server(ls);
        }
        temp_alloc_scope_end(&t);
        return;
    }
    if (downloaded.len) {
        ls->invite_from_download = 1;
        launcher_log(ls, String{"the invite came with the download", 33});
    }
    String invite = code ? String{code, cstr_len(code)} : downloaded;
    if (invite.len) ui_text_buffer_set(&ls->invite_field, invite.value, invite.len);
    if (ls->options.name) {
        const char* name = ls->options.name;
        ui_text_buffer_set(&ls->name_field, name, cstr_len(name));
        if (invite.len) launcher_enter(ls, invite, String{name, cstr_len(name)});
    }
    temp_alloc_scope_end(&t);
}

// ---- Device identity ----

char* launcher_device_path(LauncherState* ls, Allocator* allocator) {
    return (char*)string_fmt(allocator, "%/device.json", FMT_ARGS((const char*)ls->home)).value;
}

char* launcher_secret_target(const char* key_id, Allocator* allocator) {
    return (char*)string_fmt(allocator, "ORVEL/%", FMT_ARGS(key_id)).value;
}

// The system's credential store keeps the key under the service "ORVEL" and the key id as the
// account, so its target name is "ORVEL/<key id>". A read gives the store's status, and
// OS_SECRET_INVALID for a blob of another size.
static u32 secret_take(u32 status, String secret, u8* out, u32 size) {
    if (status == OS_SECRET_OK && secret.len != size) status = OS_SECRET_INVALID;
    if (status == OS_SECRET_OK) memcpy(out, secret.value, size);
    return status;
}

static u32 secret_read_status(const char* key_id, u8* out, u32 size) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    String secret = {};
    u32 status = secret_take(os_secret_read("ORVEL", key_id, &t.allocator, &secret), secret, out, size);
    if (secret.value) crypto_wipe((void*)secret.value, secret.len);
    temp_alloc_scope_end(&t);
    return status;
}

u32 launcher_secret_read(const char* key_id, u8* out, u32 size) {
    return secret_read_status(key_id, out, size) == OS_SECRET_OK;
}

u32 launcher_secret_write(const char* key_id, const u8* data, u32 size) {
    if (size > 128) return 0;
    u8 copy[128];
    memcpy(copy, data, size);
    u32 ok = os_secret_store("ORVEL", key_id, String{(const char*)copy, size}) == OS_SECRET_OK;
    crypto_wipe(copy, sizeof copy);
    return ok;
}

// 1 when the 32 bytes are a private key a public key can be made from: a file or a store entry
// holding zero or a value past the curve's order signs nothing, and taken as the PC's key it
// would fail every sign-in with no way back to a new sign-up.
static u32 device_key_usable(const u8 key[32]) {
    u8 pub[65];
    return p256_public_key(key, pub) != 0;
}

// A JSON number that is a whole value in [lo, hi]; else 0 in ok.
static u64 json_whole(JsonReader* r, f64 lo, f64 hi, u32* ok) {
    json_reader_skip_ws(r);
    i32 c = json_reader_peek(r);
    *ok = 0;
    if (c != '-' && !(c >= '0' && c <= '9')) {
        json_reader_skip_value(r);
        return 0;
    }
    f64 v = json_reader_number(r);
    if (!(v >= lo && v <= hi) || v != (f64)(u64)v) return 0;
    *ok = 1;
    return (u64)v;
}

// The members of a device file, as read.
struct DeviceRecord {
    u32 have_key, have_server, port;
    char name[33], host[LAUNCHER_HOST_MAX + 1], key_id[33];
    u8 server[32], key[32];
};

// Reads the device file at path into *d: 0 when it is missing, empty or breaks the member rules.
// The file's text and its key are wiped from the scratch memory.
static u32 device_file_read(const char* path, DeviceRecord* d, Allocator* a) {
    memset(d, 0, sizeof *d);
    OsFileData file = os_read_file(path, a);
    if (!file.ok || file.size == 0) return 0;
    char* text = cstr_dup_n(a, (const char*)file.data, file.size);
    crypto_wipe(file.data, file.size);
    JsonReader r;
    json_reader_init(&r, text, a);
    u32 ok = json_reader_expect_object(&r);
    while (ok && !json_reader_at_end(&r) && json_reader_peek(&r) != '}') {
        char* k = json_reader_string(&r);
        if (!k || !json_reader_expect_colon(&r)) {
            ok = 0;
            break;
        }
        if (cstr_eq(k, "port")) {
            u32 in_range;
            d->port = (u32)json_whole(&r, 1, 65535, &in_range);
            if (!in_range) d->port = 0;
        } else if (cstr_eq(k, "schema")) {
            json_reader_skip_value(&r);
        } else {
            char* v = json_reader_string(&r);
            if (!v) {
                ok = 0;
                break;
            }
            u32 n = cstr_len(v);
            if (cstr_eq(k, "name")) {
                cstr_copy_n(d->name, sizeof d->name, v, n);
            } else if (cstr_eq(k, "host")) {
                cstr_copy_n(d->host, sizeof d->host, v, n);
            } else if (cstr_eq(k, "server")) {
                d->have_server = netcode_hex_decode_exact(v, d->server, 32);
            } else if (cstr_eq(k, "device_key")) {
                d->have_key = netcode_hex_decode_exact(v, d->key, 32) && device_key_usable(d->key);
                crypto_wipe(v, n);
            } else if (cstr_eq(k, "key_id") && n == 32) {
                cstr_copy(d->key_id, v, sizeof d->key_id);
            }
        }
        json_reader_skip_ws(&r);
        if (json_reader_peek(&r) == ',') json_reader_next_char(&r);
    }
    crypto_wipe(text, file.size);
    // A host that is not a plain host name is not a usable sign-up, nor a name outside the name rule:
    // both are written back into the file as they stand, and a quote there would break it.
    if (ok && !launcher_host_ok(d->host, cstr_len(d->host))) d->host[0] = 0;
    if (ok && !launcher_name_ok(String{d->name, cstr_len(d->name)})) d->name[0] = 0;
    if (!ok) crypto_wipe(d, sizeof *d);
    return ok;
}

// Reads the device file into the state. 2 when its key is in the credential store, which is
// still to be asked (signed_up then says whether the rest of the sign-up is whole); else the
// result of the read.
static u32 device_read_file(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    Allocator* a = &t.allocator;
    DeviceRecord d;
    u32 result = 0;
    if (device_file_read(launcher_device_path(ls, a), &d, a)) {
        cstr_copy(ls->name, d.name, sizeof ls->name);
        cstr_copy(ls->host, d.host, LAUNCHER_HOST_MAX + 1);
        ls->port = d.port;
        if (d.have_server) memcpy(ls->server_key, d.server, 32);
        cstr_copy(ls->key_id, d.key_id, sizeof ls->key_id);
        u32 whole = d.name[0] && d.host[0] && d.have_server && d.port >= 1 && d.port <= 65535;
        if (d.have_key) {
            memcpy(ls->device_key, d.key, 32);
            ls->key_in_store = 0;
            result = whole;
        } else if (d.key_id[0]) {
            ls->signed_up = whole;
            result = 2;
        }
    }
    crypto_wipe(&d, sizeof d);
    temp_alloc_scope_end(&t);
    return result;
}

// The credential store's answer for the key named by key_id, its key already taken into
// device_key on status 0. The result of the read.
static u32 device_key_answer(LauncherState* ls, u32 status) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    Allocator* a = &t.allocator;
    if (status == OS_SECRET_OK && !device_key_usable(ls->device_key)) {
        crypto_wipe(ls->device_key, sizeof ls->device_key);
        status = OS_SECRET_INVALID;
    }
    u32 found = status == OS_SECRET_OK;
    ls->key_in_store = found;
    if (status == OS_SECRET_NOT_FOUND || status == OS_SECRET_INVALID) {
        launcher_log(ls, string_dup_cstr("this PC's device key is not in the system's credential store any "
                                         "more: a new code from the host signs it up again",
                                         a));
    } else if (!found) {
        // The key is most likely still there: a sign-up made now must neither replace it in
        // the store nor its device file, or the PC's identity is gone once the store opens.
        launcher_log(ls, string_fmt(a,
                                    "the system's credential store could not be asked for this PC's device "
                                    "key (%): the key is kept there, and a new sign-up keeps this sign-up "
                                    "as device.before.json",
                                    FMT_ARGS(os_secret_status_name(status))));
        cstr_copy(ls->stop_message, STORE_CLOSED_MESSAGE, 320);
        ls->key_id[0] = 0;
        ls->device_set_aside = 1;
    }
    temp_alloc_scope_end(&t);
    return ls->signed_up && found;
}

u32 launcher_device_read(LauncherState* ls) {
    u32 result = device_read_file(ls);
    if (result != 2) return result;
    return device_key_answer(ls, secret_read_status(ls->key_id, ls->device_key, 32));
}

u32 launcher_device_read_step(LauncherState* ls) {
    if (!ls->key_job) {
        u32 result = device_read_file(ls);
        if (result != 2) return result;
        ls->key_job = os_secret_read_async("ORVEL", ls->key_id);
    }
    u32 status = os_secret_status(ls->key_job);
    if (status == OS_SECRET_PENDING) return 2;
    status = secret_take(status, os_secret_result(ls->key_job), ls->device_key, 32);
    os_secret_release(ls->key_job);
    ls->key_job = nullptr;
    return device_key_answer(ls, status);
}

// Writes the device line of the current identity, whose public key is pub, to path whole (0600);
// the private key is in it when with_key. 0 when the write failed. Copies are wiped.
static u32 device_file_write(LauncherState* ls, const u8 pub[65], const char* path, u32 with_key, Allocator* a) {
    char server_hex[65], pub_hex[131], key_hex[65] = {};
    netcode_hex_encode(ls->server_key, 32, server_hex, sizeof server_hex);
    netcode_hex_encode(pub, 65, pub_hex, sizeof pub_hex);
    const char* key_name = "";
    const char* key_sep = "";
    if (with_key) {
        netcode_hex_encode(ls->device_key, 32, key_hex, sizeof key_hex);
        key_name = "\"device_key\":\"";
        key_sep = "\",";
    }
    String line =
        string_fmt(a,
                   "{\"schema\":1,\"name\":\"%\",\"host\":\"%\",\"port\":%,\"server\":\"%\",\"key_id\":\"%\",%%%"
                   "\"device_pub\":\"%\"}\n",
                   FMT_ARGS((const char*)ls->name, (const char*)ls->host, ls->port, (const char*)server_hex,
                            (const char*)ls->key_id, key_name, (const char*)key_hex, key_sep, (const char*)pub_hex));
    u32 ok = launcher_write_atomic(path, line.value, line.len, 1);
    crypto_wipe((void*)line.value, line.len);
    crypto_wipe(key_hex, sizeof key_hex);
    return ok;
}

// Before the key goes to the store: the set-aside device file moved to device.before.json and a
// key id made when there is none. 0 when there is no key or the file could not be moved.
static u32 device_write_begin(LauncherState* ls, Allocator* a) {
    u8 pub[65];
    if (!p256_public_key(ls->device_key, pub)) return 0;
    if (ls->device_set_aside) {
        const char* device = launcher_device_path(ls, a);
        const char* before = string_fmt(a, "%/device.before.json", FMT_ARGS((const char*)ls->home)).value;
        if (os_file_exists(device) && !os_rename_file(device, before)) return 0;
        ls->device_set_aside = 0;
    }
    if (!ls->key_id[0]) {
        CryptoRng rng;
        if (crypto_rng_seed_os(&rng)) {
            u8 id[16];
            crypto_rng_fill(&rng, id, sizeof id);
            netcode_hex_encode(id, sizeof id, ls->key_id, sizeof ls->key_id);
        }
        crypto_wipe(&rng, sizeof rng);
    }
    return 1;
}

static bool device_key_goes_to_store(const LauncherState* ls) {
    return !ls->key_in_store && ls->key_id[0];
}

static void device_key_stored(LauncherState* ls, u32 stored, Allocator* a) {
    ls->key_in_store = stored;
    launcher_log(ls, string_dup_cstr(stored ? "this PC's device key is in the system's credential store"
                                            : "the system's credential store did not take this PC's "
                                              "device key: it stays in the device file",
                                     a));
}

static u32 device_write_end(LauncherState* ls, Allocator* a) {
    u8 pub[65];
    return p256_public_key(ls->device_key, pub) &&
           device_file_write(ls, pub, launcher_device_path(ls, a), !ls->key_in_store, a);
}

u32 launcher_device_write(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    Allocator* a = &t.allocator;
    u32 ok = device_write_begin(ls, a);
    if (ok && device_key_goes_to_store(ls))
        device_key_stored(ls, launcher_secret_write(ls->key_id, ls->device_key, 32), a);
    ok = ok && device_write_end(ls, a);
    temp_alloc_scope_end(&t);
    return ok;
}

u32 launcher_device_write_step(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    Allocator* a = &t.allocator;
    u32 result = 1;
    if (!ls->key_job) {
        result = device_write_begin(ls, a);
        if (result && device_key_goes_to_store(ls)) {
            ls->key_job = os_secret_store_async("ORVEL", ls->key_id, String{(const char*)ls->device_key, 32});
        }
    }
    if (ls->key_job) {
        u32 status = os_secret_status(ls->key_job);
        if (status == OS_SECRET_PENDING) {
            temp_alloc_scope_end(&t);
            return 2;
        }
        os_secret_release(ls->key_job);
        ls->key_job = nullptr;
        device_key_stored(ls, status == OS_SECRET_OK, a);
    }
    result = result && device_write_end(ls, a);
    temp_alloc_scope_end(&t);
    return result;
}

// ---- Pending identity ----

static char* pending_path(LauncherState* ls, Allocator* allocator) {
    return (char*)string_fmt(allocator, "%/device.pending.json", FMT_ARGS((const char*)ls->home)).value;
}

u32 launcher_pending_write(LauncherState* ls) {
    u8 pub[65];
    if (!p256_public_key(ls->device_key, pub)) return 0;
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    u32 ok = device_file_write(ls, pub, pending_path(ls, &t.allocator), 1, &t.allocator);
    temp_alloc_scope_end(&t);
    return ok;
}

u32 launcher_pending_take(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    DeviceRecord d;
    // Only a key offered to this same server can be the one it may have taken with the invite.
    u32 found = device_file_read(pending_path(ls, &t.allocator), &d, &t.allocator) && d.have_key && d.have_server &&
                crypto_equal(d.server, ls->server_key, 32);
    if (found) memcpy(ls->device_key, d.key, 32);
    crypto_wipe(&d, sizeof d);
    temp_alloc_scope_end(&t);
    return found;
}

void launcher_pending_forget(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    os_delete_file(pending_path(ls, &t.allocator));
    temp_alloc_scope_end(&t);
}
