// weave_types.h: Weave's context record, its bounds-checked typed arrays and the per-layout and
// persistent records kept in them. Included by weave.h after the value records; the UI and the
// tests read these records, only Weave's own sources write them.
// Every array access goes through the accessors below, or sits right after a check of the same
// bounds on a hot path: an index outside the array yields the kind's default record (zero, except
// the shared configuration's neutral multipliers and transform) and a
// WEAVE_ERROR_TYPE_INTERNAL_ERROR report; nothing outside an array is touched.
#pragma once

// ---- Typed arrays ----

template <typename T>
struct Weave__Array {
    i32 capacity;
    i32 length;
    T* internalArray;
};

template <typename T>
struct Weave__Slice {
    i32 length;
    T* internalArray;
};

// The per-kind record handed out by failed accesses: one per kind in the whole program (an
// inline function's static is shared by every source that uses it), so callers can compare
// a result against it.
template <typename T>
inline T* Weave__DefaultRecord() {
    static T record;
    return &record;
}

// Reports an out-of-range access; kept out of line so the checks below inline to a compare.
void Weave__ReportArrayFault(void);

static inline bool Weave__Array_RangeCheck(i32 index, i32 length) {
    if (index >= 0 && index < length) [[likely]]
        return true;
    Weave__ReportArrayFault();
    return false;
}
static inline bool Weave__Array_AddCapacityCheck(i32 length, i32 capacity) {
    if (length < capacity) [[likely]]
        return true;
    Weave__ReportArrayFault();
    return false;
}

template <typename T>
static inline T* Weave__Array_Get(Weave__Array<T>* array, i32 index) {
    return Weave__Array_RangeCheck(index, array->length) ? &array->internalArray[index] : Weave__DefaultRecord<T>();
}
template <typename T>
static inline T Weave__Array_GetValue(Weave__Array<T>* array, i32 index) {
    return Weave__Array_RangeCheck(index, array->length) ? array->internalArray[index] : *Weave__DefaultRecord<T>();
}
template <typename T>
static inline T* Weave__Array_Add(Weave__Array<T>* array, T item) {
    if (!Weave__Array_AddCapacityCheck(array->length, array->capacity)) return Weave__DefaultRecord<T>();
    array->internalArray[array->length] = item;
    return &array->internalArray[array->length++];
}
// The next slot, for the caller to fill field by field, or null (reported) when the array is
// full. A record built aside and copied in is read back in other pieces than it was written in,
// and the copy waits for the writes to land; records appended per element are filled in place.
template <typename T>
static inline T* Weave__Array_Push(Weave__Array<T>* array) {
    if (!Weave__Array_AddCapacityCheck(array->length, array->capacity)) return nullptr;
    return &array->internalArray[array->length++];
}
template <typename T>
static inline void Weave__Array_Set(Weave__Array<T>* array, i32 index, T value) {
    if (!Weave__Array_RangeCheck(index, array->capacity)) return;
    array->internalArray[index] = value;
    if (index + 1 > array->length) array->length = index + 1;
}
template <typename T>
static inline T Weave__Array_RemoveSwapback(Weave__Array<T>* array, i32 index) {
    if (!Weave__Array_RangeCheck(index, array->length)) return *Weave__DefaultRecord<T>();
    array->length--;
    T removed = array->internalArray[index];
    array->internalArray[index] = array->internalArray[array->length];
    return removed;
}
template <typename T>
static inline T* Weave__Slice_Get(Weave__Slice<T>* slice, i32 index) {
    return Weave__Array_RangeCheck(index, slice->length) ? &slice->internalArray[index] : Weave__DefaultRecord<T>();
}

// ---- Memory ----

struct Weave_Arena {
    uintptr_t nextAllocation;  // offset of the next free byte from memory
    uintptr_t capacity;        // bytes available
    char* memory;
};

// ---- Stored configurations and elements ----

struct Weave_ElementConfig {
    u32 type;  // Weave__ElementConfigType
    void* config;
};

struct Weave__LayoutElementChildren {
    i32* elements;
    i32 length;  // up to the element limit, which may pass 65535
};

struct Weave__TextElementData;

