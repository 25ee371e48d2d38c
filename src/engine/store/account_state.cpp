// account_state.cpp: "account.qvt" (who is signed in on this machine) and the organisation choice.
#include <string.h>

#include "engine/store/internal/account_internal.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_random.h"

static const char ACCOUNT_FILE_HEADER[] = "type QvOstrelAccount\nversion 1\n---\n";
// Leaves out the literal's terminating NUL, which is not written to the file. The three lines take
// 21 + 10 + 4 = 35 bytes.
static const u32 ACCOUNT_FILE_HEADER_LEN = sizeof ACCOUNT_FILE_HEADER - 1;
static_assert(sizeof ACCOUNT_FILE_HEADER - 1 == 35, "the account file's header is 35 bytes");

// The reader takes an organisation count of this or more as 0.
static const u64 ACCOUNT_ORG_COUNT_LIMIT = 100000;

// Gate for what may be written. device_id and key_name must be non-empty names; the other texts
// may be empty but hold no control characters. That rule keeps a value from containing a line end
// and so forging another "key value" line.
static i32 state_valid(const AccountState* s) {
    String org = account_text_or_empty(s->org_default);
    return account_name_valid(s->device_id) && account_text_valid(s->account_id) && account_text_valid(s->email) &&
           account_text_valid(s->plan) && account_text_valid(s->storage) && account_name_valid(s->key_name) &&
           (org.len == 0 || account_name_valid(org)) && s->org_count < ACCOUNT_ORG_COUNT_LIMIT;
}

// Writes the whole state as text to a temporary file, then renames it over account.qvt. Returns 0
// and leaves the stored file as it was when the state is malformed or a step fails.
i32 account_state_save(const char* folder, const AccountState* state) {
    if (!folder || !state || !state_valid(state)) {
        QV_LOG_ERROR("store", "account: refusing to store a malformed account state");
        return 0;
    }
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    // device_id and key_name go in directly because state_valid has already refused empty ones;
    // the rest may have a null value and pass through account_text_or_empty.
    String text = string_fmt(s,
                             "%device_id %\naccount_id %\nemail %\nplan %\nstorage %\nkey_name %\norg_default %\n"
                             "org_count %\n",
                             FMT_ARGS(ACCOUNT_FILE_HEADER, state->device_id, account_text_or_empty(state->account_id),
                                      account_text_or_empty(state->email), account_text_or_empty(state->plan),
                                      account_text_or_empty(state->storage), state->key_name,
                                      account_text_or_empty(state->org_default), state->org_count));
    String path = string_fmt(s, "%/account.qvt", FMT_ARGS(folder));
    // Eight random bytes become 16 hex digits plus a NUL, hence hex[17]. The random part keeps two
    // processes saving at once from sharing a temporary file, and the name sits in the same folder
    // so the rename stays within one file system.
    u8 random[8] = {};
    i32 ok = os_random_bytes(random, sizeof random);
    char hex[17];
    hex_from_bytes(random, sizeof random, hex);
    String temp = string_fmt(s, "%.%.tmp", FMT_ARGS(path, (const char*)hex));
    // Readers see the old file or the new one, never a part of either.
    ok = ok && os_write_file(temp.value, text.value, text.len) && os_rename_file(temp.value, path.value);
    // Removes what a failed write or rename left behind. When the random bytes failed, no file was
    // written under this name.
    if (!ok) os_delete_file(temp.value);
    temp_alloc_scope_end(&scratch);
    return ok ? 1 : 0;
}

// The rest of the first line that begins with key and one space, as a view into text.
static i32 line_value(String text, const char* key, String* out) {
    u32 key_len = cstr_len(key);
    u32 start = 0;
    while (start < text.len) {
        u32 end = start;
        while (end < text.len && text.value[end] != '\n') end++;
        u32 n = end - start;
        // n > key_len keeps the read of the separator in bounds, and the space test stops "org"
        // from matching "org_default". For key "plan", the line "plan pro" has n 8, so the value
        // starts at offset 5 with length 3. "plan " is found too, with an empty value.
        if (n > key_len && memcmp(text.value + start, key, key_len) == 0 && text.value[start + key_len] == ' ') {
            *out = String{text.value + start + key_len + 1, n - key_len - 1};
            return 1;
        }
        start = end + 1;
    }
    *out = String{"", 0};
    return 0;
}

// Copies the value, so it outlives the text it was read from. An absent key and an empty value
// both give an empty string.
String account_text_value(String text, const char* key, Allocator* allocator) {
    String value = {};
    line_value(text, key, &value);
    return account_copy(value, allocator);
}

