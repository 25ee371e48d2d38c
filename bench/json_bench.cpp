// JSON reading and writing against RapidJSON and simdjson, measured side by side in one process.
// Read: a generated 23 MB document walked whole (every key and string decoded, every number read
// as a double), by our cursor reader, RapidJSON's SAX reader and simdjson's On-Demand API. Write:
// a 15 MB document written from the same in-memory records by our serializer and RapidJSON's
// Writer. Each iteration runs every side once in a rotating order; the time shown is ours, the
// counters are medians of the other sides' time over ours (above 1 = ours faster): by the thread's
// processor time (the figure to quote on a shared machine, where being descheduled would count
// against whichever side it happened to) and, as "_wall", by the clock. "load1" is the one-minute
// load average at the start and "oversubscribed" is 1 when it was at or above the processor count
// less the one this benchmark uses.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib/data/json_parser.h"
#include "lib/data/json_serializer.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_init.h"
#include "os/os_thread.h"
#include "support/json_simdjson_walk.h"

// ---- The records both documents are made of ----

struct BenchRecord {
    i64 id;
    std::string name;
    std::string kind;
    std::string note;  // escapes, UTF-8, long
    f64 pos[3];
    f64 scale;
    i32 visible;
    i64 hp;
    f64 speed;
    std::vector<std::string> tags;
};

// Several words are not ASCII, so names and tags carry UTF-8 too, not just notes. None needs a
// JSON escape; those are added by bench_words.
static const char* const k_words[] = {"tree",  "stone", "Casmir", "path",  "lantern", "gate",
                                      "river", "tower", "é",      "北",    "ñandú",   "wolf",
                                      "frost", "ember", "meadow", "crypt", "hollow",  "watchtower"};
static const u32 k_word_count = sizeof k_words / sizeof k_words[0];
static const char* const k_kinds[] = {"prop", "actor", "light", "trigger", "sound"};

// Decimals with three places that every reader turns into the same double and every writer prints
// the same way: below 1000 in magnitude, so that our writer's twelve decimals round back to the
// three (no integral values: RapidJSON writes those with ".0").
static f64 bench_decimal(u32* s, u32 range) {
    // The remainder is cast to i64 before the subtraction, so the result can go negative. With
    // range 1998, k runs from -999000 to 998999. The product range * 1000u is computed in 32 bits,
    // so range must stay below about 4.29 million.
    i64 k = (i64)(xorshift32_next(s) % (range * 1000u)) - (i64)(range * 500u);
    // Moves whole numbers off the integer: k = -999000 becomes -998993 and gives -998.993, and k =
    // 0 gives 0.007. Without it RapidJSON would write a ".0" and the byte comparison in
    // BM_json_write would fail.
    if (k % 1000 == 0) k += 7;
    return (f64)k / 1000.0;
}

// Joins count words with single spaces. With escapes set, 4 of the 16 values of r append text that
// a writer must escape: a newline, a tab, quotes or a backslash.
static std::string bench_words(u32* s, u32 count, i32 escapes) {
    std::string out;
    for (u32 i = 0; i < count; i++) {
        if (i) out += ' ';
        out += k_words[xorshift32_next(s) % k_word_count];
        // Drawn before the escapes test, so a word uses two random numbers either way.
        u32 r = xorshift32_next(s) % 16;
        if (!escapes) continue;
        if (r == 0) out += "\n";
        if (r == 1) out += "\t";
        if (r == 2) out += "\"quoted\"";
        if (r == 3) out += "\\path";
    }
    return out;
}

