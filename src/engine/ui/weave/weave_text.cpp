// weave_text.cpp: text elements, the measured-word cache that outlives layouts, content hashes of
// texts with their font settings, and the prefix and suffix fits behind ellipsis truncation.
#include <math.h>
#include <stddef.h>
#include <string.h>

#include "engine/ui/weave/internal/weave_internal.h"
#include "engine/ui/weave/weave.h"
#include "lib/utf8.h"

static const char WEAVE_TEXT_NO_MEASURE[] =
    "Weave's internal MeasureText function is null. You may have forgotten to call Weave_SetMeasureTextFunction(), or "
    "passed a NULL function pointer by mistake.";
static const char WEAVE_TEXT_CACHE_ENTRIES[] =
    "Weave ran out of capacity while attempting to measure text elements. Try using Weave_SetMaxElementCount() with a "
    "higher value.";
static const char WEAVE_TEXT_CACHE_WORDS[] =
    "Weave has run out of space in it's internal text measurement cache. Try using "
    "Weave_SetMaxMeasureTextCacheWordCount() (default 16384, with 1 unit storing 1 measured word).";

// ---- Hashes ----

static inline u64 weave_rotl(u64 v, int s) {
    return (v << s) | (v >> (64 - s));
}

u64 Weave__HashData(const u8* data, u64 length) {
    u64 lane[2][4];
    for (int l = 0; l < 2; l++) {
        lane[l][0] = 0x3c6ef372fe94f82bull;
        lane[l][1] = 0x6a09e667f3bcc908ull;
        lane[l][2] = 0xa54ff53a5f1d36f1ull;
        lane[l][3] = 0xbb67ae8584caa73bull;
    }
    for (u64 at = 0; at < length; at += 16) {
        u8 block[16] = {};
        u64 take = length - at < 16 ? length - at : 16;
        memcpy(block, data + at, take);
        for (int l = 0; l < 2; l++) {
            u64 m = 0;
            for (int b = 7; b >= 0; b--) m = (m << 8) | block[l * 8 + b];
            u64* w = lane[l];
            w[0] = w[0] + w[2];
            w[2] = weave_rotl(w[2], 17) ^ w[0];
            u64 t = (m ^ w[1]) + w[3];
            w[1] = w[0] + t;
            w[3] = w[2] + (weave_rotl(w[3], 17) ^ t);
        }
    }
    u64 result = 0;
    for (int l = 0; l < 2; l++) {
        u64* w = lane[l];
        u64 a = (weave_rotl(w[2], 17) ^ (w[0] + w[2])) + (weave_rotl(w[3], 17) ^ (w[1] + w[3]));
        result ^= a + (w[0] + w[2]) + (w[1] + w[3]);
    }
    return result;
}

static inline u32 weave_mix(u32 h, u32 value) {
    h = (h + value) * 1025u;
    return h ^ (h >> 6);
}

// Inlined into the cache lookup, which every declared text makes.
__attribute__((always_inline)) static inline u32 weave_content_hash(Weave_String* text,
                                                                    Weave_TextElementConfig* config) {
    u32 h;
    if (text->isStaticallyAllocated) {
        h = (u32)(uintptr_t)text->chars * 1025u;
        h ^= h >> 6;
        h += (u32)text->length;
        h *= 1025u;
        h ^= h >> 6;
    } else {
        h = (u32)(Weave__HashData((const u8*)text->chars, (u64)(text->length > 0 ? text->length : 0)) % 4294967295ull);
    }
    u32 bits;
    h = weave_mix(h, config->fontId);
    memcpy(&bits, &config->fontSize, 4);
    h = weave_mix(h, bits);
    memcpy(&bits, &config->letterSpacing, 4);
    h = weave_mix(h, bits);
    memcpy(&bits, &config->lineHeight, 4);
    h = weave_mix(h, bits);
    h = weave_mix(h, config->padding);
    // An outline widens the measured text as the padding does (the UI's measure adds both on every
    // side), so an outlined text gets an entry of its own; without one the hash is unchanged.
    if (config->outlineWidth) h = weave_mix(h, config->outlineWidth);
    h *= 9u;
    h ^= h >> 11;
    return h * 32769u + 1u;
}

u32 Weave__HashStringContentsWithConfig(Weave_String* text, Weave_TextElementConfig* config) {
    return weave_content_hash(text, config);
}

