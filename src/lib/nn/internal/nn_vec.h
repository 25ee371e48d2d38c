// nn_vec.h: the vectors, numeric helpers and part ranges shared by every kernel source of one CPU
// level: four f32 lanes in the baseline build, eight in the avx and avx2 builds (avx2 fusing
// multiply and add), the polynomial exponential, four halves to floats and the fused clamp.
// Included inside the level's namespace by each *_level.cpp, after lib/nn/nn.h, <immintrin.h>,
// <float.h> and <bit>; never at file scope. No include guard: each level source reads it once.
// ---- Vectors of the level ----

#if defined(__AVX__)
#define NN_W 8u
typedef __m256 NnVec;
static inline NnVec v_load(const f32* p) {
    return _mm256_loadu_ps(p);
}
static inline void v_store(f32* p, NnVec v) {
    _mm256_storeu_ps(p, v);
}
static inline NnVec v_set1(f32 x) {
    return _mm256_set1_ps(x);
}
static inline NnVec v_zero(void) {
    return _mm256_setzero_ps();
}
static inline NnVec v_add(NnVec a, NnVec b) {
    return _mm256_add_ps(a, b);
}
static inline NnVec v_mul(NnVec a, NnVec b) {
    return _mm256_mul_ps(a, b);
}
static inline NnVec v_max(NnVec a, NnVec b) {
    return _mm256_max_ps(a, b);
}
static inline NnVec v_min(NnVec a, NnVec b) {
    return _mm256_min_ps(a, b);
}
static inline NnVec v_cmple(NnVec a, NnVec b) {
    return _mm256_cmp_ps(a, b, _CMP_LE_OQ);
}
static inline NnVec v_select(NnVec mask, NnVec yes, NnVec no) {
    return _mm256_blendv_ps(no, yes, mask);
}
#if defined(__FMA__)
// acc + a * b, fused where the level has it.
static inline NnVec v_madd(NnVec a, NnVec b, NnVec acc) {
    return _mm256_fmadd_ps(a, b, acc);
}
#else
static inline NnVec v_madd(NnVec a, NnVec b, NnVec acc) {
    return _mm256_add_ps(acc, _mm256_mul_ps(a, b));
}
#endif
static inline f32 v_sum_pairs(NnVec v) {
    // Eight partial sums folded to four, then (s0 + s1) + (s2 + s3).
    __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    f32 s[4];
    _mm_storeu_ps(s, q);
    return (s[0] + s[1]) + (s[2] + s[3]);
}
#else
#define NN_W 4u
typedef __m128 NnVec;
static inline NnVec v_load(const f32* p) {
    return _mm_loadu_ps(p);
}
static inline void v_store(f32* p, NnVec v) {
    _mm_storeu_ps(p, v);
}
static inline NnVec v_set1(f32 x) {
    return _mm_set1_ps(x);
}
static inline NnVec v_zero(void) {
    return _mm_setzero_ps();
}
static inline NnVec v_add(NnVec a, NnVec b) {
    return _mm_add_ps(a, b);
}
static inline NnVec v_mul(NnVec a, NnVec b) {
    return _mm_mul_ps(a, b);
}
static inline NnVec v_max(NnVec a, NnVec b) {
    return _mm_max_ps(a, b);
}
static inline NnVec v_min(NnVec a, NnVec b) {
    return _mm_min_ps(a, b);
}
static inline NnVec v_cmple(NnVec a, NnVec b) {
    return _mm_cmple_ps(a, b);
}
static inline NnVec v_select(NnVec mask, NnVec yes, NnVec no) {
    return _mm_blendv_ps(no, yes, mask);
}
static inline NnVec v_madd(NnVec a, NnVec b, NnVec acc) {
    return _mm_add_ps(acc, _mm_mul_ps(a, b));
}
static inline f32 v_sum_pairs(NnVec v) {
    f32 s[4];
    _mm_storeu_ps(s, v);
    return (s[0] + s[1]) + (s[2] + s[3]);
}
#endif

// The scalar tails add exactly as the vectors do, so an output's value never depends on whether a
// part's slice put it in a vector or in a tail.
static inline f32 s_madd(f32 a, f32 b, f32 acc) {
#if defined(__FMA__)
    return __builtin_fmaf(a, b, acc);
#else
    return acc + a * b;
#endif
}

// max(v, lo) is v when v > lo, else lo; min(m, hi) is m when m < hi, else hi (the max and min
// instructions' own rule, so a NaN becomes lo).
static inline NnVec v_clamp(NnVec v, NnVec lo, NnVec hi) {
    return v_min(v_max(v, lo), hi);
}
static inline f32 s_clamp(f32 v, f32 lo, f32 hi) {
    f32 m = v > lo ? v : lo;
    return m < hi ? m : hi;
}

// ---- Shared helpers ----