// One element of the layout: two cache lines, every field a pass reads per element in them. The
// first holds the tree, the sizes and what the element is configured with; the second the
// declared layout (sizes, padding, gap and direction, read for every element in every pass; its
// padding grown by borders and margins; zero when never configured). Its configurations are
// configCount records from configStart in the context's elementConfigs. What only a few elements
// carry lives beside the array, under the element's index: the clip path and mask (when
// WEAVE__ELEMENT_FLAG_SHAPED is set) and a wrapping parent's placement of its children.
struct Weave_LayoutElement {
    union {
        Weave__LayoutElementChildren children;
        Weave__TextElementData* textElementData;  // text elements
    } childrenOrTextContent;
    Weave_Dimensions dimensions;
    Weave_Dimensions minDimensions;
    u16 configTypes;  // bit (1 << type) for each configuration type among its configurations
    u8 configCount;   // each type at most once
    u8 flags;         // WEAVE__ELEMENT_FLAG_*, worked out at declaration for the final pass
    u32 configStart;
    u32 id;
    f32 baseline;  // top to the first baseline
    u32 hitTestMode;
    i32 idMapSlot;  // 1 + the id-map item its id was last declared into this layout; 0 = look it up
    Weave_LayoutConfig layout;
};
static_assert(sizeof(Weave_LayoutElement) == 128 && offsetof(Weave_LayoutElement, layout) == 64,
              "an element is two cache lines, the declared layout the second");

// The rarely declared shapes of an element.
struct Weave__ElementShapes {
    const Weave_ClipPathShape* clipPath;
    const Weave_MaskShape* mask;
};

// The element's shared configuration moves, scales or skews it: its local transforms are not the identity.
static const u32 WEAVE__ELEMENT_FLAG_OWN_TRANSFORM = 1u << 0;
// The element's shared configuration carries a first or second multiplier other than the neutral 1.
static const u32 WEAVE__ELEMENT_FLAG_OWN_MULTIPLIERS = 1u << 1;
// A text element whose wrap mode keeps it at its measured width (newlines only, or no wrapping):
// the sizing passes leave it out of grow and shrink without reading its configuration.
static const u32 WEAVE__ELEMENT_FLAG_TEXT_FIXED_WIDTH = 1u << 2;
// The element has a clip path or a mask, kept in the context's elementShapes.
static const u32 WEAVE__ELEMENT_FLAG_SHAPED = 1u << 3;

struct Weave__DebugElementData {
    bool collision;
    bool collapsed;
};

// Two cache lines. The first holds every field the final pass reads or writes for an element that
// is not transformed (its box, clip path and flags) together with the fields each declaration
// checks (generation, alias, element, the id itself); the second the rest of the id and the source
// and hover fields, which declarations compare and rarely write. The transforms, written only for
// transformed elements, are kept beside the items under the same index (Weave__ItemTransformsOf).
struct Weave_LayoutElementHashMapItem {
    Weave_BoundingBox boundingBox;  // of the last layout that declared the id
    i32 clipPathIndex;
    u32 clipPathGeneration;  // the generation in which clipPathIndex was written
    u32 generation;          // context generation + 1 of the last declaration
    u32 idAlias;
    i32 nextIndex;    // next item of the bucket chain, -1 = end
    u8 hasTransform;  // the hit-test transform is not the identity
    u8 inverseFailed;
    u8 identityStored;  // transform and inverseTransform hold the identity
    Weave_LayoutElement* layoutElement;
    Weave__DebugElementData* debugData;
    Weave_ElementId elementId;
    const char* sourceFile;
    i32 sourceLine;
    Weave_OnHoverFunction onHoverFunction;
    uintptr_t hoverFunctionUserData;
    // The measured-word cache entry the id's text element found when last declared (0 = none): a
    // hint, checked against the entry's key before use (see Weave__MeasureTextCacheItem).
    i32 measuredEntry;
    u32 reserved;
};
static_assert(offsetof(Weave_LayoutElementHashMapItem, elementId) + sizeof(u32) <= 64 &&
                  sizeof(Weave_LayoutElementHashMapItem) == 128,
              "an item is two cache lines; the final pass and the declarations' checks read the first");

// An id-map item's transforms; zero for an item never laid out.
struct Weave__ItemTransforms {
    Weave_Transform transform;         // accumulated drawing transform
    Weave_Transform inverseTransform;  // inverse of the accumulated hit-test transform
};

