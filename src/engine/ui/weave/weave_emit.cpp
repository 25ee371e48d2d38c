// weave_emit.cpp: positioning of each tree root and its subtree, id-map boxes and transforms,
// clip-path nodes and the render commands in emission order.
#include <string.h>

#include "engine/ui/weave/internal/weave_internal.h"
#include "engine/ui/weave/weave.h"

static const char WEAVE_TEXT_COMMANDS[] =
    "Weave ran out of capacity while attempting to create render commands. This is usually caused by a large amount "
    "of wrapping text elements while close to the max element capacity. Try using Weave_SetMaxElementCount() with a "
    "higher value.";

// ---- Commands ----

// The next command slot, or null (reported once per layout) when the array is full; one slot is
// always kept free.
static Weave_RenderCommand* weave_reserve_command(Weave_Context* c) {
    if (c->renderCommands.length >= c->renderCommands.capacity - 1) {
        if (!c->booleanWarnings.maxRenderCommandsExceeded) {
            c->booleanWarnings.maxRenderCommandsExceeded = true;
            Weave__ReportError(WEAVE_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED, WEAVE_TEXT_COMMANDS);
        }
        return nullptr;
    }
    // Commands are written to memory the rest of the layout has pushed out of cache: ask for the
    // lines of the command two ahead, to be written.
    uintptr_t ahead = (uintptr_t)c->renderCommands.internalArray +
                      (uintptr_t)(c->renderCommands.length + 2) * sizeof(Weave_RenderCommand);
    for (uintptr_t line = 0; line < sizeof(Weave_RenderCommand); line += 64)
        __builtin_prefetch((const void*)(ahead + line), 1);
    return &c->renderCommands.internalArray[c->renderCommands.length++];
}

void Weave__PushRenderCommand(Weave_RenderCommand command) {
    Weave_RenderCommand* slot = weave_reserve_command(ctx());
    if (slot) *slot = command;
}

// Boxes that do not meet give a zero-size box at the later start, and set *apart.
static Weave_BoundingBox weave_intersect(Weave_BoundingBox a, Weave_BoundingBox b, bool* apart) {
    f32 x0 = fmaxf_(a.x, b.x), y0 = fmaxf_(a.y, b.y);
    f32 x1 = fminf_(a.x + a.width, b.x + b.width), y1 = fminf_(a.y + a.height, b.y + b.height);
    if (x1 < x0 || y1 < y0) *apart = true;
    return Weave_BoundingBox{x0, y0, fmaxf_(x1 - x0, 0), fmaxf_(y1 - y0, 0)};
}

Weave_BoundingBox Weave__ClipRectOfId(u32 id) {
    bool apart = false;
    return Weave__ClipRectOfIdApart(id, &apart);
}

Weave_BoundingBox Weave__ClipRectOfIdApart(u32 id, bool* apart) {
    Weave_Context* c = ctx();
    *apart = false;
    if (id == 0) return Weave_BoundingBox{};
    Weave_LayoutElementHashMapItem* item = Weave__GetHashMapItem(id);
    Weave_BoundingBox box = item->boundingBox;
    // Walk the clip ancestors declared in this layout; the depth is bounded by the element count.
    for (i32 guard = 0; guard < c->layoutElements.length; guard++) {
        if (item == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>() || item->generation != c->generation + 1 ||
            !item->layoutElement)
            break;
        i32 index = (i32)(item->layoutElement - c->layoutElements.internalArray);
        u32 parentClip = (u32)Weave__Array_GetValue(&c->layoutElementClipElementIds, index);
        if (parentClip == 0) break;
        item = Weave__GetHashMapItem(parentClip);
        if (item == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>() || item->generation != c->generation + 1)
            break;
        box = weave_intersect(box, item->boundingBox, apart);
    }
    return box;
}

f32 Weave__KeepInsideAxis(f32 position, f32 size, f32 expand, f32 anchor, f32 scale, f32 offset, f32 limit) {
    if (scale <= 0) return position;
    auto overflow = [&](f32 p) {
        f32 right = (p + size + expand) * scale + offset;
        f32 left = (p - expand) * scale + offset;
        return fmaxf_(right - limit, 0) + fmaxf_(-left, 0);
    };
    f32 over = overflow(position);
    if (over <= 0) return position;
    f32 mirrored = 2 * anchor - position - size;
    if (overflow(mirrored) < over) position = mirrored;
    f32 right = (position + size + expand) * scale + offset;
    position -= fmaxf_(right - limit, 0) / scale;
    f32 left = (position - expand) * scale + offset;
    position += fmaxf_(-left, 0) / scale;
    return position;
}

static void weave_fill_command(Weave_RenderCommand* command, Weave__LayoutElementTreeNode* node, Weave_BoundingBox box,
                               u32 id, i16 z, u32 type) {
    weave_zero(command);
    command->boundingBox = box;
    command->id = id;
    command->zIndex = z;
    command->firstMultiplier = node->firstMultiplier;
    command->secondMultiplier = node->secondMultiplier;
    command->transform = node->transform;
    command->clipPathIndex = node->clipPathIndex;
    command->commandType = type;
}

