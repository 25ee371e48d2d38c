// Tests of saving processed profiles as text and loading them back: the loaded blob equals the
// original record by record and reports and traces the same, and every refusal (arguments, missing
// file, another layout, text that does not parse, a cut-short or damaged file, counts that would
// exhaust memory, texts that cannot be written) gives 0 and leaves nothing allocated.
#include "lib/profiler/profile_save.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "lib/memory.h"
#include "lib/profiler/profile_report.h"
#include "lib/profiler/profile_trace.h"
#include "profile_fixture.h"
#include "support/test_log_capture.h"

namespace {

// Heap blocks, counted: `calls` allocations made, `live` not yet freed.
struct CountingAllocator {
    Allocator a = {};
    u32 calls = 0;
    i32 live = 0;
    CountingAllocator() {
        // The lambdas capture nothing, because only then do they convert to the plain function
        // pointers an Allocator holds; the counters are reached through `user` instead.
        a.alloc = [](void* user, u64 size, u64 align, u32 zero) -> void* {
            auto* self = (CountingAllocator*)user;
            void* p = nullptr;
            // posix_memalign refuses an alignment below the size of a pointer, so a request for 1
            // or 4 is raised to that size. A request for 0 bytes asks for 1, so that success gives
            // a real block and not perhaps null.
            if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size ? size : 1) != 0) return nullptr;
            if (zero) memset(p, 0, size);
            // Both counters move only after a successful allocation, so a failed one leaves `live`
            // matching the blocks that exist.
            self->calls++;
            self->live++;
            return p;
        };
        // Growing a block fails without being counted. Code under test that relied on realloc
        // would get null here and keep its old block.
        a.realloc = [](void*, void*, u64, u32) -> void* { return nullptr; };
        a.free = [](void* user, void* p) {
            // Freeing null is allowed and must not lower `live`, which would otherwise hide a
            // leaked block.
            if (p) ((CountingAllocator*)user)->live--;
            ::free(p);
        };
        // The address of this very object is stored, so a copy would go on counting in the object
        // it was copied from. Keep it in place and pass `a` by pointer.
        a.user = this;
    }
};

// The process id keeps test programs that run at the same time apart. Within one process the same
// name gives the same path, so two objects using one name would overwrite and delete each other's
// file.
std::string temp_path(const char* name) {
    return testing::TempDir() + "profile_save_" + name + std::to_string(getpid()) + ".qvt";
}

// The ASSERT returns from this helper only; the caller carries on after a failed open. Mode "wb"
// empties an existing file, so successive cases can reuse one path.
void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The small synthetic capture with a third thread after the empty main thread, one address this
// program can name (function, module, source file and line), and zone names that need each kind
// of quoting.
FixtureCapture rich_capture() {
    FixtureCapture c = fixture_small_capture();
    // Stacks are listed innermost first, so this sample is inside profile_save, called from A. The
    // 4 bytes added put the address within the function's body. It also brings the frame table to
    // 5 entries, the count that a refusal case below replaces.
    c.threads.push_back({3, {{150, 0, {(u64)(uintptr_t)&profile_save + 4, kFixtureA}}}});
    // A name holding one kind of quote can be wrapped in the other kind. The empty name and the
    // one with a tab and a double space come back right only if spacing inside the quotes is kept.
    // None holds both kinds, which saving refuses.
    c.zone_names = {"hot", "idle", "say \"hi\"", "tick `x`", "", "two  words\tand a tab"};
    return c;
}

// Elements are compared as raw bytes, so any padding inside T has to match too. With no elements
// memcmp is skipped, since an empty array's pointer may be null and memcmp must not be given one.
template <typename T>
void expect_same_array(const T* a, u32 a_count, const T* b, u32 b_count, const char* what) {
    ASSERT_EQ(a_count, b_count) << what;
    if (a_count) {
        EXPECT_EQ(memcmp(a, b, sizeof(T) * a_count), 0) << what;
    }
}

// Compares the characters each record leads to, not the bytes of the records. Both strings are
// built from pointer and length, so a wrong length fails even where the text starts the same.
void expect_same_strings(const StringBlob* a, u32 a_count, const StringBlob* b, u32 b_count, const char* what) {
    ASSERT_EQ(a_count, b_count) << what;
    for (u32 i = 0; i < a_count; i++)
        EXPECT_EQ(std::string(blob_string_text(&a[i]), a[i].len), std::string(blob_string_text(&b[i]), b[i].len))
            << what << " " << i;
}

