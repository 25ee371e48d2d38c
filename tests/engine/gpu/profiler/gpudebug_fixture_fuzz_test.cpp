// Drives the GPU debugger fixture fuzz entry (gpudebug_fixture_fuzz.cpp) with a fixed-seed
// mutation loop over the repository's fixtures: records mutated inside their framing (a reply or a
// key changed, dropped, repeated or swapped, lengths written anew), raw byte mutations, and length
// words set to edge values.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

int gpudebug_fixture_fuzz_one(const uint8_t* data, size_t size);

namespace {

using GpudebugFuzzRecords = std::vector<std::pair<std::string, std::string>>;

// The records of a well-formed fixture (the seeds are).
GpudebugFuzzRecords gpudebug_fuzz_records(const std::string& text) {
    GpudebugFuzzRecords out;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t space = text.find(' ', at);
        size_t k = std::stoul(text.substr(at, space - at)), v = std::stoul(text.substr(space + 1, lf - space - 1));
        out.emplace_back(text.substr(lf + 1, k), text.substr(lf + 2 + k, v));
        at = lf + 3 + k + v;
    }
    return out;
}

std::string gpudebug_fuzz_join(const GpudebugFuzzRecords& records) {
    std::string out;
    for (const auto& r : records)
        out += std::to_string(r.first.size()) + " " + std::to_string(r.second.size()) + "\n" + r.first + "\n" +
               r.second + "\n";
    return out;
}

const char k_gpudebug_fuzz_alphabet[] = "{}[]\",:\\ \n\rnul0129e-.%msB@";

// One change inside the framing: the result is still a sequence of well-formed records.
void gpudebug_fuzz_framed(GpudebugFuzzRecords* records, Pcg32* g) {
    if (records->empty()) return;
    u32 i = pcg32_range_u32(g, 0, (u32)records->size());
    u32 kind = pcg32_range_u32(g, 0, 10);
    if (kind < 7) {
        fuzz_mutate(&(*records)[i].second, g, k_gpudebug_fuzz_alphabet, sizeof k_gpudebug_fuzz_alphabet - 1, 1 << 14);
    } else if (kind == 7) {
        fuzz_mutate(&(*records)[i].first, g, k_gpudebug_fuzz_alphabet, sizeof k_gpudebug_fuzz_alphabet - 1, 256);
    } else if (kind == 8) {
        if (i + 1 < records->size()) std::swap((*records)[i], (*records)[i + 1]);
    } else if (pcg32_range_u32(g, 0, 2)) {
        records->erase(records->begin() + i);
    } else {
        records->insert(records->begin() + i, (*records)[i]);
    }
}

// A length word of some record set to a value near an edge.
void gpudebug_fuzz_length(std::string* s, Pcg32* g) {
    static const char* const values[] = {"0", "1", "4294967295", "4294967296", "18446744073709551616", "", "-1", "07"};
    size_t at = 0;
    for (u32 skip = pcg32_range_u32(g, 0, 40); skip > 0 && at != std::string::npos; skip--) at = s->find('\n', at + 1);
    if (at == std::string::npos) return;
    at = at ? at + 1 : 0;
    size_t end = s->find_first_of(" \n", at);
    if (end == std::string::npos) return;
    s->replace(at, end - at, values[pcg32_range_u32(g, 0, sizeof values / sizeof values[0])]);
}

std::vector<std::string> gpudebug_fuzz_seeds() {
    std::vector<std::string> seeds;
    std::string folder = gpudebug_fixture_path("");
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 9 && name.compare(name.size() - 9, 9, ".gpudebug") == 0)
                seeds.push_back(gpu_profiler_read(folder + name));
        }
        closedir(d);
    }
    return seeds;
}

}  // namespace

TEST(GpudebugFixtureFuzz, seeded_mutations_of_the_fixtures_replay_or_are_refused_within_their_text) {
    TestLogCapture quiet;  // every refusal and every odd reply logs a line
    std::vector<std::string> seeds = gpudebug_fuzz_seeds();
    ASSERT_GE(seeds.size(), 2u);
    Pcg32 g;
    pcg32_seed(&g, 0x67647567u, 11);
    for (const std::string& seed : seeds) {
        gpudebug_fixture_fuzz_one((const uint8_t*)seed.data(), seed.size());
        const GpudebugFuzzRecords records = gpudebug_fuzz_records(seed);
        for (u32 i = 0; i < 1200; i++) {
            // A few changes to the seed each time, most of them to replies inside the framing, so
            // that most inputs reach deep into the walk.
            GpudebugFuzzRecords changed = records;
            for (u32 n = pcg32_range_u32(&g, 1, 4); n > 0; n--) gpudebug_fuzz_framed(&changed, &g);
            std::string body = gpudebug_fuzz_join(changed);
            u32 kind = pcg32_range_u32(&g, 0, 10);
            if (kind == 8)
                fuzz_mutate(&body, &g, k_gpudebug_fuzz_alphabet, sizeof k_gpudebug_fuzz_alphabet - 1, 1 << 18);
            else if (kind == 9)
                gpudebug_fuzz_length(&body, &g);
            gpudebug_fixture_fuzz_one((const uint8_t*)body.data(), body.size());
            quiet.lines.clear();
        }
    }
}
