// import_skeleton: the skeleton and node records of a cooked model: the armature's decomposed
// transform, the joints (inverse binds, parents, children, radii, names), a parents-first joint
// order, the skin binds (palette entries beyond the joints), and one record per glTF node with its
// local and model-space transforms and, for nodes hanging below a joint, their attachment to it.
// Callers: the model blob build, once per model after every submesh was encoded (the submeshes
// grow the joint radii), on the importing thread.
// Threads: the builder's; scratch from the calling thread's temporary arena.
// Never: scans the palette once per joint to find a node's joint (one node -> first joint table
// serves every lookup), or walks a parent chain for more steps than the document has nodes.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/base.h"

struct Allocator;

// Writes armature_translation, armature_rotation and armature_scale (from the root's
// armature_transform), joints, joint_names, joint_order and skin_binds. The palette is skin 0
// (unified): joint_count joints then the skin binds. joint_radii (one per palette entry) may be null.
void model_write_skeleton(BlobBuilder* builder, ModelBlobAsset* root, const GltfImport* import, const f32* joint_radii,
                          u32 joint_count);
// Writes nodes: one record per glTF node. mesh_map gives each glTF mesh's index among the
// model's meshes (-1 for a mesh left out).
void model_write_nodes(BlobBuilder* builder, ModelBlobAsset* root, const GltfImport* import, const i32* mesh_map,
                       u32 joint_count, Allocator* allocator);
