// weave_pointer.cpp: hit tests against the previous layout, pointer state, hover queries and
// callbacks, and scroll containers with wheel, drag, momentum and overscroll relaxation.
#include <math.h>

#include "engine/ui/weave/internal/weave_internal.h"
#include "engine/ui/weave/weave.h"

// Tests a point against the boxes, transforms and clips that the last layout stored, and moves
// scroll containers by wheel, drag and momentum. Weave_SetPointerState runs the hit test in
// recording mode, which refills the context's pointerOverIds and calls hover callbacks, and then
// steps the pressed or released state. The hover queries only search those ids, and
// Weave_UpdateScrollContainers uses both ids and state to pick one container, so the pointer has
// to be set before either gives a current answer. Weave_PointerHitsLayout runs the same walk
// without recording anything.
extern Weave_QueryScrollOffsetFunction Weave__QueryScrollOffset;

// A failed id lookup is recognised by address: the item is then the shared default record, which
// must not be read as an element or written to.
static bool weave_is_default(Weave_LayoutElementHashMapItem* item) {
    return item == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>();
}

// Non-zero winding over the polygon's edges, each vertex to the next and the last to the first.
static bool weave_point_in_polygon(const Weave_Vector2* pts, u32 count, Weave_Vector2 p) {
    // Edges are half open in y (a.y <= p.y < b.y going up), so a vertex shared by two edges is
    // counted once. For the square (0,0) (10,0) (10,10) (0,10) and p (5,5), the edge at x = 10
    // gives side = 50 and adds 1, while the edge at x = 0 also gives 50 but runs down and needs a
    // negative side, so the sum is 1: inside. With no points the sum stays 0, outside.
    i32 winding = 0;
    for (u32 i = 0; i < count; i++) {
        Weave_Vector2 a = pts[i], b = pts[(i + 1) % count];
        f32 side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
        if (a.y <= p.y) {
            if (b.y > p.y && side > 0) winding++;
        } else if (b.y <= p.y && side < 0) {
            winding--;
        }
    }
    return winding != 0;
}