// `a` is the original and `b` the loaded blob, with `b_size` the size the loader reported; the
// header of `b` must give that same size.
void expect_same_profile(const ProfileProcessedBlob* a, const ProfileProcessedBlob* b, u32 b_size) {
    EXPECT_EQ(b->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(b->header.asset_size, b_size);
    EXPECT_EQ(b->header.asset_type_hash, a->header.asset_type_hash);
    EXPECT_EQ(b->header.version, a->header.version);
    EXPECT_EQ(b->header.layout_hash, a->header.layout_hash);
    EXPECT_EQ(b->reference_time_ns, a->reference_time_ns);
    EXPECT_EQ(b->sample_rate_hz, a->sample_rate_hz);
    EXPECT_EQ(b->frame_count, a->frame_count);
    ProfileView va, vb;
    profile_view(a, &va);
    profile_view(b, &vb);
    // This has to be an ASSERT: the loop runs to the count of `a` and would index past the threads
    // of `b` if there were fewer.
    ASSERT_EQ(va.thread_count, vb.thread_count);
    for (u32 t = 0; t < va.thread_count; t++) {
        EXPECT_EQ(va.threads[t].thread_idx, vb.threads[t].thread_idx) << t;
        EXPECT_EQ(va.threads[t].name_idx, vb.threads[t].name_idx) << t;
        EXPECT_EQ(va.threads[t].sample_count, vb.threads[t].sample_count) << t;
        // The arrays are compared by the number of samples they really hold, apart from the
        // `sample_count` field checked above. The two numbers are stored separately and can
        // disagree, as one of the refused texts shows.
        expect_same_array(profile_thread_samples(&va.threads[t]), blob_ptr_count(&va.threads[t].samples),
                          profile_thread_samples(&vb.threads[t]), blob_ptr_count(&vb.threads[t].samples), "samples");
    }
    expect_same_array(va.nodes, va.node_count, vb.nodes, vb.node_count, "stack table");
    expect_same_array(va.frames, va.frame_count, vb.frames, vb.frame_count, "frame table");
    expect_same_strings(va.strings, va.string_count, vb.strings, vb.string_count, "string table");
    expect_same_array(va.timestamps, va.timestamp_count, vb.timestamps, vb.timestamp_count, "frame timestamps");
    expect_same_array(va.frame_counters, va.frame_counter_count, vb.frame_counters, vb.frame_counter_count,
                      "frame counters");
    expect_same_array(va.zones, va.zone_count, vb.zones, vb.zone_count, "zones");
    expect_same_array(va.zone_threads, va.zone_thread_count, vb.zone_threads, vb.zone_thread_count, "zone threads");
    expect_same_array(va.zone_counters, va.zone_counter_count, vb.zone_counters, vb.zone_counter_count,
                      "zone counters");
    expect_same_strings(va.zone_names, va.zone_name_count, vb.zone_names, vb.zone_name_count, "zone names");
}

// A processed profile of the rich capture, saved once; its text is what the refusals start from.
struct Saved {
    // Members are initialised in this order, before the constructor body saves the blob to `path`.
    // If processing or saving fails, `text` stays empty, which tests can assert on before they use
    // it.
    FixtureProcessed processed{fixture_capture_blob(rich_capture())};
    std::string path = temp_path("saved");
    std::string text;
    Saved() {
        if (processed.blob && profile_save(processed.blob, path.c_str()) == 1) text = fixture_slurp(path);
    }
    ~Saved() { unlink(path.c_str()); }
};

TEST(ProfileSave, loaded_profile_equals_the_original) {
    Saved saved;
    ASSERT_NE(saved.processed.blob, nullptr);
    ASSERT_FALSE(saved.text.empty());
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // the right prefix and npos for anything else.
    EXPECT_EQ(saved.text.rfind("type ProfileProcessedBlob\nversion 2\n---\n", 0), 0u) << saved.text.substr(0, 80);

    ProfileView v;
    profile_view(saved.processed.blob, &v);
    ASSERT_EQ(v.thread_count, 3u);
    // Blob order is thread 1, the main thread, then thread 3, so index 1 is the empty one. Its
    // zero samples must not shift those of the thread after it.
    ASSERT_EQ(v.threads[1].sample_count, 0u) << "an empty thread between two others";
    ASSERT_GE(v.frames[v.frame_count - 1].file_idx, 0) << "an address named with its source file";

    CountingAllocator counting;
    ProfileProcessedBlob* loaded = nullptr;
    u32 size = 0;
    ASSERT_EQ(profile_load(saved.path.c_str(), &loaded, &size, &counting.a), 1u);
    // One live block means that the blob is a single allocation and that anything else taken from
    // this allocator was given back.
    EXPECT_EQ(counting.live, 1);
    EXPECT_EQ(profile_processed_check(loaded), 1u);
    expect_same_profile(saved.processed.blob, loaded, size);

    // Saved again, the loaded profile gives the same text.
    std::string again = temp_path("again");
    // Comparing the second text with the first also covers whatever the field-by-field comparison
    // leaves out, provided it is written to the file.
    ASSERT_EQ(profile_save(loaded, again.c_str()), 1u);
    EXPECT_EQ(fixture_slurp(again), saved.text);
    unlink(again.c_str());
    counting.a.free(counting.a.user, loaded);
}

TEST(ProfileSave, loaded_profile_reports_and_traces_as_the_original) {
    Saved saved;
    CountingAllocator counting;
    ProfileProcessedBlob* loaded = nullptr;
    u32 size = 0;
    ASSERT_EQ(profile_load(saved.path.c_str(), &loaded, &size, &counting.a), 1u);
    struct Writer {
        const char* name;
        // Both writers share this signature, so one loop can drive them over the original and the
        // loaded blob.
        u32 (*write)(const ProfileProcessedBlob*, const char*);
    };
    const Writer writers[] = {{"report", profile_write_report}, {"trace", profile_write_trace}};
    for (const Writer& w : writers) {
        std::string from_original = temp_path("original"), from_loaded = temp_path("loaded");
        ASSERT_EQ(w.write(saved.processed.blob, from_original.c_str()), 1u) << w.name;
        ASSERT_EQ(w.write(loaded, from_loaded.c_str()), 1u) << w.name;
        std::string expected = fixture_slurp(from_original);
        // Without this check, two files that were both empty would compare equal and the test
        // would pass.
        EXPECT_FALSE(expected.empty()) << w.name;
        EXPECT_EQ(fixture_slurp(from_loaded), expected) << w.name;
        unlink(from_original.c_str());
        unlink(from_loaded.c_str());
    }
    counting.a.free(counting.a.user, loaded);
}

// Replaces the first occurrence only, in a copy. If `from` is absent, a short marker text is
// returned, so a case whose edit missed fails on its message; the unchanged text would simply
// load.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    return at == std::string::npos ? "<" + from + " not found>" : text.replace(at, from.size(), to);
}