// ---- Measured words ----

static Weave__MeasuredWord* Weave__AddMeasuredWord(Weave__MeasuredWord word, Weave__MeasuredWord* previousWord) {
    Weave_Context* c = ctx();
    word.next = -1;
    if (c->measuredWordsFreeList.length > 0) {
        i32 index = c->measuredWordsFreeList.internalArray[--c->measuredWordsFreeList.length];
        Weave__Array_Set(&c->measuredWords, index, word);
        previousWord->next = index;
        return Weave__Array_Get(&c->measuredWords, index);
    }
    previousWord->next = c->measuredWords.length;
    return Weave__Array_Add(&c->measuredWords, word);
}

void Weave_ResetMeasureTextCache(void) {
    Weave_Context* c = ctx();
    if (!c) return;
    if (c->measureInProgress) {
        c->measureCacheResetPending = true;
        return;
    }
    c->measureCacheResetPending = false;
    c->measureTextHashMapInternalFreeList.length = 0;
    c->measuredWords.length = 0;
    c->measuredWordsFreeList.length = 0;
    c->wrappedLineStore.length = 0;
    c->wrappedLineStoreFreeList.length = 0;
    for (i32 i = 0; i < c->measureTextHashMap.capacity; i++) c->measureTextHashMap.internalArray[i] = 0;
    c->measureTextHashMapInternal.length = c->measureTextHashMapInternal.capacity > 0 ? 1 : 0;
}

static void weave_text_cache_full(const char* text, Weave_ErrorType type) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxTextMeasureCacheExceeded) return;
    c->booleanWarnings.maxTextMeasureCacheExceeded = true;
    Weave__ReportError(type, text);
}

// Returns a chain of records (words or kept lines) to its store's free list.
static void weave_free_chain(Weave__Array<Weave__MeasuredWord>* store, Weave__Array<i32>* freeList, i32 first) {
    for (i32 at = first; at != -1;) {
        if (freeList->length >= freeList->capacity) break;
        Weave__Array_Add(freeList, at);
        at = Weave__Array_Get(store, at)->next;
    }
}

static void weave_evict(Weave_Context* c, Weave__MeasureTextCacheItem* entry, i32 index) {
    weave_free_chain(&c->measuredWords, &c->measuredWordsFreeList, entry->measuredWordsStartIndex);
    weave_free_chain(&c->wrappedLineStore, &c->wrappedLineStoreFreeList, entry->wrappedLinesStartIndex);
    *entry = Weave__MeasureTextCacheItem{};
    entry->measuredWordsStartIndex = -1;
    entry->wrappedLinesStartIndex = -1;
    if (c->measureTextHashMapInternalFreeList.length < c->measureTextHashMapInternalFreeList.capacity)
        Weave__Array_Add(&c->measureTextHashMapInternalFreeList, index);
}

