#!/usr/bin/python3
"""Writes tests/data/nn/oracle_cases.txt, the reference cases of the NN kernel oracle test.

Two black-box sources, run here and never at test time:
- Debian's libonnx-testdata: per-operator inputs and expected outputs, read from their tensor
  files (a minimal protobuf reader below) and mapped onto one op of ours each;
- numpy in double precision, for attention and 2-D convolution shapes the test data lacks.

Each case is a block of lines:
    case <name> <kind> <tolerance>
    attr <u32 words...>                    (f32 attribute words are written as their bits)
    in <dtype> <rank> <dims...> <count> <values...>
    w <count> <values...>                  (a weight, f32)
    out <rank> <dims...> <count> <values...>
    end
Usage: tests/lib/nn/nn_oracle_cases.py [output path]
"""
import os
import struct
import sys

import numpy as np

ONNX = "/usr/share/libonnx-testdata/data/node"
KIND = {"softmax": 41, "logsoftmax": 36, "layernorm": 35, "reduce_sum": 11, "reduce_mean": 10,
        "reduce_max": 12, "reduce_min": 13, "gather": 37, "expand": 45, "conv2d_dw": 33,
        "conv2d_dw_nhwc": 34, "maxpool2d": 38, "avgpool2d": 39, "attention": 42, "lstm": 9}


def varint(b, i):
    v = s = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return v, i


def fields(b):
    """(field number, wire type, value) of one protobuf message."""
    i = 0
    while i < len(b):
        key, i = varint(b, i)
        f, t = key >> 3, key & 7
        if t == 0:
            v, i = varint(b, i)
        elif t == 1:
            v, i = b[i:i + 8], i + 8
        elif t == 5:
            v, i = b[i:i + 4], i + 4
        elif t == 2:
            n, i = varint(b, i)
            v, i = b[i:i + n], i + n
        else:
            raise ValueError("wire type %d" % t)
        yield f, t, v


def packed_varints(v):
    out, i = [], 0
    while i < len(v):
        x, i = varint(v, i)
        out.append(x)
    return out


