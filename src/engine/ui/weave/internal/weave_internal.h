// weave_internal.h: small helpers shared by Weave's layout sources: the current context, float
// clamps, typed configuration lookups and child access.
#pragma once

#include <string.h>

#include "engine/ui/weave/weave.h"

static const f32 WEAVE_MAX_FLOAT = 3.4028235e38f;

// The current context, read directly: every record access on the hot paths starts here.
extern Weave_Context* Weave__CurrentContext;
static inline Weave_Context* ctx() {
    return Weave__CurrentContext;
}
// The innermost open element; every open, configure and close asks for it. The open stack holds
// the root's index, in range once the root is appended, and indices pushed after their elements
// were appended: with a root and an open element they index the element array without a check.
static inline Weave_LayoutElement* Weave__GetOpenLayoutElement(void) {
    Weave_Context* c = ctx();
    i32 depth = c->openLayoutElementStack.length;
    if (depth > 0 && c->layoutElements.length > 0) [[likely]]
        return &c->layoutElements.internalArray[c->openLayoutElementStack.internalArray[depth - 1]];
    i32 top = Weave__Array_GetValue(&c->openLayoutElementStack, depth - 1);
    return Weave__Array_Get(&c->layoutElements, top);
}

// Zeroes a record with 16-byte stores. Left to itself the compiler clears records of a hundred
// bytes or more with a string instruction whose start-up alone costs more than these stores, and
// elements and render commands are cleared once each per layout.
template <typename T>
static inline void weave_zero(T* record) {
    typedef long long Chunk __attribute__((vector_size(16), aligned(1), may_alias));
    char* bytes = (char*)record;
    constexpr size_t chunks = sizeof(T) / 16;
#pragma GCC unroll 32
    for (size_t i = 0; i < chunks; i++) *(Chunk*)(bytes + 16 * i) = Chunk{0, 0};
    if constexpr (sizeof(T) % 16 != 0) {
        char tail[sizeof(T) % 16] = {};
        memcpy(bytes + 16 * chunks, tail, sizeof tail);
    }
}

// The passes over a large tree take the elements (and their id-map items) in about the order they
// are stored, but through child lists, which the hardware does not follow far enough ahead: they
// ask for the records some way ahead of the one at hand. A hint only, never a read; an address
// past an array's end is harmless.
static const uintptr_t WEAVE_PREFETCH_DISTANCE = 2048;  // bytes: 16 elements
template <typename T>
static inline void weave_prefetch_ahead(const T* record) {
    uintptr_t at = (uintptr_t)record + WEAVE_PREFETCH_DISTANCE;
    __builtin_prefetch((const void*)at);
    if constexpr (sizeof(T) > 64) __builtin_prefetch((const void*)(at + 64));
    if constexpr (sizeof(T) > 128) __builtin_prefetch((const void*)(at + 128));
}

extern Weave_MeasureTextFunction Weave__MeasureText;

// The measure of base[start, end). A width or height the measure could not give (NaN or infinite)
// counts as none: summed into a line it would take the text's parents and siblings with it.
static inline Weave_Dimensions Weave__Measure(const char* base, i32 start, i32 end, Weave_TextElementConfig* config) {
    Weave_Dimensions d =
        Weave__MeasureText(Weave_StringSlice{end - start, base + start, base}, config, ctx()->measureTextUserData);
    if (!(__builtin_fabsf(d.width) <= WEAVE_MAX_FLOAT)) d.width = 0;
    if (!(__builtin_fabsf(d.height) <= WEAVE_MAX_FLOAT)) d.height = 0;
    return d;
}

// A size an aspect ratio gives, or the size as it was when the ratio is so far from 1 that the
// product passes the largest float: an infinite size would take its parents and siblings with it.
static inline f32 Weave__RatioSize(f32 size, f32 byRatio) {
    return __builtin_fabsf(byRatio) <= WEAVE_MAX_FLOAT ? byRatio : size;
}

// The entry a declared text found, when it still holds that text in this layout: an entry used
// in a layout is neither evicted nor moved during it, so a fresh lookup of the same text and
// configuration would end at the same entry. Otherwise (a cache reset, a missing measure
// function) the lookup runs again. Inline in the wrap, which asks for every text.
static inline bool Weave__MeasuredEntryHolds(Weave_Context* c, const Weave__TextElementData* data) {
    Weave__MeasureTextCacheItem* entry = data->measured;
    Weave__Array<Weave__MeasureTextCacheItem>* entries = &c->measureTextHashMapInternal;
    return entry && Weave__MeasureText && entry >= entries->internalArray &&
           entry < entries->internalArray + entries->length && entry->id == data->measuredId &&
           entry->generation == c->generation && !(c->measureCacheResetPending && !c->measureInProgress);
}
static inline Weave__MeasureTextCacheItem* Weave__MeasureTextCachedAgain(Weave__TextElementData* data,
                                                                         Weave_TextElementConfig* config) {
    if (Weave__MeasuredEntryHolds(ctx(), data)) return data->measured;
    return Weave__MeasureTextCached(&data->text, config);
}