// Cuts a text into measured words; false when the word store filled up.
static bool weave_measure_words(Weave_Context* c, Weave__MeasureTextCacheItem* entry, Weave_String* text,
                                Weave_TextElementConfig* config) {
    const char* chars = text->chars;
    i32 length = text->length;
    f32 spaceWidth = Weave__Measure(" ", 0, 1, config).width;
    entry->spaceWidth = spaceWidth;
    i32 start = 0;
    f32 lineWidth = 0, maxLineWidth = 0, maxAbove = 0, maxBaseline = 0;
    u32 previous = 0;
    Weave__MeasuredWord head = {0, 0, 0, -1};
    Weave__MeasuredWord* last = &head;
    auto measure = [&](i32 a, i32 b) {
        Weave_Dimensions d = Weave__Measure(chars, a, b, config);
        // A word fits a line as wide as its measure less the spacing after its last glyph, the
        // width a line of it is wrapped and reported at.
        f32 fitted = d.width - config->letterSpacing;
        if (fitted > entry->minWidth) entry->minWidth = fitted;
        if (d.baseline > maxBaseline) maxBaseline = d.baseline;
        if (d.height - d.baseline > maxAbove) maxAbove = d.height - d.baseline;
        return d.width;
    };
    // Words freed by evicted entries are taken before the store grows, so it is full only when it
    // has grown to its end and none are free.
    bool full = false;
    auto add = [&](i32 s, i32 len, f32 width) {
        if (c->measuredWordsFreeList.length == 0 && c->measuredWords.length >= c->measuredWords.capacity - 1) {
            full = true;
            return;
        }
        last = Weave__AddMeasuredWord(Weave__MeasuredWord{s, len, width, -1}, last);
    };
    for (i32 i = 0; i < length; i++) {
        if (full) break;
        u8 byte = (u8)chars[i];
        if (!utf8_is_continuation(byte)) {
            u32 cp = byte;
            if (byte >= 0x80) {
                i32 decoded;
                utf8_decode(chars, (u32)length, (u32)i, &decoded);
                cp = decoded < 0 ? 0xFFFD : (u32)decoded;
            }
            if (i > start && text_line_break_allowed(previous, cp)) {
                f32 width = measure(start, i);
                add(start, i - start, width);
                lineWidth += width;
                start = i;
            }
            previous = cp;
        }
        if (byte == ' ' || byte == '\n') {
            f32 width = measure(start, i);
            if (byte == ' ') {
                add(start, i - start + 1, width + spaceWidth);
                lineWidth += width + spaceWidth;
            } else {
                if (i - start > 0) add(start, i - start, width);
                add(i + 1, 0, 0);
                entry->containsNewlines = true;
                if (width + lineWidth > maxLineWidth) maxLineWidth = width + lineWidth;
                lineWidth = 0;
            }
            start = i + 1;
        }
    }
    if (start < length && !full) {
        f32 width = measure(start, length);
        add(start, length - start, width);
        lineWidth += width;
    }
    // The words of a text cut short go back with its entry.
    entry->measuredWordsStartIndex = head.next;
    if (full) return false;
    f32 width = (maxLineWidth > lineWidth ? maxLineWidth : lineWidth) - config->letterSpacing;
    entry->unwrappedDimensions = {width < 0 ? 0 : width, maxAbove + maxBaseline, maxBaseline};
    return true;
}

// A text the cache does not hold: a new entry with its words measured, linked after `previous` in
// its bucket (first when 0). Kept out of the lookup, which every declared text makes and which
// mostly finds its entry: the lookup then saves and restores only the few registers it uses.
__attribute__((noinline)) static Weave__MeasureTextCacheItem* weave_measure_new(Weave_Context* c, Weave_String* text,
                                                                                Weave_TextElementConfig* config, u32 id,
                                                                                i32 bucket, i32 previous) {
    Weave__MeasureTextCacheItem* fallback = Weave__DefaultRecord<Weave__MeasureTextCacheItem>();
    i32 newIndex;
    Weave__MeasureTextCacheItem fresh = {};
    fresh.measuredWordsStartIndex = -1;
    fresh.wrappedLinesStartIndex = -1;
    fresh.widestCharacter = -1;
    fresh.id = id;
    fresh.generation = c->generation;
    if (text->isStaticallyAllocated) {
        fresh.keyChars = text->chars;
        fresh.keyLength = (u32)text->length;
        memcpy(fresh.keySizes, &config->fontSize, sizeof fresh.keySizes);
        fresh.keyFontId = config->fontId;
        fresh.keyPadding = config->padding;
        fresh.keyOutlineWidth = config->outlineWidth;
        fresh.keyed = 1;
    }
    if (c->measureTextHashMapInternalFreeList.length > 0) {
        newIndex = c->measureTextHashMapInternalFreeList.internalArray[--c->measureTextHashMapInternalFreeList.length];
        Weave__Array_Set(&c->measureTextHashMapInternal, newIndex, fresh);
    } else if (c->measureTextHashMapInternal.length >= c->measureTextHashMapInternal.capacity - 1) {
        weave_text_cache_full(WEAVE_TEXT_CACHE_ENTRIES, WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED);
        return fallback;
    } else {
        Weave__Array_Add(&c->measureTextHashMapInternal, fresh);
        newIndex = c->measureTextHashMapInternal.length - 1;
    }
    Weave__MeasureTextCacheItem* entry = Weave__Array_Get(&c->measureTextHashMapInternal, newIndex);

    bool wasMeasuring = c->measureInProgress;
    c->measureInProgress = true;
    bool complete = weave_measure_words(c, entry, text, config);
    c->measureInProgress = wasMeasuring;
    if (!complete) {
        weave_evict(c, entry, newIndex);
        weave_text_cache_full(WEAVE_TEXT_CACHE_WORDS, WEAVE_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED);
        return fallback;
    }
    if (previous)
        Weave__Array_Get(&c->measureTextHashMapInternal, previous)->nextIndex = newIndex;
    else
        c->measureTextHashMap.internalArray[bucket] = newIndex;
    return entry;
}

