// weave_layout.cpp: the final layout pass: grow, percent and shrink sizes per axis, text wrapping,
// baselines, wrap rows, aspect ratios, z-ordered roots, positions, id-map boxes and transforms,
// clip-path nodes and the render commands.
#include <string.h>

#include "engine/ui/weave/internal/weave_internal.h"
#include "engine/ui/weave/weave.h"

// ---- Sizing ----

// An element's size along the axis.
template <bool xAxis>
static inline f32* weave_axis_size(Weave_LayoutElement* element) {
    return xAxis ? &element->dimensions.width : &element->dimensions.height;
}

// Growing brings the smallest up, shrinking the largest down: "before" is the direction's order
// (smaller first when growing, larger first when shrinking), spelled out per direction so the
// steps' inner loops carry no sign.
template <bool growing>
static inline bool weave_before(f32 a, f32 b) {
    return growing ? a < b : a > b;
}

// One step's survey of the sizes, taken in list order: the extreme size (smallest when growing,
// largest when shrinking), the runner-up and the step. Sizes within 0.01 of the extreme are
// passed over; a size before the extreme becomes it, the old extreme the runner-up; any other
// size may become the runner-up, and the step is then runner-up minus extreme. That difference
// is worked out once for a run of such sizes, when the extreme moves or the survey is read
// (settle): until then neither operand changes.
template <bool growing>
struct Weave__Survey {
    f32 extreme = growing ? WEAVE_MAX_FLOAT : 0;
    f32 second = extreme;
    f32 step = 0;
    bool stepped = false;  // no size set the step: it is the free space the step starts with
    bool pending = false;  // a size set the step since it was last worked out

    void add(f32 size) {
        if (weave_near(size, extreme)) return;
        if (weave_before<growing>(size, extreme)) {
            settle();
            second = extreme;
            extreme = size;
        } else {
            if (weave_before<growing>(size, second)) second = size;
            pending = true;
        }
    }
    void settle() {
        if (!pending) return;
        step = second - extreme;
        stepped = true;
        pending = false;
    }
};

// Grows the smallest (growing) or shrinks the largest (shrinking) children of the list step by
// step until the free space is used up; a child that reaches its maximum (growing) or minimum
// (shrinking) leaves the list. Sizes within 0.01 of each other count as equal.
// A row can take a dozen steps, so the sizes and their limits are copied side by side into
// scratch first and the final sizes written back at the end; the list itself is kept exactly as
// the steps leave it. Each pass applies one step and surveys the sizes for the next as they come
// out of it, in the order the next pass would find them (a child that leaves is replaced by the
// last one, which is then stepped and surveyed in its place).
template <bool growing, bool xAxis>
static void weave_distribute_steps(Weave__Array<i32>* list, i32 n, f32 free, f32* sizes, f32* bounds,
                                   Weave_LayoutElement** children) {
    auto writeBack = [&](i32 i) { *weave_axis_size<xAxis>(children[i]) = sizes[i]; };
    auto open = [&]() { return growing ? free > 0.01f : -free > 0.01f; };
    Weave__Survey<growing> survey;
    for (i32 i = 0; i < n; i++) survey.add(sizes[i]);
    while (open() && n > 0) {
        survey.settle();
        f32 extreme = survey.extreme;
        f32 step = survey.stepped ? survey.step : free;
        f32 share = free / (f32)n;
        bool moved = false;
        if (weave_before<growing>(share, step)) step = share;
        survey = Weave__Survey<growing>();
        // Walked by address, the size at hand in a register; an index only where a size moves.
        for (f32 *at = sizes, *end = sizes + n; at < end;) {
            f32 size = *at;
            if (weave_near(size, extreme)) {
                i32 i = (i32)(at - sizes);
                f32 before = size;
                size += step;
                f32 bound = bounds[i];
                bool done = growing ? size >= bound : bound >= size;
                if (done) size = bound;
                *at = size;
                moved |= size != before || done;
                free -= size - before;
                if (done) {
                    writeBack(i);
                    Weave__Array_RemoveSwapback(list, i);
                    n--;
                    end--;
                    sizes[i] = sizes[n];
                    bounds[i] = bounds[n];
                    children[i] = children[n];
                    continue;
                }
            }
            survey.add(size);
            at++;
        }
        // A step below the sizes' precision (large sizes) moves nothing, nor would any later
        // one: the free space left is less than a unit of them.
        if (!moved) break;
    }
    for (i32 i = 0; i < n; i++) writeBack(i);
}

// The same steps for a list of one, the common case of a parent with one resizable child (a cell
// around its text): the share is the whole free space, and the size stays in a register.
template <bool growing>
__attribute__((always_inline)) static inline void weave_distribute_one(Weave__Array<i32>* list, f32 free, f32* field,
                                                                       f32 bound) {
    auto open = [&]() { return growing ? free > 0.01f : -free > 0.01f; };
    f32 size = *field;
    Weave__Survey<growing> survey;
    survey.add(size);
    while (open()) {
        survey.settle();
        f32 extreme = survey.extreme;
        f32 step = survey.stepped ? survey.step : free;
        if (weave_before<growing>(free, step)) step = free;
        survey = Weave__Survey<growing>();
        if (weave_near(size, extreme)) {
            f32 before = size;
            size += step;
            bool done = growing ? size >= bound : bound >= size;
            if (done) size = bound;
            free -= size - before;
            if (done) {
                *field = size;
                Weave__Array_RemoveSwapback(list, 0);
                return;
            }
            if (size == before) break;  // a step below the size's precision: see the list's steps
        } else {
            break;  // a size that is not a finite number is never the extreme: no step moves it
        }
        survey.add(size);
    }
    *field = size;
}

// ---- Remembered steps ----

// Picks the list's place in the memo table; sizes are hashed two at a time, limits only compared.
static u64 weave_distribute_hash(const f32* sizes, i32 n, u32 freeBits, bool growing) {
    const u64 k = 0x9E3779B97F4A7C15ull;
    u64 h = ((u64)freeBits << 32 | (u64)(u32)n << 1 | (growing ? 1u : 0u)) * k;
    i32 i = 0;
    for (; i + 2 <= n; i += 2) {
        u64 pair;
        memcpy(&pair, sizes + i, sizeof pair);
        h = (h ^ pair) * k;
    }
    if (i < n) {
        u32 last;
        memcpy(&last, sizes + i, sizeof last);
        h = (h ^ last) * k;
    }
    return h ^ (h >> 29);
}

// The results of a memo with these very inputs, or null with the free slot the probe ended on.
struct Weave__MemoProbe {
    const f32* results;
    u32 slot;
};

