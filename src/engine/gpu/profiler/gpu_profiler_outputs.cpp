// The GPU profile's outputs: the text report, the trace for timeline viewers and the typed text of
// the whole processed blob, each read from a checked processed blob and written under a temporary
// name, then renamed.
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/profiler/gpu_profiler.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/profiler/trace_event.h"
#include "lib/radix_sort.h"
#include "os/os_log.h"

// These caps shorten the text report alone; the trace writes every pass and command in the blob.
#define GPU_TEXT_COMMANDS 40u
// Counts shaders that have line data. A shader without any is passed over and does not use up a
// place.
#define GPU_TEXT_LINE_SHADERS 12u
#define GPU_TEXT_LINES 12u
#define GPU_TEXT_INSTRUCTIONS 5u

// Scratch for one output: an arena of its own, since a report, its sort buffers or a trace of a
// large profile can outgrow a thread's temporary arena. Only touched pages are committed.
struct GpuOutputScratch {
    Arena* arena;
    Allocator allocator;
};

// Pair with scratch_end on every way out. The writers check the blob before calling this, so their
// first early return has nothing to release.
static void scratch_begin(GpuOutputScratch* s) {
    s->arena = ARENA_CREATE(QV_GB(8), QV_MB(1));
    arena_set_name(s->arena, "gpu profile output");
    arena_allocator(&s->allocator, s->arena);
}

// Frees everything the output allocated in one step: sort orders, the string builder's text,
// converted names. A file must therefore be written before this runs.
static void scratch_end(GpuOutputScratch* s) {
    arena_destroy(s->arena);
}

// Shared entry check of the three writers. The size handed on is the one in the blob's own header,
// so the caller must really have that many bytes behind the pointer. On 0 the view must not be
// used.
static u32 view_of(const GpuProfileProcessedBlob* blob, const char* path, GpuProfileView* v) {
    if (!blob || !path) return 0;
    return gpu_profile_processed_check(blob, blob->header.asset_size, v);
}

static const char* text_at(const GpuProfileView* v, i32 i) {
    return gpu_profile_table_string(v->string_count, v->strings, i);
}

static u32 len_at(const GpuProfileView* v, i32 i) {
    return gpu_profile_table_len(v->string_count, v->strings, i);
}

// The space before a unit is part of the suffix, so callers print number and suffix with nothing
// between them: "12%" but "12 ms". A unit without a case prints the bare number.
const char* gpu_profile_unit_suffix(u32 unit) {
    switch (unit) {
        case GPU_PROFILE_UNIT_PERCENT:
            return "%";
        case GPU_PROFILE_UNIT_MS:
            return " ms";
        case GPU_PROFILE_UNIT_BYTES:
            return " B";
        default:
            return "";
    }
}

// Returns record indices, costliest first, and leaves the values alone. One allocation is cut into
// four arrays of count + 1 entries each (keys, order and a scratch for both); the extra entry
// keeps the size above zero when count is 0. The result points into that block and lives as long
// as the allocator's memory.
u32* gpu_profile_sort_by_cost(const u32* values, u32 count, Allocator* allocator) {
    u32* keys = (u32*)allocator->alloc(allocator->user, sizeof(u32) * ((u64)count + 1) * 4, 16, 0);
    u32* order = keys + count + 1;
    u32* key_scratch = order + count + 1;
    u32* order_scratch = key_scratch + count + 1;
    for (u32 i = 0; i < count; i++) {
        // Unsigned ascending keys: the highest non-negative cost first, negative costs after all.
        i32 v = (i32)values[i];
        // Non-negative float bits rise with the value, so subtracting them turns the order round:
        // 2.0 is 0x40000000 and gets key 0x3fffffff, 1.0 is 0x3f800000 and gets 0x407fffff, so 2.0
        // comes first. Negative floats have the top bit set and already grow in bits as they fall
        // in value, so their bits serve as keys unchanged: -1.0 (0xbf800000) comes before -2.0
        // (0xc0000000).
        keys[i] = v < 0 ? (u32)v : (u32)(0x7fffffff - v);
        order[i] = i;
    }
    RadixSortDesc desc = {};
    RadixSortResult r;
    radix_sort_u32(&r, keys, order, key_scratch, order_scratch, count, &desc);
    // The sorted indices may end up in the scratch array; they are copied back so that order holds
    // the result in either case.
    if (r.values != order) memcpy(order, r.values, sizeof(u32) * count);
    return order;
}