// The lookup past the first entry of the text's bucket: the rest of the chain, evicting the
// entries two layouts old that it passes, and a new entry when the text is not there.
__attribute__((noinline)) static Weave__MeasureTextCacheItem* weave_measure_chain(Weave_Context* c, Weave_String* text,
                                                                                  Weave_TextElementConfig* config,
                                                                                  u32 id, i32 bucket) {
    Weave__MeasureTextCacheItem* fallback = Weave__DefaultRecord<Weave__MeasureTextCacheItem>();
    i32 index = c->measureTextHashMap.internalArray[bucket];
    i32 previous = 0;
    while (index != 0) {
        Weave__MeasureTextCacheItem* entry = Weave__Array_Get(&c->measureTextHashMapInternal, index);
        if (entry == fallback) break;
        if (entry->id == id) {
            entry->generation = c->generation;
            return entry;
        }
        if (c->generation - entry->generation <= 2) {
            previous = index;
            index = entry->nextIndex;
            continue;
        }
        i32 next = entry->nextIndex;
        weave_evict(c, entry, index);
        if (previous)
            Weave__Array_Get(&c->measureTextHashMapInternal, previous)->nextIndex = next;
        else
            c->measureTextHashMap.internalArray[bucket] = next;
        index = next;
    }

    return weave_measure_new(c, text, config, id, bucket, previous);
}

// Inlined into the text declaration, which every declared text makes: a text whose entry heads
// its bucket, the common case, is found without a call.
__attribute__((always_inline)) static inline Weave__MeasureTextCacheItem* weave_measure_cached(
    Weave_Context* c, Weave_String* text, Weave_TextElementConfig* config) {
    Weave__MeasureTextCacheItem* fallback = Weave__DefaultRecord<Weave__MeasureTextCacheItem>();
    if (!Weave__MeasureText) {
        if (!c->booleanWarnings.textMeasurementFunctionNotSet) {
            c->booleanWarnings.textMeasurementFunctionNotSet = true;
            Weave__ReportError(WEAVE_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED, WEAVE_TEXT_NO_MEASURE);
        }
        return fallback;
    }
    if (c->measureCacheResetPending && !c->measureInProgress) Weave_ResetMeasureTextCache();
    u32 id = weave_content_hash(text, config);
    i32 buckets = c->measureTextBuckets;
    if (buckets < 1) return fallback;
    i32 bucket = (i32)(id % (u32)buckets);
    i32 index = c->measureTextHashMap.internalArray[bucket];
    Weave__Array<Weave__MeasureTextCacheItem>* entries = &c->measureTextHashMapInternal;
    if (index > 0 && index < entries->length) [[likely]] {
        Weave__MeasureTextCacheItem* entry = &entries->internalArray[index];
        if (entry->id == id) [[likely]] {
            entry->generation = c->generation;
            return entry;
        }
    }
    return weave_measure_chain(c, text, config, id, bucket);
}

static_assert(offsetof(Weave_TextElementConfig, letterSpacing) == offsetof(Weave_TextElementConfig, fontSize) + 4 &&
                  offsetof(Weave_TextElementConfig, lineHeight) == offsetof(Weave_TextElementConfig, fontSize) + 8,
              "the sizes an entry's key holds lie side by side");

