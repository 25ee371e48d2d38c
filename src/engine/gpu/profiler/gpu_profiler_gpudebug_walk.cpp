// The GPU debugger profile walk: the commands of its four stages (overview, detail, samples,
// heatmaps) and the parse of each stage's replies into passes, commands, shaders, counters,
// counter series and heatmaps of the GpuProfile. A reply's index is found by arithmetic on the
// indexes each stage remembers (listing pairs at 2 x i), never by searching.
#include <string.h>

#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "os/os_log.h"

// A child's name for a path; a child without one gives an empty segment.
static const char* child_name(const GpuDebugListChild* child) {
    return child->name ? child->name : "";
}

// Null becomes an empty String with a null pointer, so a key or name that was not found can be
// passed straight on to intern.
static String cstr_string(const char* text) {
    return text ? string_make(text, cstr_len(text)) : String{nullptr, 0};
}

// Interned indexes are held as signed values because the profile's index fields use -1 for "none",
// as device_idx, pipeline_idx and heatmap_idx do.
static i32 intern(GpuProfile* p, String text) {
    return (i32)gpu_profile_intern(p, text);
}

// What adding records to the profile may take: any of its arrays and its string table may
// double, its map doubles until it is at most half full, and `names` names of `text` bytes in all
// are interned (each also a counter when they are an object's members).
static u64 profile_growth(const GpuProfile* p, u32 names, u64 text) {
    // Counters get `names` extra entries because each key of an info reply can turn into a
    // counter. The other arrays gain at most one record per check.
    u64 arrays = gpudebug_array_growth(p->passes.count, sizeof(GpuProfilePass)) +
                 gpudebug_array_growth(p->commands.count, sizeof(GpuProfileCommand)) +
                 gpudebug_array_growth(p->shaders.count, sizeof(GpuProfileShader)) +
                 gpudebug_array_growth(p->counters.count + names, sizeof(GpuProfileCounter));
    // The map term is a worst case in 8-byte slots. With 100 strings, 4 new names and 256 slots it
    // asks for 2 * (256 + 4 * 104) * 8 = 10752 bytes.
    u64 strings = gpudebug_array_growth(p->string_count + names, sizeof(String)) +
                  2 * ((u64)p->slot_count + 4 * ((u64)p->string_count + names)) * sizeof(u64);
    return arrays + strings + text + names;
}

// Room for one more record of the walk's profile with names of `text` bytes; false marks no_room.
static bool record_room(GpuDebugWalk* walk, u64 text) {
    // Four names cover the largest record made here, a command, which interns three: its name, its
    // pipeline and its shaders. Counters taken from an info reply are not part of this;
    // gpudebug_add_info_counters checks room for them itself.
    return gpudebug_walk_room(walk, profile_growth(walk->profile, 4, text));
}

// Used only to size room checks. For a text that later goes through gpudebug_label this counts the
// whole text, so the estimate is never below the length of the label.
static u64 text_len(const char* text) {
    return text ? cstr_len(text) : 0;
}

// Takes the text between the first two double quotes: 7 "Shadow map" gives Shadow map. Without
// quotes the whole text is the label, without a closing quote everything after the first one is,
// and null gives an empty String.
String gpudebug_label(const char* text) {
    if (!text) return String{nullptr, 0};
    const char* quote = strchr(text, '"');
    if (!quote) return cstr_string(text);
    const char* close = strchr(quote + 1, '"');
    return string_make(quote + 1, close ? (u32)(close - quote - 1) : cstr_len(quote + 1));
}

// Returns 0 for null text as well as for text that is not a number, so callers can pass a value
// without checking it first.
u32 gpudebug_parse_number(const char* text, f64* out) {
    return text && cstr_parse_f64(text, out);
}

// Text that is not a measure counts as 0, so the caller cannot tell it from a real zero. Where
// that matters, gpudebug_parse_measure is called directly.
static f64 measure_of(const char* text) {
    f64 value = 0;
    u32 unit = 0;
    return gpudebug_parse_measure(text, &value, &unit) ? value : 0;
}

