// The transcription pipeline's decoding rules: the logit masks, token text and its filter, the
// commit of streaming passes, and the vocabulary check.
#include <math.h>
#include <string.h>

#include "lib/nn/nn_asr.h"
#include "lib/utf8.h"
#include "os/os_log.h"

// Tokens the model may never choose: non-speech marks, the start token and the task tokens.
static const u32 ASR_SUPPRESSED[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50257, 50258, 50358, 50359, 50360, 50361, 50362};
static_assert(sizeof(ASR_SUPPRESSED) / sizeof(ASR_SUPPRESSED[0]) == 89, "the suppressed list");

static const u32 ASR_TS = NN_ASR_TOKEN_TIMESTAMP;
// The first timestamp of a pass is at most 50 steps (one second) in.
static const u32 ASR_FIRST_TS_END = NN_ASR_TOKEN_TIMESTAMP + 51;

static void asr_mask_range(f32* logits, u32 n, u32 begin, u32 end) {
    if (end > n) end = n;
    for (u32 i = begin; i < end; i++) logits[i] = NN_ASR_MASKED;
}

static f32 asr_max(const f32* logits, u32 start, u32 end) {
    f32 m[4] = {NN_ASR_MASKED, NN_ASR_MASKED, NN_ASR_MASKED, NN_ASR_MASKED};
    u32 i = start;
    for (; i + 4 <= end; i += 4)
        for (u32 l = 0; l < 4; l++) m[l] = logits[i + l] > m[l] ? logits[i + l] : m[l];
    f32 best = m[0];
    for (u32 l = 1; l < 4; l++) best = m[l] > best ? m[l] : best;
    for (; i < end; i++) best = logits[i] > best ? logits[i] : best;
    return best;
}

f32 asr_logsumexp(const f32* logits, u32 start, u32 end) {
    if (start >= end) return NN_ASR_MASKED;
    f32 m = asr_max(logits, start, end);
    if (!(m > NN_ASR_MASKED)) return NN_ASR_MASKED;
    f64 sum = 0.0;
    for (u32 i = start; i < end; i++)
        if (logits[i] > NN_ASR_MASKED) sum += (f64)expf(logits[i] - m);
    return logf((f32)sum) + m;
}

u32 asr_argmax(const f32* logits, u32 n) {
    // A NaN never stays the best: one in front would compare below nothing and hide every number.
    u32 best = 0;
    for (u32 i = 1; i < n; i++)
        if (logits[i] > logits[best] || (logits[best] != logits[best] && logits[i] == logits[i])) best = i;
    return best;
}

void asr_filter_logits(f32* logits, u32 n, const i64* tokens, u32 k) {
    for (u32 id : ASR_SUPPRESSED)
        if (id < n) logits[id] = NN_ASR_MASKED;
    if (k == 0) {
        asr_mask_range(logits, n, NN_ASR_TOKEN_END, NN_ASR_TOKEN_END + 1);
        asr_mask_range(logits, n, NN_ASR_TOKEN_SPACE, NN_ASR_TOKEN_SPACE + 1);
    }
    // Timestamps come in pairs around a segment: after an opening one text (or end) follows,
    // after a closing one (two in a row) another segment's opening one or text.
    u32 last = k >= 1 && tokens[k - 1] >= ASR_TS;
    u32 penultimate = k < 2 || tokens[k - 2] >= ASR_TS;
    if (last && penultimate) asr_mask_range(logits, n, ASR_TS, n);
    if (last && !penultimate) asr_mask_range(logits, n, 0, NN_ASR_TOKEN_END);
    // Timestamps never go back; a segment's closing one may repeat its opening one.
    for (u32 i = k; i-- > 0;)
        if (tokens[i] >= ASR_TS) {
            u64 t = (u64)tokens[i];
            u64 end = last && !penultimate ? t : t + 1;
            asr_mask_range(logits, n, ASR_TS, end < n ? (u32)end : n);
            break;
        }
    if (k == 0) {
        asr_mask_range(logits, n, 0, ASR_TS);
        if (n > ASR_FIRST_TS_END) asr_mask_range(logits, n, ASR_FIRST_TS_END, n);
    }
    // When all timestamps together are likelier than the likeliest text token, a timestamp next.
    if (n > ASR_TS) {
        f32 all = asr_logsumexp(logits, 0, n);
        f32 stamps = asr_logsumexp(logits, ASR_TS, n);
        f32 text = asr_max(logits, 0, ASR_TS);
        if (text > NN_ASR_MASKED && stamps - all > text - all) asr_mask_range(logits, n, 0, ASR_TS);
    }
}

void asr_clear_pass(NnAsr* asr) {
    sb_clear(&asr->window_text);
    asr->depth = 0;
    asr->in_asterisks = 0;
    asr->last_space = 0;
    asr->token_count = 0;
    asr->token_ends[0] = 0;
}

