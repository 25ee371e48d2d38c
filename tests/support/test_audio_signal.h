// Signals and measurements for the sound tests: sines, RMS, the amplitude of one frequency
// (Goertzel), the frequency of a steady tone from its zero crossings, and a command's output.
#pragma once

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

// `frames` frames of a sine in every one of `channels` interleaved channels.
inline std::vector<float> test_sine(double freq, double rate, unsigned frames, double amplitude, unsigned channels = 1,
                                    double phase = 0.0) {
    std::vector<float> s((size_t)frames * channels);
    for (unsigned i = 0; i < frames; i++)
        for (unsigned c = 0; c < channels; c++)
            s[(size_t)i * channels + c] = (float)(amplitude * sin(2.0 * M_PI * freq * i / rate + phase));
    return s;
}

inline double test_rms(const float* x, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; i++) sum += (double)x[i] * x[i];
    return n ? sqrt(sum / n) : 0.0;
}

// Amplitude of the component at `freq` (a sine of amplitude A reads A).
inline double test_tone_amplitude(const float* x, size_t n, double freq, double rate) {
    double w = 2.0 * M_PI * freq / rate, c = 2.0 * cos(w), s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < n; i++) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double re = s1 - s2 * cos(w), im = s2 * sin(w);
    return n ? 2.0 * sqrt(re * re + im * im) / n : 0.0;
}

// Frequency of a steady tone: rising zero crossings (interpolated) over the stretch they span.
inline double test_tone_frequency(const float* x, size_t n, double rate) {
    double first = -1.0, last = -1.0;
    unsigned crossings = 0;
    for (size_t i = 1; i < n; i++)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            double t = (double)(i - 1) + (double)-x[i - 1] / ((double)x[i] - x[i - 1]);
            if (first < 0.0) first = t;
            last = t;
            crossings++;
        }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

// Standard output and error of a shell command; `ok` false when it could not run or failed.
inline std::string test_command_output(const std::string& cmd, bool* ok) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *ok = pclose(p) == 0;
    return out;
}
