// Readers of the GPU debugger tool's replies: listings, key/value objects and their member values,
// numbers written with units, counter-series files, and the lookups the walk makes in them. Each
// reads a terminated copy of its reply, so no read goes past the reply whatever the tool printed.
#include <string.h>

#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"
#include "lib/data/json_parser.h"
#include "lib/memory.h"
#include "os/os_log.h"

// What reading the rest of a text may still take from the allocator: its strings, keys and values
// copied (at most 3 bytes for each byte read, padding of each copy included) beside fixed bytes
// for the next element. Checked before each element so that no reply, however it repeats its
// smallest element, takes more than the allocator has.
#define GPUDEBUG_TEXT_COPIES 3u
#define GPUDEBUG_ELEMENT_BYTES 64u

// The bound is taken from the unread rest, so it shrinks as the reader moves on: with 1000 bytes
// left and 64 asked for, 64 + 3 * 1000 = 3064 bytes must be free beyond the reserve that
// gpudebug_room keeps.
static bool text_room(const JsonReader* r, u64 bytes, u32* no_room) {
    if (gpudebug_room(r->alloc, bytes + GPUDEBUG_TEXT_COPIES * (u64)(r->len - r->pos))) return true;
    *no_room = 1;
    return false;
}

// Room for a terminated copy of a reply and what reading it may take; false marks no_room.
static bool reply_room(Allocator* a, String reply, u32* no_room) {
    // One more than the text copies, for the terminated copy made right after this check: a reply
    // of 1000 bytes needs 4 * 1000 + 64 = 4064 bytes beyond the reserve.
    if (gpudebug_room(a, (GPUDEBUG_TEXT_COPIES + 1) * (u64)reply.len + GPUDEBUG_ELEMENT_BYTES)) return true;
    *no_room = 1;
    return false;
}

static bool key_is(const char* key, const char* name) {
    return key && strcmp(key, name) == 0;
}

// Skips blanks, then one comma when there is one: members are separated by optional commas.
static void skip_separator(JsonReader* r) {
    json_reader_skip_ws(r);
    if (json_reader_peek(r) == ',') json_reader_next_char(r);
}

// At the byte after "{": 1 after taking "}", 0 when more members follow, -1 at the end of the text.
static i32 object_closes(JsonReader* r) {
    // The three answers let a caller stop on any nonzero one and still tell a whole object (1)
    // from a text that broke off (-1). The "}" is consumed here, so callers must not expect it
    // again.
    json_reader_skip_ws(r);
    if (r->pos >= r->len) return -1;
    if (json_reader_peek(r) != '}') return 0;
    json_reader_next_char(r);
    return 1;
}

// A member's key and its colon; null when either is missing.
static char* member_key(JsonReader* r) {
    char* key = json_reader_string(r);
    return key && json_reader_expect_colon(r) ? key : nullptr;
}

// The word null, taken; anything else that begins with n is left where it is.
static bool take_null(JsonReader* r) {
    json_reader_skip_ws(r);
    if (r->len - r->pos < 4 || memcmp(r->text + r->pos, "null", 4) != 0) return false;
    r->pos += 4;
    return true;
}

// The "value" member of an object value; null when it has none or a member is malformed.
static const char* object_value(JsonReader* r, Allocator* a) {
    json_reader_next_char(r);  // the '{'
    const char* value = nullptr;
    for (;;) {
        i32 closes = object_closes(r);
        // A text that ends inside the object gives null even when its "value" member was already
        // read: half an object counts as unreadable.
        if (closes) return closes > 0 ? value : nullptr;
        char* key = member_key(r);
        if (!key) return nullptr;
        json_reader_skip_ws(r);
        i32 c = json_reader_peek(r);
        u32 at = r->pos;
        // Members other than "value" are passed over, nested ones included. When "value" occurs
        // more than once the last one wins, so a later null or object clears an earlier text.
        if (!key_is(key, "value")) {
            json_reader_skip_value(r);
        } else if (c == '"') {
            value = json_reader_string(r);
            if (!value) return nullptr;
        } else if (c == 'n') {
            if (!take_null(r)) return nullptr;
            value = nullptr;
        } else if (c == '{') {
            json_reader_skip_value(r);
            value = nullptr;
        } else {
            value = json_reader_raw_value(r, a);
        }
        if (r->pos == at) return nullptr;  // nothing there could be read
        skip_separator(r);
    }
}