static Weave__MemoProbe weave_distribute_recall(Weave_Context* c, u64 hash, const f32* sizes, const f32* bounds, i32 n,
                                                u32 freeBits, bool growing) {
    const i32* table = c->distributeMemoTable.internalArray;
    u32 mask = (u32)c->distributeMemoTable.capacity - 1;
    // The table has twice the slots of the memos it can hold: a probe always meets a free one.
    for (u32 slot = (u32)hash & mask;; slot = (slot + 1) & mask) {
        i32 index = table[slot];
        if (index == 0) return Weave__MemoProbe{nullptr, slot};
        const Weave__DistributeMemo* memo = &c->distributeMemos.internalArray[index - 1];
        if (memo->hash != hash || memo->n != n || memo->freeBits != freeBits || memo->growing != (u32)growing) continue;
        const f32* kept = c->distributeMemoFloats.internalArray + memo->at;
        size_t bytes = (size_t)n * sizeof(f32);
        if (memcmp(kept, sizes, bytes) == 0 && memcmp(kept + n, bounds, bytes) == 0)
            return Weave__MemoProbe{kept + 2 * n, slot};
    }
}

// A new memo at the probe's slot, its 3n floats returned; a full store is emptied first.
static f32* weave_distribute_remember(Weave_Context* c, Weave__MemoProbe probe, u64 hash, i32 n, u32 freeBits,
                                      bool growing) {
    Weave__Array<Weave__DistributeMemo>* memos = &c->distributeMemos;
    Weave__Array<f32>* floats = &c->distributeMemoFloats;
    Weave__Array<i32>* table = &c->distributeMemoTable;
    if (memos->length == memos->capacity || floats->length > floats->capacity - 3 * n) {
        memos->length = 0;
        floats->length = 0;
        memset(table->internalArray, 0, (size_t)table->capacity * sizeof(i32));
        probe.slot = (u32)hash & ((u32)table->capacity - 1);
    }
    Weave__DistributeMemo* memo = &memos->internalArray[memos->length++];
    *memo = Weave__DistributeMemo{hash, n, floats->length, freeBits, growing};
    table->internalArray[probe.slot] = memos->length;
    floats->length += 3 * n;
    return floats->internalArray + memo->at;
}

// A list of more than one: sizes and limits copied side by side into scratch for the steps. A
// list met before with the same inputs takes the sizes the steps gave it then.
template <bool xAxis>
__attribute__((noinline)) static void weave_distribute_many(Weave_Context* c, Weave__Array<i32>* list, f32 free,
                                                            bool growing) {
    i32 n = list->length;
    f32* sizes = c->distributeSizes.internalArray;
    f32* bounds = sizes + n;
    Weave_LayoutElement** children = c->distributeElements.internalArray;
    for (i32 i = 0; i < n; i++) {
        Weave_LayoutElement* child = Weave__Array_Get(&c->layoutElements, list->internalArray[i]);
        children[i] = child;
        sizes[i] = xAxis ? child->dimensions.width : child->dimensions.height;
        bounds[i] = growing ? (xAxis ? child->layout.sizing.width.max : child->layout.sizing.height.max)
                            : (xAxis ? child->minDimensions.width : child->minDimensions.height);
    }
    f32* memo = nullptr;
    if (c->distributeMemos.capacity > 0 && c->distributeMemoTable.capacity > 0 &&
        3 * n <= c->distributeMemoFloats.capacity) {
        u32 freeBits;
        memcpy(&freeBits, &free, sizeof freeBits);
        u64 hash = weave_distribute_hash(sizes, n, freeBits, growing);
        Weave__MemoProbe probe = weave_distribute_recall(c, hash, sizes, bounds, n, freeBits, growing);
        if (probe.results) {
            for (i32 i = 0; i < n; i++) *weave_axis_size<xAxis>(children[i]) = probe.results[i];
            return;
        }
        memo = weave_distribute_remember(c, probe, hash, n, freeBits, growing);
        memcpy(memo, sizes, (size_t)n * sizeof(f32));
        memcpy(memo + n, bounds, (size_t)n * sizeof(f32));
        // The steps reorder the scratch; the children's element indices, kept where their results
        // go, find them again afterwards.
        memcpy(memo + 2 * n, list->internalArray, (size_t)n * sizeof(i32));
    }
    if (growing)
        weave_distribute_steps<true, xAxis>(list, n, free, sizes, bounds, children);
    else
        weave_distribute_steps<false, xAxis>(list, n, free, sizes, bounds, children);
    if (!memo) return;
    for (i32 i = 0; i < n; i++) {
        i32 index;
        memcpy(&index, memo + 2 * n + i, sizeof index);
        memo[2 * n + i] = *weave_axis_size<xAxis>(Weave__Array_Get(&c->layoutElements, index));
    }
}

// Whether the steps have free space to use on a list of n: a list holds each element at most
// once, so it always fits the scratch (the checks report it otherwise).
static inline bool weave_distribute_opens(Weave_Context* c, i32 n, f32 free, bool growing) {
    if (!(growing ? free > 0.01f : -free > 0.01f) || n <= 0) return false;
    return Weave__Array_AddCapacityCheck(n - 1, c->distributeElements.capacity) &&
           Weave__Array_AddCapacityCheck(2 * n - 1, c->distributeSizes.capacity);
}

// The steps for a list of one, the child its one element, up to its maximum or down to its minimum.
template <bool xAxis>
__attribute__((always_inline)) static inline void weave_distribute_child(Weave__Array<i32>* list,
                                                                         Weave_LayoutElement* child, f32 free,
                                                                         bool growing) {
    f32* field = weave_axis_size<xAxis>(child);
    if (growing)
        weave_distribute_one<true>(list, free, field,
                                   xAxis ? child->layout.sizing.width.max : child->layout.sizing.height.max);
    else
        weave_distribute_one<false>(list, free, field,
                                    xAxis ? child->minDimensions.width : child->minDimensions.height);
}

// The axis is a template argument here and in the sizing below: every read of a size or limit
// picks its field once, at compile time, rather than per child. The list of one is stepped where
// it is sized; longer lists out of line.
template <bool xAxis>
__attribute__((always_inline)) static inline void weave_distribute(Weave_Context* c, Weave__Array<i32>* list, f32 free,
                                                                   bool growing) {
    i32 n = list->length;
    if (!weave_distribute_opens(c, n, free, growing)) return;
    if (n > 1) {
        weave_distribute_many<xAxis>(c, list, free, growing);
        return;
    }
    weave_distribute_child<xAxis>(list, Weave__Array_Get(&c->layoutElements, list->internalArray[0]), free, growing);
}