// Costs of count records at a stride, as the bits the sort reads.
static u32* cost_order(const void* records, u32 count, u32 stride, u32 cost_at, Allocator* a) {
    // Copying four bytes at a field offset lets one function serve passes, commands and shaders,
    // and keeps the float's bits without converting them. The offset is computed in 64 bits so
    // that a large table cannot wrap it.
    u32* bits = (u32*)a->alloc(a->user, sizeof(u32) * ((u64)count + 1), 16, 0);
    for (u32 i = 0; i < count; i++) memcpy(&bits[i], (const u8*)records + (u64)i * stride + cost_at, 4);
    return gpu_profile_sort_by_cost(bits, count, a);
}

// Stands in for a section's body when the backend lacks the capability, so a reader can tell "not
// measured" from "measured and empty". The sections call it after their heading, which therefore
// appears either way.
void gpu_profile_text_unavailable(StringBuilder* sb, const GpuProfileProcessedBlob* blob, const char* reason) {
    sb_fmt(sb, "  not available on % (%)\n\n", FMT_ARGS(gpu_backend_name(blob->backend), reason));
}

// Scans all counters and keeps those of one scope and owner: owner 0 for the frame, the pass index
// for a pass. A group heading is printed whenever the group differs from the last one printed, so
// counters of a group must be adjacent to share a heading: groups A, A, B, A give the headings A,
// B, A.
void gpu_profile_text_counters(StringBuilder* sb, const GpuProfileView* v, u32 scope, u32 owner, const char* indent) {
    i64 group = -2;  // none printed yet: no index is -2 apart from this mark
    for (u32 i = 0; i < v->counter_count; i++) {
        const GpuProfileCounter* c = &v->counters[i];
        if (c->scope != scope || c->owner != owner) continue;
        if (c->group_idx != group) {
            sb_fmt(sb, "%[%]\n", FMT_ARGS(indent, text_at(v, c->group_idx)));
            group = c->group_idx;
        }
        sb_fmt(sb, "%  % = %%",
               FMT_ARGS(indent, text_at(v, c->name_idx), fmt_arg_f64_exact(c->value, 3),
                        gpu_profile_unit_suffix(c->unit)));
        // The sum is taken in 64 bits: a first of 0xffffffff with a count of 2 would wrap to 1 in
        // 32 bits and pass. When the range does not fit the sample table, the counter's value is
        // still printed and only the summary is left out.
        if (c->sample_count > 0 && (u64)c->sample_first + c->sample_count <= v->sample_count) {
            const GpuProfileCounterSample* s = &v->samples[c->sample_first];
            u32 peak = 0;
            for (u32 k = 1; k < c->sample_count; k++)
                if (s[k].value > s[peak].value) peak = k;
            sb_fmt(sb, "  (% samples, peak % at % ms)",
                   FMT_ARGS(c->sample_count, fmt_arg_f64_exact(s[peak].value, 3), fmt_arg_f64_exact(s[peak].t_ms, 3)));
        }
        sb_append_char(sb, '\n');
    }
}

// The sections share one shape: heading, capability test, column names, rows. This one lists all
// passes, without a cap.
static void text_passes(StringBuilder* sb, const GpuProfileView* v, Allocator* a) {
    sb_append_cstr(sb, "== passes (by cost) ==\n");
    if (!(v->blob->capabilities & GPU_PROFILE_PASSES)) return gpu_profile_text_unavailable(sb, v->blob, "no pass data");
    sb_append_cstr(sb, "  cost%  ms  start_ms  vertex% fragment% compute%  commands  pass [kind]\n");
    u32* order = cost_order(v->passes, v->pass_count, sizeof(GpuProfilePass), offsetof(GpuProfilePass, cost_pct), a);
    for (u32 k = 0; k < v->pass_count; k++) {
        // Rows are reached through the sorted indices; the pass table itself keeps its order,
        // which matters because commands and counters refer to passes by index.
        const GpuProfilePass* p = &v->passes[order[k]];
        sb_fmt(sb, "  %  %  %  %  %  %  %  % [%]\n",
               FMT_ARGS(fmt_arg_f64_exact(p->cost_pct, 2), fmt_arg_f64_exact(p->duration_ms, 3),
                        fmt_arg_f64_exact(p->start_ms, 3), fmt_arg_f64_exact(p->vertex_pct, 1),
                        fmt_arg_f64_exact(p->fragment_pct, 1), fmt_arg_f64_exact(p->compute_pct, 1), p->command_count,
                        text_at(v, p->name_idx), text_at(v, p->kind_idx)));
    }
    sb_append_char(sb, '\n');
}

