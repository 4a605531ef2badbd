// The network's construction, and the forward pass and training step handed
// to the kernels that the process chose (kernels.h).
#include "core.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "kernels.h"

// Needs count of at least 1, since sizes[0] sizes the window buffer. Each pass of the first loop
// builds the matrix between layers i and i + 1; the second loop allocates the per-layer buffers,
// so that later only outputs[0] changes size.
NeuralNetwork::NeuralNetwork(const LayerStructure_t* layers, int count) : numLayers(count) {
    for (int i = 0; i < count; i++) sizes.push_back(layers[i].size);
    for (int i = 0; i + 1 < count; i++) {
        const int in = sizes[i], out = sizes[i + 1], s = stride(i + 1);
        // With 8 inputs the scale is sqrt(0.25) = 0.5: a draw of 0 gives -0.5 and a draw of
        // 2147483647 gives 0.5.
        double scale = std::sqrt(2.0 / in);
        LayerValues layerW(static_cast<size_t>(in) * s, 0.0);
        // Drawn row by row (one later neuron, then each earlier one), the
        // order every run has always drawn them in.
        for (int j = 0; j < out; j++)
            for (int k = 0; k < in; k++) {
                double r = std::rand();
                layerW[static_cast<size_t>(k) * s + j] = ((r / 2147483647.0) * 2.0 - 1.0) * scale;
            }
        stored.weights.push_back(layerW);
        stored.biases.push_back(LayerValues(s, 0.0));

        LayerValues rows;
        // The first matrix gets no row copy, but an empty entry is still pushed so that
        // rowWeights[l] and weights[l] share an index.
        if (i >= 1) {
            const int rowStride = stride(i);
            rows.assign(static_cast<size_t>(out) * rowStride, 0.0);
            // Transposes the values already drawn; calling rand() here would shift every later
            // weight and make the two copies disagree.
            for (int j = 0; j < out; j++)
                for (int k = 0; k < in; k++)
                    rows[static_cast<size_t>(j) * rowStride + k] = layerW[static_cast<size_t>(k) * s + j];
        }
        stored.rowWeights.push_back(rows);
    }
    int widest = 0;
    for (int l = 0; l < count; l++) {
        // outputs[0] starts empty and gets its room from takeInput() or a training call.
        outputs.push_back(LayerValues(l >= 1 ? stride(l) : 0, 0.0));
        errors.push_back(LayerValues(l >= 1 || count == 1 ? stride(l) : 0, 0.0));
        // Both entries of the last layer are empty, as no weights leave it.
        pending.scaled.push_back(LayerValues(l + 1 < count ? stride(l + 1) : 0, 0.0));
        pending.activations.push_back(LayerValues(l + 1 < count ? stride(l) : 0, 0.0));
        if (stride(l) > widest) widest = stride(l);
    }
    sums.assign(static_cast<size_t>(widest), 0.0);
    window.assign(static_cast<size_t>(sizes[0] + sizes[count - 1]), 0.0);
}

// The cached pointers are left out on purpose: arraysOf starts null here, so view() builds them
// for the copy's own arrays before the copied pending update is applied to them.
NeuralNetwork::NeuralNetwork(const NeuralNetwork& other)
    : numLayers(other.numLayers),
      sizes(other.sizes),
      stored(other.stored),
      pending(other.pending),
      outputs(other.outputs),
      errors(other.errors),
      sums(other.sums),
      window(other.window),
      kernels(other.kernels) {
    settledParameters();
}

NeuralNetwork& NeuralNetwork::operator=(const NeuralNetwork& other) {
    // The temporary settles its copy first and is then moved in; its arraysOf is never this
    // object's address, so the next view() rebuilds the pointers.
    if (this != &other) *this = NeuralNetwork(other);
    return *this;
}