// Keeps the `count` lines a text of the entry just wrapped into (in `mode`, `width` wide; their
// slices into `chars`) in place of the entry's wrap before when this is the second wrap in a row
// that could not take that one; none when the line store lacks room for them all.
void Weave__KeepWrappedLines(Weave__MeasureTextCacheItem* entry, const Weave__WrappedTextLine* lines, i32 count,
                             const char* chars, f32 width, i32 mode);

// Weave__HashNumber inlined: every text element and every wrapped line takes its id from it.
static inline Weave_ElementId weave_hash_number(u32 offset, u32 seed) {
    u32 hash = (seed + offset + 48u) * 1025u;
    hash ^= hash >> 6;
    hash *= 9u;
    hash ^= hash >> 11;
    hash = hash * 32769u + 1u;
    return Weave_ElementId{hash, offset, seed, {}};
}

// Moves an id-map item an earlier layout declared to this layout, for the element declaring its id.
__attribute__((always_inline)) static inline void weave_take_item(Weave_Context* c,
                                                                  Weave_LayoutElementHashMapItem* item,
                                                                  const Weave_ElementId* elementId,
                                                                  Weave_LayoutElement* layoutElement, u32 idAlias) {
    item->idAlias = idAlias;
    item->generation = c->generation + 1;
    item->layoutElement = layoutElement;
    // Past the first line, an id declared as in the last layout finds what it would write already
    // there: compared first, the line is read but not rewritten every layout.
    const Weave_ElementId* held = &item->elementId;
    if (held->offset != elementId->offset || held->baseId != elementId->baseId ||
        held->stringId.isStaticallyAllocated != elementId->stringId.isStaticallyAllocated ||
        held->stringId.length != elementId->stringId.length || held->stringId.chars != elementId->stringId.chars)
        item->elementId = *elementId;
    if (item->debugData && item->debugData->collision) item->debugData->collision = false;
    if (item->onHoverFunction) item->onHoverFunction = nullptr;
    if (item->hoverFunctionUserData) item->hoverFunctionUserData = 0;
    if (item->sourceFile != c->sourceFile) item->sourceFile = c->sourceFile;
    if (item->sourceLine != c->sourceLine) item->sourceLine = c->sourceLine;
}

// The next ids of a tree declared as in the last layout will most likely find the items after
// `item`: the lines of the one eight ahead are asked for.
static inline void weave_prefetch_next_items(const Weave_LayoutElementHashMapItem* item) {
    uintptr_t ahead = (uintptr_t)item + 8 * sizeof(Weave_LayoutElementHashMapItem);
    __builtin_prefetch((const void*)ahead, 1);
    __builtin_prefetch((const void*)(ahead + 64));
}

// The item after the one declared last, when it holds `id` and this layout has not declared it:
// where a tree declared as in the last layout finds each of its ids. Null otherwise.
static inline Weave_LayoutElementHashMapItem* weave_cursor_item(Weave_Context* c, u32 id) {
    Weave__Array<Weave_LayoutElementHashMapItem>* items = &c->layoutElementsHashMapInternal;
    i32 cursor = c->idMapCursor;
    if (c->layoutElementsHashMap.capacity == 0 || cursor < 0 || cursor >= items->length) return nullptr;
    Weave_LayoutElementHashMapItem* item = &items->internalArray[cursor];
    if (item->elementId.id != id || item->generation > c->generation) return nullptr;
    return item;
}

// Declares an id at the item weave_cursor_item just gave for it.
__attribute__((always_inline)) static inline void weave_take_cursor_item(Weave_Context* c,
                                                                         Weave_LayoutElementHashMapItem* item,
                                                                         const Weave_ElementId* elementId,
                                                                         Weave_LayoutElement* layoutElement,
                                                                         u32 idAlias) {
    weave_prefetch_next_items(item);
    i32 cursor = c->idMapCursor;
    layoutElement->idMapSlot = cursor + 1;
    c->idMapCursor = cursor + 1;
    weave_take_item(c, item, elementId, layoutElement, idAlias);
}

// Weave__DeclareId for the common case inlined: a tree declared as in the last layout finds each
// id in the item after the one declared before it, not yet declared by this layout. Anything else
// (a new id, a duplicate, an element declaring its id again) takes the full path.
static inline Weave_LayoutElementHashMapItem* weave_declare_id(const Weave_ElementId* elementId,
                                                               Weave_LayoutElement* layoutElement, u32 idAlias) {
    Weave_Context* c = ctx();
    Weave_LayoutElementHashMapItem* item = weave_cursor_item(c, elementId->id);
    if (!item) return Weave__DeclareId(elementId, layoutElement, idAlias);
    weave_take_cursor_item(c, item, elementId, layoutElement, idAlias);
    return item;
}