// A command's pass index may lie outside the pass table. It then gets an empty name, and the table
// is not read.
static const char* pass_name(const GpuProfileView* v, u32 pass) {
    return pass < v->pass_count ? text_at(v, v->passes[pass].name_idx) : "";
}

static void text_commands(StringBuilder* sb, const GpuProfileView* v, Allocator* a) {
    sb_append_cstr(sb, "== commands (top by cost) ==\n");
    if (!(v->blob->capabilities & GPU_PROFILE_COMMANDS))
        return gpu_profile_text_unavailable(sb, v->blob, "no per-draw data");
    sb_append_cstr(sb, "  cost%  vertex%  fragment%  instructions  pass / command  pipeline  shaders\n");
    u32* order =
        cost_order(v->commands, v->command_count, sizeof(GpuProfileCommand), offsetof(GpuProfileCommand, cost_pct), a);
    // The closing line gives both numbers, so a cut list is visible: 100 commands print "40 of
    // 100", 7 print "7 of 7".
    u32 shown = v->command_count < GPU_TEXT_COMMANDS ? v->command_count : GPU_TEXT_COMMANDS;
    for (u32 k = 0; k < shown; k++) {
        const GpuProfileCommand* c = &v->commands[order[k]];
        sb_fmt(sb, "  %  %  %  %  % / %  %  %\n",
               FMT_ARGS(fmt_arg_f64_exact(c->cost_pct, 2), fmt_arg_f64_exact(c->vertex_pct, 1),
                        fmt_arg_f64_exact(c->fragment_pct, 1), fmt_arg_f64_exact(c->instructions, 0),
                        pass_name(v, c->pass), text_at(v, c->name_idx), text_at(v, c->pipeline_idx),
                        text_at(v, c->shaders_idx)));
    }
    sb_fmt(sb, "  (% of % commands)\n\n", FMT_ARGS(shown, v->command_count));
}

// The order comes from the caller because the per-line section walks the same one; the two
// sections then rank shaders alike after a single sort.
static void text_shaders(StringBuilder* sb, const GpuProfileView* v, const u32* order) {
    sb_append_cstr(sb, "== shaders (by cost): registers, spills, instruction mix ==\n");
    if (!(v->blob->capabilities & GPU_PROFILE_SHADERS))
        return gpu_profile_text_unavailable(sb, v->blob, "no shader statistics");
    sb_append_cstr(
        sb,
        "  cost%  stage  temp_regs  uniform_regs  spilled_B  instr  alu  fp32  fp16  tex_reads  invocations  "
        "shader (pipeline)\n");
    for (u32 k = 0; k < v->shader_count; k++) {
        const GpuProfileShader* s = &v->shaders[order[k]];
        sb_fmt(sb, "  %  %  %  %  %  %  %  %  %  %  %  % (%)\n",
               FMT_ARGS(fmt_arg_f64_exact(s->cost_pct, 2), gpu_profile_stage_name(s->stage), s->temp_registers,
                        s->uniform_registers, s->spilled_bytes, s->instructions, s->alu, s->fp32, s->fp16,
                        s->texture_reads, fmt_arg_f64_exact(s->invocations, 0), text_at(v, s->name_idx),
                        text_at(v, s->pipeline_idx)));
    }
    sb_append_char(sb, '\n');
}

