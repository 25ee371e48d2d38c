// gpu_profile.h: the GPU profiler's data: the capture blob (per-frame times of the named GPU
// scopes), the processed blob that every output reads (passes, commands, shaders, lines,
// instructions, counters with their samples, and a string table), their record layouts and codes,
// and GpuProfile, the in-memory profile that producers fill (with interned strings) and serialise.
// Reading a processed blob checks it whole first: a blob may come from a file, so every array's
// type, element size and extent and every string of its table are tested before anything is read,
// and a bad blob is refused with a message.
// Callers: the GPU profiler's capture and processing, its outputs, tests and tools.
// Threads: any; a GpuProfile belongs to one thread. Serialising uses the calling thread's
// temporary arena.
// Never: frees one by one (a GpuProfile lives on one allocator, in practice an arena destroyed
// whole); asserts on a blob's contents; reads a string index outside the table (it reads as "").
#pragma once

#include <stddef.h>

#include "lib/blob_asset.h"
#include "lib/string_builder.h"

struct TypeDesc;

// capabilities bits: the parts of a processed profile that its producer filled. An array may hold
// records while its bit is clear; the outputs decide by the bits.
enum GpuProfileCapability {
    GPU_PROFILE_PASSES = 1,
    GPU_PROFILE_COMMANDS = 2,
    GPU_PROFILE_SHADERS = 4,
    GPU_PROFILE_COUNTERS = 8,
    GPU_PROFILE_LINES = 16,
    GPU_PROFILE_HEATMAPS = 32,
    GPU_PROFILE_SERIES = 64,
};

// Counter scope (what `owner` indexes) and unit codes.
enum GpuProfileCounterScope {
    GPU_PROFILE_SCOPE_FRAME = 0,
    GPU_PROFILE_SCOPE_PASS = 1,
    GPU_PROFILE_SCOPE_COMMAND = 2,
    GPU_PROFILE_SCOPE_SHADER = 3,
};
enum GpuProfileUnit {
    GPU_PROFILE_UNIT_NONE = 0,
    GPU_PROFILE_UNIT_PERCENT = 1,
    GPU_PROFILE_UNIT_MS = 2,
    GPU_PROFILE_UNIT_BYTES = 3,
};

// ---- Capture blob ----

// One GPU scope in one collected frame.
struct GpuProfileTimerSpanBlob {
    StringBlob name;
    u32 frame;         // collected frame, from 0
    f32 exclusive_ms;  // its last end minus the last end of the scope that ended before it
    f32 span_ms;       // last end minus first begin of its instances in the frame
};
static_assert(sizeof(GpuProfileTimerSpanBlob) == 20 && offsetof(GpuProfileTimerSpanBlob, frame) == 8 &&
                  offsetof(GpuProfileTimerSpanBlob, exclusive_ms) == 12 &&
                  offsetof(GpuProfileTimerSpanBlob, span_ms) == 16,
              "GpuProfileTimerSpanBlob layout");

struct GpuProfileCaptureBlob {
    BlobAssetHeader header;
    u32 backend;
    u32 replay;       // 0: a timer capture; else a full capture by a replay profiler
    u32 frame_count;  // timer capture: frames collected; replay: frames requested
    u32 start_word1;  // carried from the start request unchanged
    u32 start_word2;
    StringBlob device;
    StringBlob reserved_text;  // always empty
    StringBlob work_dir;
    BlobPtr spans;  // GpuProfileTimerSpanBlob
    u32 _pad;
};
static_assert(sizeof(GpuProfileCaptureBlob) == 120 && alignof(GpuProfileCaptureBlob) == 8,
              "GpuProfileCaptureBlob layout");
static_assert(offsetof(GpuProfileCaptureBlob, backend) == 56 && offsetof(GpuProfileCaptureBlob, replay) == 60 &&
                  offsetof(GpuProfileCaptureBlob, frame_count) == 64 &&
                  offsetof(GpuProfileCaptureBlob, start_word1) == 68 &&
                  offsetof(GpuProfileCaptureBlob, start_word2) == 72 && offsetof(GpuProfileCaptureBlob, device) == 76 &&
                  offsetof(GpuProfileCaptureBlob, reserved_text) == 84 &&
                  offsetof(GpuProfileCaptureBlob, work_dir) == 92 && offsetof(GpuProfileCaptureBlob, spans) == 100,
              "GpuProfileCaptureBlob layout");

// ---- Processed blob records ----