// Null has two meanings here: the word null was read, or nothing could be read. Only the reader's
// position tells them apart, so callers save r->pos before the call and give up when it has not
// moved.
const char* gpudebug_read_value(JsonReader* r, Allocator* a) {
    json_reader_skip_ws(r);
    switch (json_reader_peek(r)) {
        case '"':
            return json_reader_string(r);
        case 'n':
            take_null(r);  // another word is not read: the caller stops on it
            return nullptr;
        case '{':
            return object_value(r, a);
        case 0:
            return nullptr;
        default:
            return json_reader_raw_value(r, a);
    }
}

u32 gpudebug_parse_u32(String text, u32* out) {
    // Ten digits are at most 9999999999, which the 64-bit sum holds, so the range test after the
    // loop is enough: "4294967296" passes the length test and is refused there. Leading zeros
    // count towards the ten. *out is written only on success.
    if (!text.value || text.len == 0 || text.len > 10) return 0;
    u64 v = 0;
    for (u32 i = 0; i < text.len; i++) {
        if (!char_is_digit(text.value[i])) return 0;
        v = v * 10 + (u64)(text.value[i] - '0');
    }
    if (v > 0xFFFFFFFFull) return 0;
    *out = (u32)v;
    return 1;
}

// A count member: the number's text must be a u32 as a whole; anything else stops the read.
static bool read_count(JsonReader* r, u32* out) {
    json_reader_skip_ws(r);
    u32 start = r->pos;
    // The reader's number is dropped and only the span it passed over is used: the digits are
    // parsed again as an integer, so a sign, a point or an exponent in that span refuses the count
    // instead of being rounded.
    json_reader_number(r);
    return r->pos > start && gpudebug_parse_u32(string_make(r->text + start, r->pos - start), out);
}

// One element of "children": {"name", "actions", "values"}; false when it cannot be read whole.
static bool read_child(JsonReader* r, GpuDebugListChild* child, Allocator* a, u32* no_room) {
    if (!json_reader_expect_object(r)) return false;
    for (;;) {
        i32 closes = object_closes(r);
        // At the end of the text the child is refused even if its name and values were read; the
        // caller then leaves it out of the list.
        if (closes) return closes > 0;
        char* key = member_key(r);
        if (!key) return false;
        json_reader_skip_ws(r);
        u32 at = r->pos;
        // A "name" or "actions" whose value is not a string falls through to the skip at the end
        // of the chain, so the field keeps its zero and the child is still accepted.
        if (key_is(key, "name") && json_reader_peek(r) == '"') {
            child->name = json_reader_string(r);
            if (!child->name) return false;
        } else if (key_is(key, "actions") && json_reader_peek(r) == '"') {
            const char* actions = json_reader_string(r);
            if (!actions) return false;
            child->fetchable = strstr(actions, "fetch") != nullptr;
        } else if (key_is(key, "values")) {
            if (!json_reader_expect(r, '[')) return false;
            json_reader_skip_ws(r);
            if (json_reader_peek(r) != ']') {
                do {
                    // Checked per value and not only per child, because one child may hold an
                    // array of any length and each value may be copied.
                    if (!text_room(r, GPUDEBUG_ELEMENT_BYTES, no_room)) return false;
                    u32 before = r->pos;
                    const char* v = gpudebug_read_value(r, a);
                    if (r->pos == before) return false;
                    // Values beyond the sixth are still read and counted, since the reader has to
                    // get past them to reach "]". With nine values, value_count is 9 and only the
                    // first six are stored, so code that walks values must also stop at
                    // QV_GPUDEBUG_LIST_VALUES.
                    if (child->value_count < QV_GPUDEBUG_LIST_VALUES) child->values[child->value_count] = v;
                    child->value_count++;
                } while (gpudebug_list_next(r, ']'));
            }
            if (!json_reader_expect(r, ']')) return false;
        } else {
            json_reader_skip_value(r);
        }
        // No movement since the colon means the member had no readable value. Stopping here keeps
        // a "}" right after the colon from being taken as the regular end of the child.
        if (r->pos == at) return false;
        skip_separator(r);
    }
}

