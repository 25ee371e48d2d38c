// The video tests' MP4 helpers: files read whole, ffprobe run as a black-box oracle (its flat
// key=value output), and a box builder for hand-made and hostile files.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "lib/base.h"

// Gives tests whole-file reads and writes, a flat map of what ffprobe reports, and string builders
// for MP4 boxes. Boxes are built from the inside out: vt_be writes the numbers, vt_box and vt_full
// put a size and type before a finished payload, and vt_trak turns a VtTrack into the nested boxes
// that vt_plain_file joins. The table payloads go in unchecked, so a test can make them contradict
// each other. A read returns an empty vector both for a file that cannot be opened and for an
// empty one.
static inline std::vector<u8> vt_read_file(const std::string& path) {
    std::vector<u8> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

static inline bool vt_write_file(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose writes out what stdio still buffers, so a full disk may show only here. It comes
    // before ok in the condition so that the handle is closed after a short write too.
    return fclose(f) == 0 && ok;
}

static inline std::string vt_fixture(const char* name) {
    return std::string(QV_TEST_DATA) + "/video/" + name;
}

static inline bool vt_have_ffprobe() {
    return system("ffprobe -version >/dev/null 2>&1") == 0;
}

// ffprobe's streams and packets as flat keys ("streams.stream.0.width" -> "72"), quotes removed.
static inline std::map<std::string, std::string> vt_probe(const std::string& path) {
    std::map<std::string, std::string> out;
    std::string command = "ffprobe -v error -show_streams -show_packets -of flat '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // Only the first = splits the line, so a value may contain more of them.
        size_t eq = s.find('=');
        if (eq == std::string::npos) continue;
        std::string value = s.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out[s.substr(0, eq)] = value;
    }
    // This is the wait status, not the bare exit code: "0" means success, and on Linux exit code 1
    // reads as "256". If popen fails, the map is empty and has no such key.
    out["exit"] = std::to_string(pclose(p));
    return out;
}

// ---- Box builder ----

static inline void vt_be(std::string* s, u64 v, u32 bytes) {
    // Highest byte first: 0x200 in 4 bytes gives 00 00 02 00. bytes must not exceed 8, because
    // shifting a u64 by 64 or more is undefined.
    for (u32 i = bytes; i-- > 0;) s->push_back((char)(v >> (8 * i)));
}

static inline std::string vt_box(const char* type, const std::string& payload) {
    std::string s;
    // The size counts itself and the type, 4 bytes each, so an empty payload gives 8.
    vt_be(&s, payload.size() + 8, 4);
    s.append(type, 4);
    return s + payload;
}

static inline std::string vt_full(const char* type, u32 version, u32 flags, const std::string& payload) {
    std::string head;
    // Version takes the top byte and flags the lower 24 bits; larger flags would change the
    // version.
    vt_be(&head, ((u64)version << 24) | flags, 4);
    return vt_box(type, head + payload);
}

static inline std::string vt_words(std::initializer_list<u64> words, u32 bytes = 4) {
    std::string s;
    for (u64 w : words) vt_be(&s, w, bytes);
    return s;
}

// A plain file's tables for one track, edited by the hostile cases.
struct VtTrack {
    const char* handler = "vide";
    const char* entry = "avc1";
    u32 timescale = 30000;
    std::string stts = vt_words({1, 4, 1000});
    std::string stsc = vt_words({1, 1, 2, 1});
    // A common size of 0 means that the four sizes are listed. Samples 1 and 2 take 10 + 20 = 30
    // bytes, which puts the second chunk at 32 + 30 = 62; all four fill the default 100-byte mdat.
    std::string stsz = vt_words({0, 4, 10, 20, 30, 40});
    std::string chunks = vt_words({2, 32, 62});  // two chunks of two samples in the mdat
    const char* chunk_type = "stco";
    std::string stss = vt_words({1, 1});
    std::string ctts;  // empty = none
    std::string elst;  // empty = none; else the elst payload after version/flags
    u32 elst_version = 0;
    u8 object_type = 0x40;  // a sound track's esds: 0x40 MPEG-4 audio (AAC), 0x6B MP3
};

