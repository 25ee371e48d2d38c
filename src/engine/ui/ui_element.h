// ui_element.h: element descriptions: the UIElementDesc an application fills for one element, its
// conversion into a Weave declaration, the UIElementExt record (tag "UIEX") that carries what Weave
// cannot (shadows, fills, outlines, backdrop, icon, custom draw) to every render command of the
// element, the decomposition of a command's transform for drawing, the pixel bounds of a
// transformed rectangle, and the timing functions and keyframes that animate element values.
// Callers: application and widget code between opening and closing an element; the batch
// builder and the paint planner (ui_command_ext, ui_command_transform).
// Threads: the lane that runs the UI frame.
// Never: keeps an extension past the frame (extensions live in frame memory).
#pragma once

#include "engine/ui/weave/weave.h"

struct UISystem;

#define UI_EXT_TAG 0x58454955u   // "UIEX"
#define UI_TEXT_TAG 0x58545455u  // "UTTX"
#define UI_MAX_SHADOWS 4u
#define UI_DESC_SHADOWS 5u

struct UIGradientStop {
    f32 position;  // fraction of the gradient length
    f32 r, g, b, a;
};

// Fill description: a linear (1) or radial (2) gradient; kind 0 or stop count 0 is no fill.
struct UIFill {
    u32 kind;
    f32 angle;  // degrees, linear: 0 up, 90 right
    u32 stop_count;
    UIGradientStop stops[4];
    u32 circle;
    u32 size_keyword;  // radial: 0 closest-side, 1 farthest-corner, 2 farthest-side, 3 closest-corner
    u32 center_given;
    f32 center_x, center_y;
    u32 repeat;
    f32 stop_offsets[4];  // layout pixels added to each stop
};

struct UIBackgroundLayer {
    UIFill fill;
    f32 tile_width, tile_height;  // 0 or less = the padding box
    f32 align_x, align_y;
    f32 offset_x, offset_y;
    u32 repeat_mode;
};

struct UIBackgroundLayers {
    u32 count;
    UIBackgroundLayer layers[4];
};

struct UIShadow {
    f32 color[4];  // 0..255
    f32 offset_x, offset_y;
    f32 blur, spread;
    u32 inset;
};

struct UICustomDraw {
    u64 pipeline;  // 0 = none
    const void* uniforms;
    u32 uniform_size;
    u64 storage_buffers[4];
    u32 storage_buffer_count;
    u64 textures[4];
    u32 texture_count;
};

struct UIMaskStop {
    f32 fraction;
    f32 offset;  // layout pixels
    f32 opacity;
};

struct UIMask {
    f32 angle;  // degrees
    u32 stop_count;
    UIMaskStop stops[4];
};

struct UIClipShape {
    u32 point_count;
    f32 points[8][4];  // x, y, x2, y2
    f32 radii[4];
};

struct UIIcon {
    const void* strokes;  // UIIconStrokesBlob, null = no icon
    u32 codepoint;
    f32 stroke[2];
    f32 color[4];
    u32 carried;
};

struct UISizingAxisDesc {
    f32 min;  // or the fraction
    f32 max;
    u32 type;
};

struct UIElementDesc {
    Weave_ElementId id;
    UISizingAxisDesc width, height;
    f32 padding[4];  // left, right, top, bottom
    u16 child_gap;
    u32 align_x, align_y, direction;
    f32 margin[4];
    f32 background[4];  // 0..255
    f32 radius[4];      // top-left, top-right, bottom-left, bottom-right
    u8 corner_shape[4];
    f32 corner_shape_value;
    f32 aspect_ratio;
    void* image;
    Weave_FloatingElementConfig floating;
    u32 clip_horizontal, clip_vertical, clip_no_scroll_x, clip_no_scroll_y;
    f32 clip_child_offset[2];
    f32 border_color[4];
    f32 border_width[4];  // left, right, top, bottom
    f32 border_between;
    u32 border_no_inset;
    u32 border_style;
    u32 hit_test_mode;
    UIFill fill;
    UICustomDraw custom;
    u32 transform;
    f32 scale_x, scale_y;
    f32 translate_x, translate_y;
    f32 rotation;  // degrees
    f32 skew_x, skew_y;
    f32 pivot_x, pivot_y;
    f32 perspective;
    f32 rotate_x, rotate_y;
    u32 has_opacity;
    f32 opacity;
    UIShadow shadows[UI_DESC_SHADOWS];
    f32 effect;
    UIClipShape clip_shape;
    const UIMask* mask;
    const UIBackgroundLayers* background_layers;
    f32 backdrop_blur;
    u32 has_backdrop_second;
    f32 backdrop_second;
    u32 has_second_multiplier;
    f32 second_multiplier;
    const UIFill* border_fill;
    f32 outline_width, outline_offset;
    f32 outline_color[4];
    const UIFill* outline_fill;
    UIIcon icon;
};