static bool read_children(JsonReader* r, GpuDebugList* list, Allocator* a) {
    if (!json_reader_expect(r, '[')) return false;
    json_reader_skip_ws(r);
    if (json_reader_peek(r) != ']') {
        do {
            GpuDebugListChild child = {};
            // Room for the array is checked before the child is read, although the array grows
            // only afterwards. At 64 children the check asks for 2 * (64 + 8) = 144 elements,
            // which covers the doubling to 128.
            if (!text_room(r, gpudebug_array_growth(list->count, sizeof(GpuDebugListChild)), &list->no_room))
                return false;
            if (!read_child(r, &child, a, &list->no_room)) return false;
            // The child is read into a local first and stored only when whole, so a fault leaves
            // the earlier children intact. Growing may move the array: no pointer into it may be
            // held across this call.
            list->children = (GpuDebugListChild*)array_grow(list->children, &list->capacity, list->count + 1,
                                                            sizeof(GpuDebugListChild), 0, a, 0);
            list->children[list->count++] = child;
        } while (gpudebug_list_next(r, ']'));
    }
    return json_reader_expect(r, ']') != 0;
}

GpuDebugList gpudebug_read_list(String reply, Allocator* a) {
    GpuDebugList list = {};
    if (!reply_room(a, reply, &list.no_room)) return list;
    list.capacity = 64;
    // This first array is not part of what reply_room counted; it is one of the small fixed
    // allocations that the reserve pays for.
    list.children = (GpuDebugListChild*)a->alloc(a->user, sizeof(GpuDebugListChild) * list.capacity, 16, 1);
    JsonReader r;
    json_reader_init(&r, string_to_cstr(reply, a), a);
    if (!json_reader_expect_object(&r)) return list;
    // Kept apart from total_count because an absent total and a total of 0 differ: two children
    // without "totalCount" are fine, two children with "totalCount" 0 are not.
    bool total_given = false;
    for (;;) {
        i32 closes = object_closes(&r);
        if (closes) {
            // With "totalCount" 3 and two children read, ok stays 0 but both children are handed
            // back, so the caller decides whether a short listing is still useful.
            list.ok = closes > 0 && (!total_given || list.total_count == list.count);
            return list;
        }
        char* key = member_key(&r);
        if (!key) return list;
        if (key_is(key, "totalCount")) {
            if (!read_count(&r, &list.total_count)) return list;
            total_given = true;
        } else if (key_is(key, "children")) {
            if (!read_children(&r, &list, a)) return list;
        } else {
            json_reader_skip_value(&r);
        }
        skip_separator(&r);
    }
}

GpuDebugInfo gpudebug_read_info(String reply, Allocator* a) {
    GpuDebugInfo info = {};
    if (!reply_room(a, reply, &info.no_room)) return info;
    JsonReader r;
    json_reader_init(&r, string_to_cstr(reply, a), a);
    if (!json_reader_expect_object(&r)) return info;
    for (;;) {
        i32 closes = object_closes(&r);
        if (closes) {
            // At the end of the text the members read so far are returned with ok clear.
            info.ok = closes > 0;
            return info;
        }
        if (!text_room(&r, GPUDEBUG_ELEMENT_BYTES, &info.no_room)) return info;
        char* key = member_key(&r);
        if (!key) return info;
        json_reader_skip_ws(&r);
        u32 at = r.pos;
        const char* value = gpudebug_read_value(&r, a);
        if (r.pos == at) return info;  // a member without a value
        // Members past the limit are still read and then dropped, so that ok reports on the whole
        // object and not just on its first 64 members.
        if (info.count < QV_GPUDEBUG_INFO_MEMBERS) {
            info.keys[info.count] = key;
            info.values[info.count] = value;
            info.count++;
        }
        skip_separator(&r);
    }
}