// A shader statistic: the measure truncated toward zero; 0 when it does not fit 32 bits.
static u32 info_u32(const GpuDebugInfo* info, const char* key) {
    f64 v = gpudebug_info_measure(info, key);
    // The range is tested before the cast because converting an out-of-range double to u32 is
    // undefined in C++. 12.9 gives 12; a negative value, NaN or anything from 2^32 up gives 0.
    return v >= 0 && v < 4294967296.0 ? (u32)v : 0;
}

// Returns 0 only when there is no room, and then no counter has been added, because room for all
// the keys is checked before the first one. Values that do not parse as a measure, such as plain
// text, are skipped and do not count as a failure.
u32 gpudebug_add_info_counters(GpuProfile* p, const GpuDebugInfo* info, i32 group, u8 scope, u32 owner) {
    u64 keys = 0;
    for (u32 i = 0; i < info->count; i++) keys += text_len(info->keys[i]);
    if (!gpudebug_room(p->allocator, profile_growth(p, info->count, keys))) return 0;
    for (u32 i = 0; i < info->count; i++) {
        f64 value = 0;
        u32 unit = 0;
        if (gpudebug_parse_measure(info->values[i], &value, &unit))
            gpu_profile_add_counter(p, group, cstr_string(info->keys[i]), value, (u8)unit, scope, owner);
    }
    return 1;
}

// gpudebug_add_info_counters for the walk's profile; without room the walk is marked no_room.
static void walk_info_counters(GpuDebugWalk* walk, const GpuDebugInfo* info, u8 scope, u32 owner) {
    if (!gpudebug_add_info_counters(walk->profile, info, walk->summary_group, scope, owner)) walk->no_room = 1;
}

// The pointer holds only until the next push to passes, since growing the array may move it. Keep
// the index across pushes and ask again.
static GpuProfilePass* pass_at(GpuProfile* p, u32 i) {
    return &((GpuProfilePass*)p->passes.data)[i];
}

// Like pass_at, valid only until the next push, here to commands.
static GpuProfileCommand* command_at(GpuProfile* p, u32 i) {
    return &((GpuProfileCommand*)p->commands.data)[i];
}

// ---- Stage 1: overview ----

void gpudebug_queue_overview(GpuDebugWalk* walk) {
    // Must be the first command of the stage: gpudebug_parse_overview reads the summary from reply
    // 0, while the listings below are found through the indexes they return.
    gpudebug_walk_push(walk, string_to_cstr(string_make("info /performance", 17), walk->allocator));
    walk->encoder_listing = gpudebug_walk_push_listing(walk, "/performance/encoders");
    walk->timeline_listing = gpudebug_walk_push_listing(walk, "/performance/timeline/encoders");
    walk->shader_listing_go = gpudebug_walk_push_listing(walk, "/performance/shaders");
    walk->counter_listing_go = gpudebug_walk_push_listing(walk, "/performance/timeline/counters");
}

// A timeline child's start (second value) and end (third value), when it has four values.
static bool timeline_span(const GpuDebugListChild* child, f64* start, f64* end) {
    // Fewer than four values means no span at all, even though the fourth is not read. A null
    // `end` asks for the start alone, which is enough to find the origin.
    return child->value_count >= 4 && gpudebug_parse_number(child->values[1], start) &&
           (!end || gpudebug_parse_number(child->values[2], end));
}

