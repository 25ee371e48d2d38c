// path_scrub: removes account names from paths in text that leaves the machine. Every home-folder
// prefix up to and including the account name ("/home/acct", "/Users/Acct", "C:\Users\acct",
// "/media/acct", "/run/media/acct", and this account's own home folder wherever it lies) becomes
// one "~", in place. A name or prefix counts as well where some or all of its bytes stand
// percent-encoded ("%C3%A9") or as JSON escapes ("\u00e9", "\/"), the forms logs and reports carry.
// Callers: crash records and the texts uploaded with them, user reports and their attachments.
// Threads: any thread. The account's own folders are read once, on first use, and never change.
// Never: lengthens a text, allocates, or reads past the given length; needs no terminator.
#pragma once

#include "lib/base.h"

#define QV_PATH_SCRUB_MAX_PREFIXES 6u
#define QV_PATH_SCRUB_PREFIX_SIZE 512u

// Literal prefixes matched before the general rules: paths that name this account even where the
// general rules cannot see a name (a home folder outside /home, a name with blanks). Each is
// replaced whole when what follows it cannot continue a name.
struct PathScrubAccount {
    char prefixes[QV_PATH_SCRUB_MAX_PREFIXES][QV_PATH_SCRUB_PREFIX_SIZE];
    u32 lengths[QV_PATH_SCRUB_MAX_PREFIXES];
    u32 count;  // longest first
};

// Scrubs length bytes in place with this account's prefixes; the new length.
u32 path_scrub(char* text, u32 length);
// For text that starts part-way through a line: drops everything up to and including the first
// line feed (0 when there is none), moves the rest to the start and scrubs it; the new length.
u32 path_scrub_tail(char* text, u32 length);
// Scrubs a terminated text in place and terminates it at its new length; the same pointer.
char* path_scrub_cstr(char* text);

// The scrubber with explicit account prefixes (null: none).
u32 path_scrub_with(char* text, u32 length, const PathScrubAccount* account);
// Fills account from $HOME and the password database's home folder, each as named and with its
// links resolved, and the account name ("/media/<name>", "/run/media/<name>"); prefixes of one
// byte ("/") are left out.
void path_scrub_account_read(PathScrubAccount* account);
// Adds one literal prefix (ignored when empty, "/", too long or the table is full), keeping the
// table longest first.
void path_scrub_account_add(PathScrubAccount* account, const char* prefix);

// The pieces, pure. The matchers return the index just past the matched path, or 0.
u32 path_scrub_match_home(const char* text, u32 length, u32 index);
u32 path_scrub_match_drive(const char* text, u32 length, u32 index);
char ascii_lower(char c);
bool path_is_separator(char c);
// 0 when no separator stands at index, 1 for '/' or one backslash, 2 for a doubled backslash.
u32 path_separator_length(const char* text, u32 length, u32 index);
// Letters, digits, '-', '.', '_'.
bool path_scrub_is_word_byte(u8 c);
// The word bytes, '+', '@' and every byte from 0x80.
bool path_scrub_is_home_name_byte(u8 c);
// Bytes from 0x20 but '"', '*', '+', ',', '/', ':', ';', '<', '=', '>', '?', '[', '\', ']', '|'.
bool path_scrub_is_windows_name_byte(u8 c);
// Decimal digits only (no sign, blanks or overflow check); false for null, "" or any other byte.
bool parse_u64_decimal(const char* text, u64* out);
