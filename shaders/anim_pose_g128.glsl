#version 450
// anim_pose_g128: poses of rigs whose instances pack into groups of 128 threads (qv_anim_pose_group.glsl).
#ifdef QV_COMPUTE
#define ANIM_GROUP 128
#include "qv_anim_pose_group.glsl"
#endif
