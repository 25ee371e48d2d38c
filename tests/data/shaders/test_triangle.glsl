#version 450
// test_triangle: see test_triangle_stages.glsl.
#include "test_triangle_stages.glsl"
