// The fragmented MP4 writer: box layout details, buffer growth, the large mdat header, and whole
// recordings made from a fixture's samples, read back by our reader and by ffprobe.
#include "engine/video/video_mp4_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/video/video_demux.h"
#include "engine/video/video_test_mp4.h"
#include "lib/byte_order.h"
#include "lib/memory.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// An allocator over an arena that notes every size realloc is asked for.
struct WriterCountingAlloc {
    TestArena arena;
    // This is the allocator to hand out, and its user pointer is the address of this object. The
    // object must stay where it was built and outlive every buffer that uses it, since a copy
    // would still point at the old one.
    Allocator a;
    std::vector<u64> sizes;
    static void* grow(void* user, void* old, u64 size, u32 zero) {
        WriterCountingAlloc* self = (WriterCountingAlloc*)user;
        // The size is noted before the call goes on to the arena, so a request counts even if the
        // arena turns it down. The arena gets its own user pointer back, not this object.
        self->sizes.push_back(size);
        return self->arena.get()->realloc(self->arena.get()->user, old, size, zero);
    }
    WriterCountingAlloc() {
        // The copy comes first and then realloc and user are replaced, so the other members of the
        // arena's allocator stay in force. In the other order the copy would undo both.
        a = *arena.get();
        a.realloc = grow;
        a.user = this;
    }
};

// Offsets of every box of a given type, walking containers the writer makes.
void writer_find(const u8* d, u64 from, u64 end, const char* type, std::vector<u64>* out) {
    static const char* containers[] = {"moov", "trak", "mdia", "minf", "stbl", "mvex", "moof", "traf", "edts", "dinf"};
    u64 pos = from;
    while (pos + 8 <= end) {
        u32 size = load_be32(d + pos);
        // A size below 8 would leave pos where it is or move it into the header. The break also
        // ends the walk at an mdat whose payload is not in the buffer, and at the large form with
        // size 1, so boxes are found only up to there.
        if (size < 8 || pos + size > end) break;
        if (!memcmp(d + pos + 4, type, 4)) out->push_back(pos);
        for (const char* c : containers)
            if (!memcmp(d + pos + 4, c, 4)) writer_find(d, pos + 8, pos + size, type, out);
        // These three hold fixed fields before their child boxes. An stsd has 8 bytes of header, 4
        // of version and flags and 4 of entry count, so its children start at 16; for avc1 it is
        // 86 and for mp4a 36.
        if (!memcmp(d + pos + 4, "stsd", 4)) writer_find(d, pos + 16, pos + size, type, out);
        if (!memcmp(d + pos + 4, "avc1", 4)) writer_find(d, pos + 86, pos + size, type, out);
        if (!memcmp(d + pos + 4, "mp4a", 4)) writer_find(d, pos + 36, pos + size, type, out);
        pos += size;
    }
}

// The results are offsets of the size field, in the order the boxes appear. Being offsets and not
// pointers, they stay right if the buffer moves when it grows.
std::vector<u64> writer_boxes(const Mp4Buffer& b, const char* type) {
    std::vector<u64> out;
    writer_find(b.data, 0, b.length, type, &out);
    return out;
}

// Only the leading bytes matter to these tests. The second one is the profile, 77 or 100, and
// decides whether the avcC gets its four extra bytes.
const u8 k_writer_sps_main[] = {0x67, 77, 0x40, 31, 0xAB};
const u8 k_writer_sps_high[] = {0x67, 100, 0x00, 40, 0xAB};
const u8 k_writer_pps[] = {0x68, 0xEE};
const u8 k_writer_asc[] = {0x13, 0x88};

// The audio fields are filled in even when audio is false, so the run without audio also shows
// that has_audio alone decides. The SPS size is fixed at 5, so sps must point at five bytes.
Mp4InitDesc writer_desc(bool audio, const u8* sps) {
    Mp4InitDesc d = {};
    d.width = 72;
    d.height = 40;
    d.video_timescale = 30000;
    d.sps = sps;
    d.sps_size = 5;
    d.pps = k_writer_pps;
    d.pps_size = 2;
    d.has_audio = audio;
    d.sample_rate = 22050;
    d.channels = 1;
    d.bitrate = 16000;
    d.asc = k_writer_asc;
    d.asc_size = 2;
    d.audio_priming = 1024;
    return d;
}

}  // namespace

