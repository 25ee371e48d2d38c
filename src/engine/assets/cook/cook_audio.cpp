// cook_audio.cpp: audio clip texts to clip blobs with QOA or WAV payloads.
#include "engine/assets/cook/cook_audio.h"

#include "engine/assets/asset_audio_clip.h"
#include "lib/audio/audio.h"
#include "lib/audio/audio_qoa.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Turns a clip text into a blob and writes the sound it names as a payload file under the tree's
// output folder. cook_audio parses the text, checks the name, finds and reads the source, gets
// 16-bit samples from cook_decode_wav or the caller's decoder, then writes QOA or WAV.
// cook_decode_wav copies no samples; it hands on the pointer the parser gave. A failing step ends
// the cook with null.
u32 cook_decode_wav(const char* path, const void* bytes, u64 length, CookPcm* pcm) {
    AudioPcmDesc desc = {};
    if (!audio_wav_parse(bytes, length, &desc)) {
        QV_LOG_ERROR("assets", "cook: invalid wav %", path);
        return 0;
    }
    if (desc.bits_per_sample != 16) {
        QV_LOG_ERROR("assets", "cook: % is % bits per sample; only 16-bit PCM wav is supported", path,
                     desc.bits_per_sample);
        return 0;
    }
    *pcm = {(const i16*)desc.samples, desc.frames, desc.channels, desc.sample_rate};
    return 1;
}

// The blob size stays 0 on every failure and is set only once the payload is written. A null
// decoder is accepted as long as the source is a ".wav".
void* cook_audio(const CookRoots* tree, const char* text_path, const char* text, u32 text_length, u32* blob_size,
                 Allocator* allocator, const TypeDesc* clip_type, CookAudioDecodeFn* decoder, CookPathList* inputs,
                 CookPathList* outputs) {
    *blob_size = 0;
    u32 size = 0;
    AudioClipBlobAsset* clip =
        (AudioClipBlobAsset*)qvtext_cook_blob(String{text, text_length}, clip_type, &size, allocator);
    if (!clip) return nullptr;
    const char* name = blob_string_text(&clip->audio.path);
    // The name becomes the payload's path below out_dir: it must not climb out of it. The runtime
    // refuses a stored name holding a NUL, so the part before one must not be cooked either.
    if (!cook_source_name_ok(name) || cstr_len(name) != clip->audio.path.len) {
        QV_LOG_ERROR("assets", "cook: audio source name '%' in % is not a path below the source roots", name,
                     text_path);
        return nullptr;
    }
    // The output folder is searched last because payloads land there under the same name: searched
    // first, a second cook of "ui/click" could take its own "cooked/ui/click.wav" as the source.
    CookRootList search = cook_search_roots(tree, 0, allocator);
    char* source = cook_find_source(&search, name, COOK_KIND_AUDIO, allocator);
    if (!source) {
        QV_LOG_ERROR("assets", "cook: audio source not found for %", text_path);
        return nullptr;
    }
    // Listed before the read, so a source that cannot be read or decoded still counts as an input.
    cook_path_list_add(inputs, source);
    OsFileData file = os_read_file(source, allocator);
    if (!file.ok) {
        QV_LOG_ERROR("assets", "cook: failed to read %", source);
        return nullptr;
    }
    // Case is ignored because the search can return a file such as "Click.WAV".
    u32 is_wav = cstr_ends_with_nocase(source, ".wav") ? 1u : 0u;
    CookPcm pcm = {};
    if (is_wav) {
        if (!cook_decode_wav(source, file.data, file.size, &pcm)) return nullptr;
    } else if (!decoder) {
        QV_LOG_ERROR("assets", "cook: % needs the cooker's decoder; this build only reads .wav", source);
        return nullptr;
    } else if (!decoder(source, file.data, file.size, allocator, &pcm)) {
        return nullptr;
    }
    char* payload;
    if (clip->file_format == AUDIO_FORMAT_QOA) {
        u32 qoa_size = 0;
        u8* qoa = audio_qoa_encode(pcm.samples, pcm.frame_count, pcm.channels, pcm.sample_rate, allocator, &qoa_size);
        if (!qoa) {
            QV_LOG_ERROR("assets", "cook: qoa encode failed % (% frames, % channels, % Hz)", source, pcm.frame_count,
                         pcm.channels, pcm.sample_rate);
            return nullptr;
        }
        // The payload takes the clip's spelling, not the file's: "ui/click" found as
        // "assets/ui/Click.MP3" becomes "cooked/ui/click.qoa".
        payload = cook_join_name(tree->out_dir, name, ".qoa", allocator);
        cook_make_parent_dir(payload, allocator);
        if (!os_write_file(payload, qoa, qoa_size)) {
            QV_LOG_ERROR("assets", "cook: failed to write %", payload);
            return nullptr;
        }
    } else {
        // WAV, and Ogg too: nothing here encodes Ogg.
        payload = cook_join_name(tree->out_dir, name, ".wav", allocator);
        cook_make_parent_dir(payload, allocator);
        u32 written;
        if (is_wav) {
            // A wav source is passed through byte for byte; the decode above serves here only to
            // refuse files that are invalid or not 16-bit.
            written = cook_write_if_changed(payload, file.data, file.size, allocator);
        } else {
            AudioPcmDesc desc = {};
            audio_pcm16_desc(&desc, pcm.samples, pcm.frame_count, pcm.channels, pcm.sample_rate);
            AudioWavBytes wav = audio_wav_write(&desc, allocator);
            // The writer reports failure through a size of 0, so this has to be tested before the
            // bytes reach the file.
            if (wav.size == 0) {
                QV_LOG_ERROR("assets", "cook: wav write failed for %", source);
                return nullptr;
            }
            written = cook_write_if_changed(payload, wav.bytes, wav.size, allocator);
        }
        if (!written) {
            QV_LOG_ERROR("assets", "cook: failed to write %", payload);
            return nullptr;
        }
    }
    // Reached only after a successful write, so a failed cook adds no output.
    cook_path_list_add(outputs, payload);
    *blob_size = size;
    return clip;
}