// Commands are written where they will stay: a command is some 200 bytes and a layout emits one
// or more per element. When the array is full the command goes to a scratch record nobody reads.
static Weave_RenderCommand* weave_command(Weave_Context* c, Weave__LayoutElementTreeNode* node, Weave_BoundingBox box,
                                          u32 id, i16 z, u32 type) {
    static Weave_RenderCommand dropped;
    Weave_RenderCommand* command = weave_reserve_command(c);
    if (!command) command = &dropped;
    weave_fill_command(command, node, box, id, z, type);
    return command;
}

// The id-map item of an element's id, found at declaration.
static Weave_LayoutElementHashMapItem* weave_element_item(Weave_Context* c, Weave_LayoutElement* element) {
    if (element->idMapSlot > 0 && element->idMapSlot <= c->layoutElementsHashMapInternal.length)
        return &c->layoutElementsHashMapInternal.internalArray[element->idMapSlot - 1];
    return Weave__GetHashMapItem(element->id);
}

static Weave__ClipPathNode weave_box_node(Weave_BoundingBox b) {
    Weave__ClipPathNode node = {};
    node.points[0] = {b.x, b.y};
    node.points[1] = {b.x + b.width, b.y};
    node.points[2] = {b.x + b.width, b.y + b.height};
    node.points[3] = {b.x, b.y + b.height};
    node.pointCount = 4;
    return node;
}

static f32 weave_own_multiplier(Weave_LayoutElement* element, bool first) {
    Weave_SharedElementConfig* shared = weave_shared_config(element);
    if (!shared) return 1;
    return first ? shared->firstMultiplier : shared->secondMultiplier;
}

static_assert(sizeof(Weave_Margin) == sizeof(u64), "a margin's four sides are tested in one read");

// Inlined: every element's emission and every text emitted with its parent use it.
__attribute__((always_inline)) static inline Weave_BoundingBox weave_element_box(Weave_LayoutElement* element,
                                                                                 Weave_Vector2 position) {
    Weave_BoundingBox box = {position.x, position.y, element->dimensions.width, element->dimensions.height};
    Weave_Margin m = element->layout.margin;
    u64 sides;
    memcpy(&sides, &m, sizeof sides);
    if (sides == 0) {
        // Most elements have no margin: one test of its four sides skips their conversions. The
        // zero is still added to the position, which turns a -0 into +0 as the sum with a side does;
        // a size less zero is the size itself.
        box.x += 0.0f;
        box.y += 0.0f;
    } else {
        box.x += m.left;
        box.y += m.top;
        box.width -= m.left + m.right;
        box.height -= m.top + m.bottom;
    }
    Weave_FloatingElementConfig* floating =
        weave_config<Weave_FloatingElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING);
    if (floating) {
        box.x -= floating->expand.x;
        box.y -= floating->expand.y;
        box.width += 2 * floating->expand.x;
        box.height += 2 * floating->expand.y;
    }
    return box;
}

// A child's offset across the parent's axis from the parent's padding and alignment, `free` the room
// the child leaves.
static inline f32 weave_aligned_x(f32 padLeft, u32 alignX, f32 free) {
    return padLeft + (alignX == WEAVE_ALIGN_X_RIGHT ? free : alignX == WEAVE_ALIGN_X_CENTER ? free / 2 : 0);
}
static inline f32 weave_aligned_y(f32 padTop, u32 alignY, f32 free) {
    f32 y = padTop;
    if (alignY == WEAVE_ALIGN_Y_BOTTOM) y += free;
    if (alignY == WEAVE_ALIGN_Y_CENTER) y += free / 2;
    return y;
}

static bool weave_offscreen(Weave_Context* c, Weave_BoundingBox b) {
    if (c->disableCulling) return false;
    return b.x > c->layoutDimensions.width || b.y > c->layoutDimensions.height || b.x + b.width < 0 ||
           b.y + b.height < 0;
}

static void weave_emit_text(Weave_Context* c, Weave__LayoutElementTreeNode* node, Weave_LayoutElement* element,
                            Weave_BoundingBox box, i16 z) {
    Weave_TextElementConfig* config = weave_text_config(element);
    Weave__TextElementData* data = element->childrenOrTextContent.textElementData;
    if (!config || !data) return;
    f32 lineHeight = config->lineHeight > 0 ? config->lineHeight : data->preferredDimensions.height;
    f32 v = (lineHeight - data->preferredDimensions.height) / 2;
    for (i32 i = 0; i < data->wrappedLines.length; i++) {
        Weave__WrappedTextLine* line = &data->wrappedLines.internalArray[i];
        if (!c->disableCulling && box.y + v > c->layoutDimensions.height) break;
        if (line->line.length == 0) {
            v += lineHeight;
            continue;
        }
        f32 offset = 0;
        if (config->textAlignment == WEAVE_TEXT_ALIGN_CENTER)
            offset = (box.width - line->dimensions.width) / 2;
        else if (config->textAlignment != WEAVE_TEXT_ALIGN_LEFT)
            offset = box.width - line->dimensions.width;
        Weave_RenderCommand* command =
            weave_command(c, node, {box.x + offset, box.y + v, line->dimensions.width, line->dimensions.height},
                          weave_hash_number((u32)i, element->id).id, z, WEAVE_RENDER_COMMAND_TYPE_TEXT);
        Weave_TextRenderData* t = &command->renderData.text;
        // Field by field: a slice assigned whole may carry its padding bytes over the zeroed
        // command, and commands are compared and hashed byte for byte.
        t->stringContents.length = line->line.length;
        t->stringContents.chars = line->line.chars;
        t->stringContents.baseChars = data->text.chars;
        t->textColor = config->textColor;
        t->fontId = config->fontId;
        t->fontSize = config->fontSize;
        t->letterSpacing = config->letterSpacing;
        t->lineHeight = config->lineHeight;
        t->ellipsis = line->ellipsis;
        t->ellipsisAtStart = line->ellipsisAtStart;
        memcpy(t->extraData, config->extraData, sizeof t->extraData);
        t->padding = config->padding;
        t->outlineColor = config->outlineColor;
        t->outlineWidth = config->outlineWidth;
        t->baselineOffset = line->dimensions.baseline;
        t->colorIntensity = config->colorIntensity;
        command->userData = config->userData;
        v += lineHeight;
    }
}

