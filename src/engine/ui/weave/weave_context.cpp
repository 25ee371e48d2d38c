// weave_context.cpp: Weave's context placement, arena carving, limits, error reports, array checks
// and element-id hashes.
#include <string.h>

#include "engine/ui/weave/internal/weave_internal.h"
#include "engine/ui/weave/weave.h"

Weave_Context* Weave__CurrentContext = nullptr;
static i32 weave_default_max_element_count = 8192;
static i32 weave_default_max_word_count = 16384;
Weave_MeasureTextFunction Weave__MeasureText = nullptr;
Weave_QueryScrollOffsetFunction Weave__QueryScrollOffset = nullptr;

static const char WEAVE_TEXT_ARENA[] =
    "Weave attempted to allocate memory in its arena, but ran out of capacity. Try increasing the capacity of the "
    "arena passed to Weave_Initialize()";
static const char WEAVE_TEXT_INTERNAL[] =
    "Weave attempted to make an out of bounds array access. This is an internal error and is likely a bug.";

static void Weave__ErrorHandlerFunctionDefault(Weave_ErrorData) {}

void Weave__ReportError(Weave_ErrorType type, const char* text) {
    Weave_Context* context = Weave__CurrentContext;
    if (!context || !context->errorHandler.errorHandlerFunction) return;
    Weave_ErrorData data = {};
    data.errorType = type;
    data.errorText = {true, (i32)strlen(text), text};
    data.userData = context->errorHandler.userData;
    context->errorHandler.errorHandlerFunction(data);
}

void Weave__ReportArrayFault(void) {
    Weave__ReportError(WEAVE_ERROR_TYPE_INTERNAL_ERROR, WEAVE_TEXT_INTERNAL);
}

// Arrays start 64 bytes past the last multiple of 64 at or below the arena's offset. Offsets are
// relative to the arena's memory: with 64-aligned memory every array is 64-aligned; with any other
// address every array still starts at the same offset the size computation assumed.
static void* Weave__Array_Allocate_Arena(i32 capacity, u32 itemSize, Weave_Arena* arena) {
    u32 total = (u32)capacity * itemSize;
    uintptr_t start = (arena->nextAllocation & ~(uintptr_t)63) + 64;
    if (start + total > arena->capacity) {
        Weave__ReportError(WEAVE_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED, WEAVE_TEXT_ARENA);
        return nullptr;
    }
    arena->nextAllocation = start + total;
    return arena->memory ? arena->memory + start : nullptr;
}

template <typename T>
static void weave_carve(Weave__Array<T>* array, i32 capacity, Weave_Arena* arena) {
    T* storage = (T*)Weave__Array_Allocate_Arena(capacity, sizeof(T), arena);
    // An array that got no storage has no room: every access fails its check.
    array->capacity = storage ? capacity : 0;
    array->length = 0;
    array->internalArray = storage;
}

static i32 weave_clip_path_capacity(i32 maxElementCount) {
    return maxElementCount >= 1040 ? maxElementCount / 16 : 64;
}

// The grow and shrink steps' memos. A memo keeps three floats a child (size, limit, result) and
// a list has two or more children; a frame's lists hold each element at most once an axis. So
// room for both axes holds every list of a frame, and the store fills only as lists change.
static i32 weave_distribute_memo_capacity(i32 maxElementCount) {
    return maxElementCount / 2 + 16;
}

static i32 weave_distribute_float_capacity(i32 maxElementCount) {
    return 6 * maxElementCount;
}

static i32 weave_distribute_table_capacity(i32 maxElementCount) {
    i32 slots = 64;
    while (slots < 2 * weave_distribute_memo_capacity(maxElementCount)) slots *= 2;
    return slots;
}

// The measured-word cache spreads its entries over one bucket for every 32 words it may hold, as
// many as its map has room for; set again whenever the word count changes, not per lookup.
static void weave_set_measure_buckets(Weave_Context* c) {
    i32 buckets = c->maxMeasureTextCacheWordCount / 32;
    if (buckets < 1) buckets = 1;
    if (buckets > c->measureTextHashMap.capacity) buckets = c->measureTextHashMap.capacity;
    c->measureTextBuckets = buckets;
}