TEST(VideoMp4Writer, init_segments_with_and_without_audio) {
    for (bool audio : {false, true}) {
        TestArena arena;
        Mp4Buffer b = {0, 0, nullptr, arena.get(), 0};
        Mp4InitDesc desc = writer_desc(audio, audio ? k_writer_sps_high : k_writer_sps_main);
        ASSERT_TRUE(mp4_write_init_segment(&b, &desc));
        EXPECT_EQ(load_be32(b.data), 32u);  // ftyp
        EXPECT_EQ(writer_boxes(b, "trak").size(), audio ? 2u : 1u);
        EXPECT_EQ(writer_boxes(b, "trex").size(), audio ? 2u : 1u);
        std::vector<u64> mvhd = writer_boxes(b, "mvhd");
        ASSERT_EQ(mvhd.size(), 1u);
        EXPECT_EQ(load_be32(b.data + mvhd[0]), 108u);
        // The last field of mvhd is the next free track id, one above the highest in use: 2 after
        // a single track and 3 after two.
        EXPECT_EQ(load_be32(b.data + mvhd[0] + 104), audio ? 3u : 2u);
        // avcC: profile 100 ends with FD F8 F8 00, profile 77 ends with the PPS.
        std::vector<u64> avcc = writer_boxes(b, "avcC");
        ASSERT_EQ(avcc.size(), 1u);
        u32 size = load_be32(b.data + avcc[0]);
        // Without the tail this is 8 bytes of header, 6 fixed, 2 + 5 for the SPS with its length,
        // 1 for the PPS count and 2 + 2 for the PPS, 26 in all. High profile adds 4 for 30.
        EXPECT_EQ(size, 8u + 6 + 2 + 5 + 1 + 2 + 2 + (audio ? 4 : 0));
        const u8* tail = b.data + avcc[0] + size - 4;
        if (audio) {
            EXPECT_EQ(memcmp(tail, "\xFD\xF8\xF8\x00", 4), 0);
            std::vector<u64> esds = writer_boxes(b, "esds"), mp4a = writer_boxes(b, "mp4a");
            ASSERT_EQ(esds.size(), 1u);
            EXPECT_EQ(load_be32(b.data + esds[0]), 51u);
            // The 36 bytes in front of the children plus the 51 of the esds make 87, so nothing
            // else may sit inside the entry.
            EXPECT_EQ(load_be32(b.data + mp4a[0]), 87u);
            std::vector<u64> elst = writer_boxes(b, "elst");
            ASSERT_EQ(elst.size(), 1u);
            // Offset 20 skips the header, version and flags, entry count and segment duration and
            // lands on the media time. It equals the priming, so a player starts behind the
            // encoder's lead-in samples.
            EXPECT_EQ(load_be32(b.data + elst[0] + 20), 1024u);
        } else {
            EXPECT_EQ(memcmp(tail, "\x00\x02\x68\xEE", 4), 0);
        }
        EXPECT_EQ(load_be32(b.data + writer_boxes(b, "colr")[0]), 19u);
        EXPECT_EQ(load_be32(b.data + writer_boxes(b, "hdlr")[0]), 45u);
    }
}

TEST(VideoMp4Writer, buffer_grows_by_doubling_from_8) {
    WriterCountingAlloc counting;
    Mp4Buffer b = {0, 0, nullptr, &counting.a, 0};
    mp4_put_u32(&b, 1);
    mp4_put_u32(&b, 2);
    mp4_put_u8(&b, 3);
    mp4_put_zeros(&b, 20);
    // The first four bytes ask for 8 and the next four fill them without a new request. The ninth
    // byte asks for 16, and 9 + 20 = 29 then needs 32. Exactly three requests show that a full
    // buffer does not grow early.
    EXPECT_EQ(counting.sizes, (std::vector<u64>{8, 16, 32}));
    EXPECT_EQ(b.length, 29u);
    // A buffer that cannot grow reports failure instead of writing.
    Mp4Buffer none = {0, 0, nullptr, nullptr, 0};
    Mp4InitDesc desc = writer_desc(false, k_writer_sps_main);
    EXPECT_FALSE(mp4_write_init_segment(&none, &desc));
    EXPECT_EQ(none.length, 0u);
}

