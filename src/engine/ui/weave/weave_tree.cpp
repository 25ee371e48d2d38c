// weave_tree.cpp: the element tree of one layout: begin and end, open, configure and close, the
// stored configurations, the persistent id map with duplicate reports, tree roots of floating
// elements, clip-path nodes and the fit sizes computed on close.
#include <stddef.h>
#include <string.h>

#include "engine/ui/weave/internal/weave_internal.h"
#include "engine/ui/weave/weave.h"

extern Weave_QueryScrollOffsetFunction Weave__QueryScrollOffset;
void Weave__ResetEphemeralMemory(void);

static const char WEAVE_TEXT_DUPLICATE[] =
    "An element with this ID was already previously declared during this layout.";
static const char WEAVE_TEXT_FLOATING_PARENT[] =
    "A floating element was declared with a parentId, but no element with that ID was found.";
static const char WEAVE_TEXT_PERCENT[] =
    "An element was configured with WEAVE_SIZING_PERCENT, but the provided percentage value was over 1.0. Weave "
    "expects a value between 0 and 1, i.e. 20% is 0.2.";
static const char WEAVE_TEXT_SKEW[] = "A skew of 90 degrees or more was clamped to 89.9.";
static const char WEAVE_TEXT_ELEMENTS[] = "Weave Error: Layout elements exceeded Weave__maxElementCount";
static const char WEAVE_TEXT_CLIP_PATHS[] = "Weave ran out of clip-path nodes; the element is drawn unclipped.";
static const char WEAVE_TEXT_SCROLL_CONTAINERS[] =
    "Weave ran out of scroll containers; the element clips but does not scroll in this layout.";
static const char WEAVE_TEXT_ID_MAP[] =
    "Weave ran out of element ids; elements declared past them cannot be looked up in this layout. Try using "
    "Weave_SetMaxElementCount() with a higher value.";

static const char WEAVE_TEXT_LEFT_OPEN[] = "Elements were left open at the end of the layout; the layout closed them.";
static const char WEAVE_TEXT_EXTRA_CLOSE[] = "An element was closed with no element open; the close was ignored.";
static const char WEAVE_TEXT_NO_LAYOUT[] = "Weave_EndLayout was called with no layout begun; it laid out nothing.";

static Weave_String weave_cstr(const char* text) {
    return Weave_String{true, (i32)strlen(text), text};
}

static void weave_report(Weave_ErrorData data) {
    Weave_Context* c = ctx();
    data.userData = c->errorHandler.userData;
    c->errorHandler.errorHandlerFunction(data);
}

static bool weave_bits_nonzero(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    return bits != 0;
}

// Four floats of a record (a padding's or border's sides) as one value, added and checked side by
// side: the declaration of every element works them out, one at a time they take several times
// the instructions.
typedef f32 Weave__Sides __attribute__((vector_size(16)));
typedef i32 Weave__SidesMask __attribute__((vector_size(16)));

static_assert(sizeof(Weave_Padding) == 16 && sizeof(Weave_CornerRadius) == 16, "four floats");
static_assert(offsetof(Weave_BorderWidth, bottom) == 12, "four sides first");

static inline Weave__Sides weave_sides(const void* first) {
    Weave__Sides v;
    memcpy(&v, first, sizeof v);
    return v;
}

// A padding or border width that is not a finite number makes no room: summed into sizes and
// positions it would turn the element, its fixed-size ancestors and the siblings after it NaN.
// Each side is kept, bit for bit, or replaced by +0.
static inline Weave__Sides weave_room(Weave__Sides v) {
    Weave__SidesMask bits = (Weave__SidesMask)v;
    Weave__Sides magnitude = (Weave__Sides)(bits & 0x7fffffff);
    Weave__SidesMask finite = magnitude <= WEAVE_MAX_FLOAT;  // false for a NaN
    return (Weave__Sides)(bits & finite);
}

// Whether any of the 16 bytes from `first` is set (four floats, any of them other than +0), in
// two reads.
static inline bool weave_any_bits16(const void* first) {
    u64 a, b;
    memcpy(&a, first, 8);
    memcpy(&b, (const char*)first + 8, 8);
    return (a | b) != 0;
}

static i32 weave_element_index(Weave_LayoutElement* element) {
    return (i32)(element - ctx()->layoutElements.internalArray);
}

Weave__ScrollContainerDataInternal* Weave__FindScrollContainer(u32 elementId) {
    Weave_Context* c = ctx();
    for (i32 i = 0; i < c->scrollContainerDatas.length; i++) {
        if (c->scrollContainerDatas.internalArray[i].elementId == elementId)
            return &c->scrollContainerDatas.internalArray[i];
    }
    return nullptr;
}

void Weave__SetElementSource(const char* file, i32 line) {
    Weave_Context* c = ctx();
    if (!c) return;
    c->sourceFile = file;
    c->sourceLine = line;
}

// ---- Id map ----

Weave_LayoutElementHashMapItem* Weave__GetHashMapItem(u32 id) {
    Weave_Context* c = ctx();
    if (c->layoutElementsHashMap.capacity == 0) return Weave__DefaultRecord<Weave_LayoutElementHashMapItem>();
    i32 index = c->layoutElementsHashMap.internalArray[id % (u32)c->layoutElementsHashMap.capacity];
    while (index != -1) {
        Weave_LayoutElementHashMapItem* item = Weave__Array_Get(&c->layoutElementsHashMapInternal, index);
        if (item->elementId.id == id) return item;
        if (item == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>()) break;
        index = item->nextIndex;
    }
    return Weave__DefaultRecord<Weave_LayoutElementHashMapItem>();
}

// A declaration of an id already in the map: a duplicate when this layout declared it before,
// else the item moves to this layout.
__attribute__((always_inline)) static inline Weave_LayoutElementHashMapItem* weave_redeclare(
    Weave_Context* c, i32 index, const Weave_ElementId* elementId, Weave_LayoutElement* layoutElement, u32 idAlias) {
    Weave_LayoutElementHashMapItem* item = &c->layoutElementsHashMapInternal.internalArray[index];
    layoutElement->idMapSlot = index + 1;
    c->idMapCursor = index + 1;
    // The same element configured again with its id is no duplicate: the item, its alias and any
    // hover callback set meanwhile stay as they are.
    if (item->generation > c->generation && item->layoutElement == layoutElement) return item;
    if (item->generation > c->generation) {
        Weave_ErrorData data = {};
        data.errorType = WEAVE_ERROR_TYPE_DUPLICATE_ID;
        data.errorText = weave_cstr(WEAVE_TEXT_DUPLICATE);
        data.elementId = *elementId;
        data.otherElementId = item->elementId;
        data.sourceFile = c->sourceFile;
        data.sourceLine = c->sourceLine;
        data.otherSourceFile = item->sourceFile;
        data.otherSourceLine = item->sourceLine;
        weave_report(data);
        return item;
    }
    weave_take_item(c, item, elementId, layoutElement, idAlias);
    return item;
}

