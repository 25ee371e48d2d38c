// cmd_line: a small declarative command-line parser for tools built on the engine (global flags
// and options, subcommands with their own, positional arguments), plus text helpers around
// command lines: splitting one text into arguments, turning "--name value" arguments into a URL
// query, turning name/value pairs back into an argument vector, and percent-encoding.
// Callers: tool programs, on their main thread. Errors are logged at ERROR under "lib" and
// reported by a 0 result; nothing stops the process. Names, values and records are copied into
// the allocator given at init and live as long as its memory.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

#define CMD_LINE_MAX_SUBCOMMANDS 64u

struct CmdLineOption {
    const char* name;  // terminated copy, without dashes
    u32 name_length;
    u32 present;   // 1 once given
    String value;  // an option's copied value; for a flag, a non-null marker once given
};

struct CmdLineOptionSet {
    u32 capacity;
    u32 count;
    u32 limit;  // 0: none
    CmdLineOption* items;
    Allocator allocator;
};

struct CmdLineSubcommand {
    const char* name;
    u32 name_length;
    CmdLineOptionSet flags;
    CmdLineOptionSet options;
    u32 selected;
    u32 mixed;                // 1: options and positional arguments may interleave
    const char** positional;  // strict: points into the caller's vector; mixed: own array
    u32 positional_count;
    Allocator allocator;
};

struct CmdLine {
    CmdLineOptionSet flags;
    CmdLineOptionSet options;
    CmdLineSubcommand* subcommands[CMD_LINE_MAX_SUBCOMMANDS];
    u32 subcommand_count;
    CmdLineSubcommand* selected;
    CmdLineSubcommand* default_subcommand;
    Allocator allocator;
};

void cmd_line_init(CmdLine* cl, Allocator* allocator);
u32 cmd_line_add_flag(CmdLine* cl, const char* name);
u32 cmd_line_add_option(CmdLine* cl, const char* name);
CmdLineSubcommand* cmd_line_add_subcommand(CmdLine* cl, const char* name);
CmdLineSubcommand* cmd_line_add_subcommand_mixed(CmdLine* cl, const char* name);
u32 cmd_line_subcommand_add_flag(CmdLineSubcommand* sub, const char* name);
u32 cmd_line_subcommand_add_option(CmdLineSubcommand* sub, const char* name);
void cmd_line_set_default_subcommand(CmdLine* cl, CmdLineSubcommand* sub);

// 1 on success; 0 after logging an error (what matched before the error stays present).
// Argument 0, the program, is skipped.
u32 cmd_line_parse(CmdLine* cl, i32 argc, const char* const* argv);

u32 cmd_line_flag(const CmdLine* cl, const char* name);
u32 cmd_line_subcommand_flag(const CmdLineSubcommand* sub, const char* name);
String cmd_line_option(const CmdLine* cl, const char* name);  // null String when not given
String cmd_line_subcommand_option(const CmdLineSubcommand* sub, const char* name);
CmdLineSubcommand* cmd_line_selected(const CmdLine* cl);

// Splits text at blanks, tabs and newlines, with '...' and "..." quoting (a backslash inside
// double quotes takes the next byte literally). Arguments are copied, terminated, into buffer and
// stored from argv[first] on. Returns the new argument count; stops when argv is full or the
// buffer has no room for a byte and a terminator (the argument being built is dropped).
u32 cmd_line_split(const char* text, char* buffer, u32 buffer_size, char** argv, u32 first, u32 capacity);
// "--name value --flag" from argv[first] on as "name=value&flag", percent-encoded. 0 after logging
// an error when an argument is not "--name".
u32 cmd_line_to_query(i32 argc, const char* const* argv, i32 first, StringBuilder* sb);
// Name, value, name, value ... as terminated strings back into {program, "--name", value, ...}.
// Empty names are skipped, empty values omitted. The array is null-terminated after *count.
char** argv_from_pairs(const char* block, u32 block_length, const char* program, Allocator* allocator, i32* count);
// Every byte outside A-Z a-z 0-9 - . _ ~ as '%' and two upper-case hex digits.
i32 sb_append_percent_encoded(StringBuilder* sb, const char* text);