TEST(VideoMp4Writer, fragment_headers_place_their_data_offsets) {
    struct Case {
        const char* name;
        std::vector<Mp4Sample> video, audio;
        bool null_audio;
        u32 mdat_header;
    };
    // The sample sizes are only numbers in the header and no payload is allocated. The last two
    // rows sit on either side of the limit: 0xFFFFFFF7 + 8 is 0xFFFFFFFF and still fits 32 bits,
    // while 0xFFFFFFF8 + 8 does not and needs the 16-byte header.
    const Case cases[] = {
        {"video and audio", {{100, 1000, 1}, {40, 1000, 0}}, {{7, 1024, 1}, {9, 1024, 1}, {8, 1024, 1}}, false, 8},
        {"null audio", {{100, 1000, 1}}, {}, true, 8},
        {"empty audio", {{100, 1000, 1}}, {}, false, 8},
        {"payload of 0xFFFFFFF8 bytes", {{0xFFFFFFF0u, 1000, 1}, {8, 1000, 0}}, {}, true, 16},
        {"payload of 0xFFFFFFF7 bytes", {{0xFFFFFFEFu, 1000, 1}, {8, 1000, 0}}, {}, true, 8},
    };
    for (const Case& c : cases) {
        TestArena arena;
        Mp4Buffer b = {0, 0, nullptr, arena.get(), 0};
        Mp4FragmentTrack v = {5000, c.video.data(), (u32)c.video.size()};
        Mp4FragmentTrack a = {2048, c.audio.data(), (u32)c.audio.size()};
        ASSERT_TRUE(mp4_write_fragment_header(&b, 7, &v, c.null_audio ? nullptr : &a)) << c.name;
        u32 moof = load_be32(b.data);
        // The writer stops right after the mdat header. The caller has to append the payload
        // itself, all video samples and then all audio samples, or the offsets checked below point
        // at the wrong bytes.
        ASSERT_EQ(b.length, moof + c.mdat_header) << c.name;
        std::vector<u64> trafs = writer_boxes(b, "traf"), truns = writer_boxes(b, "trun");
        u32 audio_count = (u32)c.audio.size();
        // A track with no samples is treated like a null one and gets no traf.
        ASSERT_EQ(trafs.size(), audio_count ? 2u : 1u) << c.name;
        // Each sample adds 12 bytes to the run: duration, size and flags, 4 each. The flags are
        // therefore 8 bytes into an entry, and the first entry starts 20 bytes into the trun.
        EXPECT_EQ(load_be32(b.data + trafs[0]), 64u + 12 * (u32)c.video.size()) << c.name;
        EXPECT_EQ(load_be32(b.data + truns[0] + 16), moof + c.mdat_header) << c.name;
        // The sums must be 64-bit, because payload + 16 in the large case is 0x100000008.
        u64 video_bytes = 0, payload = 0;
        for (const Mp4Sample& s : c.video) video_bytes += s.size;
        payload = video_bytes;
        for (const Mp4Sample& s : c.audio) payload += s.size;
        if (audio_count) {
            EXPECT_EQ(load_be32(b.data + truns[1] + 16), moof + c.mdat_header + video_bytes) << c.name;
        }
        EXPECT_EQ(load_be32(b.data + truns[0] + 20 + 8), QV_MP4_SAMPLE_FLAGS_SYNC) << c.name;
        const u8* mdat = b.data + moof;
        EXPECT_EQ(memcmp(mdat + 4, "mdat", 4), 0) << c.name;
        if (c.mdat_header == 16) {
            // A size of 1 says that the real size follows as 64 bits after the type. That size
            // counts the 16 header bytes too.
            EXPECT_EQ(load_be32(mdat), 1u) << c.name;
            EXPECT_EQ(load_be64(mdat + 8), payload + 16) << c.name;
        } else {
            EXPECT_EQ(load_be32(mdat), payload + 8) << c.name;
        }
    }
}

