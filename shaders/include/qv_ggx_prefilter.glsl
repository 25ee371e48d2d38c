// qv_ggx_prefilter.glsl: the GGX prefilter of an environment cube for one direction, shared by
// the sky's prefiltered cube and the reflection probes' atlas. The view and the normal are the
// direction (N = V = R, the usual split-sum assumption), and the radiance is the NoL-weighted mean
// over sample_count GGX half vectors of the Hammersley set (phi = 2 pi i / n, the radical inverse
// of i for the polar angle), the same set the BRDF table integrates with. Each sample reads the
// source at the mip whose texel solid angle matches the sample's share of the lobe, lod = 0.5
// log2(omega_sample / omega_texel) + 1, so that few samples still give a smooth result; a
// roughness of zero reads the source at the direction alone.

float qv_radical_inverse(uint i) {
    return float(bitfieldReverse(i)) * 2.3283064365386963e-10;
}

vec3 qv_ggx_prefilter(textureCube src, sampler smp, vec3 n, float roughness, int sample_count, int src_face_size) {
    if (roughness <= 0.0 || sample_count <= 0) return textureLod(samplerCube(src, smp), n, 0.0).rgb;
    const float PI = 3.14159265358979;
    vec3 up = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 tx = normalize(cross(up, n));
    vec3 ty = cross(n, tx);
    float a = roughness * roughness;
    float a2 = a * a;
    float max_lod = float(textureQueryLevels(samplerCube(src, smp)) - 1);
    float texel_solid_angle = 4.0 * PI / (6.0 * float(src_face_size) * float(src_face_size));
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (int i = 0; i < sample_count; i++) {
        float phi = 2.0 * PI * float(i) / float(sample_count);
        float xi = qv_radical_inverse(uint(i));
        float cos2 = (1.0 - xi) / (1.0 + (a2 - 1.0) * xi);
        float cos_t = sqrt(cos2), sin_t = sqrt(max(1.0 - cos2, 0.0));
        vec3 h = tx * (sin_t * cos(phi)) + ty * (sin_t * sin(phi)) + n * cos_t;
        vec3 l = 2.0 * dot(n, h) * h - n;
        float nol = dot(n, l);
        if (nol <= 0.0) continue;
        // With N = V the sampling density of L is D(h) / 4.
        float d = a2 / (PI * pow(cos2 * (a2 - 1.0) + 1.0, 2.0));
        float sample_solid_angle = 1.0 / (float(sample_count) * d * 0.25 + 1e-6);
        float lod = clamp(0.5 * log2(sample_solid_angle / texel_solid_angle) + 1.0, 0.0, max_lod);
        sum += textureLod(samplerCube(src, smp), l, lod).rgb * nol;
        weight += nol;
    }
    return weight > 0.0 ? sum / weight : vec3(0.0);
}
