// splat_import.h: gaussian splat scenes on the CPU. Owns the packed scene record (the cooked
// SplatSceneBlobAsset and the four payload arrays every consumer shares: LOD ranges, chunk headers,
// packed records, SH records), the binary PLY and gzip-wrapped SPZ readers, the orientation
// estimate, and SplatImporter: a state machine that turns a source file into the packed scene over
// the lanes in bounded steps and keeps the result in a decode cache under the user folder
// ("splatcache"), so that an unchanged file reopens by streaming the cache back.
// Callers: applications that import splat scenes (they step the importer once per frame on every
// lane and hand the arrays to the splat renderer); asset cooking uses the PLY and SPZ readers.
// Threads: open and close on the main thread; splat_import_step on every lane of the current lane
// scope together (it meets them at two lane_syncs); the packing and format helpers are pure.
// Errors: bad sources log one ERROR line in category "rendering" and end in the failed state with
// no scene; a bad or stale cache is a silent miss and the source is decoded again; a failed cache
// write is a WARN and the import still succeeds.
// Never: allocates for a size read from a file before that size is proven against the file; frees
// anything (the caller releases its allocator wholesale); reads or writes the cache path's "%.tmp"
// except to write the cache, which lands by rename.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "os/os_async_read.h"

struct TypeDesc;

// ---- Scene record ----

#define SPLAT_CHUNK_SIZE 256u
#define SPLAT_BLOCK_SIZE 4096u  // 16 chunks: the unit of LOD selection and streaming
#define SPLAT_MAX_BLOCKS 8192u
#define SPLAT_MAX_SPLATS (SPLAT_BLOCK_SIZE * SPLAT_MAX_BLOCKS)
#define SPLAT_SH_RECORD_SIZE 48u
#define SPLAT_MAX_LOD_LEVELS 6u

enum SplatSourceFormat {
    SPLAT_SRC_PLY = 0,
    SPLAT_SRC_SPZ = 1,
    SPLAT_SRC_SPLAT = 2,
};

enum SplatQuality {
    SPLAT_QUALITY_HIGH = 0,
    SPLAT_QUALITY_LOSSLESS = 1,
};

enum SplatLodMode {
    SPLAT_LOD_NONE = 0,
    SPLAT_LOD_FULL = 1,
};

// The cooked scene. Its payload arrays live in the file named "%.splatbin" after payload's path.
struct SplatSceneBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef payload;
    StringBlob source;  // path of the source the scene was made from
    u32 format;         // SplatSourceFormat
    u32 quality;        // SplatQuality
    u32 splat_count;    // real splats, before rounding up to whole chunks
    u32 chunk_count;
    u32 sh_degree;    // 0 to 3
    u32 antialiased;  // b32
    f32 bounds_min[3];
    f32 bounds_max[3];
    f32 filter_3d_sigma;
    u32 leaf_splat_count;
    u32 block_count;  // entries of one LOD level's range table
    u32 lod_levels;   // 1 to 6
    f32 up_axis[3];
    u32 lod_mode;  // SplatLodMode
};
static_assert(sizeof(SplatSceneBlobAsset) == 168 && alignof(SplatSceneBlobAsset) == 8, "SplatSceneBlobAsset size");
static_assert(offsetof(SplatSceneBlobAsset, payload) == 56 && offsetof(SplatSceneBlobAsset, source) == 80 &&
                  offsetof(SplatSceneBlobAsset, format) == 88 && offsetof(SplatSceneBlobAsset, splat_count) == 96 &&
                  offsetof(SplatSceneBlobAsset, bounds_min) == 112 &&
                  offsetof(SplatSceneBlobAsset, filter_3d_sigma) == 136 &&
                  offsetof(SplatSceneBlobAsset, up_axis) == 152 && offsetof(SplatSceneBlobAsset, lod_mode) == 164,
              "SplatSceneBlobAsset layout");
extern const TypeDesc splat_scene_blob_asset_type;

// One block of one LOD level. Tables with levels are block-major: (block b, level l) at b x levels + l.
struct SplatLodRange {
    u32 record_base;  // first record of the block
    u32 chunk_base;   // record_base / 256
    u32 count;        // real splats in the block, 0 for an empty block
};
static_assert(sizeof(SplatLodRange) == 12 && offsetof(SplatLodRange, count) == 8, "SplatLodRange layout");

// Per-axis bounds of the 256 records of a chunk, filler records included.
struct SplatChunkHeader {
    f32 pos_min[3];
    f32 pos_max[3];
    f32 log_scale_min[3];  // natural logs of the scales
    f32 log_scale_max[3];
};
static_assert(sizeof(SplatChunkHeader) == 48 && offsetof(SplatChunkHeader, log_scale_max) == 36,
              "SplatChunkHeader layout");

