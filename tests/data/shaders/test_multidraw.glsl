#version 450
// test_multidraw: test_triangle with the instance-base push constant multi-draws require.
#define QV_BASE_INSTANCE 1
#include "test_triangle_stages.glsl"
