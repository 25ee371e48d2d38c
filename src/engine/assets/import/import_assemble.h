// import_assemble: the front of the glTF, GLB and VRM importer. From one request it reads the
// document into the import context, refuses documents that need extensions the engine cannot
// honour or that hold values no later step can use (non-finite positions or node transforms),
// fetches image bytes held in external files or data URIs, and runs
// the model-wide passes in one fixed order: primitive checks, triangulation, unit scale, node
// animation and rig, skin palette, static mesh transforms, material shader, missing normals and
// tangents, packed occlusion and image usage, image names, material file names.
// Callers: the cook-time GLB import and the run-time model import, once per file, on the importing
// thread.
// Threads: the importing thread; everything from the allocator given, scratch from the thread's
// temporary arenas.
// Never: opens an external file outside the model's folder (the name is checked, then opened
// beneath the folder without following links), or lets two images or two materials share a file
// name (names are sanitised, then made unique ignoring case).
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "lib/base.h"

struct Allocator;

#define QV_IMPORT_STANDARD_SHADER "/shaders/renderer/standard.glsl"

// The whole assembly; false with the context's error set (a reader failure logs its own lines
// and sets "not a readable glTF file").
bool import_parse_gltf(const GltfImportDesc* desc, GltfImport* import, Allocator* allocator);
// The passes after parsing (called by import_parse_gltf).
bool import_assemble_model(const GltfImportDesc* desc, GltfImport* import, Allocator* allocator);
// The material shader source paths the document needs, the default first; returns the count.
u32 import_list_material_shaders(const GltfImport* import, const char** out, u32 capacity, Allocator* allocator);
// The cook-time file loader: uri (percent-decoded) read whole beneath folder (null: "."). A uri
// that is empty, absolute, holds "..", a backslash or a control byte is refused naming it; a
// missing file logs "glb v2: missing external file %".
bool import_read_external_file(const char* folder, const char* uri, const u8** data, u32* size, Allocator* allocator);
// ImportReadFileFn over import_read_external_file, user being the folder.
bool import_read_external_file_fn(void* user, const char* uri, const u8** data, u32* size, Allocator* allocator);
