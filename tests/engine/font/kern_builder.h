// Test-side kerning tables: GPOS with PairPos subtables of both formats (specific pairs, class
// matrices), Extension subtables, and the legacy 'kern' table's format 0.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "font_builder.h"

struct GposCell {
    uint32_t c1, c2;
    int32_t value;
};

// PairPos format 1 with XAdvance in value1 only: sets[first glyph] = {(second, value)}.
inline Bytes pair_pos1(const std::map<uint32_t, std::vector<std::pair<uint32_t, int32_t>>>& sets) {
    uint32_t n = (uint32_t)sets.size();
    uint32_t cov_at = 10 + 2 * n;
    BeWriter cov, body, w;
    cov.u16(1).u16(n);
    for (auto& s : sets) cov.u16(s.first);
    uint32_t at = cov_at + (uint32_t)cov.b.size();
    std::vector<uint32_t> offsets;
    for (auto& s : sets) {
        offsets.push_back(at + (uint32_t)body.b.size());
        body.u16((uint32_t)s.second.size());
        for (auto& p : s.second) body.u16(p.first).i16(p.second);
    }
    w.u16(1).u16(cov_at).u16(4).u16(0).u16(n);
    for (uint32_t o : offsets) w.u16(o);
    return w.bytes(cov.b).bytes(body.b).b;
}

// A ClassDef format 2 table of one range per glyph.
inline Bytes class_def(const std::map<uint32_t, uint32_t>& classes) {
    BeWriter w;
    w.u16(2).u16((uint32_t)classes.size());
    for (auto& c : classes) w.u16(c.first).u16(c.first).u16(c.second);
    return w.b;
}

// PairPos format 2 over a coverage range first..last; both=true puts each value in value1 and
// value2 halves (so a cell may exceed 16 bits).
inline Bytes pair_pos2(uint32_t first, uint32_t last, const std::map<uint32_t, uint32_t>& cd1,
                       const std::map<uint32_t, uint32_t>& cd2, uint32_t n1, uint32_t n2,
                       const std::vector<GposCell>& cells, bool both = false) {
    uint32_t cell = both ? 4 : 2;
    uint32_t head = 16 + n1 * n2 * cell;
    Bytes c1 = cd1.empty() ? Bytes() : class_def(cd1), c2 = cd2.empty() ? Bytes() : class_def(cd2);
    BeWriter cov;
    cov.u16(2).u16(1).u16(first).u16(last).u16(0);
    uint32_t cov_at = head, c1_at = cov_at + (uint32_t)cov.b.size(), c2_at = c1_at + (uint32_t)c1.size();
    BeWriter w;
    w.u16(2)
        .u16(cov_at)
        .u16(4)
        .u16(both ? 4 : 0)
        .u16(c1.empty() ? 0 : c1_at)
        .u16(c2.empty() ? 0 : c2_at)
        .u16(n1)
        .u16(n2);
    std::vector<int32_t> grid(n1 * n2, 0);
    for (auto& c : cells) grid[c.c1 * n2 + c.c2] = c.value;
    for (int32_t v : grid) {
        if (both)
            w.i16(v / 2).i16(v - v / 2);
        else
            w.i16(v);
    }
    return w.bytes(cov.b).bytes(c1).bytes(c2).b;
}

struct GposLookup {
    uint32_t type;
    std::vector<Bytes> subtables;
};

// GPOS with features (tag, lookup indices) over the lookups given.
inline Bytes gpos_table(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& features,
                        const std::vector<GposLookup>& lookups) {
    BeWriter fl, ll;
    fl.u16((uint32_t)features.size());
    uint32_t at = 2 + 6 * (uint32_t)features.size();
    BeWriter ftables;
    for (auto& f : features) {
        fl.u8(f.first[0]).u8(f.first[1]).u8(f.first[2]).u8(f.first[3]).u16(at + (uint32_t)ftables.b.size());
        ftables.u16(0).u16((uint32_t)f.second.size());
        for (uint32_t i : f.second) ftables.u16(i);
    }
    fl.bytes(ftables.b);
    ll.u16((uint32_t)lookups.size());
    at = 2 + 2 * (uint32_t)lookups.size();
    BeWriter ltables;
    for (auto& l : lookups) {
        ll.u16(at + (uint32_t)ltables.b.size());
        BeWriter one;
        uint32_t sub_at = 6 + 2 * (uint32_t)l.subtables.size();
        one.u16(l.type).u16(0).u16((uint32_t)l.subtables.size());
        BeWriter subs;
        for (auto& s : l.subtables) {
            one.u16(sub_at + (uint32_t)subs.b.size());
            subs.bytes(s);
        }
        ltables.bytes(one.bytes(subs.b).b);
    }
    ll.bytes(ltables.b);
    BeWriter g;
    g.u32(0x00010000).u16(0).u16(10).u16(10 + (uint32_t)fl.b.size());
    return g.bytes(fl.b).bytes(ll.b).b;
}

// An Extension subtable wrapping a PairPos subtable.
inline Bytes extension(const Bytes& pair) {
    BeWriter w;
    w.u16(1).u16(2).u32(8);
    return w.bytes(pair).b;
}

inline Bytes legacy_kern(const std::vector<std::tuple<uint32_t, uint32_t, int32_t>>& pairs) {
    BeWriter w;
    uint32_t n = (uint32_t)pairs.size();
    w.u16(0).u16(1).u16(0).u16(14 + 6 * n).u16(0x0001).u16(n).u16(0).u16(0).u16(0);
    for (auto& p : pairs) w.u16(std::get<0>(p)).u16(std::get<1>(p)).i16(std::get<2>(p));
    return w.b;
}
