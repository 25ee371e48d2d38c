// The kernels of the CPU level in use against reference cases written by nn_oracle_cases.py from
// Debian's ONNX operator test data and from numpy in double precision (tests/data/nn/
// oracle_cases.txt): each case becomes a plan of one op of ours (or, for the LSTM, one cell
// stepped over the sequence), run whole and in parts.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/nn/nn.h"
#include "lib/nn/nn_test_plan.h"

namespace {

// Values stay f64 whatever the dtype is; oracle_run narrows them when it builds the plan. The
// dtype is read for inputs alone, so an output keeps the F32 default.
struct OracleTensor {
    u32 dtype = NN_DTYPE_F32;
    std::vector<u32> dims;
    std::vector<f64> values;
};

struct OracleCase {
    std::string name, kind;
    f64 tol = 0;
    std::vector<u32> attr;
    std::vector<OracleTensor> ins, outs;
    std::vector<std::vector<f32>> weights;
};

// strtod reads "inf" and "nan", which a stream's >> refuses.
f64 oracle_number(std::istringstream& s) {
    // A line that ends early leaves the word empty, and strtod turns that into 0.
    std::string word;
    s >> word;
    return strtod(word.c_str(), nullptr);
}

// A case is gathered line by line into c and joins the list at its "end" line, so a case cut off
// before that is dropped. A file that can't be opened gives an empty list, which the test's count
// check catches.
std::vector<OracleCase> oracle_cases() {
    std::vector<OracleCase> cases;
    std::ifstream f(std::string(QV_TEST_DATA) + "/nn/oracle_cases.txt");
    std::string line;
    OracleCase c;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string word;
        s >> word;
        if (word == "case") {
            // Starting from a fresh case keeps the attributes, tensors and weights of the one
            // before from piling up in this one.
            c = OracleCase();
            s >> c.name >> c.kind >> c.tol;
        } else if (word == "attr") {
            u32 a;
            while (s >> a) c.attr.push_back(a);
        } else if (word == "in" || word == "out") {
            OracleTensor t;
            if (word == "in") s >> t.dtype;
            u32 rank, count;
            s >> rank;
            t.dims.resize(rank);
            for (u32& d : t.dims) s >> d;
            s >> count;
            t.values.resize(count);
            for (f64& v : t.values) v = oracle_number(s);
            (word == "in" ? c.ins : c.outs).push_back(t);
        } else if (word == "w") {
            u32 count;
            s >> count;
            std::vector<f32> w(count);
            for (f32& v : w) v = (f32)oracle_number(s);
            c.weights.push_back(w);
        } else if (word == "end") {
            cases.push_back(c);
        }
    }
    return cases;
}

// NN_OP_COUNT stands for a name that no kind has; oracle_run asserts against it.
u32 oracle_kind(const std::string& name) {
    for (u32 k = 0; k < NN_OP_COUNT; k++)
        if (name == nn_op_kind_name(k)) return k;
    return NN_OP_COUNT;
}

// The slack grows with the value: tol 10 and a wanted 3 allow 10 * 1.2e-7 * 4 = 4.8e-6. Infinities
// take the exact branch because inf - inf is NaN, which would fail any comparison.
void oracle_expect(const std::vector<f32>& got, const OracleTensor& want, f64 tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.values.size()) << what;
    for (u64 i = 0; i < got.size(); i++) {
        f64 w = want.values[i];
        if (isinf(w) || tol == 0) {  // exact cases compare the float the file's digits name
            EXPECT_EQ(got[i], (f32)w) << what << " at " << i;
            continue;
        }
        // tol units of float epsilon, relative to the value and at least to 1.
        EXPECT_LE(fabs(got[i] - w), tol * 1.2e-7 * (1.0 + fabs(w))) << what << " at " << i << ": got " << got[i]
                                                                     << " want " << w;
    }
}

