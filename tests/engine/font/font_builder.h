// Test-side sfnt builder: big-endian byte writers, tables and the directory around them, so a
// test states the few table bytes it is about and gets a complete font.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct BeWriter {
    Bytes b;
    BeWriter& u8(uint32_t v) {
        b.push_back((uint8_t)v);
        return *this;
    }
    BeWriter& u16(uint32_t v) {
        b.push_back((uint8_t)(v >> 8));
        b.push_back((uint8_t)v);
        return *this;
    }
    BeWriter& i16(int32_t v) { return u16((uint32_t)(uint16_t)(int16_t)v); }
    BeWriter& u32(uint32_t v) {
        u16(v >> 16);
        return u16(v & 0xFFFF);
    }
    BeWriter& bytes(const Bytes& o) {
        b.insert(b.end(), o.begin(), o.end());
        return *this;
    }
    BeWriter& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

struct FontTable {
    std::string tag;
    Bytes data;
};

// One glyph of the builder's glyf table: its raw record (empty for a glyph without outline).
struct FontSpec {
    uint32_t units_per_em = 1000;
    int32_t loc_format = 0;
    uint32_t num_glyphs = 0;    // 0: the number of glyph records
    uint32_t long_metrics = 0;  // 0: every glyph
    std::vector<Bytes> glyphs;
    Bytes cmap;  // whole cmap table; empty: no table
    std::vector<FontTable> extra;
    bool omit_glyf = false;
};

inline Bytes sfnt_wrap(std::vector<FontTable> tables, uint32_t version = 0x00010000) {
    BeWriter w;
    w.u32(version).u16((uint32_t)tables.size()).u16(0).u16(0).u16(0);
    uint32_t offset = 12 + 16 * (uint32_t)tables.size();
    for (auto& t : tables) {
        w.u8(t.tag[0]).u8(t.tag[1]).u8(t.tag[2]).u8(t.tag[3]).u32(0).u32(offset).u32((uint32_t)t.data.size());
        offset += (uint32_t)((t.data.size() + 3) & ~3u);
    }
    for (auto& t : tables) {
        w.bytes(t.data);
        w.zeros(((t.data.size() + 3) & ~3u) - t.data.size());
    }
    return w.b;
}

inline std::vector<FontTable> font_tables(const FontSpec& s) {
    uint32_t glyphs = s.num_glyphs ? s.num_glyphs : (uint32_t)s.glyphs.size();
    uint32_t metrics = s.long_metrics ? s.long_metrics : glyphs;
    BeWriter head;
    head.u32(0x00010000).u32(0).u32(0).u32(0x5F0F3CF5).u16(0).u16(s.units_per_em).zeros(16);
    head.i16(0).i16(0).i16(0).i16(0).u16(0).u16(8).i16(2).i16(s.loc_format).i16(0);
    BeWriter hhea;
    hhea.u32(0x00010000).i16(800).i16(-200).i16(90).u16(1000).zeros(22).u16(metrics);
    BeWriter maxp;
    maxp.u32(0x00005000).u16(glyphs);
    BeWriter hmtx;
    for (uint32_t i = 0; i < metrics; i++) hmtx.u16(500 + i).i16((int32_t)i);
    for (uint32_t i = metrics; i < glyphs; i++) hmtx.i16(-(int32_t)i);
    BeWriter glyf, loca;
    uint32_t at = 0;
    for (auto& g : s.glyphs) {
        if (s.loc_format)
            loca.u32(at);
        else
            loca.u16(at / 2);
        glyf.bytes(g);
        if (g.size() & 1) glyf.u8(0);
        at = (uint32_t)glyf.b.size();
    }
    if (s.loc_format)
        loca.u32(at);
    else
        loca.u16(at / 2);
    std::vector<FontTable> t = {{"head", head.b}, {"hhea", hhea.b}, {"maxp", maxp.b}, {"hmtx", hmtx.b}};
    if (!s.omit_glyf) {
        t.push_back({"loca", loca.b});
        t.push_back({"glyf", glyf.b});
    }
    if (!s.cmap.empty()) t.push_back({"cmap", s.cmap});
    for (auto& e : s.extra) t.push_back(e);
    return t;
}

inline Bytes build_font(const FontSpec& s) {
    return sfnt_wrap(font_tables(s));
}

// A cmap table from (platform, encoding, subtable) records; identical subtables are shared.
inline Bytes cmap_table(const std::vector<std::pair<std::pair<uint32_t, uint32_t>, Bytes>>& records) {
    BeWriter w;
    w.u16(0).u16((uint32_t)records.size());
    uint32_t offset = 4 + 8 * (uint32_t)records.size();
    std::vector<uint32_t> offsets;
    BeWriter body;
    for (auto& r : records) {
        offsets.push_back(offset + (uint32_t)body.b.size());
        body.bytes(r.second);
    }
    for (size_t i = 0; i < records.size(); i++)
        w.u16(records[i].first.first).u16(records[i].first.second).u32(offsets[i]);
    w.bytes(body.b);
    return w.b;
}

