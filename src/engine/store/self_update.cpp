// self_update.cpp: the file-name rule of the self update and the installer.
#include "engine/store/self_update.h"

i32 self_update_name_is_safe(const char* text, u32 len) {
    if (!text || len == 0 || len > 64) return 0;
    for (u32 i = 0; i < len; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok) return 0;
    }
    // Names that are folders, not files: the one we are in and its parent.
    if ((len == 1 && text[0] == '.') || (len == 2 && text[0] == '.' && text[1] == '.')) return 0;
    return 1;
}
