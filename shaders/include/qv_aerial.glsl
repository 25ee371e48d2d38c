// qv_aerial.glsl: aerial perspective on a lit surface: the air between the eye and the surface
// dims what leaves the surface and adds the light it scatters toward the eye, read from the
// physical sky's aerial perspective LUT (the `aerial` part of _QvLighting, byte 112; all zero,
// and so nothing done, without the LUT). The LUT (sky_aerial_lut.glsl) holds 32 slices of 32 x 32
// side by side, slice s at (s + 1) x km_per_slice from the eye: rgb the light scattered in per
// unit sun illuminance, a the transmittance. Between slices the two nearest are blended; nearer
// than the first slice its values fade toward (0, 1) at the eye.
// Needs: the scene block (qv_scene.glsl), qv_shadows.glsl (_QvLighting and the texture table)
// and a `linear_clamp` sampler.

// The air between the camera and `world` (seen at pixel `frag`): rgb the light it scatters toward
// the eye, a the share of the surface's light it lets through; (0, 0, 0, 1) without the LUT.
vec4 qv_aerial_eval(vec3 world, vec2 frag) {
    if (aerial.enabled == 0) return vec4(0.0, 0.0, 0.0, 1.0);
    float km = length(world - scene[QV_VIEW].camera_position) * 0.001;
    float slice = km / aerial.km_per_slice - 1.0;
    vec2 uv = frag / vec2(scene[QV_VIEW].render_width, scene[QV_VIEW].render_height);
    // Half a texel inside the slice, so that the blend never reaches the neighbouring slice.
    float x = clamp(uv.x * 32.0, 0.5, 31.5);
    float y = clamp(uv.y, 0.5 / 32.0, 1.0 - 0.5 / 32.0);
    float s0 = clamp(floor(slice), 0.0, aerial.slice_count - 1.0);
    float s1 = min(s0 + 1.0, aerial.slice_count - 1.0);
    float f = clamp(slice - s0, 0.0, 1.0);
    float width = 32.0 * aerial.slice_count;
    vec4 a = textureLod(sampler2D(qv_textures[nonuniformEXT(aerial.lut_idx)], linear_clamp), vec2((s0 * 32.0 + x) / width, y), 0.0);
    vec4 b = textureLod(sampler2D(qv_textures[nonuniformEXT(aerial.lut_idx)], linear_clamp), vec2((s1 * 32.0 + x) / width, y), 0.0);
    vec4 v = mix(a, b, f);
    if (slice < 0.0) v = mix(vec4(0.0, 0.0, 0.0, 1.0), a, clamp(slice + 1.0, 0.0, 1.0));
    return vec4(v.rgb * aerial.sun_illuminance, v.a);
}

vec3 qv_aerial_apply(vec3 color, vec3 world, vec2 frag) {
    vec4 a = qv_aerial_eval(world, frag);
    return color * a.a + a.rgb;
}
