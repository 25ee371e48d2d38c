// The byte map of the aggregate lighting block in scalar layout: block _QvLightingToK holds the
// parts 0 to K, so its reflected size is where part K ends.
#version 450
#extension GL_EXT_scalar_block_layout : require

struct QvFogInput {
    float words[28];
};
struct QvAerialPerspective {
    float words[8];
};
struct QvClusters {
    float words[12];
};
struct QvDecals {
    float words[8];
};
struct QvAmbientInput {
    float words[8];
};
struct QvReflectionInput {
    float words[8];
};
struct QvClouds {
    float words[112];
};
struct QvShadowInput {
    float words[96];
};
struct QvCloudShadow {
    float words[12];
};
struct QvAoInput {
    float words[12];
};
struct QvBloomInput {
    float words[8];
};
struct QvExposureInput {
    float words[4];
};
struct QvLensFlareInput {
    float words[4];
};
struct QvGodRaysInput {
    float words[4];
};

layout(scalar, set = 0, binding = 0) uniform _QvLightingTo0 {
    QvFogInput p0;
} b0;
layout(scalar, set = 0, binding = 1) uniform _QvLightingTo1 {
    QvFogInput p0; QvAerialPerspective p1;
} b1;
layout(scalar, set = 0, binding = 2) uniform _QvLightingTo2 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2;
} b2;
layout(scalar, set = 0, binding = 3) uniform _QvLightingTo3 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3;
} b3;
layout(scalar, set = 0, binding = 4) uniform _QvLightingTo4 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4;
} b4;
layout(scalar, set = 0, binding = 5) uniform _QvLightingTo5 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5;
} b5;
layout(scalar, set = 0, binding = 6) uniform _QvLightingTo6 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6;
} b6;
layout(scalar, set = 0, binding = 7) uniform _QvLightingTo7 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6; QvShadowInput p7;
} b7;
layout(scalar, set = 0, binding = 8) uniform _QvLightingTo8 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6; QvShadowInput p7; QvCloudShadow p8;
} b8;
layout(scalar, set = 0, binding = 9) uniform _QvLightingTo9 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6; QvShadowInput p7; QvCloudShadow p8; QvAoInput p9;
} b9;
layout(scalar, set = 0, binding = 10) uniform _QvLightingTo10 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6; QvShadowInput p7; QvCloudShadow p8; QvAoInput p9; QvBloomInput p10;
} b10;
layout(scalar, set = 0, binding = 11) uniform _QvLightingTo11 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6; QvShadowInput p7; QvCloudShadow p8; QvAoInput p9; QvBloomInput p10; QvExposureInput p11;
} b11;
layout(scalar, set = 0, binding = 12) uniform _QvLightingTo12 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6; QvShadowInput p7; QvCloudShadow p8; QvAoInput p9; QvBloomInput p10; QvExposureInput p11; QvLensFlareInput p12;
} b12;
layout(scalar, set = 0, binding = 13) uniform _QvLightingTo13 {
    QvFogInput p0; QvAerialPerspective p1; QvClusters p2; QvDecals p3; QvAmbientInput p4; QvReflectionInput p5; QvClouds p6; QvShadowInput p7; QvCloudShadow p8; QvAoInput p9; QvBloomInput p10; QvExposureInput p11; QvLensFlareInput p12; QvGodRaysInput p13;
} b13;

#ifdef QV_VERTEX
void main() {
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
#endif
#ifdef QV_FRAGMENT
layout(location = 0) out vec4 color;
void main() {
    color = vec4(b0.p0.words[27] +
        b1.p1.words[7] +
        b2.p2.words[11] +
        b3.p3.words[7] +
        b4.p4.words[7] +
        b5.p5.words[7] +
        b6.p6.words[111] +
        b7.p7.words[95] +
        b8.p8.words[11] +
        b9.p9.words[11] +
        b10.p10.words[7] +
        b11.p11.words[3] +
        b12.p12.words[3] +
        b13.p13.words[3]);
}
#endif