def tensor(path):
    """A TensorProto file as a numpy array (float32, int32 or int64)."""
    data = open(path, "rb").read()
    dims, dtype, raw, floats, ints = [], 1, None, [], []
    for f, t, v in fields(data):
        if f == 1:
            dims += packed_varints(v) if t == 2 else [v]
        elif f == 2:
            dtype = v
        elif f == 4:
            floats += list(struct.unpack("<%df" % (len(v) // 4), v)) if t == 2 else [struct.unpack("<f", v)[0]]
        elif f in (5, 7):
            ints += packed_varints(v) if t == 2 else [v]
        elif f == 9:
            raw = v
    np_type = {1: np.float32, 6: np.int32, 7: np.int64}[dtype]
    if raw is not None:
        a = np.frombuffer(raw, dtype=np_type)
    elif dtype == 1:
        a = np.array(floats, dtype=np.float32)
    else:
        a = np.array([x - (1 << 64) if x >= 1 << 63 else x for x in ints], dtype=np_type)
    return a.reshape(dims)


def node_attrs(case):
    """The attributes of the model's first node: name -> int, float or list of ints."""
    model = open(os.path.join(ONNX, case, "model.onnx"), "rb").read()
    graph = next(v for f, t, v in fields(model) if f == 7)
    node = next(v for f, t, v in fields(graph) if f == 1)
    attrs = {}
    for f, t, v in fields(node):
        if f != 5:
            continue
        a = dict()
        ints = []
        for af, at, av in fields(v):
            if af == 1:
                a["name"] = av.decode()
            elif af == 2:
                a["f"] = struct.unpack("<f", av)[0]
            elif af == 3:
                a["i"] = av - (1 << 64) if av >= 1 << 63 else av
            elif af == 8:
                ints += packed_varints(av) if at == 2 else [av]
        attrs[a["name"]] = a.get("f", a.get("i", ints))
    return attrs


def data(case, name):
    return tensor(os.path.join(ONNX, case, "test_data_set_0", name + ".pb"))


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


class Out:
    def __init__(self):
        self.lines = []

    def case(self, name, kind, tol, attr, ins=(), weights=(), outs=()):
        self.lines.append("case %s %s %g" % (name, kind, tol))
        self.lines.append("attr " + " ".join(str(int(a)) for a in attr))
        for a in ins:
            a = np.asarray(a)
            dt = {np.dtype(np.float32): 0, np.dtype(np.int32): 1, np.dtype(np.int64): 2}[a.dtype]
            vals = " ".join(("%.9g" % v) if dt == 0 else str(int(v)) for v in a.ravel())
            self.lines.append("in %d %d %s %d %s" % (dt, a.ndim, " ".join(map(str, a.shape)), a.size, vals))
        for w in weights:
            w = np.asarray(w, dtype=np.float32)
            self.lines.append("w %d %s" % (w.size, " ".join("%.9g" % v for v in w.ravel())))
        for o in outs:
            o = np.asarray(o)
            self.lines.append("out %d %s %d %s" % (o.ndim, " ".join(map(str, o.shape)), o.size,
                                                   " ".join("%.9g" % v for v in o.ravel())))
        self.lines.append("end")


def onnx_cases(out):
    for case, kind in [("test_softmax_axis_2", "softmax"), ("test_softmax_large_number", "softmax"),
                       ("test_logsoftmax_axis_2", "logsoftmax"), ("test_logsoftmax_large_number", "logsoftmax")]:
        x, y = data(case, "input_0"), data(case, "output_0")
        out.case(case, kind, 4, [x.size // x.shape[-1], x.shape[-1]], [x], [], [y])
    for case in ["test_layer_normalization_2d_axis1", "test_layer_normalization_3d_axis2_epsilon",
                 "test_layer_normalization_4d_axis3"]:
        x, s, b, y = data(case, "input_0"), data(case, "input_1"), data(case, "input_2"), data(case, "output_0")
        eps = node_attrs(case).get("epsilon", 1e-5)
        out.case(case, "layernorm", 64, [x.size // x.shape[-1], x.shape[-1], bits(eps)], [x], [s, b], [y])
    for op in ["sum", "mean", "max", "min"]:
        case = "test_reduce_%s_default_axes_keepdims_random" % op
        x, y = data(case, "input_0"), data(case, "output_0")
        out.case(case, "reduce_" + op, 16, [1, x.size], [x], [], [y.ravel()])
    for case in ["test_gather_0", "test_gather_negative_indices", "test_gather_2d_indices"]:
        table, idx, y = data(case, "input_0"), data(case, "input_1"), data(case, "output_0")
        axis = node_attrs(case).get("axis", 0)
        if axis != 0:
            continue  # rows of a table only
        width = table.size // table.shape[0]
        out.case(case, "gather", 0, [idx.size, width, table.shape[0], 0, 0], [idx], [table], [y])
    for case in ["test_expand_dim_changed", "test_expand_dim_unchanged"]:
        x, y = data(case, "input_0"), data(case, "output_0")
        out.case(case, "expand", 0, [], [x], [], [y])
    for case in ["test_conv_with_strides_padding", "test_conv_with_strides_no_padding",
                 "test_conv_with_strides_and_asymmetric_padding"]:
        x, w, y = data(case, "input_0"), data(case, "input_1"), data(case, "output_0")
        a = node_attrs(case)
        pads, strides = a.get("pads", [0, 0, 0, 0]), a.get("strides", [1, 1])
        kh, kw = w.shape[2], w.shape[3]
        # One input and one output channel: a depthwise convolution of one channel.
        out.case(case, "conv2d_dw", 8, [kh, kw, strides[0], strides[1], pads[0], pads[1], y.shape[2], y.shape[3]],
                 [x[0]], [w.ravel()], [y[0]])
    for case, kind in [("test_maxpool_2d_precomputed_pads", "maxpool2d"),
                       ("test_maxpool_2d_precomputed_strides", "maxpool2d"),
                       ("test_averagepool_2d_precomputed_pads", "avgpool2d"),
                       ("test_averagepool_2d_precomputed_strides", "avgpool2d")]:
        x, y = data(case, "input_0"), data(case, "output_0")
        a = node_attrs(case)
        k, pads, strides = a["kernel_shape"], a.get("pads", [0, 0, 0, 0]), a.get("strides", [1, 1])
        out.case(case, kind, 8, [k[0], k[1], strides[0], strides[1], pads[0], pads[1], y.shape[2], y.shape[3]],
                 [x[0]], [], [y[0]])
    for case in ["test_lstm_defaults", "test_lstm_with_initial_bias"]:
        x, w, r = data(case, "input_0"), data(case, "input_1"), data(case, "input_2")
        b = data(case, "input_3") if os.path.exists(os.path.join(ONNX, case, "test_data_set_0", "input_3.pb")) \
            else np.zeros((1, 8 * r.shape[2]), np.float32)
        y_h = data(case, "output_0")
        hs, isz = r.shape[2], w.shape[2]
        # Our cell reads [I + H][4H] (input rows, then recurrent rows) and one bias of the two summed.
        wt = np.concatenate([w[0].T, r[0].T], axis=0)
        bias = b[0][:4 * hs] + b[0][4 * hs:]
        out.case(case, "lstm", 64, [hs, isz], [x], [wt, bias], [y_h.reshape(-1, hs)])


def numpy_cases(out):
    rng = np.random.default_rng(71)

    def attention(q, k, v, causal_from=None):
        s = np.einsum("gqd,gkd->gqk", q.astype(np.float64), k.astype(np.float64))
        if causal_from is not None:
            tq, tk = s.shape[1], s.shape[2]
            s = np.where(np.arange(tk)[None, :] <= causal_from + np.arange(tq)[:, None], s, -np.inf)
        s = s - s.max(axis=2, keepdims=True)
        p = np.exp(s)
        return np.einsum("gqk,gkv->gqv", p / p.sum(axis=2, keepdims=True), v.astype(np.float64))

    for name, g, tq, dk, tk, dv in [("attention_blocks", 1, 33, 6, 129, 5), ("attention_heads", 6, 3, 8, 12, 8),
                                    ("attention_one_key", 3, 4, 8, 1, 5), ("attention_wide_values", 1, 2, 9, 3, 256)]:
        q = rng.standard_normal((g, tq, dk)).astype(np.float32) * 0.4
        k = rng.standard_normal((g, tk, dk)).astype(np.float32) * 0.4
        v = rng.standard_normal((g, tk, dv)).astype(np.float32)
        o = attention(q, k, v)
        out.case(name, "attention", 64, [g, tq, dk, tk, dv, 0], [q, k, v], [], [o.astype(np.float32)])
        out.case(name + "_transposed_keys", "attention", 64, [g, tq, dk, tk, dv, 1],
                 [q, np.ascontiguousarray(k.transpose(0, 2, 1)), v], [], [o.astype(np.float32)])
    # Causal: keys past a query's position carry -inf in one coordinate the query weighs positively.
    g, tq, dk, tk, dv = 2, 6, 8, 6, 4
    q = rng.standard_normal((g, tq, dk)).astype(np.float32) * 0.5
    q[:, :, 0] = 1.0
    k = rng.standard_normal((g, tk, dk)).astype(np.float32) * 0.5
    k[:, :, 0] = 0.0
    v = rng.standard_normal((g, tk, dv)).astype(np.float32)
    o = attention(q, k, v, causal_from=0)
    # The mask reaches the kernel as scores: the last query row sees every key, the first only one.
    for r in range(tq):
        km = k.copy()
        km[:, r + 1:, 0] = -np.inf
        out.case("attention_causal_row_%d" % r, "attention", 64, [g, 1, dk, tk, dv, 0],
                 [np.ascontiguousarray(q[:, r:r + 1]), km, v], [], [o[:, r:r + 1].astype(np.float32)])

    def conv_dw(x, w, b, s, p, oh, ow):
        nc, h, wd = x.shape
        kh, kw = w.shape[1], w.shape[2]
        xp = np.zeros((nc, h + p[0] + kh + s[0] * oh, wd + p[1] + kw + s[1] * ow))
        xp[:, p[0]:p[0] + h, p[1]:p[1] + wd] = x
        y = np.zeros((nc, oh, ow))
        for i in range(kh):
            for j in range(kw):
                y += w[:, i, j][:, None, None] * xp[:, i:i + s[0] * oh:s[0], j:j + s[1] * ow:s[1]]
        return y + b[:, None, None]

    for name, nc, h, wd, kh, kw, s, p in [("conv2d_dw_3x3_pad1", 5, 5, 7, 3, 3, (1, 1), (1, 1)),
                                          ("conv2d_dw_stride2", 3, 9, 8, 3, 3, (2, 2), (1, 1)),
                                          ("conv2d_dw_5x2", 2, 6, 6, 5, 2, (1, 2), (2, 0))]:
        x = rng.standard_normal((nc, h, wd)).astype(np.float32)
        w = rng.standard_normal((nc, kh, kw)).astype(np.float32)
        b = rng.standard_normal(nc).astype(np.float32)
        oh, ow = (h + 2 * p[0] - kh) // s[0] + 1, (wd + 2 * p[1] - kw) // s[1] + 1
        y = conv_dw(x.astype(np.float64), w.astype(np.float64), b.astype(np.float64), s, p, oh, ow)
        attr = [kh, kw, s[0], s[1], p[0], p[1], oh, ow]
        out.case(name, "conv2d_dw", 16, attr, [x], [w, b], [y.astype(np.float32)])
        out.case(name + "_nhwc", "conv2d_dw_nhwc", 16, attr, [np.ascontiguousarray(x.transpose(1, 2, 0))],
                 [np.ascontiguousarray(w.transpose(1, 2, 0)), b], [y.transpose(1, 2, 0).astype(np.float32)])


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "data", "nn",
                                                             "oracle_cases.txt")
    out = Out()
    onnx_cases(out)
    numpy_cases(out)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write("# Written by tests/lib/nn/nn_oracle_cases.py from libonnx-testdata and numpy; do not edit.\n")
        f.write("\n".join(out.lines) + "\n")


if __name__ == "__main__":
    main()
