// The forward pass and the training step on the network's arrays, written once
// and built twice: for the processor the program is built for (portable.cpp)
// and for AVX2 and FMA (avx2.cpp), with the logistic function each build
// takes. Every sum starts from its stated first term and adds its terms in
// ascending order, and every product keeps its stated grouping, so each
// result is the same double in both builds (no fused multiply-add is formed).
// Neurons of one layer are computed side by side in LANES lanes, never the
// terms of one sum.
//
// Everything here has internal linkage, so no copy can be merged with one
// built for another processor; nothing here uses the standard library but
// assert.
#pragma once

#include <assert.h>

#include "view.h"

namespace {

typedef double Lanes __attribute__((vector_size(LANES * sizeof(double))));

constexpr int groupsOf(int neurons) { return (neurons + LANES - 1) / LANES; }

inline Lanes load(const double* p) {
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }

// ---- the update ----
// The rule by which a step moves the network, for every kernel below and both
// copies of a matrix: a weight moves by (its later neuron's error term times
// the rate) times the activation its earlier neuron had in that step, a bias
// by the error term times the rate. The assembly step (system_step.cpp)
// writes it once too, in MOVED_WEIGHT and MOVED_BIAS, and the straightforward
// reference in the tests has its own.
template <class S, class A>
inline Lanes movedWeight(Lanes weight, S scaled, A seen) {
    return weight + scaled * seen;
}
inline Lanes movedBias(Lanes bias, Lanes scaled) { return bias + scaled; }

// ---- one pair of layers ----
// Each kernel works on the pair from a layer of `in` neurons into one of `out`.
// Instantiated with the sizes of the system's network (IN, OUT) they are known
// when compiled, so the loops unroll and the sums stay in registers; with
// IN = OUT = 0 the sizes are read at run time and `scratch` holds the sums.
// The bits are the same either way.
//
// With PENDING the weights they read first take the last step's update, which
// is still pending: w + (error term * lr) * activation, from `pendScaled` (the
// last step's error terms times the rate, as updatePair takes them) and
// `pendActs` (the activations it saw). So the update costs no pass of its own
// over the weights, and every weight gets exactly the value updatePair would
// give it.

// y[j] = sigmoid(b[j] + w(0, j) * x[0] + w(1, j) * x[1] + ...), y padded.
template <class Sigmoid, int IN, int OUT, bool PENDING>
inline void feedPair(int inRun, int outRun, double* __restrict w, double* __restrict b, const double* __restrict x,
                     double* __restrict scratch, double* __restrict y, const double* __restrict pendScaled,
                     const double* __restrict pendActs) {
    const int in = IN ? IN : inRun, out = OUT ? OUT : outRun, g = groupsOf(out);
    Lanes local[OUT ? groupsOf(OUT) : 1];
    for (int q = 0; q < g; q++) {  // the bias is each sum's first term
        Lanes bias = load(b + q * LANES);
        if (PENDING) {
            bias = movedBias(bias, load(pendScaled + q * LANES));
            store(b + q * LANES, bias);
        }
        if (OUT) local[q] = bias; else store(scratch + q * LANES, bias);
    }
    for (int k = 0; k < in; k++) {
        const double c = x[k];
        double* column = w + static_cast<long>(k) * g * LANES;
        for (int q = 0; q < g; q++) {
            Lanes weight = load(column + q * LANES);
            if (PENDING) {
                weight = movedWeight(weight, load(pendScaled + q * LANES), pendActs[k]);
                store(column + q * LANES, weight);
            }
            if (OUT) local[q] += weight * c;
            else store(scratch + q * LANES, load(scratch + q * LANES) + weight * c);
        }
    }
    for (int q = 0; q < g; q++) store(y + q * LANES, OUT ? local[q] : load(scratch + q * LANES));
    Sigmoid::template apply<OUT>(y, out);
}

// The error terms of the earlier layer, padded, from those of the later one,
// through the weights as they were before this step, read row by row; `act`
// holds the earlier layer's activations, padded.
template <int IN, int OUT, bool PENDING>
inline void backPair(int inRun, int outRun, double* __restrict rows, const double* __restrict later,
                     const double* __restrict act, double* __restrict scratch, double* __restrict errs,
                     const double* __restrict pendScaled, const double* __restrict pendActs) {
    const int in = IN ? IN : inRun, out = OUT ? OUT : outRun, g = groupsOf(in);
    Lanes local[IN ? groupsOf(IN) : 1];
    for (int q = 0; q < g; q++) {  // each sum starts at 0.0
        if (IN) local[q] = Lanes{}; else store(scratch + q * LANES, Lanes{});
    }
    for (int j = 0; j < out; j++) {
        double* row = rows + static_cast<long>(j) * g * LANES;  // the weights into neuron j
        for (int q = 0; q < g; q++) {
            Lanes weight = load(row + q * LANES);
            if (PENDING) {
                weight = movedWeight(weight, pendScaled[j], load(pendActs + q * LANES));
                store(row + q * LANES, weight);
            }
            if (IN) local[q] += weight * later[j];
            else store(scratch + q * LANES, load(scratch + q * LANES) + weight * later[j]);
        }
    }
    for (int q = 0; q < g; q++) {
        Lanes e = IN ? local[q] : load(scratch + q * LANES), o = load(act + q * LANES);
        store(errs + q * LANES, (e * o) * (1.0 - o));  // grouped so; e * (o * (1 - o)) differs in the last bit
    }
}

// Moves every weight and bias of the pair once, in both copies: `scaled`
// holds the later layer's error terms times the rate, padded with zeros, and
// `a` the earlier layer's activations (padded when there is a row copy).
template <int IN, int OUT>
inline void updatePair(int inRun, int outRun, double* __restrict w, double* __restrict b,
                       double* __restrict rows, const double* __restrict scaled, const double* __restrict a) {
    const int in = IN ? IN : inRun, out = OUT ? OUT : outRun, g = groupsOf(out);
    for (int k = 0; k < in; k++) {
        const double ak = a[k];
        double* column = w + static_cast<long>(k) * g * LANES;
        for (int q = 0; q < g; q++)
            store(column + q * LANES, movedWeight(load(column + q * LANES), load(scaled + q * LANES), ak));
    }
    for (int q = 0; q < g; q++) store(b + q * LANES, movedBias(load(b + q * LANES), load(scaled + q * LANES)));
    if (rows == nullptr) return;
    const int gi = groupsOf(in);
    for (int j = 0; j < out; j++) {
        const double sj = scaled[j];
        double* row = rows + static_cast<long>(j) * gi * LANES;
        for (int q = 0; q < gi; q++) store(row + q * LANES, movedWeight(load(row + q * LANES), sj, load(a + q * LANES)));
    }
}

// ---- the network ----

template <int N>
struct Known {
    static constexpr int value = N;
};

// Calls kernel(Known<IN>(), Known<OUT>()) for the pair from `in` into `out`
// neurons: the pairs of the system's network (16 into 16 and 16 into 13
// neurons) with those sizes, known when compiled; any other pair with 0 and
// 0, its sizes read at run time. The one place a kernel's sizes are chosen.
template <class Kernel>
inline void forPair(int in, int out, Kernel&& kernel) {
    if (in == SYSTEM_IN && out == SYSTEM_HIDDEN) kernel(Known<SYSTEM_IN>(), Known<SYSTEM_HIDDEN>());
    else if (in == SYSTEM_HIDDEN && out == SYSTEM_OUT) kernel(Known<SYSTEM_HIDDEN>(), Known<SYSTEM_OUT>());
    else kernel(Known<0>(), Known<0>());
}

template <class Sigmoid, bool PENDING>
inline void feedLayers(const NetworkView& v, int length) {
    for (int i = 0; i + 1 < v.numLayers; i++) {
        // An input shorter than the layer sums only its own values; a longer
        // one would read past the weights, and its extra values take no part.
        const int in = i == 0 && length < v.sizes[0] ? length : v.sizes[i], out = v.sizes[i + 1];
        double *w = v.weights[i], *b = v.biases[i], *y = v.outputs[i + 1];
        const double *x = v.outputs[i], *pendScaled = v.pendingScaled[i], *pendActs = v.pendingActivations[i];
        forPair(in, out, [&](auto IN, auto OUT) {
            feedPair<Sigmoid, decltype(IN)::value, decltype(OUT)::value, PENDING>(in, out, w, b, x, v.sums, y,
                                                                                 pendScaled, pendActs);
        });
    }
}

// Fills outputs[l] with the activations of layer l, from the `length` input
// values in outputs[0]. The weights hold no pending update.
template <class Sigmoid>
inline void forwardPass(const NetworkView& v, int length) {
    assert(!*v.pendingUpdate && "a forward pass on weights with an update pending: settle them first");
    feedLayers<Sigmoid, false>(v, length);
}

// The error terms of layer l from those of layer l + 1.
template <bool PENDING>
inline void backLayer(const NetworkView& v, int l) {
    const int in = v.sizes[l], out = v.sizes[l + 1];
    double* rows = v.rowWeights[l];
    const double *later = v.errors[l + 1], *act = v.outputs[l], *pendScaled = v.pendingScaled[l], *pendActs = v.pendingActivations[l];
    forPair(in, out, [&](auto IN, auto OUT) {
        backPair<decltype(IN)::value, decltype(OUT)::value, PENDING>(in, out, rows, later, act, v.sums, v.errors[l],
                                                                     pendScaled, pendActs);
    });
}

// One step of gradient descent on `input` (copied to outputs[0]) and `target`;
// returns the squared error measured before the update. With `pending` the
// last step's update is applied first, as the weights are read; this step's
// own update is left pending in turn, in pendingScaled and
// pendingActivations, for the next step or for settleStep().
template <class Sigmoid>
inline double trainStep(const NetworkView& v, const double* input, const double* target, double lr, bool pending) {
    const int L = v.numLayers;
    for (int k = 0; k < v.sizes[0]; k++) v.outputs[0][k] = input[k];

    // forward
    if (pending) feedLayers<Sigmoid, true>(v, v.sizes[0]);
    else feedLayers<Sigmoid, false>(v, v.sizes[0]);
    const double* pred = v.outputs[L - 1];

    // output error terms
    double totalErr = 0.0;
    double* outErrors = v.errors[L - 1];
    for (int i = 0, n = v.sizes[L - 1]; i < n; i++) {
        double o = pred[i];
        double e = target[i] - o;
        outErrors[i] = (e * o) * (1.0 - o);  // grouped so; e * (o * (1 - o)) differs in the last bit
        totalErr = totalErr + e * e;
    }

    // hidden error terms, last hidden layer first, through the weights as the
    // last step left them
    for (int l = L - 2; l >= 1; l--) {
        if (pending) backLayer<true>(v, l);
        else backLayer<false>(v, l);
    }

    // this step's update, left pending until the weights are next read
    for (int l = 0; l + 1 < L; l++) {
        double* s = v.pendingScaled[l];
        const double* later = v.errors[l + 1];
        for (int q = 0, n = groupsOf(v.sizes[l + 1]) * LANES; q < n; q += LANES)  // the padding stays zero
            store(s + q, load(later + q) * lr);
        const double* act = v.outputs[l];  // unpadded for the input layer
        double* pendActs = v.pendingActivations[l];
        for (int k = 0; k < v.sizes[l]; k++) pendActs[k] = act[k];
    }
    return totalErr;
}

// trainStep at each of the text's positions in turn, the window and its
// target built in view.window.
template <class Sigmoid>
inline double trainWindowsBy(const NetworkView& v, const TokenWindows& w, bool pending, double total) {
    double* input = v.window;
    double* target = v.window + v.sizes[0];
    const int outputs = v.sizes[v.numLayers - 1];
    for (int j = 0; j < outputs; j++) target[j] = 0.0;
    for (size_t i = w.from; i < w.to; i++) {
        const size_t context = static_cast<size_t>(w.context), start = i < context ? 0 : i - context;
        double* slot = input;
        for (size_t t = start; t < i; t++)
            for (int d = 0; d < w.width; d++) *slot++ = w.rows[static_cast<size_t>(w.ids[t]) * w.width + d];
        for (; slot < input + v.sizes[0]; slot++) *slot = 0.0;
        target[w.ids[i]] = 1.0;
        total = trainStep<Sigmoid>(v, input, target, w.lr, pending) + total;
        target[w.ids[i]] = 0.0;
        pending = v.numLayers > 1;
    }
    return total;
}

// Applies the update that the last step left pending; the weights then hold
// exactly what an update applied at the end of that step would have left.
inline void settleStep(const NetworkView& v) {
    for (int l = 0; l + 1 < v.numLayers; l++) {
        const int in = v.sizes[l], out = v.sizes[l + 1];
        double *w = v.weights[l], *b = v.biases[l], *rows = l >= 1 ? v.rowWeights[l] : nullptr;
        const double *pendScaled = v.pendingScaled[l], *pendActs = v.pendingActivations[l];
        forPair(in, out, [&](auto IN, auto OUT) {
            updatePair<decltype(IN)::value, decltype(OUT)::value>(in, out, w, b, rows, pendScaled, pendActs);
        });
    }
}

}  // namespace
