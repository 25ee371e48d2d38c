// The audio cook on sox-made WAV sources in a temporary project: payloads byte for byte and as QOA,
// the refusals with their one line each, the caller's decoder, and source names that would leave
// the output folder.
#include "engine/assets/cook/cook_audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "app/app.h"
#include "cook_test_support.h"
#include "engine/assets/asset_audio_clip.h"
#include "lib/audio/audio.h"
#include "lib/audio/audio_qoa.h"
#include "support/test_log_capture.h"

// The clip record lives beside the asset system, which enters itself in the engine's registry with
// the application interface; this binary is its own application.
const QvAppConfig qv_app_config = {.name = "cook tests"};

namespace {

// A quarter second of sine made by sox as a plain PCM WAV (not the extensible header sox picks for
// 24 bits on its own): bits per sample, channels, rate.
void sox_wav(const std::string& path, u32 bits, u32 channels, u32 rate) {
    // The path needs a folder part. Without a '/' rfind gives npos, substr returns the whole path
    // and a folder would take the WAV's name.
    size_t slash = path.rfind('/');
    os_directory_create(path.substr(0, slash).c_str());
    // The path goes into the shell command unquoted, so callers pass names without spaces or shell
    // characters.
    std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
                      std::to_string(bits) + " -e signed-integer -t wavpcm " + path +
                      " synth 0.25 sine 440 2>/dev/null";
    // PCM WAV stores 8-bit samples unsigned, so the signed command above does not fit. This branch
    // also fixes the channel count at one, whatever the caller passed.
    if (bits == 8)
        cmd = "sox -q -n -r " + std::to_string(rate) + " -c 1 -b 8 -e unsigned-integer -t wavpcm " + path +
              " synth 0.25 sine 440 2>/dev/null";
    // A failed ASSERT leaves only this helper: the calling test is marked failed but runs on.
    // sox's own message is discarded, so the command is printed instead.
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// The source is pasted in as it stands, without quotes. A caller that needs them, as the NUL case
// below does, puts them in the string itself; std::string carries the NUL through.
std::string clip_text(const std::string& source, const char* format) {
    return std::string("type AudioClipBlobAsset\nversion 23\n---\naudio ") + source + " u8\nfile_format " + format +
           "\nvolume 1\nloop 0\n";
}

// The path lists live as long as the fixture and cook() does not clear them, so the tests read
// their counts after the first cook or expect them to stay at zero.
struct AudioCook {
    CookTempProject project;
    TestArena arena;
    CookLayout layout;
    CookPathList inputs = {}, outputs = {};
    AudioCook() {
        cook_layout_default(&layout);
        inputs.allocator = outputs.allocator = arena.get();
    }
    // The clip's own path is fixed, so messages that name the clip say door.qvt whichever audio
    // source the text asks for. Null means the clip was refused.
    const AudioClipBlobAsset* cook(const std::string& text, CookAudioDecodeFn* decoder = nullptr) {
        u32 size = 0;
        void* blob = cook_audio(&layout.assets, "assets/sfx/door.qvt", text.data(), (u32)text.size(), &size,
                                arena.get(), &audio_clip_blob_asset_type, decoder, &inputs, &outputs);
        if (blob) {
            // A clip carries its path text besides the fixed record, so the blob has to be larger
            // than the record alone.
            EXPECT_GT(size, (u32)sizeof(AudioClipBlobAsset));
        }
        return (const AudioClipBlobAsset*)blob;
    }
};

TEST(CookAudio, wav_source_copied_byte_for_byte_and_left_alone_when_unchanged) {
    AudioCook c;
    sox_wav("assets/sfx/door.wav", 16, 2, 22050);
    // The name has no extension: "/sfx/door" is found as assets/sfx/door.wav and its payload lands
    // at cooked/sfx/door.wav.
    const AudioClipBlobAsset* clip = c.cook(clip_text("/sfx/door", "AUDIO_FORMAT_WAV"));
    ASSERT_NE(clip, nullptr);
    EXPECT_STREQ(blob_string_text(&clip->audio.path), "/sfx/door");
    EXPECT_EQ(cook_test_read("cooked/sfx/door.wav"), cook_test_read("assets/sfx/door.wav"));
    ASSERT_EQ(c.inputs.count, 1u);
    EXPECT_STREQ(c.inputs.paths[0], "assets/sfx/door.wav");
    ASSERT_EQ(c.outputs.count, 1u);
    EXPECT_STREQ(c.outputs.paths[0], "cooked/sfx/door.wav");
    // One second after the epoch makes the payload look far older than its source. A cook that
    // compared times would write it again, and any rewrite would replace this time.
    ASSERT_EQ(os_set_file_time("cooked/sfx/door.wav", 1000000), 1u);
    ASSERT_NE(c.cook(clip_text("/sfx/door", "AUDIO_FORMAT_OGG")), nullptr) << "Ogg is stored as WAV";
    EXPECT_EQ(cook_test_mtime("cooked/sfx/door.wav"), 1000000u);
    // A name without its leading '/' is still below the asset folder, not beside it.
    sox_wav("assets_x/door.wav", 16, 2, 22050);
    // Joining "assets" and "_x/door" without a separator would give assets_x/door, which was just
    // made so that such a join would succeed.
    EXPECT_EQ(c.cook(clip_text("_x/door", "AUDIO_FORMAT_WAV")), nullptr) << "there is no assets/_x/door.wav";
    EXPECT_FALSE(os_file_exists("cooked_x"));
}

TEST(CookAudio, qoa_payload_written_on_every_cook) {
    AudioCook c;
    sox_wav("assets/sfx/door.wav", 16, 2, 22050);
    ASSERT_NE(c.cook(clip_text("/sfx/door", "AUDIO_FORMAT_QOA")), nullptr);
    std::string qoa = cook_test_read("cooked/sfx/door.qoa");
    u32 frames = 0, channels = 0, rate = 0;
    i16* back = audio_qoa_decode(qoa.data(), qoa.size(), c.arena.get(), &frames, &channels, &rate);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 22050u);
    // A quarter of 22050 is 5512.5; the integer division expects 5512 whole frames.
    EXPECT_EQ(frames, 22050u / 4);
    ASSERT_EQ(os_set_file_time("cooked/sfx/door.qoa", 1000000), 1u);
    ASSERT_NE(c.cook(clip_text("/sfx/door", "AUDIO_FORMAT_QOA")), nullptr);
    // Unlike the WAV copy, the QOA file loses its old time because it is written again. The next
    // check shows that encoding the same source twice gives the same bytes.
    EXPECT_NE(cook_test_mtime("cooked/sfx/door.qoa"), 1000000u);
    EXPECT_EQ(cook_test_read("cooked/sfx/door.qoa"), qoa);
}

TEST(CookAudio, refusals_each_one_line_and_nothing_written) {
    AudioCook c;
    sox_wav("assets/sfx/d8.wav", 8, 1, 8000);
    sox_wav("assets/sfx/d24.wav", 24, 1, 8000);
    // This source is valid. It is there for the NUL case below: a name cut at the NUL would find
    // it and cook it.
    sox_wav("assets/sfx/d16.wav", 16, 1, 8000);
    cook_test_write("assets/sfx/junk.wav", "RIFF nonsense");
    // The file is found, but no decoder is passed in this test, so the refusal concerns the
    // decoder and not a missing source.
    cook_test_write("assets/sfx/music.flac", "fLaC");
    struct Case {
        const char* source;
        const char* line;
    } cases[] = {
        {"/sfx/d8", "cook: assets/sfx/d8.wav is 8 bits per sample; only 16-bit PCM wav is supported"},
        {"/sfx/d24", "cook: assets/sfx/d24.wav is 24 bits per sample; only 16-bit PCM wav is supported"},
        {"/sfx/junk", "cook: invalid wav assets/sfx/junk.wav"},
        {"/sfx/music", "cook: assets/sfx/music.flac needs the cooker's decoder; this build only reads .wav"},
        {"/sfx/none", "cook: audio source not found for assets/sfx/door.qvt"},
        {"/../sfx/d8",
         "cook: audio source name '/../sfx/d8' in assets/sfx/door.qvt is not a path below the "
         "source roots"},
    };
    for (const Case& k : cases) {
        // A new capture for each case keeps the lines of earlier refusals out of the count.
        TestLogCapture log;
        EXPECT_EQ(c.cook(clip_text(k.source, "AUDIO_FORMAT_QOA")), nullptr) << k.source;
        u32 errors = 0;
        // Each comparison adds 0 or 1, so this counts the ERROR lines tagged "assets" and leaves
        // other lines out.
        for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR && l.tag == "assets";
        EXPECT_EQ(errors, 1u) << k.source;
        EXPECT_EQ(log.last(), k.line);
    }
    // A NUL inside the name: the runtime asks for the whole stored name, so nothing is cooked for
    // the part before it.
    for (const char* format : {"AUDIO_FORMAT_WAV", "AUDIO_FORMAT_QOA"}) {
        TestLogCapture log;
        // The length 12 is explicit because a constructor taking only the pointer would stop at
        // the NUL: two quotes, the eight characters of /sfx/d16, the NUL and the x.
        EXPECT_EQ(c.cook(clip_text(std::string("\"/sfx/d16\0x\"", 12), format)), nullptr) << format;
        EXPECT_EQ(log.lines.size(), 1u) << format;
    }
    // The lists were shared by all the cooks above, so zero here means that no refusal recorded an
    // output.
    EXPECT_EQ(c.outputs.count, 0u);
    EXPECT_FALSE(os_file_exists("cooked"));
    TestLogCapture quiet;
    EXPECT_EQ(c.cook("type AudioClipBlobAsset\nnot a clip"), nullptr);
}

u32 fake_decoder(const char*, const void*, u64, Allocator* a, CookPcm* out);

// A payload that cannot be written (a folder holds its name) refuses the clip with one line.
TEST(CookAudio, unwritable_payload_refuses_the_clip) {
    // The three cases take different routes to the write: a WAV copied, decoder output stored as
    // WAV, and a QOA encoding.
    AudioCook c;
    sox_wav("assets/sfx/door.wav", 16, 1, 8000);
    cook_test_write("assets/music/theme.mp3", "ID3");
    struct Case {
        const char* source;
        const char* format;
        const char* payload;
    } cases[] = {
        {"/sfx/door", "AUDIO_FORMAT_WAV", "cooked/sfx/door.wav"},
        {"/music/theme", "AUDIO_FORMAT_WAV", "cooked/music/theme.wav"},
        {"/sfx/door", "AUDIO_FORMAT_QOA", "cooked/sfx/door.qoa"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.payload);
        std::string parent = std::string(k.payload).substr(0, std::string(k.payload).rfind('/'));
        // These two folders may exist from an earlier round, so their results are ignored. Only
        // the folder standing at the payload's own path has to be created.
        os_directory_create("cooked");
        os_directory_create(parent.c_str());
        ASSERT_TRUE(os_directory_create(k.payload));
        TestLogCapture log;
        // The decoder lets the mp3 source get past decoding, so that the write is what fails.
        EXPECT_EQ(c.cook(clip_text(k.source, k.format), fake_decoder), nullptr);
        u32 errors = 0;
        for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR && l.tag == "assets";
        EXPECT_EQ(errors, 1u);
        EXPECT_EQ(log.last(), std::string("cook: failed to write ") + k.payload);
    }
    EXPECT_EQ(c.outputs.count, 0u);
}

// Ignores the source and returns a ramp of 100 mono frames at 8000 Hz, with samples taken from the
// cook's allocator. The largest value, 99 * 100 = 9900, fits an i16.
u32 fake_decoder(const char*, const void*, u64, Allocator* a, CookPcm* out) {
    i16* s = (i16*)a->alloc(a->user, 100 * 2, 16, 0);
    for (u32 i = 0; i < 100; i++) s[i] = (i16)(i * 100);
    *out = {s, 100, 1, 8000};
    return 1;
}

TEST(CookAudio, decoder_output_written_as_pcm16_wav_and_sources_under_cooked_used) {
    AudioCook c;
    // The source exists only in the output folder, so the cook has to look there after finding
    // nothing under assets.
    cook_test_write("cooked/music/theme.mp3", "ID3");
    ASSERT_NE(c.cook(clip_text("/music/theme", "AUDIO_FORMAT_WAV"), fake_decoder), nullptr);
    std::string wav = cook_test_read("cooked/music/theme.wav");
    AudioPcmDesc d = {};
    ASSERT_EQ(audio_wav_parse(wav.data(), wav.size(), &d), 1u);
    EXPECT_EQ(d.bits_per_sample, 16u);
    EXPECT_EQ(d.frames, 100u);
    // The last sample of the ramp shows that the whole run arrived, not just its start.
    EXPECT_EQ(audio_load_i16(d.samples, 99), 9900);
    EXPECT_STREQ(c.inputs.paths[0], "cooked/music/theme.mp3");
}

}  // namespace
