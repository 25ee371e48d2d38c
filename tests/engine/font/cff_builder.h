// Test-side CFF and CFF2 table builder: charstrings written as numbers and operators, INDEXes,
// Top and Private DICTs, charsets, CID font DICTs with FDSelect, and CFF2 variation stores, so a
// test states the charstrings it is about and gets a complete OpenType font around them; and three
// tables that use every feature of the interpreter (name-keyed, CID-keyed, CFF2).
#pragma once

#include <math.h>

#include <array>

#include "font_builder.h"

// One charstring: numbers in their shortest integer form (or 16.16 when fractional), operators
// as their byte (1200 + x for the escaped 12 x).
struct Cs {
    Bytes b;
    Cs& n(double v) {
        if (v == floor(v) && v >= -107 && v <= 107) {
            b.push_back((uint8_t)(v + 139));
        } else if (v == floor(v) && v >= 108 && v <= 1131) {
            int w = (int)v - 108;
            b.push_back((uint8_t)(247 + w / 256)), b.push_back((uint8_t)(w % 256));
        } else if (v == floor(v) && v <= -108 && v >= -1131) {
            int w = -(int)v - 108;
            b.push_back((uint8_t)(251 + w / 256)), b.push_back((uint8_t)(w % 256));
        } else if (v == floor(v) && v >= -32768 && v <= 32767) {
            int w = (int)v;
            b.push_back(28), b.push_back((uint8_t)(w >> 8)), b.push_back((uint8_t)w);
        } else {
            int32_t f = (int32_t)lround(v * 65536.0);
            b.push_back(255);
            for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)((uint32_t)f >> s));
        }
        return *this;
    }
    Cs& ns(std::initializer_list<double> vs) {
        for (double v : vs) n(v);
        return *this;
    }
    Cs& op(int o) {
        if (o >= 1200) b.push_back(12), o -= 1200;
        b.push_back((uint8_t)o);
        return *this;
    }
    Cs& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
};

enum : int {
    T2_HSTEM = 1,
    T2_VSTEM = 3,
    T2_VMOVETO = 4,
    T2_RLINETO = 5,
    T2_HLINETO = 6,
    T2_VLINETO = 7,
    T2_RRCURVETO = 8,
    T2_CALLSUBR = 10,
    T2_RETURN = 11,
    T2_ENDCHAR = 14,
    T2_VSINDEX = 15,
    T2_BLEND = 16,
    T2_HSTEMHM = 18,
    T2_HINTMASK = 19,
    T2_CNTRMASK = 20,
    T2_RMOVETO = 21,
    T2_HMOVETO = 22,
    T2_VSTEMHM = 23,
    T2_RCURVELINE = 24,
    T2_RLINECURVE = 25,
    T2_VVCURVETO = 26,
    T2_HHCURVETO = 27,
    T2_CALLGSUBR = 29,
    T2_VHCURVETO = 30,
    T2_HVCURVETO = 31,
    T2_DOTSECTION = 1200,
    T2_HFLEX = 1234,
    T2_FLEX = 1235,
    T2_HFLEX1 = 1236,
    T2_FLEX1 = 1237,
};

// An INDEX of u16 (CFF) or u32 (CFF2) count with 4-byte offsets.
inline Bytes cff_index(const std::vector<Bytes>& items, bool cff2 = false, uint32_t off_size = 4) {
    BeWriter w;
    if (cff2)
        w.u32((uint32_t)items.size());
    else
        w.u16((uint32_t)items.size());
    if (items.empty()) return w.b;
    w.u8(off_size);
    uint32_t at = 1;
    auto off = [&](uint32_t v) {
        for (int s = 8 * ((int)off_size - 1); s >= 0; s -= 8) w.u8((v >> s) & 0xFF);
    };
    off(at);
    for (auto& i : items) off(at += (uint32_t)i.size());
    for (auto& i : items) w.bytes(i);
    return w.b;
}

// A DICT operand in the fixed five-byte form, so offsets can be patched without moving anything.
inline void dict_int(Bytes& d, int32_t v) {
    d.push_back(29);
    for (int s = 24; s >= 0; s -= 8) d.push_back((uint8_t)((uint32_t)v >> s));
}
inline void dict_op(Bytes& d, int op) {
    if (op >= 1200) d.push_back(12), op -= 1200;
    d.push_back((uint8_t)op);
}
// A DICT real operand from its text (digits, '.', 'E', 'E-', '-').
inline void dict_real(Bytes& d, const char* text) {
    std::vector<uint8_t> nib;
    for (const char* p = text; *p; p++) {
        if (*p >= '0' && *p <= '9')
            nib.push_back((uint8_t)(*p - '0'));
        else if (*p == '.')
            nib.push_back(10);
        else if (*p == 'E' && p[1] == '-')
            nib.push_back(12), p++;
        else if (*p == 'E')
            nib.push_back(11);
        else if (*p == '-')
            nib.push_back(14);
    }
    nib.push_back(15);
    if (nib.size() & 1) nib.push_back(15);
    d.push_back(30);
    for (size_t i = 0; i < nib.size(); i += 2) d.push_back((uint8_t)(nib[i] << 4 | nib[i + 1]));
}

