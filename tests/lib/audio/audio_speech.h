// Speech for the audio library's tests: espeak-ng says a text into a WAV file in a temporary
// folder, read back as mono f32 at the synthesiser's rate (22050 frames per second).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/audio/audio.h"
#include "support/test_temp_dir.h"

#define AUDIO_SPEECH_RATE 22050u

inline bool audio_speech_available() {
    return system("command -v espeak-ng >/dev/null 2>&1") == 0;
}

// Empty when espeak-ng is missing or failed.
inline std::vector<float> audio_speech(const std::string& text, const char* options = "") {
    std::vector<float> out;
    TestTempDir dir("qv-speech");
    if (dir.path.empty()) return out;
    std::string path = dir / "s.wav";
    std::string cmd = std::string("espeak-ng ") + options + " -w " + path + " '" + text + "' 2>/dev/null";
    std::vector<unsigned char> bytes;
    if (system(cmd.c_str()) == 0) {
        FILE* f = fopen(path.c_str(), "rb");
        unsigned char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        if (f) fclose(f);
    }
    AudioPcmDesc d = {};
    if (bytes.empty() || !audio_wav_parse(bytes.data(), bytes.size(), &d) || d.bits_per_sample != 16 || d.channels != 1)
        return out;
    u32 frames = (u32)((bytes.data() + bytes.size() - (const unsigned char*)d.samples) / 2);
    if (frames > d.frames) frames = d.frames;
    out.resize(frames);
    for (u32 i = 0; i < frames; i++) out[i] = audio_load_i16(d.samples, i) / 32768.0f;
    return out;
}
