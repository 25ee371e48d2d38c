// text_split.cpp: the sentence splitter for streamed text.
#include "lib/data/text_split.h"

#include <string.h>

// Cuts growing text into chunks, one per call, with the caller's *position as the only state kept
// between calls. A call skips leading blanks and scans for a tag, an end mark or the length limit,
// remembering the latest comma or blank as a fallback cut.
static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

i32 text_next_sentence(u32* position, const char* text, u32 length, i32 final, u32 min_length, char* out,
                       u32 capacity) {
    if (capacity == 0) return 0;
    out[0] = 0;
    u32 pos = *position > length ? length : *position;
    *position = pos;
    u32 start = pos;
    while (start < length && is_blank(text[start])) start++;
    u32 end = length, candidate = start;
    bool found = false;
    // Marks that come before min_length are passed over: with 10, "Hi. How are you?" comes out
    // whole, since "Hi." is only 3 bytes.
    for (u32 j = start; j < length && !found; j++) {
        char c = text[j];
        if (c == '[' && j > start && j + 1 < length && is_letter(text[j + 1]) && j - start >= min_length) {
            end = j;  // the tag begins the next chunk
            found = true;
        } else if ((c == '.' || c == '!' || c == '?') && j + 1 - start >= min_length) {
            end = j + 1;
            found = true;
        } else {
            if (c == ',') candidate = j + 1;
            if (is_blank(c) && j > start) candidate = j;
            if (j + 1 - start >= QV_TEXT_CHUNK_MAX) {
                end = candidate > start ? candidate : j + 1;
                // A hard cut backs up to the start of a UTF-8 character, so neither piece holds half of it.
                while (end < length && end > start + 1 && ((u8)text[end] & 0xC0) == 0x80) end--;
                found = true;
            }
        }
    }
    // The position still stands before the skipped blanks, so the next call scans the same text
    // again with whatever has arrived since.
    if (!found && !final) return 0;
    u32 trimmed = end;
    while (trimmed > start && is_blank(text[trimmed - 1])) trimmed--;
    *position = end;
    u32 n = trimmed - start;
    if (n == 0) return 0;
    if (n > capacity - 1) n = capacity - 1;
    memcpy(out, text + start, n);
    out[n] = 0;
    return 1;
}
