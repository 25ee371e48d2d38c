// import_scale: document-wide transforms that run before the model and its clips are built: the
// import scale on every length, static meshes baked into model space, and the set of nodes the
// clips move (parents first, each with its rest pose), which for a skinned document is the
// palette's joints.
// Callers: the model assembly (scale, baking), the animation read and the clip resampler (node
// sets), on the importing thread.
// Threads: the importing thread; the document is changed in place; set arrays come from the
// caller's allocator.
// Never: walks a parent chain for more steps than the document has nodes, or bakes a skinned mesh
// or a mesh that hangs below a joint.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "lib/base.h"

struct Allocator;

// The nodes the clips animate, parents before children.
struct AnimatedNodeSet {
    u32 count;
    u32* nodes;
    JointPose* rest;  // the node's local transform, uniform scale
    i32* parent;      // position of the glTF parent in this list, -1 when it is not listed
};

// Multiplies every POSITION, morph POSITION delta, node translation and inverse-bind translation
// by scale; 1, 0, negative or NaN leave the document as it is.
void import_apply_scale(GltfImport* import, f32 scale);
// Moves each static mesh (no JOINTS_0, not under a joint, carried by a node) into model space by
// its node's transform; a mirroring transform also flips the winding.
void import_bake_mesh_transforms(GltfImport* import);
// The palette joints for a skinned document (false when its skins are not unified), else the
// animated-node set.
bool import_animated_nodes(GltfImport* import, Allocator* allocator, AnimatedNodeSet* set);
void import_animated_node_set(GltfImport* import, AnimatedNodeSet* set, const char* label, Allocator* allocator);
void import_joint_node_set(AnimatedNodeSet* set, GltfImport* import, u32 joint_count, Allocator* allocator);
void import_link_node_parents(const GltfImport* import, AnimatedNodeSet* set);
// Sets the count and allocates the three arrays (at least one element each).
void import_alloc_node_set(AnimatedNodeSet* set, u32 count, Allocator* allocator);
// Each vec3 becomes the matrix's upper 3x3 times it; nothing for a null array.
void mat3_transform_array(f32* array, u32 count, const mat4* m);