struct CffSpec {
    std::vector<Bytes> charstrings;
    std::vector<Bytes> global_subrs;
    std::vector<Bytes> local_subrs;
    Bytes font_matrix;  // DICT operands for FontMatrix (12 7); empty: none
    Bytes charset;      // a custom charset (format byte and data); empty: ISOAdobe
    // CID-keyed: one local subroutine list per font DICT and the FDSelect bytes (format first).
    std::vector<std::vector<Bytes>> fd_subrs;
    Bytes fd_select;
    Bytes extra_top;  // more Top DICT bytes
};

inline Bytes build_cff(const CffSpec& s) {
    bool cid = !s.fd_subrs.empty();
    Bytes name_index = cff_index({{'T'}});
    auto top_dict = [&](int32_t charstrings, int32_t priv_size, int32_t priv_at, int32_t charset, int32_t fd_array,
                        int32_t fd_select) {
        Bytes d;
        if (cid) {
            dict_int(d, 0), dict_int(d, 0), dict_int(d, 0), dict_op(d, 1230);
        }
        d.insert(d.end(), s.extra_top.begin(), s.extra_top.end());
        if (!s.font_matrix.empty()) d.insert(d.end(), s.font_matrix.begin(), s.font_matrix.end()), dict_op(d, 1207);
        dict_int(d, charset), dict_op(d, 15);
        dict_int(d, charstrings), dict_op(d, 17);
        if (priv_size) dict_int(d, priv_size), dict_int(d, priv_at), dict_op(d, 18);
        if (cid) dict_int(d, fd_array), dict_op(d, 1236), dict_int(d, fd_select), dict_op(d, 1237);
        return d;
    };
    bool has_private = !s.local_subrs.empty() && !cid;
    Bytes probe = cff_index({top_dict(0, has_private ? 6 : 0, 0, 0, 0, 0)});
    Bytes globals = cff_index(s.global_subrs);
    uint32_t at = 4 + (uint32_t)name_index.size() + (uint32_t)probe.size() + 2 + (uint32_t)globals.size();
    Bytes body;
    auto place = [&](const Bytes& b) {
        uint32_t p = at + (uint32_t)body.size();
        body.insert(body.end(), b.begin(), b.end());
        return (int32_t)p;
    };
    int32_t charstrings = place(cff_index(s.charstrings));
    int32_t priv_at = 0;
    if (has_private) {
        Bytes priv;
        dict_int(priv, 6), dict_op(priv, 19);
        priv_at = place(priv);
        place(cff_index(s.local_subrs));
    }
    int32_t charset = 0;
    if (!s.charset.empty()) charset = place(s.charset);
    int32_t fd_array = 0, fd_select = 0;
    if (cid) {
        if (s.charset.empty()) {  // CID fonts need a custom charset: identity
            Bytes cs = {0};
            for (size_t g = 1; g < s.charstrings.size(); g++) cs.push_back((uint8_t)(g >> 8)), cs.push_back((uint8_t)g);
            charset = place(cs);
        }
        // Each font DICT names a Private of 6 bytes whose Subrs follow it.
        std::vector<int32_t> privs;
        for (auto& subrs : s.fd_subrs) {
            Bytes priv;
            dict_int(priv, 6), dict_op(priv, 19);
            privs.push_back(place(priv));
            place(cff_index(subrs));
        }
        std::vector<Bytes> fds;
        for (int32_t p : privs) {
            Bytes fd;
            dict_int(fd, 6), dict_int(fd, p), dict_op(fd, 18);
            fds.push_back(fd);
        }
        fd_array = place(cff_index(fds));
        fd_select = place(s.fd_select);
    }
    BeWriter w;
    w.u8(1).u8(0).u8(4).u8(4);
    w.bytes(name_index);
    w.bytes(cff_index({top_dict(charstrings, has_private ? 6 : 0, priv_at, charset, fd_array, fd_select)}));
    w.u16(0);  // String INDEX
    w.bytes(globals);
    w.bytes(body);
    return w.b;
}

