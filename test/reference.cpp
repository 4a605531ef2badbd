/*
 * Trains and runs a sigmoid network in plain nested vectors, to give values that the program's
 * network can be compared with bit for bit. The inspector copies the fast network's padded arrays
 * into the same nested layout. The reference's training step makes a forward pass, derives the
 * layer errors from the activations it recorded, and only then changes the weights. Sequence and
 * window training are loops over that step, differing in how they build the input. The helpers at
 * the end build networks from one seed and size the tests' work to the build's speed.
 */
#include "reference.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "Ondrel/bits.h"
#include "sequence.h"

// Weights are stored by source neuron, in runs of `s` values that may be longer than the layer.
// With a stride of 8, the weight from neuron 3 into neuron 2 is read at 3 * 8 + 2 = 26.
std::vector<std::vector<std::vector<double>>> NetworkInspector::weights(NeuralNetwork& nn) {
    const auto& weights = nn.settledParameters().weights;
    std::vector<std::vector<std::vector<double>>> w;
    for (size_t l = 0; l + 1 < nn.sizes.size(); l++) {
        int in = nn.sizes[l], out = nn.sizes[l + 1], s = nn.stride(static_cast<int>(l) + 1);
        w.emplace_back(out, std::vector<double>(in));
        for (int j = 0; j < out; j++)
            for (int k = 0; k < in; k++) w[l][j][k] = weights[l][static_cast<size_t>(k) * s + j];
    }
    return w;
}

// The recorded activations without their padding; empty before the first pass.
std::vector<std::vector<double>> NetworkInspector::outputs(const NeuralNetwork& nn) {
    std::vector<std::vector<double>> o;
    if (nn.outputs[0].empty()) return o;
    // The input is copied at the length it was given, which may be short; later layers are cut to
    // their size.
    o.emplace_back(nn.outputs[0].begin(), nn.outputs[0].end());
    for (size_t l = 1; l < nn.sizes.size(); l++)
        o.emplace_back(nn.outputs[l].begin(), nn.outputs[l].begin() + nn.sizes[l]);
    return o;
}

std::vector<std::vector<double>> NetworkInspector::biases(NeuralNetwork& nn) {
    const auto& biases = nn.settledParameters().biases;
    std::vector<std::vector<double>> b;
    for (size_t l = 0; l + 1 < nn.sizes.size(); l++) {
        b.emplace_back(nn.sizes[l + 1]);
        for (int j = 0; j < nn.sizes[l + 1]; j++) b[l][j] = biases[l][j];
    }
    return b;
}

// Takes one rand() per weight, by layer, then target neuron, then source, and none for biases.
// Another order would give different weights from the same seed. With 2 inputs the scale is 1, so
// a draw of 0 gives -1.
ReferenceNetwork::ReferenceNetwork(const LayerStructure_t* layers, int count) {
    for (int i = 0; i < count; i++) sizes.push_back(layers[i].size);
    for (int i = 0; i + 1 < count; i++) {
        double scale = std::sqrt(2.0 / sizes[i]);
        std::vector<std::vector<double>> layerW;
        for (int j = 0; j < sizes[i + 1]; j++) {
            std::vector<double> nodeW;
            for (int k = 0; k < sizes[i]; k++) {
                double r = std::rand();
                nodeW.push_back(((r / 2147483647.0) * 2.0 - 1.0) * scale);
            }
            layerW.push_back(nodeW);
        }
        weights.push_back(layerW);
        biases.push_back(std::vector<double>(sizes[i + 1], 0.0));
    }
}

// An input shorter than the first layer leaves the remaining weights unread; a longer one would
// index past them.
std::vector<double> ReferenceNetwork::feedForward(const std::vector<double>& input) {
    outputs.clear();
    outputs.push_back(input);
    std::vector<double> curr = input;
    for (size_t i = 0; i + 1 < sizes.size(); i++) {
        std::vector<double> next;
        for (int j = 0; j < sizes[i + 1]; j++) {
            // Starting from the bias and adding in ascending k fixes the rounding; another order
            // could change the last bits.
            double sum = biases[i][j];
            for (size_t k = 0; k < curr.size(); k++) sum += weights[i][j][k] * curr[k];
            next.push_back(1.0 / (1.0 + std::exp(-sum)));
        }
        curr = next;
        outputs.push_back(curr);
    }
    return curr;
}

// Needs a full-length input, since the update reads every first-layer activation. The squared
// error returned is from before the update: for target 1 and output 0.5 it is 0.25, with an output
// error of 0.125.
double ReferenceNetwork::train(const std::vector<double>& input, const std::vector<double>& target,
                               double lr) {
    int L = static_cast<int>(sizes.size());
    std::vector<double> pred = feedForward(input);
    std::vector<std::vector<double>> errors(L);
    errors[L - 1].resize(sizes[L - 1]);
    double totalErr = 0.0;
    for (int i = 0; i < sizes[L - 1]; i++) {
        double o = pred[i];
        double e = target[i] - o;
        errors[L - 1][i] = (e * o) * (1.0 - o);
        totalErr = totalErr + e * e;
    }
    // Runs backwards because each layer's errors need those of the layer after it, and reads
    // weights not yet updated. With two layers it does nothing.
    for (int l = L - 2; l >= 1; l--) {
        errors[l].resize(sizes[l]);
        for (int j = 0; j < sizes[l]; j++) {
            double o = outputs[l][j];
            double e = 0.0;
            for (int k = 0; k < sizes[l + 1]; k++) e += weights[l][k][j] * errors[l + 1][k];
            errors[l][j] = (e * o) * (1.0 - o);
        }
    }
    for (int l = 0; l + 1 < L; l++)
        for (int j = 0; j < sizes[l + 1]; j++) {
            // The error is multiplied by the rate first, then by the activation; regrouping could
            // round differently.
            for (int k = 0; k < sizes[l]; k++)
                weights[l][j][k] = weights[l][j][k] + ((errors[l + 1][j] * lr) * outputs[l][k]);
            biases[l][j] = biases[l][j] + (errors[l + 1][j] * lr);
        }
    return totalErr;
}