void asr_append_token(NnAsr* asr, i64 token) {
    if (token < 0 || (u64)token >= asr->vocab_count) return;
    const u8* text = asr->vocab_text + asr->vocab_offsets[token];
    u32 len = asr->vocab_offsets[token + 1] - asr->vocab_offsets[token];
    for (u32 i = 0; i < len; i++) {
        u8 c = text[i];
        if (c >= 'A' && c <= 'Z') c = (u8)(c - 'A' + 'a');
        if (c == '(' || c == '[') {
            asr->depth++;
        } else if (c == ')' || c == ']') {
            if (asr->depth > 0) asr->depth--;
        } else if (c == '*') {
            asr->in_asterisks ^= 1;
        } else if (asr->depth == 0 && !asr->in_asterisks && !(c == ' ' && asr->last_space)) {
            asr->last_space = c == ' ';
            sb_append_char(&asr->window_text, (char)c);
        }
    }
}

// Whether text[0, end) ends on a whole character: no sequence begun before end claims bytes
// from end on.
static u32 asr_whole_before(const char* text, u32 end) {
    if (end == 0) return 1;
    u32 lead = utf8_prev(text, end);
    u8 b = (u8)text[lead];
    u32 n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
    return lead + n <= end;
}

void asr_commit(NnAsr* asr) {
    if (!asr->streaming) {
        asr->stable_count = asr->token_count;
    } else if (asr->sample_count < 48000) {
        asr->stable_count = 0;
    } else {
        u32 p = 0, limit = asr->prev_count < asr->token_count ? asr->prev_count : asr->token_count;
        while (p < limit && asr->tokens[p] == asr->prev_tokens[p]) p++;
        u32 stable = p > asr->stable_count ? p : asr->stable_count;
        asr->stable_count = stable < asr->token_count ? stable : asr->token_count;
    }
    memcpy(asr->prev_tokens, asr->tokens, asr->token_count * sizeof(i64));
    asr->prev_count = asr->token_count;
    const char* window = sb_cstr(&asr->window_text);
    u32 limit = asr->stable_count < asr->token_count ? asr->stable_count : asr->token_count;
    // A character split between tokens is committed whole: the tokens ending inside it wait for
    // the one that completes it (a one-shot pass commits everything it has).
    if (asr->streaming)
        while (limit > asr->committed_tokens && !asr_whole_before(window, asr->token_ends[limit])) limit--;
    while (asr->committed_tokens < limit) {
        u32 begin = asr->token_ends[asr->committed_tokens], end = asr->token_ends[asr->committed_tokens + 1];
        u64 len = sb_len(&asr->committed);
        if (end > begin && window[begin] == ' ' && len && sb_cstr(&asr->committed)[len - 1] == ' ') begin++;
        sb_append(&asr->committed, window + begin, end - begin);
        asr->committed_tokens++;
    }
    sb_clear(&asr->text);
    sb_append(&asr->text, sb_cstr(&asr->committed), (u32)sb_len(&asr->committed));
    if (asr->committed_tokens <= asr->token_count) {
        u32 from = asr->token_ends[asr->committed_tokens];
        sb_append(&asr->text, window + from, (u32)(sb_len(&asr->window_text) - from));
    }
    asr->text_committed = (u32)sb_len(&asr->committed);
    asr->shown_tokens = asr->token_count > asr->committed_tokens ? asr->token_count : asr->committed_tokens;
}

// The vocabulary is an asset from outside: its arrays are checked against its blob's size and
// every token's range against the text before any of it is read.
u32 asr_vocab_check(NnAsr* asr, const NnTokenVocabBlobAsset* vocab, u32 logits) {
    u64 size = vocab->header.asset_size;
    const char* error = nullptr;
    u32 count = 0, bytes = 0;
    const u32* offsets = (const u32*)blob_array_checked(vocab, size, &vocab->offsets, 4, "u32", &count, &error);
    if (error) {
        QV_LOG_ERROR("nn", "asr: vocab offsets refused: %", error);
        return 0;
    }
    const u8* data = (const u8*)blob_array_checked(vocab, size, &vocab->data, 1, "u8", &bytes, &error);
    if (error) {
        QV_LOG_ERROR("nn", "asr: vocab text refused: %", error);
        return 0;
    }
    if (count <= 1) {
        QV_LOG_ERROR("nn", "asr: vocab has no tokens");
        return 0;
    }
    asr->vocab_text = data;
    asr->vocab_offsets = offsets;
    asr->vocab_count = count - 1;
    asr->vocab_bytes = bytes;
    if (offsets[count - 1] != bytes) {
        QV_LOG_ERROR("nn", "asr: vocab offsets end at % but the table is % bytes", offsets[count - 1], bytes);
        return 0;
    }
    for (u32 t = 0; t + 1 < count; t++)
        if (offsets[t] > offsets[t + 1]) {
            QV_LOG_ERROR("nn", "asr: vocab token % runs from % back to %", t, offsets[t], offsets[t + 1]);
            return 0;
        }
    if (logits && count != (u64)logits + 1) {
        QV_LOG_ERROR("nn",
                     "asr: vocab has % tokens but the model emits % logits -- this is a vocab from a DIFFERENT model, "
                     "and decoding with it yields fluent nonsense rather than an error",
                     count - 1, logits);
        return 0;
    }
    return 1;
}
