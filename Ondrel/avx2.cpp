// Built for AVX2 and FMA, whatever the rest of the program is built for; only
// reached once kernels.cpp has chosen these kernels.
#include "avx2.h"

#if defined(__x86_64__)

#include "exp_lanes.h"
#include "step.h"
#if defined(ONDREL_ASM)
#include "system_step.h"
#endif

static_assert(LANES == 4, "one __m256d holds one lane group");

namespace {

// -sum is an exact change of sign; the sum, the division and the exponential
// are each rounded once, as in the one-neuron form.
__m256d sigmoidLanes(__m256d sum) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d e = expLanes(_mm256_xor_pd(sum, _mm256_set1_pd(-0.0)));
    return _mm256_div_pd(one, _mm256_add_pd(one, e));
}

// The logistic function of a layer of N neurons, N known when compiled, its
// lane groups side by side; the padding lanes keep their values. Called twice
// a step, it goes without the stack protector's canary: its only arrays are
// indexed by loop counters below a bound fixed when compiled.
template <int N>
__attribute__((no_stack_protector)) void sigmoidLayer(double* v) {
    constexpr int groups = (N + LANES - 1) / LANES, used = N - LANES * (groups - 1);
    constexpr int padding = (0xf << used) & 0xf;  // lanes past the last neuron
    const __m256d one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0);
    __m256d sums[groups], x[groups];
    __m256i outside[groups], any = _mm256_setzero_si256();
    for (int q = 0; q < groups; q++) {
        sums[q] = _mm256_loadu_pd(v + LANES * q);
        // 1.0 in the padding lanes: a value the four-lane path takes itself
        __m256d s = q == groups - 1 ? _mm256_blend_pd(sums[q], one, padding) : sums[q];
        x[q] = _mm256_xor_pd(s, sign);
        outside[q] = expOutside(x[q]);
        any = _mm256_or_si256(any, outside[q]);
    }
    const bool inside = _mm256_testz_si256(any, any);
    for (int q = 0; q < groups; q++) {
        __m256d e = inside ? expInside(x[q]) : expWithOutside(x[q], outside[q]);
        __m256d y = _mm256_div_pd(one, _mm256_add_pd(one, e));
        if (q == groups - 1) y = _mm256_blend_pd(y, sums[q], padding);
        _mm256_storeu_pd(v + LANES * q, y);
    }
}

struct LaneSigmoid {
    template <int N>
    static void apply(double* v, int n) {
        if (N == SYSTEM_HIDDEN) sigmoidLayer<SYSTEM_HIDDEN>(v);
        else if (N == SYSTEM_OUT) sigmoidLayer<SYSTEM_OUT>(v);
        else sigmoidAvx2(v, n);
    }
};

void forward(const NetworkView& view, int length) { forwardPass<LaneSigmoid>(view, length); }

double train(const NetworkView& view, const double* input, const double* target, double lr, bool pending) {
    return trainStep<LaneSigmoid>(view, input, target, lr, pending);
}

double trainWindows(const NetworkView& view, const TokenWindows& windows, bool pending, double total) {
    return trainWindowsBy<LaneSigmoid>(view, windows, pending, total);
}

#if defined(ONDREL_ASM)
// The system's network takes its own step once an update is pending, which
// is every step of a training run but the first.
double trainInAssembly(const NetworkView& view, const double* input, const double* target, double lr, bool pending) {
    if (pending && view.system) return trainSystemStep(*view.system, input, target, lr);
    return train(view, input, target, lr, pending);
}

// The same at each of a text's positions: with four rows of four values a
// window, the system's network steps through the text in a loop of its own.
double trainWindowsInAssembly(const NetworkView& view, const TokenWindows& windows, bool pending, double total) {
    if (!view.system || windows.width != EMBED_DIM || windows.context != MAX_CONTEXT)
        return trainWindows(view, windows, pending, total);
    TokenWindows rest = windows;
    if (!pending && rest.from < rest.to) {
        TokenWindows first = rest;
        first.to = ++rest.from;
        total = trainWindowsBy<LaneSigmoid>(view, first, false, total);
    }
    return trainSystemWindows(*view.system, rest, total);
}
#endif

}  // namespace

void sigmoidAvx2(double* v, int n) {
    int j = 0;
    for (; j + LANES <= n; j += LANES) _mm256_storeu_pd(v + j, sigmoidLanes(_mm256_loadu_pd(v + j)));
    if (j == n) return;
    // The last few neurons, with 1.0 in the unused lanes: a value the
    // four-lane path takes itself.
    alignas(32) double rest[LANES] = {1.0, 1.0, 1.0, 1.0};
    for (int i = 0; j + i < n; i++) rest[i] = v[j + i];
    _mm256_store_pd(rest, sigmoidLanes(_mm256_load_pd(rest)));
    for (int i = 0; j + i < n; i++) v[j + i] = rest[i];
}

const StepKernels AVX2_KERNELS = {"AVX2 and FMA, the exponential four lanes at a time, the step in C++", forward,
                                  train, trainWindows, settleStep};

#if defined(ONDREL_ASM)
static const StepKernels ASSEMBLY_KERNELS = {
    "AVX2 and FMA, the exponential four lanes at a time, the system's step in assembly", forward, trainInAssembly,
    trainWindowsInAssembly, settleStep};
const StepKernels* const AVX2_ASSEMBLY_KERNELS = &ASSEMBLY_KERNELS;
#else
const StepKernels* const AVX2_ASSEMBLY_KERNELS = nullptr;
#endif

#else

// Never chosen on another processor.
void sigmoidAvx2(double*, int) {}
const StepKernels AVX2_KERNELS = {"none: not an x86-64 build", nullptr, nullptr, nullptr, nullptr};
const StepKernels* const AVX2_ASSEMBLY_KERNELS = nullptr;

#endif