// Returns 1 once every encoder has its pass, and 0 when memory ran out or there are no encoders.
// The later stages build their commands from the encoders and the two listings stored in the walk
// here.
u32 gpudebug_parse_overview(GpuDebugWalk* walk) {
    GpuProfile* p = walk->profile;
    GpuDebugInfo summary = gpudebug_reply_info(walk, 0);
    GpuDebugList encoders = gpudebug_reply_list(walk, walk->encoder_listing);
    GpuDebugList timeline = gpudebug_reply_list(walk, walk->timeline_listing);
    walk->shader_listing = gpudebug_reply_list(walk, walk->shader_listing_go);
    walk->counter_listing = gpudebug_reply_list(walk, walk->counter_listing_go);
    // Tested before the encoder count, so that running out of memory while reading the listings is
    // not reported as a profile without encoders.
    if (walk->no_room) return 0;
    if (!encoders.ok || encoders.count == 0) {
        QV_LOG_ERROR("gpu", "gpu_profiler: the profile has no encoders");
        return 0;
    }
    p->gpu_time_ms = (f32)gpudebug_info_measure(&summary, "GPU time");
    const char* device = gpudebug_info_find(&summary, "GPU");
    // A device name already in the profile is kept; the summary only fills in a missing one.
    // Trailing spaces are cut before interning, so that padding does not become part of the name.
    if (p->device_idx < 0 && device) {
        u32 len = cstr_len(device);
        while (len && device[len - 1] == ' ') len--;
        p->device_idx = intern(p, string_make(device, len));
    }
    // Must be set before the first walk_info_counters call, which files its counters under this
    // group in this stage and in the later ones.
    walk->summary_group = (i32)gpu_profile_intern_cstr(p, "summary");
    walk_info_counters(walk, &summary, GPU_PROFILE_SCOPE_FRAME, 0);
    Allocator* a = walk->allocator;
    if (!gpudebug_walk_room(walk, sizeof(GpuDebugEncoder) * (u64)encoders.count)) return 0;
    walk->encoder_count = encoders.count;
    walk->encoders = (GpuDebugEncoder*)a->alloc(a->user, sizeof(GpuDebugEncoder) * (u64)encoders.count, 16, 1);
    bool have_origin = false;
    f64 origin = 0;
    // Finds the earliest start among the timeline's children. have_origin is needed because 0 is a
    // valid start and cannot stand for "none seen yet".
    for (u32 i = 0; i < timeline.count; i++) {
        f64 start;
        if (timeline_span(&timeline.children[i], &start, nullptr) && (!have_origin || start < origin)) {
            origin = start;
            have_origin = true;
        }
    }
    walk->timeline_origin = origin < 0 ? 0 : origin;
    for (u32 k = 0; k < encoders.count; k++) {
        const GpuDebugListChild* child = &encoders.children[k];
        const char* name = child_name(child);
        if (!record_room(walk, text_len(child->values[0]))) return 0;
        GpuProfilePass pass = {};
        pass.name_idx = intern(p, gpudebug_label(child->values[0]));
        // The kind comes from the first letter of the encoder's name: r is render, c is compute,
        // and anything else, an empty name included, is blit.
        pass.kind_idx = (i32)gpu_profile_intern_cstr(p, name[0] == 'r'   ? "render"
                                                        : name[0] == 'c' ? "compute"
                                                                         : "blit");
        pass.cost_pct = child->value_count > 1 ? (f32)measure_of(child->values[1]) : 0.0f;
        // Timeline children are matched to encoders by name, not by position. An encoder with no
        // usable match keeps start and duration 0, and gpudebug_parse_detail then takes the
        // duration from the encoder's info reply.
        for (u32 i = 0; i < timeline.count; i++) {
            const GpuDebugListChild* t = &timeline.children[i];
            f64 start, end;
            if (!t->name || !child->name || strcmp(t->name, child->name) != 0) continue;
            if (!timeline_span(t, &start, &end)) continue;
            // Times are relative to the earliest start and scaled to milliseconds: with origin
            // 5000000, a start of 7500000 gives 2.5.
            pass.start_ms = (start - origin) * 0.000001;
            pass.duration_ms = (end - start) * 0.000001;
        }
        walk->encoders[k].name = name;
        // Read before the push, so it is the index the new pass is about to get. Later stages
        // reach the pass through it.
        walk->encoders[k].pass = p->passes.count;
        *(GpuProfilePass*)gpu_profile_push(p, &p->passes, sizeof(GpuProfilePass)) = pass;
    }
    return 1;
}

// ---- Stage 2: detail ----

