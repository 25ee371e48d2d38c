// WAV files: fixtures written by sox (8, 16 and 24 bits, extensible, truncated), files with odd and
// unknown chunks built by hand, the writer's exact layout and the 16-bit descriptors.
#include "lib/audio/audio.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// Returns the whole file sox writes for a 0.1 second 440 Hz sine. The args sit before the output
// path, so they set the output's format. No temporary folder, a failing command or a file that
// can't be opened all give an empty vector, so callers assert that it isn't empty before parsing.
std::vector<u8> sox_wav(const char* args) {
    TestTempDir dir("qv-wav");
    if (dir.path.empty()) return {};
    std::string path = dir / "f.wav";
    std::string cmd = std::string("sox -n ") + args + " " + path + " synth 0.1 sine 440 2>/dev/null";
    std::vector<u8> bytes;
    if (system(cmd.c_str()) == 0) {
        FILE* f = fopen(path.c_str(), "rb");
        u8 buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        if (f) fclose(f);
    }
    return bytes;
}

// Appends the id, a four-byte length and the body. The length written is declared, not size, so a
// test can make a chunk's head lie about its body. No pad byte is added: after an odd body the
// caller pushes one itself. The id needs at least four characters, hence the trailing space in
// "fmt ".
void put_chunk(std::vector<u8>* out, const char* id, const void* body, u32 size, u32 declared) {
    out->insert(out->end(), id, id + 4);
    u8 s[4];
    memcpy(s, &declared, 4);
    out->insert(out->end(), s, s + 4);
    out->insert(out->end(), (const u8*)body, (const u8*)body + size);
}

// The RIFF length stays zero even after chunks are appended. The tests that parse such files
// successfully therefore also require the parser not to depend on that field.
std::vector<u8> riff_header() {
    std::vector<u8> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    return out;
}

}  // namespace

