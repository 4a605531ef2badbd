// The network's construction, forward pass and training step. Every sum starts
// from its stated first term and adds its terms in ascending order, and every
// product keeps its stated grouping, so each result is the same double on
// every build (the build turns off fused multiply-add). Neurons of one layer
// are computed side by side in vector lanes, never the terms of one sum.
#include "core.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

typedef NeuralNetwork::Lanes Lanes;
const int LANES = NeuralNetwork::LANES;

static constexpr int groupsOf(int neurons) { return (neurons + LANES - 1) / LANES; }

NeuralNetwork::NeuralNetwork(LayerStructure_t* layers, int count) : numLayers(count) {
    for (int i = 0; i < count; i++) sizes.push_back(layers[i].size);
    for (int i = 0; i + 1 < count; i++) {
        const int in = sizes[i], out = sizes[i + 1], s = stride(i + 1);
        double scale = std::sqrt(2.0 / in);
        std::vector<double> layerW(static_cast<size_t>(in) * s, 0.0);
        // Drawn row by row (one later neuron, then each earlier one), the
        // order every run has always drawn them in.
        for (int j = 0; j < out; j++)
            for (int k = 0; k < in; k++) {
                double r = std::rand();
                layerW[static_cast<size_t>(k) * s + j] = ((r / 2147483647.0) * 2.0 - 1.0) * scale;
            }
        weights.push_back(layerW);
        biases.push_back(std::vector<double>(s, 0.0));

        std::vector<double> rows;
        if (i >= 1) {
            const int rowStride = stride(i);
            rows.assign(static_cast<size_t>(out) * rowStride, 0.0);
            for (int j = 0; j < out; j++)
                for (int k = 0; k < in; k++)
                    rows[static_cast<size_t>(j) * rowStride + k] = layerW[static_cast<size_t>(k) * s + j];
        }
        rowWeights.push_back(rows);
    }
    int widest = 0;
    for (int l = 0; l < count; l++) {
        outputs.push_back(std::vector<double>(l >= 1 ? stride(l) : 0, 0.0));
        errors.push_back(std::vector<double>(l >= 1 || count == 1 ? stride(l) : 0, 0.0));
        scaled.push_back(std::vector<double>(l + 1 < count ? stride(l + 1) : 0, 0.0));
        if (sizes[l] > widest) widest = sizes[l];
    }
    sums.resize(groupsOf(widest));
}

// ---- one pair of layers ----
// Each kernel works on the pair from a layer of `in` neurons into one of `out`.
// Instantiated with the sizes of the system's network (IN, OUT) they are known
// when compiled, so the loops unroll and the sums stay in registers; with
// IN = OUT = 0 the sizes are read at run time and `scratch` holds the sums.
// The bits are the same either way.

static Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// y[j] = sigmoid(b[j] + w(0, j) * x[0] + w(1, j) * x[1] + ...), y padded.
template <int IN, int OUT>
static void feedPair(int inRun, int outRun, const double* __restrict w, const double* __restrict b,
                     const double* __restrict x, Lanes* __restrict scratch, double* __restrict y) {
    const int in = IN ? IN : inRun, out = OUT ? OUT : outRun, g = groupsOf(out);
    Lanes local[OUT ? groupsOf(OUT) : 1];
    Lanes* sum = OUT ? local : scratch;
    for (int q = 0; q < g; q++) sum[q] = load(b + q * LANES);  // the bias is each sum's first term
    for (int k = 0; k < in; k++) {
        const double c = x[k];
        const double* column = w + static_cast<size_t>(k) * g * LANES;
        for (int q = 0; q < g; q++) sum[q] += load(column + q * LANES) * c;
    }
    for (int q = 0; q < g; q++) store(y + q * LANES, sum[q]);
    for (int j = 0; j < out; j++) y[j] = 1.0 / (1.0 + std::exp(-y[j]));
}

// The error terms of the earlier layer, padded, from those of the later one,
// through the weights as they were before this step, read row by row; `act`
// holds the earlier layer's activations, padded.
template <int IN, int OUT>
static void backPair(int inRun, int outRun, const double* __restrict rows, const double* __restrict later,
                     const double* __restrict act, Lanes* __restrict scratch, double* __restrict errs) {
    const int in = IN ? IN : inRun, out = OUT ? OUT : outRun, g = groupsOf(in);
    Lanes local[IN ? groupsOf(IN) : 1];
    Lanes* e = IN ? local : scratch;
    for (int q = 0; q < g; q++) e[q] = Lanes{};  // each sum starts at 0.0
    for (int j = 0; j < out; j++) {
        const double* row = rows + static_cast<size_t>(j) * g * LANES;  // the weights into neuron j
        for (int q = 0; q < g; q++) e[q] += load(row + q * LANES) * later[j];
    }
    for (int q = 0; q < g; q++) {
        Lanes o = load(act + q * LANES);
        store(errs + q * LANES, (e[q] * o) * (1.0 - o));  // grouped so; e * (o * (1 - o)) differs in the last bit
    }
}

