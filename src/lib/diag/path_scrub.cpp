// Path scrubbing: account names in home-folder paths replaced by "~", in place.
#include "lib/diag/path_scrub.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/string_builder.h"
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

// The length of the literal account prefix at index, or 0. A prefix counts only when what
// follows it cannot continue the name it ends with.
u32 match_account(const char* text, u32 length, u32 index, const PathScrubAccount* account) {
    if (!account) return 0;
    for (u32 p = 0; p < account->count; p++) {
        u32 n = account->lengths[p];
        if (n > length - index || !bytes_eq(text + index, n, account->prefixes[p], n)) continue;
        if (index + n < length && path_scrub_is_home_name_byte((u8)text[index + n])) continue;
        return n;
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

bool path_scrub_match_nocase(const char* text, u32 length, u32 index, const char* lower) {
    u32 n = cstr_len(lower);
    if (index > length || n > length - index) return false;
    for (u32 k = 0; k < n; k++) {
        if (ascii_lower(text[index + k]) != lower[k]) return false;
    }
    return true;
}

u32 path_scrub_match_home(const char* text, u32 length, u32 index) {
    for (const char* prefix : HOME_PREFIXES) {
        if (!path_scrub_match_nocase(text, length, index, prefix)) continue;
        u32 start = index + cstr_len(prefix), end = start;
        while (end < length && path_scrub_is_home_name_byte((u8)text[end])) end++;
        return end > start ? end : 0;
    }
    return 0;
}

u32 path_scrub_match_drive(const char* text, u32 length, u32 index) {
    if (index + 1 >= length || !is_letter((u8)text[index]) || text[index + 1] != ':') return 0;
    u32 i = index + 2;
    u32 sep = path_separator_length(text, length, i);
    if (sep == 0) return 0;
    i += sep;
    if (!path_scrub_match_nocase(text, length, i, "users")) return 0;
    i += 5;
    sep = path_separator_length(text, length, i);
    if (sep == 0) return 0;
    i += sep;
    u32 start = i, end = i;
    while (end < length && end - start < WINDOWS_NAME_MAX && path_scrub_is_windows_name_byte((u8)text[end])) end++;
    u32 name_end = end;
    // A name may hold blanks only when a separator closes it; otherwise the first blank ends it.
    if (!(end < length && end - start < WINDOWS_NAME_MAX && path_is_separator(text[end]))) {
        for (u32 k = start; k < end; k++) {
            if (text[k] == ' ') {
                name_end = k;
                break;
            }
        }
    }
    return name_end > start ? name_end : 0;
}

u32 path_scrub_with(char* text, u32 length, const PathScrubAccount* account) {
    if (!text) return 0;
    u32 i = 0, j = 0;
    // The byte before i as it stood in the input: writes may already have replaced text[i - 1].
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
        previous = (u8)text[i];
        text[j++] = text[i++];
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
