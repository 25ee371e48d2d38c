// self_update.h: the rules the engine's self update shares with the installer. For now, the test
// of a file name taken from outside (a URL's last segment, a product or platform name) before it
// names anything on disk.
// Callers: the install jobs (the file name of a downloaded pack); the self update.
// Threads: pure; any thread.
// Never: accepts a separator, an empty name, "." or "..".
#pragma once

#include "lib/base.h"

// 1 when the text holds 1 to 64 bytes, each an ASCII letter, digit, '_', '-' or '.', and is
// neither "." nor ".."; 0 otherwise and for null.
i32 self_update_name_is_safe(const char* text, u32 len);