struct Weave__MeasureTextCacheItem {
    Weave_Dimensions unwrappedDimensions;
    i32 measuredWordsStartIndex;  // -1 = none
    f32 minWidth;                 // widest word
    f32 widestCharacter;          // -1 until asked for
    f32 spaceWidth;               // of " " in the entry's configuration
    bool containsNewlines;
    u32 id;         // never 0
    i32 nextIndex;  // 0 ends the chain
    u32 generation;
    // The lines the text wrapped into by words or characters, a chain in the line store (a line's
    // start, length and width): laid out again in the same mode at the same width, it takes them as
    // they are. Only a second miss in a row replaces them, so a text shown at two widths by turns
    // keeps one wrap and a run at a new width takes the new one.
    i32 wrappedLinesStartIndex;  // -1 = none
    f32 wrappedWidth;
    i32 wrappedMode;
    u32 wrappedMisses;  // wraps in a row that could not take the kept lines
    // What the content hash read of the text that made the entry, when its characters are
    // statically allocated (their address and length, then the font settings): a text declared
    // again with these finds the entry by its id-map item's hint without hashing. Unset (keyed 0)
    // for other texts, which are hashed by their bytes.
    const char* keyChars;
    u32 keyLength;
    u32 keySizes[3];  // the bits of fontSize, letterSpacing and lineHeight
    u16 keyFontId;
    u16 keyPadding;
    u16 keyOutlineWidth;
    u8 keyed;
};

// A word of length 0 marks a newline; its startOffset is the byte after it.
struct Weave__MeasuredWord {
    i32 startOffset;
    i32 length;  // including a trailing space
    f32 width;   // including that space
    i32 next;    // -1 at the end
};

// The outcome of one run of the grow or shrink steps over a list of more than one child: the
// steps are a function of the list's sizes, limits, free space and direction alone, and a frame
// that repeats the last one's tree repeats its lists. The inputs and the final sizes, in the list's
// order, lie side by side at `at` in the store (sizes, limits, results).
struct Weave__DistributeMemo {
    u64 hash;
    i32 n;
    i32 at;
    u32 freeBits;
    u32 growing;
};

struct Weave__WrappedTextLine {
    Weave_Dimensions dimensions;
    Weave_String line;
    u8 ellipsis;
    u8 ellipsisAtStart;
};

struct Weave__TextElementData {
    Weave_String text;
    Weave_Dimensions preferredDimensions;
    i32 elementIndex;
    Weave__Slice<Weave__WrappedTextLine> wrappedLines;
    Weave__MeasureTextCacheItem* measured;  // the cache entry found at declaration; null = none
    u32 measuredId;                         // that entry's id then
};

struct Weave__LayoutElementTreeNode {
    Weave_LayoutElement* layoutElement;
    Weave_Vector2 position;
    f32 firstMultiplier, secondMultiplier;
    Weave_Transform transform;         // drawing
    Weave_Transform hitTestTransform;  // without scale and translation
    i32 clipPathIndex;
    u32 identity;  // WEAVE__NODE_IDENTITY_*: which transform holds exactly Weave__IdentityTransform()
};

static const u32 WEAVE__NODE_IDENTITY_DRAW = 1u << 0;
static const u32 WEAVE__NODE_IDENTITY_HIT = 1u << 1;
static const u32 WEAVE__NODE_IDENTITY_BOTH = WEAVE__NODE_IDENTITY_DRAW | WEAVE__NODE_IDENTITY_HIT;

struct Weave__LayoutElementTreeRoot {
    i32 layoutElementIndex;
    u32 parentId;
    u32 clipElementId;  // 0 = not clipped
    i16 zIndex;
    Weave_Vector2 pointerOffset;
    f32 firstMultiplier, secondMultiplier;  // inherited products
};

// Node indices are 1-based; 0 = no clip path.
struct Weave__ClipPathNode {
    Weave_Vector2 points[8];
    u32 pointCount;
    u32 rounded;
    f32 radii[4];
    i32 parentIndex;
    Weave_Transform transform;
    Weave_Transform inverseTransform;
    u32 hasTransform;
    const Weave_MaskShape* mask;  // non-null: a mask node
};

struct Weave__ScrollContainerDataInternal {
    Weave_LayoutElement* layoutElement;
    Weave_BoundingBox boundingBox;
    Weave_Dimensions contentSize;
    Weave_Vector2 scrollOrigin;
    Weave_Vector2 pointerOrigin;
    Weave_Vector2 scrollMomentum;
    Weave_Vector2 scrollPosition;  // 0 or negative when in range
    f32 reserved[2];
    f32 momentumTime;  // seconds since the drag sample window began
    u32 elementId;
    bool openThisFrame;
    bool pointerScrollActive;
};