// A tree root takes its declared limits on both axes; a floating root that grows first takes
// its parent's size.
static void weave_fit_root(Weave_Context* c, Weave__LayoutElementTreeRoot* root) {
    Weave_LayoutElement* rootElement = Weave__Array_Get(&c->layoutElements, root->layoutElementIndex);
    Weave_LayoutConfig* rootLayout = &rootElement->layout;
    if (Weave__ElementHasConfig(rootElement, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING)) {
        Weave_LayoutElementHashMapItem* parent = Weave__GetHashMapItem(root->parentId);
        if (parent != Weave__DefaultRecord<Weave_LayoutElementHashMapItem>() && parent->layoutElement &&
            parent->generation == c->generation + 1) {
            if (rootLayout->sizing.width.type == WEAVE__SIZING_TYPE_GROW)
                rootElement->dimensions.width = parent->layoutElement->dimensions.width;
            if (rootLayout->sizing.height.type == WEAVE__SIZING_TYPE_GROW)
                rootElement->dimensions.height = parent->layoutElement->dimensions.height;
        }
    }
    rootElement->dimensions.width =
        clampf_(rootElement->dimensions.width, rootLayout->sizing.width.min, rootLayout->sizing.width.max);
    rootElement->dimensions.height =
        clampf_(rootElement->dimensions.height, rootLayout->sizing.height.min, rootLayout->sizing.height.max);
}

// The children a parent pushed on `pending` from `pushed` on, reversed: the first on top.
static void weave_reverse_pushed(Weave__Array<i32>* pending, i32 pushed) {
    for (i32 a = pushed, b = pending->length - 1; a < b; a++, b--) {
        i32 t = pending->internalArray[a];
        pending->internalArray[a] = pending->internalArray[b];
        pending->internalArray[b] = t;
    }
}

// Sizes the children sized by percent along the axis from the room the parent leaves them, and
// returns `content` with each size added in turn when they lie along the layout direction.
template <bool xAxis>
static f32 weave_size_percents(Weave_LayoutElement* elements, Weave__LayoutElementChildren children, f32 room,
                               f32 content, bool along) {
    for (i32 i = 0; i < children.length; i++) {
        Weave_LayoutElement* child = weave_child_of(elements, children, i);
        Weave_SizingAxis axis = xAxis ? child->layout.sizing.width : child->layout.sizing.height;
        if (axis.type != WEAVE__SIZING_TYPE_PERCENT) continue;
        f32* size = weave_axis_size<xAxis>(child);
        // Padding and gaps wider than the parent leave no room, never a negative size.
        *size = fmaxf_(room * axis.min, 0);
        weave_update_aspect(child);
        if (along) content += *size;
    }
    return content;
}

// A child's size across its parent's direction within the inner size: a growing child takes all of
// it, any other keeps its own as far as it fits, and neither goes below its minimum.
static inline f32 weave_fit_across(f32 size, f32 minSize, Weave_SizingAxis axis, f32 inner) {
    f32 fitted = axis.type == WEAVE__SIZING_TYPE_GROW ? fminf_(axis.max, inner) : size;
    return fmaxf_(minSize, fminf_(fitted, inner));
}

// Sizes the children of a parent across its layout direction, on an axis it does not scroll: each
// child that is neither fixed nor a percent (nor a text of fixed width) fits within the parent's
// inner size, a growing one takes all of it, none goes below its minimum. That limit depends on
// nothing the children hold, so each is sized as it is met, in one loop with no list; the percent
// children are sized after it, as along the direction. With `pending`, as below.
template <bool xAxis>
__attribute__((always_inline)) static inline void weave_size_across(Weave_LayoutElement* elements,
                                                                    Weave__LayoutElementChildren children, f32 inner,
                                                                    Weave__Array<i32>* pending) {
    i32 pushed = pending ? pending->length : 0;
    bool percents = false;
    for (i32 i = 0; i < children.length; i++) {
        weave_prefetch_child(elements, children, i);
        Weave_LayoutElement* child = weave_child_of(elements, children, i);
        if (pending && !Weave__ElementHasConfig(child, WEAVE__ELEMENT_CONFIG_TYPE_TEXT) &&
            child->childrenOrTextContent.children.length > 0)
            Weave__Array_Add(pending, children.elements[i]);
        Weave_SizingAxis axis = xAxis ? child->layout.sizing.width : child->layout.sizing.height;
        if (axis.type == WEAVE__SIZING_TYPE_PERCENT) {
            percents = true;
            continue;
        }
        if (axis.type == WEAVE__SIZING_TYPE_FIXED || (child->flags & WEAVE__ELEMENT_FLAG_TEXT_FIXED_WIDTH)) continue;
        f32* size = weave_axis_size<xAxis>(child);
        *size = weave_fit_across(*size, xAxis ? child->minDimensions.width : child->minDimensions.height, axis, inner);
    }
    if (pending) weave_reverse_pushed(pending, pushed);
    if (percents) weave_size_percents<xAxis>(elements, children, inner, 0, false);
}

// Sizes the one child of a parent along its direction (a cell around its text, the common case)
// as the general sizing below sizes a list of one, without its loops: a percent child takes its
// share of the inner size and nothing else moves (no gaps; no growing child; an empty list to
// shrink); any other child is the resizable list, unless fixed or a text of fixed width, and
// grows into free space if it grows, or shrinks (or, in a wrapping parent, is cut to the inner
// width) when the parent does not scroll it.
template <bool xAxis>
__attribute__((always_inline)) static inline void weave_size_only_child(Weave_Context* c, Weave_LayoutElement* elements,
                                                                        i32 index, f32 inner, bool wraps,
                                                                        bool scrolls) {
    Weave__Array<i32>* resizable = &c->openLayoutElementStack;
    Weave_LayoutElement* child = &elements[index];
    Weave_SizingAxis axis = xAxis ? child->layout.sizing.width : child->layout.sizing.height;
    f32* size = weave_axis_size<xAxis>(child);
    resizable->length = 0;
    if (axis.type == WEAVE__SIZING_TYPE_PERCENT) {
        *size = fmaxf_(inner * axis.min, 0);
        weave_update_aspect(child);
        return;
    }
    bool listed = axis.type != WEAVE__SIZING_TYPE_FIXED && !(child->flags & WEAVE__ELEMENT_FLAG_TEXT_FIXED_WIDTH);
    // The list (emptied above) takes it as an add would: it has room, as long as the element array,
    // and the check reports it otherwise.
    if (listed) listed = Weave__Array_AddCapacityCheck(0, resizable->capacity);
    if (listed) {
        resizable->internalArray[0] = index;
        resizable->length = 1;
    }
    f32 free = inner - (0.0f + *size);  // the general sum, from zero
    // The list is this child when listed: the steps for it, after the same checks.
    if (free >= 0) {
        if (free > 0 && axis.type == WEAVE__SIZING_TYPE_GROW && listed && weave_distribute_opens(c, 1, free, true))
            weave_distribute_child<xAxis>(resizable, child, free, true);
    } else if (xAxis && wraps) {
        if (listed && child->dimensions.width > inner)
            child->dimensions.width = fmaxf_(child->minDimensions.width, inner);
    } else if (!scrolls && listed && weave_distribute_opens(c, 1, free, false)) {
        weave_distribute_child<xAxis>(resizable, child, free, false);
    }
}