static const f32 WEAVE_ATTACH_FRACTION[3] = {0, 0.5f, 1};

static inline bool weave_exact_identity(const Weave_Transform* t) {
    static const Weave_Transform identity = Weave__IdentityTransform();
    return memcmp(t, &identity, sizeof identity) == 0;
}

static inline u32 weave_identity_bits(const Weave__LayoutElementTreeNode* node) {
    return (weave_exact_identity(&node->transform) ? WEAVE__NODE_IDENTITY_DRAW : 0) |
           (weave_exact_identity(&node->hitTestTransform) ? WEAVE__NODE_IDENTITY_HIT : 0);
}

// Weave__ComposeTransforms(t, identity) for one of the node's transforms, without the call.
static inline Weave_Transform weave_after_identity(const Weave__LayoutElementTreeNode* node, u32 bit,
                                                   const Weave_Transform* t) {
    if (node->identity & bit) return Weave__IdentityTransform();
    return Weave__TransformIsIdentity(t) ? Weave__IdentityTransform() : *t;
}

static bool weave_has_linear_part(const Weave_Transform* t) {
    return t->m[0] != 0 || t->m[1] != 0 || t->m[2] != 0 || t->m[3] != 0;
}

// Records the element's final box, clip path and transforms in its id-map item. Inlined, as above.
// `identity` is the node's WEAVE__NODE_IDENTITY_* bits, passed as a constant where the caller
// knows both transforms are the identity.
__attribute__((always_inline)) static inline void weave_store_item(Weave_Context* c, Weave_LayoutElement* element,
                                                                   Weave_BoundingBox box,
                                                                   Weave__LayoutElementTreeNode* node,
                                                                   u32 identityBits) {
    Weave_LayoutElementHashMapItem* item = weave_element_item(c, element);
    if (item == Weave__DefaultRecord<Weave_LayoutElementHashMapItem>()) return;
    // Items follow the order of declaration, as the walk does; only their first line is written.
    __builtin_prefetch((const void*)((uintptr_t)item + 16 * sizeof *item), 1);
    item->boundingBox = box;
    item->clipPathIndex = node->clipPathIndex;
    item->clipPathGeneration = c->generation;
    // Most elements are never transformed: their item keeps the identity it already holds
    // rather than having 72 bytes rewritten every layout.
    bool identity = identityBits == WEAVE__NODE_IDENTITY_BOTH;
    if (!identity || !item->identityStored) {
        Weave__ItemTransforms* held = Weave__ItemTransformsOf(item);
        held->transform = node->transform;
        held->inverseTransform = Weave__IdentityTransform();
        item->identityStored = identity;
    }
    item->hasTransform = 0;
    item->inverseFailed = 0;
    if (!(identityBits & WEAVE__NODE_IDENTITY_HIT) && !Weave__TransformIsIdentity(&node->hitTestTransform)) {
        item->identityStored = 0;
        item->hasTransform = 1;
        Weave_Transform inverse;
        if (Weave__InvertTransform(&node->hitTestTransform, &inverse))
            Weave__ItemTransformsOf(item)->inverseTransform = inverse;
        else
            item->inverseFailed = 1;
    }
    if (item->idAlias) {
        Weave_LayoutElementHashMapItem* alias = Weave__GetHashMapItem(item->idAlias);
        if (alias != Weave__DefaultRecord<Weave_LayoutElementHashMapItem>()) alias->boundingBox = box;
    }
}