static inline __m128 nn_exp4(__m128 x) {
    const __m128 log2e = _mm_castsi128_ps(_mm_set1_epi32(0x3FB8AA3B));
    const __m128 neg_ln2 = _mm_castsi128_ps(_mm_set1_epi32((i32)0xBF317218u));
    // The integer part comes from x clamped into the range the result is computed for, so no
    // conversion sees a value past 32 bits; outside it the tests below decide the result.
    __m128 xc = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-105.0f)), _mm_set1_ps(101.0f));
    __m128 n = _mm_round_ps(_mm_mul_ps(xc, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m128 r = _mm_add_ps(_mm_mul_ps(n, neg_ln2), x);
    __m128 p = _mm_castsi128_ps(_mm_set1_epi32(0x39502BDA));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_castsi128_ps(_mm_set1_epi32(0x3AB696C9)));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_castsi128_ps(_mm_set1_epi32(0x3C0888A6)));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_castsi128_ps(_mm_set1_epi32(0x3D2AAA7A)));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_castsi128_ps(_mm_set1_epi32(0x3E2AAAAB)));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
    p = _mm_add_ps(_mm_add_ps(_mm_mul_ps(p, _mm_mul_ps(r, r)), r), _mm_set1_ps(1.0f));
    // 2^n as 2^h * 2^(n - h): neither factor leaves the exponent field.
    __m128i ni = _mm_cvtps_epi32(n);
    __m128i h = _mm_srai_epi32(ni, 1);
    __m128i bias = _mm_set1_epi32(127);
    __m128 p1 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(h, bias), 23));
    __m128 p2 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_sub_epi32(ni, h), bias), 23));
    __m128 result = _mm_mul_ps(_mm_mul_ps(p, p1), p2);
    result = _mm_blendv_ps(result, _mm_set1_ps(__builtin_inff()), _mm_cmpgt_ps(x, _mm_set1_ps(100.0f)));
    return _mm_blendv_ps(result, _mm_setzero_ps(), _mm_cmplt_ps(x, _mm_set1_ps(-104.0f)));
}

// Four halves to floats, exactly as nn_half_to_float: a subnormal half is m * 2^-24, which a float
// holds exactly.
static inline __m128 nn_f16x4(const u16* p) {
    __m128i h = _mm_cvtepu16_epi32(_mm_loadl_epi64((const __m128i*)p));
    __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
    __m128i e = _mm_and_si128(h, _mm_set1_epi32(0x7C00));
    __m128i m = _mm_and_si128(h, _mm_set1_epi32(0x3FF));
    __m128i normal =
        _mm_add_epi32(_mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7FFF)), 13), _mm_set1_epi32(0x38000000));
    __m128i special = _mm_or_si128(_mm_set1_epi32(0x7F800000), _mm_slli_epi32(m, 13));
    __m128i small = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(m), _mm_set1_ps(1.0f / 16777216.0f)));
    __m128i v = _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(normal), _mm_castsi128_ps(special),
                                               _mm_castsi128_ps(_mm_cmpeq_epi32(e, _mm_set1_epi32(0x7C00)))));
    v = _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(v), _mm_castsi128_ps(small),
                                       _mm_castsi128_ps(_mm_cmpeq_epi32(e, _mm_setzero_si128()))));
    return _mm_castsi128_ps(_mm_or_si128(v, sign));
}

static inline NnVec v_load_f16(const u16* p) {
#if defined(__AVX__)
    return _mm256_set_m128(nn_f16x4(p + 4), nn_f16x4(p));
#else
    return nn_f16x4(p);
#endif
}

struct NnClamp {
    f32 lo;
    f32 hi;
    u32 on;  // attr[8]
};

static inline NnClamp nn_clamp_of(const NnOp* op) {
    NnClamp c;
    c.on = op->attr[8] != 0;
    c.lo = c.on ? std::bit_cast<f32>(op->attr[9]) : -FLT_MAX;
    c.hi = c.on ? std::bit_cast<f32>(op->attr[10]) : FLT_MAX;
    return c;
}

static inline u32 nn_clamp_is_open(NnClamp c) {
    return c.lo == -FLT_MAX && c.hi == FLT_MAX;
}

static inline void nn_apply_clamp(const NnOp* op, f32* data, u64 begin, u64 end) {
    NnClamp c = nn_clamp_of(op);
    if (!c.on) return;
    NnVec lo = v_set1(c.lo), hi = v_set1(c.hi);
    u64 i = begin;
    for (; i + NN_W <= end; i += NN_W) v_store(data + i, v_clamp(v_load(data + i), lo, hi));
    for (; i < end; i++) data[i] = s_clamp(data[i], c.lo, c.hi);
}


// [begin, end) of this call's share of n work items.
struct NnRange {
    u64 begin;
    u64 end;
};
static inline NnRange nn_part_range(const NnKernelArgs* args, u64 n) {
    u64 r = nn_args_range(args, (u32)n);
    return NnRange{(u32)r, r >> 32};
}
