// weave.h: Weave, the engine's immediate-mode layout engine. It owns one context per UI instance
// (all state carved from one caller-provided block), the element tree declared anew every layout,
// text measurement through a cache of measured words, the final layout pass that yields render
// commands, and pointer, hover and scroll-container handling against the previous layout.
// Callers: the UI system (one context for the main UI and one per surface), the launcher's view,
// the statistics panel and tests. A caller sets the limits, asks Weave_MinMemorySize, hands that
// many bytes (64-aligned) to Weave_Initialize, and makes the context current before each layout.
// Threads: all calls on a context, and every switch of the current context, come from one thread at
// a time; the current context and the two callbacks are plain process-wide values, never locked.
// Errors: reported only through the context's error callback, synchronously, with a fixed text and
// a kind; an out-of-range array access yields the kind's default record and an internal-error
// report, never memory outside an array.
// Never: allocates after Weave_Initialize, logs, asserts on caller data, or reads past an array.
#pragma once

#include "lib/base.h"

// ---- Value records ----

struct Weave_String {
    bool isStaticallyAllocated;  // the characters outlive the layout; their address names the text
    i32 length;                  // bytes
    const char* chars;           // UTF-8, not terminated
};

struct Weave_StringSlice {
    i32 length;
    const char* chars;
    const char* baseChars;  // start of the whole text the slice was cut from
};

struct Weave_Dimensions {
    f32 width, height;
    f32 baseline;  // top to the text baseline; 0 for non-text sizes
};

struct Weave_Vector2 {
    f32 x, y;
};

struct Weave_BoundingBox {
    f32 x, y, width, height;
};

struct Weave_Color {
    f32 r, g, b, a;
};

struct Weave_CornerRadius {
    f32 topLeft, topRight, bottomLeft, bottomRight;
};

struct Weave_ElementId {
    u32 id;  // 0 = no id
    u32 offset;
    u32 baseId;
    Weave_String stringId;  // the text the id was hashed from; empty for numeric ids
};

// Layout transforms: x' = m0·x + m2·y + m4, y' = m1·x + m3·y + m5, divided by m6·x + m7·y + m8 + 1
// when m6, m7 or m8 is non-zero. The identity is 1, 0, 0, 1, 0, 0, 0, 0, 0.
struct Weave_Transform {
    f32 m[9];
};

// ---- Errors ----

enum Weave_ErrorType : u32 {
    WEAVE_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED = 0,
    WEAVE_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED = 1,
    WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED = 2,
    WEAVE_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED = 3,
    WEAVE_ERROR_TYPE_DUPLICATE_ID = 4,
    WEAVE_ERROR_TYPE_FLOATING_CONTAINER_PARENT_NOT_FOUND = 5,
    WEAVE_ERROR_TYPE_PERCENTAGE_OVER_1 = 6,
    WEAVE_ERROR_TYPE_INTERNAL_ERROR = 7,
    WEAVE_ERROR_TYPE_SKEW_CLAMPED = 8,
};

struct Weave_ErrorData {
    Weave_ErrorType errorType;
    Weave_String errorText;  // always a static text
    void* userData;
    Weave_ElementId elementId;       // the id the error is about
    Weave_ElementId otherElementId;  // the earlier holder of that id (duplicates)
    const char* sourceFile;
    const char* otherSourceFile;
    i32 sourceLine;
    i32 otherSourceLine;
};

struct Weave_ErrorHandler {
    void (*errorHandlerFunction)(Weave_ErrorData errorData);
    void* userData;
};

// ---- Declarations ----

enum Weave__SizingType : u32 {
    WEAVE__SIZING_TYPE_FIT = 0,
    WEAVE__SIZING_TYPE_GROW = 1,
    WEAVE__SIZING_TYPE_PERCENT = 2,
    WEAVE__SIZING_TYPE_FIXED = 3,
};

enum Weave_LayoutDirection : u32 {
    WEAVE_LEFT_TO_RIGHT = 0,
    WEAVE_TOP_TO_BOTTOM = 1,
    WEAVE_OVERLAP = 2,
    WEAVE_WRAP = 3,
};

enum Weave_LayoutAlignmentX : u32 { WEAVE_ALIGN_X_LEFT = 0, WEAVE_ALIGN_X_RIGHT = 1, WEAVE_ALIGN_X_CENTER = 2 };
enum Weave_LayoutAlignmentY : u32 {
    WEAVE_ALIGN_Y_TOP = 0,
    WEAVE_ALIGN_Y_BOTTOM = 1,
    WEAVE_ALIGN_Y_CENTER = 2,
    WEAVE_ALIGN_Y_BASELINE = 3,
};