// Reads account.qvt into allocator memory. *out is cleared first and filled only when the file is
// whole and both names are valid, so on 0 the caller sees an empty state, not a partial one.
i32 account_state_load(const char* folder, Allocator* allocator, AccountState* out) {
    *out = AccountState{};
    if (!folder) return 0;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, allocator_arena(allocator));
    Allocator* s = &scratch.allocator;
    String path = string_fmt(s, "%/account.qvt", FMT_ARGS(folder));
    i32 ok = 0;
    // The size is tested before reading to avoid loading a huge file, and file.size is tested
    // again below because the file may change in between.
    if (os_file_size(path.value) < ACCOUNT_STATE_FILE_MAX) {
        OsFileData file = os_read_file(path.value, s);
        String text = {(const char*)file.data, file.size};
        // Every line is written with its line end: a file that stops inside a line was cut short,
        // and its last value may be the start of another one.
        if (file.ok && file.size < ACCOUNT_STATE_FILE_MAX && file.size >= ACCOUNT_FILE_HEADER_LEN &&
            memcmp(text.value, ACCOUNT_FILE_HEADER, ACCOUNT_FILE_HEADER_LEN) == 0 &&
            text.value[file.size - 1] == '\n') {
            AccountState st = {};
            st.device_id = account_text_value(text, "device_id", allocator);
            st.account_id = account_text_value(text, "account_id", allocator);
            st.email = account_text_value(text, "email", allocator);
            st.plan = account_text_value(text, "plan", allocator);
            st.storage = account_text_value(text, "storage", allocator);
            st.key_name = account_text_value(text, "key_name", allocator);
            st.org_default = account_text_value(text, "org_default", allocator);
            // The count is only a view into the file's scratch memory; it is parsed before the
            // scope ends.
            String count = {};
            line_value(text, "org_count", &count);
            u64 n = 0;
            u32 digits = 0;
            for (; digits < count.len && count.value[digits] >= '0' && count.value[digits] <= '9'; digits++) {
                n = n * 10 + (u64)(count.value[digits] - '0');
                // Holding n at the limit also keeps a very long run of digits from overflowing 64
                // bits. "99999" loads as 99999, while "100000" reaches the limit and loads as 0.
                if (n >= ACCOUNT_ORG_COUNT_LIMIT) n = ACCOUNT_ORG_COUNT_LIMIT;  // saturates: longer is out of range
            }
            // Digits are read up to the first other character, so "12x" gives 12. No digits at all
            // gives 0.
            st.org_count = digits && n < ACCOUNT_ORG_COUNT_LIMIT ? (u32)n : 0;
            // Only these two names are required; an absent email, plan or other text loads as
            // empty.
            ok = account_name_valid(st.device_id) && account_name_valid(st.key_name);
            if (ok) *out = st;
        }
    }
    temp_alloc_scope_end(&scratch);
    return ok;
}

i32 account_state_delete(const char* folder) {
    if (!folder) return 0;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    String path = string_fmt(&scratch.allocator, "%/account.qvt", FMT_ARGS(folder));
    // Success means the file is gone, whoever removed it. The second existence test covers another
    // process deleting it between the first test and our own delete.
    i32 ok = !os_file_exists(path.value) || os_delete_file(path.value) || !os_file_exists(path.value);
    temp_alloc_scope_end(&scratch);
    return ok;
}

// Picks the organisation from the first source that has one: the explicit argument, OSTREL_ORG,
// the folder's .ostrel/org.qvt, then the account's default. An empty result means none was set.
// The returned text is a copy in allocator memory.
String account_org_resolve(const char* explicit_org, const char* folder, const AccountState* state,
                           Allocator* allocator) {
    if (explicit_org && explicit_org[0]) return account_copy_cstr(explicit_org, allocator);
    // A value that does not fit the buffer reads as unset.
    char env[128];
    if (os_env_get("OSTREL_ORG", env, sizeof env)) return account_copy_cstr(env, allocator);
    if (folder && folder[0]) {
        TempAllocScope scratch;
        temp_alloc_scope_begin(&scratch, allocator_arena(allocator));
        String path = string_fmt(&scratch.allocator, "%/.ostrel/org.qvt", FMT_ARGS(folder));
        String org = {"", 0};
        // An oversized or unreadable file counts as having no choice, and the search goes on to
        // the account default.
        if (os_file_exists(path.value) && os_file_size(path.value) <= ACCOUNT_ORG_FILE_MAX) {
            OsFileData file = os_read_file(path.value, &scratch.allocator);
            if (file.ok && file.size <= ACCOUNT_ORG_FILE_MAX)
                org = account_text_value(String{(const char*)file.data, file.size}, "org", allocator);
        }
        temp_alloc_scope_end(&scratch);
        // org was copied into the caller's allocator, so it is still valid after the scratch scope
        // has ended. A file without an "org" line falls through.
        if (org.len) return org;
    }
    if (state && state->org_default.len) return account_copy(state->org_default, allocator);
    return String{"", 0};
}