Weave_LayoutElementHashMapItem* Weave__AddHashMapItem(Weave_ElementId elementId, Weave_LayoutElement* layoutElement,
                                                      u32 idAlias) {
    return Weave__DeclareId(&elementId, layoutElement, idAlias);
}

Weave_LayoutElementHashMapItem* Weave__DeclareId(const Weave_ElementId* elementId, Weave_LayoutElement* layoutElement,
                                                 u32 idAlias) {
    Weave_Context* c = ctx();
    Weave__Array<Weave_LayoutElementHashMapItem>* items = &c->layoutElementsHashMapInternal;
    layoutElement->idMapSlot = 0;
    if (c->layoutElementsHashMap.capacity == 0) return nullptr;
    // Items keep the order their ids were first declared in, and ids are unique in the map, so a
    // tree declared as in the last layout finds each id in the item after the previous one: the
    // same item the bucket chain leads to, without the chain's scattered reads.
    i32 cursor = c->idMapCursor;
    if (cursor >= 0 && cursor < items->length && items->internalArray[cursor].elementId.id == elementId->id) {
        weave_prefetch_next_items(&items->internalArray[cursor]);
        return weave_redeclare(c, cursor, elementId, layoutElement, idAlias);
    }
    i32 bucket = (i32)(elementId->id % (u32)c->layoutElementsHashMap.capacity);
    i32 index = c->layoutElementsHashMap.internalArray[bucket];
    i32 last = -1;
    while (index != -1) {
        Weave_LayoutElementHashMapItem* item = Weave__Array_Get(items, index);
        if (item->elementId.id == elementId->id) return weave_redeclare(c, index, elementId, layoutElement, idAlias);
        if (item == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>()) break;
        last = index;
        index = item->nextIndex;
    }
    if (items->length >= items->capacity - 1) {
        if (!c->booleanWarnings.idMapExceeded) {
            c->booleanWarnings.idMapExceeded = true;
            Weave_ErrorData data = {};
            data.errorType = WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED;
            data.errorText = weave_cstr(WEAVE_TEXT_ID_MAP);
            data.elementId = *elementId;
            weave_report(data);
        }
        return nullptr;
    }
    Weave_LayoutElementHashMapItem fresh = {};
    fresh.elementId = *elementId;
    fresh.nextIndex = -1;
    fresh.generation = c->generation + 1;
    fresh.idAlias = idAlias;
    fresh.layoutElement = layoutElement;
    fresh.sourceFile = c->sourceFile;
    fresh.sourceLine = c->sourceLine;
    fresh.debugData = Weave__Array_Add(&c->debugElementData, Weave__DebugElementData{});
    Weave_LayoutElementHashMapItem* added = Weave__Array_Add(items, fresh);
    i32 added_index = items->length - 1;
    *Weave__ItemTransformsOf(added) = Weave__ItemTransforms{};
    layoutElement->idMapSlot = added_index + 1;
    c->idMapCursor = added_index + 1;
    if (last == -1)
        c->layoutElementsHashMap.internalArray[bucket] = added_index;
    else
        Weave__Array_Get(items, last)->nextIndex = added_index;
    return added;
}

// Drops ids the last layout did not declare, keeping the survivors in order.
static void weave_rebuild_id_map(Weave_Context* c) {
    Weave__Array<Weave_LayoutElementHashMapItem>* items = &c->layoutElementsHashMapInternal;
    i32 buckets = c->layoutElementsHashMap.capacity;
    for (i32 i = 0; i < buckets; i++) c->layoutElementsHashMap.internalArray[i] = -1;
    i32 kept = 0;
    for (i32 i = 0; i < items->length; i++) {
        Weave_LayoutElementHashMapItem item = items->internalArray[i];
        if (item.generation != c->generation + 1) continue;
        Weave__DebugElementData flags = {};
        if (item.debugData) flags = *item.debugData;
        c->debugElementData.internalArray[kept] = flags;
        item.debugData = &c->debugElementData.internalArray[kept];
        i32 bucket = (i32)(item.elementId.id % (u32)buckets);
        item.nextIndex = c->layoutElementsHashMap.internalArray[bucket];
        c->layoutElementsHashMap.internalArray[bucket] = kept;
        if (i < c->layoutElementsHashMapTransforms.capacity && kept != i)
            c->layoutElementsHashMapTransforms.internalArray[kept] =
                c->layoutElementsHashMapTransforms.internalArray[i];
        items->internalArray[kept++] = item;
    }
    items->length = kept;
    c->debugElementData.length = kept;
}

// ---- Begin, open, configure ----

void Weave_BeginLayout(void) {
    Weave_Context* c = ctx();
    Weave__ResetEphemeralMemory();
    // The map holds two layouts' ids: the last layout's, which stay one more layout, and this
    // one's. Once it has no room left for a whole layout of new ids, only the last layout's stay.
    i32 cap = c->layoutElementsHashMapInternal.capacity;
    if (cap > 0 && c->layoutElementsHashMapInternal.length > cap - c->layoutElements.capacity) weave_rebuild_id_map(c);
    c->generation++;
    c->dynamicElementIndex = 0;
    c->idMapCursor = 0;
    c->anonymousIdItem = 0;
    c->anonymousIdFound = 0;
    f32 rootWidth = c->layoutDimensions.width;
    if (c->debugModeEnabled) rootWidth -= 400;
    c->booleanWarnings = {};
    c->baselineListIncomplete = false;
    c->closedElementCount = 0;
    Weave__OpenElement();
    Weave_ElementDeclaration root = {};
    root.id = Weave__HashString(weave_cstr("Weave__RootContainer"), 0, 0);
    root.layout.sizing.width = {rootWidth, rootWidth, WEAVE__SIZING_TYPE_FIXED};
    root.layout.sizing.height = {c->layoutDimensions.height, c->layoutDimensions.height, WEAVE__SIZING_TYPE_FIXED};
    root.hitTestMode = 1;
    Weave__ConfigureOpenElementPtr(&root);
    Weave__Array_Add(&c->openLayoutElementStack, 0);
    Weave__Array_Add(&c->layoutElementTreeRoots, Weave__LayoutElementTreeRoot{0, 0, 0, 0, {0, 0}, 1, 1});
    c->layoutOpen = true;
}

void Weave__OpenElement(void) {
    Weave_Context* c = ctx();
    if (c->layoutElements.length >= c->layoutElements.capacity - 1 || c->booleanWarnings.maxElementsExceeded) {
        c->booleanWarnings.maxElementsExceeded = true;
        return;
    }
    Weave__AppendLayoutElement(c);
    Weave__Array_Add(&c->openLayoutElementStack, c->layoutElements.length - 1);
}

