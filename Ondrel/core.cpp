// The network's construction, forward pass and training step. Every sum starts
// from its stated first term and adds its terms in ascending order, and every
// product keeps its stated grouping, so each result is the same double on
// every build (the build turns off fused multiply-add).
#include "core.h"

#include <cmath>
#include <cstdlib>

NeuralNetwork::NeuralNetwork(LayerStructure_t* layers, int count) : numLayers(count) {
    for (int i = 0; i < count; i++) sizes.push_back(layers[i].size);
    for (int i = 0; i + 1 < count; i++) {
        int in = sizes[i], out = sizes[i + 1];
        double scale = std::sqrt(2.0 / in);
        std::vector<double> layerW(static_cast<size_t>(in) * out);
        // Drawn row by row (one later neuron, then each earlier one), which is
        // the order every run has always drawn them in.
        for (int j = 0; j < out; j++)
            for (int k = 0; k < in; k++) {
                double r = std::rand();
                layerW[static_cast<size_t>(k) * out + j] = ((r / 2147483647.0) * 2.0 - 1.0) * scale;
            }
        weights.push_back(layerW);
        biases.push_back(std::vector<double>(out, 0.0));
    }
}

// Fills outputs[0] with the input and outputs[l] with the activations of layer l.
void NeuralNetwork::forward(const double* input, int length) {
    outputs.resize(numLayers);
    outputs[0].assign(input, input + length);
    for (int i = 0; i + 1 < numLayers; i++) {
        const std::vector<double>& curr = outputs[i];
        std::vector<double>& next = outputs[i + 1];
        const double* w = weights[i].data();
        int out = sizes[i + 1];
        next.assign(biases[i].begin(), biases[i].end());  // the bias is each sum's first term
        // An input longer than the layer would read past its weights; its
        // extra values take no part.
        size_t terms = curr.size() < static_cast<size_t>(sizes[i]) ? curr.size() : sizes[i];
        for (size_t k = 0; k < terms; k++) {
            double c = curr[k];
            const double* column = w + k * out;
            for (int j = 0; j < out; j++) next[j] += column[j] * c;
        }
        for (int j = 0; j < out; j++) next[j] = 1.0 / (1.0 + std::exp(-next[j]));
    }
}

std::vector<double> NeuralNetwork::feedForward(const std::vector<double>& input) {
    forward(input.data(), static_cast<int>(input.size()));
    return outputs[numLayers - 1];
}

double NeuralNetwork::train(const std::vector<double>& input, const std::vector<double>& target,
                            double lr) {
    return train(input.data(), target.data(), lr);
}

double NeuralNetwork::train(const double* input, const double* target, double lr) {
    const int L = numLayers;

    // forward
    forward(input, sizes[0]);
    const std::vector<double>& pred = outputs[L - 1];

    // output error terms
    errors.resize(L);
    errors[L - 1].resize(sizes[L - 1]);
    double totalErr = 0.0;
    for (int i = 0; i < sizes[L - 1]; i++) {
        double o = pred[i];
        double e = target[i] - o;
        errors[L - 1][i] = (e * o) * (1.0 - o);  // grouped so; e * (o * (1 - o)) differs in the last bit
        totalErr = totalErr + e * e;
    }

    // hidden error terms, last hidden layer first, from the weights as they
    // were before this step
    for (int l = L - 2; l >= 1; l--) {
        int n = sizes[l], out = sizes[l + 1];
        errors[l].resize(n);
        const double* w = weights[l].data();
        const double* later = errors[l + 1].data();
        for (int j = 0; j < n; j++) {
            const double* row = w + static_cast<size_t>(j) * out;  // weights out of neuron j
            double e = 0.0;
            for (int k = 0; k < out; k++) e += row[k] * later[k];
            double o = outputs[l][j];
            errors[l][j] = (e * o) * (1.0 - o);
        }
    }

    // move every weight and bias once
    for (int l = 0; l + 1 < L; l++) {
        int in = sizes[l], out = sizes[l + 1];
        scaled.resize(out);
        for (int j = 0; j < out; j++) scaled[j] = errors[l + 1][j] * lr;
        double* w = weights[l].data();
        const double* act = outputs[l].data();
        for (int k = 0; k < in; k++) {
            double a = act[k];
            double* column = w + static_cast<size_t>(k) * out;
            for (int j = 0; j < out; j++) column[j] += scaled[j] * a;  // (error term * lr) * activation
        }
        for (int j = 0; j < out; j++) biases[l][j] += scaled[j];
    }
    return totalErr;
}