enum Weave__ElementConfigType : u32 {
    WEAVE__ELEMENT_CONFIG_TYPE_NONE = 0,
    WEAVE__ELEMENT_CONFIG_TYPE_BORDER = 1,
    WEAVE__ELEMENT_CONFIG_TYPE_FLOATING = 2,
    WEAVE__ELEMENT_CONFIG_TYPE_CLIP = 3,
    WEAVE__ELEMENT_CONFIG_TYPE_ASPECT = 4,
    WEAVE__ELEMENT_CONFIG_TYPE_IMAGE = 5,
    WEAVE__ELEMENT_CONFIG_TYPE_TEXT = 6,
    WEAVE__ELEMENT_CONFIG_TYPE_CUSTOM = 7,
    WEAVE__ELEMENT_CONFIG_TYPE_SHARED = 8,
};

// Attach points: horizontal part = point / 3 (left, centre, right), vertical = point mod 3.
enum Weave_FloatingAttachPointType : u32 {
    WEAVE_ATTACH_POINT_LEFT_TOP = 0,
    WEAVE_ATTACH_POINT_LEFT_CENTER = 1,
    WEAVE_ATTACH_POINT_LEFT_BOTTOM = 2,
    WEAVE_ATTACH_POINT_CENTER_TOP = 3,
    WEAVE_ATTACH_POINT_CENTER_CENTER = 4,
    WEAVE_ATTACH_POINT_CENTER_BOTTOM = 5,
    WEAVE_ATTACH_POINT_RIGHT_TOP = 6,
    WEAVE_ATTACH_POINT_RIGHT_CENTER = 7,
    WEAVE_ATTACH_POINT_RIGHT_BOTTOM = 8,
};

enum Weave_FloatingAttachToElement : u32 {
    WEAVE_ATTACH_TO_NONE = 0,
    WEAVE_ATTACH_TO_PARENT = 1,
    WEAVE_ATTACH_TO_ELEMENT_WITH_ID = 2,
    WEAVE_ATTACH_TO_ROOT = 3,
};

struct Weave_SizingAxis {
    f32 min;  // for percent: the fraction of the parent's inner size
    f32 max;
    u32 type;  // Weave__SizingType
};

struct Weave_Sizing {
    Weave_SizingAxis width, height;
};

struct Weave_Padding {
    f32 left, right, top, bottom;
};

struct Weave_Margin {
    u16 left, right, top, bottom;
};

struct Weave_LayoutConfig {
    Weave_Sizing sizing;
    Weave_Padding padding;
    u16 childGap;  // between consecutive children and between wrapped rows
    u16 reserved;
    u32 childAlignmentX;  // Weave_LayoutAlignmentX
    u32 childAlignmentY;  // Weave_LayoutAlignmentY
    u32 layoutDirection;  // Weave_LayoutDirection
    Weave_Margin margin;
};

struct Weave_FloatingElementConfig {
    Weave_Vector2 offset;
    Weave_Vector2 expand;  // width, height grown on every side
    u32 reserved;
    u32 parentId;  // attach target 2: the element's id; stored: the resolved parent
    i16 zIndex;
    u8 reserved2[2];
    u32 attachElement;       // Weave_FloatingAttachPointType of the element
    u32 attachParent;        // of the parent
    u32 pointerCaptureMode;  // 0 = the floating root captures the pointer
    u32 attachTo;            // Weave_FloatingAttachToElement
    u32 clipToParent;        // non-zero: clipped by the parent's clip element
    u32 keepInside;          // 1 = flip and shift into the layout area
};

struct Weave_ClipElementConfig {
    u8 horizontal;
    u8 vertical;
    u8 userScrollOffX;  // no user scrolling on that axis; children sized as if not clipping
    u8 userScrollOffY;
    Weave_Vector2 childOffset;  // scroll position applied to the children
};

struct Weave_BorderWidth {
    f32 left, right, top, bottom;
    f32 betweenChildren;
};

struct Weave_BorderElementConfig {
    Weave_Color color;
    Weave_BorderWidth width;
    u8 notAnInset;  // border widths do not grow the padding
    u8 outline;     // drawn outside: emitted even with zero widths, after a clip's scissor end
    u16 reserved;
};

struct Weave_SharedElementConfig {
    Weave_Color backgroundColor;
    Weave_CornerRadius cornerRadius;
    u32 cornerShapeMask;  // bit 1 top-left, 2 top-right, 4 bottom-left, 8 bottom-right: bevelled
    f32 cornerShapeAmount;
    void* userData;
    f32 firstMultiplier, secondMultiplier;
    f32 scaleX, scaleY;
    f32 translateX, translateY;
    f32 a, b, c, d;  // x' = a·x + c·y, y' = b·x + d·y
    f32 perspectiveX, perspectiveY;
    f32 pivotX, pivotY;  // fractions of the box; both 0 = the centre
};

