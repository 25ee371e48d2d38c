// Path scrubbing: account names in home-folder paths replaced by "~", in place.
#include "lib/diag/path_scrub.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/utf8.h"
#include "os/os_env.h"
#include "os/os_folder.h"
#include "os/os_init.h"

namespace {

// The general home-folder forms, tried in this order (so "/run/media/" wins over "/media/").
const char* const HOME_PREFIXES[] = {"/users/", "/home/", "/run/media/", "/media/"};

const u32 WINDOWS_NAME_MAX = 64;

bool is_letter(u8 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One byte or character of a path as it stands in a text: itself, percent-encoded ("%C3"), or,
// where JSON escapes may stand, an escaped slash ("\/") or a "\u00e9" escape (a surrogate pair
// for one character) as its UTF-8 bytes. Encoded paths are scrubbed as their decoded bytes would be.
struct ScrubUnit {
    char bytes[4];
    u32 count;   // decoded bytes
    u32 length;  // text bytes taken
};

bool scrub_hex(const char* text, u32 length, u32 index, u32 digits, u32* value) {
    if (index > length || digits > length - index) return false;
    u32 v = 0;
    for (u32 k = 0; k < digits; k++) {
        i32 d = char_hex_value(text[index + k]);
        if (d < 0) return false;
        v = v * 16 + (u32)d;
    }
    *value = v;
    return true;
}

ScrubUnit scrub_unit(const char* text, u32 length, u32 index, bool json) {
    ScrubUnit u = {{text[index]}, 1, 1};
    u32 v = 0, low = 0;
    if (text[index] == '%' && scrub_hex(text, length, index + 1, 2, &v)) {
        u.bytes[0] = (char)v;
        u.length = 3;
    } else if (json && text[index] == '\\' && index + 1 < length && text[index + 1] == '/') {
        u.bytes[0] = '/';
        u.length = 2;
    } else if (json && text[index] == '\\' && index + 1 < length && text[index + 1] == 'u' &&
               scrub_hex(text, length, index + 2, 4, &v)) {
        u32 taken = 6;
        if (v >= 0xD800 && v < 0xDC00 && index + 7 < length && text[index + 6] == '\\' && text[index + 7] == 'u' &&
            scrub_hex(text, length, index + 8, 4, &low) && low >= 0xDC00 && low < 0xE000) {
            v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
            taken = 12;
        }
        u32 n = utf8_encode(v, u.bytes);  // 0 for a lone surrogate: the backslash stands for itself
        if (n) {
            u.count = n;
            u.length = taken;
        }
    }
    return u;
}

// The index just past lower (lower-case ASCII without '%' or '\\') standing at index, each byte
// plain in either case or encoded; 0 when it does not stand there.
u32 scrub_match_encoded(const char* text, u32 length, u32 index, const char* lower) {
    u32 t = index;
    for (const char* p = lower; *p; p++) {
        if (t >= length) return 0;
        ScrubUnit u = scrub_unit(text, length, t, true);
        if (u.count != 1 || ascii_lower(u.bytes[0]) != *p) return 0;
        t += u.length;
    }
    return t;
}

// The length of the separator at index: '/' or '\\' plain or percent-encoded, a doubled backslash
// (either half encoded or not), or JSON's escaped slash. A single backslash stays one even before
// "u" and four hex digits.
u32 scrub_separator_length(const char* text, u32 length, u32 index) {
    if (index >= length) return 0;
    if (text[index] == '\\' && index + 1 < length && text[index + 1] == '/') return 2;
    u32 n = path_separator_length(text, length, index);
    if (n) return n;
    ScrubUnit u = scrub_unit(text, length, index, false);
    if (u.count != 1 || !path_is_separator(u.bytes[0])) return 0;
    if (u.bytes[0] == '\\' && index + u.length < length) {
        ScrubUnit second = scrub_unit(text, length, index + u.length, false);
        if (second.count == 1 && second.bytes[0] == '\\') return u.length + second.length;
    }
    return u.length;
}

bool scrub_unit_all(const ScrubUnit& u, bool (*in_class)(u8)) {
    for (u32 k = 0; k < u.count; k++) {
        if (!in_class((u8)u.bytes[k])) return false;
    }
    return true;
}

// The length of the literal account prefix at index, or 0, its bytes standing plain or encoded.
// A prefix counts only when what follows it cannot continue the name it ends with.
u32 match_account(const char* text, u32 length, u32 index, const PathScrubAccount* account) {
    if (!account) return 0;
    for (u32 p = 0; p < account->count; p++) {
        const char* prefix = account->prefixes[p];
        u32 n = account->lengths[p], t = index, k = 0;
        while (k < n && t < length) {
            if (text[t] == prefix[k]) {
                t++;
                k++;
                continue;
            }
            ScrubUnit u = scrub_unit(text, length, t, true);
            if (u.length == 1 || u.count > n - k || !bytes_eq(u.bytes, u.count, prefix + k, u.count)) break;
            t += u.length;
            k += u.count;
        }
        if (k < n) continue;
        if (t < length && path_scrub_is_home_name_byte((u8)scrub_unit(text, length, t, true).bytes[0])) continue;
        return t - index;
    }
    return 0;
}

const PathScrubAccount* local_account(void) {
    static PathScrubAccount account;
    static const bool ready = (path_scrub_account_read(&account), true);
    (void)ready;
    return &account;
}

}  // namespace

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

bool path_is_separator(char c) {
    return c == '/' || c == '\\';
}

u32 path_separator_length(const char* text, u32 length, u32 index) {
    if (index >= length || !path_is_separator(text[index])) return 0;
    if (text[index] == '\\' && index + 1 < length && text[index + 1] == '\\') return 2;
    return 1;
}

bool path_scrub_is_word_byte(u8 c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool path_scrub_is_home_name_byte(u8 c) {
    return path_scrub_is_word_byte(c) || c == '+' || c == '@' || c >= 0x80;
}

bool path_scrub_is_windows_name_byte(u8 c) {
    if (c < 0x20) return false;
    switch (c) {
        case '"':
        case '*':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '<':
        case '=':
        case '>':
        case '?':
        case '[':
        case '\\':
        case ']':
        case '|':
            return false;
        default:
            return true;
    }
}

u32 path_scrub_match_home(const char* text, u32 length, u32 index) {
    for (const char* prefix : HOME_PREFIXES) {
        u32 start = scrub_match_encoded(text, length, index, prefix), end = start;
        if (!start) continue;
        while (end < length) {
            ScrubUnit u = scrub_unit(text, length, end, true);
            if (!scrub_unit_all(u, path_scrub_is_home_name_byte)) break;
            end += u.length;
        }
        return end > start ? end : 0;
    }
    return 0;
}

u32 path_scrub_match_drive(const char* text, u32 length, u32 index) {
    if (index + 1 >= length || !is_letter((u8)text[index])) return 0;
    u32 i = scrub_match_encoded(text, length, index + 1, ":");
    if (!i) return 0;
    u32 sep = scrub_separator_length(text, length, i);
    if (sep == 0) return 0;
    i += sep;
    i = scrub_match_encoded(text, length, i, "users");
    if (!i) return 0;
    sep = scrub_separator_length(text, length, i);
    if (sep == 0) return 0;
    i += sep;
    // After a single backslash "\u" starts a folder; JSON text doubles backslashes or uses '/'.
    bool json = !(sep == 1 && text[i - 1] == '\\');
    u32 start = i, end = i, taken = 0, blank = 0;
    bool closed = false, blanked = false;
    while (end < length && taken < WINDOWS_NAME_MAX) {
        ScrubUnit u = scrub_unit(text, length, end, json);
        if (!scrub_unit_all(u, path_scrub_is_windows_name_byte)) {
            closed = u.count == 1 && path_is_separator(u.bytes[0]);
            break;
        }
        if (!blanked && u.length == 1 && u.bytes[0] == ' ') {  // "%20" stands inside an address
            blank = end;
            blanked = true;
        }
        taken += u.count;
        end += u.length;
    }
    // A name may hold blanks only when a separator closes it; otherwise the first blank ends it.
    u32 name_end = closed || !blanked ? end : blank;
    return name_end > start ? name_end : 0;
}

u32 path_scrub_with(char* text, u32 length, const PathScrubAccount* account) {
    if (!text) return 0;
    u32 i = 0, j = 0;
    // The byte before i as it stood in the input, decoded: writes may already have replaced
    // text[i - 1], and "%20" before a drive letter is a blank, not the word "20".
    u8 previous = 0;
    while (i < length) {
        u32 end = 0;
        u32 own = match_account(text, length, i, account);
        if (own) {
            end = i + own;
        } else {
            end = path_scrub_match_home(text, length, i);
        }
        if (!end && !(i > 0 && path_scrub_is_word_byte(previous))) end = path_scrub_match_drive(text, length, i);
        if (end) {
            previous = (u8)text[end - 1];
            text[j++] = '~';
            i = end;
            continue;
        }
        // An encoded byte is copied whole: no path starts inside one.
        ScrubUnit u = scrub_unit(text, length, i, true);
        previous = (u8)u.bytes[u.count - 1];
        memmove(text + j, text + i, u.length);
        i += u.length;
        j += u.length;
    }
    return j;
}

u32 path_scrub(char* text, u32 length) {
    return path_scrub_with(text, length, local_account());
}

u32 path_scrub_tail(char* text, u32 length) {
    u32 newline = 0;
    while (newline < length && text[newline] != '\n') newline++;
    if (newline >= length) return 0;
    u32 rest = length - newline - 1;
    memmove(text, text + newline + 1, rest);
    return path_scrub(text, rest);
}

char* path_scrub_cstr(char* text) {
    if (!text) return text;
    text[path_scrub(text, cstr_len(text))] = 0;
    return text;
}

void path_scrub_account_add(PathScrubAccount* account, const char* prefix) {
    u32 n = prefix ? cstr_len(prefix) : 0;
    while (n > 1 && prefix[n - 1] == '/') n--;
    if (n <= 1 || n >= QV_PATH_SCRUB_PREFIX_SIZE || account->count >= QV_PATH_SCRUB_MAX_PREFIXES) return;
    for (u32 p = 0; p < account->count; p++) {
        if (bytes_eq(account->prefixes[p], account->lengths[p], prefix, n)) return;
    }
    u32 at = account->count;
    while (at > 0 && account->lengths[at - 1] < n) {
        memcpy(account->prefixes[at], account->prefixes[at - 1], QV_PATH_SCRUB_PREFIX_SIZE);
        account->lengths[at] = account->lengths[at - 1];
        at--;
    }
    cstr_copy_n(account->prefixes[at], QV_PATH_SCRUB_PREFIX_SIZE, prefix, n);
    account->lengths[at] = n;
    account->count++;
}

// The home folder both as named and where its links lead: module paths in crash records come
// resolved, so a linked home (/home/acct leading to /data/acct) shows up under its target.
static void account_add_home(PathScrubAccount* account, const char* home) {
    path_scrub_account_add(account, home);
    char resolved[QV_PATH_SCRUB_PREFIX_SIZE];
    if (os_path_resolve(home, resolved, sizeof resolved) > 0) path_scrub_account_add(account, resolved);
}

void path_scrub_account_read(PathScrubAccount* account) {
    *account = PathScrubAccount{};
    char value[QV_PATH_SCRUB_PREFIX_SIZE];
    if (os_env_get("HOME", value, sizeof value) > 0) account_add_home(account, value);
    if (os_account_home(value, sizeof value) > 0) account_add_home(account, value);
    char name[256], media[QV_PATH_SCRUB_PREFIX_SIZE];
    if (os_account_name(name, sizeof name) > 0) {
        StringBuilder sb;
        sb_init(&sb, media, sizeof media);
        sb_fmt(&sb, "/media/%", FMT_ARGS((const char*)name));
        path_scrub_account_add(account, media);
        sb_clear(&sb);
        sb_fmt(&sb, "/run/media/%", FMT_ARGS((const char*)name));
        path_scrub_account_add(account, media);
    }
}

bool parse_u64_decimal(const char* text, u64* out) {
    if (!text || !text[0]) return false;
    u64 value = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (u64)(*p - '0');
    }
    if (out) *out = value;
    return true;
}