// Clip-path nodes of the element's own shape and mask; returns the index its subtree uses.
static i32 weave_element_clip_paths(Weave_Context* c, Weave_LayoutElement* element, Weave_BoundingBox box,
                                    Weave__LayoutElementTreeNode* node) {
    if (!(element->flags & WEAVE__ELEMENT_FLAG_SHAPED)) return node->clipPathIndex;
    Weave__ElementShapes shapes = c->elementShapes.internalArray[element - c->layoutElements.internalArray];
    Weave__LayoutElementTreeNode at = *node;
    if (shapes.clipPath) {
        const Weave_ClipPathShape* shape = shapes.clipPath;
        Weave__ClipPathNode desc = {};
        if (shape->pointCount >= 3) {
            desc.pointCount = shape->pointCount < 8 ? shape->pointCount : 8;
            for (u32 i = 0; i < desc.pointCount; i++)
                desc.points[i] = {box.x + box.width * shape->points[i].x + shape->offsets[i].x,
                                  box.y + box.height * shape->points[i].y + shape->offsets[i].y};
        } else {
            desc = weave_box_node(box);
            desc.rounded = 1;
            memcpy(desc.radii, shape->radii, sizeof desc.radii);
        }
        at.clipPathIndex = Weave__AllocateClipPathNode(&desc, &at);
    }
    if (shapes.mask) {
        Weave__ClipPathNode desc = weave_box_node(box);
        desc.mask = shapes.mask;
        at.clipPathIndex = Weave__AllocateClipPathNode(&desc, &at);
    }
    return at.clipPathIndex;
}

