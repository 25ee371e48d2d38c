// import_math: the importer's node and matrix math on glTF transforms and the sRGB transfer
// function. The skin and animation code relies on the exact arithmetic here.
// Callers: the model blob build, import scale and baked transforms, toon materials, skin palette
// unification and node animation, on the importing thread; the renderer's joint attachments (on
// its thread).
// Threads: any; plain functions without state.
// Never: allocates, or follows a parent chain for more steps than the document has nodes.
#pragma once

#include "lib/base.h"

struct GltfDocument;
struct GltfNode;

// Sixteen f32, column-major: column 3 (elements 12 to 14) is the translation; vectors are columns
// and M x v multiplies from the left.
struct mat4 {
    f32 m[16];
};

mat4 mat4_identity(void);
// Rotation (x, y, z, w) scaled by s = 2 / |q| (the length, not its square; 0 for a zero q).
mat4 mat4_from_trs(const f32 translation[3], const f32 rotation[4], const f32 scale[3]);
mat4 mat4_mul(const mat4* a, const mat4* b);
// The cofactor inverse; every element 0 when the determinant is exactly 0.
mat4 mat4_inverse(const mat4* m);
// The first three components of m x (v, w).
void mat4_transform(const mat4* m, const f32 v[3], f32 w, f32 out[3]);
void mat4_mul_vec4(const mat4* m, const f32 v[4], f32 out[4]);
void mat4_column_scale(const mat4* m, f32 out[3]);
// Translation, rotation and scale; a negative determinant negates all three scales (and the unit
// columns the rotation is read from).
void mat4_decompose(const mat4* m, f32 translation[3], f32 rotation[4], f32 scale[3]);
// Column 3, a copy with column 3 = (0, 0, 0, 1) and unit columns 0 to 2, and their lengths (all
// negated with a negative determinant).
void mat4_split(const mat4* m, f32 column3[4], mat4* rotation_scale, f32 scale[3]);

// The node's explicit matrix, else its translation, rotation and scale.
mat4 import_node_local_matrix(const GltfNode* node);
// local(root) x ... x local(parent) x local(node); a parent chain that loops stops after node
// count + 1 steps.
mat4 import_node_world_matrix(const GltfDocument* doc, u32 node);

// sRGB encoding in f32 (12.92 x up to 0.0031308).
f32 linear_to_srgb(f32 x);
// sRGB decoding in f32 (x / 12.92 up to 0.04045).
f32 srgb_to_linear(f32 x);
// The f32 whose decoding lies nearest x among the f64 formula's rounding and its two neighbours.
f32 linear_to_srgb_exact(f32 x);
