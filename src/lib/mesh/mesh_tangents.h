// mesh_tangents: per-corner tangents for normal mapping on a de-indexed triangle list, by the
// angle-weighted tangent-space method that glTF names for meshes without tangents: corners with
// equal data are welded, triangles grouped across shared edges by UV orientation, and each group's
// space accumulated from its faces. Triangles only; the angular threshold is 180 degrees.
// Callers: the glTF model assembly, for primitives with a normal map and UVs but no tangents.
// Threads: any; working memory from a temporary scope on one of the calling thread's temporary
// arenas (not the one behind the given allocator), released before it returns: a few hundred
// bytes per triangle, so a thread's 64 MiB temporary arena serves lists of about 150k triangles.
// Never: recurses on the mesh's size (edge sort and group spreading use explicit stacks), or
// divides by a zero extent (a mesh whose corners share one position welds in a single cell).
#pragma once

#include "lib/base.h"

struct Allocator;

// Corner k of triangle t is input 3t + k: positions and normals 3 f32, texture coordinates 2 f32.
// Writes 4 f32 per corner: tangent x, y, z and the handedness w = +1 or -1.
void mesh_generate_tangents(const f32* positions, const f32* normals, const f32* texcoords, u32 triangle_count,
                            f32* out, Allocator* allocator);