template <typename T>
static T* weave_store(Weave__Array<T>* array, T value) {
    if (ctx()->booleanWarnings.maxElementsExceeded) return Weave__DefaultRecord<T>();
    return Weave__Array_Add(array, value);
}

static void weave_attach(Weave_LayoutElement* element, u32 type, void* config) {
    Weave_Context* c = ctx();
    Weave_ElementConfig* slot = Weave__Array_Push(&c->elementConfigs);
    if (!slot) return;
    slot->type = type;
    slot->config = config;
    element->configCount++;
    element->configTypes |= 1u << type;
}

static Weave_LayoutElement* weave_stack_element(i32 depth_from_top) {
    Weave_Context* c = ctx();
    i32 index =
        Weave__Array_GetValue(&c->openLayoutElementStack, c->openLayoutElementStack.length - 1 - depth_from_top);
    return Weave__Array_Get(&c->layoutElements, index);
}

static Weave_ElementId weave_anonymous_id(void) {
    Weave_LayoutElement* parent = weave_stack_element(1);
    return weave_hash_number(parent->childrenOrTextContent.children.length, parent->id);
}

u32 Weave__EnsureOpenElementId(void) {
    Weave_Context* c = ctx();
    Weave_LayoutElement* element = Weave__GetOpenLayoutElement();
    if (element->id == 0) {
        Weave_ElementId id = weave_anonymous_id();
        element->id = id.id;
        i32 cursor = c->idMapCursor, before = c->layoutElementsHashMapInternal.length;
        weave_declare_id(&id, element, 0);
        const bool added = c->layoutElementsHashMapInternal.length == before + 1;
        c->anonymousIdItem = added ? before + 1 : 0;
        c->anonymousIdFound = added ? 0 : element->idMapSlot;
        c->anonymousIdCursor = cursor;
        Weave__Array_Set(&c->layoutElementIdStrings, weave_element_index(element), Weave_String{});
    }
    return element->id;
}

// An element that asks for its hover state or scroll offset before its own id is configured was
// given an anonymous id. When that id's item was added for it and is still the newest, the item
// goes again as the own id is configured, so the element holds one id in the map, as when it asks
// after its id (a tree of such elements would fill the map twice as fast). The anonymous id stays
// the own item's alias, which answers hover queries made with it.
//
// An element whose anonymous id was its own in an earlier layout finds that id's item still in the
// map. The item then counts as not declared by this layout, as if the element had not asked: the
// next rebuild drops it, and from then on the early question adds the id afresh and the above takes
// it back. Kept declared, the item would stay for as long as the element asks first, two ids for
// one element, and a tree of such elements whose own ids change fills the map.
static void weave_take_back_anonymous_id(Weave_Context* c, Weave_LayoutElement* element) {
    Weave__Array<Weave_LayoutElementHashMapItem>* items = &c->layoutElementsHashMapInternal;
    i32 found = c->anonymousIdFound;
    c->anonymousIdFound = 0;
    if (found > 0 && found == element->idMapSlot && found <= items->length) {
        Weave_LayoutElementHashMapItem* item = &items->internalArray[found - 1];
        if (item->layoutElement == element && item->generation == c->generation + 1) item->generation = c->generation;
    }
    i32 slot = c->anonymousIdItem;
    c->anonymousIdItem = 0;
    if (slot == 0 || slot != element->idMapSlot || slot != items->length) return;
    i32 index = slot - 1;
    Weave_LayoutElementHashMapItem* item = &items->internalArray[index];
    // Added last, the item ends its bucket's chain.
    i32* link = &c->layoutElementsHashMap.internalArray[item->elementId.id % (u32)c->layoutElementsHashMap.capacity];
    while (*link != -1 && *link != index) link = &items->internalArray[*link].nextIndex;
    if (*link != index) return;
    *link = -1;
    Weave__Array<Weave__DebugElementData>* debug = &c->debugElementData;
    if (debug->length > 0 && item->debugData == &debug->internalArray[debug->length - 1]) debug->length--;
    items->length--;
    c->idMapCursor = c->anonymousIdCursor;
    element->idMapSlot = 0;
}

void Weave__ReportMissingFloatingParent(void) {
    Weave_ErrorData data = {};
    data.errorType = WEAVE_ERROR_TYPE_FLOATING_CONTAINER_PARENT_NOT_FOUND;
    data.errorText = weave_cstr(WEAVE_TEXT_FLOATING_PARENT);
    weave_report(data);
}

// root: the element's tree root from an earlier declaration in this layout, else -1. The float
// keeps that place among the roots (and the id it named), before the floats declared inside it.
static void weave_configure_floating(Weave_Context* c, Weave_LayoutElement* element, const Weave_ElementDeclaration* d,
                                     Weave_ElementId* id, i32 root) {
    Weave_FloatingElementConfig floating = d->floating;
    i32 index = weave_element_index(element);
    i32 stack = c->openLayoutElementStack.length;
    for (i32 depth = stack - 2; depth >= 0; depth--) {
        Weave_LayoutElement* ancestor =
            Weave__Array_Get(&c->layoutElements, c->openLayoutElementStack.internalArray[depth]);
        Weave_ElementConfig* config = Weave__FindElementConfig(ancestor, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING);
        if (config) {
            i16 z = ((Weave_FloatingElementConfig*)config->config)->zIndex;
            if (z > floating.zIndex) floating.zIndex = z;
            break;
        }
    }
    u32 clipCandidate = 0;
    if (floating.attachTo == WEAVE_ATTACH_TO_PARENT) {
        floating.parentId = weave_stack_element(1)->id;
        if (c->openClipElementStack.length > 0)
            clipCandidate = (u32)c->openClipElementStack.internalArray[c->openClipElementStack.length - 1];
    } else if (floating.attachTo == WEAVE_ATTACH_TO_ELEMENT_WITH_ID && (floating.parentId != id->id || !id->id)) {
        // Its own id is declared next; the close takes the float off it (weave_detach_from_inside).
        Weave_LayoutElementHashMapItem* parent = Weave__GetHashMapItem(floating.parentId);
        if (parent == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>()) {
            Weave__ReportMissingFloatingParent();
        } else if (parent->generation == c->generation + 1) {
            clipCandidate =
                (u32)Weave__Array_GetValue(&c->layoutElementClipElementIds, weave_element_index(parent->layoutElement));
        }
    } else if (floating.attachTo == WEAVE_ATTACH_TO_ROOT) {
        floating.parentId = Weave__HashString(weave_cstr("Weave__RootContainer"), 0, 0).id;
    }
    Weave__Array<Weave__LayoutElementTreeRoot>* roots = &c->layoutElementTreeRoots;
    if (id->id == 0)
        *id = Weave__HashString(weave_cstr("Weave__FloatingContainer"), (u32)(root >= 0 ? root : roots->length), 0);
    u32 clipElementId = floating.clipToParent ? clipCandidate : 0;
    Weave__Array_Set(&c->layoutElementClipElementIds, index, (i32)clipElementId);
    Weave__Array_Add(&c->openClipElementStack, (i32)clipElementId);
    f32 first = 1, second = 1;
    for (i32 depth = stack - 2; depth >= 0; depth--) {
        Weave_LayoutElement* ancestor =
            Weave__Array_Get(&c->layoutElements, c->openLayoutElementStack.internalArray[depth]);
        Weave_ElementConfig* config = Weave__FindElementConfig(ancestor, WEAVE__ELEMENT_CONFIG_TYPE_SHARED);
        if (config) {
            first *= ((Weave_SharedElementConfig*)config->config)->firstMultiplier;
            second *= ((Weave_SharedElementConfig*)config->config)->secondMultiplier;
        }
    }
    Weave__LayoutElementTreeRoot entry = {index, floating.parentId, clipElementId, floating.zIndex, {0, 0}, first,
                                          second};
    if (root >= 0)
        roots->internalArray[root] = entry;
    else
        Weave__Array_Add(roots, entry);
    weave_attach(element, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING, weave_store(&c->floatingElementConfigs, floating));
}