static void weave_carve_persistent(Weave_Context* c, Weave_Arena* arena) {
    i32 n = c->maxElementCount;
    i32 words = c->maxMeasureTextCacheWordCount;
    // The id map keeps the last layout's ids while a layout declares its own: room for two.
    i32 ids = 2 * n;
    weave_carve(&c->scrollContainerDatas, n, arena);
    weave_carve(&c->layoutElementsHashMapInternal, ids, arena);
    weave_carve(&c->layoutElementsHashMapTransforms, ids, arena);
    weave_carve(&c->layoutElementsHashMap, ids, arena);
    weave_carve(&c->measureTextHashMapInternal, n, arena);
    weave_carve(&c->measureTextHashMapInternalFreeList, n, arena);
    weave_carve(&c->measuredWordsFreeList, words, arena);
    weave_carve(&c->measureTextHashMap, n, arena);
    weave_carve(&c->measuredWords, words, arena);
    weave_carve(&c->wrappedLineStore, words, arena);
    weave_carve(&c->wrappedLineStoreFreeList, words, arena);
    weave_carve(&c->distributeMemos, weave_distribute_memo_capacity(n), arena);
    weave_carve(&c->distributeMemoFloats, weave_distribute_float_capacity(n), arena);
    weave_carve(&c->distributeMemoTable, weave_distribute_table_capacity(n), arena);
    weave_carve(&c->pointerOverIds, n, arena);
    weave_carve(&c->debugElementData, ids, arena);
}

static void Weave__InitializeEphemeralMemory(Weave_Context* c, Weave_Arena* arena) {
    i32 n = c->maxElementCount;
    arena->nextAllocation = c->arenaResetOffset;
    weave_carve(&c->layoutElementChildrenBuffer, n, arena);
    weave_carve(&c->layoutElements, n, arena);
    weave_carve(&c->elementShapes, n, arena);
    weave_carve(&c->wrapRowPositions, n, arena);
    weave_carve(&c->warnings, 100, arena);
    // An element holds up to one configuration of each kind (border to shared, eight), and each
    // kind's store has room for every element: the list of all of them needs as much.
    weave_carve(&c->elementConfigs, 8 * n, arena);
    weave_carve(&c->textElementConfigs, n, arena);
    weave_carve(&c->aspectRatioElementConfigs, n, arena);
    weave_carve(&c->imageElementConfigs, n, arena);
    weave_carve(&c->floatingElementConfigs, n, arena);
    weave_carve(&c->clipElementConfigs, n, arena);
    weave_carve(&c->customElementConfigs, n, arena);
    weave_carve(&c->borderElementConfigs, n, arena);
    weave_carve(&c->sharedElementConfigs, n, arena);
    weave_carve(&c->layoutElementIdStrings, n, arena);
    weave_carve(&c->wrappedTextLines, n, arena);
    weave_carve(&c->layoutElementTreeNodeArray, n, arena);
    weave_carve(&c->layoutElementTreeRoots, n, arena);
    weave_carve(&c->layoutElementChildren, n, arena);
    weave_carve(&c->openLayoutElementStack, n, arena);
    weave_carve(&c->textElementData, n, arena);
    weave_carve(&c->aspectRatioElementIndexes, n, arena);
    weave_carve(&c->baselineElementIndexes, n, arena);
    weave_carve(&c->renderCommands, n, arena);
    weave_carve(&c->clipPathNodes, weave_clip_path_capacity(n), arena);
    weave_carve(&c->treeNodeVisited, n, arena);
    c->treeNodeVisited.length = c->treeNodeVisited.capacity;
    weave_carve(&c->openClipElementStack, n, arena);
    weave_carve(&c->reservedElementIndexBuffer, n, arena);
    weave_carve(&c->layoutElementClipElementIds, n, arena);
    weave_carve(&c->dynamicStringData, n, arena);
    weave_carve(&c->distributeElements, n, arena);
    weave_carve(&c->distributeSizes, 2 * n, arena);
}

