#version 450
// xr_mirror: the XR mirror in the window. One triangle covers the viewport (the fit rectangle the
// mirror chose); the fragment stage samples the left eye, layer 0 of the two-layer eye target.

#ifdef QV_VERTEX
layout(location = 0) out vec2 v_uv;  // (0, 0) at the image's top left

void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);  // (0,0) (2,0) (0,2)
    gl_Position = vec4(p.x * 2.0 - 1.0, 1.0 - p.y * 2.0, 0.0, 1.0);
    v_uv = p;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2DArray eyes;
layout(set = 2, binding = 97) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = vec4(texture(sampler2DArray(eyes, linear), vec3(v_uv, 0.0)).rgb, 1.0);
}
#endif