static void weave_configure_clip(Weave_Context* c, Weave_LayoutElement* element, const Weave_ElementDeclaration* d) {
    // A NaN offset (a caller's scroll arithmetic gone wrong) would place every child at NaN: the
    // children stay unscrolled on that axis instead.
    Weave_ClipElementConfig clip = d->clip;
    if (clip.childOffset.x != clip.childOffset.x) clip.childOffset.x = 0;
    if (clip.childOffset.y != clip.childOffset.y) clip.childOffset.y = 0;
    weave_attach(element, WEAVE__ELEMENT_CONFIG_TYPE_CLIP, weave_store(&c->clipElementConfigs, clip));
    Weave__Array_Add(&c->openClipElementStack, (i32)element->id);
    Weave__ScrollContainerDataInternal* record = Weave__FindScrollContainer(element->id);
    if (record) {
        record->openThisFrame = true;
        record->layoutElement = element;
    } else if (c->scrollContainerDatas.length < c->scrollContainerDatas.capacity) {
        Weave__ScrollContainerDataInternal fresh = {};
        fresh.layoutElement = element;
        fresh.scrollOrigin = {-1, -1};
        fresh.elementId = element->id;
        fresh.openThisFrame = true;
        record = Weave__Array_Add(&c->scrollContainerDatas, fresh);
    } else {
        // Every record is taken: the element still clips, it just keeps no scroll state.
        Weave_ErrorData data = {};
        data.errorType = WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED;
        data.errorText = weave_cstr(WEAVE_TEXT_SCROLL_CONTAINERS);
        weave_report(data);
        return;
    }
    if (c->externalScrollHandlingEnabled && Weave__QueryScrollOffset)
        record->scrollPosition = Weave__QueryScrollOffset(element->id, c->queryScrollOffsetUserData);
}

// Fills the shared configuration of a declaration that needs one: its look, multipliers and
// transform, neutral where the declaration leaves them out. Written where it stays, every field.
// `plain`: the declaration is known to carry no multipliers and no transform.
__attribute__((always_inline)) static inline void weave_fill_shared(Weave_SharedElementConfig* shared,
                                                                    const Weave_ElementDeclaration* d, bool hasRadius,
                                                                    bool plain) {
    const Weave_TransformDeclaration* t = &d->transform;
    shared->backgroundColor = d->backgroundColor.a > 0 ? d->backgroundColor : Weave_Color{};
    shared->cornerRadius = hasRadius ? d->cornerRadius : Weave_CornerRadius{};
    shared->cornerShapeMask = hasRadius ? d->cornerShapeMask : 0;
    shared->cornerShapeAmount = hasRadius ? d->cornerShapeAmount : 0;
    shared->userData = d->userData;
    shared->firstMultiplier = !plain && d->hasFirstMultiplier ? d->firstMultiplier : 1;
    shared->secondMultiplier = !plain && d->hasSecondMultiplier ? d->secondMultiplier : 1;
    if (plain || !t->hasTransform) {
        shared->scaleX = shared->scaleY = 1;
        shared->translateX = shared->translateY = 0;
        shared->a = shared->d = 1;
        shared->b = shared->c = 0;
        shared->perspectiveX = shared->perspectiveY = 0;
        shared->pivotX = shared->pivotY = 0;
        return;
    }
    shared->scaleX = t->scaleX;
    shared->scaleY = t->scaleY;
    shared->translateX = t->translateX;
    shared->translateY = t->translateY;
    bool linear = t->a != 0 || t->b != 0 || t->c != 0 || t->d != 0;
    shared->a = linear ? t->a : 1;
    shared->b = linear ? t->b : 0;
    shared->c = linear ? t->c : 0;
    shared->d = linear ? t->d : 1;
    shared->perspectiveX = t->perspectiveX;
    shared->perspectiveY = t->perspectiveY;
    shared->pivotX = t->pivotX;
    shared->pivotY = t->pivotY;
}

// Attaches a filled shared configuration to the element (the default record when the store is
// full); `plain` as for weave_fill_shared.
__attribute__((always_inline)) static inline Weave_SharedElementConfig* weave_attach_shared(
    Weave_Context* c, Weave_LayoutElement* element, const Weave_ElementDeclaration* d, bool hasRadius, bool plain) {
    Weave_SharedElementConfig* shared = Weave__Array_Push(&c->sharedElementConfigs);
    if (shared)
        weave_fill_shared(shared, d, hasRadius, plain);
    else
        shared = Weave__DefaultRecord<Weave_SharedElementConfig>();
    weave_attach(element, WEAVE__ELEMENT_CONFIG_TYPE_SHARED, shared);
    return shared;
}

// An element configured again (before or after its children) takes the new declaration alone:
// what the earlier one put on the clip stack goes, or it would clip the elements after it. Its tree
// root, which a float declared again takes over in place, is returned (else -1); a float declared
// again as no float loses it, or the element would be laid out and drawn once per declaration.
static i32 weave_forget_configuration(Weave_Context* c, Weave_LayoutElement* element, i32 index, bool floats) {
    const u32 floating = 1u << WEAVE__ELEMENT_CONFIG_TYPE_FLOATING, clip = 1u << WEAVE__ELEMENT_CONFIG_TYPE_CLIP;
    i32 pushed = (element->configTypes & floating ? 1 : 0) + (element->configTypes & clip ? 1 : 0);
    Weave__Array<i32>* stack = &c->openClipElementStack;
    stack->length = stack->length > pushed ? stack->length - pushed : 0;
    if (!(element->configTypes & floating)) return -1;
    Weave__Array<Weave__LayoutElementTreeRoot>* roots = &c->layoutElementTreeRoots;
    for (i32 k = roots->length - 1; k > 0; k--) {
        if (roots->internalArray[k].layoutElementIndex != index) continue;
        if (floats) return k;
        memmove(&roots->internalArray[k], &roots->internalArray[k + 1],
                (size_t)(roots->length - k - 1) * sizeof roots->internalArray[0]);
        roots->length--;
        return -1;
    }
    return -1;
}

