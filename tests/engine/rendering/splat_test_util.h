// Fixtures of the splat tests: seeded splat clouds, a binary PLY writer, SPZ payloads gzip-wrapped by
// our own stored-block writer or by zlib (a black-box oracle), a temporary folder that is also the
// user data folder, and an import run over a chosen number of lanes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "engine/rendering/splat_import.h"
#include "lib/checksum.h"
#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "lib/rng.h"
#include "lib/thread_context.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

namespace splat_test {

// One splat as a 3DGS PLY row stores it (before the axis conversion).
struct Splat {
    f32 pos[3];
    f32 dc[3];
    f32 opacity;
    f32 scale[3];
    f32 rot[4];
    std::vector<f32> rest;
};

// A seeded cloud: a floor of `floor` splats on y = 0 (stored y is negated on import) and the rest
// spread above it.
inline std::vector<Splat> make_cloud(u32 count, u64 seed, u32 rest_count = 0, u32 floor = 0) {
    Pcg32 g;
    pcg32_seed(&g, seed, 7);
    std::vector<Splat> out(count);
    for (u32 i = 0; i < count; i++) {
        Splat& s = out[i];
        for (u32 k = 0; k < 3; k++) s.pos[k] = pcg32_range_f32(&g, -10.0f, 10.0f);
        if (i < floor)
            s.pos[1] = 0.0f;
        else
            s.pos[1] = -pcg32_range_f32(&g, 0.2f, 6.0f);
        for (u32 k = 0; k < 3; k++) s.dc[k] = pcg32_range_f32(&g, -1.5f, 1.5f);
        s.opacity = pcg32_range_f32(&g, -4.0f, 4.0f);
        for (u32 k = 0; k < 3; k++) s.scale[k] = pcg32_range_f32(&g, -6.0f, 0.5f);
        for (u32 k = 0; k < 4; k++) s.rot[k] = pcg32_range_f32(&g, -1.0f, 1.0f);
        for (u32 k = 0; k < rest_count; k++) s.rest.push_back(pcg32_range_f32(&g, -1.2f, 1.2f));
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Binary little-endian PLY: x y z, an extra normal nx, f_dc, f_rest, opacity, scales, rotations.
// `before_vertex` lines go between the format line and the vertex element.
inline std::string ply_bytes(const std::vector<Splat>& splats, u32 rest_count, const std::string& before_vertex = "",
                             const std::string& eol = "\n") {
    std::string h = "ply" + eol + "format binary_little_endian 1.0" + eol + "comment made by the splat tests" + eol;
    h += before_vertex;
    h += "element vertex " + std::to_string(splats.size()) + eol;
    const char* names[] = {"x", "y", "z", "nx", "f_dc_0", "f_dc_1", "f_dc_2"};
    for (const char* n : names) h += std::string("property float ") + n + eol;
    for (u32 k = 0; k < rest_count; k++) h += "property float f_rest_" + std::to_string(k) + eol;
    const char* tail[] = {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"};
    for (const char* n : tail) h += std::string("property float32 ") + n + eol;
    h += "end_header" + eol;
    for (const Splat& s : splats) {
        std::vector<f32> row = {s.pos[0], s.pos[1], s.pos[2], 0.0f, s.dc[0], s.dc[1], s.dc[2]};
        for (u32 k = 0; k < rest_count; k++) row.push_back(k < s.rest.size() ? s.rest[k] : 0.0f);
        row.insert(row.end(), {s.opacity, s.scale[0], s.scale[1], s.scale[2], s.rot[0], s.rot[1], s.rot[2], s.rot[3]});
        h.append((const char*)row.data(), row.size() * 4);
    }
    return h;
}

// The decompressed SPZ content: header and the five streams of n points, seeded.
inline std::string spz_payload(u32 version, u32 n, u64 seed, u8 fractional_bits = 12, u8 flags = 1) {
    Pcg32 g;
    pcg32_seed(&g, seed, 3);
    std::string d(16, '\0');
    memcpy(&d[0], "NGSP", 4);
    memcpy(&d[4], &version, 4);
    memcpy(&d[8], &n, 4);
    d[13] = (char)fractional_bits;
    d[14] = (char)flags;
    u32 rot = version == 3 ? 4 : 3;
    u64 streams = (u64)n * (16 + rot);
    for (u64 i = 0; i < streams; i++) d.push_back((char)(pcg32_next(&g) & 0xFF));
    return d;
}

// gzip with stored deflate blocks, our own framing: optional file name and header CRC.
inline std::string gzip_stored(const std::string& data, bool name = false, bool header_crc = false) {
    std::string out = {'\x1f', '\x8b', '\x08', (char)((name ? 8 : 0) | (header_crc ? 2 : 0)), 0, 0, 0, 0, 0, 3};
    if (name) out += std::string("scene.spz") + '\0';
    if (header_crc) out += std::string("\x12\x34", 2);
    size_t at = 0;
    do {
        size_t n = data.size() - at < 65535 ? data.size() - at : 65535;
        bool last = at + n == data.size();
        out.push_back(last ? 1 : 0);
        u16 len = (u16)n, nlen = (u16)~len;
        out.append((const char*)&len, 2);
        out.append((const char*)&nlen, 2);
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    u32 crc = crc32(0, data.data(), data.size()), isize = (u32)data.size();
    out.append((const char*)&crc, 4);
    out.append((const char*)&isize, 4);
    return out;
}

// gzip by zlib's deflate (real Huffman blocks), with a file name in the header.
inline std::string gzip_zlib(const std::string& data) {
    z_stream z = {};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header head = {};
    head.name = (Bytef*)"scene.spz";
    head.hcrc = 1;
    deflateSetHeader(&z, &head);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef*)&out[0];
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A temporary folder that is also the user data folder (so the decode cache lands inside it); the
// variable, a member, is put back before the base removes the folder.
struct SplatDir : TestTempDir {
    TestEnv env;
    SplatDir() : TestTempDir("qv_splat") {
        EXPECT_FALSE(path.empty());
        env.set("LOCALAPPDATA", path.c_str());
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

// What an import left: step result, state, payload bytes, orientation, counts and bounds.
struct ImportResult {
    u32 result = 0;
    u32 loaded_from_cache = 0;
    u32 steps = 0;
    u32 count = 0;
    u32 sh_degree = 0;
    u32 antialiased = 0;
    std::string payload;
    std::string decoded;  // positions, log-scales and pre-packed records in decode order
    std::vector<u32> order;
    SplatOrientation orientation = {};
    f32 bounds_min[3] = {};
    f32 bounds_max[3] = {};
    std::vector<f32> progress;
    std::vector<std::string> states;
};

// Opens on lane 0, then steps on every lane until the import ends.
inline ImportResult run_import(const std::string& path, u32 format, u32 lanes) {
    ImportResult r;
    Arena* arena = ARENA_CREATE(QV_GB(4), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    static SplatImporter* shared;
    shared = nullptr;
    lane_test::run_lanes(lanes, [&](u32) {
        if (tctx_current()->lane == 0) shared = splat_import_open(path.c_str(), format, &a);
        LANE_SYNC();
        SplatImporter* im = shared;
        if (!im) return;
        for (;;) {
            if (tctx_current()->lane == 0) r.states.push_back(splat_import_state_name(im));
            u32 s = splat_import_step(im);
            if (tctx_current()->lane == 0) r.progress.push_back(splat_import_progress(im)), r.steps++;
            if (s) {
                if (tctx_current()->lane == 0) r.result = s;
                break;
            }
        }
    });
    SplatImporter* im = shared;
    if (im && r.result == 1) {
        r.loaded_from_cache = im->loaded_from_cache;
        r.count = im->count;
        r.sh_degree = im->sh_degree;
        r.antialiased = im->antialiased;
        r.payload.assign((const char*)im->output + SPLAT_CACHE_HEADER_SIZE, im->payload_size);
        if (im->positions) {
            r.decoded.append((const char*)im->positions, (size_t)im->count * 12);
            r.decoded.append((const char*)im->log_scales, (size_t)im->count * 12);
            r.decoded.append((const char*)im->prepacked, (size_t)im->count * 24);
            r.order.assign(im->order, im->order + im->count);
        }
        r.orientation = im->orientation;
        memcpy(r.bounds_min, im->bounds_min, 12);
        memcpy(r.bounds_max, im->bounds_max, 12);
    }
    if (im) splat_import_close(im);
    arena_destroy(arena);
    return r;
}

}  // namespace splat_test