// Refines a hit that already passed the box test: only the corner nearest the point can still
// reject it. An element without a shared config or without a positive radius is its whole box.
static bool Weave__PointInElementShape(Weave_Vector2 point, Weave_BoundingBox box, Weave_LayoutElement* element) {
    Weave_SharedElementConfig* shared =
        weave_config<Weave_SharedElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_SHARED);
    if (!shared) return true;
    Weave_CornerRadius r = shared->cornerRadius;
    if (r.topLeft <= 0 && r.topRight <= 0 && r.bottomLeft <= 0 && r.bottomRight <= 0) return true;
    f32 s = 1;
    // Radii are in the element's layout units while the box may be scaled, so they are multiplied
    // by the mean of the two ratios: an element of 100 by 50 with a box of 200 by 100 gives s = 2.
    // A zero dimension leaves s at 1 and avoids the division.
    if (element->dimensions.width > 0 && element->dimensions.height > 0)
        s = (box.width / element->dimensions.width + box.height / element->dimensions.height) * 0.5f;
    // One factor shrinks all four radii so that the two on a side never exceed it. Radii of 30 and
    // 30 on a side of 40 give k = 40 / 60, so each becomes 20.
    f32 k = 1;
    f32 sums[4] = {r.topLeft + r.topRight, r.bottomLeft + r.bottomRight, r.topLeft + r.bottomLeft,
                   r.topRight + r.bottomRight};
    f32 sides[4] = {box.width, box.width, box.height, box.height};
    for (int i = 0; i < 4; i++)
        if (sums[i] > 0) k = fminf_(k, sides[i] / (sums[i] * s));
    k = fmaxf_(k, 0);
    f32 dx = point.x - (box.x + box.width * 0.5f), dy = point.y - (box.y + box.height * 0.5f);
    f32 radius;
    u32 bit;
    // The quadrant around the box's centre picks the corner, and `bit` is that corner's place in
    // cornerShapeMask.
    if (dx <= 0 && dy <= 0)
        radius = r.topLeft, bit = 1;
    else if (dx > 0 && dy <= 0)
        radius = r.topRight, bit = 2;
    else if (dx <= 0)
        radius = r.bottomLeft, bit = 4;
    else
        radius = r.bottomRight, bit = 8;
    radius *= k * s;
    if (radius <= 0) return true;
    // ax and ay are distances past the nearest sides, negative inside. cx and cy are measured from
    // the centre of the corner's arc, so both are positive only within the corner square.
    f32 ax = fabsf(dx) - box.width * 0.5f, ay = fabsf(dy) - box.height * 0.5f;
    f32 cx = ax + radius, cy = ay + radius;
    // A corner whose bit is clear is round: the point misses only when it is in the corner square
    // and farther than the radius from the arc's centre.
    if (!(shared->cornerShapeMask & bit)) return !(cx > 0 && cy > 0 && cx * cx + cy * cy > radius * radius);
    // A corner whose bit is set is cut along the diagonal cx + cy = radius, and `cut` is the
    // radius of the arcs that soften its two joints with the sides. At the cap of 1.7071068 times
    // the radius the two arcs share one centre, so a larger value would make them cross.
    f32 cut = fminf_(k * s * shared->cornerShapeAmount, radius * 1.7071068f);
    // Written as a negated comparison so that a NaN amount also ends as 0, which leaves sharp
    // joints.
    if (!(fminf_(k * s * shared->cornerShapeAmount, radius * 1.7071068f) > 0)) cut = 0;
    // (g, e) and (e, g) are the arc centres: a circle of radius `cut` around either touches both
    // its side and the diagonal.
    f32 e = -0.41421354f * cut, g = radius - cut;
    // This and the next line handle the wedges between a side's normal and the diagonal's, where
    // the joint's arc is the boundary. Elsewhere the final line compares against the diagonal and
    // the two straight sides.
    if (cy - e > 0 && cx - g >= cy - e) return cut * cut >= (cy - e) * (cy - e) + (cx - g) * (cx - g);
    if (cx - e > 0 && cy - g >= cx - e) return cut * cut >= (cx - e) * (cx - e) + (cy - g) * (cy - g);
    return cut >= fmaxf_(fmaxf_((ax + ay + radius + 1.4142135f * cut) * 0.70710677f, cy - g), cx - g);
}