TEST(ProfileSave, refused_texts_give_0_and_allocate_nothing) {
    Saved saved;
    ASSERT_FALSE(saved.text.empty());
    const std::string& good = saved.text;
    // The search starts at size - 2 to step over the final line break. For "a\nbc\n" (5
    // characters) it starts at 3, finds the break at 1 and gives 2, the start of "bc".
    size_t last_line = good.rfind('\n', good.size() - 2) + 1;
    u32 frame_table_line = 1 + (u32)std::count(good.begin(), good.begin() + good.find("frame_table "), '\n');
    std::string path = temp_path("refused");
    std::string missing = temp_path("missing");
    struct Case {
        const char* name;
        // Each text is built by a function called when its case runs, so the large one exists only
        // for that case. The lambdas refer to `good` and `last_line`, which must outlive the loop.
        std::function<std::string()> text;  // null: no file is written
        const char* path;
        std::string message;  // the last line logged; "" for none
    };
    const Case cases[] = {
        {"missing file", nullptr, missing.c_str(), ""},
        {"another layout", [&] { return replaced(good, "version 2\n", "version 1\n"); }, path.c_str(),
         "profiler: " + path + " has profile layout 1, not 2; regenerate it"},
        {"no version line", [&] { return replaced(good, "version 2\n", ""); }, path.c_str(),
         "profiler: " + path + " has profile layout 0, not 2; regenerate it"},
        {"no separator", [] { return std::string("type ProfileProcessedBlob\nversion 2\nthreads 0\n"); }, path.c_str(),
         "profiler: " + path + " does not parse as a saved profile"},
        {"empty file", [] { return std::string(); }, path.c_str(),
         "profiler: " + path + " does not parse as a saved profile"},
        {"fields out of order",
         [] { return std::string("type ProfileProcessedBlob\nversion 2\n---\nframe_count 3\nsample_rate_hz 9\n"); },
         path.c_str(), "profiler: " + path + " does not parse as a saved profile"},
        {"cut at half", [&] { return good.substr(0, good.size() / 2); }, path.c_str(),
         "profiler: " + path + " is cut short; no whole profile is in it"},
        {"last line missing", [&] { return good.substr(0, last_line); }, path.c_str(),
         "profiler: " + path + " is cut short; no whole profile is in it"},
        {"last line cut", [&] { return good.substr(0, good.size() - 3); }, path.c_str(),
         "profiler: " + path + " is cut short; no whole profile is in it"},
        {"a count no text could hold", [&] { return replaced(good, "frame_table 5\n", "frame_table 4000000000\n"); },
         path.c_str(),
         "profiler: " + path + " is damaged: line " + std::to_string(frame_table_line) +
             " counts 4000000000 elements, more than the rest of it holds"},
        {"counts past the blob limit",
         [&] {
             // The million line breaks appended leave room for each count of 1000000, so no single
             // line is refused as damaged. Together the 60 lines ask for 60 million elements, and
             // it is that total which passes the limit.
             std::string counts;
             for (u32 i = 0; i < 60; i++) counts += "zone_counters 1000000\n";
             return replaced(good, "zone_counters 6\n", counts) + std::string(1000000, '\n');
         },
         path.c_str(), "profiler: a processed profile of 2.01 GB exceeds the 2 GB blob limit"},
        {"sample count beyond the samples", [&] { return replaced(good, "sample_count 6\n", "sample_count 60\n"); },
         path.c_str(), "profiler: " + path + " is damaged: thread 1 counts 60 samples but holds 6"},
        {"frame count beyond the frame times",
         [&] { return replaced(good, "frame_count 3\n", "frame_count 300000000\n"); }, path.c_str(),
         "profiler: " + path + " is damaged: it counts 300000000 frame marks but holds 3 frame times"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text) write_file(c.path, c.text());
        // A new capture for each case keeps the previous case's message out of last(), which
        // matters for the missing file, where nothing may be logged.
        TestLogCapture log;
        CountingAllocator counting;
        ProfileProcessedBlob* blob = nullptr;
        u32 size = 0;
        EXPECT_EQ(profile_load(c.path, &blob, &size, &counting.a), 0u);
        EXPECT_EQ(log.last(), c.message);
        // Counting calls is stricter than counting live blocks: even a block that was allocated
        // and freed again before the refusal would fail here.
        EXPECT_EQ(counting.calls, 0u);
        EXPECT_EQ(blob, nullptr);
    }
    unlink(path.c_str());

    CountingAllocator counting;
    ProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    const char* p = saved.path.c_str();
    // The path leads to a good file and each call has exactly one null argument, so nothing but
    // that argument can cause the refusal.
    EXPECT_EQ(profile_load(nullptr, &blob, &size, &counting.a), 0u);
    EXPECT_EQ(profile_load(p, nullptr, &size, &counting.a), 0u);
    EXPECT_EQ(profile_load(p, &blob, nullptr, &counting.a), 0u);
    EXPECT_EQ(profile_load(p, &blob, &size, nullptr), 0u);
    EXPECT_EQ(counting.calls, 0u);
}