void Weave__ResetEphemeralMemory(void) {
    Weave_Context* c = Weave__CurrentContext;
    Weave__InitializeEphemeralMemory(c, &c->internalArena);
}

static void weave_limits(i32* elements, i32* words) {
    if (Weave__CurrentContext) {
        *elements = Weave__CurrentContext->maxElementCount;
        *words = Weave__CurrentContext->maxMeasureTextCacheWordCount;
    } else {
        *elements = weave_default_max_element_count;
        *words = weave_default_max_word_count;
    }
}

u32 Weave_MinMemorySize(void) {
    static Weave_Context scratch;
    memset(&scratch, 0, sizeof scratch);
    weave_limits(&scratch.maxElementCount, &scratch.maxMeasureTextCacheWordCount);
    Weave_Arena arena = {sizeof(Weave_Context), ~(uintptr_t)0, nullptr};
    // The scratch carve must not report: no context is made current for it.
    Weave_Context* saved = Weave__CurrentContext;
    Weave__CurrentContext = nullptr;
    weave_carve_persistent(&scratch, &arena);
    scratch.arenaResetOffset = arena.nextAllocation;
    Weave__InitializeEphemeralMemory(&scratch, &arena);
    Weave__CurrentContext = saved;
    return (u32)(arena.nextAllocation + 128);
}

Weave_Arena Weave_CreateArenaWithCapacityAndMemory(uintptr_t capacity, void* memory) {
    return Weave_Arena{0, capacity, (char*)memory};
}

// The context sits (address mod 64) bytes into the block, so 64-aligned memory, which callers hand
// Weave, puts it at the start. A block whose placement would leave the context (and every array
// after it) at an address the records cannot live at is refused, never written through a
// misaligned pointer.
static Weave_Context* Weave__Context_Allocate_Arena(Weave_Arena* arena) {
    uintptr_t offset = (uintptr_t)arena->memory % 64;
    if (offset + sizeof(Weave_Context) > arena->capacity) return nullptr;
    if (offset % alignof(Weave_Context) != 0) return nullptr;
    arena->nextAllocation = offset + sizeof(Weave_Context);
    return (Weave_Context*)(arena->memory + offset);
}

Weave_Context* Weave_Initialize(Weave_Arena* arena, Weave_Dimensions layoutDimensions,
                                Weave_ErrorHandler errorHandler) {
    Weave_Context* context = Weave__Context_Allocate_Arena(arena);
    if (!context) return nullptr;
    Weave_SharedElementConfig* shared = Weave__DefaultRecord<Weave_SharedElementConfig>();
    shared->firstMultiplier = shared->secondMultiplier = 1;
    shared->scaleX = shared->scaleY = 1;
    shared->a = shared->d = 1;

    i32 elements, words;
    weave_limits(&elements, &words);
    Weave_Context fresh = {};
    fresh.maxElementCount = elements;
    fresh.maxMeasureTextCacheWordCount = words;
    fresh.errorHandler = errorHandler.errorHandlerFunction
                             ? errorHandler
                             : Weave_ErrorHandler{Weave__ErrorHandlerFunctionDefault, nullptr};
    fresh.layoutDimensions = layoutDimensions;
    fresh.internalArena = *arena;
    memcpy((void*)context, &fresh, sizeof fresh);
    Weave__CurrentContext = context;

    weave_carve_persistent(context, &context->internalArena);
    weave_set_measure_buckets(context);
    context->arenaResetOffset = context->internalArena.nextAllocation;
    Weave__InitializeEphemeralMemory(context, &context->internalArena);
    for (i32 i = 0; i < context->layoutElementsHashMap.capacity; i++)
        context->layoutElementsHashMap.internalArray[i] = -1;
    for (i32 i = 0; i < context->measureTextHashMap.capacity; i++) context->measureTextHashMap.internalArray[i] = 0;
    for (i32 i = 0; i < context->distributeMemoTable.capacity; i++) context->distributeMemoTable.internalArray[i] = 0;
    context->layoutElementsHashMap.length = context->layoutElementsHashMap.capacity;
    context->measureTextHashMap.length = context->measureTextHashMap.capacity;
    if (context->measureTextHashMapInternal.capacity > 0) context->measureTextHashMapInternal.length = 1;
    return context;
}