void gpudebug_queue_detail(GpuDebugWalk* walk) {
    // Each encoder adds one info command and two listings of two commands each. Starting from an
    // empty command list, three encoders have their info at 0, 5 and 10, and the shaders begin at
    // 15.
    for (u32 k = 0; k < walk->encoder_count; k++) {
        GpuDebugEncoder* e = &walk->encoders[k];
        const char* path = gpudebug_walk_fmt(walk, "/performance/encoders/%", FMT_ARGS(e->name));
        e->info_command = walk->command_count;
        gpudebug_walk_push(walk, gpudebug_walk_fmt(walk, "info %", FMT_ARGS(path)));
        e->commands_listing = gpudebug_walk_push_listing(walk, gpudebug_walk_fmt(walk, "%/commands", FMT_ARGS(path)));
        e->counters_listing = gpudebug_walk_push_listing(walk, gpudebug_walk_fmt(walk, "%/counters", FMT_ARGS(path)));
    }
    // Shader i is read back at first_shader_info + i, so nothing else may be pushed between the
    // shader commands, and their order must stay that of shader_listing.
    walk->first_shader_info = walk->command_count;
    for (u32 i = 0; i < walk->shader_listing.count; i++)
        gpudebug_walk_push(walk, gpudebug_walk_fmt(walk, "info /performance/shaders/%",
                                                   FMT_ARGS(child_name(&walk->shader_listing.children[i]))));
    // Listings take two commands each, so group i is read back at first_counter_listing + 2 * i.
    walk->first_counter_listing = walk->command_count;
    for (u32 i = 0; i < walk->counter_listing.count; i++)
        gpudebug_walk_push_listing(walk, gpudebug_walk_fmt(walk, "/performance/timeline/counters/%",
                                                           FMT_ARGS(child_name(&walk->counter_listing.children[i]))));
}

static void parse_shaders(GpuDebugWalk* walk) {
    GpuProfile* p = walk->profile;
    for (u32 i = 0; i < walk->shader_listing.count; i++) {
        GpuDebugInfo info = gpudebug_reply_info(walk, walk->first_shader_info + i);
        if (!record_room(walk, text_len(walk->shader_listing.children[i].values[0]))) return;
        GpuProfileShader s = {};
        s.name_idx = intern(p, gpudebug_label(walk->shader_listing.children[i].values[0]));
        s.stage = gpudebug_stage_of(gpudebug_info_find(&info, "Stage"));
        // -1 means no pipeline yet; link_shader_pipelines fills it in after the commands have been
        // parsed in the samples stage.
        s.pipeline_idx = -1;
        s.file_idx = -1;
        s.cost_pct = (f32)gpudebug_info_measure(&info, "Cost");
        s.invocations = gpudebug_info_measure(&info, "Invocations");
        s.simd_groups = gpudebug_info_measure(&info, "SIMD groups");
        s.instructions = info_u32(&info, "Instructions");
        s.temp_registers = info_u32(&info, "Temp registers");
        s.uniform_registers = info_u32(&info, "Uniform registers");
        s.spilled_bytes = info_u32(&info, "Spilled bytes");
        s.threadgroup_bytes = info_u32(&info, "Threadgroup memory");
        s.alu = info_u32(&info, "ALU");
        s.fp32 = info_u32(&info, "FP32");
        s.fp16 = info_u32(&info, "FP16");
        s.int32 = info_u32(&info, "INT32");
        s.int16 = info_u32(&info, "INT16");
        s.branch = info_u32(&info, "Branch");
        s.texture_reads = info_u32(&info, "Texture reads");
        s.texture_writes = info_u32(&info, "Texture writes");
        s.wait = info_u32(&info, "Wait");
        // Taken before the push, so that the info counters added afterwards name this shader as
        // their owner.
        u32 index = p->shaders.count;
        *(GpuProfileShader*)gpu_profile_push(p, &p->shaders, sizeof(GpuProfileShader)) = s;
        walk_info_counters(walk, &info, GPU_PROFILE_SCOPE_SHADER, index);
    }
}