struct Weave__Warning {
    Weave_String message;
};

struct Weave_BooleanWarnings {
    bool maxElementsExceeded;
    bool maxRenderCommandsExceeded;
    bool maxTextMeasureCacheExceeded;
    bool textMeasurementFunctionNotSet;
    bool idMapExceeded;
};

typedef Weave__Array<Weave_RenderCommand> Weave_RenderCommandArray;
typedef Weave__Array<Weave_ElementId> Weave_ElementIdArray;

struct Weave_Context {
    const char* sourceFile;
    i32 sourceLine;
    i32 maxElementCount;
    i32 maxMeasureTextCacheWordCount;
    i32 measureTextBuckets;  // of the measured-word cache's map in use, from the word count and the map's room
    bool unusedFlag;
    Weave_ErrorHandler errorHandler;
    Weave_BooleanWarnings booleanWarnings;
    Weave__Array<Weave__Warning> warnings;
    Weave_PointerData pointerInfo;
    Weave_Dimensions layoutDimensions;
    Weave_ElementId reservedElementId;
    u32 dynamicElementIndex;
    bool debugModeEnabled;
    bool disableCulling;
    bool externalScrollHandlingEnabled;
    bool layoutOpen;  // from Weave_BeginLayout to Weave_EndLayout
    u32 reservedSelection;
    u32 generation;
    uintptr_t arenaResetOffset;
    void* measureTextUserData;
    void* queryScrollOffsetUserData;
    Weave_Arena internalArena;
    // Per layout.
    Weave__Array<Weave_LayoutElement> layoutElements;
    Weave__Array<Weave__ElementShapes> elementShapes;  // by element index, set where the flag says
    Weave__Array<Weave_Vector2> wrapRowPositions;      // by element index: place inside a wrapping parent
    Weave_RenderCommandArray renderCommands;
    Weave__Array<Weave__ClipPathNode> clipPathNodes;
    Weave__Array<i32> openLayoutElementStack;
    Weave__Array<i32> layoutElementChildren;
    Weave__Array<i32> layoutElementChildrenBuffer;
    Weave__Array<Weave__TextElementData> textElementData;
    Weave__Array<i32> aspectRatioElementIndexes;
    Weave__Array<i32> baselineElementIndexes;  // configured with children aligned on baselines
    bool baselineListIncomplete;               // some did not fit in the list
    i32 closedElementCount;                    // elements closed this layout, each with its first baseline
    Weave__Array<i32> reservedElementIndexBuffer;
    Weave__Array<i32> layoutElementClipElementIds;
    Weave__Array<Weave_ElementConfig> elementConfigs;
    Weave__Array<Weave_TextElementConfig> textElementConfigs;
    Weave__Array<Weave_AspectRatioElementConfig> aspectRatioElementConfigs;
    Weave__Array<Weave_ImageElementConfig> imageElementConfigs;
    Weave__Array<Weave_FloatingElementConfig> floatingElementConfigs;
    Weave__Array<Weave_ClipElementConfig> clipElementConfigs;
    Weave__Array<Weave_CustomElementConfig> customElementConfigs;
    Weave__Array<Weave_BorderElementConfig> borderElementConfigs;
    Weave__Array<Weave_SharedElementConfig> sharedElementConfigs;
    Weave__Array<Weave_String> layoutElementIdStrings;
    Weave__Array<Weave__WrappedTextLine> wrappedTextLines;
    Weave__Array<Weave__LayoutElementTreeNode> layoutElementTreeNodeArray;
    Weave__Array<Weave__LayoutElementTreeRoot> layoutElementTreeRoots;
    Weave__Array<Weave_LayoutElement*> distributeElements;  // scratch of the grow and shrink steps and the heights walk
    Weave__Array<f32> distributeSizes;                      // their sizes, then their limits
    // Persistent.
    Weave__Array<Weave_LayoutElementHashMapItem> layoutElementsHashMapInternal;
    Weave__Array<Weave__ItemTransforms> layoutElementsHashMapTransforms;  // by item index
    Weave__Array<i32> layoutElementsHashMap;
    i32 idMapCursor;  // the item after the one last declared into: where a repeated tree's next id is
    i32 anonymousIdItem;    // 1 + the item the open element's anonymous id was just added as; 0 = none
    i32 anonymousIdCursor;  // idMapCursor before that item was added
    i32 anonymousIdFound;   // 1 + the item it was found in instead (declared by an earlier layout); 0 = none
    Weave__Array<Weave__MeasureTextCacheItem> measureTextHashMapInternal;
    Weave__Array<i32> measureTextHashMapInternalFreeList;
    Weave__Array<i32> measureTextHashMap;
    Weave__Array<Weave__MeasuredWord> measuredWords;
    Weave__Array<i32> measuredWordsFreeList;
    Weave__Array<Weave__MeasuredWord> wrappedLineStore;  // the entries' last wraps, as many as words
    Weave__Array<i32> wrappedLineStoreFreeList;
    Weave__Array<Weave__DistributeMemo> distributeMemos;  // emptied as a whole when full
    Weave__Array<f32> distributeMemoFloats;
    Weave__Array<i32> distributeMemoTable;  // memo index + 1 by hash, 0 = free; a power of two
    bool measureInProgress;
    bool measureCacheResetPending;
    Weave__Array<i32> openClipElementStack;
    Weave_ElementIdArray pointerOverIds;
    Weave__Array<Weave__ScrollContainerDataInternal> scrollContainerDatas;
    Weave__Array<bool> treeNodeVisited;
    Weave__Array<char> dynamicStringData;
    Weave__Array<Weave__DebugElementData> debugElementData;
};

