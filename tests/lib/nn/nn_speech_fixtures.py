#!/usr/bin/python3
"""Writes the speech front end's fixtures into tests/data/nn/speech/, run here and never at test time.

- mel_filters.f32: an 80 x 201 triangular mel filter bank (f32, row = channel) over 0..8 kHz.
- say_<n>.f32: espeak-ng speaking a fixed sentence, resampled by sox to 16 kHz mono f32 (raw).
- mel_reference.txt: a double-precision STFT and log-mel of say_0 and of a 1 kHz sine (reflect
  padding of 200, periodic Hann 400, hop 160, 201 bins, the filter bank, log10 floored at 1e-10,
  then (max(x, M - 8) + 4) / 4), at a few frames: "name frame channel value" lines.

Needs espeak-ng, sox and python3-numpy.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "nn", "speech")
SENTENCES = ["the quick brown fox", "seven green apples", "open the door please"]
FRAMES = [0, 1, 2, 3, 50, 100, 150, 200, 250, 2998, 2999]


def mel_filters():
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    bins = np.arange(201) * 16000.0 / 400.0
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), 82))
    f = np.zeros((80, 201))
    for m in range(80):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins - lo) / (mid - lo)
        down = (hi - bins) / (hi - mid)
        f[m] = np.maximum(0.0, np.minimum(up, down)) * 2.0 / (hi - lo)
    return f.astype(np.float32)


def speak(text, path):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "say.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "160", "-w", wav, text], check=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", path],
                       check=True)
    return np.fromfile(path, dtype="<f4")


def log_mel(samples, filters):
    x = np.zeros(480000)
    x[: min(len(samples), 480000)] = samples[:480000]
    x = np.pad(x, 200, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(400) / 400.0)
    frames = np.stack([x[160 * f: 160 * f + 400] for f in range(3000)]) * window
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    energy = filters.astype(np.float64) @ power.T
    raw = np.where(energy >= 1e-10, np.log10(np.maximum(energy, 1e-30)), -10.0)
    return (np.maximum(raw, raw.max() - 8.0) + 4.0) / 4.0


def main():
    os.makedirs(OUT, exist_ok=True)
    filters = mel_filters()
    filters.astype("<f4").tofile(os.path.join(OUT, "mel_filters.f32"))
    audio = [speak(s, os.path.join(OUT, "say_%d.f32" % i)) for i, s in enumerate(SENTENCES)]
    sine = np.sin(2.0 * np.pi * 1000.0 * np.arange(16000) / 16000.0).astype(np.float32)
    with open(os.path.join(OUT, "mel_reference.txt"), "w") as out:
        out.write("# name frame channel value (written by tests/lib/nn/nn_speech_fixtures.py)\n")
        for name, samples in (("say_0", audio[0]), ("sine_1k", sine)):
            ref = log_mel(samples.astype(np.float64), filters)
            for f in FRAMES:
                for m in range(80):
                    out.write("%s %d %d %.9g\n" % (name, f, m, ref[m, f]))
    for i, a in enumerate(audio):
        print("say_%d: %d samples" % (i, len(a)), file=sys.stderr)


if __name__ == "__main__":
    main()
