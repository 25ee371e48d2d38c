#version 450
// anim_pose_g64: poses of rigs whose instances pack into groups of 64 threads (qv_anim_pose_group.glsl).
#ifdef QV_COMPUTE
#define ANIM_GROUP 64
#include "qv_anim_pose_group.glsl"
#endif