// For each chosen shader, prints a header, then its first lines, then its first instructions. Both
// lists follow the order stored in the blob; only the shaders are sorted here.
static void text_lines(StringBuilder* sb, const GpuProfileView* v, const u32* order) {
    sb_append_cstr(sb, "== per-line cost (costliest shaders) ==\n");
    if (!(v->blob->capabilities & GPU_PROFILE_LINES))
        return gpu_profile_text_unavailable(sb, v->blob, "no shader line tables or no decoder");
    sb_append_cstr(sb,
                   "  % of the shader, inclusive: a call line also counts the code inlined into it from other "
                   "lines and files\n");
    u32 printed = 0;
    // The limit is on shaders printed, not on ranks visited: if the two costliest have no lines
    // and the others do, ranks 3 to 14 are shown.
    for (u32 k = 0; k < v->shader_count && printed < GPU_TEXT_LINE_SHADERS; k++) {
        const GpuProfileShader* s = &v->shaders[order[k]];
        if (s->line_count == 0) continue;
        printed++;
        sb_fmt(sb, "  % (%, % of frame cost, % lines) %\n",
               FMT_ARGS(text_at(v, s->name_idx), gpu_profile_stage_name(s->stage), fmt_arg_f64_exact(s->cost_pct, 2),
                        s->line_count, text_at(v, s->file_idx)));
        u32 lines = s->line_count < GPU_TEXT_LINES ? s->line_count : GPU_TEXT_LINES;
        // A range that runs past the table is cut at its end: first 95 with 12 lines in a table of
        // 100 prints 95 to 99. The 64-bit index keeps first + lines from wrapping.
        for (u64 l = s->line_first; l < (u64)s->line_first + lines && l < v->line_count; l++) {
            const GpuProfileLine* line = &v->lines[l];
            String file = string_path_filename(string_make(text_at(v, line->file_idx), len_at(v, line->file_idx)));
            // Each % in a format takes an argument, so a literal percent sign has to be passed as
            // one. In "%%%" the number, the '%' character and an empty string fill the three
            // places. Adding or dropping one shifts all the arguments after it.
            sb_fmt(sb, "    %:%  %%%  alu %%%  non-alu %%%  instructions %\n",
                   FMT_ARGS(fmt_arg_string(file), line->line, fmt_arg_f64_exact(line->shader_pct, 2), '%', "",
                            fmt_arg_f64_exact(line->alu_pct, 2), '%', "", fmt_arg_f64_exact(line->nonalu_pct, 2), '%',
                            "", line->instructions));
        }
        u32 instructions = s->instruction_count < GPU_TEXT_INSTRUCTIONS ? s->instruction_count : GPU_TEXT_INSTRUCTIONS;
        // Bounded like the lines above, by the cap and by the end of the instruction table. A
        // shader without lines never gets here, so its instructions are not listed either.
        for (u64 i = s->instruction_first; i < (u64)s->instruction_first + instructions && i < v->instruction_count;
             i++) {
            const GpuProfileInstruction* in = &v->instructions[i];
            sb_fmt(sb, "    instr %  %%  executed %  %\n",
                   FMT_ARGS(fmt_arg_u64_width(in->index, 5), fmt_arg_f64_exact(in->shader_pct, 2), '%',
                            fmt_arg_f64_exact(in->executed, 0), text_at(v, in->isa_idx)));
        }
    }
    sb_append_char(sb, '\n');
}

// Frame counters first, then one block per pass in stored order, so that the loop index is also
// the owner to look for.
static void text_counters(StringBuilder* sb, const GpuProfileView* v) {
    sb_append_cstr(sb, "== counters: frame ==\n");
    if (!(v->blob->capabilities & GPU_PROFILE_COUNTERS))
        return gpu_profile_text_unavailable(sb, v->blob, "no hardware counters");
    gpu_profile_text_counters(sb, v, GPU_PROFILE_SCOPE_FRAME, 0, "  ");
    // Missing samples do not end the section: this only adds a note, and the per-pass counters,
    // which have values of their own, still follow.
    if (!(v->blob->capabilities & GPU_PROFILE_SERIES))
        gpu_profile_text_unavailable(sb, v->blob, "counter series: no timeline samples");
    sb_append_cstr(sb, "\n== counters: per pass (limiters, occupancy, utilization) ==\n");
    for (u32 i = 0; i < v->pass_count; i++) {
        // Printed before the scan, so a pass without counters still shows its name.
        sb_fmt(sb, "  pass %\n", FMT_ARGS(text_at(v, v->passes[i].name_idx)));
        gpu_profile_text_counters(sb, v, GPU_PROFILE_SCOPE_PASS, i, "    ");
    }
    sb_append_char(sb, '\n');
}

