// qv_ssr.glsl: the screen-space reflections on a lit fragment, from _QvLighting's `reflection`
// part (qv_shadows.glsl): the environment's specular radiance gives way to the traced
// reflection by its confidence times clamp(1 - roughness / roughness_cutoff, 0, 1). Where the
// trace found nothing (a ray that left the image, a miss, a surface too rough, no history yet)
// the confidence is 0 and the environment stays: the fallback for rays leaving the screen.
// Needs: qv_shadows.glsl (_QvLighting, the texture table).

vec3 qv_ssr_radiance(vec3 environment, float roughness, vec2 frag) {
    if (reflection.valid == 0u || reflection.roughness_cutoff <= 0.0) return environment;
    vec4 traced = texelFetch(qv_textures[nonuniformEXT(int(reflection.texture_index))], ivec2(frag), 0);
    float w = clamp(traced.a, 0.0, 1.0) * clamp(1.0 - roughness / reflection.roughness_cutoff, 0.0, 1.0);
    return mix(environment, traced.rgb, w);
}
