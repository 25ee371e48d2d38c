// Crash records: parsing, scrubbing for sending, stack signatures, the list of sent records.
#include "lib/diag/crash_record.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/diag/crash_report.h"
#include "lib/diag/path_scrub.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_crash.h"
#include "os/os_file.h"
#include "os/os_folder.h"

namespace {

// Also returned unchanged as the stack hash when no frame contributes to it.
const u64 FNV64_BASIS = 0xcbf29ce484222325ull;

// The line at pos (without its line feed) and the position after it.
String next_line(String text, u32* pos) {
    u32 start = *pos, end = start;
    while (end < text.len && text.value[end] != '\n') end++;
    *pos = end < text.len ? end + 1 : end;
    // The result points into text, as do the other slices made here, so nothing is copied or
    // terminated.
    return string_make(text.value + start, end - start);
}

String slice_after(String text, u32 from) {
    // A start past the end gives an empty string at the end of text. text_split_key relies on
    // this: for "end" it asks for position 4 of 3.
    return from >= text.len ? string_make(text.value + text.len, 0) : string_make(text.value + from, text.len - from);
}

// The next blank-separated token of text at *pos; advances past it and one blank.
String next_token(String text, u32* pos) {
    u32 start = *pos, end = start;
    while (end < text.len && text.value[end] != ' ') end++;
    *pos = end < text.len ? end + 1 : end;
    return string_make(text.value + start, end - start);
}

// Maps a record key to the byte offset of the String member that receives its value.
struct TextField {
    const char* key;
    u32 offset;
};

// The key in the record and the member's name come from the same word, so renaming a member
// changes the key that is read.
#define CRASH_TEXT_FIELD(name) \
    { #name, (u32)offsetof(CrashRecordInfo, name) }
// Each member listed must be a String, because walk_record writes through a String pointer at its
// offset. Numeric fields have their own branches there.
const TextField TEXT_FIELDS[] = {
    CRASH_TEXT_FIELD(id),          CRASH_TEXT_FIELD(platform),    CRASH_TEXT_FIELD(arch),
    CRASH_TEXT_FIELD(exe),         CRASH_TEXT_FIELD(log_file),    CRASH_TEXT_FIELD(app_kind),
    CRASH_TEXT_FIELD(build_kind),  CRASH_TEXT_FIELD(app_version), CRASH_TEXT_FIELD(engine_version),
    CRASH_TEXT_FIELD(cli_version), CRASH_TEXT_FIELD(command),     CRASH_TEXT_FIELD(signal_name),
    CRASH_TEXT_FIELD(error),
};
#undef CRASH_TEXT_FIELD

// One walk over the record. With arrays, frames and modules are appended; without, counted.
// Returns 0 when the first line is not "qvcrash".
i32 walk_record(String text, CrashRecordInfo* info, bool fill_arrays) {
    u32 pos = 0;
    String key, value;
    text_split_key(next_line(text, &pos), &key, &value);
    if (!text_equals_cstr(key, "qvcrash")) return 0;
    info->version = (u32)parse_int_text(value);
    u32 frames = 0, modules = 0;
    while (pos < text.len) {
        text_split_key(next_line(text, &pos), &key, &value);
        if (text_equals_cstr(key, "frame")) {
            // The index has no bound of its own: the arrays must have been sized by a counting
            // walk over the same text.
            if (fill_arrays) info->frames[frames] = parse_int_text(value);
            frames++;
        } else if (text_equals_cstr(key, "module")) {
            if (fill_arrays) {
                CrashModule* m = &info->modules[modules];
                u32 at = 0;
                m->base = parse_int_text(next_token(value, &at));
                m->size = parse_int_text(next_token(value, &at));
                String id = next_token(value, &at);
                // "-" stands for no debug id and is stored as an empty string.
                m->debug_id = text_equals_cstr(id, "-") ? string_make(id.value, 0) : id;
                // The path is the rest of the line, not a token, so it may contain blanks.
                m->path = slice_after(value, at);
            }
            modules++;
        } else if (text_equals_cstr(key, "log_tail")) {
            // The count is compared as 64 bits before narrowing, so a huge one, or "-1" which
            // wraps to the largest u64, is cut to the bytes left. With "log_tail 100" and 40 bytes
            // left, the tail is 40 bytes.
            u64 count = parse_int_text(value);
            u64 left = text.len - pos;
            u32 n = (u32)(count < left ? count : left);
            info->log_tail = string_make(text.value + pos, n);
            // Stepping over the tail by size keeps log lines that look like "frame ..." or "end"
            // from being read as fields.
            pos += n;
            if (pos < text.len && text.value[pos] == '\n') pos++;
        } else if (text_equals_cstr(key, "end")) {
            // Nothing after "end" is read. A record cut off before it still parses, with complete
            // left at 0.
            info->complete = 1;
            break;
        } else if (text_equals_cstr(key, "time_ms")) {
            info->time_ms = parse_int_text(value);
        } else if (text_equals_cstr(key, "uptime_ms")) {
            info->uptime_ms = parse_int_text(value);
        } else if (text_equals_cstr(key, "fault_addr")) {
            info->fault_addr = parse_int_text(value);
        } else if (text_equals_cstr(key, "project_hash")) {
            info->project_hash = parse_hex_text(value);
        } else if (text_equals_cstr(key, "signal")) {
            info->signal = (i32)parse_int_text(value);
        } else if (text_equals_cstr(key, "code")) {
            info->code = (i32)parse_int_text(value);
        } else if (text_equals_cstr(key, "lane")) {
            info->lane = (i32)parse_int_text(value);
        } else {
            // Unknown keys are ignored, and a repeated key keeps its last value.
            for (const TextField& f : TEXT_FIELDS) {
                if (text_equals_cstr(key, f.key)) *(String*)((u8*)info + f.offset) = value;
            }
        }
    }
    info->frame_count = frames;
    info->module_count = modules;
    return 1;
}

String base_name(String path) {
    u32 start = 0;
    // Both separators count on every platform, so "C:\app\game.exe" gives "game.exe" wherever the
    // record is read.
    for (u32 i = 0; i < path.len; i++) {
        if (path.value[i] == '/' || path.value[i] == '\\') start = i + 1;
    }
    return slice_after(path, start);
}

}  // namespace

// Reads decimal or 0x-prefixed digits up to the first character that does not fit; no digits give
// 0, and overflow wraps. "0x1F" gives 31.
u64 parse_int_text(String text) {
    u32 i = 0;
    u64 value = 0;
    if (text.len >= 2 && text.value[0] == '0' && (text.value[1] == 'x' || text.value[1] == 'X')) {
        for (i = 2; i < text.len; i++) {
            char c = text.value[i];
            u32 digit = (c >= '0' && c <= '9')   ? (u32)(c - '0')
                        : (c >= 'a' && c <= 'f') ? (u32)(c - 'a' + 10)
                        : (c >= 'A' && c <= 'F') ? (u32)(c - 'A' + 10)
                                                 : 16;
            if (digit > 15) break;
            value = value * 16 + digit;
        }
        return value;
    }
    bool negative = text.len > 0 && text.value[0] == '-';
    for (i = negative ? 1 : 0; i < text.len && text.value[i] >= '0' && text.value[i] <= '9'; i++) {
        value = value * 10 + (u64)(text.value[i] - '0');
    }
    // A negative number is returned wrapped to 64 bits, and the caller's cast restores it: "-11"
    // becomes 2^64 - 11, which as an i32 is -11 again.
    return negative ? 0 - value : value;
}

// Expects bare lower-case digits: "ff" gives 255, and reading stops at the first other character,
// including an upper-case digit.
u64 parse_hex_text(String text) {
    u64 value = 0;
    for (u32 i = 0; i < text.len; i++) {
        char c = text.value[i];
        if (c >= '0' && c <= '9') {
            value = value * 16 + (u64)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + (u64)(c - 'a' + 10);
        } else {
            break;
        }
    }
    return value;
}

bool text_equals_cstr(String text, const char* cstr) {
    return bytes_eq(text.value, text.len, cstr, cstr_len(cstr));
}

// Splits at the first blank only, so "command a b" gives the value "a b". A line without a blank
// is all key, with an empty value.
void text_split_key(String text, String* key, String* value) {
    u32 space = 0;
    while (space < text.len && text.value[space] != ' ') space++;
    *key = string_make(text.value, space);
    *value = slice_after(text, space + 1);
}

// Patterns must be written in lower case with '/', since only the text is folded; '#' matches one
// letter, such as a drive's.
bool path_prefix_match(String text, u32 index, const char* pattern) {
    u32 n = cstr_len(pattern);
    // The index is checked first so that text.len - index cannot wrap.
    if (index > text.len || n > text.len - index) return false;
    for (u32 k = 0; k < n; k++) {
        char c = ascii_lower(text.value[index + k]);
        if (c == '\\') c = '/';
        if (pattern[k] == '#' ? !(c >= 'a' && c <= 'z') : c != pattern[k]) return false;
    }
    return true;
}

// Walks the record twice: once to count frames and modules, then again to fill arrays of that
// size. The strings in info point into text, which must outlive it.
i32 crash_record_parse(String text, Allocator* allocator, CrashRecordInfo* info) {
    *info = CrashRecordInfo{};
    info->lane = -1;
    if (text.len == 0 || !walk_record(text, info, false)) return 0;
    // At least one element is requested, so a record without frames or modules never asks for zero
    // bytes.
    u32 frames = info->frame_count ? info->frame_count : 1, modules = info->module_count ? info->module_count : 1;
    u64* frame_array = (u64*)allocator->alloc(allocator->user, (u64)frames * sizeof(u64), 16, 1);
    CrashModule* module_array =
        (CrashModule*)allocator->alloc(allocator->user, (u64)modules * sizeof(CrashModule), 16, 1);
    *info = CrashRecordInfo{};
    // The reset clears what the counting walk stored, and lane must again start at -1 so that a
    // record without a "lane" line differs from lane 0.
    info->lane = -1;
    info->frames = frame_array;
    info->modules = module_array;
    walk_record(text, info, true);
    return 1;
}

// Rewrites the record in place and returns its new length. r reads and w writes; w must not pass
// the end of the input already consumed, or unread lines would be overwritten.
u32 crash_record_scrub(char* buffer, u32 length) {
    u32 r = 0, w = 0;
    while (r < length) {
        u32 start = r, end = r;
        while (end < length && buffer[end] != '\n') end++;
        u32 next = end < length ? end + 1 : end;
        String key, value;
        text_split_key(string_make(buffer + start, end - start), &key, &value);
        if (!text_equals_cstr(key, "log_tail")) {
            u32 n = path_scrub(buffer + start, next - start);
            memmove(buffer + w, buffer + start, n);
            w += n;
            r = next;
            continue;
        }
        u64 count = parse_int_text(value);
        // Same clamp as in walk_record, so both agree on where the tail ends.
        u32 block = next, size = (u32)(count < (u64)(length - block) ? count : length - block);
        u32 kept =
            size < QV_CRASH_LOG_TAIL_WHOLE ? path_scrub(buffer + block, size) : path_scrub_tail(buffer + block, size);
        // A well-formed count never grows, so the new line fits where the old one was; a record
        // whose count was written oddly ("-1", leading zeros) may need room the tail gives up.
        char head[40];
        u32 head_length = (u32)fmt_buf(head, sizeof head, "log_tail %\n", FMT_ARGS((u64)kept));
        // Space from the write position to the old tail's end, which the new header and tail must
        // share.
        u32 room = block + size - w;
        // Bytes are dropped from the front, so the newest log text survives. Take "log_tail -1"
        // with its line feed (12 bytes) and a 100-byte tail kept whole, with w at the line's
        // start: room is 112, but the new header needs 13, so one byte goes. The count 99 then
        // shortens the header to 12, and 111 bytes fit. That change of width is why the header is
        // formatted again.
        while (head_length + kept > room && kept > 0) {
            u32 drop = head_length + kept - room;
            drop = drop < kept ? drop : kept;
            memmove(buffer + block, buffer + block + drop, kept - drop);
            kept -= drop;
            head_length = (u32)fmt_buf(head, sizeof head, "log_tail %\n", FMT_ARGS((u64)kept));
        }
        // A line shorter than "log_tail 0\n" ("log_tail" alone, or cut off by the record's end)
        // cannot hold even an empty tail's count: it stays as a bare "log_tail", which reads back
        // as the same empty tail. Dropped, it would hand the record to an earlier log_tail line.
        // The key alone always fits where the line was, and so does the line's own line feed.
        if (head_length > room) {
            // kept is 0 by now, since the loop above ends with a header too long only when no tail
            // is left.
            head_length = next > end ? 9 : 8;
            memcpy(head, "log_tail\n", head_length);
        }
        // The tail moves before the header is written, because a header longer than the old one
        // would cover the tail's first bytes.
        memmove(buffer + w + head_length, buffer + block, kept);
        memcpy(buffer + w, head, head_length);
        w += head_length + kept;
        // Advances by the old size, not by kept. A line feed after the tail is then handled as an
        // empty line on the next turn.
        r = block + size;
    }
    return w;
}

const CrashModule* crash_module_find(const CrashRecordInfo* info, u64 address) {
    for (u32 i = 0; i < info->module_count; i++) {
        const CrashModule* m = &info->modules[i];
        // Subtracting after the base test avoids the overflow that base + size could have. The end
        // is exclusive: base 0x1000 with size 0x200 holds 0x11ff but not 0x1200.
        if (m->base <= address && address - m->base < m->size) return m;
    }
    return nullptr;
}

i32 crash_module_is_system(String path) {
    // A module without a path counts as system, so its frames stay out of the signature.
    if (path.len == 0) return 1;
    static const char* const SYSTEM_FOLDERS[] = {"/usr/lib/", "/system/", "/lib/", "/lib64/", "/usr/lib64/"};
    for (const char* folder : SYSTEM_FOLDERS) {
        if (path_prefix_match(path, 0, folder)) return 1;
    }
    if (path_prefix_match(path, 0, "#:/windows/")) return 1;
    // Covers Windows paths in the "\\?\C:\Windows\" form; the drive letter then sits at index 4.
    if (path_prefix_match(path, 0, "//?/") && path_prefix_match(path, 4, "#:/windows/")) return 1;
    return text_equals_cstr(path, "[vdso]") ? 1 : 0;
}

// Joins up to QV_CRASH_SUMMARY_FRAMES lines of module name and offset, hashes them, and puts the
// first line in out. Frames in system modules or in no module are skipped.
u64 crash_stack_summary(const CrashRecordInfo* info, Allocator* allocator, String* out) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, allocator_arena(allocator));
    StringBuilder joined = sb_create(512, &scope.allocator);
    u32 entries = 0, first_length = 0;
    // Only as many frames as the crash writer writes: a record from disk may list hundreds of
    // thousands of frames and modules, and every frame's module search runs over all modules.
    u32 frames = info->frame_count < QV_CRASH_MAX_FRAMES ? info->frame_count : QV_CRASH_MAX_FRAMES;
    for (u32 i = 0; i < frames && entries < QV_CRASH_SUMMARY_FRAMES; i++) {
        const CrashModule* m = crash_module_find(info, info->frames[i]);
        if (!m || crash_module_is_system(m->path)) continue;
        if (entries > 0) sb_append_char(&joined, '\n');
        // Offsets from the module's base, and names without folders, keep the hash the same when a
        // module is loaded or installed elsewhere. Base 0x400000 and frame 0x401234 give
        // "+0x1234".
        sb_fmt(&joined, "%+0x%", FMT_ARGS(base_name(m->path), fmt_arg_hex(info->frames[i] - m->base)));
        // Remembers where the first line ends, so out can be cut from the joined text later.
        if (entries == 0) first_length = (u32)sb_len(&joined);
        entries++;
    }
    u64 hash = entries ? fnv1a64_update(FNV64_BASIS, joined.data, (u32)sb_len(&joined)) : FNV64_BASIS;
    // When no frame contributed, out falls back to the first raw address, or to an empty string
    // for a record without frames.
    if (entries) {
        *out = string_fmt(allocator, "%", FMT_ARGS(string_make(joined.data, first_length)));
    } else if (info->frame_count) {
        *out = string_fmt(allocator, "0x%", FMT_ARGS(fmt_arg_hex(info->frames[0])));
    } else {
        *out = string_fmt(allocator, "", FMT_ARGS());
    }
    temp_alloc_scope_end(&scope);
    return hash;
}

