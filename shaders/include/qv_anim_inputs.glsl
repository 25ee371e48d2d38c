// qv_anim_inputs.glsl: the read-only inputs of the pose, morph and hold passes, at bindings 32-35:
// the shared words (rigs, clips, bindings, morph maps), the entity records, the rig slot's list of
// entities and its meta words.
layout(set = 1, binding = 32, std430) readonly buffer words_buffer {
    uint words[];
};
layout(set = 1, binding = 33, std430) readonly buffer entities_buffer {
    uint entities[];
};
layout(set = 1, binding = 34, std430) readonly buffer list_buffer {
    uint list[];
};
layout(set = 1, binding = 35, std430) readonly buffer meta_buffer {
    uint meta[];
};