struct Weave_ImageElementConfig {
    void* imageData;
};

struct Weave_AspectRatioElementConfig {
    f32 aspectRatio;
};

struct Weave_CustomElementConfig {
    void* customData;
};

// A clip shape: 3 or more points make a polygon of min(count, 8) points (fractions of the box
// plus pixel offsets); fewer make the box as a rounded rectangle with the four radii.
struct Weave_ClipPathShape {
    u32 pointCount;
    Weave_Vector2 points[8];
    Weave_Vector2 offsets[8];
    f32 radii[4];
};

// A mask shape is the UI's record; Weave reads only its second u32, the stop count.
struct Weave_MaskShape {
    u32 kind;
    u32 stopCount;
};

struct Weave_TransformDeclaration {
    bool hasTransform;
    f32 scaleX, scaleY;
    f32 translateX, translateY;
    f32 a, b, c, d;  // all zero = identity
    f32 perspectiveX, perspectiveY;
    f32 pivotX, pivotY;
    bool skewWasClamped;
};

struct Weave_ElementDeclaration {
    Weave_ElementId id;
    Weave_LayoutConfig layout;
    Weave_Color backgroundColor;
    Weave_CornerRadius cornerRadius;
    u32 cornerShapeMask;
    f32 cornerShapeAmount;
    f32 aspectRatio;
    void* imageData;
    Weave_FloatingElementConfig floating;
    void* customData;
    Weave_ClipElementConfig clip;
    struct {
        Weave_Color color;
        Weave_BorderWidth width;
        u8 notAnInset;
        u8 reserved;
        u16 reserved2;
    } border;
    void* userData;
    u32 hitTestMode;  // 1 = not reported by hit tests
    bool hasFirstMultiplier;
    f32 firstMultiplier;
    bool outline;
    bool hasSecondMultiplier;
    f32 secondMultiplier;
    Weave_TransformDeclaration transform;
    const Weave_ClipPathShape* clipPath;
    const Weave_MaskShape* mask;
};

// ---- Text ----

enum Weave_TextElementConfigWrapMode : i32 {
    WEAVE_TEXT_WRAP_WORDS = 0,
    WEAVE_TEXT_WRAP_NEWLINES = 1,
    WEAVE_TEXT_WRAP_NONE = 2,
    WEAVE_TEXT_WRAP_ELLIPSIS_END = 3,
    WEAVE_TEXT_WRAP_ELLIPSIS_START = 4,
    WEAVE_TEXT_WRAP_CHARACTERS = 5,
};

enum Weave_TextAlignment : i32 {
    WEAVE_TEXT_ALIGN_LEFT = 0,
    WEAVE_TEXT_ALIGN_CENTER = 1,
    WEAVE_TEXT_ALIGN_RIGHT = 2,
};

struct Weave_TextElementConfig {
    void* userData;
    Weave_Color textColor;
    u16 fontId;
    f32 fontSize;
    f32 letterSpacing;  // extra advance per character
    f32 lineHeight;     // 0 or less: the measured height
    i32 wrapMode;       // Weave_TextElementConfigWrapMode
    i32 textAlignment;  // Weave_TextAlignment
    f32 extraData[4];
    u16 padding;
    Weave_Color outlineColor;
    u16 outlineWidth;    // points; the measure adds it on every side
    f32 colorIntensity;  // multiplies the drawn colours' red, green and blue; 0 counts as 1
};

// Measures a slice: width, height and baseline (top to baseline). Must accept a slice of length 0.
typedef Weave_Dimensions (*Weave_MeasureTextFunction)(Weave_StringSlice text, Weave_TextElementConfig* config,
                                                      void* userData);

// ---- Render commands ----

enum Weave_RenderCommandType : u32 {
    WEAVE_RENDER_COMMAND_TYPE_NONE = 0,
    WEAVE_RENDER_COMMAND_TYPE_RECTANGLE = 1,
    WEAVE_RENDER_COMMAND_TYPE_BORDER = 2,
    WEAVE_RENDER_COMMAND_TYPE_TEXT = 3,
    WEAVE_RENDER_COMMAND_TYPE_IMAGE = 4,
    WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START = 5,
    WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END = 6,
    WEAVE_RENDER_COMMAND_TYPE_CUSTOM = 7,
};

struct Weave_RectangleRenderData {
    Weave_Color backgroundColor;
    Weave_CornerRadius cornerRadius;
};

