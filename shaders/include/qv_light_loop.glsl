// qv_light_loop.glsl: the directional lights of the scene block on a lit surface: diffuse
// (N . L) times each light's colour and intensity, the shadow-casting light darkened by its
// cascaded shadow toward the scene's shadow colour with the shadow strength.
// Needs: qv_standard.glsl's scene block and qv_shadows.glsl.

vec3 qv_direct_lights(vec3 base_color, vec3 world, vec3 normal) {
    vec3 n = normalize(normal);
    vec4 view_pos = scene[QV_VIEW].view * vec4(world, 1.0);
    float view_depth = -view_pos.z;
    vec3 sum = vec3(0.0);
    uint count = min(scene[QV_VIEW].light_count, 4u);
    for (uint i = 0u; i < count; i++) {
        QvDirectionalLight l = scene[QV_VIEW].lights[i];
        vec3 to_light = -normalize(l.direction.xyz);
        float ndl = max(dot(n, to_light), 0.0);
        if (ndl <= 0.0) continue;
        vec3 tint = vec3(1.0);
        if (l.direction.w > 0.5) {
            float shadowed = (1.0 - qv_shadow_visibility(world, view_depth)) * shadow.shadow_strength;
            tint = mix(vec3(1.0), shadow.shadow_color, clamp(shadowed, 0.0, 1.0));
        }
        sum += base_color * l.color * (l.intensity * ndl) * tint;
    }
    return sum;
}