static void text_heatmaps(StringBuilder* sb, const GpuProfileView* v) {
    sb_append_cstr(sb, "== heatmaps (fragment cost of the costliest draws) ==\n");
    if (!(v->blob->capabilities & GPU_PROFILE_HEATMAPS))
        return gpu_profile_text_unavailable(sb, v->blob, "no heatmaps");
    for (u32 i = 0; i < v->command_count; i++) {
        const GpuProfileCommand* c = &v->commands[i];
        // A negative index marks a command without a heatmap. The rest are listed in command
        // order, not by cost.
        if (c->heatmap_idx < 0) continue;
        sb_fmt(sb, "  % / %: %\n",
               FMT_ARGS(pass_name(v, c->pass), text_at(v, c->name_idx), text_at(v, c->heatmap_idx)));
    }
}

// Builds the whole report in memory and writes it with one call at the end. Returns 0 without
// touching the path if the blob fails its check, otherwise what the file write returned.
u32 gpu_profile_write_text(const GpuProfileProcessedBlob* blob, const char* path) {
    GpuProfileView v;
    if (!view_of(blob, path, &v)) return 0;
    GpuOutputScratch scope;
    scratch_begin(&scope);
    Allocator* a = &scope.allocator;
    StringBuilder sb = sb_create(QV_MB(1), a);
    sb_fmt(&sb, "GPU profile: % on %, % frame(s), GPU time % ms\n%\n\n",
           FMT_ARGS(gpu_backend_name(blob->backend), text_at(&v, blob->device_idx), blob->frame_count,
                    fmt_arg_f64_exact(blob->gpu_time_ms, 3), text_at(&v, blob->notes_idx)));
    text_passes(&sb, &v, a);
    text_commands(&sb, &v, a);
    // Sorted once here for both shader sections. The order lives in the scratch arena, as do the
    // orders the sections make for themselves.
    u32* shader_order =
        cost_order(v.shaders, v.shader_count, sizeof(GpuProfileShader), offsetof(GpuProfileShader, cost_pct), a);
    text_shaders(&sb, &v, shader_order);
    text_lines(&sb, &v, shader_order);
    text_counters(&sb, &v);
    text_heatmaps(&sb, &v);
    u32 ok = gpu_profile_write_file(path, sb.data, sb.length);
    scratch_end(&scope);
    return ok;
}

// ---- Trace ----

void gpu_trace_event_begin(TraceWriter* w, const char* ph, const char* name, u32 tid, f64 ts, f64 dur) {
    trace_event_begin(w, ph, nullptr, name, cstr_len(name), tid, ts, dur);
}

// Starts with a comma because args follows other members of the event. It leaves the args object
// open, so its first member is written with first set to true.
static void trace_args_begin(JsonSerializer* s) {
    json_write_comma(s);
    json_write_key(s, "args");
    json_write_object_begin(s);
}

// first is true for just the opening member of an object; a wrong flag gives a missing or a stray
// comma and so invalid JSON.
static void trace_member_string(JsonSerializer* s, const char* key, const char* value, bool first) {
    if (!first) json_write_comma(s);
    json_write_key(s, key);
    json_write_string(s, value);
}

// JSON has no nan or infinity: a value that is not finite (one the profile holds, or a time that
// overflows when scaled to microseconds) is written as 0, a duration as none.
static f64 trace_finite(f64 value) {
    return __builtin_isfinite(value) ? value : 0;
}

static void trace_member_number(JsonSerializer* s, const char* key, f64 value, bool first) {
    if (!first) json_write_comma(s);
    json_write_key(s, key);
    json_write_number(s, trace_finite(value));
}

// Callers can pass times as scaled, without testing them. -1 stands for no duration, both from
// callers whose events have none and for a duration that is not finite.
static void trace_event(TraceWriter* w, const char* ph, const char* name, u32 tid, f64 ts, f64 dur) {
    gpu_trace_event_begin(w, ph, name, tid, trace_finite(ts), __builtin_isfinite(dur) ? dur : -1);
}

