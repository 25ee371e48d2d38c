#version 450
// anim_pose_g256: poses of rigs whose instances pack into groups of 256 threads (qv_anim_pose_group.glsl).
#ifdef QV_COMPUTE
#define ANIM_GROUP 256
#include "qv_anim_pose_group.glsl"
#endif
