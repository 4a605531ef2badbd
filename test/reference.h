// The straightforward network and next-token trainer: nested vectors, fresh
// vectors in every step and a fresh copy of the context for every position,
// each sum and product in the order the program has always used. The
// program's faster form must give the same bits; these exist only for tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "Ondrel/core.h"
#include "Ondrel/token/token.h"

// Test-only window on the program's network, with the weights given back in
// the reference layout weights[l][j][k]. Reading them first applies any update
// still waiting for the next step.
struct NetworkInspector {
    static std::vector<std::vector<std::vector<double>>> weights(NeuralNetwork& nn);
    static std::vector<std::vector<double>> biases(NeuralNetwork& nn);
    static std::vector<std::vector<double>> outputs(const NeuralNetwork& nn);
    static std::vector<int> sizes(const NeuralNetwork& nn) { return nn.sizes; }
    // Makes `nn` run `kernels` from now on, in place of the process's choice.
    static void useKernels(NeuralNetwork& nn, const StepKernels& kernels) { nn.kernels = &kernels; }
    // nn.trainWindows() without its check that the windows are as wide as the
    // network's input: what its kernels do with windows of another shape.
    static double trainWindowsUnchecked(NeuralNetwork& nn, const TokenWindows& windows, double total) {
        if (nn.outputs[0].size() != static_cast<size_t>(nn.sizes[0])) nn.outputs[0].resize(nn.sizes[0]);
        const bool applyPending = nn.pending.due;
        nn.pending.due = nn.numLayers > 1;
        return nn.kernelsInUse().trainWindows(nn.view(), windows, applyPending, total);
    }
};

class ReferenceNetwork {
public:
    std::vector<int> sizes;
    std::vector<std::vector<std::vector<double>>> weights;  // weights[l][j][k]
    std::vector<std::vector<double>> biases;
    std::vector<std::vector<double>> outputs;

    ReferenceNetwork(const LayerStructure_t* layers, int count);
    std::vector<double> feedForward(const std::vector<double>& input);
    double train(const std::vector<double>& input, const std::vector<double>& target, double lr);
};

// The reference's step at each position of NeuralNetwork::trainWindows (view.h
// says what `windows` holds), its losses added to `total` the same way.
double referenceWindows(ReferenceNetwork& ref, const TokenWindows& windows, double total);

// Network shapes, input layer first, that the fast training is held to the
// reference in: the system's, and others that take the kernels' paths for
// sizes read at run time, alone and beside the system's own pairs.
extern const std::vector<std::vector<int>> SHAPES;

// Next-token training on the reference network; returns every epoch's loss.
std::vector<double> referenceTrainOnSequence(ReferenceNetwork& nn, Tokenizer& tok, Embedder& emb,
                                             const std::string& dataset, int epochs, double lr);

// The networks every run starts with: rand() back at its default state.
NeuralNetwork initialNetwork();
ReferenceNetwork initialReferenceNetwork();

// The loop's prompt, and the untrained model's answer to any chat line.
extern const std::string PROMPT;
extern const std::string UNTRAINED_REPLY;

// The same double, bit for bit (NaNs included, and -0.0 told from 0.0).
bool sameBits(double a, double b);

// Whether this build runs under AddressSanitizer.
bool sanitized();

// How many times longer than an optimised build this one may take for the
// same work (unoptimised or instrumented builds): every deadline of a test is
// multiplied by it, so a slow build never misses one.
double buildSlowness();

// Training steps of the system's network that take about `seconds` in this
// build, measured once (at least 1): for training that only has to last,
// whatever kind of step this build and processor run.
long stepsFor(double seconds);

// `n` divided by buildSlowness(), for work that only has to be long enough
// (a load that outlasts a redraw), where the build's slowness is what scales
// it; training time is sized by stepsFor. At least 1.
long scaledDown(long n);

// Skips the test (GoogleTest's) where what it checks rests on the GNU C
// library: the values of its rand(), or its dynamic linker.
#ifdef __GLIBC__
#define SKIP_WITHOUT_GLIBC(why) static_cast<void>(0)
#else
#define SKIP_WITHOUT_GLIBC(why) GTEST_SKIP() << (why)
#endif
#define SKIP_WITHOUT_GLIBC_RAND() SKIP_WITHOUT_GLIBC("the initial weights rest on the GNU C library's rand()")
