// The profile text report: summary, per-thread per-frame function tables, hot lines and zones.
#include "lib/profiler/profile_report.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Longest call path looked at per sample. A deeper path keeps its innermost 128 entries, so
// callers further out gain no total from that sample.
#define QV_REPORT_STACK 128u
// Most distinct source lines listed under one function. Once the list is full, samples on further
// lines are left out of it.
#define QV_REPORT_HOT_LINES 64u

// Starts from zeros, so a ratio whose divisor is 0 stays 0 instead of becoming infinite or NaN.
// The L1D figure is misses per instruction, not per cache access: 5 misses in 1000 instructions
// give 0.5.
ProfileHWStats profile_hw_stats(const ProfileHWCounters* c) {
    ProfileHWStats s = {};
    s.cycles = c->cycles;
    s.instructions = c->instructions;
    if (c->cycles) s.ipc = (f32)c->instructions / (f32)c->cycles;
    if (c->branches) s.branch_miss_pct = (f32)c->branch_misses / (f32)c->branches * 100.0f;
    if (c->instructions) s.l1d_miss_pct = (f32)c->l1d_cache_misses / (f32)c->instructions * 100.0f;
    return s;
}

// ---- Number formats (truncated, never rounded) ----

static void pad3(StringBuilder* sb, u64 v) {
    if (v < 10)
        sb_append_cstr(sb, "  ");
    else if (v < 100)
        sb_append_char(sb, ' ');
    sb_append_u64(sb, v);
}

// Expects x not negative, since it is converted to unsigned. 1.29 gives "1" and then 12 % 10, so
// "1.2".
static void one_decimal(StringBuilder* sb, f32 x) {
    sb_append_u64(sb, (u64)x);
    sb_append_char(sb, '.');
    sb_append_u64(sb, (u64)(x * 10.0f) % 10);
}

// Pads below 10, so that hundredths of 5 read ".05" and not ".5". Callers pass values already
// reduced modulo 100.
static void two_digits(StringBuilder* sb, u64 v) {
    if (v < 10) sb_append_char(sb, '0');
    sb_append_u64(sb, v);
}

// pad3 of the truncated share, "." and its tenth: a percentage of count among k.
static void share(StringBuilder* sb, u32 count, u32 k) {
    f32 f = (f32)count / (f32)k;
    pad3(sb, (u64)(f * 100.0f));
    sb_append_char(sb, '.');
    sb_append_u64(sb, (u64)(f * 1000.0f) % 10);
}

// pad3 of the truncated milliseconds, "." and two digits of hundredths.
static void millis(StringBuilder* sb, f32 ms) {
    pad3(sb, (u64)ms);
    sb_append_char(sb, '.');
    two_digits(sb, (u64)(ms * 100.0f) % 100);
}

static void append_text(StringBuilder* sb, const ProfileView* v, i32 index) {
    u32 len = 0;
    const char* text = profile_view_string(v, index, &len);
    if (text)
        sb_append(sb, text, len);
    else
        sb_append_cstr(sb, "???");
}

// Writes no line end: the caller adds it, and picks the indent or label through lead.
static void hw_figures(StringBuilder* sb, const ProfileHWCounters* c, const char* lead) {
    ProfileHWStats s = profile_hw_stats(c);
    sb_append_cstr(sb, lead);
    sb_append_cstr(sb, "IPC=");
    one_decimal(sb, s.ipc);
    sb_append_cstr(sb, "  branch miss=");
    one_decimal(sb, s.branch_miss_pct);
    sb_append_cstr(sb, "%  L1D miss=");
    one_decimal(sb, s.l1d_miss_pct);
    sb_append_char(sb, '%');
}