// Positions and log-scales are quantised within their chunk header's ranges; the pre-packed form of
// a splat (before its chunk is known) has words 0 and 3 zero and only the opacity in word 1.
struct SplatPackedRecord {
    u32 packed_pos_xy;       // x unorm16 | y unorm16 << 16
    u32 packed_pos_z_alpha;  // z unorm16 | opacity unorm16 << 16 (0 for filler records)
    u32 packed_rotation;     // quaternion (x, y, z, w): largest component's index (bits 0-1), the others unorm10
    u32 packed_scale;        // log-scale x unorm11 | y unorm10 << 11 | z unorm11 << 21
    u32 packed_dc_rg;        // red half | green half << 16
    u32 packed_dc_b;         // blue half
};
static_assert(sizeof(SplatPackedRecord) == 24 && offsetof(SplatPackedRecord, packed_dc_b) == 20,
              "SplatPackedRecord layout");

// Where the four arrays of a scene of n splats lie in its payload, and the payload's size.
struct SplatPayloadLayout {
    u32 padded_count;
    u32 chunk_count;
    u32 block_count;
    u64 lod_offset;
    u64 chunk_offset;
    u64 record_offset;
    u64 sh_offset;  // == payload_size without SH
    u64 payload_size;
};

// Sizes in u64, so that counts read from files cannot wrap; the caller checks the limits.
SplatPayloadLayout splat_payload_layout(u64 splat_count, u32 sh_degree);
u32 splat_unorm16(f32 v);
u32 splat_unorm_bits(f32 v, u32 bits);
u16 splat_half(f32 v);
u32 splat_pack_rotation(const f32 quat[4]);
u32 splat_pack_scale(const f32 normalized_log_scale[3]);
SplatPackedRecord splat_prepack(const f32 quat[4], const f32 colour[3], f32 opacity);
// 0, 9, 24 or 45 for degrees 0 to 3; 0 for any other degree.
u32 splat_sh_coeff_count(u32 degree);
u8 splat_sh_byte(f32 coefficient);
// Byte i of the record is row[columns[i]] x sign[i] quantised (a negative column gives 0), for i
// below coeff_count; the rest hold 128.
void splat_sh_quantize(u8 record[SPLAT_SH_RECORD_SIZE], const f32* row, const i32* columns, const f32* sign,
                       u32 coeff_count);

// ---- Orientation ----

// All zero when nothing could be estimated.
struct SplatOrientation {
    f32 up[3];
    f32 plane_offset;  // up . p for points p on the ground plane
    f32 anchor[3];     // suggested viewpoint
    f32 forward[3];    // unit direction in the plane
    f32 spread;        // RMS horizontal distance of near-ground splats from their centroid
    f32 confidence;    // 0 to 1
    u32 forward_valid;
};
static_assert(sizeof(SplatOrientation) == 52 && offsetof(SplatOrientation, forward_valid) == 48,
              "SplatOrientation layout");

struct SplatPlaneCandidate {
    f64 score;
    f32 normal[3];
    f32 offset;
    f32 inlier_fraction;
    f32 majority_fraction;
    u32 hypothesis;
};
static_assert(sizeof(SplatPlaneCandidate) == 40, "SplatPlaneCandidate size");

#define SPLAT_PLANE_HYPOTHESES 600u
#define SPLAT_PLANE_MAX_SAMPLES 120000u

void splat_plane_candidate_init(SplatPlaneCandidate* candidate);
// Keeps the better of the two in candidate: greater score, or equal with the lower hypothesis.
void splat_plane_candidate_take(SplatPlaneCandidate* candidate, const SplatPlaneCandidate* other);
u32 splat_lcg_next(u32 state);
u32 splat_lcg_skip(u32 state, u64 steps);
void splat_ransac_plane(const f32* samples, u32 sample_count, f32 threshold, u32 first, u32 end,
                        SplatPlaneCandidate* candidate);
f32 splat_refine_plane(const f32* samples, u32 sample_count, f32 threshold, const SplatPlaneCandidate* candidate,
                       f32 out_up[3], f32* out_offset, f32* out_confidence);
// The whole estimate on the calling thread; scratch from its temporary arena. stride in bytes.
void splat_estimate_ground_plane(const f32* positions, u32 stride, u32 count, const f32 bounds_min[3],
                                 const f32 bounds_max[3], f32 out_up[3], f32* out_offset, f32* out_confidence);