// `*out` is set on every path, including a miss, and may be the default record. The cheap
// rejections and the clip path come first, then box, corner shape and clip rectangle.
static bool weave_element_hit(Weave_Context* c, i32 index, Weave_Vector2 position, Weave__LayoutElementTreeRoot* root,
                              Weave_LayoutElementHashMapItem** out) {
    Weave_LayoutElement* element = Weave__Array_Get(&c->layoutElements, index);
    Weave_LayoutElementHashMapItem* item = Weave__GetHashMapItem(element->id);
    *out = item;
    if (weave_is_default(item)) return false;
    u32 clipId = (u32)Weave__Array_GetValue(&c->layoutElementClipElementIds, index);
    Weave_LayoutElementHashMapItem* clipItem = clipId ? Weave__GetHashMapItem(clipId) : nullptr;
    // The stored box is untransformed, so the point is taken back through the inverse transform
    // instead. The clip element may have a transform of its own, hence the separate clipLocal.
    Weave_Vector2 local = item->hasTransform
                              ? Weave__TransformPoint(&Weave__ItemTransformsOf(item)->inverseTransform, position)
                              : position;
    Weave_Vector2 clipLocal =
        clipItem && clipItem->hasTransform
            ? Weave__TransformPoint(&Weave__ItemTransformsOf(clipItem)->inverseTransform, position)
            : position;
    // Clip path indices are one-based, with 0 for none, and the nodes count only while the item's
    // generation matches the context's.
    if (item->clipPathIndex > 0 && item->clipPathGeneration == c->generation) {
        i32 node = item->clipPathIndex;
        // The point must be inside every polygon up the parent chain. The guard limits the walk to
        // the number of nodes, so a chain that loops still ends.
        for (i32 guard = 0; node > 0 && node <= c->clipPathNodes.length && guard < c->clipPathNodes.length; guard++) {
            Weave__ClipPathNode* clip = &c->clipPathNodes.internalArray[node - 1];
            Weave_Vector2 p = {position.x + root->pointerOffset.x, position.y + root->pointerOffset.y};
            if (clip->hasTransform) p = Weave__TransformPoint(&clip->inverseTransform, p);
            // Mask nodes do not reject the point here, though the walk still goes on to their
            // parents. At most 8 points are read.
            if (!clip->mask && !weave_point_in_polygon(clip->points, clip->pointCount < 8 ? clip->pointCount : 8, p))
                return false;
            node = clip->parentIndex;
        }
    }
    // Without an inverse the local point means nothing, so such an element is never hit.
    if (item->inverseFailed) return false;
    Weave_BoundingBox box = item->boundingBox;
    box.x -= root->pointerOffset.x;
    box.y -= root->pointerOffset.y;
    // Both edges are inclusive, so a point on a border shared by two elements hits both. The
    // negated form also rejects NaN coordinates.
    if (!(local.x >= box.x && local.x <= box.x + box.width && local.y >= box.y && local.y <= box.y + box.height))
        return false;
    if (!Weave__PointInElementShape(local, box, element)) return false;
    if (clipId) {
        bool apart;
        Weave_BoundingBox rect = Weave__ClipRectOfIdApart(clipId, &apart);
        if (apart) return false;
        if (!(clipLocal.x >= rect.x && clipLocal.x <= rect.x + rect.width && clipLocal.y >= rect.y &&
              clipLocal.y <= rect.y + rect.height))
            return false;
    }
    return true;
}

// Recording visits everything under the point and returns false; otherwise the first reportable
// hit returns true at once.
static bool Weave__HitTest(Weave_Vector2 position, bool recording) {
    Weave_Context* c = ctx();
    // The layout's children buffer serves as the walk's stack, with `visited` parallel to it.
    // Weave__OpenTextElement appends to the same buffer while elements are declared, so a hit test
    // must not run in the middle of a declaration.
    Weave__Array<i32>* stack = &c->layoutElementChildrenBuffer;
    bool* visited = c->treeNodeVisited.internalArray;
    for (i32 r = c->layoutElementTreeRoots.length - 1; r >= 0; r--) {
        Weave__LayoutElementTreeRoot* root = &c->layoutElementTreeRoots.internalArray[r];
        bool overRoot = false;
        stack->length = 0;
        Weave__Array_Add(stack, root->layoutElementIndex);
        if (stack->length == 0) return false;
        visited[0] = false;
        while (stack->length > 0) {
            i32 top = stack->length - 1;
            // An entry already visited is on top again only when its whole subtree is done, so it
            // is popped.
            if (visited[top]) {
                stack->length--;
                continue;
            }
            visited[top] = true;
            i32 index = stack->internalArray[top];
            Weave_LayoutElement* element = Weave__Array_Get(&c->layoutElements, index);
            Weave_LayoutElementHashMapItem* item;
            // The result does not prune the walk: children are tested even when their parent is
            // missed, since they may lie outside its box.
            if (weave_element_hit(c, index, position, root, &item)) {
                // Mode 1 keeps an element out of the recorded ids and out of the yes or no answer,
                // but its callback still runs and it still counts towards overRoot.
                bool reportable = element->hitTestMode != 1;
                if (!recording && reportable) return true;
                if (recording) {
                    // The callback sees the new position but the state from before this call,
                    // because Weave_SetPointerState steps the state after the walk.
                    if (item->onHoverFunction)
                        item->onHoverFunction(item->elementId, c->pointerInfo, item->hoverFunctionUserData);
                    if (reportable) {
                        Weave__Array_Add(&c->pointerOverIds, item->elementId);
                        // The alias is recorded as an id of its own, so Weave_PointerOver answers
                        // for either.
                        if (item->idAlias)
                            Weave__Array_Add(&c->pointerOverIds, Weave_ElementId{item->idAlias, 0, 0, {}});
                    }
                }
                overRoot = true;
            }
            // A text element keeps text data in the same union as the children, so it must not
            // reach the loop below.
            if (Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)) continue;
            Weave__LayoutElementChildren children = element->childrenOrTextContent.children;
            // Pushed last to first, so the first child is popped first. Within a root, ids are
            // therefore recorded parent before child and in declaration order.
            for (i32 i = children.length - 1; i >= 0; i--) {
                if (stack->length >= stack->capacity || stack->length >= c->treeNodeVisited.capacity) break;
                visited[stack->length] = false;
                Weave__Array_Add(stack, children.elements[i]);
            }
        }
        Weave_LayoutElement* rootElement = Weave__Array_Get(&c->layoutElements, root->layoutElementIndex);
        Weave_FloatingElementConfig* floating =
            weave_config<Weave_FloatingElementConfig>(rootElement, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING);
        // A floating root under the point with capture mode 0 hides the roots before it in the
        // list.
        if (overRoot && floating && floating->pointerCaptureMode == 0) break;
    }
    return false;
}