// All fields draw from one random stream in a fixed order, so a seed gives the same records on
// every run, and a shorter list is a prefix of a longer one. records_for relies on this when it
// sizes the full list from a sample. Reordering the draws changes both documents.
static std::vector<BenchRecord> bench_records(u32 count, u32 seed) {
    std::vector<BenchRecord> v(count);
    u32 s = seed;
    for (u32 i = 0; i < count; i++) {
        BenchRecord& r = v[i];
        // The random part stays below 1000 and the step is 7919, so ids rise strictly and no two
        // are equal.
        r.id = (i64)i * 7919 + (xorshift32_next(&s) % 1000);
        r.name = bench_words(&s, 1 + xorshift32_next(&s) % 3, 0);
        r.kind = k_kinds[xorshift32_next(&s) % 5];
        r.note = bench_words(&s, 2 + xorshift32_next(&s) % 14, 1);
        for (f64& p : r.pos) p = bench_decimal(&s, 1998);
        r.scale = bench_decimal(&s, 8);
        r.visible = (i32)(xorshift32_next(&s) & 1);
        r.hp = (i64)(xorshift32_next(&s) % 100000);
        r.speed = bench_decimal(&s, 100);
        // Zero to four tags; the empty case puts [] into the documents and exercises the walkers'
        // empty-array path.
        r.tags.resize(xorshift32_next(&s) % 5);
        for (std::string& t : r.tags) t = k_words[xorshift32_next(&s) % k_word_count];
    }
    return v;
}

// ---- Writing: the same calls on both sides ----

static void ours_write_record(JsonSerializer* w, const BenchRecord& r) {
    // Keys, their order and the value formats must match rj_write_record exactly, because
    // BM_json_write compares the two texts byte for byte. Commas are explicit calls here, while
    // RapidJSON's Writer places its own.
    json_write_object_begin(w);
    json_write_key(w, "id");
    // The id goes through a double, which is exact for integers up to 2^53, and must come out as
    // the same digits that Int64 writes on the other side.
    json_write_number(w, (f64)r.id);
    json_write_comma(w);
    json_write_key(w, "name");
    json_write_string_n(w, r.name.data(), (u32)r.name.size());
    json_write_comma(w);
    json_write_key(w, "kind");
    json_write_string_n(w, r.kind.data(), (u32)r.kind.size());
    json_write_comma(w);
    json_write_key(w, "pos");
    json_write_array_begin(w);
    for (u32 i = 0; i < 3; i++) {
        if (i) json_write_comma(w);
        json_write_number(w, r.pos[i]);
    }
    json_write_array_end(w);
    json_write_comma(w);
    json_write_key(w, "scale");
    json_write_number(w, r.scale);
    json_write_comma(w);
    json_write_key(w, "visible");
    json_write_bool(w, r.visible);
    json_write_comma(w);
    json_write_key(w, "parent");
    json_write_null(w);
    json_write_comma(w);
    json_write_key(w, "note");
    json_write_string_n(w, r.note.data(), (u32)r.note.size());
    json_write_comma(w);
    json_write_key(w, "stats");
    json_write_object_begin(w);
    json_write_key(w, "hp");
    json_write_number(w, (f64)r.hp);
    json_write_comma(w);
    json_write_key(w, "speed");
    json_write_number(w, r.speed);
    json_write_object_end(w);
    json_write_comma(w);
    json_write_key(w, "tags");
    json_write_array_begin(w);
    for (size_t i = 0; i < r.tags.size(); i++) {
        if (i) json_write_comma(w);
        json_write_string_n(w, r.tags[i].data(), (u32)r.tags[i].size());
    }
    json_write_array_end(w);
    json_write_object_end(w);
}

static void ours_write(JsonSerializer* w, const std::vector<BenchRecord>& records) {
    json_write_array_begin(w);
    for (size_t i = 0; i < records.size(); i++) {
        if (i) json_write_comma(w);
        ours_write_record(w, records[i]);
    }
    json_write_array_end(w);
}

typedef rapidjson::Writer<rapidjson::StringBuffer> RjWriter;