// A child that its parent emits in place of pushing its tree node, under a parent node whose
// transforms are both the identity and that gives the children no clip path of its own: a text,
// or an element that would hold the same transforms, multipliers and clip path as the parent's
// node (none of its own, no shape, no clip), has nothing to emit on the way up (no border) and
// pushes no children (it holds texts only). With `inner` (a child emitted with its parent), only
// texts: such a child's children are the texts it emits itself.
template <bool inner>
static inline bool weave_goes_with_parent(Weave_LayoutElement* elements, Weave_LayoutElement* child) {
    const u32 textOnly = 1u << WEAVE__ELEMENT_CONFIG_TYPE_TEXT;
    if (child->configTypes == textOnly) return true;
    if constexpr (inner) {
        return false;
    } else {
        const u32 own = (1u << WEAVE__ELEMENT_CONFIG_TYPE_TEXT) | (1u << WEAVE__ELEMENT_CONFIG_TYPE_BORDER) |
                        (1u << WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
        const u32 flags =
            WEAVE__ELEMENT_FLAG_OWN_TRANSFORM | WEAVE__ELEMENT_FLAG_OWN_MULTIPLIERS | WEAVE__ELEMENT_FLAG_SHAPED;
        if ((child->configTypes & own) || (child->flags & flags)) return false;
        Weave__LayoutElementChildren children = child->childrenOrTextContent.children;
        for (i32 i = 0; i < children.length; i++)
            if (weave_child_of(elements, children, i)->configTypes != textOnly) return false;
        return true;
    }
}

// Emits the element's own commands on the way down and places its children: those at the head of
// the list that go with it (above) are emitted here, the others pushed as tree nodes. `node` is
// the element's own tree node, or with `inner` its parent's, which holds what the element's own
// would (`position` is the element's own either way).
template <bool inner>
__attribute__((always_inline)) static inline void weave_emit_element(Weave_Context* c,
                                                                     Weave__LayoutElementTreeNode* node,
                                                                     Weave_LayoutElement* element,
                                                                     Weave_Vector2 position, i16 z, bool sizeHeights) {
    Weave__Array<Weave__LayoutElementTreeNode>* stack = &c->layoutElementTreeNodeArray;
    weave_prefetch_ahead(element);
    Weave_LayoutConfig* layout = &element->layout;
    Weave_BoundingBox box = weave_element_box(element, position);
    Weave_Vector2 scroll = {0, 0};
    // An element emitted with its parent has no clip (the parent saw to that).
    Weave_ClipElementConfig* clip =
        inner ? nullptr : weave_config<Weave_ClipElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
    Weave__ScrollContainerDataInternal* record = nullptr;
    if (clip) {
        record = Weave__FindScrollContainer(element->id);
        if (record) record->boundingBox = box;
        if (!c->externalScrollHandlingEnabled) scroll = clip->childOffset;
    }
    if constexpr (!inner) node->clipPathIndex = weave_element_clip_paths(c, element, box, node);
    // An element emitted with its parent is under a node whose transforms are both the identity.
    weave_store_item(c, element, box, node, inner ? WEAVE__NODE_IDENTITY_BOTH : node->identity);

    // Commands in a fixed order: the scissor start, then the image or custom content, then text
    // (an element holds each configuration kind at most once).
    bool offscreen = weave_offscreen(c, box);
    Weave_SharedElementConfig* shared = weave_shared_config(element);
    // Shared configurations are stored in the order their elements were declared, the order of
    // this walk.
    if (shared) weave_prefetch_ahead(shared);
    static const Weave_SharedElementConfig noShared = {};
    const Weave_SharedElementConfig* look = shared ? shared : &noShared;
    bool background = shared && shared->backgroundColor.a > 0;
    if (clip) {
        Weave_RenderCommand* command =
            weave_command(c, node, box, element->id, 0, WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START);
        command->renderData.clip = {clip->horizontal, clip->vertical};
        command->userData = look->userData;
    }
    static const u32 contentTypes[2] = {WEAVE__ELEMENT_CONFIG_TYPE_IMAGE, WEAVE__ELEMENT_CONFIG_TYPE_CUSTOM};
    const u32 contentMask = (1u << WEAVE__ELEMENT_CONFIG_TYPE_IMAGE) | (1u << WEAVE__ELEMENT_CONFIG_TYPE_CUSTOM);
    // Most elements hold neither: one test of the mask skips the loop.
    if (element->configTypes & contentMask) {
        for (u32 type : contentTypes) {
            Weave_ElementConfig* config = Weave__FindElementConfig(element, type);
            if (!config) continue;
            background = false;
            if (offscreen) continue;
            bool image = type == WEAVE__ELEMENT_CONFIG_TYPE_IMAGE;
            Weave_RenderCommand* command =
                weave_command(c, node, box, element->id, 0,
                              image ? WEAVE_RENDER_COMMAND_TYPE_IMAGE : WEAVE_RENDER_COMMAND_TYPE_CUSTOM);
            command->renderData.image.backgroundColor = look->backgroundColor;
            command->renderData.image.cornerRadius = look->cornerRadius;
            command->renderData.image.data = image ? ((Weave_ImageElementConfig*)config->config)->imageData
                                                   : ((Weave_CustomElementConfig*)config->config)->customData;
            command->userData = look->userData;
        }
    }
    // An element emitted with its parent is no text: its texts are its children.
    bool text = !inner && Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT);
    if (text && !offscreen) weave_emit_text(c, node, element, box, z);
    if (background) {
        Weave_RenderCommand* command = weave_command(c, node, box, element->id, z, WEAVE_RENDER_COMMAND_TYPE_RECTANGLE);
        command->renderData.rectangle = {shared->backgroundColor, shared->cornerRadius};
        command->userData = shared->userData;
    }
    if (text) return;
    if (sizeHeights) Weave__SizeChildren(element, false);

    i32 childClip = node->clipPathIndex;
    const f32* m = node->transform.m;
    if (clip && (m[1] != 0 || m[2] != 0 || m[6] != 0 || m[7] != 0 || m[8] != 0)) {
        Weave__ClipPathNode desc = weave_box_node(box);
        childClip = Weave__AllocateClipPathNode(&desc, node);
    }

    Weave__LayoutElementChildren children = weave_children(element);
    Weave_LayoutElement* elements = c->layoutElements.internalArray;
    u32 dir = layout->layoutDirection;
    f32 innerW = element->dimensions.width - layout->padding.left - layout->padding.right;
    f32 innerH = element->dimensions.height - layout->padding.top - layout->padding.bottom;
    f32 mainSum = 0, crossMax = 0, widest = 0, tallest = 0, maxBaseline = 0;
    for (i32 i = 0; i < children.length; i++) {
        weave_prefetch_child(elements, children, i);
        Weave_LayoutElement* child = weave_child_of(elements, children, i);
        widest = fmaxf_(widest, child->dimensions.width);
        tallest = fmaxf_(tallest, child->dimensions.height);
        maxBaseline = fmaxf_(maxBaseline, child->baseline);
        mainSum += dir == WEAVE_TOP_TO_BOTTOM ? child->dimensions.height : child->dimensions.width;
    }
    if (children.length > 1) mainSum += (f32)layout->childGap * (f32)(children.length - 1);
    crossMax = dir == WEAVE_TOP_TO_BOTTOM ? widest : tallest;
    Weave_Vector2 offset = {layout->padding.left, layout->padding.top};
    if (dir == WEAVE_LEFT_TO_RIGHT) {
        f32 free = innerW - mainSum;
        if (layout->childAlignmentX == WEAVE_ALIGN_X_RIGHT) offset.x += free;
        if (layout->childAlignmentX == WEAVE_ALIGN_X_CENTER) offset.x += free / 2;
    } else if (dir == WEAVE_TOP_TO_BOTTOM) {
        f32 free = innerH - mainSum;
        if (layout->childAlignmentY == WEAVE_ALIGN_Y_CENTER) offset.y += free / 2;
        if (layout->childAlignmentY == WEAVE_ALIGN_Y_BOTTOM || layout->childAlignmentY == WEAVE_ALIGN_Y_BASELINE)
            offset.y += free;
    }
    if (record) {
        if (dir == WEAVE_LEFT_TO_RIGHT)
            record->contentSize = {mainSum, crossMax, 0};
        else if (dir == WEAVE_TOP_TO_BOTTOM)
            record->contentSize = {crossMax, mainSum, 0};
        else if (dir == WEAVE_OVERLAP)
            record->contentSize = {widest, tallest, 0};
        else {
            // Rows stack: the content reaches the farthest edge of a child where its row put it.
            f32 right = 0, bottom = 0;
            for (i32 i = 0; i < children.length; i++) {
                Weave_LayoutElement* child = weave_child_of(elements, children, i);
                Weave_Vector2 row = Weave__Array_RangeCheck(children.elements[i], c->wrapRowPositions.capacity)
                                        ? c->wrapRowPositions.internalArray[children.elements[i]]
                                        : Weave_Vector2{0, 0};
                right = fmaxf_(right, row.x + child->dimensions.width);
                bottom = fmaxf_(bottom, row.y + child->dimensions.height);
            }
            record->contentSize = {right, bottom, 0};
        }
        record->contentSize.width += layout->padding.left + layout->padding.right;
        record->contentSize.height += layout->padding.top + layout->padding.bottom;
    }
    i32 base = stack->length;
    if (base + children.length > stack->capacity) return;
    // The children at the head of the list that go with this element are emitted here, in the
    // order the walk would take them next, with this node serving for theirs: they push nothing
    // and emit nothing on the way up, so the rest of the walk is as it would be.
    // The children of an element emitted with its parent are all texts, under its parent's node,
    // whose transforms its parent found both the identity and whose clip path they keep.
    i32 leading = inner ? children.length : 0;
    if (!inner && node->identity == WEAVE__NODE_IDENTITY_BOTH && childClip == node->clipPathIndex)
        while (leading < children.length &&
               weave_goes_with_parent<inner>(elements, weave_child_of(elements, children, leading)))
            leading++;
    stack->length += children.length - leading;
    // Children go above the node on the stack, so the node stays put while they are written.
    const Weave__LayoutElementTreeNode* parent = node;
    // The parent's alignment, read once: the walk's stores would have it read again for every child.
    const f32 padLeft = layout->padding.left, padTop = layout->padding.top, gap = layout->childGap;
    const u32 alignX = layout->childAlignmentX, alignY = layout->childAlignmentY;
    for (i32 i = 0; i < children.length; i++) {
        Weave_LayoutElement* child = weave_child_of(elements, children, i);
        Weave_Vector2 at = offset;
        // Each direction works out only the coordinates it sets.
        if (dir == WEAVE_LEFT_TO_RIGHT) {
            f32 freeH = innerH - child->dimensions.height;
            at.y = weave_aligned_y(padTop, alignY, freeH);
            if (alignY == WEAVE_ALIGN_Y_BASELINE) {
                f32 shift = fminf_(freeH, maxBaseline - child->baseline);
                if (shift > 0) at.y += shift;
            }
        } else if (dir == WEAVE_TOP_TO_BOTTOM) {
            at.x = weave_aligned_x(padLeft, alignX, innerW - child->dimensions.width);
        } else if (dir == WEAVE_OVERLAP) {
            at.x = weave_aligned_x(padLeft, alignX, innerW - child->dimensions.width);
            at.y = weave_aligned_y(padTop, alignY, innerH - child->dimensions.height);
        } else {
            Weave_Vector2 row = Weave__Array_RangeCheck(children.elements[i], c->wrapRowPositions.capacity)
                                    ? c->wrapRowPositions.internalArray[children.elements[i]]
                                    : Weave_Vector2{0, 0};
            at = {padLeft + row.x, padTop + row.y};
        }
        Weave_Vector2 childAt = {position.x + at.x + scroll.x, position.y + at.y + scroll.y};
        if (i < leading) {
            if (child->configTypes == 1u << WEAVE__ELEMENT_CONFIG_TYPE_TEXT) {
                Weave_BoundingBox textBox = weave_element_box(child, childAt);
                weave_store_item(c, child, textBox, node, WEAVE__NODE_IDENTITY_BOTH);
                if (!weave_offscreen(c, textBox)) weave_emit_text(c, node, child, textBox, z);
            } else if constexpr (!inner) {
                weave_emit_element<true>(c, node, child, childAt, z, sizeHeights);
            }
            if (dir == WEAVE_LEFT_TO_RIGHT) offset.x += child->dimensions.width + gap;
            if (dir == WEAVE_TOP_TO_BOTTOM) offset.y += child->dimensions.height + gap;
            continue;
        }
        i32 slot = base + children.length - 1 - i;
        Weave__LayoutElementTreeNode* next = &stack->internalArray[slot];  // every field is set below
        next->layoutElement = child;
        next->position = childAt;
        // A neutral multiplier is 1, and the product with 1 is the parent's own value: only
        // elements that declared multipliers have their configuration read here.
        const Weave_SharedElementConfig* own =
            child->flags & WEAVE__ELEMENT_FLAG_OWN_MULTIPLIERS ? weave_shared_config(child) : nullptr;
        next->firstMultiplier = own ? parent->firstMultiplier * own->firstMultiplier : parent->firstMultiplier;
        next->secondMultiplier = own ? parent->secondMultiplier * own->secondMultiplier : parent->secondMultiplier;
        if (child->flags & WEAVE__ELEMENT_FLAG_OWN_TRANSFORM) {
            Weave_Transform draw, hit;
            Weave__ElementTransform(
                child, {next->position.x, next->position.y, child->dimensions.width, child->dimensions.height}, &draw,
                &hit);
            next->transform = Weave__ComposeTransforms(&parent->transform, &draw);
            next->hitTestTransform = Weave__ComposeTransforms(&parent->hitTestTransform, &hit);
            next->identity = weave_identity_bits(next);
        } else {
            // No transform of its own: composing with the identity gives the parent's transform,
            // or the identity itself where the parent's is one.
            next->transform = weave_after_identity(parent, WEAVE__NODE_IDENTITY_DRAW, &parent->transform);
            next->hitTestTransform = weave_after_identity(parent, WEAVE__NODE_IDENTITY_HIT, &parent->hitTestTransform);
            next->identity =
                parent->identity == WEAVE__NODE_IDENTITY_BOTH ? parent->identity : weave_identity_bits(next);
        }
        next->clipPathIndex = childClip;
        c->treeNodeVisited.internalArray[slot] = false;
        if (dir == WEAVE_LEFT_TO_RIGHT) offset.x += child->dimensions.width + gap;
        if (dir == WEAVE_TOP_TO_BOTTOM) offset.y += child->dimensions.height + gap;
    }
}