// Moves every weight and bias of the pair once, in both copies: `scaled`
// holds the later layer's error terms times the rate, padded with zeros, and
// `a` the earlier layer's activations (padded when there is a row copy).
template <int IN, int OUT>
static void updatePair(int inRun, int outRun, double* __restrict w, double* __restrict b,
                       double* __restrict rows, const double* __restrict scaled, const double* __restrict a) {
    const int in = IN ? IN : inRun, out = OUT ? OUT : outRun, g = groupsOf(out);
    for (int k = 0; k < in; k++) {
        const double ak = a[k];
        double* column = w + static_cast<size_t>(k) * g * LANES;
        for (int q = 0; q < g; q++)  // (error term * lr) * activation
            store(column + q * LANES, load(column + q * LANES) + load(scaled + q * LANES) * ak);
    }
    for (int q = 0; q < g; q++) store(b + q * LANES, load(b + q * LANES) + load(scaled + q * LANES));
    if (rows == nullptr) return;
    const int gi = groupsOf(in);
    for (int j = 0; j < out; j++) {
        const double sj = scaled[j];
        double* row = rows + static_cast<size_t>(j) * gi * LANES;
        for (int q = 0; q < gi; q++) store(row + q * LANES, load(row + q * LANES) + load(a + q * LANES) * sj);
    }
}

// The pairs of the system's network, 16 into 16 and 16 into 13 neurons, get
// their own instantiations; any other pair takes KERNEL<0, 0>.
#define ONDREL_PAIR(KERNEL, in, out, ...)                               \
    ((in) == 16 && (out) == 16   ? KERNEL<16, 16>(in, out, __VA_ARGS__) \
     : (in) == 16 && (out) == 13 ? KERNEL<16, 13>(in, out, __VA_ARGS__) \
                                 : KERNEL<0, 0>(in, out, __VA_ARGS__))

// ---- the network ----

// Fills outputs[0] with the input and outputs[l] with the activations of
// layer l.
void NeuralNetwork::forward(const double* input, int length) {
    outputs[0].assign(input, input + length);
    for (int i = 0; i + 1 < numLayers; i++) {
        // An input shorter than the layer sums only its own values; a longer
        // one would read past the weights, and its extra values take no part.
        int in = i == 0 && length < sizes[0] ? length : sizes[i];
        ONDREL_PAIR(feedPair, in, sizes[i + 1], weights[i].data(), biases[i].data(), outputs[i].data(),
                    sums.data(), outputs[i + 1].data());
    }
}

std::vector<double> NeuralNetwork::feedForward(const std::vector<double>& input) {
    forward(input.data(), static_cast<int>(input.size()));
    const std::vector<double>& last = outputs[numLayers - 1];
    return std::vector<double>(last.begin(), last.begin() + sizes[numLayers - 1]);
}

double NeuralNetwork::train(const std::vector<double>& input, const std::vector<double>& target,
                            double lr) {
    return train(input.data(), target.data(), lr);
}

double NeuralNetwork::train(const double* input, const double* target, double lr) {
    const int L = numLayers;

    // forward
    forward(input, sizes[0]);
    const double* pred = outputs[L - 1].data();

    // output error terms
    double totalErr = 0.0;
    double* outErrors = errors[L - 1].data();
    for (int i = 0, n = sizes[L - 1]; i < n; i++) {
        double o = pred[i];
        double e = target[i] - o;
        outErrors[i] = (e * o) * (1.0 - o);  // grouped so; e * (o * (1 - o)) differs in the last bit
        totalErr = totalErr + e * e;
    }

    // hidden error terms, last hidden layer first
    for (int l = L - 2; l >= 1; l--)
        ONDREL_PAIR(backPair, sizes[l], sizes[l + 1], rowWeights[l].data(), errors[l + 1].data(),
                    outputs[l].data(), sums.data(), errors[l].data());

    // move every weight and bias once
    for (int l = 0; l + 1 < L; l++) {
        double* s = scaled[l].data();
        const double* later = errors[l + 1].data();
        for (int q = 0, n = stride(l + 1); q < n; q += LANES)  // the padding stays zero
            store(s + q, load(later + q) * lr);
        double* rows = l >= 1 ? rowWeights[l].data() : nullptr;
        ONDREL_PAIR(updatePair, sizes[l], sizes[l + 1], weights[l].data(), biases[l].data(), rows, s,
                    outputs[l].data());
    }
    return totalErr;
}