// The comma is optional: elements separated by blanks alone also give 1. After a trailing comma
// the answer is 1 as well, and the element reader is what fails on the closing byte. At the end of
// the text the answer is 0, and the caller's check for the closing byte then fails.
u32 gpudebug_list_next(JsonReader* r, char closing) {
    json_reader_skip_ws(r);
    if (r->pos >= r->len || json_reader_peek(r) == (u8)closing) return 0;
    if (json_reader_peek(r) == ',') json_reader_next_char(r);
    return 1;
}

// Works on the raw text without a reader or an allocation. Braces inside strings do not count: for
// {"a":"}"} from 0 the brace at 6 is ignored and the one at 8 closes, giving 9. A result of 0
// cannot be mistaken for a position, as an object takes at least two bytes.
u32 gpudebug_object_end(String text, u32 start) {
    if (!text.value || start >= text.len || text.value[start] != '{') return 0;
    u32 depth = 0;
    bool in_string = false;
    for (u32 i = start; i < text.len; i++) {
        char c = text.value[i];
        if (in_string) {
            // Skips the escaped byte, so that \" does not end the string. A backslash as the last
            // byte moves i past the text, which ends the loop and gives 0.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            // The byte at start is "{", so depth is 1 before any "}" is met, and the function
            // returns as soon as it falls to 0: the unsigned count cannot wrap.
            depth++;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return 0;
}

// ---- Measures ----

struct GpuDebugUnitForm {
    const char* text;
    u32 unit;
    // Percent and byte forms hold 1, so the parser can multiply by it without asking which kind of
    // unit it found.
    f64 to_ms;  // times only
};

// Compared with the whole rest of the text, so the order does not matter and "ms" cannot be taken
// for "s". Both spellings of microseconds are listed, "us" and the one with the UTF-8 micro sign.
// A unit that is not in the table makes the whole measure unreadable.
static const GpuDebugUnitForm k_unit_forms[] = {
    {"%", GPU_PROFILE_UNIT_PERCENT, 1},        {"ms", GPU_PROFILE_UNIT_MS, 1},    {"us", GPU_PROFILE_UNIT_MS, 0.001},
    {"\xC2\xB5s", GPU_PROFILE_UNIT_MS, 0.001}, {"ns", GPU_PROFILE_UNIT_MS, 1e-6}, {"s", GPU_PROFILE_UNIT_MS, 1000},
    {"bytes", GPU_PROFILE_UNIT_BYTES, 1},      {"B", GPU_PROFILE_UNIT_BYTES, 1},
};

// A number with thousands separators: its digits by hand, the separators and exponent marks
// passed over.
static f64 separated_number(const char* text, u32 len) {
    // For "1,234.5" the digits before the point build 1234, then the 5 is added at scale 0.1,
    // giving 1234.5.
    f64 value = 0, scale = 0.1;
    bool fraction = false;
    for (u32 i = 0; i < len; i++) {
        char c = text[i];
        if (c == '.') {
            fraction = true;
        } else if (char_is_digit(c)) {
            if (fraction) {
                value += (c - '0') * scale;
                scale *= 0.1;
            } else {
                value = value * 10 + (c - '0');
            }
        }
    }
    return text[0] == '-' ? -value : value;
}

// "12.5 us" is split after four bytes into 12.5 and "us", and becomes 0.0125 with the millisecond
// unit. A bare number has GPU_PROFILE_UNIT_NONE, and "3 draws" is refused. The out parameters are
// written only on success.
u32 gpudebug_parse_measure(const char* text, f64* out_value, u32* out_unit) {
    if (!text || !text[0]) return 0;
    u32 i = 0;
    bool digit = false, comma = false;
    for (;; i++) {
        char c = text[i];
        if (char_is_digit(c)) {
            digit = true;
        } else if (c == '.' || (c == '-' && i == 0)) {
        } else if (c == ',' || c == 'e' || c == '+') {
            // A separator or exponent mark must come after a digit, so words that begin with "e"
            // and texts such as "+5" are refused at once.
            if (!digit) return 0;
            comma |= c == ',';
        } else {
            break;
        }
    }
    if (!digit) return 0;
    f64 value = 0;
    // Numbers with commas go through the digit-by-digit path; the others are left to the library's
    // parser, which also handles their exponents.
    if (comma)
        value = separated_number(text, i);
    else if (!string_parse_f64(string_make(text, i), &value))
        return 0;
    const char* rest = text + i;
    while (*rest == ' ') rest++;
    u32 unit = GPU_PROFILE_UNIT_NONE;
    if (*rest) {
        u32 form = 0;
        while (form < QV_ARRAY_COUNT(k_unit_forms) && strcmp(rest, k_unit_forms[form].text) != 0) form++;
        if (form == QV_ARRAY_COUNT(k_unit_forms)) return 0;
        unit = k_unit_forms[form].unit;
        value *= k_unit_forms[form].to_ms;
    }
    *out_value = value;
    *out_unit = unit;
    return 1;
}

// ---- Series ----

// The "samples" array: one profile sample per {"t", "v"}; false when it is malformed.
static bool read_samples(JsonReader* r, GpuDebugWalk* walk) {
    if (!json_reader_expect(r, '[')) return false;
    json_reader_skip_ws(r);
    if (json_reader_peek(r) != ']') {
        do {
            // The profile's sample array may have to double for this element, so its growth is
            // checked together with the text that is still unread.
            u64 growth = gpudebug_array_growth(walk->profile->samples.count, sizeof(GpuProfileCounterSample));
            if (!text_room(r, growth, &walk->no_room)) return false;
            if (!json_reader_expect_object(r)) return false;
            // Reset for each sample: a "t" or "v" that is left out counts as 0 and does not carry
            // over from the sample before.
            f64 t = 0, v = 0;
            for (;;) {
                i32 closes = object_closes(r);
                if (closes) {
                    if (closes < 0) return false;
                    break;
                }
                char* key = member_key(r);
                if (!key) return false;
                if (key_is(key, "t"))
                    t = json_reader_number(r);
                else if (key_is(key, "v"))
                    v = json_reader_number(r);
                else
                    json_reader_skip_value(r);
                skip_separator(r);
            }
            GpuProfile* p = walk->profile;
            GpuProfileCounterSample* s =
                (GpuProfileCounterSample*)gpu_profile_push(p, &p->samples, sizeof(GpuProfileCounterSample));
            // Nanoseconds to milliseconds from the start of the timeline: with an origin of
            // 5000000, a t of 7500000 gives 2.5. The origin is subtracted in f64 before narrowing,
            // because an f32 could not keep small differences between large timestamps.
            s->t_ms = (f32)((t - walk->timeline_origin) * 0.000001);
            s->value = (f32)v;
        } while (gpudebug_list_next(r, ']'));
    }
    return json_reader_expect(r, ']') != 0;
}

u32 gpudebug_read_series(GpuDebugWalk* walk, String contents, u32 counter) {
    GpuProfile* p = walk->profile;
    if (!reply_room(walk->allocator, contents, &walk->no_room)) return 0;
    JsonReader r;
    json_reader_init(&r, string_to_cstr(contents, walk->allocator), walk->allocator);
    if (!json_reader_expect_object(&r)) return 0;
    // The samples of one series lie next to each other in the profile, so this index and the count
    // at the end describe its range. After a failed read the samples already pushed stay in the
    // profile, but the counter is not pointed at them.
    u32 first = p->samples.count;
    f64 average = 0;
    bool average_given = false, percent = false;
    for (;;) {
        i32 closes = object_closes(&r);
        if (closes < 0) return 0;
        if (closes) break;
        if (!text_room(&r, GPUDEBUG_ELEMENT_BYTES, &walk->no_room)) return 0;
        char* key = member_key(&r);
        if (!key) return 0;
        json_reader_skip_ws(&r);
        i32 c = json_reader_peek(&r);
        // An average that does not start like a number, such as null or a string, is skipped and
        // counts as not given.
        if (key_is(key, "average") && (c == '-' || char_is_digit((char)c))) {
            average = json_reader_number(&r);
            average_given = true;
        } else if (key_is(key, "unit") && c == '"') {
            const char* unit = json_reader_string(&r);
            if (!unit) return 0;
            percent = unit[0] == '%' || strncmp(unit, "Percentage", 10) == 0;
        } else if (key_is(key, "samples")) {
            if (!read_samples(&r, walk)) return 0;
        } else {
            json_reader_skip_value(&r);
        }
        skip_separator(&r);
    }
    if (counter >= p->counters.count) return 0;
    // Looked up only after all samples are in, and filled only once the closing brace was read, so
    // a malformed file leaves the counter as it was.
    GpuProfileCounter* target = &((GpuProfileCounter*)p->counters.data)[counter];
    target->sample_first = first;
    target->sample_count = p->samples.count - first;
    // The average only fills in for a missing value: a counter at 0 takes an average of 42.5, one
    // that already holds 3 keeps it. The unit changes only along with the value, so the two stay
    // in step.
    if (average_given && target->value == 0) {
        target->value = average;
        if (percent) target->unit = GPU_PROFILE_UNIT_PERCENT;
    }
    return 1;
}

// ---- Replies of the walk's commands ----

static bool quiet_failure(String reply) {
    return string_contains(reply, string_make("has no info", 11));
}

static void warn_error_reply(const GpuDebugWalk* walk, u32 command, String reply) {
    // Only the log line is left out for "has no info"; the callers still treat the reply as failed
    // and return the empty result.
    if (quiet_failure(reply)) return;
    QV_LOG_WARN("gpu", "gpu_profiler: gpudebug % -> %", walk->commands[command], reply);
}

GpuDebugInfo gpudebug_reply_info(GpuDebugWalk* walk, u32 command) {
    GpuDebugInfo empty = {};
    // An index outside the stage's commands gives the empty object, as an error reply does.
    // Lookups on it find nothing and measures read as 0, so callers need no separate check.
    if (command >= walk->command_count) return empty;
    if (walk->error_flags[command]) {
        warn_error_reply(walk, command, walk->replies[command]);
        return empty;
    }
    GpuDebugInfo info = gpudebug_read_info(walk->replies[command], walk->allocator);
    if (!info.no_room) return info;
    // A partly read object is not handed on. The mark on the walk tells this case from an ordinary
    // empty reply.
    walk->no_room = 1;
    return empty;
}

GpuDebugList gpudebug_reply_list(GpuDebugWalk* walk, u32 go) {
    GpuDebugList empty = {};
    // No listing, or an error in place of one, counts as a good list without children; ok is
    // therefore clear only for a listing that was read and found incomplete.
    empty.ok = 1;
    if (go + 1 >= walk->command_count) return empty;
    if (walk->error_flags[go] || walk->error_flags[go + 1]) {
        // Either command of the pair can fail; the reply of the "go" is reported first, as a
        // failure there comes before the listing.
        warn_error_reply(walk, go, walk->replies[walk->error_flags[go] ? go : go + 1]);
        return empty;
    }
    GpuDebugList list = gpudebug_read_list(walk->replies[go + 1], walk->allocator);
    if (list.no_room) {
        walk->no_room = 1;
        return empty;
    }
    // The mismatch is only logged: the children that were read are still returned, with ok clear.
    if (!list.ok)
        QV_LOG_ERROR("gpu", "gpu_profiler: gpudebug % gave % of % children", walk->commands[go], list.count,
                     list.total_count);
    return list;
}

const char* gpudebug_info_find(const GpuDebugInfo* info, const char* key) {
    // The first of several equal keys wins. Null means either that the key is absent or that its
    // value was null or unreadable.
    for (u32 i = 0; i < info->count; i++)
        if (key_is(info->keys[i], key)) return info->values[i];
    return nullptr;
}

f64 gpudebug_info_measure(const GpuDebugInfo* info, const char* key) {
    f64 value = 0;
    u32 unit = 0;
    // A missing or unreadable member gives 0, the same as a real zero. The unit is dropped, but
    // times are already in milliseconds: "1.5 s" gives 1500.
    return gpudebug_parse_measure(gpudebug_info_find(info, key), &value, &unit) ? value : 0;
}

u32 gpudebug_stage_of(const char* text) {
    if (!text) return 0;
    // The first letter is left out so that "Vertex" and "vertex" both match. The order decides
    // when a text names several stages: one with both vertex and fragment gives 1.
    if (strstr(text, "ertex")) return 1;
    if (strstr(text, "ragment")) return 2;
    if (strstr(text, "ompute") || strstr(text, "ernel")) return 3;
    return 0;
}
