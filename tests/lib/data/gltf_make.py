# Writes the glTF reader's test documents with Python's standard library: one scene that uses every
# accessor component type and element type, strided views, sparse accessors, a skin, morph targets,
# images in a view and by URI, and animations with each interpolation, saved three ways: a GLB with
# a binary chunk ("scene.glb"), a .gltf with an external buffer whose name needs percent-encoding
# ("scene.gltf" + "ext data.bin"), and a .gltf with the buffer as a base64 data URI ("inline.gltf").
# Usage: gltf_make.py <folder>
import base64
import json
import os
import struct
import sys


class Doc:
    def __init__(self):
        self.bin = bytearray()
        self.views = []
        self.accessors = []

    def view(self, data, stride=0):
        while len(self.bin) % 4:
            self.bin.append(0)
        v = {"buffer": 0, "byteOffset": len(self.bin), "byteLength": len(data)}
        if stride:
            v["byteStride"] = stride
        self.bin += data
        self.views.append(v)
        return len(self.views) - 1

    def accessor(self, fmt, kind, component, values, stride=0, normalized=False, pad=0):
        """values: a list of elements (tuples); each packed with fmt and padded to stride."""
        data = bytearray()
        for element in values:
            packed = struct.pack("<" + fmt, *element)
            data += packed + bytes(pad)
        if pad:
            data = data[: len(data) - pad]  # the last element needs no padding
        a = {"bufferView": self.view(bytes(data), stride), "componentType": component, "type": kind,
             "count": len(values)}
        if normalized:
            a["normalized"] = True
        self.accessors.append(a)
        return len(self.accessors) - 1

    def raw_accessor(self, a):
        self.accessors.append(a)
        return len(self.accessors) - 1