void splat_power_iteration(const f64 m[9], f64 v[3]);
void splat_mat3_sym_mul(const f64 m[9], const f64 v[3], f64 out[3]);
// Sum of the cells [x0, x1] x [y0, y1] x [z0, z1] of a 48^3 grid from its 49^3 summed table.
u32 splat_sat_box_sum(const u32* sat, i32 x0, i32 y0, i32 z0, i32 x1, i32 y1, i32 z1);

// ---- PLY ----

#define SPLAT_PLY_SLOTS 60
#define SPLAT_PLY_SLOT_F_REST 14
#define SPLAT_PLY_SLOT_F_REST_COUNT 59
#define SPLAT_PLY_MAX_HEADER QV_MB(1)

// Column of each known vertex property (-1 when absent); slot 59 is the f_rest count.
struct SplatPlyMap {
    i32 slots[SPLAT_PLY_SLOTS];
    u32 column_count;  // vertex properties: the row stride in floats
};

void splat_ply_map_property(SplatPlyMap* map, const char* name, u32 name_len, i32 column);
u32 splat_ply_has_required(const SplatPlyMap* map);
// 1 on success; 0 after logging one ERROR line. The data offset is the byte after "end_header"'s
// line; only vertex properties count as columns, and an element with rows before the vertex
// element is refused (its rows would shift the vertex data).
u32 splat_ply_parse_header(const u8* bytes, u64 length, Allocator* allocator, SplatPlyMap* out_map,
                           u32* out_vertex_count, u64* out_data_offset);
// The sign of each f_rest ordinal under the axis change (y and z negated) for a scene of the degree:
// the ordinals hold each colour channel's (degree + 1)^2 - 1 coefficients in turn, so a channel's
// k-th coefficient takes the sign of basis function k. All +1 for degree 0.
void splat_sh_sign_table_init(f32 sign[45], u32 degree);
f32 splat_sigmoid(f32 x);

// ---- SPZ ----

#define SPLAT_SPZ_MAGIC 0x5053474Eu  // "NGSP"

// 1 with a new 16-byte aligned buffer of the allocator holding the decompressed bytes (the size
// declared by the trailer, checked against the deflate bytes, the scene cap and the CRC-32).
u32 splat_spz_gunzip(const u8* file, u64 length, Allocator* allocator, u8** out, u64* out_size);
u32 splat_spz_parse_header(const u8* file, u64 length, Allocator* allocator, u8** out_data, u64* out_size,
                           u32* out_point_count, u32* out_fractional_bits, u32* out_rotation_v3, u32* out_antialiased);
void splat_spz_decode_position(const u8* bytes9, f32 scale, f32 out[3]);
void splat_spz_decode_colour(const u8* rgb, u8 opacity, f32 out_colour[3], f32* out_opacity);
// Quaternion as (x, y, z, w).
void splat_spz_decode_rotation(const u8* bytes, u32 rotation_v3, f32 out[4]);
void splat_spz_decode_rotation_v3(const u8* bytes, f32 out[4]);

// ---- Importer ----

enum {
    SPLAT_IMPORT_READ_SLOTS = 8,
    SPLAT_CACHE_HEADER_SIZE = 160,
    SPLAT_CACHE_VERSION = 3,
    SPLAT_IMPORT_STATE_DONE = 11,
    SPLAT_IMPORT_STATE_FAILED = 12,
};

struct SplatLaneBounds {
    f32 min[3];
    f32 max[3];
    u32 valid;
};

struct SplatReadSlot {
    OsReadRequest request;  // null when free
    u32 size;
    u64 offset;
};

struct SplatCompletedRead {
    u64 offset;
    u64 size;
};

// Made by splat_import_open from the caller's allocator; read the results after a step returned 1.
struct SplatImporter {
    Allocator allocator;
    const char* path;  // the caller's string; the cache path after a cache hit
    const char* source_path;
    char* cache_path;
    u64 file_size;
    u64 file_time_us;  // the source's modification time at open: what the decode cache is stamped with
    u32 format;        // SplatSourceFormat as opened

    // Scene.
    u32 count;
    u32 sh_degree;
    u32 sh_coeff_count;
    u32 antialiased;
    u32 padded_count;
    u32 chunk_count;
    u32 block_count;
    f32* positions;  // count x 3
    f32* log_scales;
    SplatPackedRecord* prepacked;
    u8* sh;  // count x 48, only with SH

    // PLY.
    SplatPlyMap ply;
    u32 row_size;
    u64 data_offset;
    u8* file_image;  // header and rows, filled by the streaming reads; null for a synchronous PLY
    f32 sh_sign[45];