// Stable counting sort of item indexes by a key below buckets: order[] receives the indexes
// grouped by key, start[key] .. start[key + 1] each group's range (start has buckets + 1 entries).
static void group_by(const u32* keys, const u32* items, u32 n, u32 buckets, u32* start, u32* order) {
    memset(start, 0, sizeof(u32) * (buckets + 1));
    for (u32 i = 0; i < n; i++) start[keys[i] + 1]++;
    for (u32 b = 0; b < buckets; b++) start[b + 1] += start[b];
    // The write cursors are a copy because they advance while placing items, and start must still
    // hold the group ranges on return. The array behind start therefore needs 2 * buckets + 1
    // entries.
    u32* next = start + buckets + 1;  // caller leaves room: buckets more entries
    memcpy(next, start, sizeof(u32) * buckets);
    for (u32 i = 0; i < n; i++) order[next[keys[i]]++] = items[i];
}

// One function in the table: the frame entries that share a name and a module. self counts samples
// whose innermost frame is the function, total the samples with it anywhere on the path looked at.
struct ReportRow {
    i32 name_idx, module_idx, file_idx;
    u32 line;
    u32 self, total;
};

// Samples of one function that ended on one source line.
struct HotLine {
    u32 line, count;
};

// Finds the row by name and module or appends it with zero counts. File and line come from the
// entry that created the row, so other addresses of the function do not change them. A new row
// needs an entry that matched none before, so frame_count rows are enough.
static u32 row_of(ReportRow* rows, u32* row_count, const ProfileFrameEntry* e) {
    for (u32 r = 0; r < *row_count; r++)
        if (rows[r].name_idx == e->name_idx && rows[r].module_idx == e->module_idx) return r;
    rows[*row_count] = {e->name_idx, e->module_idx, e->file_idx, e->line, 0, 0};
    return (*row_count)++;
}

// Per-name sums of one frame's zones on one thread.
struct ZoneSlots {
    u32* count;
    u64* sum;
    ProfileHWCounters* counters;
    u32* noted;
    u32 noted_count;
};

// Buffers shared by the writers below, allocated once in profile_write_report and reused for each
// frame. They point into its arena, and v to its local view, so the struct must not outlive that
// call.
struct ReportWork {
    StringBuilder sb;
    const ProfileView* v;
    ReportRow* rows;
    u32* leaf;
    i32* stack;
    HotLine* hot;
    ZoneSlots zs;
    u32 zones_used;
    u32 zone_counters_used;
};

// Splits a row's self samples by source line, using the leaf counts write_functions has just
// filled for this frame. k is the frame's sample count on the thread, so the percentages compare
// with the function's self%, and t is the milliseconds one sample stands for.
static void write_hot_lines(ReportWork* w, const ReportRow* row, u32 k, f32 t) {
    const ProfileView* v = w->v;
    u32 hot_count = 0;
    for (u32 e = 0; e < v->frame_count; e++) {
        const ProfileFrameEntry* fe = &v->frames[e];
        if (w->leaf[e] == 0 || fe->name_idx != row->name_idx || fe->module_idx != row->module_idx || fe->line == 0)
            continue;
        // Several return addresses can lie on one line; their counts are added up under that line.
        u32 h = 0;
        while (h < hot_count && w->hot[h].line != fe->line) h++;
        if (h == hot_count) {
            // Goes on rather than stopping, because later entries may still add to a line already
            // in the list.
            if (hot_count == QV_REPORT_HOT_LINES) continue;
            w->hot[hot_count++] = {fe->line, 0};
        }
        w->hot[h].count += w->leaf[e];
    }
    // Insertion sort, highest count first. The strict comparison keeps equal counts in the order
    // they were found.
    for (u32 i = 1; i < hot_count; i++)
        for (u32 j = i; j > 0 && w->hot[j].count > w->hot[j - 1].count; j--) {
            HotLine x = w->hot[j];
            w->hot[j] = w->hot[j - 1];
            w->hot[j - 1] = x;
        }
    for (u32 h = 0; h < hot_count; h++) {
        sb_append_cstr(&w->sb, "      ");
        share(&w->sb, w->hot[h].count, k);
        sb_append_cstr(&w->sb, "%  ");
        millis(&w->sb, (f32)w->hot[h].count * t);
        sb_append_cstr(&w->sb, " ms  line ");
        sb_append_u32(&w->sb, w->hot[h].line);
        sb_append_char(&w->sb, '\n');
    }
}

