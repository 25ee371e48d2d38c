// The command-line parser and the text helpers around command lines.
#include "lib/cmd_line.h"

#include <string.h>

#include "os/os_assert.h"
#include "os/os_log.h"

// Declares flags, options and subcommands in growable tables, then matches an argument vector
// against them in one pass. Global arguments are consumed first, then a subcommand is picked by
// name or by default, and its strict or mixed parser takes the rest. Results are stored in the
// same records that hold the declarations, so declaring must come before parsing, and the lookups
// only read what parsing marked as present. The text helpers at the end use none of that state;
// they convert between command text, argument vectors, name/value blocks and URL queries.
static const char CMD_LINE_FLAG_MARKER[] = "1";

// ---------------------------------------------------------------------------------------------
// Option sets

static void cmd_set_init(CmdLineOptionSet* set, Allocator allocator, u32 capacity) {
    memset(set, 0, sizeof(*set));
    set->allocator = allocator;
    set->items = (CmdLineOption*)allocator.alloc(allocator.user, (u64)capacity * sizeof(CmdLineOption), 8, 1);
    // A failed allocation leaves capacity 0 rather than an error, so the first cmd_set_add sees a
    // full table and tries again with room for 8.
    set->capacity = set->items ? capacity : 0;
}

// Returns the new entry's index. Names are not checked for duplicates; a second entry with the
// same name is never reached, because cmd_set_find stops at the first. Names are declared without
// leading dashes, since cmd_arg_name strips them before the comparison.
static u32 cmd_set_add(CmdLineOptionSet* set, const char* name) {
    if (set->count == set->capacity) {
        // Doubling from the initial 32 gives 64, then 128. Growth moves the entries, so a
        // CmdLineOption pointer must not be held across an add.
        u32 grown = set->capacity ? 2 * set->capacity : 8;
        CmdLineOption* items =
            (CmdLineOption*)set->allocator.alloc(set->allocator.user, (u64)grown * sizeof(CmdLineOption), 8, 1);
        QV_ASSERTF(items, "cmd_line: no memory for % options", grown);
        if (set->count) memcpy(items, set->items, set->count * sizeof(CmdLineOption));
        if (set->items) set->allocator.free(set->allocator.user, set->items);
        set->items = items;
        set->capacity = grown;
    }
    CmdLineOption* o = &set->items[set->count];
    memset(o, 0, sizeof(*o));
    o->name_length = cstr_len(name);
    o->name = cstr_dup_n(&set->allocator, name, o->name_length);
    return set->count++;
}

static CmdLineOption* cmd_set_find(const CmdLineOptionSet* set, const char* name, u32 length) {
    for (u32 i = 0; i < set->count; i++) {
        CmdLineOption* o = &set->items[i];
        // Lengths are compared first, so "out" does not match "output" and memcmp stays inside
        // both names.
        if (o->name_length == length && memcmp(o->name, name, length) == 0) return o;
    }
    return nullptr;
}

// "--name" is compared without its dashes; anything else (a single dash included) whole.
static String cmd_arg_name(const char* arg) {
    u32 len = cstr_len(arg);
    // The length test keeps a bare "--" whole instead of turning it into an empty name.
    if (len > 2 && arg[0] == '-' && arg[1] == '-') return string_make(arg + 2, len - 2);
    return string_make(arg, len);
}

static u32 cmd_line_match_flag(CmdLineOptionSet* flags, const char* arg) {
    String name = cmd_arg_name(arg);
    CmdLineOption* o = cmd_set_find(flags, name.value, name.len);
    if (!o) return 0;
    o->present = 1;
    // The value points at static storage, so matching a flag allocates nothing.
    o->value = string_make(CMD_LINE_FLAG_MARKER, 1);
    return 1;
}

// 1 when arg names an option of the set and its value (the next argument) was taken, advancing
// *i past it; 0 when it names none; -1 after logging a missing value.
static i32 cmd_line_match_option(CmdLineOptionSet* options, i32 argc, const char* const* argv, i32* i) {
    const char* arg = argv[*i];
    String name = cmd_arg_name(arg);
    CmdLineOption* o = cmd_set_find(options, name.value, name.len);
    if (!o) return 0;
    // The value must be a separate argument; "--name=value" is looked up as one long name and does
    // not match "name".
    if (*i + 1 >= argc) {
        QV_LOG_ERROR("lib", "Option % requires a value", arg);
        return -1;
    }
    // The next argument is taken whatever it looks like, so in "--out --fast" the value of out is
    // "--fast". When an option is repeated, the last value wins.
    const char* value = argv[++*i];
    o->present = 1;
    o->value = string_dup_cstr(value, &options->allocator);
    return 1;
}

