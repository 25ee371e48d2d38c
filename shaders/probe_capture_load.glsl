#version 450
// probe_capture_load: a loaded capture (six RGBA16F layers, +X -X +Y -Y +Z -Z) copied texel for
// texel into mip 0 of the probe's scratch cube.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _ProbeCaptureLoadParams {
    int face_size;
    int pad0;
    int pad1;
    int pad2;
};
layout(set = 2, binding = 32) uniform texture2DArray src_faces;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2DArray dst;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    if (id.x >= face_size || id.y >= face_size) return;
    imageStore(dst, id, vec4(texelFetch(src_faces, id, 0).rgb, 1.0));
}
#endif