struct Weave_BorderRenderData {
    Weave_Color color;
    Weave_CornerRadius cornerRadius;
    Weave_BorderWidth width;
};

struct Weave_TextRenderData {
    Weave_StringSlice stringContents;
    Weave_Color textColor;
    u16 fontId;
    f32 fontSize;
    f32 letterSpacing;
    f32 lineHeight;
    u8 ellipsis;
    u8 ellipsisAtStart;
    f32 extraData[4];
    u16 padding;
    Weave_Color outlineColor;
    u16 outlineWidth;    // points
    f32 baselineOffset;  // from the top of the command's box to the baseline
    f32 colorIntensity;
};

struct Weave_ImageRenderData {
    Weave_Color backgroundColor;
    Weave_CornerRadius cornerRadius;
    void* data;  // the image or custom data pointer
};

struct Weave_ScissorRenderData {
    u8 horizontal;
    u8 vertical;
};

union Weave_RenderData {
    Weave_RectangleRenderData rectangle;
    Weave_BorderRenderData border;
    Weave_TextRenderData text;
    Weave_ImageRenderData image;
    Weave_ImageRenderData custom;
    Weave_ScissorRenderData clip;
};

struct Weave_RenderCommand {
    Weave_BoundingBox boundingBox;  // layout coordinates, before the transform
    Weave_RenderData renderData;
    u8 reserved[8];
    void* userData;
    u32 id;
    i16 zIndex;
    f32 firstMultiplier, secondMultiplier;
    Weave_Transform transform;
    i32 clipPathIndex;  // 1-based, 0 = none
    u32 commandType;    // Weave_RenderCommandType
};

// ---- Pointer and scrolling ----

enum Weave_PointerDataInteractionState : i32 {
    WEAVE_POINTER_DATA_PRESSED_THIS_FRAME = 0,
    WEAVE_POINTER_DATA_PRESSED = 1,
    WEAVE_POINTER_DATA_RELEASED_THIS_FRAME = 2,
    WEAVE_POINTER_DATA_RELEASED = 3,
};

struct Weave_PointerData {
    Weave_Vector2 position;
    i32 state;  // Weave_PointerDataInteractionState
};

typedef void (*Weave_OnHoverFunction)(Weave_ElementId elementId, Weave_PointerData pointerData, uintptr_t userData);
typedef Weave_Vector2 (*Weave_QueryScrollOffsetFunction)(u32 elementId, void* userData);

struct Weave_ScrollContainerData {
    Weave_Vector2* scrollPosition;  // live: writing through it moves the container
    Weave_Dimensions scrollContainerDimensions;
    Weave_Dimensions contentDimensions;
    Weave_ClipElementConfig config;
    bool found;
};

struct Weave_ElementData {
    Weave_BoundingBox boundingBox;
    bool found;
};

struct Weave_TextElementLayout {
    Weave_BoundingBox boundingBox;
    struct Weave__WrappedTextLine* lines;
    i32 lineCount;
    f32 lineHeight;
    f32 fontSize;
    bool found;
};

#include "engine/ui/weave/weave_types.h"

// ---- Memory and context ----

u32 Weave_MinMemorySize(void);
Weave_Arena Weave_CreateArenaWithCapacityAndMemory(uintptr_t capacity, void* memory);
Weave_Context* Weave_Initialize(Weave_Arena* arena, Weave_Dimensions layoutDimensions, Weave_ErrorHandler errorHandler);
Weave_Context* Weave_GetCurrentContext(void);
void Weave_SetCurrentContext(Weave_Context* context);
void Weave_SetLayoutDimensions(Weave_Dimensions dimensions);
void Weave_SetMaxElementCount(i32 count);
i32 Weave_GetMaxElementCount(void);
void Weave_SetMaxMeasureTextCacheWordCount(i32 count);
i32 Weave_GetMaxMeasureTextCacheWordCount(void);
void Weave_SetMeasureTextFunction(Weave_MeasureTextFunction function, void* userData);
void* Weave_GetMeasureTextUserData(void);
void Weave_SetCullingEnabled(bool enabled);
void Weave_SetDebugModeEnabled(bool enabled);
bool Weave_IsDebugModeEnabled(void);

// ---- Element ids ----

Weave_ElementId Weave__HashString(Weave_String key, u32 offset, u32 seed);
Weave_ElementId Weave__HashNumber(u32 offset, u32 seed);
Weave_ElementId Weave_GetElementId(Weave_String key);
Weave_ElementId Weave_GetElementIdWithIndex(Weave_String key, u32 index);

// ---- Element tree ----

