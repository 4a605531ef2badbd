// The network: a fully connected stack of sigmoid layers, its construction
// from a layer description, the forward pass and one backpropagation step.
// No console I/O, no checks of the lengths it is given.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "typedef.h"
#include "kernels.h"
#include "view.h"

// Allocates on a cache line's boundary, so that no lane group of a network
// array straddles two lines.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t LINE{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), LINE)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, LINE); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};

// One array of a layer's values, padded to whole lane groups.
using LayerValues = std::vector<double, CacheLineAllocator<double>>;

class NeuralNetwork {
private:
    friend struct NetworkInspector;  // test-only window on the parameters

    int numLayers;           // layers, the input layer included
    std::vector<int> sizes;  // sizes[l]: neurons of layer l

    // The weights and biases. A training step leaves its update pending (see
    // below), so they are read only through settledParameters(), which
    // applies it first; a debug build stops a forward pass that finds an
    // update pending.
    struct Parameters {
        // weights[l] is the matrix from layer l into layer l + 1, column by
        // column: the weight from neuron k of layer l into neuron j of layer
        // l + 1 sits at weights[l][k * stride(l + 1) + j]. Each column is
        // padded with zeros to whole lane groups; the padding takes part in
        // no result.
        std::vector<LayerValues> weights;
        std::vector<LayerValues> biases;  // biases[l][j]: neuron j of layer l + 1, padded alike
        // The same matrices row by row, for the pairs whose error terms are
        // propagated back (l >= 1; rowWeights[0] stays empty): the weight
        // from k into j at rowWeights[l][j * stride(l) + k]. Every update
        // moves both copies by the same amounts.
        std::vector<LayerValues> rowWeights;
    };
    Parameters stored;

    // The update of the last training step, not yet applied: the next step
    // applies it as it reads each weight, so it costs no pass of its own.
    // scaled[l]: the error terms of layer l + 1 times the rate; activations[l]:
    // the activations of layer l in that step; both padded with zeros.
    struct PendingUpdate {
        bool due = false;
        std::vector<LayerValues> scaled;
        std::vector<LayerValues> activations;
    };
    PendingUpdate pending;

    // Activations of the last forward pass; outputs[0] is its input, and
    // outputs[l] for l >= 1 holds the sizes[l] activations of layer l, padded
    // with zeros to stride(l). train() reads them right after its own
    // forward pass.
    std::vector<LayerValues> outputs;

    // Scratch of train(), kept only so that a step allocates nothing; no
    // value carries over from one call to the next. errors[l]: the error
    // terms of layer l, padded (errors[0] is used only by a network of one
    // layer); sums: lane groups for pairs whose sizes are read at run time.
    std::vector<LayerValues> errors;
    LayerValues sums;
    LayerValues window;  // trainWindows(): a window's input, then its target

    // The process's choice (kernels.h), asked for at the network's first
    // use rather than at start-up, which then waits for no check.
    const StepKernels* kernels = nullptr;
    const StepKernels& kernelsInUse() {
        if (kernels == nullptr) kernels = &stepKernels();
        return *kernels;
    }

    // The arrays above as plain pointers for the kernels, made again whenever
    // they may have moved: in a copy of the network (which has arrays of its
    // own) and when the input's length changes.
    std::vector<double*> pointers;
    SystemArrays systemArrays{};
    NetworkView arrays{};
    const NeuralNetwork* arraysOf = nullptr;

    // Layer l's neuron count rounded up to whole lane groups.
    int stride(int l) const { return (sizes[l] + LANES - 1) / LANES * LANES; }

    const NetworkView& view();
    const Parameters& settledParameters();
    void takeInput(const double* input, int length);
    void forward(const double* input, int length);

public:
    // Builds the network of `count` layers described by `layers` (only the
    // sizes are read). Every weight is drawn from rand(), one draw per weight
    // in row order, and scaled into [-sqrt(2 / fan-in), +sqrt(2 / fan-in)];
    // every bias starts at 0.0.
    NeuralNetwork(const LayerStructure_t* layers, int count);

    // A copy holds the same weights and biases, with the source's pending
    // update applied to them; the source keeps its own.
    NeuralNetwork(const NeuralNetwork& other);
    NeuralNetwork& operator=(const NeuralNetwork& other);
    NeuralNetwork(NeuralNetwork&&) = default;
    NeuralNetwork& operator=(NeuralNetwork&&) = default;

    // The activations of the last layer for `input`, which holds at most
    // sizes[0] values. Replaces `outputs` with this pass's activations.
    std::vector<double> feedForward(const std::vector<double>& input);

    // One step of gradient descent on (input, target): a forward pass, the
    // error terms of every layer, then every weight and bias moved once by
    // `lr`. Returns the squared error summed over the outputs, measured before
    // the update. `input` holds sizes[0] values, `target` at least one per
    // output; only that many are read.
    double train(const std::vector<double>& input, const std::vector<double>& target, double lr);

    // The same step on raw arrays, for callers that reuse their buffers.
    double train(const double* input, const double* target, double lr);

    // train() at each of a text's positions in turn (view.h says what
    // `windows` holds), with each step's error added to `total` as
    // total = error + total; returns that sum. Every id of positions
    // windows.from - context to windows.to - 1 must be a row of the table and
    // an output of the network, and context * width its input's size; if
    // not, nothing is trained and std::invalid_argument is thrown.
    double trainWindows(const TokenWindows& windows, double total);
};