struct UIElementExt {
    u32 tag;  // UI_EXT_TAG
    u32 zero;
    UICustomDraw custom;
    f32 effect;
    u32 corner_shape_mask;  // bit i = corner i (top-left, top-right, bottom-left, bottom-right)
    f32 corner_shape_value;
    UIFill fill;
    UIShadow shadows[UI_MAX_SHADOWS];
    u32 shadow_count;
    f32 border_width[4];
    f32 border_between;
    u32 border_style;
    f32 radius[4];
    u32 no_own_fill;
    f32 background[4];
    UIBackgroundLayers* background_layers;
    f32 backdrop_blur;
    f32 backdrop_second;
    u32 backdrop;
    u32 planned;
    i32 first_command;
    i32 first_paint;
    u32 paint_count;
    u32 paint_kinds;  // 1 gradient, 2 background layers, 4 backdrop, 8 stroke icon
    i32 backdrop_job;
    UIFill border_fill;
    UIFill outline_fill;
    f32 outline_width;
    f32 outline_offset;
    f32 outline_color[4];
    u64 zero2;
    i32 border_paint_command;
    i32 border_paint;
    i32 outline_paint;
    UIIcon icon;
};

// A render command's transform taken apart for drawing.
struct UIDecomposedTransform {
    f32 scale_x, scale_y;
    f32 translate_x, translate_y;
    f32 orientation[4];  // 2x2, columns normalised
    u32 general;         // the plain scale-and-translate path is not enough
    u32 valid;
    f32 perspective_x, perspective_y;  // divided by the scales
    f32 perspective_c;
    u32 zero;
};

struct UITiming {
    u32 kind;  // 1 cubic-bezier, 2 steps, else linear
    f32 x1, y1, x2, y2;
    u32 steps;
    u32 step_position;  // 0 end, 1 start, 2 none, 3 both
};

struct UIKeyframe {
    f32 time;
    f32 value;
    UITiming timing;
};

void ui_element_configure(const UIElementDesc* desc, const char* file, i32 line);
void ui_element_declaration(Weave_ElementDeclaration* out, const UIElementDesc* desc);
// The extension alone, in frame memory; null when the description needs none.
UIElementExt* ui_element_ext_build(const UIElementDesc* desc);
u32 ui_element_needs_ext(const UIElementDesc* desc);
u32 ui_element_has_shadow(const UIElementDesc* desc, u32 which);  // which: 0 first, 1 second
u32 ui_element_wants_backdrop(const UIElementDesc* desc);
// The frame copy of a mask: stop count cut to 4, opacities clamped to [0, 1]; null for no stops.
UIMask* ui_mask_copy(const UIMask* mask);

UIElementExt* ui_command_ext(const Weave_RenderCommand* command);
void ui_command_transform(UIDecomposedTransform* out, const Weave_RenderCommand* command);
f32 ui_transform_mean_scale(const UIDecomposedTransform* t);
// The pixel rectangle (x0, y0, x1, y1) covering a rectangle in points under the command's
// transform, grown by a margin in pixels.
void ui_command_rect_bounds(f32 out[4], const UISystem* ui, const Weave_RenderCommand* command, const f32 rect[4],
                            f32 margin);

f32 ui_timing_eval(const UITiming* timing, f32 t);
f32 ui_keyframes_eval(f32 time, const UIKeyframe* keys, u32 count);