Weave_Context* Weave_GetCurrentContext(void) {
    return Weave__CurrentContext;
}
void Weave_SetCurrentContext(Weave_Context* context) {
    Weave__CurrentContext = context;
}

void Weave_SetLayoutDimensions(Weave_Dimensions dimensions) {
    if (Weave__CurrentContext) Weave__CurrentContext->layoutDimensions = dimensions;
}

void Weave_SetMaxElementCount(i32 count) {
    if (Weave__CurrentContext) {
        Weave__CurrentContext->maxElementCount = count;
    } else {
        weave_default_max_element_count = count;
        weave_default_max_word_count = count * 2;
    }
}

i32 Weave_GetMaxElementCount(void) {
    return Weave__CurrentContext ? Weave__CurrentContext->maxElementCount : 0;
}

void Weave_SetMaxMeasureTextCacheWordCount(i32 count) {
    if (Weave__CurrentContext) {
        Weave__CurrentContext->maxMeasureTextCacheWordCount = count;
        weave_set_measure_buckets(Weave__CurrentContext);
    } else
        weave_default_max_word_count = count;
}

i32 Weave_GetMaxMeasureTextCacheWordCount(void) {
    return Weave__CurrentContext ? Weave__CurrentContext->maxMeasureTextCacheWordCount : 0;
}

void Weave_SetMeasureTextFunction(Weave_MeasureTextFunction function, void* userData) {
    Weave__MeasureText = function;
    if (Weave__CurrentContext) Weave__CurrentContext->measureTextUserData = userData;
}

void* Weave_GetMeasureTextUserData(void) {
    return Weave__CurrentContext ? Weave__CurrentContext->measureTextUserData : nullptr;
}

void Weave_SetCullingEnabled(bool enabled) {
    if (Weave__CurrentContext) Weave__CurrentContext->disableCulling = !enabled;
}

void Weave_SetDebugModeEnabled(bool) {
    if (Weave__CurrentContext) Weave__CurrentContext->debugModeEnabled = false;
}

bool Weave_IsDebugModeEnabled(void) {
    return false;
}

// ---- Element ids ----

// The hash of a key's characters, before its offset: a list names its items by one key and an
// index, one after the other, so the last short key's hash (and the base id derived from it) is
// kept per thread and reused while the key's characters (compared, not their address) and seed
// are the same. The characters are a serial chain of multiplies, several times the cost of the
// comparison.
struct Weave__KeyHashMemo {
    u32 seed;
    i32 length;  // -1 = empty, else 1 to 32
    u32 base;
    u32 baseId;
    char chars[32];
};
static thread_local Weave__KeyHashMemo t_key_memo = {0, -1, 0, 0, {}};

// Whether the first `length` (1 to 32) bytes of a and b are equal, each read within its bytes: two
// loads from the ends, overlapping for lengths that are not a power of two.
__attribute__((always_inline)) static inline bool weave_short_equal(const char* a, const char* b, i32 length) {
    auto same = [&](auto word) {
        decltype(word) x, y, u, v;
        memcpy(&x, a, sizeof x);
        memcpy(&y, b, sizeof y);
        memcpy(&u, a + length - sizeof u, sizeof u);
        memcpy(&v, b + length - sizeof v, sizeof v);
        return ((x ^ y) | (u ^ v)) == 0;
    };
    if (length >= 16) return same(u64{}) && memcmp(a + 8, b + 8, (size_t)length - 16) == 0;
    if (length >= 8) return same(u64{});
    if (length >= 4) return same(u32{});
    if (length >= 2) return same(u16{});
    return a[0] == b[0];
}

static inline u32 weave_base_id(u32 base) {
    u32 baseId = base * 9u;
    baseId ^= baseId >> 11;
    return baseId * 32769u + 1u;
}

