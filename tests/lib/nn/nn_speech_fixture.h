// The speech tests' fixtures (tests/data/nn/speech, written by nn_speech_fixtures.py): the mel
// filter bank, espeak-ng sentences at 16 kHz mono f32, and reference log-mel values.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "lib/base.h"

inline std::vector<f32> speech_fixture_f32(const char* name) {
    std::string path = std::string(QV_TEST_DATA) + "/nn/speech/" + name;
    std::vector<f32> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return v;
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    v.resize((size_t)bytes / 4);
    size_t got = fread(v.data(), 4, v.size(), f);
    fclose(f);
    v.resize(got);
    return v;
}

inline const std::vector<f32>& speech_filters() {
    static std::vector<f32> filters = speech_fixture_f32("mel_filters.f32");
    return filters;
}