const NetworkView& NeuralNetwork::view() {
    // The first test catches a copied or moved network, the second an input buffer that was
    // reallocated.
    if (arraysOf == this && arrays.outputs[0] == outputs[0].data()) return arrays;
    const size_t L = static_cast<size_t>(numLayers);
    // Seven tables of L pointers in one block, table t's entry for layer l at p[t * L + l]: with
    // three layers, outputs[1] is at p[10].
    pointers.resize(7 * L);
    double** p = pointers.data();
    for (size_t l = 0; l < L; l++) {
        p[l] = l + 1 < L ? stored.weights[l].data() : nullptr;
        p[L + l] = l + 1 < L ? stored.biases[l].data() : nullptr;
        p[2 * L + l] = l + 1 < L ? stored.rowWeights[l].data() : nullptr;
        p[3 * L + l] = outputs[l].data();
        p[4 * L + l] = errors[l].data();
        p[5 * L + l] = pending.scaled[l].data();
        p[6 * L + l] = pending.activations[l].data();
    }
    const bool system = isSystemShape(numLayers, sizes.data());
    // Filled only for that shape, because it indexes weights[1] and outputs[2], which a shorter
    // network lacks.
    if (system)
        systemArrays = SystemArrays{stored.weights[0].data(),     stored.biases[0].data(),
                                    outputs[0].data(),            pending.scaled[0].data(),
                                    pending.activations[0].data(), outputs[1].data(),
                                    stored.weights[1].data(),     stored.biases[1].data(),
                                    stored.rowWeights[1].data(),  pending.scaled[1].data(),
                                    pending.activations[1].data(), outputs[2].data()};
    arrays = NetworkView{numLayers, sizes.data(), p,         p + L,     p + 2 * L,   p + 3 * L,
                         p + 4 * L, p + 5 * L,    p + 6 * L, sums.data(), window.data(),
                         &pending.due, system ? &systemArrays : nullptr};
    arraysOf = this;
    return arrays;
}

const NeuralNetwork::Parameters& NeuralNetwork::settledParameters() {
    if (pending.due) {
        kernelsInUse().settle(view());
        // Without this the same update would be applied again at the next read.
        pending.due = false;
    }
    return stored;
}

// outputs[0] becomes a copy of the input.
void NeuralNetwork::takeInput(const double* input, int length) {
    LayerValues& first = outputs[0];
    // An equal length is copied in place, so the buffer stays put and the cached pointers remain
    // valid.
    if (first.size() == static_cast<size_t>(length)) {
        for (int k = 0; k < length; k++) first[k] = input[k];
    } else {
        first.assign(input, input + length);
    }
}

void NeuralNetwork::forward(const double* input, int length) {
    // Settling comes before the pass reads the weights, and takeInput() before view(), since it
    // may move outputs[0].
    settledParameters();
    takeInput(input, length);
    kernelsInUse().forward(view(), length);
}

std::vector<double> NeuralNetwork::feedForward(const std::vector<double>& input) {
    forward(input.data(), static_cast<int>(input.size()));
    const LayerValues& last = outputs[numLayers - 1];
    // Cuts off the padding: a last layer of 5 neurons is stored in 8 values and returned as 5.
    return std::vector<double>(last.begin(), last.begin() + sizes[numLayers - 1]);
}

double NeuralNetwork::train(const std::vector<double>& input, const std::vector<double>& target,
                            double lr) {
    return train(input.data(), target.data(), lr);
}

// The one reader of the weights that does not settle them first: the step
// applies the pending update as it reads them and leaves its own pending.
double NeuralNetwork::train(const double* input, const double* target, double lr) {
    // The step copies the input to outputs[0], which needs the room.
    if (outputs[0].size() != static_cast<size_t>(sizes[0])) outputs[0].resize(sizes[0]);
    // Saved before the flag is overwritten: the kernel must know whether an older update waits,
    // while the flag already stands for the one this step leaves. A single layer has no weights,
    // so nothing becomes pending.
    const bool applyPending = pending.due;
    pending.due = numLayers > 1;
    return kernelsInUse().train(view(), input, target, lr, applyPending);
}

double NeuralNetwork::trainWindows(const TokenWindows& windows, double total) {
    // An empty range returns the total untouched, before the shape is even checked.
    if (windows.from >= windows.to) return total;
    if (windows.width < 1 || windows.context < 1 || windows.width * windows.context != sizes[0])
        throw std::invalid_argument("a window's size is not the network's input");
    // Every id a step reads picks an output (the table of rows is the caller's).
    const size_t context = static_cast<size_t>(windows.context);
    // The subtraction is unsigned and would wrap near the text's start: with a context of 4, from
    // = 2 starts at 0 and from = 10 at 6. Checking every id before pending.due changes means a
    // throw leaves the network as it was.
    for (size_t i = windows.from < context ? 0 : windows.from - context; i < windows.to; i++)
        if (windows.ids[i] >= sizes[numLayers - 1]) throw std::invalid_argument("an id is not an output of the network");
    if (outputs[0].size() != static_cast<size_t>(sizes[0])) outputs[0].resize(sizes[0]);
    // Describes the state before the first window only; each window after it finds the update of
    // the one before.
    const bool applyPending = pending.due;
    pending.due = numLayers > 1;
    return kernelsInUse().trainWindows(view(), windows, applyPending, total);
}