// Sizes the children of one parent along the axis from the parent's own size. With `pending`,
// the children that have children of their own are pushed on it, the first on top.
template <bool xAxis>
__attribute__((always_inline)) static inline void weave_size_children(Weave_Context* c, Weave_LayoutElement* parent,
                                                                      Weave__Array<i32>* pending) {
    Weave__Array<i32>* resizable = &c->openLayoutElementStack;
    // The children, and the resizable list (indices from the child list), index it unchecked.
    Weave_LayoutElement* elements = c->layoutElements.internalArray;
    Weave_LayoutConfig* layout = &parent->layout;
    Weave__LayoutElementChildren children = weave_children(parent);
    f32 parentSize = xAxis ? parent->dimensions.width : parent->dimensions.height;
    f32 padding = xAxis ? layout->padding.left + layout->padding.right : layout->padding.top + layout->padding.bottom;
    f32 inner = parentSize - padding;
    f32 gap = layout->childGap;
    u32 dir = layout->layoutDirection;
    bool along = xAxis ? (dir == WEAVE_LEFT_TO_RIGHT || dir == WEAVE_WRAP) : dir == WEAVE_TOP_TO_BOTTOM;
    Weave_ClipElementConfig* clip = weave_config<Weave_ClipElementConfig>(parent, WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
    bool scrolls =
        clip && (xAxis ? clip->horizontal && !clip->userScrollOffX : clip->vertical && !clip->userScrollOffY);
    if (along && children.length == 1 && !pending) {
        weave_size_only_child<xAxis>(c, elements, children.elements[0], inner, xAxis && dir == WEAVE_WRAP, scrolls);
        return;
    }
    if (!along && !scrolls) {
        weave_size_across<xAxis>(elements, children, inner, pending);
        return;
    }
    f32 content = 0;
    i32 growCount = 0;
    resizable->length = 0;
    i32 pushed = pending ? pending->length : 0;
    bool percents = false;  // a child sized by percent, sized from the parent after this loop
    for (i32 i = 0; i < children.length; i++) {
        i32 childIndex = children.elements[i];
        weave_prefetch_child(elements, children, i);
        Weave_LayoutElement* child = weave_child_of(elements, children, i);
        Weave_SizingAxis axis = xAxis ? child->layout.sizing.width : child->layout.sizing.height;
        f32 size = xAxis ? child->dimensions.width : child->dimensions.height;
        bool text = Weave__ElementHasConfig(child, WEAVE__ELEMENT_CONFIG_TYPE_TEXT);
        if (pending && !text && child->childrenOrTextContent.children.length > 0) Weave__Array_Add(pending, childIndex);
        bool sized = axis.type == WEAVE__SIZING_TYPE_PERCENT || axis.type == WEAVE__SIZING_TYPE_FIXED;
        bool wraps = !(child->flags & WEAVE__ELEMENT_FLAG_TEXT_FIXED_WIDTH);
        if (!sized && wraps) Weave__Array_Add(resizable, childIndex);
        if (axis.type == WEAVE__SIZING_TYPE_PERCENT) percents = true;
        if (along) {
            if (axis.type != WEAVE__SIZING_TYPE_PERCENT) content += size;
            if (axis.type == WEAVE__SIZING_TYPE_GROW) growCount++;
            if (i > 0) content += gap;
        } else {
            content = fmaxf_(content, size);
        }
    }
    if (pending) weave_reverse_pushed(pending, pushed);
    f32 gaps = along && children.length > 1 ? gap * (f32)(children.length - 1) : 0;
    if (percents) content = weave_size_percents<xAxis>(elements, children, parentSize - padding - gaps, content, along);
    if (!along) {
        f32 limit = scrolls ? fmaxf_(inner, content) : inner;
        for (i32 i = 0; i < resizable->length; i++) {
            Weave_LayoutElement* child = &elements[resizable->internalArray[i]];
            Weave_SizingAxis axis = xAxis ? child->layout.sizing.width : child->layout.sizing.height;
            f32* size = weave_axis_size<xAxis>(child);
            f32 minSize = xAxis ? child->minDimensions.width : child->minDimensions.height;
            if (axis.type == WEAVE__SIZING_TYPE_GROW) *size = fminf_(axis.max, limit);
            *size = fmaxf_(minSize, fminf_(*size, limit));
        }
        return;
    }
    f32 free = inner - content;
    if (free >= 0) {
        if (!(free > 0 && growCount > 0)) return;
        for (i32 i = 0; i < resizable->length;) {
            Weave_LayoutElement* child = &elements[resizable->internalArray[i]];
            u32 type = xAxis ? child->layout.sizing.width.type : child->layout.sizing.height.type;
            if (type != WEAVE__SIZING_TYPE_GROW)
                Weave__Array_RemoveSwapback(resizable, i);
            else
                i++;
        }
        weave_distribute<xAxis>(c, resizable, free, true);
    } else if (xAxis && dir == WEAVE_WRAP) {
        for (i32 i = 0; i < resizable->length; i++) {
            Weave_LayoutElement* child = &elements[resizable->internalArray[i]];
            if (child->dimensions.width > inner) child->dimensions.width = fmaxf_(child->minDimensions.width, inner);
        }
    } else if (!scrolls) {
        weave_distribute<xAxis>(c, resizable, free, false);
    }
}

// The height of a parent's only child across its direction, when it does not scroll it (a cell's
// text, the emission's common case), as weave_size_across sizes it; false, with nothing changed,
// for any other parent.
static inline bool weave_size_only_height_across(Weave_LayoutElement* parent) {
    Weave__LayoutElementChildren children = weave_children(parent);
    if (children.length != 1 || parent->layout.layoutDirection == WEAVE_TOP_TO_BOTTOM) return false;
    Weave_ClipElementConfig* clip = weave_config<Weave_ClipElementConfig>(parent, WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
    if (clip && clip->vertical && !clip->userScrollOffY) return false;
    Weave_LayoutElement* child = weave_child(children, 0);
    Weave_SizingAxis axis = child->layout.sizing.height;
    if (axis.type == WEAVE__SIZING_TYPE_PERCENT) return false;
    if (axis.type == WEAVE__SIZING_TYPE_FIXED || (child->flags & WEAVE__ELEMENT_FLAG_TEXT_FIXED_WIDTH)) return true;
    f32 inner = parent->dimensions.height - (parent->layout.padding.top + parent->layout.padding.bottom);
    child->dimensions.height = weave_fit_across(child->dimensions.height, child->minDimensions.height, axis, inner);
    return true;
}

// The general sizing of one parent's children, out of line: the registers it saves are saved only
// when it runs.
template <bool xAxis>
__attribute__((noinline)) static void weave_size_children_apart(Weave_LayoutElement* parent) {
    weave_size_children<xAxis>(ctx(), parent, nullptr);
}

void Weave__SizeChildren(Weave_LayoutElement* parent, bool xAxis) {
    if (xAxis)
        weave_size_children_apart<true>(parent);
    else if (!weave_size_only_height_across(parent))
        weave_size_children_apart<false>(parent);
}

void Weave__SizeAxis(bool xAxis) {
    Weave_Context* c = ctx();
    Weave__Array<i32>* pending = &c->layoutElementChildrenBuffer;
    for (i32 r = 0; r < c->layoutElementTreeRoots.length; r++) {
        Weave__LayoutElementTreeRoot* root = &c->layoutElementTreeRoots.internalArray[r];
        weave_fit_root(c, root);
        // A parent sizes only its own children, from its own size, so any order that takes a
        // parent before its children gives the same sizes. Depth first, first child first, walks
        // the elements in the order they were declared and stored: a parent's children are read
        // again, still in cache, when each is taken as a parent, where breadth first would sweep
        // the whole element array once per level.
        pending->length = 0;
        Weave__Array_Add(pending, root->layoutElementIndex);
        while (pending->length > 0) {
            Weave_LayoutElement* parent =
                Weave__Array_Get(&c->layoutElements, pending->internalArray[--pending->length]);
            weave_prefetch_ahead(parent);
            if (xAxis)
                weave_size_children<true>(c, parent, pending);
            else
                weave_size_children<false>(c, parent, pending);
        }
    }
}

// ---- Text wrapping ----

static f32 weave_measure_width(const char* base, i32 start, i32 end, Weave_TextElementConfig* config);

static void weave_wrap_text(Weave__TextElementData* data) {
    Weave_Context* c = ctx();
    Weave_LayoutElement* element = Weave__Array_Get(&c->layoutElements, data->elementIndex);
    Weave_TextElementConfig* config = weave_text_config(element);
    if (!config) return;
    // Texts are wrapped in the order they were declared, the order their data and stored
    // configurations are kept in.
    weave_prefetch_ahead(data);
    weave_prefetch_ahead(config);
    Weave__MeasureTextCacheItem* entry = Weave__MeasureTextCachedAgain(data, config);
    f32 container = element->dimensions.width;
    f32 lineHeight = config->lineHeight > 0 ? config->lineHeight : data->preferredDimensions.height;
    const char* chars = data->text.chars;
    bool isStatic = data->text.isStaticallyAllocated;
    data->wrappedLines = {0, c->wrappedTextLines.internalArray + c->wrappedTextLines.length};
    // Lines are written in place, field by field: a line built aside and copied in is read back
    // before its parts have left the store buffer.
    auto add = [&](i32 start, i32 length, f32 width) -> Weave__WrappedTextLine* {
        Weave__Array<Weave__WrappedTextLine>* lines = &c->wrappedTextLines;
        if (lines->length >= lines->capacity) return nullptr;
        Weave__WrappedTextLine* line = &lines->internalArray[lines->length++];
        line->dimensions = {width, lineHeight, 0};
        line->line = {isStatic, length, chars + start};
        line->ellipsis = 0;
        line->ellipsisAtStart = 0;
        data->wrappedLines.length++;
        return line;
    };
    i32 mode = config->wrapMode;
    if (mode == WEAVE_TEXT_WRAP_ELLIPSIS_END || mode == WEAVE_TEXT_WRAP_ELLIPSIS_START) {
        if (container < data->preferredDimensions.width) {
            f32 room = fmaxf_(container - Weave__MeasureEllipsis(config), 0);
            i32 start = 0, length;
            if (mode == WEAVE_TEXT_WRAP_ELLIPSIS_END) {
                length = Weave__FitTextPrefix(data->text, config, room);
            } else {
                start = Weave__FitTextSuffix(data->text, config, room);
                length = data->text.length - start;
            }
            Weave__WrappedTextLine* cut = add(start, length, container);
            if (cut) {
                cut->ellipsis = 1;
                cut->ellipsisAtStart = mode == WEAVE_TEXT_WRAP_ELLIPSIS_START;
            }
        } else {
            add(0, data->text.length, data->preferredDimensions.width);
        }
        element->dimensions.height = lineHeight;
        return;
    }
    if (!entry->containsNewlines && data->preferredDimensions.width <= container) {
        Weave__WrappedTextLine* whole = add(0, data->text.length, element->dimensions.width);
        if (whole) whole->dimensions = element->dimensions;
        return;
    }
    // The lines follow from the entry's words (the text and the font settings its hash covers), the
    // mode and the width alone: a text laid out as in the last layout takes the lines it kept.
    bool cached = entry != Weave__DefaultRecord<Weave__MeasureTextCacheItem>();
    u32 containerBits, keptBits;
    memcpy(&containerBits, &container, 4);
    memcpy(&keptBits, &entry->wrappedWidth, 4);
    if (cached && entry->wrappedLinesStartIndex != -1 && entry->wrappedMode == mode && keptBits == containerBits) {
        entry->wrappedMisses = 0;
        for (i32 at = entry->wrappedLinesStartIndex; at != -1;) {
            Weave__MeasuredWord kept = Weave__Array_GetValue(&c->wrappedLineStore, at);
            if (!add(kept.startOffset, kept.length, kept.width)) break;
            at = kept.next;
        }
        element->dimensions.height = lineHeight * (f32)data->wrappedLines.length;
        return;
    }
    // The entry measured a space when it cut the text into words.
    f32 spaceWidth = cached ? entry->spaceWidth : weave_measure_width(" ", 0, 1, config);
    // Each measured word carries the letter spacing after its last glyph; a line, as a text is
    // measured, leaves out the one after its last word: its words fit in the width and a spacing.
    f32 spacing = config->letterSpacing;
    f32 limit = container + spacing;
    i32 lineStart = 0, lineLength = 0;
    f32 lineWidth = 0;
    auto emitCurrent = [&]() {
        i32 length = lineLength;
        f32 width = lineWidth - spacing;
        if (length > 0 && chars[lineStart + length - 1] == ' ') {
            length--;
            width -= spaceWidth;
        }
        return add(lineStart, length, fmaxf_(width, 0)) != nullptr;
    };
    // Once the line array is full, lines are dropped and the next break ends the wrap.
    i32 wordIndex = entry->measuredWordsStartIndex;
    while (wordIndex != -1) {
        Weave__MeasuredWord word = Weave__Array_GetValue(&c->measuredWords, wordIndex);
        bool endsInSpace = word.length > 0 && chars[word.startOffset + word.length - 1] == ' ';
        f32 testWidth = word.width - (endsInSpace ? spaceWidth : 0);
        if (lineLength == 0 && word.length > 0 && testWidth > limit) {
            if (mode == WEAVE_TEXT_WRAP_CHARACTERS) {
                i32 start = word.startOffset;
                i32 remaining = word.length - (endsInSpace ? 1 : 0);
                while (remaining > 1) {
                    Weave_String rest = {isStatic, remaining, chars + start};
                    i32 piece = Weave__FitTextPrefix(rest, config, limit);
                    if (piece == 0) piece = Weave__Utf8SequenceLength(rest, 0);
                    if (piece >= remaining) break;
                    f32 width = weave_measure_width(chars, start, start + piece, config) - spacing;
                    if (!add(start, piece, fmaxf_(width, 0))) break;
                    start += piece;
                    remaining -= piece;
                }
                lineStart = start;
                lineLength = remaining + (endsInSpace ? 1 : 0);
                lineWidth =
                    weave_measure_width(chars, start, start + remaining, config) + (endsInSpace ? spaceWidth : 0);
            } else {
                add(word.startOffset, word.length - (endsInSpace ? 1 : 0), fmaxf_(testWidth - spacing, 0));
            }
            wordIndex = word.next;
            continue;
        }
        if (word.length == 0 || lineWidth + testWidth > limit) {
            // A space past the line's end hangs there and is dropped as its last space is: a run
            // of spaces at a break neither overflows the line nor starts the next one.
            if (word.length == 1 && endsInSpace) {
                wordIndex = word.next;
                continue;
            }
            if (!emitCurrent()) break;
            lineStart = word.startOffset;
            lineLength = 0;
            lineWidth = 0;
            if (word.length == 0) wordIndex = word.next;
            continue;
        }
        if (lineLength == 0) lineStart = word.startOffset;
        lineLength += word.length;
        lineWidth += word.width;
        wordIndex = word.next;
    }
    if (lineLength > 0) emitCurrent();
    // A wrap the line array cut short is not kept.
    if (cached && c->wrappedTextLines.length < c->wrappedTextLines.capacity)
        Weave__KeepWrappedLines(entry, data->wrappedLines.internalArray, data->wrappedLines.length, chars, container,
                                mode);
    element->dimensions.height = lineHeight * (f32)data->wrappedLines.length;
}

static f32 weave_measure_width(const char* base, i32 start, i32 end, Weave_TextElementConfig* config) {
    return Weave__MeasureText ? Weave__Measure(base, start, end, config).width : 0;
}

// The wrap of a text element, the element at hand, for the two cases a text laid out as in the
// last layout meets: its entry still holds it, and the text fits on one line or its entry keeps
// lines for its mode and width. These take the same lines as weave_wrap_text, inline where the
// walk meets the text and without its setup; any other text (an ellipsis, a new width, an entry
// that no longer holds it) takes weave_wrap_text, nothing changed before.
__attribute__((always_inline)) static inline void weave_wrap_text_element(Weave_Context* c,
                                                                          Weave_LayoutElement* element,
                                                                          Weave__TextElementData* data) {
    Weave_TextElementConfig* config = weave_text_config(element);
    i32 mode = config ? config->wrapMode : 0;
    if (!config || mode == WEAVE_TEXT_WRAP_ELLIPSIS_END || mode == WEAVE_TEXT_WRAP_ELLIPSIS_START ||
        !Weave__MeasuredEntryHolds(c, data)) {
        weave_wrap_text(data);
        return;
    }
    Weave__MeasureTextCacheItem* entry = data->measured;
    f32 container = element->dimensions.width;
    bool whole = !entry->containsNewlines && data->preferredDimensions.width <= container;
    u32 containerBits, keptBits;
    memcpy(&containerBits, &container, 4);
    memcpy(&keptBits, &entry->wrappedWidth, 4);
    if (!whole && !(entry->wrappedLinesStartIndex != -1 && entry->wrappedMode == mode && keptBits == containerBits)) {
        weave_wrap_text(data);
        return;
    }
    weave_prefetch_ahead(data);
    weave_prefetch_ahead(config);
    f32 lineHeight = config->lineHeight > 0 ? config->lineHeight : data->preferredDimensions.height;
    const char* chars = data->text.chars;
    bool isStatic = data->text.isStaticallyAllocated;
    Weave__Array<Weave__WrappedTextLine>* lines = &c->wrappedTextLines;
    Weave__WrappedTextLine* first = lines->internalArray + lines->length;
    if (whole) {
        data->wrappedLines = {0, first};
        if (lines->length >= lines->capacity) return;
        // As in weave_wrap_text, field by field.
        first->dimensions = element->dimensions;
        first->line = {isStatic, data->text.length, chars};
        first->ellipsis = 0;
        first->ellipsisAtStart = 0;
        lines->length++;
        data->wrappedLines.length = 1;
        return;
    }
    entry->wrappedMisses = 0;
    // The counts stay in registers across the lines and are stored once at the end.
    i32 at = lines->length, capacity = lines->capacity;
    for (i32 k = entry->wrappedLinesStartIndex; k != -1 && at < capacity;) {
        Weave__MeasuredWord kept = Weave__Array_GetValue(&c->wrappedLineStore, k);
        Weave__WrappedTextLine* line = &lines->internalArray[at++];
        line->dimensions = {kept.width, lineHeight, 0};
        line->line = {isStatic, kept.length, chars + kept.startOffset};
        line->ellipsis = 0;
        line->ellipsisAtStart = 0;
        k = kept.next;
    }
    i32 count = at - lines->length;
    lines->length = at;
    data->wrappedLines = {count, first};
    element->dimensions.height = lineHeight * (f32)count;
}

// ---- Heights ----

void Weave__LayoutWrapRows(Weave_LayoutElement* element) {
    Weave_Context* c = ctx();
    Weave_LayoutConfig* layout = &element->layout;
    Weave__LayoutElementChildren children = weave_children(element);
    // Places are kept by element index, in an array as long as the element array.
    auto place = [&](i32 i) -> Weave_Vector2& {
        static Weave_Vector2 dropped;
        i32 k = children.elements[i];
        return k < c->wrapRowPositions.capacity ? c->wrapRowPositions.internalArray[k] : dropped;
    };
    f32 inner = element->dimensions.width - layout->padding.left - layout->padding.right;
    f32 gap = layout->childGap;
    f32 x = 0, rowY = 0, rowHeight = 0;
    i32 rowStart = 0;
    u32 align = layout->childAlignmentY;
    auto closeRow = [&](i32 end) {
        f32 maxBaseline = 0, maxBelow = 0;
        for (i32 i = rowStart; i < end; i++) {
            Weave_LayoutElement* child = weave_child(children, i);
            maxBaseline = fmaxf_(maxBaseline, child->baseline);
            maxBelow = fmaxf_(maxBelow, child->dimensions.height - child->baseline);
        }
        if (align == WEAVE_ALIGN_Y_BASELINE) rowHeight = fmaxf_(rowHeight, maxBaseline + maxBelow);
        if (align != WEAVE_ALIGN_Y_TOP) {
            for (i32 i = rowStart; i < end; i++) {
                Weave_LayoutElement* child = weave_child(children, i);
                f32 offset = rowHeight - child->dimensions.height;
                if (align == WEAVE_ALIGN_Y_CENTER) offset *= 0.5f;
                if (align == WEAVE_ALIGN_Y_BASELINE) offset = maxBaseline - child->baseline;
                place(i).y += fmaxf_(0, offset);
            }
        }
    };
    for (i32 i = 0; i < children.length; i++) {
        Weave_LayoutElement* child = weave_child(children, i);
        if (x > 0 && x + child->dimensions.width > inner) {
            closeRow(i);
            rowY += rowHeight + gap;
            x = 0;
            rowHeight = 0;
            rowStart = i;
        }
        place(i) = {x, rowY};
        rowHeight = fmaxf_(rowHeight, child->dimensions.height);
        x += child->dimensions.width + gap;
    }
    closeRow(children.length);
    if (layout->sizing.height.type == WEAVE__SIZING_TYPE_FIT)
        element->dimensions.height =
            fmaxf_(layout->sizing.height.min, layout->padding.top + layout->padding.bottom + rowY + rowHeight);
}

// A parent's height from its children's, once they all have theirs.
__attribute__((always_inline)) static inline void weave_settle_height(Weave_LayoutElement* element) {
    Weave_LayoutConfig* layout = &element->layout;
    Weave__LayoutElementChildren children = weave_children(element);
    Weave_LayoutElement* elements = ctx()->layoutElements.internalArray;
    if (layout->layoutDirection == WEAVE_WRAP) Weave__LayoutWrapRows(element);
    f32 pad = layout->padding.top + layout->padding.bottom;
    Weave_SizingAxis h = layout->sizing.height;
    if (layout->layoutDirection == WEAVE_TOP_TO_BOTTOM) {
        f32 sum = pad;
        for (i32 i = 0; i < children.length; i++) sum += weave_child_of(elements, children, i)->dimensions.height;
        sum += (f32)layout->childGap * (f32)(children.length > 1 ? children.length - 1 : 0);
        element->dimensions.height = clampf_(sum, h.min, h.max);
    } else {
        f32 height = element->dimensions.height;  // kept in a register across the children
        for (i32 i = 0; i < children.length; i++) {
            f32 want = fmaxf_(height, pad + weave_child_of(elements, children, i)->dimensions.height);
            height = clampf_(want, h.min, h.max);
        }
        element->dimensions.height = height;
    }
}

// Depth first over each root's tree, children before their parent. The walk reads nothing of a
// node but its element, so its stack is the scratch list of elements (a pointer per node, side by
// side) with the tree walk's visited flags beside it.
static void weave_propagate_heights(Weave_Context* c) {
    Weave_LayoutElement** stack = c->distributeElements.internalArray;
    bool* visited = c->treeNodeVisited.internalArray;
    i32 capacity = c->distributeElements.capacity < c->treeNodeVisited.capacity ? c->distributeElements.capacity
                                                                                : c->treeNodeVisited.capacity;
    if (capacity < 1) return;
    for (i32 r = 0; r < c->layoutElementTreeRoots.length; r++) {
        i32 length = 0;
        stack[length] =
            Weave__Array_Get(&c->layoutElements, c->layoutElementTreeRoots.internalArray[r].layoutElementIndex);
        visited[length++] = false;
        while (length > 0) {
            i32 top = length - 1;
            Weave_LayoutElement* element = stack[top];
            weave_prefetch_ahead(element);
            Weave_LayoutConfig* layout = &element->layout;
            Weave__LayoutElementChildren children = weave_children(element);
            if (!visited[top]) {
                visited[top] = true;
                bool text = Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT);
                if (text || children.length == 0) {
                    if (!text && layout->layoutDirection == WEAVE_WRAP) Weave__LayoutWrapRows(element);
                    length--;
                    continue;
                }
                for (i32 i = 0; i < children.length; i++) {
                    if (length >= capacity) break;
                    visited[length] = false;
                    stack[length++] = weave_child(children, i);
                }
                continue;
            }
            length--;
            weave_settle_height(element);
        }
    }
}

// Widths, text wrapping and heights of a tree with one root in one depth first walk, for a
// layout in which nothing between them reads or moves a size (no aspect ratio, no baseline
// alignment, every element closed). Each step needs only what the walk has already done: a
// parent sizes its children's widths on the way down, from its own width, set before by its
// parent; a text wraps when it is reached, its width set by its parent; a parent takes its height
// on the way back up, when all its children have theirs. Children are taken first child first,
// so texts wrap in the order they were declared, as the separate passes wrap them.
static void weave_widths_and_heights(Weave_Context* c) {
    Weave__Array<i32>* stack = &c->layoutElementChildrenBuffer;
    bool* visited = c->treeNodeVisited.internalArray;
    i32 capacity = stack->capacity < c->treeNodeVisited.capacity ? stack->capacity : c->treeNodeVisited.capacity;
    Weave__LayoutElementTreeRoot* root = &c->layoutElementTreeRoots.internalArray[0];
    weave_fit_root(c, root);
    if (capacity < 1) return;
    i32 length = 0;
    stack->internalArray[length] = root->layoutElementIndex;
    visited[length++] = false;
    // The stack holds the root's index (the walk runs once the root is appended) and indices from
    // child lists, in range by construction (see weave_child): they index the elements unchecked.
    Weave_LayoutElement* elements = c->layoutElements.internalArray;
    while (length > 0) {
        i32 top = length - 1;
        Weave_LayoutElement* element = &elements[stack->internalArray[top]];
        if (visited[top]) {
            length--;
            weave_settle_height(element);
            continue;
        }
        visited[top] = true;
        weave_prefetch_ahead(element);
        if (Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)) {
            Weave__TextElementData* data = element->childrenOrTextContent.textElementData;
            if (data && data != Weave__DefaultRecord<Weave__TextElementData>())
                weave_wrap_text_element(c, element, data);
            length--;
            continue;
        }
        Weave__LayoutElementChildren children = element->childrenOrTextContent.children;
        if (children.length == 0) {
            if (element->layout.layoutDirection == WEAVE_WRAP) Weave__LayoutWrapRows(element);
            length--;
            continue;
        }
        weave_size_children<true>(c, element, nullptr);
        // The texts at the head of the children, which the walk would take next, are wrapped here
        // in their order, in place of a push and a pop each: a text has no children and nothing to
        // do on the way up. Only when every child fits on the stack, as none is dropped then.
        i32 leading = 0;
        if (length + children.length <= capacity) {
            for (; leading < children.length; leading++) {
                Weave_LayoutElement* child = weave_child_of(elements, children, leading);
                if (!Weave__ElementHasConfig(child, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)) break;
                weave_prefetch_ahead(child);
                Weave__TextElementData* data = child->childrenOrTextContent.textElementData;
                if (data && data != Weave__DefaultRecord<Weave__TextElementData>())
                    weave_wrap_text_element(c, child, data);
            }
        }
        for (i32 i = children.length - 1; i >= leading; i--) {
            if (length >= capacity) break;
            visited[length] = false;
            stack->internalArray[length++] = children.elements[i];
        }
    }
}

