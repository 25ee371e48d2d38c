// qv_gtao_layers.glsl: how a GTAO pass reaches the textures that carry one layer per view. The
// layered forms (QV_MULTIVIEW) read the scene's depth and normals and write the AO targets the
// lighting reads (ao_ping, ao_pong, ao_half, ao_full) as 2D arrays at layer `view_layer`; the
// scratch targets one view's chain reuses (depth levels, edges, the deinterleaved atlas) stay 2D.
// Needs: `view_layer` in the pass's block.
#ifdef QV_MULTIVIEW
#define GTAO_LAYERED_TEXTURE texture2DArray
#define GTAO_LAYERED_IMAGE image2DArray
#define GTAO_LAYER(p) ivec3(p, int(view_layer))
#define GTAO_LAYERED_SAMPLER(t, s) sampler2DArray(t, s)
#define GTAO_LAYER_UV(uv) vec3(uv, float(view_layer))
#else
#define GTAO_LAYERED_TEXTURE texture2D
#define GTAO_LAYERED_IMAGE image2D
#define GTAO_LAYER(p) (p)
#define GTAO_LAYERED_SAMPLER(t, s) sampler2D(t, s)
#define GTAO_LAYER_UV(uv) (uv)
#endif