// The function table of frame f on one thread: samples[first..last) are the thread's samples of f.
static void write_functions(ReportWork* w, const ProfileProcessedSample* samples, const u32* sample_order, u32 first,
                            u32 last, f32 ms) {
    const ProfileView* v = w->v;
    u32 k = last - first;
    // The frame's time is spread evenly over its samples: 16 ms with 4 samples makes each stand
    // for 4 ms. k is not 0, as the caller skips frames without samples.
    f32 t = ms / (f32)k;
    u32 row_count = 0;
    // The leaf counts belong to one frame on one thread; left over, they would add to the next
    // frame's hot lines.
    if (v->frame_count) memset(w->leaf, 0, sizeof(u32) * v->frame_count);
    for (u32 i = first; i < last; i++) {
        const ProfileProcessedSample* s = &samples[sample_order[i]];
        // A sample without a usable path adds to no row but is still part of k, so the self column
        // can sum to less than 100%.
        if (s->stack_idx < 0) continue;
        u32 depth = profile_stack_frames(v, s->stack_idx, w->stack, QV_REPORT_STACK);
        if (depth == 0) continue;
        // The path is outermost first, so its last entry is where the sample was taken.
        i32 inner = w->stack[depth - 1];
        w->rows[row_of(w->rows, &row_count, &v->frames[inner])].self++;
        w->leaf[inner]++;
        for (u32 p = 0; p < depth; p++) {
            const ProfileFrameEntry* e = &v->frames[w->stack[p]];
            // A recursive function is counted once per sample: the path main, f, f adds 1 to the
            // total of f, not 2. This keeps total at or below k. The comparison is by name and
            // module, as in row_of, because the two calls may have different frame entries.
            bool seen = false;
            for (u32 q = 0; q < p && !seen; q++) {
                const ProfileFrameEntry* o = &v->frames[w->stack[q]];
                seen = o->name_idx == e->name_idx && o->module_idx == e->module_idx;
            }
            u32 r = row_of(w->rows, &row_count, e);
            if (!seen) w->rows[r].total++;
        }
    }
    // Highest self count first; functions with equal counts stay in the order first met.
    for (u32 i = 1; i < row_count; i++)
        for (u32 j = i; j > 0 && w->rows[j].self > w->rows[j - 1].self; j--) {
            ReportRow x = w->rows[j];
            w->rows[j] = w->rows[j - 1];
            w->rows[j - 1] = x;
        }
    StringBuilder* sb = &w->sb;
    sb_append_cstr(sb, "  self%  total%  self_ms  total_ms  function\n");
    for (u32 r = 0; r < row_count; r++) {
        const ReportRow* row = &w->rows[r];
        if (row->self == 0 && row->total == 0) continue;
        share(sb, row->self, k);
        sb_append_cstr(sb, "  ");
        share(sb, row->total, k);
        sb_append_cstr(sb, "  ");
        millis(sb, (f32)row->self * t);
        sb_append_cstr(sb, "   ");
        millis(sb, (f32)row->total * t);
        sb_append_cstr(sb, "  ");
        append_text(sb, v, row->name_idx);
        if (row->module_idx >= 0) {
            sb_append_cstr(sb, " [");
            append_text(sb, v, row->module_idx);
            sb_append_char(sb, ']');
        }
        if (row->file_idx >= 0 && row->line != 0) {
            sb_append_char(sb, ' ');
            append_text(sb, v, row->file_idx);
            sb_append_char(sb, ':');
            sb_append_u32(sb, row->line);
        }
        sb_append_char(sb, '\n');
        // Hot lines follow for functions with at least 1% of the frame's samples on this thread; 1
        // sample of 200 is 0.5% and gets none.
        if (row->self && (f32)row->self / (f32)k * 100.0f >= 1.0f && v->frame_count) write_hot_lines(w, row, k, t);
    }
}