static inline u64 weave_bits64(const void* first) {
    u64 v;
    memcpy(&v, first, 8);
    return v;
}
static inline u32 weave_bits32(const void* first) {
    u32 v;
    memcpy(&v, first, 4);
    return v;
}

// Whether the declaration asks for nothing but sizes, padding, gap, alignment, direction, an id, a
// look (colour, corner radii, user data) and a hit-test mode, for an element neither configured nor
// given an id before: no margin, border (nor its inset flag), outline, clip, float, image, custom content, aspect
// ratio, shape, transform or multipliers, no percent size and no children on baselines. Most elements of a tree are
// such; the fields that must be zero for them are read whole and tested at once. A non-zero bit anywhere (a negative
// zero ratio, a reserved field set) only sends the declaration the general way.
static inline bool weave_plain_declaration(const Weave_ElementDeclaration* d, const Weave_LayoutElement* element) {
    static_assert(
        sizeof d->border.width == 20 && offsetof(Weave_ClipElementConfig, vertical) == 1 &&
            offsetof(Weave_ElementDeclaration, hasSecondMultiplier) == offsetof(Weave_ElementDeclaration, outline) + 1,
        "the border widths in a word and two double words; the clip axes and the outline with the "
        "second multiplier's flag side by side");
    const char* width = (const char*)&d->border.width;
    u16 clipAxes, outlineAndSecond;
    memcpy(&clipAxes, &d->clip.horizontal, 2);
    memcpy(&outlineAndSecond, &d->outline, 2);
    u64 unused = weave_bits64(&d->layout.margin) | weave_bits32(&d->aspectRatio) | (uintptr_t)d->imageData |
                 d->floating.attachTo | (uintptr_t)d->customData | clipAxes | weave_bits32(width) |
                 weave_bits64(width + 4) | weave_bits64(width + 12) | d->border.notAnInset | d->hasFirstMultiplier |
                 outlineAndSecond | d->transform.hasTransform | (uintptr_t)d->clipPath | (uintptr_t)d->mask |
                 element->configTypes | element->id;
    const Weave_LayoutConfig* layout = &d->layout;
    return (unused == 0) & (layout->sizing.width.type != WEAVE__SIZING_TYPE_PERCENT) &
           (layout->sizing.height.type != WEAVE__SIZING_TYPE_PERCENT) &
           (layout->childAlignmentY != WEAVE_ALIGN_Y_BASELINE);
}

// The configuration of a plain declaration (see weave_plain_declaration): what the general way
// below does for one, without its tests of the features the declaration leaves out.
__attribute__((always_inline)) static inline void weave_configure_plain(Weave_Context* c, Weave_LayoutElement* element,
                                                                        const Weave_ElementDeclaration* d) {
    i32 index = weave_element_index(element);
    Weave_LayoutConfig& layout = element->layout;
    layout = d->layout;
    // Plus +0 on every side, as the zero border widths add in the general way (a side of -0 turns +0).
    Weave__Sides padding = weave_room(weave_sides(&d->layout.padding) + Weave__Sides{});
    memcpy(&layout.padding, &padding, sizeof layout.padding);
    element->configStart = (u32)c->elementConfigs.length;
    element->flags = 0;
    const bool hasRadius = weave_any_bits16(&d->cornerRadius);
    if (d->backgroundColor.a > 0 || hasRadius || d->userData) weave_attach_shared(c, element, d, hasRadius, true);
    const Weave_ElementId* id = &d->id;
    if (id->id != 0) {
        element->id = id->id;
        weave_declare_id(id, element, 0);
        Weave__Array_Set(&c->layoutElementIdStrings, index, id->stringId);
    } else {
        Weave__EnsureOpenElementId();
    }
    c->anonymousIdItem = 0;
    c->anonymousIdFound = 0;
    c->sourceFile = nullptr;
    c->sourceLine = 0;
    element->hitTestMode = d->hitTestMode;
}

void Weave__ConfigureOpenElement(Weave_ElementDeclaration declaration) {
    Weave__ConfigureOpenElementPtr(&declaration);
}

