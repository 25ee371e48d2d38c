// audio_qoa_voice.h: QOA sound played compressed. AudioQoaFile streams a QOA file from disk
// through two windows of eight frames, read asynchronously one request at a time, the next window
// asked for a quarter window ahead (the first after the last). AudioQoaVoiceDecoder is one
// voice's decoder: it keeps one decoded frame (up to 5120 samples per channel, four samples of
// the frame before it in front) and refills it as the voice's position moves, so no clip is ever
// decoded whole.
// Callers: the audio system's sources (open, poll, free) and voices (decoders, seek, samples).
// Threads: the audio system's thread; the reads run in the platform layer, and their completion
// is seen only by qoa_file_poll, so window memory is never touched while its read runs.
// Errors: the opening failures and a failed window read are one ERROR line each; a failed file
// gives no more frames; a voice without a decoder plays silence. A file that holds fewer frames
// than its header counts ends at its last whole frame, found from its size or by the read that
// comes back short; so does a stream in memory (qoa_samples_held).
// Never: frees a file's windows while a read into them is in flight (the read is completed or
// cancelled first); waits for the disk while a voice plays (a missing frame reads as silence
// and is asked for again).
#pragma once

#include "engine/audio/audio.h"
#include "lib/audio/audio_qoa.h"
#include "os/os_async_read.h"

#define AUDIO_QOA_WINDOW_FRAMES 8u
// A decoder's window: four leading frames, one decoded frame, spare.
#define AUDIO_QOA_DECODER_FRAMES 5128u

struct AudioQoaFileDesc {
    const char* path;
    u64 size;  // bytes; 0: ask the file system
};

struct AudioQoaFile {
    Allocator* allocator;  // the record, the path copy and the windows come from it
    char* path;
    u64 file_size;
    u32 first_frame_offset;  // the end of the file header
    u32 frame_size;          // bytes of every frame but the last: 8 + 2064 x channels
    u32 frame_count;         // the whole frames the file holds, at most the header's count
    u32 channels;
    u32 sample_rate;
    u32 samples;  // per channel: the header's, or those of the whole frames when the file ends before
    u8* windows;  // two windows, one after the other
    u32 window_bytes;
    u32 window_frames;
    u32 window_first[2];
    u32 window_count[2];  // 0: empty, also while a read into it runs
    u32 window_filled[2];  // bytes its last read put there: a frame is served only from these
    u32 current;          // the window that served the last frame
    OsReadRequest pending;
    u32 pending_frame;
    u32 pending_window;
    u32 pending_bytes;  // what that read asked for
    u64 bytes_read;
    u32 misses;
    u32 failed;  // a read failed or did not start: no more frames
};

struct AudioQoaVoiceDecoder {
    AudioQoaStream stream;  // over the source's bytes, or over one frame's bytes at a time for a file
    AudioQoaFile* file;
    u32 frame_missing;  // the last frame to decode was not in memory
    i16* window;        // AUDIO_QOA_DECODER_FRAMES x channels, right after the record
    u32 window_first;   // sample index (per channel) of the first decoded sample
    u32 window_count;
    u32 window_lead;  // 0 or 4: samples before window_first held in front (the frame before's end)
    u32 window_valid;
    u32 frames_decoded;
    u32 channels;
    AudioQoaVoiceDecoder* next_free;
};

// The samples per channel of a stream that counts `samples` which its first `end` bytes hold: all
// of them when its last frame is whole, else those of its whole frames (a frame cut short does not
// decode). Sources of bytes and of files end there rather than play the missing frames as silence.
u32 qoa_samples_held(u32 channels, u32 samples, u64 end);
// The file opened and its first window asked for; null after one ERROR line.
AudioQoaFile* audio_source_from_qoa_file(Allocator* allocator, const AudioQoaFileDesc* desc);
// The bytes of frame k in a window (out_size: its bytes; the last frame may be short), or null
// when no window holds it (a read is started for it).
const u8* qoa_file_frame(AudioQoaFile* file, u32 frame, u32* out_size);
// Takes the finished read, if any; the audio system's update calls it for every file source.
void qoa_file_poll(AudioQoaFile* file);
// Frees the record, the path and the windows, after completing or cancelling a read in flight.
void audio_qoa_file_free(AudioQoaFile* file);

// A decoder for a voice on `channels` channels, over the source's bytes or its file; null when the
// channel count is outside 1..8 (ERROR) or the bytes are not a QOA stream.
AudioQoaVoiceDecoder* qoa_voice_decoder_get(AudioSystem* system, const void* bytes, u32 size, u32 channels,
                                            AudioQoaFile* file);
void qoa_voice_decoder_put(AudioSystem* system, AudioQoaVoiceDecoder* decoder);
// Decodes from frame `frame` (of 5120 samples) on.
void qoa_voice_seek(AudioQoaVoiceDecoder* decoder, u32 channels, u32 frame);
// Sample i of channel c scaled to [-1, 1): i wraps when looping, else is clamped to the stream.
f32 qoa_voice_fetch(AudioQoaVoiceDecoder* decoder, u32 channels, u32 frames, i64 i, u32 c, u32 loop);
// The cubic (Catmull-Rom) sample at integer position i plus fraction f of channel c.
f32 qoa_voice_sample(AudioQoaVoiceDecoder* decoder, u32 channels, u32 frames, i64 i, f32 f, u32 c, u32 loop);