static inline Weave_ElementId weave_id_from_base(Weave_String key, u32 offset, u32 base, u32 baseId) {
    u32 hash = base + offset;
    hash *= 1025u;
    hash ^= hash >> 6;
    hash *= 9u;
    hash ^= hash >> 11;
    hash = hash * 32769u + 1u;
    return Weave_ElementId{hash, offset, baseId, key};
}

// Any key the inline path below does not take: the memo compared for the longer keys, else the
// key hashed in full and kept when it is short. Out of line, so the inline path saves and restores
// no registers.
__attribute__((noinline)) static Weave_ElementId weave_hash_string_full(Weave_String key, u32 offset, u32 seed) {
    Weave__KeyHashMemo* memo = &t_key_memo;
    bool memoable = key.length > 0 && key.length <= (i32)sizeof memo->chars;
    if (memoable && memo->length == key.length && memo->seed == seed &&
        weave_short_equal(memo->chars, key.chars, key.length))
        return weave_id_from_base(key, offset, memo->base, memo->baseId);
    u32 base = seed;
    for (i32 i = 0; i < key.length; i++) {
        base += (u32)(i32)(i8)key.chars[i];
        base *= 1025u;
        base ^= base >> 6;
    }
    u32 baseId = weave_base_id(base);
    if (memoable) {
        memo->seed = seed;
        memo->length = key.length;
        memo->base = base;
        memo->baseId = baseId;
        memcpy(memo->chars, key.chars, (size_t)key.length);
    }
    return weave_id_from_base(key, offset, base, baseId);
}

// Inlined into the public id functions, which a list calls once per item: a key of up to 16 bytes
// the memo holds, compared without a call.
__attribute__((always_inline)) static inline Weave_ElementId weave_hash_string(Weave_String key, u32 offset, u32 seed) {
    const Weave__KeyHashMemo* memo = &t_key_memo;
    // The memo's length is -1 or 1 to 32: an equal length of 1 to 16 is one it may compare inline.
    if (memo->length == key.length && (u32)(key.length - 1) < 16u && memo->seed == seed &&
        weave_short_equal(memo->chars, key.chars, key.length))
        return weave_id_from_base(key, offset, memo->base, memo->baseId);
    return weave_hash_string_full(key, offset, seed);
}

Weave_ElementId Weave__HashString(Weave_String key, u32 offset, u32 seed) {
    return weave_hash_string(key, offset, seed);
}

Weave_ElementId Weave__HashNumber(u32 offset, u32 seed) {
    return weave_hash_number(offset, seed);
}

Weave_ElementId Weave_GetElementId(Weave_String key) {
    return weave_hash_string(key, 0, 0);
}
Weave_ElementId Weave_GetElementIdWithIndex(Weave_String key, u32 index) {
    return weave_hash_string(key, index, 0);
}

// ---- Dynamic text ----

Weave_String Weave__IntToString(i32 value) {
    Weave__Array<char>* buffer = &Weave__CurrentContext->dynamicStringData;
    if (buffer->capacity - buffer->length < 11) return Weave_String{false, 0, nullptr};
    char* out = buffer->internalArray + buffer->length;
    i32 n = 0;
    i64 v = value;
    bool negative = v < 0;
    if (negative) v = -v;
    do {
        out[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0);
    if (negative) out[n++] = '-';
    for (i32 i = 0; i < n / 2; i++) {
        char t = out[i];
        out[i] = out[n - 1 - i];
        out[n - 1 - i] = t;
    }
    buffer->length += n;
    return Weave_String{false, n, out};
}

Weave_String Weave__WriteStringToCharBuffer(Weave__Array<char>* buffer, Weave_String text) {
    if (text.length < 0 || buffer->capacity - buffer->length < text.length) return Weave_String{false, 0, nullptr};
    char* out = buffer->internalArray + buffer->length;
    if (text.length) memcpy(out, text.chars, (size_t)text.length);
    buffer->length += text.length;
    return Weave_String{false, text.length, out};
}