// The zones of one frame on one thread, summed per name in the order names first appear.
static void write_zones(ReportWork* w, const u32* zone_order, u32 first, u32 last) {
    const ProfileView* v = w->v;
    ZoneSlots* zs = &w->zs;
    zs->noted_count = 0;
    for (u32 i = first; i < last; i++) {
        const ProfileZoneBlob* z = &v->zones[zone_order[i]];
        u32 slot = z->name_idx < v->zone_name_count ? z->name_idx : v->zone_name_count;
        // A zero count marks a name not yet met in this frame, so this test has to come before the
        // increment.
        if (zs->count[slot] == 0) zs->noted[zs->noted_count++] = slot;
        zs->count[slot]++;
        zs->sum[slot] += z->duration_ns;
        // Counters are parallel to the zones, hence the same index.
        if (w->zone_counters_used) {
            const ProfileHWCounters* c = &v->zone_counters[zone_order[i]];
            ProfileHWCounters* s = &zs->counters[slot];
            s->cycles += c->cycles;
            s->instructions += c->instructions;
            s->branches += c->branches;
            s->branch_misses += c->branch_misses;
            s->l1d_cache_misses += c->l1d_cache_misses;
        }
    }
    StringBuilder* sb = &w->sb;
    if (zs->noted_count) sb_append_cstr(sb, "  zones:\n");
    for (u32 n = 0; n < zs->noted_count; n++) {
        u32 slot = zs->noted[n];
        sb_append_cstr(sb, "    ");
        if (slot < v->zone_name_count && v->zone_names[slot].len)
            sb_append(sb, blob_string_text(&v->zone_names[slot]), v->zone_names[slot].len);
        else
            sb_append_cstr(sb, "???");
        sb_append_cstr(sb, "  ");
        // Nanoseconds to milliseconds: a sum of 2345678 prints as 2.34 ms.
        f32 ms = (f32)zs->sum[slot] * 0.000001f;
        sb_append_u64(sb, (u64)ms);
        sb_append_char(sb, '.');
        two_digits(sb, (u64)(ms * 100.0f) % 100);
        sb_append_cstr(sb, " ms");
        if (zs->count[slot] > 1) {
            sb_append_cstr(sb, " in ");
            sb_append_u32(sb, zs->count[slot]);
            sb_append_cstr(sb, " zones");
        }
        // Zero cycles means nothing was counted, which is also the case when the profile has no
        // counters per zone.
        if (zs->counters[slot].cycles) hw_figures(sb, &zs->counters[slot], "  ");
        sb_append_char(sb, '\n');
        // Resets the slot so that the next frame starts from zero without clearing the whole
        // table.
        zs->count[slot] = 0;
        zs->sum[slot] = 0;
        memset(&zs->counters[slot], 0, sizeof zs->counters[slot]);
    }
}

// The sample total covers all threads, including samples outside the whole frames, so it can
// exceed the sum over the frame sections.
static void write_summary(StringBuilder* sb, const ProfileProcessedBlob* blob, const ProfileView* v, u32 frames) {
    u64 total = 0;
    for (u32 t = 0; t < v->thread_count; t++) total += v->threads[t].sample_count;
    // Frame times read from a file may go back: a span that ends before it starts lasts 0.
    u64 duration = 0;
    if (v->timestamp_count >= 2 && v->timestamps[v->timestamp_count - 1] > v->timestamps[0])
        duration = v->timestamps[v->timestamp_count - 1] - v->timestamps[0];
    sb_fmt(sb, "== profile summary ==\n", FMT_ARGS());
    // Integer arithmetic, truncated to a tenth: 16750000 ns gives 16 and 167 % 10, printed as
    // 16.7.
    sb_fmt(sb, "duration       %.% ms\n", FMT_ARGS(duration / 1000000, (duration / 100000) % 10));
    sb_fmt(sb, "sample rate    % hz\n", FMT_ARGS(blob->sample_rate_hz));
    sb_fmt(sb, "total samples  %\n", FMT_ARGS(total));
    sb_fmt(sb, "frames         %\n", FMT_ARGS(frames));
    sb_fmt(sb, "threads        %\n", FMT_ARGS(v->thread_count));
    sb_append_char(sb, '\n');
}