static inline std::string vt_sample_entry(const VtTrack& t) {
    if (!strcmp(t.handler, "soun")) {
        std::string e(24, '\0');
        e[7] = 1;
        e[17] = 1;  // channelcount at entry byte 24 = payload byte 16; samplerate follows at 32
        std::string rate;
        vt_be(&rate, 22050u << 16, 4);
        // The lengths are passed explicitly because the literals contain zero bytes, where a plain
        // C string would end.
        std::string esds =
            vt_full("esds", 0, 0,
                    std::string("\x03\x80\x80\x80\x22\x00\x02\x00\x04\x80\x80\x80\x14", 13) +
                        std::string(1, (char)t.object_type) + std::string("\x15", 1) + std::string(11, '\0') +
                        std::string("\x05\x80\x80\x80\x02\x13\x90\x06\x80\x80\x80\x01\x02", 13));
        return vt_box(t.entry, e + rate + esds);
    }
    std::string e(78, '\0');
    e[7] = 1;
    e[24] = 0;
    e[25] = 64;  // width at entry byte 32
    e[27] = 48;  // height at 34
    return vt_box(t.entry, e + vt_box("avcC", std::string("\x01\x4d\x00\x1f\xff\xe0\x00", 7)));
}

static inline std::string vt_trak(const VtTrack& t, u32 track_id) {
    std::string stbl = vt_full("stsd", 0, 0, vt_words({1}) + vt_sample_entry(t)) + vt_full("stts", 0, 0, t.stts) +
                       (t.ctts.empty() ? "" : vt_full("ctts", 0, 0, t.ctts)) + vt_full("stsc", 0, 0, t.stsc) +
                       vt_full("stsz", 0, 0, t.stsz) + vt_full(t.chunk_type, 0, 0, t.chunks) +
                       (t.stss.empty() ? "" : vt_full("stss", 0, 0, t.stss));
    std::string hdlr = vt_full("hdlr", 0, 0, vt_words({0}) + t.handler + std::string(13, '\0'));
    // The duration is fixed at 4000, the default stts total of 4 x 1000; a test that edits stts
    // does not change it.
    std::string mdhd = vt_full("mdhd", 0, 0, vt_words({0, 0, t.timescale, 4000, 0}));
    std::string mdia = vt_box("mdia", mdhd + hdlr + vt_box("minf", vt_box("stbl", stbl)));
    std::string edts = t.elst.empty() ? "" : vt_box("edts", vt_full("elst", t.elst_version, 0, t.elst));
    return vt_box("trak", vt_full("tkhd", 0, 3, vt_words({0, 0, track_id, 0, 0, 0})) + edts + mdia);
}

// ftyp, mdat with `mdat_bytes` payload bytes at offset 32, then moov with the tracks.
static inline std::vector<u8> vt_plain_file(const std::vector<VtTrack>& tracks, u32 mdat_bytes = 100,
                                            const std::string& moov_extra = "") {
    // This box is 8 + 4 + 4 + 8 = 24 bytes, and the mdat header adds 8, hence the payload at 32. A
    // change of length here shifts the payload away from the default chunk offsets.
    std::string file = vt_box("ftyp", "isom" + vt_words({0x200}) + "isomavc1");
    file += vt_box("mdat", std::string(mdat_bytes, '\x11'));
    std::string moov = vt_full("mvhd", 0, 0, vt_words({0, 0, 1000, 0}) + std::string(80, '\0'));
    for (size_t i = 0; i < tracks.size(); i++) moov += vt_trak(tracks[i], (u32)i + 1);
    file += vt_box("moov", moov + moov_extra);
    return std::vector<u8>(file.begin(), file.end());
}