// A region list and item variation data lists for a CFF2 vstore or an HVAR/MVAR/GDEF store.
struct VarRegion {
    std::vector<std::array<int32_t, 3>> axes;  // start, peak, end (F2DOT14)
};
struct VarData {
    std::vector<uint16_t> regions;
    std::vector<std::vector<int32_t>> rows;  // one delta per region; 16-bit words for all columns
};
inline Bytes item_variation_store(uint32_t axis_count, const std::vector<VarRegion>& regions,
                                  const std::vector<VarData>& data) {
    BeWriter list;
    list.u16(axis_count).u16((uint32_t)regions.size());
    for (auto& r : regions)
        for (auto& a : r.axes) list.i16(a[0]).i16(a[1]).i16(a[2]);
    std::vector<Bytes> datas;
    for (auto& d : data) {
        BeWriter w;
        w.u16((uint32_t)d.rows.size()).u16((uint32_t)d.regions.size()).u16((uint32_t)d.regions.size());
        for (auto r : d.regions) w.u16(r);
        for (auto& row : d.rows)
            for (auto v : row) w.i16(v);
        datas.push_back(w.b);
    }
    BeWriter w;
    uint32_t header = 8 + 4 * (uint32_t)data.size();
    w.u16(1).u32(header).u16((uint32_t)data.size());
    uint32_t at = header + (uint32_t)list.b.size();
    for (auto& d : datas) w.u32(at), at += (uint32_t)d.size();
    w.bytes(list.b);
    for (auto& d : datas) w.bytes(d);
    return w.b;
}

struct Cff2Spec {
    std::vector<Bytes> charstrings;
    std::vector<Bytes> global_subrs;
    // One entry per font DICT: its local subroutines; an empty list gives a font DICT without Private.
    std::vector<std::vector<Bytes>> fd_subrs;
    Bytes vstore;  // an item variation store; empty: none
};

inline Bytes build_cff2(const Cff2Spec& s) {
    auto top = [&](int32_t charstrings, int32_t fd_array, int32_t vstore) {
        Bytes d;
        dict_int(d, charstrings), dict_op(d, 17);
        if (!s.fd_subrs.empty()) dict_int(d, fd_array), dict_op(d, 1236);
        if (!s.vstore.empty()) dict_int(d, vstore), dict_op(d, 24);
        return d;
    };
    uint32_t top_size = (uint32_t)top(0, 0, 0).size();
    Bytes globals = cff_index(s.global_subrs, true);
    uint32_t at = 5 + top_size + (uint32_t)globals.size();
    Bytes body;
    auto place = [&](const Bytes& b) {
        uint32_t p = at + (uint32_t)body.size();
        body.insert(body.end(), b.begin(), b.end());
        return (int32_t)p;
    };
    int32_t charstrings = place(cff_index(s.charstrings, true));
    int32_t fd_array = 0;
    if (!s.fd_subrs.empty()) {
        std::vector<Bytes> fds;
        for (auto& subrs : s.fd_subrs) {
            Bytes fd;
            if (!subrs.empty()) {
                Bytes priv;
                dict_int(priv, 6), dict_op(priv, 19);
                int32_t p = place(priv);
                place(cff_index(subrs, true));
                dict_int(fd, 6), dict_int(fd, p), dict_op(fd, 18);
            }
            fds.push_back(fd);
        }
        fd_array = place(cff_index(fds, true));
    }
    int32_t vstore = 0;
    if (!s.vstore.empty()) {
        BeWriter v;
        v.u16((uint32_t)s.vstore.size()).bytes(s.vstore);
        vstore = place(v.b);
    }
    BeWriter w;
    w.u8(2).u8(0).u8(5).u16(top_size);
    w.bytes(top(charstrings, fd_array, vstore));
    w.bytes(globals);
    w.bytes(body);
    return w.b;
}

// An fvar table with `axes` axes (tags "ax00", "ax01", ...; -1..0..1 each in user units).
inline Bytes fvar_table(uint32_t axes) {
    BeWriter w;
    w.u32(0x00010000).u16(16).u16(2).u16(axes).u16(20).u16(0).u16(4 + 4 * axes);
    for (uint32_t i = 0; i < axes; i++)
        w.u8('a').u8('x').u8('0' + i / 10).u8('0' + i % 10).u32(0xFFFF0000u).u32(0).u32(0x00010000).u16(0).u16(0);
    return w.b;
}

