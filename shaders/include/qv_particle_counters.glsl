// qv_particle_counters.glsl: additions to the pool's counters, one atomic per subgroup where its
// active lanes add to the same word (the common case: the merged list holds an emitter's particles
// together, and the visible count is one word). The lanes get consecutive old values in lane
// order, as separate atomics would give in some order. Include after the `counters` buffer.
#extension GL_KHR_shader_subgroup_ballot : require
#extension GL_KHR_shader_subgroup_vote : require

// The value of counters[at] before this lane's 1 was added.
uint particle_counter_add(uint at) {
    if (!subgroupAllEqual(at)) return atomicAdd(counters[at], 1u);
    uvec4 lanes = subgroupBallot(true);
    uint first = 0u;
    if (subgroupElect()) first = atomicAdd(counters[at], subgroupBallotBitCount(lanes));
    return subgroupBroadcastFirst(first) + subgroupBallotExclusiveBitCount(lanes);
}