// A fitting element whose children align on their baselines grows to hold them all so aligned.
static void weave_align_baselines(Weave_LayoutElement* element) {
    Weave_LayoutConfig* layout = &element->layout;
    if (Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)) return;
    if (layout->childAlignmentY != WEAVE_ALIGN_Y_BASELINE || layout->sizing.height.type != WEAVE__SIZING_TYPE_FIT)
        return;
    Weave__LayoutElementChildren children = element->childrenOrTextContent.children;
    f32 b = 0, extent = 0;
    for (i32 k = 0; k < children.length; k++) b = fmaxf_(b, weave_child(children, k)->baseline);
    for (i32 k = 0; k < children.length; k++) {
        Weave_LayoutElement* child = weave_child(children, k);
        extent = fmaxf_(extent, b - child->baseline + child->dimensions.height);
    }
    f32 need = extent + layout->padding.top + layout->padding.bottom;
    if (need > element->dimensions.height) element->dimensions.height = fminf_(layout->sizing.height.max, need);
}

void Weave__CalculateFinalLayout(void) {
    Weave_Context* c = ctx();
    // Close took every element's first baseline from the height it had then. Only a floating
    // root (sized from its parent) or an aspect ratio (a height from a percent width) can have
    // moved a height since, and an element left open has none: then they are all taken again.
    bool baselinesCurrent = c->layoutElementTreeRoots.length == 1 && c->aspectRatioElementIndexes.length == 0 &&
                            c->closedElementCount + c->textElementData.length == c->layoutElements.length;
    // Then, with no baseline alignment either, the sizing passes fold into two walks of the tree:
    // widths, wraps and heights in one, the heights of each parent's children in the walk that
    // positions and emits them.
    bool folded = baselinesCurrent && c->baselineElementIndexes.length == 0 && !c->baselineListIncomplete;
    if (folded) {
        bool wasMeasuring = c->measureInProgress;
        c->measureInProgress = true;
        weave_widths_and_heights(c);
        c->measureInProgress = wasMeasuring;
        weave_fit_root(c, &c->layoutElementTreeRoots.internalArray[0]);
        c->renderCommands.length = 0;
        Weave__EmitRoot(&c->layoutElementTreeRoots.internalArray[0], true);
        return;
    }
    Weave__SizeAxis(true);
    bool wasMeasuring = c->measureInProgress;
    c->measureInProgress = true;
    for (i32 i = 0; i < c->textElementData.length; i++) weave_wrap_text(&c->textElementData.internalArray[i]);
    c->measureInProgress = wasMeasuring;

    for (i32 i = baselinesCurrent ? -1 : c->layoutElements.length - 1; i >= 0; i--) {
        Weave_LayoutElement* element = &c->layoutElements.internalArray[i];
        if (Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)) continue;
        Weave__LayoutElementChildren children = element->childrenOrTextContent.children;
        element->baseline = element->dimensions.height;
        for (i32 k = 0; k < children.length; k++) {
            f32 b = weave_child(children, k)->baseline;
            if (b > 0) {
                element->baseline = element->layout.padding.top + b;
                break;
            }
        }
    }
    // Parents before children, in element order. Declaration lists the elements that asked for
    // baseline alignment, in that order unless an element was configured twice or late or the
    // list filled up; then every element is looked at.
    Weave__Array<i32>* aligned = &c->baselineElementIndexes;
    bool ordered = !c->baselineListIncomplete;
    for (i32 k = 1; k < aligned->length && ordered; k++)
        ordered = aligned->internalArray[k - 1] < aligned->internalArray[k];
    if (ordered) {
        for (i32 k = 0; k < aligned->length; k++)
            weave_align_baselines(Weave__Array_Get(&c->layoutElements, aligned->internalArray[k]));
    } else {
        for (i32 i = 0; i < c->layoutElements.length; i++) weave_align_baselines(&c->layoutElements.internalArray[i]);
    }
    for (i32 i = 0; i < c->aspectRatioElementIndexes.length; i++) {
        Weave_LayoutElement* element =
            Weave__Array_Get(&c->layoutElements, c->aspectRatioElementIndexes.internalArray[i]);
        Weave_AspectRatioElementConfig* aspect =
            weave_config<Weave_AspectRatioElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_ASPECT);
        if (!aspect || aspect->aspectRatio == 0) continue;
        element->dimensions.height =
            Weave__RatioSize(element->dimensions.height, element->dimensions.width / aspect->aspectRatio);
        element->layout.sizing.height.max = element->dimensions.height;
    }
    weave_propagate_heights(c);
    Weave__SizeAxis(false);
    for (i32 i = 0; i < c->aspectRatioElementIndexes.length; i++) {
        Weave_LayoutElement* element =
            Weave__Array_Get(&c->layoutElements, c->aspectRatioElementIndexes.internalArray[i]);
        Weave_AspectRatioElementConfig* aspect =
            weave_config<Weave_AspectRatioElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_ASPECT);
        if (aspect)
            element->dimensions.width =
                Weave__RatioSize(element->dimensions.width, element->dimensions.height * aspect->aspectRatio);
    }
    Weave__LayoutElementTreeRoot* roots = c->layoutElementTreeRoots.internalArray;
    for (i32 n = c->layoutElementTreeRoots.length; n > 1; n--) {
        for (i32 i = 0; i + 1 < n; i++) {
            if (roots[i + 1].zIndex < roots[i].zIndex) {
                Weave__LayoutElementTreeRoot t = roots[i];
                roots[i] = roots[i + 1];
                roots[i + 1] = t;
            }
        }
    }
    c->renderCommands.length = 0;
    for (i32 r = 0; r < c->layoutElementTreeRoots.length; r++) Weave__EmitRoot(&roots[r], false);
}