// A font with the given CFF or CFF2 table ("CFF " or "CFF2"), one glyph per charstring.
inline Bytes cff_font(const char* tag, const Bytes& table, uint32_t glyphs, uint32_t units_per_em = 1000,
                      std::vector<FontTable> extra = {}) {
    FontSpec s;
    s.units_per_em = units_per_em;
    s.num_glyphs = glyphs;
    s.omit_glyf = true;
    s.cmap = cmap_table({{{3, 1}, cmap_format4({{65, 90, -64, {}}})}});
    s.extra = {{tag, table}};
    for (auto& e : extra) s.extra.push_back(e);
    return sfnt_wrap(font_tables(s), 0x4F54544F);
}

// One axis; region 0 peaks at the default (scalar 1), region 1 away from it (scalar 0), region 2
// spans zero (scalar 1).
inline Bytes two_data_store() {
    return item_variation_store(1, {{{{-16384, 0, 16384}}}, {{{0, 16384, 16384}}}, {{{-16384, 8192, 16384}}}},
                                {{{0, 1}, {}}, {{2}, {}}});
}

// A CFF font using every feature the interpreter has: local and global subroutines, hint masks,
// flex, seac through a custom charset, and a FontMatrix.
inline Bytes feature_cff() {
    CffSpec s;
    Cs body = Cs().ns({500, 10, 20, 30, 5}).op(T2_HSTEMHM).ns({0, 5}).op(T2_HINTMASK).raw({0xC0});
    body.ns({50, 60}).op(T2_RMOVETO).n(-107).op(T2_CALLSUBR).n(-107).op(T2_CALLGSUBR);
    body.ns({1, 2, 3, 4, 5, 6, 7}).op(T2_HFLEX).ns({10, 5, 5, 10, 10, 5, -5, -10, 3}).op(T2_HVCURVETO);
    body.ns({3, 10, 1, 2, 10}).op(T2_VVCURVETO).ns({1, 0, 1, 1, 0, 1, 5, 5}).op(T2_RCURVELINE).op(T2_ENDCHAR);
    s.charstrings = {Cs().op(T2_ENDCHAR).b, body.b,
                     Cs().ns({0, 100}).op(T2_RMOVETO).ns({5, 5}).op(T2_RLINETO).op(T2_ENDCHAR).b,
                     Cs().ns({20, 30, 'A', 0xC2}).op(T2_ENDCHAR).b};
    s.local_subrs = {Cs().ns({10, 0, 0, 10, -10, 0}).op(T2_RLINETO).op(T2_RETURN).b};
    s.global_subrs = {Cs().ns({0, 0}).op(T2_RMOVETO).ns({1, 1, 2, 2, 3, 3}).op(T2_RRCURVETO).op(T2_RETURN).b};
    s.charset = {0, 0, 34, 0, 125, 0, 35};
    dict_real(s.font_matrix, ".0005"), dict_int(s.font_matrix, 0), dict_int(s.font_matrix, 0);
    dict_real(s.font_matrix, ".0005"), dict_int(s.font_matrix, 0), dict_int(s.font_matrix, 0);
    return build_cff(s);
}

inline Bytes feature_cid() {
    CffSpec s;
    Bytes call = Cs().n(-107).op(T2_CALLSUBR).ns({5, 5}).op(T2_RLINETO).op(T2_ENDCHAR).b;
    s.charstrings = {Cs().op(T2_ENDCHAR).b, call, call, call};
    s.fd_subrs = {{Cs().ns({1, 1}).op(T2_RMOVETO).op(T2_RETURN).b}, {Cs().ns({2, 2}).op(T2_RMOVETO).op(T2_RETURN).b}};
    s.fd_select = {3, 0, 2, 0, 0, 0, 0, 2, 1, 0, 4};
    return build_cff(s);
}

inline Bytes feature_cff2() {
    Cff2Spec s;
    Cs g = Cs().n(1).op(T2_VSINDEX).ns({10, 20, 5, 6, 2}).op(T2_BLEND).op(T2_RMOVETO).n(-107).op(T2_CALLSUBR);
    g.ns({0, 10, 20}).op(T2_HSTEM).op(T2_HINTMASK).raw({0x80}).ns({1, 2, 3, 4, 5, 6}).op(T2_RRCURVETO);
    s.charstrings = {Bytes{}, g.b,
                     Cs().ns({10, 20, 1, 100, 2, 200, 2}).op(T2_BLEND).op(T2_RMOVETO).ns({3, 3}).op(T2_RLINETO).b};
    s.fd_subrs = {{}, {Cs().ns({4, 5, 6, 7}).op(T2_RLINETO).b}};
    s.vstore = two_data_store();
    return build_cff2(s);
}