// The texts as the trace writes them. JSON text is UTF-8, and a profile may hold any bytes (names
// from the GPU debugger's replies, or a blob read from a file): a text that is not UTF-8 is
// copied once, when first written, with each byte that starts no valid sequence replaced by
// U+FFFD.
struct GpuTraceTexts {
    const GpuProfileView* v;
    Allocator* allocator;
    const char** texts;  // null until written
    u64* room;           // what each text may take in the trace
};

// Measures every text up front, because the size estimate needs the room before anything is
// written. Converting waits until trace_text is asked for a text.
static void trace_texts_init(GpuTraceTexts* t, const GpuProfileView* v, Allocator* a) {
    t->v = v;
    t->allocator = a;
    t->texts = (const char**)a->alloc(a->user, sizeof(char*) * ((u64)v->string_count + 1), 16, 1);
    t->room = (u64*)a->alloc(a->user, sizeof(u64) * ((u64)v->string_count + 1), 16, 1);
    // Every byte may be written as two (an escape), or as three in a text that is not UTF-8.
    for (u32 i = 0; i < v->string_count; i++) {
        u32 len = len_at(v, (i32)i);
        // The factor also serves as a mark: trace_text takes room above twice the length to mean
        // that the text needs converting. Three valid bytes get 6, three bytes that are not UTF-8
        // get 9. Change the factors here and the test there together.
        t->room[i] = (trace_text_is_utf8(text_at(v, (i32)i), len) ? 2 : 3) * (u64)len;
    }
}

// Gives the text for an index, or "" for one outside the table. The result is kept, so a pass name
// repeated by each of its commands is converted once.
static const char* trace_text(GpuTraceTexts* t, i32 i) {
    if (i < 0 || (u32)i >= t->v->string_count) return "";
    if (t->texts[i]) return t->texts[i];
    const char* text = text_at(t->v, i);
    u32 len = len_at(t->v, i);
    if (t->room[i] > 2 * (u64)len) {
        // In the worst case each byte turns into U+FFFD, which takes three bytes in UTF-8; one
        // more is for the terminator.
        char* copy = (char*)t->allocator->alloc(t->allocator->user, 3 * (u64)len + 1, 1, 1);
        trace_text_to_utf8(text, len, copy);
        text = copy;
    }
    t->texts[i] = text;
    return text;
}

// What an event may take beyond its fixed allowance: its texts' room, and a number of 2^53 and
// more is written with all its digits (up to 309).
static u64 trace_text_room(const GpuTraceTexts* t, i32 i) {
    return i < 0 || (u32)i >= t->v->string_count ? 0 : t->room[i];
}

// Pass the number as it will be written, after scaling to microseconds. 320 covers 309 digits and
// a sign with some to spare. A value that is not finite needs nothing extra, since it is written
// as 0.
static u64 trace_number_room(f64 value) {
    f64 mag = value < 0 ? -value : value;
    return __builtin_isfinite(mag) && mag > 9007199254740992.0 ? 320 : 0;
}