// A text of statically allocated characters declared again: the entry `hint` names (its id-map
// item's, from the last declaration) when that entry's key is what this text and configuration
// give the content hash, and the entry heads its bucket. The hash would then be the entry's id
// (ids are unique among the entries), and the lookup would find the entry first, as here: found
// without hashing. Null when any of that fails; the lookup then runs.
__attribute__((always_inline)) static inline Weave__MeasureTextCacheItem* weave_measure_remembered(
    Weave_Context* c, i32 hint, const Weave_String* text, const Weave_TextElementConfig* config) {
    if (!text->isStaticallyAllocated || !Weave__MeasureText) return nullptr;
    if (c->measureCacheResetPending && !c->measureInProgress) return nullptr;
    Weave__Array<Weave__MeasureTextCacheItem>* entries = &c->measureTextHashMapInternal;
    if (hint <= 0 || hint >= entries->length) return nullptr;
    Weave__MeasureTextCacheItem* entry = &entries->internalArray[hint];
    if (!entry->keyed || entry->keyChars != text->chars || entry->keyLength != (u32)text->length ||
        entry->keyFontId != config->fontId || entry->keyPadding != config->padding ||
        entry->keyOutlineWidth != config->outlineWidth ||
        memcmp(entry->keySizes, &config->fontSize, sizeof entry->keySizes) != 0)
        return nullptr;
    i32 buckets = c->measureTextBuckets;
    if (buckets < 1 || c->measureTextHashMap.internalArray[entry->id % (u32)buckets] != hint) return nullptr;
    entry->generation = c->generation;
    return entry;
}

Weave__MeasureTextCacheItem* Weave__MeasureTextCached(Weave_String* text, Weave_TextElementConfig* config) {
    return weave_measure_cached(ctx(), text, config);
}

void Weave__KeepWrappedLines(Weave__MeasureTextCacheItem* entry, const Weave__WrappedTextLine* lines, i32 count,
                             const char* chars, f32 width, i32 mode) {
    Weave_Context* c = ctx();
    Weave__Array<Weave__MeasuredWord>* store = &c->wrappedLineStore;
    Weave__Array<i32>* freeList = &c->wrappedLineStoreFreeList;
    if (entry->wrappedLinesStartIndex != -1 && ++entry->wrappedMisses < 2) return;
    weave_free_chain(store, freeList, entry->wrappedLinesStartIndex);
    entry->wrappedLinesStartIndex = -1;
    if (count <= 0 || freeList->length + (store->capacity - store->length) < count) return;
    i32 first = -1;
    Weave__MeasuredWord* last = nullptr;
    for (i32 i = 0; i < count; i++) {
        i32 at = freeList->length > 0 ? freeList->internalArray[--freeList->length] : store->length++;
        Weave__MeasuredWord* kept = &store->internalArray[at];
        *kept = {(i32)(lines[i].line.chars - chars), lines[i].line.length, lines[i].dimensions.width, -1};
        if (last)
            last->next = at;
        else
            first = at;
        last = kept;
    }
    entry->wrappedLinesStartIndex = first;
    entry->wrappedWidth = width;
    entry->wrappedMode = mode;
    entry->wrappedMisses = 0;
}

// ---- Text elements ----

Weave_TextElementConfig* Weave__StoreTextElementConfig(Weave_TextElementConfig config) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return Weave__DefaultRecord<Weave_TextElementConfig>();
    Weave_TextElementConfig* slot = Weave__Array_Push(&c->textElementConfigs);
    if (!slot) return Weave__DefaultRecord<Weave_TextElementConfig>();
    // Copied whole, in the wide pieces a caller writes the argument with: copied field by field,
    // the loads straddle those stores and each waits for them to land.
    memcpy(slot, &config, sizeof config);
    // A spacing or line height that is not a finite number is none: added into the widths and
    // heights it would turn the text's parents and the siblings after it NaN.
    if (!(fabsf(config.letterSpacing) <= WEAVE_MAX_FLOAT)) slot->letterSpacing = 0;
    if (!(fabsf(config.lineHeight) <= WEAVE_MAX_FLOAT)) slot->lineHeight = 0;
    return slot;
}

i32 Weave__Utf8SequenceLength(Weave_String text, i32 index) {
    i32 n = 1;
    while (index + n < text.length && utf8_is_continuation((u8)text.chars[index + n])) n++;
    return n;
}

f32 Weave__MeasureWidestCharacter(Weave__MeasureTextCacheItem* entry, Weave_String* text,
                                  Weave_TextElementConfig* config) {
    if (entry->widestCharacter >= 0) return entry->widestCharacter;
    Weave_Context* c = ctx();
    if (!Weave__MeasureText) return 0;
    bool wasMeasuring = c->measureInProgress;
    c->measureInProgress = true;
    f32 widest = 0;
    for (i32 i = 0; i < text->length;) {
        i32 n = Weave__Utf8SequenceLength(*text, i);
        if (text->chars[i] != ' ' && text->chars[i] != '\n') {
            f32 w = Weave__Measure(text->chars, i, i + n, config).width - config->letterSpacing;
            if (w > widest) widest = w;
        }
        i += n;
    }
    c->measureInProgress = wasMeasuring;
    if (entry != Weave__DefaultRecord<Weave__MeasureTextCacheItem>()) entry->widestCharacter = widest;
    return widest;
}