std::vector<double> referenceTrainOnSequence(ReferenceNetwork& nn, Tokenizer& tok, Embedder& emb,
                                             const std::string& dataset, int epochs, double lr) {
    std::vector<double> losses;
    std::vector<int> allTokens = tok.textToTokens(dataset);
    if (allTokens.size() < 2) return losses;
    for (int e = 1; e <= epochs; e++) {
        double totalLoss = 0.0;
        // Starts at 1, as the first token has no context to be predicted from.
        for (size_t i = 1; i < allTokens.size(); i++) {
            std::vector<int> context;
            for (size_t j = 0; j < i; j++) context.push_back(allTokens[j]);
            std::vector<double> target(MAX_VOCAB, 0.0);
            target[allTokens[i]] = 1.0;
            std::vector<double> input = buildNetInput(context, emb);
            totalLoss = nn.train(input, target, lr) + totalLoss;
        }
        losses.push_back(totalLoss);
    }
    return losses;
}

// Position i sees at most `context` tokens before it: with a context of 3, position 5 takes tokens
// 2 to 4. Losses go straight into the running total, since summing them apart could round
// differently.
double referenceWindows(ReferenceNetwork& ref, const TokenWindows& windows, double total) {
    const size_t context = static_cast<size_t>(windows.context), width = static_cast<size_t>(windows.width);
    for (size_t i = windows.from; i < windows.to; i++) {
        std::vector<double> input;
        for (size_t t = i < context ? 0 : i - context; t < i; t++)
            for (size_t d = 0; d < width; d++) input.push_back(windows.rows[windows.ids[t] * width + d]);
        // Early positions are filled with zeros at the end; position 0 is all zeros.
        input.resize(context * width, 0.0);
        std::vector<double> target(ref.sizes.back(), 0.0);
        target[windows.ids[i]] = 1.0;
        total = ref.train(input, target, windows.lr) + total;
    }
    return total;
}

// The 60 inputs divide evenly by every context from 1 to 5, so windows of each length fit that
// shape.
const std::vector<std::vector<int>> SHAPES = {
    {16, 16, 13}, {5, 7, 3}, {16, 9, 6, 13}, {1, 5, 1}, {2, 1}, {3, 17, 4}, {13, 16, 16}, {16, 16, 16, 13}, {60, 7, 13},
};

NeuralNetwork initialNetwork() {
    std::srand(1);
    return NeuralNetwork(SYSTEM_LAYERS, SYSTEM_LAYER_COUNT);
}

ReferenceNetwork initialReferenceNetwork() {
    std::srand(1);
    return ReferenceNetwork(SYSTEM_LAYERS, SYSTEM_LAYER_COUNT);
}

bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

const std::string PROMPT = "\nondrel~$ ";
const std::string UNTRAINED_REPLY = [] {
    std::string r = "AI: ";
    for (int i = 0; i < 30; i++) r += "[USER]";
    return r + "\n";
}();

// The __has_feature test is nested because a compiler without it could not parse the call in the
// same condition.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

double buildSlowness() {
#if defined(__OPTIMIZE__)
    if (!sanitized()) return 1.0;
#endif
    return 10.0;
}

// The first call also reseeds rand(), through initialNetwork().
long stepsFor(double seconds) {
    // The typed example's training, doubled until it takes a fifth of a second.
    static const double secondsPerStep = [] {
        Tokenizer tok;
        Embedder emb(MAX_VOCAB, EMBED_DIM);
        NeuralNetwork nn = initialNetwork();
        const std::vector<int> ids = tok.textToTokens("[SYS]я робот[USER]привет[AI]хорошо<EOS>");
        const std::vector<std::uint8_t> bytes(ids.begin(), ids.end());
        for (int epochs = 1000;; epochs *= 2) {
            std::ostringstream out;
            const auto start = std::chrono::steady_clock::now();
            trainOnTokens(nn, emb, bytes, epochs, 0.5, out);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // An epoch counts one step fewer than its tokens.
            if (took >= 0.2) return took / (static_cast<double>(epochs) * static_cast<double>(bytes.size() - 1));
        }
    }();
    return std::max(1L, static_cast<long>(seconds / secondsPerStep));
}

// A slow build turns 5 into 0.5, which truncates to 0 and is raised to 1.
long scaledDown(long n) { return std::max(1L, static_cast<long>(static_cast<double>(n) / buildSlowness())); }