struct GpuProfilePass {
    i32 name_idx;
    i32 kind_idx;  // a kind word such as "timer"
    f64 start_ms;  // within the frame
    f64 duration_ms;
    f32 cost_pct;  // share of the frame's GPU time
    f32 vertex_pct;
    f32 fragment_pct;
    f32 compute_pct;
    u32 command_first;  // its range in commands
    u32 command_count;
};
static_assert(sizeof(GpuProfilePass) == 48 && offsetof(GpuProfilePass, start_ms) == 8 &&
                  offsetof(GpuProfilePass, duration_ms) == 16 && offsetof(GpuProfilePass, cost_pct) == 24 &&
                  offsetof(GpuProfilePass, compute_pct) == 36 && offsetof(GpuProfilePass, command_first) == 40 &&
                  offsetof(GpuProfilePass, command_count) == 44,
              "GpuProfilePass layout");

struct GpuProfileCommand {
    i32 name_idx;
    u32 pass;  // index into passes
    i32 pipeline_idx;
    i32 shaders_idx;  // a text naming its shaders
    f32 cost_pct;
    f32 vertex_pct;
    f32 fragment_pct;
    u32 _pad0;
    f64 instructions;
    i32 heatmap_idx;  // path of a heatmap image; below 0 for none
    u32 _pad1;
};
static_assert(sizeof(GpuProfileCommand) == 48 && offsetof(GpuProfileCommand, cost_pct) == 16 &&
                  offsetof(GpuProfileCommand, fragment_pct) == 24 && offsetof(GpuProfileCommand, instructions) == 32 &&
                  offsetof(GpuProfileCommand, heatmap_idx) == 40,
              "GpuProfileCommand layout");

struct GpuProfileShader {
    i32 name_idx;
    u32 stage;  // 1 vertex, 2 fragment, 3 compute
    i32 pipeline_idx;
    i32 file_idx;  // source file
    f32 cost_pct;
    u32 _pad0;
    f64 invocations;
    f64 simd_groups;
    u32 instructions, temp_registers, uniform_registers, spilled_bytes, threadgroup_bytes;
    u32 alu, fp32, fp16, int32, int16, branch, texture_reads, texture_writes, wait;
    u32 line_first, line_count;                // its range in lines
    u32 instruction_first, instruction_count;  // its range in instructions
};
static_assert(sizeof(GpuProfileShader) == 112 && offsetof(GpuProfileShader, invocations) == 24 &&
                  offsetof(GpuProfileShader, instructions) == 40 && offsetof(GpuProfileShader, wait) == 92 &&
                  offsetof(GpuProfileShader, line_first) == 96 && offsetof(GpuProfileShader, instruction_count) == 108,
              "GpuProfileShader layout");

struct GpuProfileLine {
    u32 shader;
    i32 file_idx;
    u32 line;
    f32 shader_pct;  // share of the shader's cost, code inlined into the line included
    f32 alu_pct;
    f32 nonalu_pct;
    u32 instructions;
};
static_assert(sizeof(GpuProfileLine) == 28 && offsetof(GpuProfileLine, instructions) == 24, "GpuProfileLine layout");

struct GpuProfileInstruction {
    u32 shader;
    u32 index;  // position in the shader's ISA
    i32 isa_idx;
    f32 shader_pct;
    f64 executed;
};
static_assert(sizeof(GpuProfileInstruction) == 24 && offsetof(GpuProfileInstruction, executed) == 16,
              "GpuProfileInstruction layout");

struct GpuProfileCounter {
    i32 group_idx;
    i32 name_idx;
    f64 value;
    u8 scope;  // GpuProfileCounterScope
    u8 unit;   // GpuProfileUnit
    u16 _pad;
    u32 owner;  // the pass, command or shader it belongs to (0 for the frame)
    u32 sample_first;
    u32 sample_count;
};
static_assert(sizeof(GpuProfileCounter) == 32 && offsetof(GpuProfileCounter, value) == 8 &&
                  offsetof(GpuProfileCounter, scope) == 16 && offsetof(GpuProfileCounter, unit) == 17 &&
                  offsetof(GpuProfileCounter, owner) == 20 && offsetof(GpuProfileCounter, sample_count) == 28,
              "GpuProfileCounter layout");

struct GpuProfileCounterSample {
    f32 t_ms;  // within the frame
    f32 value;
};
static_assert(sizeof(GpuProfileCounterSample) == 8, "GpuProfileCounterSample layout");

struct GpuProfileProcessedBlob {
    BlobAssetHeader header;
    u32 backend;
    u32 capabilities;  // GpuProfileCapability bits
    u32 frame_count;
    f32 gpu_time_ms;  // GPU milliseconds of one frame
    i32 device_idx;   // -1 for none
    i32 notes_idx;    // -1 for none
    BlobPtr passes;
    BlobPtr commands;
    BlobPtr shaders;
    BlobPtr lines;
    BlobPtr instructions;
    BlobPtr counters;
    BlobPtr samples;
    BlobPtr string_table;  // StringBlob
};
static_assert(sizeof(GpuProfileProcessedBlob) == 208 && alignof(GpuProfileProcessedBlob) == 8,
              "GpuProfileProcessedBlob layout");