static const CmdLineOption* cmd_set_lookup(const CmdLineOptionSet* set, const char* name) {
    const CmdLineOption* o = cmd_set_find(set, name, cstr_len(name));
    // A name that was never declared and one that was declared but not given both come back as
    // null, so the public getters can't tell them apart.
    return o && o->present ? o : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Declaration

void cmd_line_init(CmdLine* cl, Allocator* allocator) {
    memset(cl, 0, sizeof(*cl));
    cl->allocator = *allocator;
    cmd_set_init(&cl->flags, *allocator, 32);
    cmd_set_init(&cl->options, *allocator, 32);
}

u32 cmd_line_add_flag(CmdLine* cl, const char* name) {
    return cmd_set_add(&cl->flags, name);
}
u32 cmd_line_add_option(CmdLine* cl, const char* name) {
    return cmd_set_add(&cl->options, name);
}

// Each subcommand gets its own allocation and the CmdLine stores only pointers, so a returned
// handle stays valid as more are added. The record is not cleared here: selected, positional and
// positional_count start at zero because the allocation asks for zeroed memory.
static CmdLineSubcommand* cmd_add_subcommand(CmdLine* cl, const char* name, u32 mixed) {
    QV_ASSERTF(cl->subcommand_count < CMD_LINE_MAX_SUBCOMMANDS, "cmd_line_add_subcommand: more than % subcommands",
               CMD_LINE_MAX_SUBCOMMANDS);
    Allocator a = cl->allocator;
    CmdLineSubcommand* sub = (CmdLineSubcommand*)a.alloc(a.user, sizeof(CmdLineSubcommand), 8, 1);
    QV_ASSERTF(sub, "cmd_line_add_subcommand: no memory for '%'", name);
    sub->allocator = a;
    sub->name_length = cstr_len(name);
    sub->name = cstr_dup_n(&a, name, sub->name_length);
    sub->mixed = mixed;
    cmd_set_init(&sub->flags, a, 16);
    cmd_set_init(&sub->options, a, 16);
    cl->subcommands[cl->subcommand_count++] = sub;
    return sub;
}

CmdLineSubcommand* cmd_line_add_subcommand(CmdLine* cl, const char* name) {
    return cmd_add_subcommand(cl, name, 0);
}
CmdLineSubcommand* cmd_line_add_subcommand_mixed(CmdLine* cl, const char* name) {
    return cmd_add_subcommand(cl, name, 1);
}

u32 cmd_line_subcommand_add_flag(CmdLineSubcommand* sub, const char* name) {
    return cmd_set_add(&sub->flags, name);
}
u32 cmd_line_subcommand_add_option(CmdLineSubcommand* sub, const char* name) {
    return cmd_set_add(&sub->options, name);
}

void cmd_line_set_default_subcommand(CmdLine* cl, CmdLineSubcommand* sub) {
    cl->default_subcommand = sub;
}

// ---------------------------------------------------------------------------------------------
// Parsing

static u32 cmd_parse_strict(CmdLineSubcommand* sub, i32 argc, const char* const* argv, i32 i) {
    for (; i < argc; i++) {
        const char* arg = argv[i];
        if (cstr_eq(arg, "--")) {
            // This points into the caller's argv, so that vector must outlive any use of the
            // positional list.
            sub->positional = (const char**)(argv + i + 1);
            sub->positional_count = (u32)(argc - i - 1);
            return 1;
        }
        if (cmd_line_match_flag(&sub->flags, arg)) continue;
        i32 matched = cmd_line_match_option(&sub->options, argc, argv, &i);
        if (matched < 0) return 0;
        if (matched) continue;
        QV_LOG_ERROR("lib", "Unknown flag/option for subcommand '%': %", sub->name, arg);
        return 0;
    }
    return 1;
}

// Whatever matches no flag or option becomes positional, in its original order, including
// misspelled options and "--" itself unless declared. Nothing is rejected as unknown; the only
// parse error is an option without its value.
static u32 cmd_parse_mixed(CmdLineSubcommand* sub, i32 argc, const char* const* argv, i32 i) {
    Allocator a = sub->allocator;
    // Sized for the whole vector, which is an upper bound because each argument adds at most one
    // entry.
    sub->positional = (const char**)a.alloc(a.user, (u64)(argc > 0 ? argc : 1) * sizeof(char*), 8, 0);
    sub->positional_count = 0;
    for (; i < argc; i++) {
        const char* arg = argv[i];
        if (cmd_line_match_flag(&sub->flags, arg)) continue;
        i32 matched = cmd_line_match_option(&sub->options, argc, argv, &i);
        if (matched < 0) return 0;
        if (matched) continue;
        sub->positional[sub->positional_count++] = arg;
    }
    return 1;
}

static u32 cmd_starts_double_dash(const char* arg) {
    return arg[0] == '-' && arg[1] == '-' && arg[2] != 0;
}

// Runs in three stages that share the index i: leading global arguments, the choice of subcommand,
// then that subcommand's own parser. Global names are recognised only before the subcommand; later
// ones are looked up in the subcommand's sets alone.
u32 cmd_line_parse(CmdLine* cl, i32 argc, const char* const* argv) {
    i32 i = 1;
    while (i < argc && cmd_starts_double_dash(argv[i])) {
        if (cmd_line_match_flag(&cl->flags, argv[i])) {
            i++;
            continue;
        }
        // On a match i rests on the value, so the increment below steps past it.
        i32 matched = cmd_line_match_option(&cl->options, argc, argv, &i);
        if (matched < 0) return 0;
        if (matched) {
            i++;
            continue;
        }
        // With a default subcommand, an unknown "--name" may belong to it, so the global stage
        // stops without consuming the argument. For "tool --fast x" where only the default knows
        // fast, i stays at 1 and the default's parser sees both arguments.
        if (cl->default_subcommand) break;
        QV_LOG_ERROR("lib", "Unknown global flag/option: %", argv[i]);
        return 0;
    }

    CmdLineSubcommand* chosen = nullptr;
    if (i < argc) {
        for (u32 s = 0; s < cl->subcommand_count && !chosen; s++) {
            if (cstr_eq(cl->subcommands[s]->name, argv[i])) chosen = cl->subcommands[s];
        }
        // Only a matched name is consumed. When the default is used instead, argv[i] is its first
        // argument and must stay in place.
        if (chosen) i++;
    }
    if (!chosen) {
        chosen = cl->default_subcommand;
        if (!chosen) {
            // No arguments left and no default counts as success, so callers must expect
            // cmd_line_selected to return null after a result of 1.
            if (i >= argc) return 1;
            QV_LOG_ERROR("lib", "Unknown subcommand: %", argv[i]);
            return 0;
        }
    }
    chosen->selected = 1;
    cl->selected = chosen;
    return chosen->mixed ? cmd_parse_mixed(chosen, argc, argv, i) : cmd_parse_strict(chosen, argc, argv, i);
}

u32 cmd_line_flag(const CmdLine* cl, const char* name) {
    return cmd_set_lookup(&cl->flags, name) ? 1 : 0;
}

u32 cmd_line_subcommand_flag(const CmdLineSubcommand* sub, const char* name) {
    return cmd_set_lookup(&sub->flags, name) ? 1 : 0;
}

String cmd_line_option(const CmdLine* cl, const char* name) {
    const CmdLineOption* o = cmd_set_lookup(&cl->options, name);
    return o ? o->value : string_make(nullptr, 0);
}

String cmd_line_subcommand_option(const CmdLineSubcommand* sub, const char* name) {
    const CmdLineOption* o = cmd_set_lookup(&sub->options, name);
    return o ? o->value : string_make(nullptr, 0);
}

CmdLineSubcommand* cmd_line_selected(const CmdLine* cl) {
    return cl->selected;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

static inline u32 cmd_is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The inner loops build one argument from adjacent quoted and bare pieces, so a"b c"d becomes the
// single argument ab cd. An empty pair of quotes yields an empty argument, and an unclosed quote
// runs to the end of the text.
u32 cmd_line_split(const char* text, char* buffer, u32 buffer_size, char** argv, u32 first, u32 capacity) {
    if (!text || buffer_size == 0) return first;
    u32 n = first, w = 0;
    const char* p = text;
    for (;;) {
        while (cmd_is_separator(*p)) p++;
        if (!*p || n >= capacity) break;
        u32 start = w;
        u32 out_of_room = 0;
        while (*p && !cmd_is_separator(*p) && !out_of_room) {
            char quote = (*p == '"' || *p == '\'') ? *p++ : 0;
            while (*p && (quote ? *p != quote : !cmd_is_separator(*p) && *p != '"' && *p != '\'')) {
                if (quote == '"' && *p == '\\') {
                    // Skipping the backslash lets the next byte be copied without being tested as
                    // a closing quote. A backslash that ends the text is dropped.
                    p++;
                    if (!*p) break;
                }
                // Two bytes are needed: this one and the terminator that must still follow it.
                if (w + 2 > buffer_size) {
                    out_of_room = 1;
                    break;
                }
                buffer[w++] = *p++;
            }
            if (quote && *p == quote) p++;
        }
        if (out_of_room || w + 1 > buffer_size) break;
        buffer[w++] = 0;
        argv[n++] = buffer + start;
    }
    return n;
}

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes; a space, 0x20,
// becomes %20. A failed append clears the result but does not stop the loop.
i32 sb_append_percent_encoded(StringBuilder* sb, const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    i32 ok = 1;
    for (const u8* p = (const u8*)text; *p; p++) {
        // The unsigned type keeps c >> 4 within 0..15 for bytes above 127; a negative char would
        // index outside hex.
        u8 c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            ok &= sb_append_char(sb, (char)c) ? 1 : 0;
        } else {
            char e[3] = {'%', hex[c >> 4], hex[c & 15]};
            ok &= sb_append(sb, e, 3) ? 1 : 0;
        }
    }
    return ok;
}

// An error can come after earlier pairs were appended, so on 0 the builder may hold a partial
// query.
u32 cmd_line_to_query(i32 argc, const char* const* argv, i32 first, StringBuilder* sb) {
    u32 pairs = 0;
    for (i32 i = first; i < argc; i++) {
        const char* arg = argv[i];
        if (!cmd_starts_double_dash(arg)) {
            QV_LOG_ERROR("lib", "app argument %: a URL query carries only --name and --name value", arg);
            return 0;
        }
        if (pairs++) sb_append_char(sb, '&');
        sb_append_percent_encoded(sb, arg + 2);
        // A single dash still counts as a value, so "--x -5" becomes x=-5. The next argument is
        // taken as a name only if it starts with two dashes.
        if (i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] == '-')) {
            sb_append_char(sb, '=');
            sb_append_percent_encoded(sb, argv[++i]);
        }
    }
    return 1;
}