// Each call is one step of the state: down, down, up, up gives pressed this frame, pressed,
// released this frame, released. Calling it twice in a frame would lose the "this frame" states.
void Weave_SetPointerState(Weave_Vector2 position, bool isPointerDown) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return;
    c->pointerInfo.position = position;
    c->pointerOverIds.length = 0;
    Weave__HitTest(position, true);
    i32* state = &c->pointerInfo.state;
    if (isPointerDown)
        *state = *state == WEAVE_POINTER_DATA_PRESSED_THIS_FRAME || *state == WEAVE_POINTER_DATA_PRESSED
                     ? WEAVE_POINTER_DATA_PRESSED
                     : WEAVE_POINTER_DATA_PRESSED_THIS_FRAME;
    else
        *state = *state == WEAVE_POINTER_DATA_RELEASED_THIS_FRAME || *state == WEAVE_POINTER_DATA_RELEASED
                     ? WEAVE_POINTER_DATA_RELEASED
                     : WEAVE_POINTER_DATA_RELEASED_THIS_FRAME;
}

bool Weave_PointerOver(Weave_ElementId elementId) {
    Weave_Context* c = ctx();
    for (i32 i = 0; i < c->pointerOverIds.length; i++)
        if (c->pointerOverIds.internalArray[i].id == elementId.id) return true;
    return false;
}

// Asks about the element being declared, but the answer comes from the ids of the last recorded
// hit test, not from the layout in progress.
bool Weave_Hovered(void) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return false;
    return Weave_PointerOver(Weave_ElementId{Weave__EnsureOpenElementId(), 0, 0, {}});
}

// The callback is kept on the open element's id-map item and runs in a later
// Weave_SetPointerState, so whatever userData refers to has to live until then.
void Weave_OnHover(Weave_OnHoverFunction function, uintptr_t userData) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return;
    Weave_LayoutElementHashMapItem* item = Weave__GetHashMapItem(Weave__EnsureOpenElementId());
    if (weave_is_default(item)) return;
    item->onHoverFunction = function;
    item->hoverFunctionUserData = userData;
}

Weave_ElementIdArray Weave_GetPointerOverIds(void) {
    return ctx()->pointerOverIds;
}

// The box is returned as stored, without the element's transform or the root's pointer offset. An
// unknown id gives a zeroed result.
Weave_ElementData Weave_GetElementData(Weave_ElementId elementId) {
    Weave_LayoutElementHashMapItem* item = Weave__GetHashMapItem(elementId.id);
    if (weave_is_default(item)) return Weave_ElementData{};
    return Weave_ElementData{item->boundingBox, true};
}