TEST(ProfileSave, profiles_that_cannot_be_saved_write_no_file) {
    TestLogCapture log;
    FixtureCapture c = fixture_small_capture();
    // The fixture is processed right after each change of names, so `c` can be reused. The bad
    // name is at index 1 both times, the number the messages give.
    c.zone_names = {"hot", "line\nbreak"};
    FixtureProcessed broken(fixture_capture_blob(c));
    c.zone_names = {"hot", "both \" and `"};
    FixtureProcessed unquotable(fixture_capture_blob(c));
    FixtureProcessed good(fixture_capture_blob(fixture_small_capture()));
    ASSERT_NE(broken.blob, nullptr);
    ASSERT_NE(unquotable.blob, nullptr);
    ASSERT_NE(good.blob, nullptr);
    // The struct is copied so that `good` keeps its own layout for the cases that still need it.
    // The changed hash appears in the message as "layout 1 is not 2".
    ProfileProcessedBlob other_layout = *good.blob;
    other_layout.header.layout_hash = 1;

    std::string path = temp_path("unsaved");
    std::string no_folder = testing::TempDir() + "no_such_folder_" + std::to_string(getpid()) + "/p.qvt";
    struct Case {
        const char* name;
        const ProfileProcessedBlob* blob;
        const char* path;
        std::string message;  // the last line logged; "" for none, "*" for any
    };
    const Case cases[] = {
        {"null blob", nullptr, path.c_str(), ""},
        {"null path", good.blob, nullptr, ""},
        {"another layout", &other_layout, path.c_str(),
         "profiler: processed profile layout 1 is not 2; reprocess the capture"},
        {"a line break", broken.blob, path.c_str(),
         "profiler: zone name 1 holds a line break or both quote characters; the profile is not saved"},
        {"both quotes", unquotable.blob, path.c_str(),
         "profiler: zone name 1 holds a line break or both quote characters; the profile is not saved"},
        {"folder missing", good.blob, no_folder.c_str(), "*"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // One capture serves all cases, so earlier lines are dropped first; otherwise a case that
        // expects silence would see an older message.
        log.lines.clear();
        EXPECT_EQ(profile_save(k.blob, k.path), 0u);
        if (k.message != "*") {
            EXPECT_EQ(log.last(), k.message);
        }
        // Looks at the shared `path` even when the case was given another one or null. A file left
        // by one case would also fail the cases after it.
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

}  // namespace