// Timeline counters: a plain counter per measured child, and a series per fetchable one when the
// tool has an output folder to write the series into.
static void parse_timeline_counters(GpuDebugWalk* walk) {
    GpuProfile* p = walk->profile;
    Allocator* a = walk->allocator;
    u32 groups = walk->counter_listing.count;
    if (!gpudebug_walk_room(walk, sizeof(GpuDebugList) * (u64)groups)) return;
    // At least one element is requested, so a profile without counter groups does not ask the
    // allocator for zero bytes.
    GpuDebugList* lists = (GpuDebugList*)a->alloc(a->user, sizeof(GpuDebugList) * (u64)(groups ? groups : 1), 16, 1);
    // The total over all groups is an upper bound for the series, since a child yields at most
    // one. The two arrays below can therefore be allocated once, before it is known which children
    // can be fetched.
    u64 total = 0;
    for (u32 i = 0; i < groups; i++) {
        lists[i] = gpudebug_reply_list(walk, walk->first_counter_listing + 2 * i);
        total += lists[i].count;
    }
    if (!gpudebug_walk_room(walk, (sizeof(i32) + sizeof(char*)) * total)) return;
    walk->series_counters = (i32*)a->alloc(a->user, sizeof(i32) * (total ? total : 1), 16, 1);
    walk->series_paths = (const char**)a->alloc(a->user, sizeof(char*) * (total ? total : 1), 16, 1);
    walk->series_count = 0;
    for (u32 i = 0; i < groups; i++) {
        const GpuDebugListChild* group = &walk->counter_listing.children[i];
        if (!record_room(walk, text_len(group->values[0]))) return;
        i32 group_idx = intern(p, gpudebug_label(group->values[0]));
        for (u32 c = 0; c < lists[i].count; c++) {
            const GpuDebugListChild* child = &lists[i].children[c];
            if (!record_room(walk, text_len(child->name))) return;
            f64 value = 0;
            u32 unit = 0;
            bool measure = gpudebug_parse_measure(child->values[0], &value, &unit);
            bool series = child->fetchable && walk->output_dir && child->name;
            // A child that can be fetched but has no measure still gets a counter, with value 0,
            // because its samples need a counter to attach to.
            if (!measure && !series) continue;
            if (series) {
                // This is the index the counter added below will receive. With 40 counters in the
                // profile the series is tied to counter 40, so no other counter may be added
                // between here and that call.
                walk->series_counters[walk->series_count] = (i32)p->counters.count;
                walk->series_paths[walk->series_count] = gpudebug_walk_fmt(walk, "/performance/timeline/counters/%/%",
                                                                           FMT_ARGS(child_name(group), child->name));
                walk->series_count++;
            }
            gpu_profile_add_counter(p, group_idx, cstr_string(child->name), measure ? value : 0,
                                    (u8)(measure ? unit : 0), GPU_PROFILE_SCOPE_FRAME, 0);
        }
    }
}

void gpudebug_parse_detail(GpuDebugWalk* walk) {
    GpuProfile* p = walk->profile;
    parse_shaders(walk);
    parse_timeline_counters(walk);
    for (u32 k = 0; k < walk->encoder_count; k++) {
        GpuDebugEncoder* e = &walk->encoders[k];
        GpuDebugInfo info = gpudebug_reply_info(walk, e->info_command);
        walk_info_counters(walk, &info, GPU_PROFILE_SCOPE_PASS, e->pass);
        // Fetched after walk_info_counters, which adds counters but no passes, so the pointer
        // stays valid for the assignments below.
        GpuProfilePass* pass = pass_at(p, e->pass);
        pass->vertex_pct = (f32)gpudebug_info_measure(&info, "Vertex");
        pass->fragment_pct = (f32)gpudebug_info_measure(&info, "Fragment");
        pass->compute_pct = (f32)gpudebug_info_measure(&info, "Compute");
        // Only fills a duration the timeline did not give. The negated test also catches NaN,
        // which a plain <= 0 would let through.
        if (!(pass->duration_ms > 0)) pass->duration_ms = gpudebug_info_measure(&info, "Duration");
        // Kept in the encoder because gpudebug_queue_samples builds one request per listed command
        // and counter from these lists.
        e->commands = gpudebug_reply_list(walk, e->commands_listing);
        e->counters = gpudebug_reply_list(walk, e->counters_listing);
    }
}

// ---- Stage 3: samples ----