// Out of line, with the registers it saves: a plain declaration takes the way above.
__attribute__((noinline)) static void weave_configure_general(Weave_Context* c, Weave_LayoutElement* element,
                                                              const Weave_ElementDeclaration* d) {
    i32 index = weave_element_index(element);

    // Copied where it stays, as with every record appended per element. What the borders and
    // margins add is worked out from the declaration and stored once: read back from the copy
    // just written, each field would wait for its wide stores to land.
    Weave_LayoutConfig& layout = element->layout;
    layout = d->layout;
    const Weave_LayoutConfig& declared = d->layout;
    Weave__Sides padding = weave_sides(&declared.padding);
    if (!d->border.notAnInset) padding += weave_sides(&d->border.width);
    Weave_Margin m = declared.margin;
    if (m.left || m.right || m.top || m.bottom) {
        padding += Weave__Sides{(f32)m.left, (f32)m.right, (f32)m.top, (f32)m.bottom};
        if (declared.sizing.width.type == WEAVE__SIZING_TYPE_FIXED) {
            layout.sizing.width.min = declared.sizing.width.min + (m.left + m.right);
            layout.sizing.width.max = declared.sizing.width.max + (m.left + m.right);
        }
        if (declared.sizing.height.type == WEAVE__SIZING_TYPE_FIXED) {
            layout.sizing.height.min = declared.sizing.height.min + (m.top + m.bottom);
            layout.sizing.height.max = declared.sizing.height.max + (m.top + m.bottom);
        }
    }
    padding = weave_room(padding);
    memcpy(&layout.padding, &padding, sizeof layout.padding);

    const Weave_ClipPathShape* clipPath = d->clipPath;
    Weave__ElementShapes shapes = {};
    shapes.clipPath = clipPath && (clipPath->pointCount >= 3 || clipPath->radii[0] > 0 || clipPath->radii[1] > 0 ||
                                   clipPath->radii[2] > 0 || clipPath->radii[3] > 0)
                          ? clipPath
                          : nullptr;
    shapes.mask = d->mask && d->mask->stopCount != 0 ? d->mask : nullptr;

    if ((declared.sizing.width.type == WEAVE__SIZING_TYPE_PERCENT && declared.sizing.width.min > 1.0f) ||
        (declared.sizing.height.type == WEAVE__SIZING_TYPE_PERCENT && declared.sizing.height.min > 1.0f)) {
        Weave_ErrorData data = {};
        data.errorType = WEAVE_ERROR_TYPE_PERCENTAGE_OVER_1;
        data.errorText = weave_cstr(WEAVE_TEXT_PERCENT);
        weave_report(data);
    }

    const bool floats = d->floating.attachTo != WEAVE_ATTACH_TO_NONE;
    i32 root = element->configTypes ? weave_forget_configuration(c, element, index, floats) : -1;
    element->configStart = (u32)c->elementConfigs.length;
    element->configCount = 0;
    element->configTypes = 0;

    const Weave_TransformDeclaration* t = &d->transform;
    if (t->hasTransform && t->skewWasClamped) {
        Weave_ErrorData data = {};
        data.errorType = WEAVE_ERROR_TYPE_SKEW_CLAMPED;
        data.errorText = weave_cstr(WEAVE_TEXT_SKEW);
        data.elementId = d->id;
        weave_report(data);
    }

    const Weave_CornerRadius* r = &d->cornerRadius;
    bool hasRadius = weave_any_bits16(r);
    bool needsShared = d->backgroundColor.a > 0 || hasRadius || d->userData || d->hasFirstMultiplier ||
                       d->hasSecondMultiplier || t->hasTransform;
    element->flags = 0;
    if ((shapes.clipPath || shapes.mask) && Weave__Array_RangeCheck(index, c->elementShapes.capacity)) {
        c->elementShapes.internalArray[index] = shapes;
        element->flags |= WEAVE__ELEMENT_FLAG_SHAPED;
    }
    if (needsShared) {
        Weave_SharedElementConfig* shared = weave_attach_shared(c, element, d, hasRadius, false);
        // Without a declared transform the configuration keeps the neutral one.
        if (t->hasTransform && Weave__SharedConfigMoves(shared)) element->flags |= WEAVE__ELEMENT_FLAG_OWN_TRANSFORM;
        if (d->hasFirstMultiplier || d->hasSecondMultiplier) element->flags |= WEAVE__ELEMENT_FLAG_OWN_MULTIPLIERS;
    }

    if (d->imageData)
        weave_attach(element, WEAVE__ELEMENT_CONFIG_TYPE_IMAGE,
                     weave_store(&c->imageElementConfigs, Weave_ImageElementConfig{d->imageData}));
    if (declared.childAlignmentY == WEAVE_ALIGN_Y_BASELINE) {
        // A full list (elements configured over and over) leaves the final pass to look at every element.
        Weave__Array<i32>* aligned = &c->baselineElementIndexes;
        if (aligned->length < aligned->capacity)
            aligned->internalArray[aligned->length++] = index;
        else
            c->baselineListIncomplete = true;
    }
    // An infinite ratio (a width over a zero height) would give an infinite or NaN width.
    if (d->aspectRatio > 0 && d->aspectRatio <= WEAVE_MAX_FLOAT) {
        weave_attach(element, WEAVE__ELEMENT_CONFIG_TYPE_ASPECT,
                     weave_store(&c->aspectRatioElementConfigs, Weave_AspectRatioElementConfig{d->aspectRatio}));
        Weave__Array_Add(&c->aspectRatioElementIndexes, index);
    }

    Weave_ElementId id = d->id;
    if (floats) weave_configure_floating(c, element, d, &id, root);
    if (d->customData)
        weave_attach(element, WEAVE__ELEMENT_CONFIG_TYPE_CUSTOM,
                     weave_store(&c->customElementConfigs, Weave_CustomElementConfig{d->customData}));

    if (id.id != 0) {
        u32 previous = element->id;
        // A hover callback set before the own id was configured sits on the anonymous id's item,
        // which hit testing never reaches: it moves to the own id's item.
        Weave_LayoutElementHashMapItem* none = Weave__DefaultRecord<Weave_LayoutElementHashMapItem>();
        Weave_OnHoverFunction hover = nullptr;
        uintptr_t hover_data = 0;
        if (previous) {
            Weave_LayoutElementHashMapItem* early = Weave__GetHashMapItem(previous);
            if (early != none && early->layoutElement == element && early->onHoverFunction) {
                hover = early->onHoverFunction;
                hover_data = early->hoverFunctionUserData;
            }
            weave_take_back_anonymous_id(c, element);
        }
        element->id = id.id;
        Weave_LayoutElementHashMapItem* own = weave_declare_id(&id, element, previous);
        if (hover && own && own != none) {
            own->onHoverFunction = hover;
            own->hoverFunctionUserData = hover_data;
        }
        Weave__Array_Set(&c->layoutElementIdStrings, index, id.stringId);
    } else if (element->id == 0) {
        Weave__EnsureOpenElementId();
    }
    c->anonymousIdItem = 0;
    c->anonymousIdFound = 0;
    c->sourceFile = nullptr;
    c->sourceLine = 0;

    if (d->clip.horizontal || d->clip.vertical) weave_configure_clip(c, element, d);

    const Weave_BorderWidth* w = &d->border.width;
    if (d->outline || weave_any_bits16(w) || weave_bits_nonzero(w->betweenChildren)) {
        Weave_BorderElementConfig border = {d->border.color, d->border.width, d->border.notAnInset, (u8)d->outline, 0};
        weave_attach(element, WEAVE__ELEMENT_CONFIG_TYPE_BORDER, weave_store(&c->borderElementConfigs, border));
    }
    element->hitTestMode = d->hitTestMode;
}

void Weave__ConfigureOpenElementPtr(const Weave_ElementDeclaration* d) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return;
    Weave_LayoutElement* element = Weave__GetOpenLayoutElement();
    if (weave_plain_declaration(d, element))
        weave_configure_plain(c, element, d);
    else
        weave_configure_general(c, element, d);
}

// ---- Close and end ----

// Inlined into the close, which every element makes.
__attribute__((always_inline)) static inline void weave_clamp_axis(Weave_SizingAxis* axis, f32* size, f32* minSize) {
    if (axis->type == WEAVE__SIZING_TYPE_PERCENT) {
        *size = 0;
        return;
    }
    // No size below 0: a negative one would pull the siblings after it back over the element.
    if (axis->min < 0) axis->min = 0;
    // No maximum, unless the axis is fixed: a fixed 0 stays 0 whatever it holds.
    if (axis->max <= 0 && axis->type != WEAVE__SIZING_TYPE_FIXED) axis->max = WEAVE_MAX_FLOAT;
    // A minimum above the maximum wins: the element is held at its minimum whatever its content,
    // here and wherever the limits are read again (growing, heights, roots).
    if (axis->max < axis->min) axis->max = axis->min;
    *size = *size < axis->min ? axis->min : (*size > axis->max ? axis->max : *size);
    *minSize = *minSize < axis->min ? axis->min : (*minSize > axis->max ? axis->max : *minSize);
}