static void rj_write_record(RjWriter* w, const BenchRecord& r) {
    w->StartObject();
    // The second argument is the key's length in bytes and has to change together with the
    // literal.
    w->Key("id", 2);
    w->Int64(r.id);
    w->Key("name", 4);
    w->String(r.name.data(), (rapidjson::SizeType)r.name.size());
    w->Key("kind", 4);
    w->String(r.kind.data(), (rapidjson::SizeType)r.kind.size());
    w->Key("pos", 3);
    w->StartArray();
    for (u32 i = 0; i < 3; i++) w->Double(r.pos[i]);
    w->EndArray();
    w->Key("scale", 5);
    w->Double(r.scale);
    w->Key("visible", 7);
    w->Bool(r.visible != 0);
    w->Key("parent", 6);
    w->Null();
    w->Key("note", 4);
    w->String(r.note.data(), (rapidjson::SizeType)r.note.size());
    w->Key("stats", 5);
    w->StartObject();
    w->Key("hp", 2);
    w->Int64(r.hp);
    w->Key("speed", 5);
    w->Double(r.speed);
    w->EndObject();
    w->Key("tags", 4);
    w->StartArray();
    for (const std::string& t : r.tags) w->String(t.data(), (rapidjson::SizeType)t.size());
    w->EndArray();
    w->EndObject();
}

static void rj_write(RjWriter* w, const std::vector<BenchRecord>& records) {
    w->StartArray();
    for (const BenchRecord& r : records) rj_write_record(w, r);
    w->EndArray();
}

// ---- Documents ----

static const u32 k_read_bytes = 23u * 1000 * 1000;
static const u32 k_write_bytes = 15u * 1000 * 1000;
// 64 MiB, room for either document with plenty to spare. RapidJSON's buffer in BM_json_write is
// grown to the same size.
static const u32 k_serializer_capacity = 64u << 20;

// One arena shared by the serializers and ours_walk, created on first use. ours_walk resets it, so
// nothing allocated here may be needed after a walk has started.
static Allocator* bench_allocator(void) {
    static Allocator a = [] {
        Allocator out;
        arena_allocator(&out, arena_create_raw(1ull << 34, 1 << 20));
        return out;
    }();
    return &a;
}

// Enough records for our writer to write at least `bytes` of text.
static u32 records_for(u32 bytes, u32 seed, std::vector<BenchRecord>* out) {
    *out = bench_records(bytes / 200, seed);
    // A trial run measures the average record. 15,000,000 bytes give 75,000 sample records; if
    // they averaged 250 bytes, the final list would hold 15,000,000 / 250 + 1 = 60,001. Bytes must
    // be at least 200, or the sample is empty and the division below has a zero divisor.
    JsonSerializer w;
    json_serializer_init(&w, bench_allocator(), k_serializer_capacity);
    ours_write(&w, *out);
    // Rounding the average down errs towards more records.
    u32 per = w.len / (u32)out->size();
    *out = bench_records(bytes / per + 1, seed);
    return (u32)out->size();
}

// The read document: records written by our serializer, one per line.
static const std::string& read_document(void) {
    // Built once, on the first call, so a benchmark must call this before its timed loop.
    static std::string text = [] {
        std::vector<BenchRecord> records;
        records_for(k_read_bytes, 0x2545F491u, &records);
        JsonSerializer w;
        json_serializer_init(&w, bench_allocator(), k_serializer_capacity);
        json_write_array_begin(&w);
        for (size_t i = 0; i < records.size(); i++) {
            // Takes the place of json_write_comma, so that the readers also meet whitespace
            // between records.
            if (i) json_write_raw(&w, ",\n");
            ours_write_record(&w, records[i]);
        }
        json_write_array_end(&w);
        // Copies the text out of the arena, which the first ours_walk resets.
        return std::string(json_serializer_finish(&w));
    }();
    return text;
}

static const std::vector<BenchRecord>& write_records(void) {
    static std::vector<BenchRecord> records = [] {
        std::vector<BenchRecord> v;
        records_for(k_write_bytes, 0x9E3779B9u, &v);
        return v;
    }();
    return records;
}