TEST(AudioWav, parses_sox_fixtures_of_each_depth) {
    if (system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed (tools/packages.txt)";
    struct Case {
        const char* args;
        u32 bits, channels, rate, frame_bytes;
    };
    const Case cases[] = {
        {"-r 8000 -c 1 -b 8 -e unsigned -t wavpcm", 8, 1, 8000, 1},
        {"-r 44100 -c 2 -b 16 -t wavpcm", 16, 2, 44100, 4},
        {"-r 48000 -c 2 -b 24 -t wavpcm", 24, 2, 48000, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::vector<u8> wav = sox_wav(c.args);
        ASSERT_FALSE(wav.empty());
        AudioPcmDesc d = {};
        ASSERT_EQ(audio_wav_parse(wav.data(), wav.size(), &d), 1u);
        EXPECT_EQ(d.bits_per_sample, c.bits);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.sample_rate, c.rate);
        // The frame size is channels times bytes per sample, for example 2 * 3 = 6 for 24-bit
        // stereo.
        EXPECT_EQ(d.frames, d.data_bytes / c.frame_bytes);
        // A tenth of a second of sound: 800, 4410 and 4800 frames for the three cases.
        EXPECT_EQ(d.frames, c.rate / 10);
        // Truncated inside the data: what is present parses, clamped.
        AudioPcmDesc t = {};
        // The smallest fixture holds 800 data bytes, so cutting 101 always lands inside the data.
        // The odd number also splits a frame in the stereo cases, and data_bytes must still count
        // every byte present: 17640 becomes 17539, which is no multiple of 4.
        u64 cut = wav.size() - 101;
        ASSERT_EQ(audio_wav_parse(wav.data(), cut, &t), 1u);
        EXPECT_EQ(t.data_bytes, d.data_bytes - 101);
    }
    // Four channels: sox writes WAVE_FORMAT_EXTENSIBLE, which is refused.
    std::vector<u8> ext = sox_wav("-r 8000 -c 4 -b 16");
    ASSERT_FALSE(ext.empty());
    TestLogCapture log;
    AudioPcmDesc d = {};
    EXPECT_EQ(audio_wav_parse(ext.data(), ext.size(), &d), 0u);
    EXPECT_EQ(log.last(), "unsupported audio format: 65534");
    EXPECT_EQ(d.valid, 0u);
}

TEST(AudioWav, walks_odd_and_unknown_chunks_and_refuses_bad_layouts) {
    u8 fmt[16] = {1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0};  // mono 8000 Hz 16-bit
    u8 data[10] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
    u8 odd[3] = {'x', 'y', 'z'};
    std::vector<u8> good = riff_header();
    // The declared size is 3 and leaves the pad out. A walk that forgot to skip the pad would read
    // the next id one byte early and miss the "fmt " chunk.
    put_chunk(&good, "LIST", odd, 3, 3);
    good.push_back(0);  // pad byte of the odd chunk
    put_chunk(&good, "fmt ", fmt, 16, 16);
    put_chunk(&good, "junk", odd, 3, 3);
    good.push_back(0);
    put_chunk(&good, "data", data, 10, 10);
    AudioPcmDesc d = {};
    ASSERT_EQ(audio_wav_parse(good.data(), good.size(), &d), 1u);
    EXPECT_EQ(d.frames, 5u);
    // The last sample's value shows that samples points at the start of the data body, not merely
    // that the count is right.
    EXPECT_EQ(audio_load_i16(d.samples, 4), 5);

    // The format chunk is present but comes second. The expected message reports fmt=0, data=1, so
    // the walk has to stop at the data chunk.
    std::vector<u8> data_first = riff_header();
    put_chunk(&data_first, "data", data, 10, 10);
    put_chunk(&data_first, "fmt ", fmt, 16, 16);
    // A chunk size near 4 GiB: the walk must end, not wrap back into the file.
    std::vector<u8> huge = riff_header();
    put_chunk(&huge, "fmt ", fmt, 16, 16);
    // This chunk's body starts at offset 44. In 32-bit arithmetic 44 + 0xfffffffe wraps to 42,
    // back inside the file, so the expected data=0 also shows that the real data chunk behind it
    // isn't reached.
    put_chunk(&huge, "big ", odd, 3, 0xfffffffeu);
    put_chunk(&huge, "data", data, 10, 10);
    u8 fmt8[16];
    memcpy(fmt8, fmt, 16);
    fmt8[2] = 0;  // no channels
    std::vector<u8> no_channels = riff_header();
    put_chunk(&no_channels, "fmt ", fmt8, 16, 16);
    put_chunk(&no_channels, "data", data, 10, 10);
    std::vector<u8> short_fmt = riff_header();
    // Two bytes short of the 16 that a plain PCM format chunk takes, so the bits per sample are
    // missing.
    put_chunk(&short_fmt, "fmt ", fmt, 14, 14);
    std::vector<u8> not_wave = riff_header();
    not_wave[8] = 'X';
    struct Case {
        std::vector<u8> bytes;
        const char* message;
    };
    // Each input breaks one rule, and the exact message tells which check refused it. The first is
    // 11 bytes long, one less than the RIFF header alone.
    const Case cases[] = {
        {std::vector<u8>(11, 0), "file too small for wav header: 11"},
        {riff_header(), "missing required chunks: fmt=0, data=0"},
        {data_first, "missing required chunks: fmt=0, data=1"},
        {huge, "missing required chunks: fmt=1, data=0"},
        {no_channels, "wav: 0 channels, 16 bits per sample"},
        {short_fmt, "format chunk too small"},
        {not_wave, "invalid wave header"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        AudioPcmDesc bad = {};
        EXPECT_EQ(audio_wav_parse(c.bytes.data(), c.bytes.size(), &bad), 0u) << c.message;
        EXPECT_EQ(log.last(), c.message);
        EXPECT_EQ(bad.valid, 0u);
    }
}

TEST(AudioWav, frames_count_whole_bytes_per_sample) {
    // Depths that are not whole bytes are stored in the next whole byte (python's wave module and
    // ffprobe count these files the same way).
    struct Case {
        u16 bits, channels;
        // Frames that fit in the 12 data bytes; 0 marks a format the parser must refuse. 20-bit
        // mono takes 3 bytes a frame and gives 4 frames, while 4 bits would round up to one byte
        // but is refused.
        u32 frames;
    } cases[] = {{8, 1, 12}, {12, 1, 6}, {16, 2, 3}, {20, 1, 4}, {24, 2, 2}, {32, 1, 3}, {4, 1, 0}};
    u8 data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        // Rounds the depth up to whole bytes: 12 bits give (12 + 7) / 8 = 2 bytes, so 6 mono
        // frames.
        u16 align = (u16)(c.channels * ((c.bits + 7) / 8));
        u32 rate = 8000, byte_rate = rate * align;
        u8 fmt[16];
        u16 one = 1;
        memcpy(fmt, &one, 2);
        memcpy(fmt + 2, &c.channels, 2);
        memcpy(fmt + 4, &rate, 4);
        memcpy(fmt + 8, &byte_rate, 4);
        memcpy(fmt + 12, &align, 2);
        memcpy(fmt + 14, &c.bits, 2);
        std::vector<u8> wav = riff_header();
        put_chunk(&wav, "fmt ", fmt, 16, 16);
        put_chunk(&wav, "data", data, 12, 12);
        TestLogCapture log;
        AudioPcmDesc d = {};
        u32 ok = audio_wav_parse(wav.data(), wav.size(), &d);
        EXPECT_EQ(ok, c.frames ? 1u : 0u);
        if (ok) {
            EXPECT_EQ(d.frames, c.frames);
        }
    }
}

TEST(AudioWav, writes_the_plain_layout_and_reads_it_back) {
    TestArena arena;
    std::vector<i16> samples(500);
    // Runs from -9000 to 9463, so both signs are covered and no value overflows an i16.
    for (u32 i = 0; i < 500; i++) samples[i] = (i16)(i * 37 - 9000);
    AudioPcmDesc d;
    audio_pcm16_desc(&d, samples.data(), 250, 2, 22050);
    EXPECT_EQ(d.block_align, 4);
    EXPECT_EQ(d.byte_rate, 88200u);
    EXPECT_EQ(d.data_bytes, 1000u);
    AudioWavBytes out = audio_wav_write(&d, arena.get());
    // A 44-byte head and 1000 bytes of samples. The RIFF length below leaves out its own id and
    // length field: 1044 - 8 = 1036.
    ASSERT_EQ(out.size, 1044u);
    u32 riff;
    memcpy(&riff, out.bytes + 4, 4);
    EXPECT_EQ(riff, 1036u);
    AudioPcmDesc back = {};
    ASSERT_EQ(audio_wav_parse(out.bytes, out.size, &back), 1u);
    // Only the first 16 bytes of the descriptors are compared; the samples are compared by
    // content, since the two pointers refer to different buffers.
    EXPECT_EQ(memcmp(&back, &d, 16), 0);
    EXPECT_EQ(memcmp(back.samples, samples.data(), 1000), 0);
    // One byte less than the file needs, the tightest size that must be refused.
    std::vector<u8> small(1043);
    TestLogCapture log;
    EXPECT_EQ(audio_wav_write_to(&d, small.data(), small.size()), 0u);
    EXPECT_EQ(log.last(), "buffer too small: need 1044 bytes, have 1043");

    // No frames: the data chunk's head ends the file, and the file still reads back.
    AudioPcmDesc none;
    audio_pcm16_desc(&none, samples.data(), 0, 2, 22050);
    AudioWavBytes empty = audio_wav_write(&none, arena.get());
    ASSERT_EQ(empty.size, 44u);
    // back still holds the 1000 data bytes of the earlier parse, so the zero below must come from
    // this one.
    ASSERT_EQ(audio_wav_parse(empty.bytes, empty.size, &back), 1u);
    EXPECT_EQ(back.data_bytes, 0u);

    AudioPcmDesc* clone = audio_pcm16_mono_clone(samples.data(), 500, 16000, arena.get());
    ASSERT_NE(clone, nullptr);
    // The clone must own a copy of the samples; equal contents alone would also pass if it kept
    // the caller's pointer.
    EXPECT_NE(clone->samples, (const void*)samples.data());
    EXPECT_EQ(clone->byte_rate, 32000u);
    EXPECT_EQ(memcmp(clone->samples, samples.data(), 1000), 0);
}
