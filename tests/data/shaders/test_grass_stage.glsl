#version 450
// test_grass_stage: a grass blade stage keeping every other candidate: thread i below the engine's
// candidate count (_GrassBladeParams) with i even writes payload record i / 2 = {i, the candidate's
// first word, the candidates the scatter counted, 0} and counts one instance in the stage's draw
// arguments. GRASS_STAGE_EXTRA declares one more read buffer than the stage contract names.
#ifdef QV_COMPUTE
layout(local_size_x = 32) in;
layout(set = 0, binding = 0, std140) uniform _GrassBladeParams {
    vec3 lod_origin;
    uint zero0;
    vec4 planes[6];
    uint candidate_count;
    uint zero1, zero2, zero3;
};
layout(set = 1, binding = 32, std430) readonly buffer _GrassCandidates { uint candidates[]; };
layout(set = 1, binding = 33, std430) readonly buffer _GrassCandidateArgs { uint candidate_args[]; };
#ifdef GRASS_STAGE_EXTRA
layout(set = 1, binding = 34, std430) readonly buffer _Unsupplied { uint unsupplied[]; };
#endif
struct StageRecord {
    uint index;
    uint first_word;
    uint counted;
    uint pad;
};
layout(set = 1, binding = 64, std430) buffer _GrassPayload { StageRecord payload[]; };
layout(set = 1, binding = 65, std430) buffer _GrassDrawArgs { uint draw_args[]; };

void main() {
    uint i = gl_GlobalInvocationID.x;
#ifdef GRASS_STAGE_EXTRA
    if (i == 0xFFFFFFFFu) payload[0].pad = unsupplied[0];
#endif
    if (i >= candidate_count || (i & 1u) != 0u) return;
    payload[i / 2u] = StageRecord(i, candidates[i * 4u], candidate_args[1], 0u);
    atomicAdd(draw_args[1], 1u);
}
#endif