// ---- Shared internals of Weave's sources ----

// Reports one error with a static text through the current context's handler.
void Weave__ReportError(Weave_ErrorType type, const char* text);
Weave_String Weave__IntToString(i32 value);
Weave_String Weave__WriteStringToCharBuffer(Weave__Array<char>* buffer, Weave_String text);
// Weave__AddHashMapItem with the id passed by address, as declarations hold it.
Weave_LayoutElementHashMapItem* Weave__DeclareId(const Weave_ElementId* elementId, Weave_LayoutElement* layoutElement,
                                                 u32 idAlias);
// Gives the open element an anonymous id when it has none; returns its id.
u32 Weave__EnsureOpenElementId(void);
extern Weave_Context* Weave__CurrentContext;
// The transforms of an id-map item of the current context (the default record's for the default item).
static inline Weave__ItemTransforms* Weave__ItemTransformsOf(const Weave_LayoutElementHashMapItem* item) {
    Weave_Context* c = Weave__CurrentContext;
    uintptr_t offset = (uintptr_t)item - (uintptr_t)c->layoutElementsHashMapInternal.internalArray;
    uintptr_t index = offset / sizeof *item;
    if (offset < (uintptr_t)c->layoutElementsHashMapInternal.capacity * sizeof *item &&
        index < (uintptr_t)c->layoutElementsHashMapTransforms.capacity) [[likely]]
        return &c->layoutElementsHashMapTransforms.internalArray[index];
    return Weave__DefaultRecord<Weave__ItemTransforms>();
}
// The element's configurations (configCount of them).
static inline Weave_ElementConfig* Weave__ElementConfigs(Weave_LayoutElement* element) {
    return Weave__CurrentContext->elementConfigs.internalArray + element->configStart;
}
// The element's first configuration of the type, or null. Every pass asks this per element, so
// the type mask answers the common "none" without walking the list.
static inline Weave_ElementConfig* Weave__FindElementConfig(Weave_LayoutElement* element, u32 type) {
    if (!(element->configTypes & (1u << type))) return nullptr;
    Weave_ElementConfig* configs = Weave__ElementConfigs(element);
    for (i32 i = 0; i < element->configCount; i++) {
        if (configs[i].type == type) return &configs[i];
    }
    return nullptr;
}
static inline bool Weave__ElementHasConfig(Weave_LayoutElement* element, u32 type) {
    return (element->configTypes & (1u << type)) != 0;
}
Weave__ScrollContainerDataInternal* Weave__FindScrollContainer(u32 elementId);
void Weave__ElementTransform(Weave_LayoutElement* element, Weave_BoundingBox box, Weave_Transform* draw,
                             Weave_Transform* hit);
f32 Weave__KeepInsideAxis(f32 position, f32 size, f32 expand, f32 anchor, f32 scale, f32 offset, f32 limit);
void Weave__SizeAxis(bool xAxis);
// Sizes one parent's children along the axis from the parent's own size (a step of Weave__SizeAxis).
void Weave__SizeChildren(Weave_LayoutElement* parent, bool xAxis);
void Weave__LayoutWrapRows(Weave_LayoutElement* element);
void Weave__PushRenderCommand(Weave_RenderCommand command);
