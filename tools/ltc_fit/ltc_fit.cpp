// ltc_fit: fits the linearly transformed cosine tables of the standard lit surface's GGX lobe
// (lit_model.h) and writes them as a C++ source of half floats, the one the renderer builds in.
//
//   ltc_fit <output.cpp> [threads]
//
// For every texel (view angle with sqrt(1 - n.v) = x / 63, roughness y / 63) the lobe's albedo and
// Schlick-weighted albedo are integrated by importance sampling; the lobe's mean direction fixes a
// rotation about y, and a Nelder-Mead search over the remaining scale and skew terms minimises the
// cubed difference between the normalised lobe and the LTC distribution, estimated with fixed
// stratified samples drawn from both (balance heuristic), so the objective is smooth. Each column
// starts at roughness 1 (near a plain cosine) and every texel starts from its rougher neighbour.
// Run time: about a minute on two threads.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "engine/rendering/lit_model.h"
#include "engine/rendering/mesh_pack.h"

namespace {

constexpr u32 N = LTC_TABLE_SIZE;
constexpr u32 kSide = 24;            // stratified samples per axis for the fit's objective
constexpr u32 kAlbedoSide = 128;     // and for the albedo integrals
constexpr f64 kMinRoughness = 0.02;  // below this the lobe is a mirror for any table texel
constexpr f64 kPi = 3.14159265358979323846;

struct Fit {
    f64 a, c, skew;  // the LTC in the lobe's mean frame: [[a, 0, skew], [0, c, 0], [0, 0, 1]]
};

struct Texel {
    f64 roughness, nv;
    f64 v[3];
    f64 albedo, fresnel;
    f64 mean_angle;  // of the lobe's mean direction from the normal, toward -x
};

f64 roughness_of(u32 y) {
    f64 r = (f64)y / (N - 1);
    return r < kMinRoughness ? kMinRoughness : r;
}

f64 nv_of(u32 x) {
    f64 t = (f64)x / (N - 1);
    f64 nv = 1.0 - t * t;
    return nv < 1e-3 ? 1e-3 : nv;
}

void texel_integrals(Texel* t) {
    f64 albedo = 0, fresnel = 0, mean[3] = {0, 0, 0};
    for (u32 i = 0; i < kAlbedoSide; i++)
        for (u32 j = 0; j < kAlbedoSide; j++) {
            f64 l[3];
            f64 pdf = ggx_sample(t->v, t->roughness, (i + 0.5) / kAlbedoSide, (j + 0.5) / kAlbedoSide, l);
            if (!(pdf > 0.0)) continue;
            f64 w = ggx_cos_lobe(t->v, l, t->roughness) / pdf;
            f64 h[3] = {t->v[0] + l[0], t->v[1] + l[1], t->v[2] + l[2]};
            f64 hl = sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            f64 vh = (t->v[0] * h[0] + t->v[1] * h[1] + t->v[2] * h[2]) / hl;
            albedo += w;
            fresnel += w * fresnel_schlick_weight(vh);
            for (u32 k = 0; k < 3; k++) mean[k] += w * l[k];
        }
    f64 n = (f64)kAlbedoSide * kAlbedoSide;
    t->albedo = albedo / n;
    t->fresnel = fresnel / n;
    t->mean_angle = atan2(-mean[0], mean[2]);
}

// The inverse of R(mean) x [[a, 0, s], [0, c, 0], [0, 0, 1]], scaled so that its m11 is 1; R
// turns +z toward the mean direction (sin, 0, cos) of angle -mean_angle about y.
LtcMatrix fit_inverse(const Texel* t, const Fit* f) {
    f64 phi = -t->mean_angle, cp = cos(phi), sp = sin(phi);
    // S^-1 = [[1/a, 0, -s/a], [0, 1/c, 0], [0, 0, 1]]; R^T = [[cp, 0, -sp], [0, 1, 0], [sp, 0, cp]].
    f64 m00 = (cp - f->skew * sp) / f->a, m02 = (-sp - f->skew * cp) / f->a, m20 = sp, m22 = cp;
    f64 m11 = 1.0 / f->c;
    return {{m00 / m11, m02 / m11, m20 / m11, m22 / m11}};
}

// The forward matrix applied to a cosine-distributed direction: a sample of the LTC.
void ltc_sample(const LtcMatrix* minv, f64 u, f64 w, f64 out[3]) {
    f64 r = sqrt(u), phi = 2.0 * kPi * w;
    f64 o[3] = {r * cos(phi), r * sin(phi), sqrt(fmax(1.0 - u, 0.0))};
    // M = Minv^-1 on the xz block; y passes through (m11 = 1).
    const f64* m = minv->m;
    f64 det = m[0] * m[3] - m[1] * m[2];
    out[0] = (m[3] * o[0] - m[1] * o[2]) / det;
    out[1] = o[1];
    out[2] = (-m[2] * o[0] + m[0] * o[2]) / det;
    f64 len = sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    for (u32 k = 0; k < 3; k++) out[k] /= len;
}

f64 fit_error(const Texel* t, const Fit* f) {
    if (!(f->a > 1e-5) || !(f->c > 1e-5)) return 1e30;
    LtcMatrix minv = fit_inverse(t, f);
    f64 err = 0.0;
    for (u32 i = 0; i < kSide; i++)
        for (u32 j = 0; j < kSide; j++) {
            f64 u = (i + 0.5) / kSide, w = (j + 0.5) / kSide;
            f64 l[3];
            for (u32 strategy = 0; strategy < 2; strategy++) {
                if (strategy == 0) {
                    ltc_sample(&minv, u, w, l);
                } else if (!(ggx_sample(t->v, t->roughness, u, w, l) > 0.0)) {
                    continue;
                }
                f64 d_ltc = ltc_distribution(&minv, l);
                f64 d_lobe = ggx_cos_lobe(t->v, l, t->roughness) / t->albedo;
                f64 pdf = d_ltc + ggx_sample_pdf(t->v, l, t->roughness);
                if (!(pdf > 0.0)) continue;
                f64 e = fabs(d_ltc - d_lobe);
                err += e * e * e / pdf;
            }
        }
    return err / ((f64)kSide * kSide);
}

// Nelder-Mead over (a, c, skew) from `start`.
Fit fit_search(const Texel* t, Fit start) {
    f64 p[4][3], e[4];
    f64 step[3] = {start.a * 0.3 + 0.01, start.c * 0.3 + 0.01, 0.1};
    for (u32 i = 0; i < 4; i++) {
        p[i][0] = start.a;
        p[i][1] = start.c;
        p[i][2] = start.skew;
        if (i > 0) p[i][i - 1] += step[i - 1];
    }
    auto eval = [&](const f64 q[3]) {
        Fit f = {q[0], q[1], q[2]};
        return fit_error(t, &f);
    };
    for (u32 i = 0; i < 4; i++) e[i] = eval(p[i]);
    for (u32 iter = 0; iter < 200; iter++) {
        // Order best first.
        for (u32 i = 1; i < 4; i++)
            for (u32 j = i; j > 0 && e[j] < e[j - 1]; j--) {
                f64 te = e[j];
                e[j] = e[j - 1];
                e[j - 1] = te;
                for (u32 k = 0; k < 3; k++) {
                    f64 tp = p[j][k];
                    p[j][k] = p[j - 1][k];
                    p[j - 1][k] = tp;
                }
            }
        if (e[3] - e[0] <= 1e-9 * (fabs(e[0]) + 1e-12)) break;
        f64 c[3] = {0, 0, 0}, r[3], x[3];
        for (u32 i = 0; i < 3; i++)
            for (u32 k = 0; k < 3; k++) c[k] += p[i][k] / 3.0;
        for (u32 k = 0; k < 3; k++) r[k] = c[k] + (c[k] - p[3][k]);
        f64 er = eval(r);
        if (er < e[0]) {
            for (u32 k = 0; k < 3; k++) x[k] = c[k] + 2.0 * (c[k] - p[3][k]);
            f64 ex = eval(x);
            bool expand = ex < er;
            for (u32 k = 0; k < 3; k++) p[3][k] = expand ? x[k] : r[k];
            e[3] = expand ? ex : er;
        } else if (er < e[2]) {
            for (u32 k = 0; k < 3; k++) p[3][k] = r[k];
            e[3] = er;
        } else {
            for (u32 k = 0; k < 3; k++) x[k] = c[k] + 0.5 * (p[3][k] - c[k]);
            f64 ex = eval(x);
            if (ex < e[3]) {
                for (u32 k = 0; k < 3; k++) p[3][k] = x[k];
                e[3] = ex;
            } else {
                for (u32 i = 1; i < 4; i++) {
                    for (u32 k = 0; k < 3; k++) p[i][k] = p[0][k] + 0.5 * (p[i][k] - p[0][k]);
                    e[i] = eval(p[i]);
                }
            }
        }
    }
    u32 best = 0;
    for (u32 i = 1; i < 4; i++)
        if (e[i] < e[best]) best = i;
    return {p[best][0], p[best][1], p[best][2]};
}

void fit_column(u32 x, u16* mat, u16* amp) {
    Fit f = {1.0, 1.0, 0.0};
    for (u32 y = N; y-- > 0;) {
        Texel t = {};
        t.roughness = roughness_of(y);
        t.nv = nv_of(x);
        t.v[0] = sqrt(fmax(1.0 - t.nv * t.nv, 0.0));
        t.v[2] = t.nv;
        texel_integrals(&t);
        // The lobe narrows with the roughness: scale the start with alpha.
        f64 alpha = t.roughness * t.roughness, prev = roughness_of(y + 1 < N ? y + 1 : y);
        f64 shrink = alpha / (prev * prev);
        f = {f.a * shrink, f.c * shrink, f.skew};
        f = fit_search(&t, f);
        LtcMatrix minv = fit_inverse(&t, &f);
        u32 at = (y * N + x) * 4;
        for (u32 k = 0; k < 4; k++) mat[at + k] = mesh_half_from_float((f32)minv.m[k]);
        amp[at + 0] = mesh_half_from_float((f32)t.albedo);
        amp[at + 1] = mesh_half_from_float((f32)t.fresnel);
        amp[at + 2] = amp[at + 3] = 0;
    }
}

void write_table(FILE* out, const char* name, const u16* halves) {
    fprintf(out, "const u16 %s[LTC_TABLE_SIZE * LTC_TABLE_SIZE * 4] = {\n", name);
    for (u32 i = 0; i < N * N * 4; i += 16) {
        fprintf(out, "   ");
        for (u32 k = 0; k < 16; k++) fprintf(out, " 0x%04x,", halves[i + k]);
        fprintf(out, "\n");
    }
    fprintf(out, "};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: ltc_fit <output.cpp> [threads]\n");
        return 2;
    }
    u32 threads = argc > 2 ? (u32)atoi(argv[2]) : 2;
    if (threads < 1) threads = 1;
    std::vector<u16> mat(N * N * 4), amp(N * N * 4);
    std::vector<std::thread> pool;
    for (u32 i = 0; i < threads; i++)
        pool.emplace_back([&, i] {
            for (u32 x = i; x < N; x += threads) fit_column(x, mat.data(), amp.data());
        });
    for (std::thread& t : pool) t.join();
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        fprintf(stderr, "ltc_fit: cannot write %s\n", argv[1]);
        return 1;
    }
    fprintf(out,
            "// ltc_tables_data.cpp: generated by tools/ltc_fit (do not edit): the GGX lobe's linearly\n"
            "// transformed cosine tables, texel (x, y) at sqrt(1 - n.v) = x / 63 and roughness y / 63.\n"
            "// qv_ltc_mat: the inverse matrix terms m00, m02, m20, m22 (m11 = 1); qv_ltc_amp: the lobe's\n"
            "// albedo, its Schlick-weighted albedo, 0, 0.\n"
            "#include \"engine/rendering/ltc_tables.h\"\n\n"
            "// clang-format off\n");
    write_table(out, "qv_ltc_mat_halves", mat.data());
    fprintf(out, "\n");
    write_table(out, "qv_ltc_amp_halves", amp.data());
    fprintf(out, "// clang-format on\n");
    bool ok = fclose(out) == 0;
    return ok ? 0 : 1;
}