// A run's data_offset is a signed 32-bit count from the moof: audio behind more than 2 GiB of video
// is refused with nothing appended (its offset wrapped and pointed into the pictures).
TEST(VideoMp4Writer, audio_behind_more_than_2_gib_of_video_is_refused_not_wrapped) {
    struct Case {
        const char* name;
        std::vector<Mp4Sample> video;
        bool audio;
        bool ok;
    };
    // The audio offset is the headers plus all video bytes and may be at most 2147483647.
    // 0x70000000 leaves room for the headers, while 0x80000000 is over the limit before they are
    // added. Video alone passes at 3 GiB because its own offset covers just the headers.
    const Case cases[] = {
        {"1.75 GiB of video, then audio", {{0x70000000u, 1000, 1}}, true, true},
        {"3 GiB of video, then audio",
         {{0x40000000u, 1000, 1}, {0x40000000u, 1000, 0}, {0x40000000u, 1000, 0}},
         true,
         false},
        {"2 GiB of video exactly, then audio", {{0x80000000u, 1000, 1}}, true, false},
        {"3 GiB of video alone", {{0x40000000u, 1000, 1}, {0x40000000u, 1000, 0}, {0x40000000u, 1000, 0}}, false, true},
    };
    const std::vector<Mp4Sample> audio = {{7, 1024, 1}, {9, 1024, 1}};
    for (const Case& c : cases) {
        TestArena arena;
        Mp4Buffer b = {0, 0, nullptr, arena.get(), 0};
        Mp4FragmentTrack v = {0, c.video.data(), (u32)c.video.size()};
        Mp4FragmentTrack a = {0, audio.data(), (u32)audio.size()};
        EXPECT_EQ(mp4_write_fragment_header(&b, 1, &v, c.audio ? &a : nullptr), c.ok) << c.name;
        if (!c.ok) {
            // A refused fragment must leave the buffer as it was, so that a caller who writes out
            // b.length bytes does not emit half a header.
            EXPECT_EQ(b.length, 0u) << c.name;
            continue;
        }
        std::vector<u64> truns = writer_boxes(b, "trun");
        ASSERT_EQ(truns.size(), c.audio ? 2u : 1u) << c.name;
        if (c.audio) {
            u64 video_bytes = 0;
            for (const Mp4Sample& s : c.video) video_bytes += s.size;
            EXPECT_EQ(load_be32(b.data + truns[1] + 16), load_be32(b.data + truns[0] + 16) + video_bytes) << c.name;
        }
    }
}