static inline f32 weave_max(f32 a, f32 b) {
    return a > b ? a : b;
}

// A float attached to its own id or to an element declared inside it would be placed from a box
// placed from its own: it takes no parent, as for an id no element has. Everything declared since
// it opened lies inside it.
static void weave_detach_from_inside(Weave_Context* c, Weave_LayoutElement* element, i32 index) {
    Weave_ElementConfig* config = Weave__FindElementConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING);
    Weave_FloatingElementConfig* floating = config ? (Weave_FloatingElementConfig*)config->config : nullptr;
    if (!floating || floating->attachTo != WEAVE_ATTACH_TO_ELEMENT_WITH_ID) return;
    Weave_LayoutElementHashMapItem* parent = Weave__GetHashMapItem(floating->parentId);
    if (parent->generation != c->generation + 1 || !parent->layoutElement) return;
    i32 at = weave_element_index(parent->layoutElement);
    if (at < index || at >= c->layoutElements.length) return;
    Weave__Array<Weave__LayoutElementTreeRoot>* roots = &c->layoutElementTreeRoots;
    for (i32 i = roots->length - 1; i >= 0; i--) {
        Weave__LayoutElementTreeRoot* root = &roots->internalArray[i];
        if (root->layoutElementIndex != index) continue;
        root->parentId = 0;
        root->clipElementId = 0;
        return;
    }
}

static void weave_close_open_element(void) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return;
    Weave_LayoutElement* elements = c->layoutElements.internalArray;
    Weave_LayoutElement* element = Weave__GetOpenLayoutElement();
    i32 index = (i32)(element - elements);
    Weave_LayoutConfig* layout = &element->layout;
    bool clipX = false, clipY = false, floating = false;
    Weave_ElementConfig* configs = Weave__ElementConfigs(element);
    // Only a floating or clipping element pushed onto the clip stack; most elements did neither,
    // and are no floats.
    const u32 stacked = (1u << WEAVE__ELEMENT_CONFIG_TYPE_FLOATING) | (1u << WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
    if (element->configTypes & stacked) {
        for (i32 i = 0; i < element->configCount; i++) {
            Weave_ElementConfig* config = &configs[i];
            if (config->type == WEAVE__ELEMENT_CONFIG_TYPE_FLOATING) {
                floating = true;
                if (c->openClipElementStack.length > 0) c->openClipElementStack.length--;
            } else if (config->type == WEAVE__ELEMENT_CONFIG_TYPE_CLIP) {
                if (c->openClipElementStack.length > 0) c->openClipElementStack.length--;
                clipX = ((Weave_ClipElementConfig*)config->config)->horizontal;
                clipY = ((Weave_ClipElementConfig*)config->config)->vertical;
                break;
            }
        }
        if (!floating) floating = Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING);
        if (floating) weave_detach_from_inside(c, element, index);
    }

    f32 lr = layout->padding.left + layout->padding.right;
    f32 tb = layout->padding.top + layout->padding.bottom;
    Weave__LayoutElementChildren* children = &element->childrenOrTextContent.children;
    children->elements = c->layoutElementChildren.internalArray + c->layoutElementChildren.length;
    i32 n = children->length;
    i32 first = c->layoutElementChildrenBuffer.length - n;
    f32 gaps = (f32)layout->childGap * (f32)(n > 1 ? n - 1 : 0);
    // Summed in locals: through the element's fields every child would wait for the last store.
    Weave_Dimensions dim = element->dimensions;
    Weave_Dimensions mind = element->minDimensions;
    u32 direction = layout->layoutDirection;
    if (direction == WEAVE_LEFT_TO_RIGHT || direction == WEAVE_WRAP) {
        dim.width = lr;
        mind.width = lr;
    } else if (direction == WEAVE_TOP_TO_BOTTOM) {
        dim.height = tb;
        mind.height = tb;
    } else {
        dim.width = mind.width = lr;
        dim.height = mind.height = tb;
    }
    f32 childBaseline = 0;  // the first child baseline below the top
    auto take = [&](const Weave_LayoutElement* child) __attribute__((always_inline)) {
        if (!(childBaseline > 0)) childBaseline = child->baseline;
        if (direction == WEAVE_LEFT_TO_RIGHT || direction == WEAVE_WRAP) {
            dim.width += child->dimensions.width;
            dim.height = weave_max(dim.height, tb + child->dimensions.height);
            if (!clipX) {
                if (direction == WEAVE_LEFT_TO_RIGHT)
                    mind.width += child->minDimensions.width;
                else
                    mind.width = weave_max(mind.width, lr + child->minDimensions.width);
            }
            if (!clipY) mind.height = weave_max(mind.height, tb + child->minDimensions.height);
        } else if (direction == WEAVE_TOP_TO_BOTTOM) {
            dim.height += child->dimensions.height;
            dim.width = weave_max(dim.width, lr + child->dimensions.width);
            if (!clipY) mind.height += child->minDimensions.height;
            if (!clipX) mind.width = weave_max(mind.width, lr + child->minDimensions.width);
        } else {
            dim.width = weave_max(dim.width, lr + child->dimensions.width);
            dim.height = weave_max(dim.height, tb + child->dimensions.height);
            if (!clipX) mind.width = weave_max(mind.width, lr + child->minDimensions.width);
            if (!clipY) mind.height = weave_max(mind.height, tb + child->minDimensions.height);
        }
    };
    Weave__Array<i32>* list = &c->layoutElementChildren;
    if (first >= 0 && n <= list->capacity - list->length) {
        // All the children are in the buffer and the list has room for them: they are read and
        // copied without a check each. The buffer holds indices of elements appended before in
        // this layout, in range by construction (see weave_child).
        const i32* pending = c->layoutElementChildrenBuffer.internalArray + first;
        i32* out = list->internalArray + list->length;
        if (n == 1) {
            // An only child (a cell's text), the most common case, taken without a loop.
            take(&elements[pending[0]]);
            out[0] = pending[0];
        } else {
            for (i32 i = 0; i < n; i++) {
                take(&elements[pending[i]]);
                out[i] = pending[i];
            }
        }
        list->length += n;
    } else {
        for (i32 i = 0; i < n; i++) {
            i32 childIndex = Weave__Array_GetValue(&c->layoutElementChildrenBuffer, first + i);
            take(Weave__Array_Get(&c->layoutElements, childIndex));
            Weave__Array_Add(list, childIndex);
        }
    }
    if (direction == WEAVE_LEFT_TO_RIGHT || direction == WEAVE_WRAP) {
        dim.width += gaps;
        if (direction == WEAVE_LEFT_TO_RIGHT) mind.width += gaps;
    } else if (direction == WEAVE_TOP_TO_BOTTOM) {
        dim.height += gaps;
        mind.height += gaps;
    }
    c->layoutElementChildrenBuffer.length -= n;
    if (c->layoutElementChildrenBuffer.length < 0) c->layoutElementChildrenBuffer.length = 0;

    weave_clamp_axis(&layout->sizing.width, &dim.width, &mind.width);
    weave_clamp_axis(&layout->sizing.height, &dim.height, &mind.height);

    Weave_ElementConfig* aspect = Weave__FindElementConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_ASPECT);
    if (aspect) {
        f32 ratio = ((Weave_AspectRatioElementConfig*)aspect->config)->aspectRatio;
        if (ratio != 0) {
            if (dim.width != 0 && dim.height == 0)
                dim.height = Weave__RatioSize(dim.height, dim.width / ratio);
            else if (dim.width == 0 && dim.height != 0)
                dim.width = Weave__RatioSize(dim.width, dim.height * ratio);
        }
    }

    element->dimensions = dim;
    element->minDimensions = mind;
    // The first baseline, from the children read above: the top padding plus the first child
    // baseline below the top, else the element's height.
    element->baseline = childBaseline > 0 ? layout->padding.top + childBaseline : dim.height;
    c->closedElementCount++;

    Weave__Array<i32>* open = &c->openLayoutElementStack;
    open->length--;
    if (!floating && open->length > 1) {
        // The parent under it on the open stack, whose indices are in range as the element's was
        // (see Weave__GetOpenLayoutElement): the array's base, unchanged since, read before.
        Weave_LayoutElement* parent = &elements[open->internalArray[open->length - 1]];
        parent->childrenOrTextContent.children.length++;
        Weave__Array_Add(&c->layoutElementChildrenBuffer, index);
    }
}