void gpudebug_queue_samples(GpuDebugWalk* walk) {
    // The fetches come first, so reply k belongs to series k. The number k also goes into the file
    // name, which keeps the output files apart.
    walk->first_fetch = 0;
    for (u32 k = 0; k < walk->series_count; k++)
        gpudebug_walk_push(walk, gpudebug_walk_fmt(walk, "fetch % --out %/series%.json",
                                                   FMT_ARGS(walk->series_paths[k], walk->output_dir, k)));
    for (u32 i = 0; i < walk->encoder_count; i++) {
        GpuDebugEncoder* e = &walk->encoders[i];
        // Where an encoder starts depends on everything queued before it, so both indexes are
        // remembered. With two series and a first encoder of 3 counters and 4 commands, its
        // listings start at 2, its command infos at 8, and the next encoder at 12.
        e->first_counter_listing = walk->command_count;
        for (u32 j = 0; j < e->counters.count; j++)
            gpudebug_walk_push_listing(walk,
                                       gpudebug_walk_fmt(walk, "/performance/encoders/%/counters/%",
                                                         FMT_ARGS(e->name, child_name(&e->counters.children[j]))));
        e->first_command_info = walk->command_count;
        for (u32 j = 0; j < e->commands.count; j++)
            gpudebug_walk_push(walk, gpudebug_walk_fmt(walk, "info /performance/encoders/%/commands/%",
                                                       FMT_ARGS(e->name, child_name(&e->commands.children[j]))));
    }
}

static void parse_series(GpuDebugWalk* walk) {
    u32 read = 0;
    for (u32 k = 0; k < walk->series_count; k++) {
        u32 command = walk->first_fetch + k;
        // A failed fetch costs only its own series; the rest are still read. Running out of
        // memory, in contrast, ends the whole loop.
        if (walk->error_flags[command]) {
            QV_LOG_WARN("gpu", "gpu_profiler: gpudebug % -> %", walk->commands[command], walk->replies[command]);
            continue;
        }
        GpuDebugInfo info = gpudebug_read_info(walk->replies[command], walk->allocator);
        if (info.no_room) {
            walk->no_room = 1;
            return;
        }
        // The file is read from the path the reply reports, not from the one that was put in the
        // fetch command.
        const char* path = gpudebug_info_find(&info, "path");
        String contents = {};
        if (path) {
            walk->fetch_file(&contents, walk->user, path, walk->allocator);
            gpudebug_record_file(walk, path, contents);
        }
        // gpudebug_read_series can fail for lack of memory or because the samples cannot be read.
        // no_room tells the two apart: the first stops the parse, the second is logged and the
        // next series is tried.
        if (contents.len && gpudebug_read_series(walk, contents, (u32)walk->series_counters[k]))
            read++;
        else if (walk->no_room)
            return;
        else
            QV_LOG_ERROR("gpu", "gpu_profiler: % gave no readable samples", walk->series_paths[k]);
    }
    // Set only when at least one series was read, so the flag does not announce series that the
    // profile lacks.
    if (read) walk->profile->capabilities |= GPU_PROFILE_SERIES;
}