// Appends a zeroed element with the default layout and the innermost open clip's id; the caller
// has checked that the element array has room. Inline: every declared element is appended here.
static inline Weave_LayoutElement* Weave__AppendLayoutElement(Weave_Context* c) {
    Weave_LayoutElement* element = &c->layoutElements.internalArray[c->layoutElements.length++];
    weave_zero(element);
    i32 clip = c->openClipElementStack.length > 0
                   ? c->openClipElementStack.internalArray[c->openClipElementStack.length - 1]
                   : 0;
    Weave__Array_Add(&c->layoutElementClipElementIds, clip);
    return element;
}

static inline f32 fmaxf_(f32 a, f32 b) {
    return a > b ? a : b;
}
static inline f32 fminf_(f32 a, f32 b) {
    return a < b ? a : b;
}
static inline f32 clampf_(f32 v, f32 lo, f32 hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
// |a - b| < 0.01, one compare of the magnitude (a NaN is near nothing).
static inline bool weave_near(f32 a, f32 b) {
    return __builtin_fabsf(a - b) < 0.01f;
}

// A text element holds its text configuration alone, so it is the first of its list: read there
// without walking the list.
static inline Weave_TextElementConfig* weave_text_config(Weave_LayoutElement* element) {
    if (!Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)) return nullptr;
    return (Weave_TextElementConfig*)Weave__ElementConfigs(element)[0].config;
}

// The element's shared configuration, or null. The declaration attaches it before any other
// configuration of the element, so when there is one it is the first of the list.
static inline Weave_SharedElementConfig* weave_shared_config(Weave_LayoutElement* element) {
    if (!Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_SHARED)) return nullptr;
    return (Weave_SharedElementConfig*)Weave__ElementConfigs(element)[0].config;
}

template <typename T>
static inline T* weave_config(Weave_LayoutElement* element, u32 type) {
    Weave_ElementConfig* config = Weave__FindElementConfig(element, type);
    return config ? (T*)config->config : nullptr;
}

static inline Weave__LayoutElementChildren weave_children(Weave_LayoutElement* element) {
    if (Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT))
        return Weave__LayoutElementChildren{nullptr, 0};
    return element->childrenOrTextContent.children;
}

// Child lists hold only indices of elements appended earlier in the same layout (the element
// array grows, and is reset together with the lists, between layouts), so they are in range by
// construction and the passes, which read every child several times, index without a check.
static inline Weave_LayoutElement* weave_child(Weave__LayoutElementChildren children, i32 i) {
    return &ctx()->layoutElements.internalArray[children.elements[i]];
}
// The same with the element array's base read once before a loop: its loads and stores make the
// compiler read the context again for every child otherwise.
static inline Weave_LayoutElement* weave_child_of(Weave_LayoutElement* elements, Weave__LayoutElementChildren children,
                                                  i32 i) {
    return &elements[children.elements[i]];
}

// A parent's children follow it in the element array, but each child's own subtree lies between
// two of them, so a loop over the children strides too far for the hardware to see ahead: it asks
// for the child some places ahead of the one at hand (both lines of it). Inlined by force: the
// compiler takes a separate function that only reads and prefetches for one without effects, and
// drops its calls.
static const i32 WEAVE_CHILD_PREFETCH = 16;
__attribute__((always_inline)) static inline void weave_prefetch_child(Weave_LayoutElement* elements,
                                                                       Weave__LayoutElementChildren children, i32 i) {
    if (i + WEAVE_CHILD_PREFETCH >= children.length) return;
    const char* at = (const char*)weave_child_of(elements, children, i + WEAVE_CHILD_PREFETCH);
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
}

static inline void weave_update_aspect(Weave_LayoutElement* element) {
    Weave_AspectRatioElementConfig* aspect =
        weave_config<Weave_AspectRatioElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_ASPECT);
    if (!aspect || aspect->aspectRatio == 0) return;
    Weave_Dimensions* d = &element->dimensions;
    if (d->width != 0 && d->height == 0)
        d->height = d->width / aspect->aspectRatio;
    else if (d->width == 0 && d->height != 0)
        d->width = d->height * aspect->aspectRatio;
}

// Reports a floating element attached to an id that no element of this layout holds.
void Weave__ReportMissingFloatingParent(void);

// Positions one tree root and its subtree and emits their render commands. With sizeHeights, each
// parent first sizes its children's heights (the last sizing pass, left to this walk).
void Weave__EmitRoot(Weave__LayoutElementTreeRoot* root, bool sizeHeights);
