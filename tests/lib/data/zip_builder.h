// A small zip writer for the archives no tool makes: any name, mode, method, flags and declared
// sizes, and zstd entries. Test code only.
#pragma once

#include <string>
#include <vector>

#include "lib/compress.h"
#include "lib/data/zip.h"
#include "support/test_arena.h"

// make_zip writes these fields as given, without checking or compressing, so data for a method
// other than stored must already be in that form.
struct ZipItem {
    std::string name;
    std::string data;
    u16 method = QV_ZIP_METHOD_STORED;
    u32 mode = 0100644;
    u16 flags = 0;
    // An i64 keeps -1 apart from every 32-bit size, 0xFFFFFFFF included.
    i64 size = -1;   // declared uncompressed size; -1: the data's
    i64 csize = -1;  // declared compressed size; -1: the data's
};

inline void put16(std::string* s, u32 v) {
    s->push_back((char)(v & 0xff));
    s->push_back((char)(v >> 8 & 0xff));
}
inline void put32(std::string* s, u32 v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// One pass fills two buffers: out takes the local records and dir the matching directory entries.
// dir is appended last, when its offset is known.
inline std::string make_zip(const std::vector<ZipItem>& items, const std::string& comment = "") {
    std::string out, dir;
    for (const ZipItem& it : items) {
        // Taken before the record is written, because the directory entry must point at the
        // record's first byte.
        u32 offset = (u32)out.size();
        u32 csize = it.csize >= 0 ? (u32)it.csize : (u32)it.data.size();
        u32 size = it.size >= 0 ? (u32)it.size : (u32)it.data.size();
        put32(&out, 0x04034b50);
        put16(&out, 20);
        put16(&out, it.flags);
        put16(&out, it.method);
        put32(&out, 0);
        put32(&out, 0);  // crc: not checked by the reader
        put32(&out, csize);
        put32(&out, size);
        put16(&out, (u32)it.name.size());
        put16(&out, 0);
        out += it.name + it.data;
        put32(&dir, 0x02014b50);
        // The high byte 3 names Unix as the host, which gives the mode in the upper half of the
        // external attributes its meaning.
        put16(&dir, 3 << 8 | 20);
        put16(&dir, 20);
        put16(&dir, it.flags);
        put16(&dir, it.method);
        put32(&dir, 0);
        put32(&dir, 0);
        put32(&dir, csize);
        put32(&dir, size);
        put16(&dir, (u32)it.name.size());
        put16(&dir, 0);
        put16(&dir, 0);
        put16(&dir, 0);
        put16(&dir, 0);
        put32(&dir, it.mode << 16);
        put32(&dir, offset);
        dir += it.name;
    }
    u32 dir_offset = (u32)out.size();
    out += dir;
    put32(&out, 0x06054b50);
    put16(&out, 0);
    put16(&out, 0);
    put16(&out, (u32)items.size());
    put16(&out, (u32)items.size());
    put32(&out, (u32)dir.size());
    put32(&out, dir_offset);
    // The length field has 16 bits, so a comment can be at most 65535 bytes long.
    put16(&out, (u32)comment.size());
    return out + comment;
}

// size_delta shifts only the declared size: 300 plain bytes with a delta of 1 declare 301. The
// compressed bytes are copied into the item before the arena goes.
inline ZipItem zstd_item(const std::string& name, const std::string& plain, i32 size_delta = 0) {
    TestArena arena;
    u32 n = 0;
    void* c = zstd_compress_alloc(plain.data(), (u32)plain.size(), 3, arena.get(), &n);
    ZipItem it;
    it.name = name;
    it.data.assign((const char*)c, n);
    it.method = QV_ZIP_METHOD_ZSTD;
    it.size = (i64)plain.size() + size_delta;
    return it;
}

// A link is stored as an entry whose data is the target path and whose mode carries the symlink
// type bits, 0120000.
inline ZipItem link_item(const std::string& name, const std::string& target) {
    ZipItem it;
    it.name = name;
    it.data = target;
    it.mode = 0120777;
    return it;
}

inline ZipItem file_item(const std::string& name, const std::string& data) {
    ZipItem it;
    it.name = name;
    it.data = data;
    return it;
}