// Adds one encoder's counters, each group named after its entry in the encoder's counter listing,
// then its commands. It relies on the two start indexes that gpudebug_queue_samples stored in the
// encoder.
static void parse_encoder_samples(GpuDebugWalk* walk, const GpuDebugEncoder* e) {
    GpuProfile* p = walk->profile;
    for (u32 i = 0; i < e->counters.count; i++) {
        GpuDebugList list = gpudebug_reply_list(walk, e->first_counter_listing + 2 * i);
        if (!record_room(walk, text_len(e->counters.children[i].values[0]))) return;
        i32 group_idx = intern(p, gpudebug_label(e->counters.children[i].values[0]));
        for (u32 j = 0; j < list.count; j++) {
            if (!record_room(walk, text_len(list.children[j].name))) return;
            f64 value = 0;
            u32 unit = 0;
            if (gpudebug_parse_measure(list.children[j].values[0], &value, &unit))
                gpu_profile_add_counter(p, group_idx, cstr_string(list.children[j].name), value, (u8)unit,
                                        GPU_PROFILE_SCOPE_PASS, e->pass);
        }
    }
    // A pass refers to its commands as one contiguous range, so this must be set before the loop
    // pushes them, and encoders must be parsed one after the other. Two passes of 4 and 6 commands
    // get the ranges 0 to 3 and 4 to 9.
    pass_at(p, e->pass)->command_first = p->commands.count;
    pass_at(p, e->pass)->command_count = e->commands.count;
    for (u32 idx = 0; idx < e->commands.count; idx++) {
        GpuDebugInfo info = gpudebug_reply_info(walk, e->first_command_info + idx);
        u64 names = text_len(e->commands.children[idx].name) + text_len(gpudebug_info_find(&info, "Pipeline")) +
                    text_len(gpudebug_info_find(&info, "Shaders"));
        if (!record_room(walk, names)) return;
        GpuProfileCommand c = {};
        c.name_idx = intern(p, cstr_string(e->commands.children[idx].name));
        c.pass = e->pass;
        c.pipeline_idx = intern(p, gpudebug_label(gpudebug_info_find(&info, "Pipeline")));
        // Kept whole, unlike the pipeline, which is cut down to its label: link_shader_pipelines
        // looks for shader names inside this text.
        c.shaders_idx = intern(p, cstr_string(gpudebug_info_find(&info, "Shaders")));
        c.cost_pct = (f32)gpudebug_info_measure(&info, "Cost");
        c.vertex_pct = (f32)gpudebug_info_measure(&info, "Vertex");
        c.fragment_pct = (f32)gpudebug_info_measure(&info, "Fragment");
        c.instructions = gpudebug_info_measure(&info, "Instructions");
        // -1 means no heatmap; gpudebug_parse_heatmaps replaces it for the commands whose image
        // was kept.
        c.heatmap_idx = -1;
        u32 index = p->commands.count;
        *(GpuProfileCommand*)gpu_profile_push(p, &p->commands, sizeof(GpuProfileCommand)) = c;
        walk_info_counters(walk, &info, GPU_PROFILE_SCOPE_COMMAND, index);
    }
}

// A shader without a pipeline takes the pipeline of the first command whose "Shaders" text names it.
static void link_shader_pipelines(GpuProfile* p) {
    for (u32 s = 0; s < p->shaders.count; s++) {
        GpuProfileShader* shader = &((GpuProfileShader*)p->shaders.data)[s];
        String name = gpu_profile_string_view(p, shader->name_idx);
        // A shader that already has a pipeline is left alone, and one with an empty name gives
        // nothing to look for in the commands.
        if (shader->pipeline_idx >= 0 || name.len == 0) continue;
        for (u32 c = 0; c < p->commands.count && shader->pipeline_idx < 0; c++) {
            String shaders = gpu_profile_string_view(p, command_at(p, c)->shaders_idx);
            if (shaders.len && string_contains(shaders, name)) shader->pipeline_idx = command_at(p, c)->pipeline_idx;
        }
    }
}

void gpudebug_parse_samples(GpuDebugWalk* walk) {
    parse_series(walk);
    for (u32 i = 0; i < walk->encoder_count && !walk->no_room; i++) parse_encoder_samples(walk, &walk->encoders[i]);
    // Runs last because a shader may be used by any encoder, so the commands of all of them have
    // to be in the profile first.
    link_shader_pipelines(walk->profile);
}

// ---- Stage 4: heatmaps ----

static const char* encoder_of_pass(const GpuDebugWalk* walk, u32 pass) {
    // Turns a command's pass index back into the encoder name that its path needs; an unknown pass
    // gives an empty string.
    for (u32 i = 0; i < walk->encoder_count; i++)
        if (walk->encoders[i].pass == pass) return walk->encoders[i].name;
    return "";
}