// Borders, lines between children and the scissor end, on the way up.
static void weave_emit_up(Weave_Context* c, Weave__LayoutElementTreeNode* node) {
    Weave_LayoutElement* element = node->layoutElement;
    // Everything emitted here belongs to a border or a clip.
    if (!(element->configTypes & ((1u << WEAVE__ELEMENT_CONFIG_TYPE_BORDER) | (1u << WEAVE__ELEMENT_CONFIG_TYPE_CLIP))))
        return;
    Weave_LayoutConfig* layout = &element->layout;
    Weave_BorderElementConfig* border =
        weave_config<Weave_BorderElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_BORDER);
    Weave_ClipElementConfig* clip = weave_config<Weave_ClipElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
    Weave_SharedElementConfig* shared = weave_shared_config(element);
    u32 childCount = Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)
                         ? 0
                         : element->childrenOrTextContent.children.length;
    Weave_RenderCommand held;  // filled before use: zeroing it per element would cost a command's worth of stores
    bool holding = false;
    if (border) {
        Weave_BoundingBox box = weave_element_item(c, element)->boundingBox;
        if (!weave_offscreen(c, box)) {
            // An outline around a clip comes after the clip's scissor end, so it waits aside.
            holding = clip && border->outline;
            Weave_RenderCommand* command = holding ? &held : weave_reserve_command(c);
            if (!command) command = &held;
            weave_fill_command(command, node, box, weave_hash_number(childCount, element->id).id, 0,
                               WEAVE_RENDER_COMMAND_TYPE_BORDER);
            command->renderData.border.color = border->color;
            if (shared) command->renderData.border.cornerRadius = shared->cornerRadius;
            command->renderData.border.width = border->width;
            command->userData = shared ? shared->userData : nullptr;
        }
        if (border->width.betweenChildren > 0 && border->color.a > 0) {
            Weave_ClipElementConfig noClip = {};
            Weave_Vector2 scroll =
                c->externalScrollHandlingEnabled ? Weave_Vector2{0, 0} : (clip ? clip : &noClip)->childOffset;
            f32 half = (f32)(layout->childGap / 2);
            Weave__LayoutElementChildren children = weave_children(element);
            f32 along = 0;
            for (i32 k = 0; k < children.length; k++) {
                Weave_LayoutElement* child = weave_child(children, k);
                if (k > 0) {
                    Weave_BoundingBox line;
                    if (layout->layoutDirection == WEAVE_LEFT_TO_RIGHT)
                        line = {box.x + layout->padding.left - half + along + scroll.x, box.y + scroll.y,
                                border->width.betweenChildren, element->dimensions.height};
                    else
                        line = {box.x + scroll.x, box.y + layout->padding.top - half + along + scroll.y,
                                element->dimensions.width, border->width.betweenChildren};
                    Weave_RenderCommand* command =
                        weave_command(c, node, line, weave_hash_number(childCount + (u32)k + 1, element->id).id, 0,
                                      WEAVE_RENDER_COMMAND_TYPE_RECTANGLE);
                    command->renderData.rectangle.backgroundColor = border->color;
                    command->userData = shared ? shared->userData : nullptr;
                }
                along += (layout->layoutDirection == WEAVE_LEFT_TO_RIGHT ? child->dimensions.width
                                                                         : child->dimensions.height) +
                         layout->childGap;
            }
        }
    }
    if (clip) {
        Weave_RenderCommand* command =
            weave_command(c, node, weave_element_item(c, element)->boundingBox,
                          weave_hash_number(childCount + 11, element->id).id, 0, WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END);
        command->firstMultiplier = command->secondMultiplier = 0;
        command->transform = Weave__IdentityTransform();
    }
    if (holding) Weave__PushRenderCommand(held);
}