// Goes over passes, commands and counters twice: first to add up an upper bound, then to write
// into a serializer limited to that bound. The loops must stay in step: a member added to an event
// below needs its room counted in the estimate too.
u32 gpu_profile_write_trace(const GpuProfileProcessedBlob* blob, const char* path) {
    GpuProfileView v;
    if (!view_of(blob, path, &v)) return 0;
    GpuOutputScratch scope;
    scratch_begin(&scope);
    GpuTraceTexts texts;
    trace_texts_init(&texts, &v, &scope.allocator);
    // For what is written once: the metadata, the process event and the enclosing brackets.
    u64 estimate = 4096;
    for (u32 i = 0; i < v.pass_count; i++) {
        const GpuProfilePass* p = &v.passes[i];
        // 256 is the fixed allowance for an event's keys, punctuation and ordinary numbers; texts
        // and very long numbers are added on top.
        estimate += 256 + trace_text_room(&texts, p->name_idx) + trace_text_room(&texts, p->kind_idx) +
                    trace_number_room(p->start_ms * 1000) + trace_number_room(p->duration_ms * 1000) +
                    trace_number_room(p->cost_pct);
    }
    for (u32 i = 0; i < v.command_count; i++) {
        const GpuProfileCommand* c = &v.commands[i];
        const GpuProfilePass* pass = c->pass < v.pass_count ? &v.passes[c->pass] : nullptr;
        // Each command event repeats its pass's name and start time, so these are counted once per
        // command, not once per pass.
        estimate += 256 +
                    (pass ? trace_text_room(&texts, pass->name_idx) + trace_number_room(pass->start_ms * 1000) : 0) +
                    trace_text_room(&texts, c->name_idx) + trace_text_room(&texts, c->pipeline_idx) +
                    trace_number_room(c->cost_pct);
    }
    for (u32 i = 0; i < v.counter_count; i++) {
        const GpuProfileCounter* c = &v.counters[i];
        // Only the samples written below count: a range past the blob's samples is skipped there.
        if ((u64)c->sample_first + c->sample_count > v.sample_count) continue;
        // Samples are f32: their time and value fit the allowance whatever they hold. Their name
        // is "group / name".
        estimate += (u64)c->sample_count *
                    (160 + trace_text_room(&texts, c->group_idx) + trace_text_room(&texts, c->name_idx) + 3);
    }
    // Must come before the cast to u32 below, which would otherwise cut a larger estimate down to
    // a small limit.
    if (estimate >= 4294967295ull) {
        QV_LOG_ERROR("gpu", "gpu_profiler: the trace would be % bytes, past the json serializer's 4 GB", estimate);
        scratch_end(&scope);
        return 0;
    }
    TraceWriter w = {};
    json_serializer_init_bounded(&w.s, &scope.allocator, (u32)estimate);
    // Points into the writer, so members written directly and events begun through the writer go
    // to the same buffer in call order.
    JsonSerializer* s = &w.s;
    json_write_object_begin(s);
    json_write_key(s, "metadata");
    json_write_object_begin(s);
    trace_member_string(s, "source", "qv-gpu-profiler", true);
    trace_member_string(s, "backend", gpu_backend_name(blob->backend), false);
    json_write_object_end(s);
    json_write_comma(s);
    json_write_key(s, "traceEvents");
    json_write_array_begin(s);
    // The process event carries neither a thread nor a time.
    json_write_object_begin(s);
    trace_member_string(s, "ph", "M", true);
    trace_member_string(s, "name", "process_name", false);
    trace_member_number(s, "pid", 0, false);
    trace_args_begin(s);
    trace_member_string(s, "name", "gpu", true);
    json_write_object_end(s);
    json_write_object_end(s);
    // The process event above was written straight to the serializer, so it is counted here by
    // hand before the writer adds more events to the array.
    w.events = 1;
    for (u32 i = 0; i < v.pass_count; i++) {
        const GpuProfilePass* p = &v.passes[i];
        // Trace times are in microseconds: a pass starting at 1.5 ms is written at 1500. "X" is an
        // event with a length, so passes show as bars on thread 0.
        trace_event(&w, "X", trace_text(&texts, p->name_idx), 0, p->start_ms * 1000, p->duration_ms * 1000);
        trace_args_begin(s);
        trace_member_number(s, "cost_pct", p->cost_pct, true);
        trace_member_string(s, "kind", trace_text(&texts, p->kind_idx), false);
        // The first end closes args, the second the event itself.
        json_write_object_end(s);
        json_write_object_end(s);
    }
    for (u32 i = 0; i < v.command_count; i++) {
        const GpuProfileCommand* c = &v.commands[i];
        const GpuProfilePass* pass = c->pass < v.pass_count ? &v.passes[c->pass] : nullptr;
        // A command is placed at its pass's start, so all commands of one pass share a time;
        // without a valid pass it goes to 0. "i" is an instant without a length, kept on thread 1
        // apart from the pass bars.
        trace_event(&w, "i", trace_text(&texts, c->name_idx), 1, pass ? pass->start_ms * 1000 : 0, -1);
        // Limits the instant to its own thread's track.
        trace_member_string(s, "s", "t", false);
        trace_args_begin(s);
        trace_member_number(s, "cost_pct", c->cost_pct, true);
        trace_member_string(s, "pass", pass ? trace_text(&texts, pass->name_idx) : "", false);
        trace_member_string(s, "pipeline", trace_text(&texts, c->pipeline_idx), false);
        json_write_object_end(s);
        json_write_object_end(s);
    }
    for (u32 i = 0; i < v.counter_count; i++) {
        const GpuProfileCounter* c = &v.counters[i];
        // The same range test as in the estimate, so no event is written whose room was not
        // counted. A counter without samples has nothing to draw and is skipped before its name is
        // built.
        if (c->sample_count == 0 || (u64)c->sample_first + c->sample_count > v.sample_count) continue;
        // The whole name, however long: a name cut short could end inside a character.
        String name = string_fmt(&scope.allocator, "% / %",
                                 FMT_ARGS(trace_text(&texts, c->group_idx), trace_text(&texts, c->name_idx)));
        for (u32 k = 0; k < c->sample_count; k++) {
            const GpuProfileCounterSample* sample = &v.samples[c->sample_first + k];
            // Widened before scaling: a large f32 time could overflow when multiplied by 1000 in
            // 32 bits, but fits easily in an f64.
            trace_event(&w, "C", name.value, 0, (f64)sample->t_ms * 1000, -1);
            trace_args_begin(s);
            trace_member_number(s, "value", sample->value, true);
            json_write_object_end(s);
            json_write_object_end(s);
        }
    }
    json_write_array_end(s);
    json_write_object_end(s);
    const char* text = json_serializer_finish(s);
    u32 ok = 0;
    // Without a finished text no file is written; the error is logged and the result stays 0.
    if (text)
        ok = gpu_profile_write_file(path, text, s->len);
    else
        QV_LOG_ERROR("gpu", "gpu_profiler: could not write %", path);
    scratch_end(&scope);
    return ok;
}