TEST(VideoMp4Writer, a_recording_of_a_fixtures_samples_reads_back_here_and_in_ffprobe) {
    TestArena arena;
    std::vector<u8> src = vt_read_file(vt_fixture("ipp.mp4"));
    VideoDemux in;
    ASSERT_EQ(video_demux_buffer(src.data(), src.size(), arena.get(), &in), VIDEO_DEMUX_OK);
    ASSERT_GE(in.avcc_size, 11u);
    // The first SPS and PPS of the fixture's avcC.
    const u8* avcc = in.avcc;
    // The first SPS length follows six fixed bytes. Behind the SPS come one count byte and the PPS
    // length, hence the steps of 1 and 3. Both pointers lead into the demuxer's avcC, which has to
    // stay alive until the init segment is written.
    u32 sps_size = load_be16(avcc + 6);
    const u8* sps = avcc + 8;
    u32 pps_size = load_be16(sps + sps_size + 1);
    const u8* pps = sps + sps_size + 3;

    Mp4InitDesc desc = {};
    desc.width = in.width;
    desc.height = in.height;
    desc.video_timescale = 30000;
    desc.sps = sps;
    desc.sps_size = sps_size;
    desc.pps = pps;
    desc.pps_size = pps_size;
    desc.has_audio = 1;
    desc.sample_rate = in.sample_rate;
    desc.channels = in.channels;
    desc.bitrate = 16000;
    desc.asc = in.asc;
    desc.asc_size = (u32)in.asc_size;
    desc.audio_priming = 1024;
    Mp4Buffer b = {0, 0, nullptr, arena.get(), 0};
    ASSERT_TRUE(mp4_write_init_segment(&b, &desc));
    // The bytes are copied out because b is emptied and used again for each fragment.
    std::vector<u8> file(b.data, b.data + b.length);

    // One fragment per GOP, with the audio samples whose time falls in it.
    const VideoDemuxSamples& vs = in.video_samples;
    const VideoDemuxSamples& as = in.audio_samples;
    u32 audio_next = 0, fragments = 0;
    for (u32 first = 0; first < vs.count;) {
        u32 end = first + 1;
        while (end < vs.count && !vs.samples[end].sync) end++;
        std::vector<Mp4Sample> video, audio;
        for (u32 i = first; i < end; i++) video.push_back({vs.samples[i].size, 1000, vs.samples[i].sync});
        u32 audio_first = audio_next;
        // The end of the group in audio samples: at 1000 ticks a frame and 30000 a second, frame
        // 30 is one second and gives sample_rate. The last group has no upper bound, so audio that
        // outlasts the pictures still gets written.
        u64 until = end == vs.count ? ~0ull : (u64)end * 1000 * in.sample_rate / 30000;
        while (audio_next < as.count && (u64)audio_next * 1024 < until)
            audio.push_back({as.samples[audio_next++].size, 1024, 1});
        // Start times count from the beginning of the recording, not of the fragment. If they
        // restarted at 0, the decode times checked after reading back would jump back at each
        // group.
        Mp4FragmentTrack v = {(u64)first * 1000, video.data(), (u32)video.size()};
        Mp4FragmentTrack a = {(u64)audio_first * 1024, audio.data(), (u32)audio.size()};
        b.length = 0;
        ASSERT_TRUE(mp4_write_fragment_header(&b, ++fragments, &v, &a));
        file.insert(file.end(), b.data, b.data + b.length);
        // Pictures first, then audio, the order the header's data offsets were worked out for.
        for (u32 i = first; i < end; i++)
            file.insert(file.end(), src.begin() + vs.samples[i].offset,
                        src.begin() + vs.samples[i].offset + vs.samples[i].size);
        for (u32 i = audio_first; i < audio_next; i++)
            file.insert(file.end(), src.begin() + as.samples[i].offset,
                        src.begin() + as.samples[i].offset + as.samples[i].size);
        first = end;
    }
    // With a single fragment the test would say nothing about times and offsets carrying over from
    // one fragment to the next.
    ASSERT_GE(fragments, 2u);

    VideoDemux out;
    ASSERT_EQ(video_demux_buffer(file.data(), file.size(), arena.get(), &out), VIDEO_DEMUX_OK);
    ASSERT_EQ(out.video_samples.count, vs.count);
    ASSERT_EQ(out.audio_samples.count, as.count);
    EXPECT_EQ(out.video_duration, (i64)vs.count * 1000);
    EXPECT_EQ(out.audio_duration, (u64)as.count * 1024);
    EXPECT_EQ(out.audio_media_start, 1024);
    for (u32 i = 0; i < vs.count; i++) {
        const VideoDemuxSample& s = out.video_samples.samples[i];
        EXPECT_EQ(s.size, vs.samples[i].size);
        EXPECT_EQ(s.sync, vs.samples[i].sync);
        // The index runs over the whole file, so steps of 1000 must also hold across fragment
        // borders.
        EXPECT_EQ(s.dts, (i64)i * 1000);
        EXPECT_EQ(memcmp(file.data() + s.offset, src.data() + vs.samples[i].offset, s.size), 0) << i;
    }
    for (u32 i = 0; i < as.count; i++)
        EXPECT_EQ(memcmp(file.data() + out.audio_samples.samples[i].offset, src.data() + as.samples[i].offset,
                         as.samples[i].size),
                  0)
            << i;

    // The same file cut in the middle of its last video sample: every whole sample before it stays.
    std::vector<u8> cut(file.begin(), file.begin() + (long)(out.video_samples.samples[vs.count - 1].offset + 3));
    TestLogCapture log;
    VideoDemux part;
    ASSERT_EQ(video_demux_buffer(cut.data(), cut.size(), arena.get(), &part), VIDEO_DEMUX_OK);
    EXPECT_EQ(part.video_samples.count, vs.count - 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);

    // The skip comes after all checks with our own reader, so those have run even where ffprobe is
    // missing.
    if (!vt_have_ffprobe()) GTEST_SKIP() << "ffprobe (package ffmpeg) is not installed";
    TestTempDir folder("qv_video_writer");
    ASSERT_FALSE(folder.path.empty());
    std::string path = folder / "recording.mp4";
    ASSERT_TRUE(vt_write_file(path, file));
    std::map<std::string, std::string> probe = vt_probe(path);
    ASSERT_EQ(probe["exit"], "0");
    EXPECT_EQ(probe["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(probe["streams.stream.1.codec_name"], "aac");
    u32 video_seen = 0, audio_seen = 0;
    // The packet keys are numbered without gaps, so the first missing one ends the loop. Packets
    // of both streams share the numbering, which is why each stream keeps its own counter for the
    // expected time.
    for (u32 p = 0; probe.count("packets.packet." + std::to_string(p) + ".stream_index"); p++) {
        std::string key = "packets.packet." + std::to_string(p) + ".";
        if (probe[key + "stream_index"] == "0") {
            EXPECT_EQ(probe[key + "duration"], "1000") << p;
            EXPECT_EQ(probe[key + "dts"], std::to_string(video_seen * 1000)) << p;
            EXPECT_EQ(probe[key + "flags"][0] == 'K', vs.samples[video_seen].sync != 0) << p;
            video_seen++;
        } else {
            EXPECT_EQ(probe[key + "duration"], "1024") << p;
            audio_seen++;
        }
    }
    EXPECT_EQ(video_seen, vs.count);
    EXPECT_EQ(audio_seen, as.count);
}