def scene():
    d = Doc()
    pos = d.accessor("3f", "VEC3", 5126, [(0, 0, 0), (1, 0, 0), (0, 1, 0)], stride=16, pad=4)
    nrm = d.accessor("3b", "VEC3", 5120, [(0, 0, 127), (0, 0, -128), (0, 127, 0)], stride=4, normalized=True, pad=1)
    tan = d.accessor("4h", "VEC4", 5122, [(32767, 0, 0, 32767)] * 3, normalized=True)
    uv0 = d.accessor("2H", "VEC2", 5123, [(0, 0), (65535, 0), (0, 65535)], normalized=True)
    uv1 = d.accessor("2B", "VEC2", 5121, [(255, 0), (0, 255), (51, 102)], stride=4, normalized=True, pad=2)
    col = d.accessor("3B", "VEC3", 5121, [(255, 0, 0), (0, 255, 0), (0, 0, 255)], stride=4, normalized=True, pad=1)
    jnt = d.accessor("4B", "VEC4", 5121, [(0, 1, 0, 0), (1, 0, 0, 0), (1, 1, 0, 0)])
    wgt = d.accessor("4f", "VEC4", 5126, [(1, 0, 0, 0), (0.5, 0.5, 0, 0), (0.25, 0.75, 0, 0)])
    idx = d.accessor("B", "SCALAR", 5121, [(0,), (1,), (2,)])
    mpos = d.accessor("3f", "VEC3", 5126, [(0, 0, 1), (0, 0, 2), (0, 0, 3)])
    ibm = d.accessor("16f", "MAT4", 5126, [tuple(1.0 if i % 5 == 0 else 0.0 for i in range(16))] * 2)
    # Plain conversions read directly by the tests.
    raw_u16 = d.accessor("H", "SCALAR", 5123, [(300,)])  # 9
    joints32 = d.accessor("4I", "VEC4", 5125, [(70000, 1, 2, 3)])  # 10
    idx32 = d.accessor("I", "SCALAR", 5125, [(0,), (2,), (1,)])  # 11
    # Sparse: zeros with two substitutions (and one index equal to the count, passed over).
    sp_idx = d.view(struct.pack("<3H", 1, 3, 4))
    sp_val = d.view(struct.pack("<3f", 5, 7, 9))
    sparse_zero = d.raw_accessor({"componentType": 5126, "type": "SCALAR", "count": 4,
                                  "sparse": {"count": 3, "indices": {"bufferView": sp_idx, "componentType": 5123},
                                             "values": {"bufferView": sp_val}}})  # 12
    sp_base = d.accessor("f", "SCALAR", 5126, [(1,), (2,), (3,), (4,)])
    d.accessors[sp_base]["sparse"] = {"count": 1, "indices": {"bufferView": sp_idx, "componentType": 5123,
                                                              "byteOffset": 2},
                                      "values": {"bufferView": sp_val, "byteOffset": 4}}  # 13: [1,2,3,7]
    # Animation data.
    times = d.accessor("f", "SCALAR", 5126, [(0,), (1,)])  # 14
    moves = d.accessor("3f", "VEC3", 5126, [(0, 0, 0), (1, 2, 3)])  # 15
    turns = d.accessor("4f", "VEC4", 5126, [(0, 0, 0, 1)] * 6)  # 16: cubic: in, value, out per key
    times3 = d.accessor("f", "SCALAR", 5126, [(0,), (0.5,), (1,)])  # 17
    weights = d.accessor("f", "SCALAR", 5126, [(0,), (1,), (1,), (0,), (0.5,), (0.5,)])  # 18
    image_view = d.view(b"PNGDATA!")

    gltf = {
        "asset": {"version": "2.0"},
        "extensionsUsed": ["EXT_texture_webp", "KHR_materials_emissive_strength"],
        "extensionsRequired": ["EXT_texture_webp"],
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "meshes": [{
            "name": "tri",
            "weights": [0.5],
            "extras": {"targetNames": ["up"], "other": 1},
            "primitives": [{
                "attributes": {"POSITION": pos, "NORMAL": nrm, "TANGENT": tan, "TEXCOORD_0": uv0,
                               "TEXCOORD_1": uv1, "COLOR_0": col, "JOINTS_0": jnt, "WEIGHTS_0": wgt,
                               "TEXCOORD_2": uv0, "_CUSTOM": 0},
                "indices": idx, "material": 0, "targets": [{"POSITION": mpos}]},
                {"attributes": {"POSITION": pos}, "indices": idx32, "mode": 1}]}],
        "materials": [{
            "name": "paint",
            "extensions": {"KHR_materials_emissive_strength": {"emissiveStrength": 4}, "OTHER": {"x": 1}},
            "pbrMetallicRoughness": {"baseColorFactor": [0.5, 0.25, 1, 0.75], "metallicFactor": 0.1,
                                     "roughnessFactor": 0.2, "baseColorTexture": {"index": 0, "texCoord": 1},
                                     "metallicRoughnessTexture": {"index": 0}},
            "normalTexture": {"index": 0, "scale": 2},
            "occlusionTexture": {"index": 0, "texCoord": 1, "strength": 0.3},
            "emissiveTexture": {"index": 0},
            "emissiveFactor": [1, 0.5, 0.25],
            "alphaMode": "MASK", "alphaCutoff": 0.25, "doubleSided": True,
            "extras": {"tag": [1, 2]}},
            {"alphaMode": "mask"}],
        "textures": [{"extensions": {"EXT_texture_webp": {"source": 1}}, "source": 0, "sampler": 0}],
        "samplers": [{"magFilter": 9729, "minFilter": 9987, "wrapS": 33071}],
        "images": [{"name": "embedded", "bufferView": image_view, "mimeType": "image/png"},
                   {"uri": "tex.webp"}],
        "nodes": [
            {"name": "root", "children": [1, 2], "translation": [1, 2, 3], "rotation": [0, 0, 0.7071068, 0.7071068]},
            {"name": "body", "mesh": 0, "skin": 0, "scale": [2, 2, 2], "extras": {"k": "v"}},
            {"name": "bone", "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1]}],
        "skins": [{"name": "rig", "joints": [1, 2], "inverseBindMatrices": ibm, "skeleton": 0}],
        "animations": [{
            "name": "wave",
            "samplers": [{"input": times, "output": moves},
                         {"input": times, "output": moves, "interpolation": "STEP"},
                         {"input": times, "output": turns, "interpolation": "CUBICSPLINE"},
                         {"input": times3, "output": weights}],
            "channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}},
                         {"sampler": 1, "target": {"node": 1, "path": "scale"}},
                         {"sampler": 2, "target": {"node": 2, "path": "rotation"}},
                         {"sampler": 3, "target": {"node": 1, "path": "weights"}},
                         {"sampler": 4, "target": {"node": 1, "path": "translation"}}]}],
        "accessors": d.accessors,
        "bufferViews": d.views,
        "cameras": [{"type": "perspective", "perspective": {"yfov": 1, "znear": 0.1}}],
    }
    return gltf, bytes(d.bin)


def glb(gltf, binary):
    text = json.dumps(gltf).encode()
    text += b" " * (-len(text) % 4)
    binary += bytes(-len(binary) % 4)
    chunks = struct.pack("<II", len(text), 0x4E4F534A) + text + struct.pack("<II", len(binary), 0x004E4942) + binary
    return struct.pack("<III", 0x46546C67, 2, 12 + len(chunks)) + chunks


def main():
    out = sys.argv[1]
    gltf, binary = scene()
    gltf["buffers"] = [{"byteLength": len(binary)}]
    with open(os.path.join(out, "scene.glb"), "wb") as f:
        f.write(glb(gltf, binary))
    gltf["buffers"] = [{"byteLength": len(binary), "uri": "ext%20data.bin"}]
    with open(os.path.join(out, "scene.gltf"), "w") as f:
        json.dump(gltf, f, indent=1)
    with open(os.path.join(out, "ext data.bin"), "wb") as f:
        f.write(binary)
    gltf["buffers"] = [{"uri": "data:application/octet-stream;base64," + base64.b64encode(binary).decode()}]
    with open(os.path.join(out, "inline.gltf"), "w") as f:
        json.dump(gltf, f)


main()