// Returns summaries of the sent records written after after_ms, newest first. Their strings point
// into file data read through allocator, so they live only as long as its memory.
CrashSummary* crash_report_list_sent(u64 after_ms, const char* folder_override, Allocator* allocator, u32* out_count) {
    *out_count = 0;
    char data[1024];
    const char* base = diag_dir_or_data(folder_override, data, sizeof data);
    // Without a base folder the caller still gets an array, with a count of 0.
    if (!base) return (CrashSummary*)allocator->alloc(allocator->user, sizeof(CrashSummary), 16, 1);
    String folder = string_fmt(allocator, "%/crashes/sent", FMT_ARGS(base));
    OsPathList files = os_list_files(folder.value, ".qvcrash", allocator);
    u32 capacity = files.count ? files.count : 1, count = 0;
    CrashSummary* list = (CrashSummary*)allocator->alloc(allocator->user, (u64)capacity * sizeof(CrashSummary), 16, 1);
    for (u32 f = 0; f < files.count; f++) {
        const char* path = files.paths[f];
        if (!cstr_ends_with(path, ".qvcrash")) continue;
        OsFileInfo file = os_file_info(path);
        u64 file_ms = file.exists ? file.last_write_us / 1000 : 0;
        // A file that has vanished has time 0 and is dropped here even when after_ms is 0. The
        // comparison is strict, so passing the newest file_time_ms already seen lists only later
        // files.
        if (file_ms <= after_ms) continue;
        OsFileData data = os_read_file(path, allocator);
        if (!data.ok || !data.data) continue;
        CrashRecordInfo info;
        // Files that cannot be read or are not crash records are skipped without failing the list.
        if (!crash_record_parse(string_make((const char*)data.data, (u32)data.size), allocator, &info)) continue;
        CrashSummary s = {};
        s.id = info.id;
        s.app_kind = info.app_kind;
        s.app_version = info.app_version;
        s.platform = info.platform;
        // The signal name is preferred; the error text serves records that have none.
        s.reason = info.signal_name.len ? info.signal_name : info.error;
        crash_stack_summary(&info, allocator, &s.top_frame);
        s.time_ms = info.time_ms;
        // Filtering and sorting use the file's time, not the crash time stored in the record.
        s.file_time_ms = file_ms;
        // Insertion from the back: with 30 and 10 in the list, 20 shifts 10 up and lands between
        // them. Equal times keep the order in which the files were listed.
        u32 at = count;
        while (at > 0 && list[at - 1].file_time_ms < file_ms) {
            list[at] = list[at - 1];
            at--;
        }
        list[at] = s;
        count++;
    }
    *out_count = count;
    return list;
}
