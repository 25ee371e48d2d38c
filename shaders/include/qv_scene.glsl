// qv_scene.glsl: the renderer's per-view scene block (_SceneParams, 880 bytes a view) and the
// view index of the multiview forms (QV_VIEW, QV_VIEWS). Whatever reads the scene block includes
// this and nothing more; the block sits at set 0 binding QV_SCENE_BINDING (0 unless the including
// program keeps binding 0 for a block of its own).
#extension GL_EXT_scalar_block_layout : require
#ifndef QV_SCENE_BINDING
#define QV_SCENE_BINDING 0
#endif
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#define QV_VIEW gl_ViewIndex
#else
#define QV_VIEW 0
#endif
#ifdef QV_MULTIVIEW
#define QV_VIEWS 2
#else
#define QV_VIEWS 1
#endif

// A directional light: the way it travels, 1 in w for the shadow-casting one; linear colour and
// intensity.
struct QvDirectionalLight {
    vec4 direction;
    vec3 color;
    float intensity;
};

// The 880-byte scene block per view; only the fields its readers use are named.
struct QvSceneParams {
    mat4 view_proj;  // jittered, row vectors
    mat4 view;
    mat4 camera_view_proj;
    mat4 prev_view_proj;
    vec3 camera_position;
    float time;
    uint scene_color_index;
    uint scene_depth_index;
    uint pad0;
    uint palette_base;
    uint prev_palette_base;
    uint bs_weight_base;
    uint prev_bs_weight_base;
    uint pad1;
    float exposure;
    uint render_width;
    uint render_height;
    float near_plane;
    float far_plane;
    uint sample_count;
    uint pad2[1];
    uint view_mode;  // the debug view the material shaders apply (1 unlit, 2 normals, 3 lod), else 0
    uint pad3[8];
    mat4 inv_view_proj_rotation;  // the inverse of the view-projection without the view's translation
    uint pad4[16];
    QvDirectionalLight lights[4];
    vec3 ambient_color;
    float ambient_intensity;
    uint light_count;
    uint rest[59];
};

layout(set = 0, binding = QV_SCENE_BINDING, scalar) uniform _SceneParams {
    QvSceneParams scene[QV_VIEWS];
};