char** argv_from_pairs(const char* block, u32 block_length, const char* program, Allocator* allocator, i32* count) {
    u32 zeros = 0;
    for (u32 i = 0; i < block_length; i++) zeros += block[i] == 0;
    // Each string uses at most one slot per terminator; the two extra slots hold program and the
    // closing null.
    char** argv = (char**)allocator->alloc(allocator->user, (u64)(zeros + 2) * sizeof(char*), 8, 1);
    // Each pair adds two dashes and has two terminators, so the zero count covers the growth. For
    // "a\0b\0" this reserves 4 + 2 + 1 = 7 bytes, and "--a\0b\0" uses 6.
    char* text = (char*)allocator->alloc(allocator->user, (u64)block_length + zeros + 1, 1, 0);
    if (!argv || !text) {
        *count = 0;
        return nullptr;
    }
    i32 n = 0;
    u32 w = 0;
    // The program pointer is stored without a copy, so it must live as long as the returned array.
    argv[n++] = (char*)program;
    u32 pos = 0;
    while (pos < block_length) {
        const char* name = block + pos;
        const char* name_end = (const char*)memchr(name, 0, block_length - pos);
        // A name without a value after it (its terminator is the block's last byte) ends the walk.
        if (!name_end || (u32)(name_end - block) + 1 >= block_length) break;
        const char* value = name_end + 1;
        const char* value_end = (const char*)memchr(value, 0, block_length - (u32)(value - block));
        if (!value_end) break;
        u32 name_len = (u32)(name_end - name), value_len = (u32)(value_end - value);
        if (name_len) {
            argv[n++] = text + w;
            text[w++] = '-';
            text[w++] = '-';
            memcpy(text + w, name, name_len);
            w += name_len;
            text[w++] = 0;
            if (value_len) {
                argv[n++] = text + w;
                memcpy(text + w, value, value_len);
                w += value_len;
                text[w++] = 0;
            }
        }
        pos = (u32)(value_end - block) + 1;
    }
    argv[n] = nullptr;
    *count = n;
    return argv;
}