struct Seg4 {
    uint32_t start, end;
    int32_t delta;
    std::vector<uint32_t> glyphs;  // empty: idRangeOffset 0
};

// A format 4 subtable; the final 0xFFFF segment is added.
inline Bytes cmap_format4(std::vector<Seg4> segs) {
    segs.push_back({0xFFFF, 0xFFFF, 1, {}});
    uint32_t n = (uint32_t)segs.size();
    BeWriter w;
    w.u16(4).u16(0).u16(0).u16(2 * n).u16(0).u16(0).u16(0);
    for (auto& s : segs) w.u16(s.end);
    w.u16(0);
    for (auto& s : segs) w.u16(s.start);
    for (auto& s : segs) w.u16((uint32_t)(s.delta & 0xFFFF));
    uint32_t array_words = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (segs[i].glyphs.empty())
            w.u16(0);
        else
            w.u16(2 * (n - i) + 2 * array_words), array_words += (uint32_t)segs[i].glyphs.size();
    }
    for (auto& s : segs)
        for (auto g : s.glyphs) w.u16(g);
    uint32_t len = (uint32_t)w.b.size();
    w.b[2] = (uint8_t)(len >> 8), w.b[3] = (uint8_t)len;
    return w.b;
}

// A format 12 or 13 subtable from (start, end, glyph) groups.
inline Bytes cmap_groups(uint32_t format, const std::vector<std::vector<uint32_t>>& groups) {
    BeWriter w;
    w.u16(format).u16(0).u32(16 + 12 * (uint32_t)groups.size()).u32(0).u32((uint32_t)groups.size());
    for (auto& g : groups) w.u32(g[0]).u32(g[1]).u32(g[2]);
    return w.b;
}

// A simple glyph from contours of (x, y, on-curve) points, with long coordinates and no repeats.
struct GPoint {
    int32_t x, y;
    bool on;
};
inline Bytes simple_glyph(const std::vector<std::vector<GPoint>>& contours) {
    BeWriter w;
    int32_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    w.i16((int32_t)contours.size()).i16(xmin).i16(ymin).i16(xmax).i16(ymax);
    uint32_t end = 0;
    for (auto& c : contours) {
        end += (uint32_t)c.size();
        w.u16(end - 1);
    }
    w.u16(0);
    for (auto& c : contours)
        for (auto& p : c) w.u8(p.on ? 1 : 0);
    int32_t px = 0, py = 0;
    for (auto& c : contours)
        for (auto& p : c) w.i16(p.x - px), px = p.x;
    for (auto& c : contours)
        for (auto& p : c) w.i16(p.y - py), py = p.y;
    return w.b;
}

// A composite component record.
inline void component(BeWriter& w, uint32_t flags, uint32_t glyph, int32_t a1, int32_t a2,
                      std::vector<int32_t> scales) {
    w.u16(flags | 0x0001).u16(glyph).i16(a1).i16(a2);
    for (auto s : scales) w.i16(s);
}
inline Bytes composite_header() {
    BeWriter w;
    w.i16(-1).zeros(8);
    return w.b;
}

inline Bytes build_collection(const Bytes& face, uint32_t count) {
    // Every entry points at one copy of the face; its table offsets are rebased past the header.
    uint32_t header = 12 + 4 * count;
    Bytes f = face;
    uint32_t tables = (uint32_t)f[4] << 8 | f[5];
    for (uint32_t i = 0; i < tables; i++) {
        uint8_t* r = &f[12 + 16 * i + 8];
        uint32_t off = (uint32_t)r[0] << 24 | r[1] << 16 | r[2] << 8 | r[3];
        off += header;
        r[0] = (uint8_t)(off >> 24), r[1] = (uint8_t)(off >> 16), r[2] = (uint8_t)(off >> 8), r[3] = (uint8_t)off;
    }
    BeWriter w;
    w.u32(0x74746366).u32(0x00010000).u32(count);
    for (uint32_t i = 0; i < count; i++) w.u32(header);
    w.bytes(f);
    return w.b;
}

// The real font the tests read, from the fonts-dejavu-core package.
#define DEJAVU_SANS "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

// A whole file, or nothing when it cannot be read.
inline Bytes read_file(const char* path) {
    Bytes b;
    FILE* f = fopen(path, "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + got);
    fclose(f);
    return b;
}

// Seeded byte mutations for the mutation loops: a xorshift generator and 1..max_edits edits per
// call (a random byte, one flipped bit, or 0x00 / 0xFF) within the first `span` bytes.
struct ByteMutator {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    }
    void mutate(Bytes& m, size_t span, uint32_t max_edits) {
        uint32_t edits = 1 + (uint32_t)(next() % max_edits);
        for (uint32_t e = 0; e < edits; e++) {
            size_t at = next() % span;
            switch (next() % 3) {
                case 0:
                    m[at] = (uint8_t)next();
                    break;
                case 1:
                    m[at] ^= (uint8_t)(1u << (next() % 8));
                    break;
                default:
                    m[at] = (next() & 1) ? 0xFF : 0x00;
                    break;
            }
        }
    }
};
