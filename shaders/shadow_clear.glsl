#version 450
// shadow_clear: one triangle over the viewport at depth 0 (farthest from the light), drawn with
// the depth test off to empty a cascade's rectangle of a shadow map without touching the others.
#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
void main() {
}
#endif