    // SPZ.
    const u8* spz_positions;
    const u8* spz_opacities;
    const u8* spz_colours;
    const u8* spz_scales;
    const u8* spz_rotations;
    u32 spz_rotation_size;
    f32 spz_position_scale;

    // Bounds.
    SplatLaneBounds* lane_bounds;
    u32 lanes;
    f32 bounds_min[3];
    f32 bounds_max[3];
    f32 next_bounds[6];

    // Ordering.
    u32* keys[2];
    u32* values[2];
    u32* histograms;  // lanes x 256
    u32 sort_source;  // which pair the next pass reads
    u32 radix_pass;
    u32* order;  // final: splat indices in Morton order

    // Output: 160-byte cache header, then the payload.
    u8* output;
    u64 payload_size;
    SplatLodRange* lod_ranges;
    SplatChunkHeader* chunks;
    SplatPackedRecord* records;
    u8* sh_records;

    // Orientation.
    f32* samples;
    u32 sample_count;
    f32 threshold;
    SplatPlaneCandidate* candidates;  // one per lane
    SplatOrientation orientation;

    // Streaming reads of the file image (PLY) or of the cache.
    SplatReadSlot slots[SPLAT_IMPORT_READ_SLOTS];
    u8* read_target;
    u64 read_size;
    u64 next_offset;
    u64 transferred;
    SplatCompletedRead* completed;
    u32 completed_count;
    u32 completed_capacity;
    u64 contiguous;

    // Control: the "next" values are written by the main lane and become current between barriers.
    u32 state;
    u32 next_state;
    u32 ok;
    u32 loaded_from_cache;
    u32 progress;  // rows decoded in state 3, chunks packed in state 7
    u32 next_progress;
    u32 rows_available;
    u32 next_rows_available;
};

// Null with an ERROR when the file does not exist, and off the main thread.
SplatImporter* splat_import_open(const char* path, u32 format, Allocator* allocator);
// 0 working, 1 done, 2 failed (also for null). Every lane of the scope, once per frame.
u32 splat_import_step(SplatImporter* importer);
f32 splat_import_progress(const SplatImporter* importer);
const char* splat_import_state_name(const SplatImporter* importer);
// Waits for a held read request to end and releases it; null stays null.
void splat_read_finish(OsReadRequest* request);
// Releases the read requests still held; the importer ends failed. Main thread.
void splat_import_close(SplatImporter* importer);
// "<user folder splatcache>/<stem>_<wyhash hex>.splatcache", or "<path>.splatcache" beside the
// source when the user folder cannot be made.
char* splat_cache_path(const char* source_path, Allocator* allocator);

// Steps behind splat_import_step (main lane unless said otherwise).
u32 splat_import_load_cache_header(SplatImporter* importer);
u32 splat_import_write_cache(SplatImporter* importer);
void splat_import_begin(SplatImporter* importer);
u32 splat_import_parse_source(SplatImporter* importer, const u8* head, u64 head_size);
u32 splat_import_alloc_arrays(SplatImporter* importer);
void splat_import_stream_file(SplatImporter* importer);
void splat_import_pump_reads(SplatImporter* importer);
void splat_import_decode_ply_row(SplatImporter* importer, u32 row, const f32* row_floats);
void splat_import_decode_spz_point(SplatImporter* importer, u32 point);
// All lanes: rows [first, end) of the scene.
void splat_import_decode_rows(SplatImporter* importer, u32 first, u32 end);
void splat_import_merge_bounds(SplatImporter* importer, f32 out_min[3], f32 out_max[3]);
f32 splat_normalize_in_bounds(f32 v, f32 lo, f32 hi);
u32 splat_morton_spread(u32 v);
u32 splat_morton3(u32 x, u32 y, u32 z);
void splat_import_morton_keys(SplatImporter* importer, const f32 bounds_min[3], const f32 bounds_max[3], u32 first,
                              u32 end);
void splat_import_radix_histogram(SplatImporter* importer, u32 lane, u32 first, u32 end);
void splat_import_radix_scatter(SplatImporter* importer, u32 lane, u32 first, u32 end);
// Chunks [first, end) of the ordered scene into the payload arrays.
void splat_import_pack_chunks(SplatImporter* importer, u32 first, u32 end);
u32 splat_import_sample_points(SplatImporter* importer, u32 lanes);
SplatPlaneCandidate splat_import_select_plane(SplatImporter* importer, f32 out_up[3], f32* out_offset,
                                              f32* out_confidence);
void splat_import_estimate_plane(SplatImporter* importer, f32 out_up[3], f32* out_offset, f32* out_confidence);
void splat_import_frame_scene(SplatImporter* importer, SplatOrientation* orientation);