// Checks the blob, resolves its arrays and writes the summary, then groups zones by thread once.
// For each thread it groups that thread's zones and samples by frame and writes a section per
// sampled frame. The text is built up in memory and written to path in one go at the end. Returns
// 0 for a null argument, another layout or no memory, else the result of the file write.
u32 profile_write_report(const ProfileProcessedBlob* blob, const char* path) {
    if (!blob || !path || !profile_processed_check(blob)) return 0;
    ProfileView v;
    profile_view(blob, &v);
    // Whole frames are those the frame times bound: a count a damaged file gives beyond them must
    // not size the groupings.
    u32 marks = blob->frame_count < v.timestamp_count ? blob->frame_count : v.timestamp_count;
    // A frame lies between two marks, so 5 marks bound 4 frames and 0 or 1 mark none. It also
    // keeps timestamps[f + 1] within the array in the frame loop.
    u32 frames = marks ? marks - 1 : 0;
    // Zones and their thread bytes are parallel arrays. If their counts differ, zones cannot be
    // matched to threads and are left out altogether.
    u32 zones = v.zone_count == v.zone_thread_count ? v.zone_count : 0;
    // Scratch for the zone and sample groupings, sized from the profile.
    u64 largest_thread = 0;
    for (u32 t = 0; t < v.thread_count; t++)
        if (v.threads[t].sample_count > largest_thread) largest_thread = v.threads[t].sample_count;
    // One arena of its own for the groupings, the rows and the text: a long capture's report
    // outgrows a thread's temporary arena. Only what is used is committed. The two frame starts
    // take 2 * frames + 2 entries each.
    u64 zone_bytes = 4 * (2 * (2ull * frames + 2) + 2ull * zones + 16ull * v.zone_name_count + 262144) +
                     8 * largest_thread + 64 * ((u64)v.zone_name_count + 1);
    // The length of the text is not known ahead, so its share of the reserve grows with the blob's
    // size.
    u64 reserve = zone_bytes + 64 * blob->header.asset_size + QV_GB(1);
    Arena* scratch = arena_create(reserve, QV_MB(1), __FILE__, __LINE__);
    if (!scratch) {
        QV_LOG_ERROR("profiler", "profiler: no memory for the report's % of scratch", fmt_arg_size(reserve));
        return 0;
    }
    Allocator alloc;
    arena_allocator(&alloc, scratch);
    ReportWork w;
    // Has to come before the fields are set, or it would wipe them.
    memset(&w, 0, sizeof w);
    w.sb = sb_create(QV_MB(4), &alloc);
    w.v = &v;
    w.zones_used = zones;
    // Zone counters are used when there is exactly one per zone; otherwise the index of a zone
    // would not fit them.
    w.zone_counters_used = zones && v.zone_counter_count == zones;
    write_summary(&w.sb, blob, &v, frames);

    w.rows = arena_push_array(scratch, ReportRow, v.frame_count + 1);
    w.stack = arena_push_array(scratch, i32, QV_REPORT_STACK);
    w.leaf = arena_push_array(scratch, u32, v.frame_count + 1);
    w.hot = arena_push_array(scratch, HotLine, QV_REPORT_HOT_LINES);
    u32* thread_order = arena_push_array(scratch, u32, v.thread_count + 1);
    profile_thread_order(&v, thread_order);
    // The zones grouped by thread index, then per thread by frame; the samples likewise by frame.
    u32* keys = arena_push_array(scratch, u32, (u64)zones + largest_thread + 1);
    u32* items = arena_push_array(scratch, u32, (u64)zones + largest_thread + 1);
    u32* by_thread = arena_push_array(scratch, u32, zones + 1);
    // Thread indexes are u8, so 256 buckets hold any of them: 257 starts and 256 cursors for
    // group_by.
    u32* thread_start = arena_push_array(scratch, u32, 2 * 256 + 1);
    // Holds a thread's zones at the front and its samples behind them, both of which are needed
    // while its frames are written.
    u32* by_frame = arena_push_array(scratch, u32, (u64)zones + largest_thread + 1);
    u32* frame_start = arena_push_array(scratch, u32, 2ull * frames + 2);
    w.zs.count = arena_push_array(scratch, u32, v.zone_name_count + 1);
    w.zs.sum = arena_push_array(scratch, u64, v.zone_name_count + 1);
    w.zs.counters = arena_push_array(scratch, ProfileHWCounters, v.zone_name_count + 1);
    w.zs.noted = arena_push_array(scratch, u32, v.zone_name_count + 1);
    for (u32 z = 0; z < zones; z++) {
        keys[z] = v.zone_threads[z];
        items[z] = z;
    }
    group_by(keys, items, zones, 256, thread_start, by_thread);
    // Kept apart from frame_start, since both sets of ranges are read in the same frame loop.
    u32* zone_frame_start = arena_push_array(scratch, u32, 2ull * frames + 2);

    for (u32 o = 0; o < v.thread_count; o++) {
        const ProfileProcessedThread* th = &v.threads[thread_order[o]];
        // A thread without samples gets no section, and its zones are not listed.
        if (th->sample_count == 0) continue;
        u32 n = 0;
        for (u32 i = thread_start[th->thread_idx]; i < thread_start[th->thread_idx + 1]; i++) {
            const ProfileZoneBlob* z = &v.zones[by_thread[i]];
            // Zones outside the whole frames are dropped; their frame number would be a key beyond
            // the buckets.
            if (z->frame_number >= frames) continue;
            keys[n] = z->frame_number;
            items[n++] = by_thread[i];
        }
        u32* zone_by_frame = by_frame;
        group_by(keys, items, n, frames, zone_frame_start, zone_by_frame);
        const ProfileProcessedSample* samples = profile_thread_samples(th);
        // Starts after the n zones just placed. n is at most zones and the samples at most
        // largest_thread, so both parts fit. keys and items can be refilled because the zone
        // grouping is already stored.
        u32* sample_by_frame = by_frame + n;
        u32 m = 0;
        for (u32 i = 0; i < th->sample_count; i++) {
            if (samples[i].frame_number >= frames) continue;
            keys[m] = samples[i].frame_number;
            // The sort is stable, so samples keep their order within a frame.
            items[m++] = i;
        }
        group_by(keys, items, m, frames, frame_start, sample_by_frame);

        sb_append_cstr(&w.sb, "== thread ");
        sb_append_u32(&w.sb, th->thread_idx);
        sb_append_cstr(&w.sb, ": ");
        append_text(&w.sb, &v, th->name_idx);
        sb_append_cstr(&w.sb, " ==\n\n");
        for (u32 f = 0; f < frames; f++) {
            u32 k = frame_start[f + 1] - frame_start[f];
            // Frames without a sample on this thread are skipped, together with their zones, which
            // also keeps k from being a zero divisor.
            if (k == 0) continue;
            // Frame times that go back give a length of 0 instead of a huge unsigned difference.
            u64 d = v.timestamps[f + 1] > v.timestamps[f] ? v.timestamps[f + 1] - v.timestamps[f] : 0;
            f32 ms = (f32)d * 0.000001f;
            sb_fmt(&w.sb, "-- frame % (%.% ms, % samples) --\n",
                   FMT_ARGS(f, (u64)ms, (u64)((f32)d * 0.00001f) % 10, k));
            // These counters belong to the frame, not the thread, so the same figures appear under
            // each thread sampled in it.
            if (f < v.frame_counter_count && v.frame_counters[f].cycles) {
                hw_figures(&w.sb, &v.frame_counters[f], "  hw: ");
                sb_append_char(&w.sb, '\n');
            }
            write_functions(&w, samples, sample_by_frame, frame_start[f], frame_start[f + 1], ms);
            write_zones(&w, zone_by_frame, zone_frame_start[f], zone_frame_start[f + 1]);
            sb_append_char(&w.sb, '\n');
        }
    }
    u32 result = os_write_file(path, sb_cstr(&w.sb), sb_len(&w.sb));
    // The text lives in this arena, so it is released after the write; this frees the groupings
    // and rows as well.
    arena_destroy(scratch);
    return result;
}