// Ours: the cursor reader, every value taken as what it is.
static i32 ours_walk_value(JsonReader* r, WalkSum* s) {
    // Chooses by the first character after whitespace and recurses for members and elements, so
    // the depth follows the document's nesting. Returns 1 once a whole value is consumed and 0 at
    // the first error, which every caller passes straight up.
    json_reader_skip_ws(r);
    i32 c = json_reader_peek(r);
    if (c == '{') {
        json_reader_next_char(r);
        // The codes given to sum_other are 1 false, 2 true, 3 null, 5 object and 6 array.
        // RjHandler uses the same ones, and they must change together.
        sum_other(s, 5);
        // The empty object has to be caught here, since the loop below starts by demanding a key.
        if (json_reader_expect(r, '}')) return 1;
        for (;;) {
            char* key = json_reader_string(r);
            if (!key || !json_reader_expect_colon(r)) return 0;
            // Only a pointer is passed, so the string must contain no NUL character; RjHandler
            // passes lengths instead. The generated words contain none.
            sum_cstring(s, key);
            if (!ours_walk_value(r, s)) return 0;
            // A comma means another member follows; anything else must be the closing brace.
            if (json_reader_expect(r, ',')) continue;
            return json_reader_expect(r, '}');
        }
    }
    if (c == '[') {
        json_reader_next_char(r);
        sum_other(s, 6);
        if (json_reader_expect(r, ']')) return 1;
        for (;;) {
            if (!ours_walk_value(r, s)) return 0;
            if (json_reader_expect(r, ',')) continue;
            return json_reader_expect(r, ']');
        }
    }
    if (c == '"') {
        char* text = json_reader_string(r);
        if (!text) return 0;
        sum_cstring(s, text);
        return 1;
    }
    if (c == 't' || c == 'f') {
        i32 b = json_reader_bool(r);
        // The reader has a third answer for text that is neither true nor false, and it must be
        // ruled out before b is turned into a code.
        if (b == JSON_READER_NOT_BOOL) return 0;
        sum_other(s, (u64)b + 1);
        return 1;
    }
    if (c == 'n') {
        if (!json_reader_null(r)) return 0;
        sum_other(s, 3);
        return 1;
    }
    // Every other character lands here, including a stray one such as the ']' in "[1,]". The
    // returned double cannot signal failure, as any value might be genuine, so an unmoved position
    // is the sign that no number was there.
    u32 start = r->pos;
    f64 d = json_reader_number(r);
    if (r->pos == start) return 0;
    sum_number(s, d);
    return 1;
}

static i32 ours_walk(const std::string& text, WalkSum* s) {
    Allocator* a = bench_allocator();
    // Drops the strings decoded by the previous walk; without it memory use would grow with every
    // iteration. It runs inside the timed part, so its cost counts against our side.
    arena_reset(allocator_arena(a));
    JsonReader r;
    json_reader_init(&r, text.c_str(), a);
    // Text left over after the root value fails the walk, as it does in RapidJSON's Parse.
    return ours_walk_value(&r, s) && json_reader_at_end(&r);
}

// RapidJSON's SAX reader with a handler that takes the same sums.
struct RjHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RjHandler> {
    // Not owned; rj_walk sets it before parsing starts.
    WalkSum* s;
    // Returning true keeps the parse going; false would end it with an error.
    bool Null() { return sum_other(s, 3), true; }
    bool Bool(bool b) { return sum_other(s, (u64)b + 1), true; }
    // RapidJSON picks the callback by sign and size: 7919 arrives as Uint, a negative integer as
    // Int. All are widened to f64 because our reader yields doubles only.
    bool Int(int i) { return sum_number(s, (f64)i), true; }
    bool Uint(unsigned u) { return sum_number(s, (f64)u), true; }
    bool Int64(int64_t i) { return sum_number(s, (f64)i), true; }
    bool Uint64(uint64_t u) { return sum_number(s, (f64)u), true; }
    bool Double(double d) { return sum_number(s, d), true; }
    bool String(const char* p, rapidjson::SizeType n, bool) { return sum_string(s, p, n), true; }
    // Keys and string values are summed alike, as in ours_walk_value.
    bool Key(const char* p, rapidjson::SizeType n, bool) { return sum_string(s, p, n), true; }
    bool StartObject() { return sum_other(s, 5), true; }
    bool EndObject(rapidjson::SizeType) { return true; }
    bool StartArray() { return sum_other(s, 6), true; }
    bool EndArray(rapidjson::SizeType) { return true; }
};

