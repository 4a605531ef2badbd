// The network: a fully connected stack of sigmoid layers, its construction
// from a layer description, the forward pass and one backpropagation step.
// No console I/O, no checks of the lengths it is given.
#pragma once

#include <vector>

#include "typedef.h"

class NeuralNetwork {
    friend struct NetworkInspector;  // test-only window on the parameters

    int numLayers;           // layers, the input layer included
    std::vector<int> sizes;  // sizes[l]: neurons of layer l

    // weights[l] is the matrix from layer l into layer l + 1, stored column by
    // column: the weight from neuron k of layer l into neuron j of layer l + 1
    // sits at weights[l][k * sizes[l + 1] + j]. The forward pass and the update
    // then walk the neurons of layer l + 1 side by side, each neuron's own sum
    // still taken in ascending k.
    std::vector<std::vector<double>> weights;
    std::vector<std::vector<double>> biases;  // biases[l][j]: neuron j of layer l + 1

    // Activations of the last feedForward; outputs[0] is its input.
    // train() reads them right after its own forward pass.
    std::vector<std::vector<double>> outputs;

    // Scratch of train(): error terms per layer (errors[0] stays empty), and the
    // error terms of one layer already multiplied by the rate. Kept between
    // calls only so that a step allocates nothing; no value carries over.
    std::vector<std::vector<double>> errors;
    std::vector<double> scaled;

    void forward(const double* input, int length);

public:
    // Builds the network of `count` layers described by `layers` (only the
    // sizes are read). Every weight is drawn from rand(), one draw per weight
    // in row order, and scaled into [-sqrt(2 / fan-in), +sqrt(2 / fan-in)];
    // every bias starts at 0.0.
    NeuralNetwork(LayerStructure_t* layers, int count);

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
};