static_assert(
    offsetof(GpuProfileProcessedBlob, backend) == 56 && offsetof(GpuProfileProcessedBlob, gpu_time_ms) == 68 &&
        offsetof(GpuProfileProcessedBlob, notes_idx) == 76 && offsetof(GpuProfileProcessedBlob, passes) == 80 &&
        offsetof(GpuProfileProcessedBlob, commands) == 96 && offsetof(GpuProfileProcessedBlob, shaders) == 112 &&
        offsetof(GpuProfileProcessedBlob, lines) == 128 && offsetof(GpuProfileProcessedBlob, instructions) == 144 &&
        offsetof(GpuProfileProcessedBlob, counters) == 160 && offsetof(GpuProfileProcessedBlob, samples) == 176 &&
        offsetof(GpuProfileProcessedBlob, string_table) == 192,
    "GpuProfileProcessedBlob layout");

// ---- The in-memory profile ----

// A growable array of records in their blob layout.
struct GpuProfileArray {
    void* data;
    u32 count;
    u32 capacity;
};

struct GpuProfile {
    Allocator* allocator;
    // The string table: copies of the interned texts, index = position.
    String* strings;
    u32 string_count;
    u32 string_capacity;
    // The intern map: open-addressed slots of {low 32 bits of the text's FNV-1a-64, index << 32};
    // a slot whose upper half is all ones is empty.
    u64* slots;
    u32 slot_count;
    u32 mask;
    u32 string_stride;  // bytes of one String
    u64 (*hash)(String text);
    bool (*equal)(String a, String b);
    GpuProfileArray passes, commands, shaders, lines, instructions, counters, samples;
    u32 backend;
    u32 capabilities;
    u32 frame_count;
    f32 gpu_time_ms;
    i32 device_idx;
    i32 notes_idx;
};

// A processed blob's arrays after the check; null and 0 for an empty array.
struct GpuProfileView {
    const GpuProfileProcessedBlob* blob;
    const GpuProfilePass* passes;
    u32 pass_count;
    const GpuProfileCommand* commands;
    u32 command_count;
    const GpuProfileShader* shaders;
    u32 shader_count;
    const GpuProfileLine* lines;
    u32 line_count;
    const GpuProfileInstruction* instructions;
    u32 instruction_count;
    const GpuProfileCounter* counters;
    u32 counter_count;
    const GpuProfileCounterSample* samples;
    u32 sample_count;
    const StringBlob* strings;
    u32 string_count;
};

// Zeroes the profile and allocates its first storage (string table 256, map 512 slots, passes 64,
// commands 1024, shaders 128, lines 4096, instructions 1024, counters 4096, samples 16384).
void gpu_profile_init(GpuProfile* p, Allocator* allocator);
// The index of an equal text, appending a copy when new; a null pointer gives -1 (all bits).
u32 gpu_profile_intern(GpuProfile* p, String text);
u32 gpu_profile_intern_cstr(GpuProfile* p, const char* text);
// The interned text at an index (terminated); the zero String for a negative or unknown index.
String gpu_profile_string_view(const GpuProfile* p, i32 index);
// A slot more at the end of one of the profile's arrays (zeroed), grown by doubling from 8.
void* gpu_profile_push(GpuProfile* p, GpuProfileArray* array, u32 element_size);
// Appends {group, the interned name, value, scope, unit, 0, owner, no samples}.
void gpu_profile_add_counter(GpuProfile* p, i32 group_idx, String name, f64 value, u8 unit, u8 scope, u32 owner);
// Serialises the profile into a processed blob from the allocator (16-byte aligned, zeroed).
void gpu_profile_build_blob(const GpuProfile* p, GpuProfileProcessedBlob** out, u32* out_size, Allocator* allocator);

// ---- Reading ----

// 1 when `size` bytes at `blob` hold a whole processed blob whose arrays all lie inside it with
// their types, element sizes and alignments, and whose strings end inside it; the view is then
// filled. Else 0, with an ERROR (category "gpu") saying what is wrong.
u32 gpu_profile_processed_check(const void* blob, u64 size, GpuProfileView* out);
// The same for a capture blob; its spans and their names are then safe to read.
u32 gpu_profile_capture_check(const void* blob, u64 size);
// String i of a table (its count and first entry): the text and its length; "" and 0 out of range.
const char* gpu_profile_table_string(u32 count, const StringBlob* table, i32 i);
u32 gpu_profile_table_len(u32 count, const StringBlob* table, i32 i);
// "vertex" (1), "fragment" (2), "compute" (3), "unknown" otherwise.
const char* gpu_profile_stage_name(u32 stage);
// The processed blob's reflection record (typed-text output).
const TypeDesc* gpu_profile_processed_type(void);