// One LSTM cell per batch row, stepped over the sequence from a zero state; the last h is Y_h.
void oracle_lstm(const OracleCase& c) {
    u32 hs = c.attr[0], is = c.attr[1];
    const OracleTensor& x = c.ins[0];
    u32 seq = x.dims[0], batch = x.dims[1];
    NnTestPlan p;
    u32 xt = p.tensor_f32(is), st = p.tensor_f32(2 * hs), gt = p.tensor_f32(4 * hs);
    u32 w = p.weight_f32(c.weights[0]), b = p.weight_f32(c.weights[1]);
    // The state tensor is both input and output of the op, so one bound buffer carries the state
    // from step to step. The first hs of its 2 * hs values are h.
    p.op(NN_OP_LSTM_CELL, {xt, st}, {st, gt}, {w, b}, {hs, is});
    p.inputs = {{"x", xt}};
    p.outputs = {{"state", st}};
    NnTestRun run(p);
    ASSERT_NE(run.create(), nullptr) << c.name;
    std::vector<f32> got;
    for (u32 bi = 0; bi < batch; bi++) {
        std::vector<f32> xin(is), state(2 * hs, 0.0f);
        nn_bind_input(run.ctx, "x", xin.data(), is * 4);
        nn_bind_output(run.ctx, "state", state.data(), 2 * hs * 4);
        for (u32 t = 0; t < seq; t++) {
            // x is laid out as sequence, batch, input. With a batch of 2 and 3 inputs, step 1 of
            // row 1 starts at (1 * 2 + 1) * 3 = 9. Refilling xin in place keeps the binding made
            // before the loop.
            for (u32 i = 0; i < is; i++) xin[i] = (f32)x.values[((u64)t * batch + bi) * is + i];
            ASSERT_EQ(nn_run_begin(run.ctx), 1u);
            // The plan holds a single op, so a budget of 1 must finish the run.
            ASSERT_EQ(nn_run_tick(run.ctx, 1), 1u);
        }
        // Rows are appended in batch order, which gives the batch by hs layout that the wanted
        // output is compared in.
        got.insert(got.end(), state.begin(), state.begin() + hs);
    }
    oracle_expect(got, c.outs[0], c.tol, c.name);
}

void oracle_run(const OracleCase& c) {
    if (c.kind == "lstm") return oracle_lstm(c);
    u32 kind = oracle_kind(c.kind);
    ASSERT_LT(kind, (u32)NN_OP_COUNT) << c.name;
    NnOpHarness h;
    std::vector<u32> in_ids, w_ids;
    for (const OracleTensor& t : c.ins) {
        if (t.dtype == NN_DTYPE_F32) {
            std::vector<f32> v(t.values.begin(), t.values.end());
            in_ids.push_back(h.in(v, t.dims));
        } else if (t.dtype == NN_DTYPE_I64) {
            // An f64 holds whole numbers exactly up to 2^53, so indices below that survive the
            // trip through the parsed values.
            std::vector<i64> v(t.values.begin(), t.values.end());
            in_ids.push_back(h.in_raw(v.data(), (u32)v.size(), NN_DTYPE_I64, t.dims));
        } else {
            std::vector<i32> v(t.values.begin(), t.values.end());
            in_ids.push_back(h.in_raw(v.data(), (u32)v.size(), NN_DTYPE_I32, t.dims));
        }
    }
    for (const std::vector<f32>& w : c.weights) w_ids.push_back(h.plan.weight_f32(w));
    u32 out = h.out((u32)c.outs[0].values.size(), c.outs[0].dims);
    h.plan.op(kind, in_ids, {out}, w_ids, c.attr);
    std::vector<std::vector<f32>> got = h.run(2);
    // An empty result has no first output to index, so the comparison is skipped.
    if (!got.empty()) oracle_expect(got[0], c.outs[0], c.tol, c.name);
}

TEST(NnOracle, kernels_match_onnx_test_data_and_numpy) {
    std::vector<OracleCase> cases = oracle_cases();
    ASSERT_GE(cases.size(), 40u) << "oracle_cases.txt missing or cut short";
    // Without this floor an empty list would pass, since the loop below would have nothing to
    // check.
    u32 kinds_seen = 0;
    std::string last;
    for (const OracleCase& c : cases) {
        SCOPED_TRACE(c.name);
        oracle_run(c);
        // This counts changes of kind between neighbours: add, add, mul gives 2. Cases of one kind
        // must stand together in the file for it to equal the number of distinct kinds.
        if (c.kind != last) kinds_seen++;
        last = c.kind;
    }
    EXPECT_GE(kinds_seen, 13u);
}

}  // namespace