// ---- Typed text ----

u32 gpu_profile_write_qvt(const GpuProfileProcessedBlob* blob, const char* path) {
    GpuProfileView v;
    if (!view_of(blob, path, &v)) return 0;
    GpuOutputScratch scope;
    scratch_begin(&scope);
    StringBuilder sb = sb_create(QV_MB(4), &scope.allocator);
    // A string the typed text cannot quote would read back differently: the file is not written.
    u32 ok = qvtext_write(&sb, gpu_profile_processed_type(), blob, QV_BLOB_ASSET_VERSION) != 0;
    if (ok)
        ok = gpu_profile_write_file(path, sb.data, sb.length);
    else
        QV_LOG_ERROR("gpu", "gpu_profiler: could not write %", path);
    scratch_end(&scope);
    return ok;
}

// ---- After a profile ----

void gpu_profiler_finish_outputs(GpuProfileProcessing* record, const char* prefix) {
    GpuOutputScratch scope;
    scratch_begin(&scope);
    GpuProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    u32 built = 0;
    // Runs before the prefix is tested, so a record is finished even when there is nowhere to
    // write its outputs.
    if (record) built = gpu_profiler_process_finish(record, &blob, &size, &scope.allocator);
    if (!built || !prefix) {
        QV_LOG_ERROR("gpu", "gpu_prof: processing failed; the log above says why");
        scratch_end(&scope);
        return;
    }
    char txt[4096], json[4096], qvt[4096];
    // The prefix "out/frame" gives out/frame.txt, out/frame.json and out/frame.qvt.
    fmt_buf(txt, sizeof txt, "%.txt", FMT_ARGS(prefix));
    fmt_buf(json, sizeof json, "%.json", FMT_ARGS(prefix));
    fmt_buf(qvt, sizeof qvt, "%.qvt", FMT_ARGS(prefix));
    u32 both = gpu_profile_write_text(blob, txt);
    // The call stands on the left of && on purpose: with both first, a failed text report would
    // keep the trace from being written. The typed text below follows the same rule, so each
    // output is tried and the success line needs all three.
    both = gpu_profile_write_trace(blob, json) && both;
    if (gpu_profile_write_qvt(blob, qvt) && both) {
        GpuProfileView v;
        // Fills the view for the counts in the log line.
        gpu_profile_processed_check(blob, size, &v);
        QV_LOG_INFO("gpu", "gpu_prof: wrote %, %, % (% passes, % commands, % shaders, % lines, % counters)", txt, json,
                    qvt, v.pass_count, v.command_count, v.shader_count, v.line_count, v.counter_count);
    }
    scratch_end(&scope);
}
