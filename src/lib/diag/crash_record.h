// crash_record: reading the ".qvcrash" records the platform's crash writer leaves behind. Parses
// a record into fields that point into its text, scrubs a record in place for sending (account
// names out of every path, the log tail re-counted), condenses its stack into a short signature
// and a 64-bit hash, and lists the records already sent.
// Callers: the crash uploader (parse, scrub, summarise each record it sends), user reports
// (scrubbing an attached record), the crash list a game shows.
// Threads: any thread; memory from the caller's allocator and the calling thread's temporary
// arenas only.
// Never: copies the record while parsing (every text is a slice of the input); lengthens a record
// when scrubbing; reads a log tail's bytes as lines.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct Allocator;

#define QV_CRASH_SUMMARY_FRAMES 5u
// A log tail this long may start inside a line: scrubbing drops its first, partial line.
#define QV_CRASH_LOG_TAIL_WHOLE 65536u

struct CrashModule {
    u64 base;
    u64 size;
    String debug_id;  // empty when the record says "-"
    String path;      // the rest of the line, blanks included
};

struct CrashRecordInfo {
    u32 version;
    String id;
    String platform;
    String arch;
    String exe;
    String log_file;
    String app_kind;
    String build_kind;
    String app_version;
    String engine_version;
    String cli_version;
    String command;
    String signal_name;
    String error;
    u64 time_ms;
    u64 uptime_ms;
    u64 fault_addr;
    u64 project_hash;
    i32 signal;
    i32 code;
    i32 lane;     // -1 when the record has no "lane" line
    u64* frames;  // innermost first
    u32 frame_count;
    CrashModule* modules;
    u32 module_count;
    String log_tail;
    u32 complete;  // 1 when the "end" line was read
};

struct CrashSummary {
    String id;
    String app_kind;
    String app_version;
    String platform;
    String reason;     // the signal name, else the error text
    String top_frame;  // the first entry of the stack summary
    u64 time_ms;
    u64 file_time_ms;  // the file's last write
};

// 1 when text is a crash record (its first line's key is "qvcrash"), 0 otherwise. info is reset
// first; frames and modules come from allocator (at least one element each).
i32 crash_record_parse(String text, Allocator* allocator, CrashRecordInfo* info);
// Rewrites a record in place for sending: every line and the log tail scrubbed of account names,
// a tail of 65536 bytes or more cut to whole lines, "log_tail" giving the new count (a "log_tail"
// line too short to hold "log_tail 0" holds no tail and is written back as a bare "log_tail").
// The new length.
u32 crash_record_scrub(char* buffer, u32 length);
// The stack hash (FNV-1a 64 of up to five "module+0xoffset" entries of non-system frames among
// the first QV_CRASH_MAX_FRAMES, joined by line feeds; FNV's offset basis with none). out gets the
// first entry, or "0x" and the first address when every frame is in a system module, or ""
// without frames; terminated, from allocator.
u64 crash_stack_summary(const CrashRecordInfo* info, Allocator* allocator, String* out);
// The first module holding address, or null.
const CrashModule* crash_module_find(const CrashRecordInfo* info, u64 address);
// 1 for modules whose frames say nothing about the crash: an empty path, the system's library
// folders, the Windows folder of any drive (long-path prefix or not), "[vdso]".
i32 crash_module_is_system(String path);
// Summaries of the records in "<folder>/crashes/sent" (folder: the override, else the data
// folder) whose files are newer than after_ms, newest first. Everything from allocator; unreadable
// files and non-records are left out.
CrashSummary* crash_report_list_sent(u64 after_ms, const char* folder_override, Allocator* allocator, u32* out_count);

// ---- Text helpers ----

// "-" and decimal digits, or "0x"/"0X" and hex digits of either case; stops at the first other
// byte; "" and "-" read 0. Negative values wrap as unsigned ("-1" is all ones).
u64 parse_int_text(String text);
// Lower-case hex digits only, no prefix, up to the first other byte.
u64 parse_hex_text(String text);
bool text_equals_cstr(String text, const char* cstr);
// Splits at the first blank: key before it, value after it; without one, all key.
void text_split_key(String text, String* key, String* value);
// Whether text, read from index with capitals lowered and '\' as '/', starts with pattern, where
// '#' in the pattern matches any lower-case letter.
bool path_prefix_match(String text, u32 index, const char* pattern);