void Weave__EmitRoot(Weave__LayoutElementTreeRoot* root, bool sizeHeights) {
    Weave_Context* c = ctx();
    Weave_LayoutElement* element = Weave__Array_Get(&c->layoutElements, root->layoutElementIndex);
    Weave_FloatingElementConfig* floating =
        weave_config<Weave_FloatingElementConfig>(element, WEAVE__ELEMENT_CONFIG_TYPE_FLOATING);
    Weave_LayoutElementHashMapItem* parent = Weave__GetHashMapItem(root->parentId);
    bool hasParent = floating && parent != Weave__DefaultRecord<Weave_LayoutElementHashMapItem>();
    // An id the last layout declared and this one did not still has an item, holding the last
    // layout's box: the float has no parent in this layout. One found nowhere was reported as it
    // was declared.
    if (hasParent && parent->generation != c->generation + 1) {
        Weave__ReportMissingFloatingParent();
        hasParent = false;
    }
    Weave_Vector2 position = {0, 0};
    if (hasParent) {
        Weave_BoundingBox pb = parent->boundingBox;
        position.x = pb.x + pb.width * WEAVE_ATTACH_FRACTION[(floating->attachParent / 3) % 3] -
                     element->dimensions.width * WEAVE_ATTACH_FRACTION[(floating->attachElement / 3) % 3] +
                     floating->offset.x;
        position.y = pb.y + pb.height * WEAVE_ATTACH_FRACTION[floating->attachParent % 3] -
                     element->dimensions.height * WEAVE_ATTACH_FRACTION[floating->attachElement % 3] +
                     floating->offset.y;
    }
    Weave__LayoutElementTreeNode rootNode = {};
    rootNode.firstMultiplier = root->firstMultiplier;
    rootNode.secondMultiplier = root->secondMultiplier;
    rootNode.transform = rootNode.hitTestTransform = Weave__IdentityTransform();
    u32 rootChildren = Weave__ElementHasConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_TEXT)
                           ? 0
                           : element->childrenOrTextContent.children.length;
    if (root->clipElementId) {
        Weave_BoundingBox clipBox = Weave__ClipRectOfId(root->clipElementId);
        Weave_RenderCommand* command =
            weave_command(c, &rootNode, clipBox, weave_hash_number(rootChildren + 10, element->id).id, root->zIndex,
                          WEAVE_RENDER_COMMAND_TYPE_SCISSOR_START);
        command->renderData.clip = {1, 1};
    }
    if (hasParent && floating->keepInside == 1) {
        Weave_BoundingBox pb = parent->boundingBox;
        Weave_Vector2 anchor = {pb.x + pb.width / 2, pb.y + pb.height / 2};
        if (floating->attachTo == WEAVE_ATTACH_TO_ROOT)
            anchor = {pb.x + pb.width * WEAVE_ATTACH_FRACTION[(floating->attachParent / 3) % 3] + floating->offset.x,
                      pb.y + pb.height * WEAVE_ATTACH_FRACTION[floating->attachParent % 3] + floating->offset.y};
        const Weave_Transform* pt = &Weave__ItemTransformsOf(parent)->transform;
        bool mapped = weave_has_linear_part(pt);
        f32 sx = mapped ? pt->m[0] : 1, sy = mapped ? pt->m[3] : 1, ox = mapped ? pt->m[4] : 0,
            oy = mapped ? pt->m[5] : 0;
        position.x = Weave__KeepInsideAxis(position.x, element->dimensions.width, floating->expand.x, anchor.x, sx, ox,
                                           c->layoutDimensions.width);
        position.y = Weave__KeepInsideAxis(position.y, element->dimensions.height, floating->expand.y, anchor.y, sy, oy,
                                           c->layoutDimensions.height);
    }
    Weave_Transform draw, hit;
    Weave__ElementTransform(element, {position.x, position.y, element->dimensions.width, element->dimensions.height},
                            &draw, &hit);
    const Weave__ItemTransforms* parentTransforms = Weave__ItemTransformsOf(parent);
    if (hasParent && weave_has_linear_part(&parentTransforms->transform))
        draw = Weave__ComposeTransforms(&parentTransforms->transform, &draw);
    if (hasParent && parent->hasTransform && !parent->inverseFailed) {
        Weave_Transform parentHit;
        if (Weave__InvertTransform(&parentTransforms->inverseTransform, &parentHit))
            hit = Weave__ComposeTransforms(&parentHit, &hit);
    }
    rootNode.layoutElement = element;
    rootNode.position = position;
    rootNode.firstMultiplier = root->firstMultiplier * weave_own_multiplier(element, true);
    rootNode.secondMultiplier = root->secondMultiplier * weave_own_multiplier(element, false);
    rootNode.transform = draw;
    rootNode.hitTestTransform = hit;
    rootNode.identity = weave_identity_bits(&rootNode);
    rootNode.clipPathIndex = hasParent && parent->clipPathGeneration == c->generation ? parent->clipPathIndex : 0;

    Weave__Array<Weave__LayoutElementTreeNode>* stack = &c->layoutElementTreeNodeArray;
    stack->length = 0;
    Weave__Array_Add(stack, rootNode);
    if (c->treeNodeVisited.capacity > 0) c->treeNodeVisited.internalArray[0] = false;
    while (stack->length > 0) {
        i32 top = stack->length - 1;
        if (!c->treeNodeVisited.internalArray[top]) {
            c->treeNodeVisited.internalArray[top] = true;
            Weave__LayoutElementTreeNode* node = &stack->internalArray[top];
            weave_emit_element<false>(c, node, node->layoutElement, node->position, root->zIndex, sizeHeights);
            // An element that pushed no children (a text, or an element whose children were all
            // texts emitted with it) and has no border or clip has nothing to emit on the way up:
            // it leaves the stack at once.
            const u32 upward = (1u << WEAVE__ELEMENT_CONFIG_TYPE_BORDER) | (1u << WEAVE__ELEMENT_CONFIG_TYPE_CLIP);
            if (stack->length == top + 1 && !(stack->internalArray[top].layoutElement->configTypes & upward))
                stack->length--;
            continue;
        }
        weave_emit_up(c, &stack->internalArray[top]);
        stack->length--;
    }
    if (root->clipElementId) {
        Weave_BoundingBox clipBox = Weave__ClipRectOfId(root->clipElementId);
        weave_command(c, &rootNode, clipBox, weave_hash_number(rootChildren + 11, element->id).id, 0,
                      WEAVE_RENDER_COMMAND_TYPE_SCISSOR_END);
    }
}