f32 Weave__MeasureEllipsis(Weave_TextElementConfig* config) {
    static const char ellipsis[] = "\xE2\x80\xA6";
    if (!Weave__MeasureText) return 0;
    return Weave__Measure(ellipsis, 0, 3, config).width;
}

i32 Weave__FitTextPrefix(Weave_String text, Weave_TextElementConfig* config, f32 maxWidth) {
    if (text.length <= 0 || !Weave__MeasureText) return 0;
    i32 lo = 0, hi = text.length;
    while (lo < hi) {
        i32 mid = (lo + 1 + hi) / 2;
        while (mid > 0 && mid < text.length && utf8_is_continuation((u8)text.chars[mid])) mid--;
        // No character starts between lo and the middle: the one after lo is tried, the only
        // cut left when it ends at or before hi.
        if (mid == lo) mid = lo + Weave__Utf8SequenceLength(text, lo);
        if (mid > hi) return lo;
        if (Weave__Measure(text.chars, 0, mid, config).width <= maxWidth)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

i32 Weave__FitTextSuffix(Weave_String text, Weave_TextElementConfig* config, f32 maxWidth) {
    if (text.length <= 0 || !Weave__MeasureText) return 0;
    i32 lo = 0, hi = text.length;
    while (lo < hi) {
        i32 mid = (lo + hi) / 2;
        while (mid > 0 && mid < text.length && utf8_is_continuation((u8)text.chars[mid])) mid++;
        // No character starts between the middle and hi: the one that ends at hi is tried, the
        // only cut left when it starts at or after lo.
        if (mid == hi) {
            mid = (i32)utf8_prev(text.chars, (u32)hi);
            if (mid < lo) return hi;
        }
        if (Weave__Measure(text.chars, mid, text.length, config).width <= maxWidth)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The entry of a text that does not stand as it stood in the last layout, looked up, and its id
// declared. Out of line: the text, its id and the lookup would otherwise take registers and stack
// slots from every text declared as before.
__attribute__((noinline)) static Weave__MeasureTextCacheItem* weave_text_entry_lookup(Weave_Context* c,
                                                                                      Weave_String text,
                                                                                      Weave_TextElementConfig* config,
                                                                                      u32 offset, u32 seed,
                                                                                      Weave_LayoutElement* element) {
    Weave_ElementId id = weave_hash_number(offset, seed);
    Weave__MeasureTextCacheItem* entry = weave_measure_cached(c, &text, config);
    Weave_LayoutElementHashMapItem* item = weave_declare_id(&id, element, 0);
    if (item && entry != Weave__DefaultRecord<Weave__MeasureTextCacheItem>())
        item->measuredEntry = (i32)(entry - c->measureTextHashMapInternal.internalArray);
    return entry;
}

// The widest character of a text wrapped by characters, out of line for the same reason.
__attribute__((noinline)) static f32 weave_text_widest(Weave__MeasureTextCacheItem* entry, Weave_String text,
                                                       Weave_TextElementConfig* config) {
    return Weave__MeasureWidestCharacter(entry, &text, config);
}

void Weave__OpenTextElement(Weave_String text, Weave_TextElementConfig* config) {
    Weave_Context* c = ctx();
    if (c->layoutElements.length >= c->layoutElements.capacity - 1 || c->booleanWarnings.maxElementsExceeded) {
        c->booleanWarnings.maxElementsExceeded = true;
        return;
    }
    Weave_LayoutElement* parent = Weave__GetOpenLayoutElement();
    Weave_LayoutElement* element = Weave__AppendLayoutElement(c);
    i32 index = c->layoutElements.length - 1;
    Weave__Array_Add(&c->layoutElementChildrenBuffer, index);

    // The parent's part is done at once, so it holds no register through the rest.
    const u32 offset = (u32)parent->childrenOrTextContent.children.length, seed = parent->id;
    parent->childrenOrTextContent.children.length++;
    element->hitTestMode = parent->hitTestMode;

    // A text declared as in the last layout finds its id at the map's cursor, and there the entry
    // it measured then; else the entry is looked up, and the id declared, as for any text.
    Weave_ElementId id = weave_hash_number(offset, seed);
    element->id = id.id;
    Weave_LayoutElementHashMapItem* item = weave_cursor_item(c, id.id);
    Weave__MeasureTextCacheItem* entry =
        item ? weave_measure_remembered(c, item->measuredEntry, &text, config) : nullptr;
    // The entry the text's data keeps: none when the lookup could only give the default record.
    Weave__MeasureTextCacheItem* found = entry;
    if (entry) {
        weave_take_cursor_item(c, item, &id, element, 0);
    } else {
        entry = weave_text_entry_lookup(c, text, config, offset, seed, element);
        found = entry != Weave__DefaultRecord<Weave__MeasureTextCacheItem>() ? entry : nullptr;
    }
    Weave__Array_Set(&c->layoutElementIdStrings, index, Weave_String{});

    f32 height = config->lineHeight > 0 ? config->lineHeight : entry->unwrappedDimensions.height;
    element->dimensions = {entry->unwrappedDimensions.width, height, 0};
    element->baseline = (height - entry->unwrappedDimensions.height) * 0.5f + entry->unwrappedDimensions.baseline;
    f32 minWidth = entry->minWidth;
    if (config->wrapMode == WEAVE_TEXT_WRAP_ELLIPSIS_END || config->wrapMode == WEAVE_TEXT_WRAP_ELLIPSIS_START)
        minWidth = Weave__MeasureEllipsis(config);
    else if (config->wrapMode == WEAVE_TEXT_WRAP_CHARACTERS)
        minWidth = weave_text_widest(entry, text, config);
    element->minDimensions = {minWidth, height, 0};

    Weave__TextElementData* data = Weave__Array_Push(&c->textElementData);
    if (data) {
        data->text = text;
        data->preferredDimensions = entry->unwrappedDimensions;
        data->elementIndex = index;
        data->wrappedLines = {0, nullptr};
        data->measured = found;
        data->measuredId = entry->id;
    } else {
        data = Weave__DefaultRecord<Weave__TextElementData>();
    }
    element->childrenOrTextContent.textElementData = data;
    element->configStart = (u32)c->elementConfigs.length;
    if (Weave__Array_AddCapacityCheck(c->elementConfigs.length, c->elementConfigs.capacity)) {
        Weave_ElementConfig* slot = Weave__Array_Push(&c->elementConfigs);
        slot->type = WEAVE__ELEMENT_CONFIG_TYPE_TEXT;
        slot->config = config;
        element->configCount = 1;
        element->configTypes = 1u << WEAVE__ELEMENT_CONFIG_TYPE_TEXT;
        i32 mode = config->wrapMode;
        if (!(mode == WEAVE_TEXT_WRAP_WORDS || mode >= WEAVE_TEXT_WRAP_ELLIPSIS_END))
            element->flags |= WEAVE__ELEMENT_FLAG_TEXT_FIXED_WIDTH;
    }
}

Weave_TextElementLayout Weave_GetTextElementLayout(Weave_ElementId id) {
    Weave_TextElementLayout result = {};
    Weave_Context* c = ctx();
    if (!c) return result;
    Weave_LayoutElementHashMapItem* item = Weave__GetHashMapItem(id.id);
    if (item == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>() || !item->layoutElement) return result;
    // An item the latest layout did not declare points where its element stood in an earlier
    // one, where another element may stand now.
    if (item->generation != c->generation + 1) return result;
    Weave_ElementConfig* config = Weave__FindElementConfig(item->layoutElement, WEAVE__ELEMENT_CONFIG_TYPE_TEXT);
    if (!config) return result;
    Weave_TextElementConfig* text = (Weave_TextElementConfig*)config->config;
    Weave__TextElementData* data = item->layoutElement->childrenOrTextContent.textElementData;
    result.boundingBox = item->boundingBox;
    result.lines = data->wrappedLines.internalArray;
    result.lineCount = data->wrappedLines.length;
    result.lineHeight = text->lineHeight > 0 ? text->lineHeight : data->preferredDimensions.height;
    result.fontSize = text->fontSize;
    result.found = true;
    return result;
}