// The root stands twice at the bottom of the open stack (see Weave_BeginLayout): the upper entry is
// closed by Weave_EndLayout, and the lower one keeps the closed root from being added to a parent.
// A close that would take the root is the caller's mistake: it would end the tree early.
void Weave__CloseElement(void) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return;
    if (!c->layoutOpen || c->openLayoutElementStack.length <= 2) {
        Weave__ReportError(WEAVE_ERROR_TYPE_INTERNAL_ERROR, WEAVE_TEXT_EXTRA_CLOSE);
        return;
    }
    weave_close_open_element();
}

Weave_RenderCommandArray Weave_EndLayout(void) {
    Weave_Context* c = ctx();
    // Once a layout has ended its open stack serves the final layout as scratch: a second end
    // would close whatever that left there.
    if (!c->layoutOpen) {
        Weave__ReportError(WEAVE_ERROR_TYPE_INTERNAL_ERROR, WEAVE_TEXT_NO_LAYOUT);
        c->renderCommands.length = 0;
        return c->renderCommands;
    }
    c->layoutOpen = false;
    // Elements the caller left open would never give their children to their parents: they are
    // closed here, innermost first, before the root.
    if (!c->booleanWarnings.maxElementsExceeded && c->openLayoutElementStack.length > 2) {
        Weave__ReportError(WEAVE_ERROR_TYPE_INTERNAL_ERROR, WEAVE_TEXT_LEFT_OPEN);
        while (c->openLayoutElementStack.length > 2) weave_close_open_element();
    }
    weave_close_open_element();
    if (c->booleanWarnings.maxElementsExceeded) {
        Weave_ErrorData data = {};
        data.errorType = WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED;
        data.errorText = weave_cstr(WEAVE_TEXT_ELEMENTS);
        weave_report(data);
        Weave_RenderCommand command = {};
        command.boundingBox = {c->layoutDimensions.width / 2 - 236, c->layoutDimensions.height / 2, 0, 0};
        Weave_StringSlice* message = &command.renderData.text.stringContents;  // field by field, as in emission
        message->length = (i32)strlen(WEAVE_TEXT_ELEMENTS);
        message->chars = WEAVE_TEXT_ELEMENTS;
        message->baseChars = WEAVE_TEXT_ELEMENTS;
        command.renderData.text.textColor = {255, 0, 0, 255};
        command.renderData.text.fontSize = 16;
        command.firstMultiplier = command.secondMultiplier = 1;
        command.transform = Weave__IdentityTransform();
        command.commandType = WEAVE_RENDER_COMMAND_TYPE_TEXT;
        c->renderCommands.length = 0;
        Weave__Array_Add(&c->renderCommands, command);
    } else {
        Weave__CalculateFinalLayout();
    }
    return c->renderCommands;
}

// ---- Clip-path nodes and tree roots ----

i32 Weave__AllocateClipPathNode(const Weave__ClipPathNode* description, const Weave__LayoutElementTreeNode* treeNode) {
    Weave_Context* c = ctx();
    if (c->clipPathNodes.length >= c->clipPathNodes.capacity) {
        Weave_ErrorData data = {};
        data.errorType = WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED;
        data.errorText = weave_cstr(WEAVE_TEXT_CLIP_PATHS);
        weave_report(data);
        return treeNode->clipPathIndex;
    }
    Weave__ClipPathNode node = {};
    memcpy(node.points, description->points, sizeof node.points);
    node.pointCount = description->pointCount;
    node.rounded = description->rounded;
    memcpy(node.radii, description->radii, sizeof node.radii);
    node.mask = description->mask;
    node.parentIndex = treeNode->clipPathIndex;
    node.transform = treeNode->transform;
    node.inverseTransform = Weave__IdentityTransform();
    if (!Weave__TransformIsIdentity(&treeNode->hitTestTransform)) {
        node.hasTransform = 1;
        Weave_Transform inverse;
        if (Weave__InvertTransform(&treeNode->hitTestTransform, &inverse)) node.inverseTransform = inverse;
    }
    Weave__Array_Add(&c->clipPathNodes, node);
    return c->clipPathNodes.length;
}

const Weave__ClipPathNode* Weave_GetClipPathNodes(i32* count) {
    Weave_Context* c = ctx();
    *count = c->clipPathNodes.length;
    return c->clipPathNodes.internalArray;
}

i32 Weave_GetTreeRootCount(void) {
    return ctx()->layoutElementTreeRoots.length;
}

Weave_ElementId Weave_GetTreeRootId(i32 index) {
    Weave_Context* c = ctx();
    if (index < 0 || index >= c->layoutElementTreeRoots.length) return Weave_ElementId{};
    i32 element = c->layoutElementTreeRoots.internalArray[index].layoutElementIndex;
    return Weave_ElementId{Weave__Array_Get(&c->layoutElements, element)->id, 0, 0, {}};
}
