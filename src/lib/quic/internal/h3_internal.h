// h3_internal.h: what the HTTP/3 sources share and no caller needs: the QPACK tables' layout.
#pragma once

#include "lib/base.h"

struct QpackStaticEntry {
    const char* name;
    const char* value;
    u8 name_len;
    u8 value_len;
};

struct QpackHuffCode {
    u32 code;
    u32 bits;
};

extern const QpackStaticEntry qpack_static_table[];
extern const QpackHuffCode qpack_huffman_table[257];