static i32 rj_walk(const std::string& text, WalkSum* s) {
    rapidjson::Reader reader;
    rapidjson::StringStream in(text.c_str());
    RjHandler h;
    h.s = s;
    // Default flags do not promise correctly rounded doubles for every input; the short decimals
    // from bench_decimal are what let the number sums match.
    return !reader.Parse(in, h).IsError();
}

// ---- Timing and reporting ----

static f64 now_s(void) {
    // A steady clock, so a change of the system time cannot distort an interval.
    return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static i32 same_sum(const WalkSum& a, const WalkSum& b) {
    return a.strings == b.strings && a.numbers == b.numbers && a.count == b.count;
}

// Before timing: each side's walk of the whole text with every string byte hashed must agree.
static i32 read_sides_agree(const std::string& text, SimdjsonWalk* sj_side) {
    // The last initialiser is 1 here and 0 in the timed loop, which turns on the full hashing for
    // this check alone. A walk that fails also counts as disagreement.
    WalkSum ours = {0, 0, 0, 1}, rj = {0, 0, 0, 1}, sj = {0, 0, 0, 1};
    return ours_walk(text, &ours) && rj_walk(text, &rj) && simdjson_walk(sj_side, &sj) && same_sum(ours, rj) &&
           same_sum(ours, sj);
}

static void BM_json_read_walk(benchmark::State& state) {
    BenchLoad load;
    bench_load_begin(&load);
    bench_load_sample(&load);
    const std::string& text = read_document();
    // Kept for the life of the process, so a repeated call of this benchmark does not build it
    // again.
    static SimdjsonWalk* sj_side = simdjson_walk_create(text);
    if (!sj_side) {
        state.SkipWithError("simdjson's AVX2 kernel needs AVX2, BMI1 and PCLMUL");
        return;
    }
    if (!read_sides_agree(text, sj_side)) {
        state.SkipWithError("the three walks disagree on the document's values");
        return;
    }
    std::vector<f64> rj_ratio, sj_ratio, rj_wall, sj_wall;
    u32 turn = 0;
    for (auto _ : state) {
        f64 t[3] = {}, cpu[3] = {};
        WalkSum sums[3] = {};
        for (u32 k = 0; k < 3; k++) {
            // Rotates who goes first: turn 0 runs 0, 1, 2 and turn 1 runs 1, 2, 0. Results are
            // stored by side, not by position. Over 20 iterations the sides lead 7, 7 and 6 times.
            u32 side = (turn + k) % 3;
            f64 t0 = now_s();
            // The processor clock is read inside the wall interval, so the wall figure includes
            // those reads for every side alike.
            u64 c0 = os_thread_cpu_time_ns();
            i32 ok = side == 0   ? ours_walk(text, &sums[0])
                     : side == 1 ? rj_walk(text, &sums[1])
                                 : simdjson_walk(sj_side, &sums[2]);
            cpu[side] = (f64)(os_thread_cpu_time_ns() - c0);
            t[side] = now_s() - t0;
            if (!ok) {
                state.SkipWithError("a walk failed");
                return;
            }
        }
        turn++;
        // Besides checking the results, this uses every side's sums, so the walks cannot be
        // optimised away.
        if (!same_sum(sums[0], sums[1]) || !same_sum(sums[0], sums[2])) {
            state.SkipWithError("the walks' sums differ");
            return;
        }
        state.SetIterationTime(t[0]);
        // Ratios are taken within one iteration, where the sides ran close together, and the
        // median comes later. 30 ms against our 20 ms gives 1.5.
        rj_ratio.push_back(cpu[1] / cpu[0]);
        sj_ratio.push_back(cpu[2] / cpu[0]);
        rj_wall.push_back(t[1] / t[0]);
        sj_wall.push_back(t[2] / t[0]);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["rapidjson_sax/ours"] = bench_median(rj_ratio);
    state.counters["simdjson_ondemand/ours"] = bench_median(sj_ratio);
    state.counters["rapidjson_sax/ours_wall"] = bench_median(rj_wall);
    state.counters["simdjson_ondemand/ours_wall"] = bench_median(sj_wall);
    state.counters["MB"] = (f64)text.size() / 1e6;
    bench_load_report(state, &load, 1);
}
// Manual time makes the reported figure the one set by SetIterationTime, not the length of the
// whole loop body with all three sides.
BENCHMARK(BM_json_read_walk)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

static void BM_json_write(benchmark::State& state) {
    BenchLoad load;
    bench_load_begin(&load);
    bench_load_sample(&load);
    const std::vector<BenchRecord>& records = write_records();
    // Both write into one buffer of the same size, made and touched before the timing.
    JsonSerializer w;
    json_serializer_init(&w, bench_allocator(), k_serializer_capacity);
    rapidjson::StringBuffer sb;
    // Writing every byte makes the system supply the pages now, so page faults do not land in the
    // first timed iteration.
    memset(w.buf, 1, k_serializer_capacity);
    // Push grows the buffer to full capacity and Clear then empties it without giving the memory
    // back, so RapidJSON should not have to reallocate while timed.
    memset(sb.Push(k_serializer_capacity), 1, k_serializer_capacity);
    sb.Clear();
    std::vector<f64> rj_ratio, rj_wall;
    u32 turn = 0;
    for (auto _ : state) {
        f64 t[2] = {}, cpu[2] = {};
        for (u32 k = 0; k < 2; k++) {
            u32 side = (turn + k) % 2;
            f64 t0 = now_s();
            u64 c0 = os_thread_cpu_time_ns();
            if (side == 0) {
                // Rewinds the existing buffer; a fresh json_serializer_init would ask the arena
                // for another one.
                w.len = 0;
                ours_write(&w, records);
                benchmark::DoNotOptimize(json_serializer_finish(&w));
            } else {
                sb.Clear();
                // A RapidJSON Writer produces one root value, so each document gets a new one over
                // the same buffer. Its small set-up cost is inside the timed part.
                RjWriter rw(sb);
                rj_write(&rw, records);
                benchmark::DoNotOptimize(sb.GetString());
            }
            cpu[side] = (f64)(os_thread_cpu_time_ns() - c0);
            t[side] = now_s() - t0;
        }
        turn++;
        // Lengths are compared first, so memcmp stays within both texts.
        if (w.len != sb.GetSize() || memcmp(w.buf, sb.GetString(), w.len) != 0) {
            // Where they part, for whoever has to find out why.
            size_t at = 0;
            while (at < w.len && at < sb.GetSize() && w.buf[at] == sb.GetString()[at]) at++;
            // Starts 20 bytes before the first difference to show context: at = 100 prints from
            // byte 80, at = 5 from byte 0. At most 60 bytes of each text are shown.
            fprintf(stderr, "ours: %.60s\nrapidjson: %.60s\n", w.buf + (at > 20 ? at - 20 : 0),
                    sb.GetString() + (at > 20 ? at - 20 : 0));
            state.SkipWithError("the two texts differ");
            return;
        }
        state.SetIterationTime(t[0]);
        rj_ratio.push_back(cpu[1] / cpu[0]);
        rj_wall.push_back(t[1] / t[0]);
    }
    // Every iteration writes the same records, so the last length stands for all of them.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)w.len);
    state.counters["rapidjson/ours"] = bench_median(rj_ratio);
    state.counters["rapidjson/ours_wall"] = bench_median(rj_wall);
    state.counters["MB"] = (f64)w.len / 1e6;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_json_write)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