void gpudebug_queue_heatmaps(GpuDebugWalk* walk) {
    // Reset before the early return, so that without both folders gpudebug_parse_heatmaps finds
    // nothing to do.
    walk->heatmap_count = 0;
    if (!walk->output_dir || !walk->keep_dir) return;
    GpuProfile* p = walk->profile;
    // The costliest draws by fragment cost; equal costs keep command order.
    for (u32 c = 0; c < p->commands.count; c++) {
        f32 cost = command_at(p, c)->fragment_pct;
        // Leaves out commands without fragment cost; written as a negation so that NaN is dropped
        // too and never enters the ordering.
        if (!(cost > 0)) continue;
        u32 place = 0;
        // The candidates stay sorted from high to low, and >= places a new cost behind its equals.
        // With 30, 20, 20 held, a 25 goes to place 1 and another 20 to place 3.
        while (place < walk->heatmap_count && command_at(p, walk->heatmap_candidates[place])->fragment_pct >= cost)
            place++;
        if (place >= QV_GPUDEBUG_HEATMAPS) continue;
        // The slot the shift below fills first: the next free one while there is space, otherwise
        // the final one, whose candidate drops out.
        u32 last = walk->heatmap_count < QV_GPUDEBUG_HEATMAPS ? walk->heatmap_count : QV_GPUDEBUG_HEATMAPS - 1;
        // Runs from the end towards `place`, so that each entry is copied before it is
        // overwritten.
        for (u32 i = last; i > place; i--) walk->heatmap_candidates[i] = walk->heatmap_candidates[i - 1];
        walk->heatmap_candidates[place] = c;
        if (walk->heatmap_count < QV_GPUDEBUG_HEATMAPS) walk->heatmap_count++;
    }
    for (u32 i = 0; i < walk->heatmap_count; i++) {
        const GpuProfileCommand* c = command_at(p, walk->heatmap_candidates[i]);
        const char* encoder = encoder_of_pass(walk, c->pass);
        String command = gpu_profile_string_view(p, c->name_idx);
        // The fetch that follows names only "cost", with no path, and so depends on this go having
        // moved to the command's fragment heatmap. The two must stay adjacent and in this order.
        gpudebug_walk_push(walk, gpudebug_walk_fmt(walk, "go /performance/encoders/%/commands/%/heatmap/fragment",
                                                   FMT_ARGS(encoder, command)));
        gpudebug_walk_push(walk, gpudebug_walk_fmt(walk, "fetch cost --out %/%_%_fragment_cost.png",
                                                   FMT_ARGS(walk->output_dir, encoder, command)));
    }
}

void gpudebug_parse_heatmaps(GpuDebugWalk* walk) {
    GpuProfile* p = walk->profile;
    u32 kept = 0;
    for (u32 i = 0; i < walk->heatmap_count; i++) {
        // Each candidate queued exactly two commands, so candidate 3 has its go at 6 and its fetch
        // at 7.
        u32 go = 2 * i, fetch = 2 * i + 1;
        // Either failure rules out the heatmap. The log shows the reply of the go when that
        // failed, since it comes first, and otherwise that of the fetch.
        if (walk->error_flags[go] || walk->error_flags[fetch]) {
            QV_LOG_WARN("gpu", "gpu_profiler: heatmap % -> %", walk->commands[go],
                        walk->replies[walk->error_flags[go] ? go : fetch]);
            continue;
        }
        GpuDebugInfo info = gpudebug_read_info(walk->replies[fetch], walk->allocator);
        if (info.no_room) walk->no_room = 1;
        const char* path = gpudebug_info_find(&info, "path");
        if (!path) continue;
        const char* destination = gpudebug_walk_fmt(walk, "%/%", FMT_ARGS(walk->keep_dir, path_base_name(path)));
        // Checked before keep_file, so that no file is kept that the profile then has no room to
        // record.
        if (!record_room(walk, text_len(destination))) return;
        if (walk->keep_file(walk->user, path, destination)) {
            // The profile stores the destination path in keep_dir, not the path the tool wrote to,
            // and only once keep_file has succeeded.
            command_at(p, walk->heatmap_candidates[i])->heatmap_idx = (i32)gpu_profile_intern_cstr(p, destination);
            kept++;
        } else {
            QV_LOG_WARN("gpu", "gpu_profiler: could not keep heatmap % as %", path, destination);
        }
    }
    if (kept) p->capabilities |= GPU_PROFILE_HEATMAPS;
}