bool Weave_PointerHitsLayout(Weave_Vector2 position) {
    Weave_Context* c = ctx();
    if (!c || c->booleanWarnings.maxElementsExceeded) return false;
    return Weave__HitTest(position, false);
}

// ---- Scrolling ----

static void Weave__RelaxOverscroll(f32* position, f32* momentum, f32 limit) {
    // Valid positions run from `limit` to 0. Each call keeps 82% of the excess: 10 becomes 8.2,
    // and with a limit of -100, -110 becomes -108.2. The snap within 0.5 is needed because the
    // shrinking alone would approach the edge without settling on it.
    if (*position > 0) {
        *position *= 0.82f;
        *momentum *= 0.75f;
        if (*position < 0.5f) *position = 0;
    } else if (*position < limit) {
        *position = (*position - limit) * 0.82f + limit;
        *momentum *= 0.75f;
        if (*position - limit > -0.5f) *position = limit;
    }
}

// The most negative position allowed: content of 500 in a box of 200 gives -300, and content that
// fits gives zero.
static f32 weave_scroll_limit(f32 box, f32 content) {
    return content > box ? box - content : -0.0f;
}

// An axis scrolls only when the clip config enables it, user scrolling is not switched off for it,
// and the content is larger than the box. Both results are set on every path.
static void weave_can_scroll(Weave__ScrollContainerDataInternal* record, bool* canX, bool* canY) {
    *canX = *canY = false;
    if (!record->layoutElement) return;
    Weave_ClipElementConfig* clip =
        weave_config<Weave_ClipElementConfig>(record->layoutElement, WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
    if (!clip) return;
    *canX = clip->horizontal && !clip->userScrollOffX && record->contentSize.width > record->boundingBox.width;
    *canY = clip->vertical && !clip->userScrollOffY && record->contentSize.height > record->boundingBox.height;
}

// Advances every live container by its momentum, then gives the wheel step and the drag to a
// single one under the pointer.
void Weave_UpdateScrollContainers(bool enableDragScrolling, Weave_Vector2 scrollDelta, f32 deltaTime) {
    Weave_Context* c = ctx();
    Weave_Vector2 pointer = c->pointerInfo.position;
    i32 state = c->pointerInfo.state;
    bool pointerActive =
        enableDragScrolling && (state == WEAVE_POINTER_DATA_PRESSED_THIS_FRAME || state == WEAVE_POINTER_DATA_PRESSED);
    Weave__ScrollContainerDataInternal* chosen = nullptr;
    i32 chosenRank = -1;
    for (i32 i = 0; i < c->scrollContainerDatas.length; i++) {
        Weave__ScrollContainerDataInternal* record = &c->scrollContainerDatas.internalArray[i];
        if (!record->openThisFrame) {
            // The last record takes this slot: it is visited next.
            Weave__Array_RemoveSwapback(&c->scrollContainerDatas, i--);
            continue;
        }
        // Cleared here so that a container not marked open again before the next call is dropped
        // by the test above.
        record->openThisFrame = false;
        // The drag has ended. Its average speed becomes momentum: 50 units over 0.1 seconds gives
        // 50 * (0.04 / 0.1) = 20 per call. Drags of 10 units or less on an axis, or of 0.016
        // seconds or less, add none.
        if (!pointerActive && record->pointerScrollActive) {
            if (record->momentumTime > 0.016f) {
                f32 dx = record->scrollPosition.x - record->scrollOrigin.x;
                f32 dy = record->scrollPosition.y - record->scrollOrigin.y;
                if (dx < -10 || dx > 10) record->scrollMomentum.x = dx * (0.04f / record->momentumTime);
                if (dy < -10 || dy > 10) record->scrollMomentum.y = dy * (0.04f / record->momentumTime);
            }
            record->pointerScrollActive = false;
            record->pointerOrigin = record->scrollOrigin = {0, 0};
            record->momentumTime = 0;
        }
        f32* pos[2] = {&record->scrollPosition.x, &record->scrollPosition.y};
        f32* mom[2] = {&record->scrollMomentum.x, &record->scrollMomentum.y};
        f32 limits[2] = {weave_scroll_limit(record->boundingBox.width, record->contentSize.width),
                         weave_scroll_limit(record->boundingBox.height, record->contentSize.height)};
        // Momentum is a distance per call, not per second: 20 moves the position by 20 and decays
        // to 19. This runs before the canX and canY test, so a container whose content has shrunk
        // to fit still settles back.
        for (int a = 0; a < 2; a++) {
            *pos[a] += *mom[a];
            *mom[a] *= 0.95f;
            if (*mom[a] > -0.1f && *mom[a] < 0.1f) *mom[a] = 0;
            Weave__RelaxOverscroll(pos[a], mom[a], limits[a]);
        }
        bool canX, canY;
        weave_can_scroll(record, &canX, &canY);
        if (!canX && !canY) continue;
        // The highest place in the recorded ids wins, so a nested container beats its parent.
        // Containers that cannot scroll have already been skipped, which lets the wheel reach a
        // scrollable one around them.
        for (i32 k = c->pointerOverIds.length - 1; k > chosenRank; k--) {
            if (c->pointerOverIds.internalArray[k].id == record->elementId) {
                chosenRank = k;
                // The pointer survives later removals in this loop, since they only move the last
                // record into a slot after this one.
                chosen = record;
                break;
            }
        }
    }
    if (!chosen) return;
    // A step that is not a finite number would stay in the momentum and position for good.
    if (!(fabsf(scrollDelta.x) <= WEAVE_MAX_FLOAT)) scrollDelta.x = 0;
    if (!(fabsf(scrollDelta.y) <= WEAVE_MAX_FLOAT)) scrollDelta.y = 0;
    bool canX, canY;
    weave_can_scroll(chosen, &canX, &canY);
    // The wheel feeds momentum after the positions were advanced, so it shows from the next call
    // on.
    if (canY) chosen->scrollMomentum.y += scrollDelta.y * 2.2f;
    if (canX) chosen->scrollMomentum.x += scrollDelta.x * 2.2f;
    f32 limitX = weave_scroll_limit(chosen->boundingBox.width, chosen->contentSize.width);
    f32 limitY = weave_scroll_limit(chosen->boundingBox.height, chosen->contentSize.height);
    // A drag starts only on the press itself. A pointer already held down that moves onto another
    // container does not grab it.
    if (pointerActive && (chosen->pointerScrollActive || state == WEAVE_POINTER_DATA_PRESSED_THIS_FRAME)) {
        chosen->scrollMomentum = {0, 0};
        if (!chosen->pointerScrollActive) {
            // The first call of a drag only stores the anchors; the position follows from the next
            // one.
            chosen->pointerOrigin = pointer;
            chosen->scrollOrigin = chosen->scrollPosition;
            chosen->pointerScrollActive = true;
        } else {
            f32 changeX = 0, changeY = 0;
            if (canX) {
                // The position is computed from the anchors, not accumulated: an origin of -50 and
                // a pointer moved from 200 to 170 give -80. The clamp means a drag cannot
                // overscroll.
                f32 target = clampf_(chosen->scrollOrigin.x + pointer.x - chosen->pointerOrigin.x, limitX, 0);
                changeX = target - chosen->scrollPosition.x;
                chosen->scrollPosition.x = target;
            }
            if (canY) {
                f32 target = clampf_(chosen->scrollOrigin.y + pointer.y - chosen->pointerOrigin.y, limitY, 0);
                changeY = target - chosen->scrollPosition.y;
                chosen->scrollPosition.y = target;
            }
            if (changeX > -0.1f && changeX < 0.1f && changeY > -0.1f && changeY < 0.1f &&
                chosen->momentumTime > 0.15f) {
                // The pointer has been nearly still and the anchors are over 0.15 seconds old, so
                // they restart here. A release then measures only the latest movement, not the
                // whole drag.
                chosen->momentumTime = 0;
                chosen->pointerOrigin = pointer;
                chosen->scrollOrigin = chosen->scrollPosition;
            } else {
                chosen->momentumTime += deltaTime;
            }
        }
    }
    // The chosen container was already relaxed in the loop, so its overscroll shrinks twice per
    // call: 10 becomes 8.2 and then 6.724.
    if (canY) Weave__RelaxOverscroll(&chosen->scrollPosition.y, &chosen->scrollMomentum.y, limitY);
    if (canX) Weave__RelaxOverscroll(&chosen->scrollPosition.x, &chosen->scrollMomentum.x, limitX);
}

Weave_ScrollContainerData Weave_GetScrollContainerData(Weave_ElementId elementId) {
    Weave__ScrollContainerDataInternal* record = Weave__FindScrollContainer(elementId.id);
    if (!record) return Weave_ScrollContainerData{};
    Weave_ScrollContainerData data = {};
    // This points into the live record, so writing through it scrolls the container. It must not
    // be kept across Weave_UpdateScrollContainers, which can move or drop records.
    data.scrollPosition = &record->scrollPosition;
    data.scrollContainerDimensions = {record->boundingBox.width, record->boundingBox.height, 0};
    data.contentDimensions = record->contentSize;
    // A container the latest layout left out still points where it stood: past that layout's
    // elements, or at another one.
    Weave_Context* c = ctx();
    Weave_LayoutElement* element = record->layoutElement;
    if (element && element - c->layoutElements.internalArray < c->layoutElements.length &&
        element->id == record->elementId) {
        Weave_ClipElementConfig* clip =
            weave_config<Weave_ClipElementConfig>(record->layoutElement, WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
        if (clip) data.config = *clip;
    }
    data.found = true;
    return data;
}

Weave_Vector2 Weave_GetScrollOffset(void) {
    Weave_Context* c = ctx();
    if (c->booleanWarnings.maxElementsExceeded) return Weave_Vector2{0, 0};
    u32 id = Weave__EnsureOpenElementId();
    Weave_LayoutElement* element = Weave__GetOpenLayoutElement();
    // The record of the element's own id comes first. Matching by element serves an element that asks
    // before its id is configured; a record whose element vanished still holds its slot in the last
    // layout, which may now be another container's.
    Weave__ScrollContainerDataInternal* byElement = nullptr;
    for (i32 i = 0; i < c->scrollContainerDatas.length; i++) {
        Weave__ScrollContainerDataInternal* record = &c->scrollContainerDatas.internalArray[i];
        if (record->elementId == id) return record->scrollPosition;
        if (!byElement && record->layoutElement == element) byElement = record;
    }
    return byElement ? byElement->scrollPosition : Weave_Vector2{0, 0};
}

void Weave_StopScrollMomentum(Weave_ElementId elementId) {
    Weave__ScrollContainerDataInternal* record = Weave__FindScrollContainer(elementId.id);
    if (!record) return;
    // Clearing the momentum alone is not enough: a release recomputes it from the distance to
    // scrollOrigin, so the origin and the time are reset too.
    record->scrollOrigin = record->scrollPosition;
    record->scrollMomentum = {0, 0};
    record->momentumTime = 0;
}

void Weave_SetExternalScrollHandlingEnabled(bool enabled) {
    ctx()->externalScrollHandlingEnabled = enabled;
}

// The function is global while userData belongs to the current context; with no context, only the
// function is stored.
void Weave_SetQueryScrollOffsetFunction(Weave_QueryScrollOffsetFunction function, void* userData) {
    Weave__QueryScrollOffset = function;
    if (ctx()) ctx()->queryScrollOffsetUserData = userData;
}