void Weave__SetElementSource(const char* file, i32 line);
void Weave_BeginLayout(void);
void Weave__OpenElement(void);
void Weave__ConfigureOpenElement(Weave_ElementDeclaration declaration);
void Weave__ConfigureOpenElementPtr(const Weave_ElementDeclaration* declaration);
void Weave__CloseElement(void);
Weave_RenderCommandArray Weave_EndLayout(void);
Weave_LayoutElementHashMapItem* Weave__AddHashMapItem(Weave_ElementId elementId, Weave_LayoutElement* layoutElement,
                                                      u32 idAlias);
Weave_LayoutElementHashMapItem* Weave__GetHashMapItem(u32 id);
i32 Weave__AllocateClipPathNode(const Weave__ClipPathNode* description, const Weave__LayoutElementTreeNode* treeNode);
const Weave__ClipPathNode* Weave_GetClipPathNodes(i32* count);
i32 Weave_GetTreeRootCount(void);
Weave_ElementId Weave_GetTreeRootId(i32 index);

// ---- Text ----

Weave_TextElementConfig* Weave__StoreTextElementConfig(Weave_TextElementConfig config);
void Weave__OpenTextElement(Weave_String text, Weave_TextElementConfig* config);
Weave__MeasureTextCacheItem* Weave__MeasureTextCached(Weave_String* text, Weave_TextElementConfig* config);
void Weave_ResetMeasureTextCache(void);
u32 Weave__HashStringContentsWithConfig(Weave_String* text, Weave_TextElementConfig* config);
u64 Weave__HashData(const u8* data, u64 length);
f32 Weave__MeasureWidestCharacter(Weave__MeasureTextCacheItem* entry, Weave_String* text,
                                  Weave_TextElementConfig* config);
f32 Weave__MeasureEllipsis(Weave_TextElementConfig* config);
i32 Weave__FitTextPrefix(Weave_String text, Weave_TextElementConfig* config, f32 maxWidth);
i32 Weave__FitTextSuffix(Weave_String text, Weave_TextElementConfig* config, f32 maxWidth);
i32 Weave__Utf8SequenceLength(Weave_String text, i32 index);
Weave_TextElementLayout Weave_GetTextElementLayout(Weave_ElementId id);

// ---- Final layout ----

void Weave__CalculateFinalLayout(void);
Weave_BoundingBox Weave__ClipRectOfId(u32 id);
// The same, with *apart set when two boxes of the clip chain do not meet: the rectangle is then a
// clamped edge that shows nothing.
Weave_BoundingBox Weave__ClipRectOfIdApart(u32 id, bool* apart);
bool Weave__InvertTransform(const Weave_Transform* t, Weave_Transform* out);
Weave_Transform Weave__ComposeTransforms(const Weave_Transform* a, const Weave_Transform* b);
Weave_Vector2 Weave__TransformPoint(const Weave_Transform* t, Weave_Vector2 p);
// False when the configuration leaves its element's local transforms the identity.
bool Weave__SharedConfigMoves(const Weave_SharedElementConfig* shared);
// Every element's transforms are composed and tested, so these two are inline.
static inline bool Weave__TransformIsIdentity(const Weave_Transform* t) {
    return t->m[0] == 1 && t->m[1] == 0 && t->m[2] == 0 && t->m[3] == 1 && t->m[4] == 0 && t->m[5] == 0 &&
           t->m[6] == 0 && t->m[7] == 0 && t->m[8] == 0;
}
static inline Weave_Transform Weave__IdentityTransform(void) {
    return Weave_Transform{{1, 0, 0, 1, 0, 0, 0, 0, 0}};
}

// ---- Pointer, hover and scrolling ----

void Weave_SetPointerState(Weave_Vector2 position, bool isPointerDown);
bool Weave_Hovered(void);
void Weave_OnHover(Weave_OnHoverFunction function, uintptr_t userData);
bool Weave_PointerOver(Weave_ElementId elementId);
Weave_ElementIdArray Weave_GetPointerOverIds(void);
Weave_ElementData Weave_GetElementData(Weave_ElementId elementId);
bool Weave_PointerHitsLayout(Weave_Vector2 position);
void Weave_UpdateScrollContainers(bool enableDragScrolling, Weave_Vector2 scrollDelta, f32 deltaTime);
Weave_ScrollContainerData Weave_GetScrollContainerData(Weave_ElementId elementId);
Weave_Vector2 Weave_GetScrollOffset(void);
void Weave_StopScrollMomentum(Weave_ElementId elementId);
void Weave_SetExternalScrollHandlingEnabled(bool enabled);
void Weave_SetQueryScrollOffsetFunction(Weave_QueryScrollOffsetFunction function, void* userData);
