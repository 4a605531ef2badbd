// The network's arrays as plain pointers, for the step's code built for the
// program's target and for AVX2 and FMA alike: no standard-library type
// crosses between the two.
#pragma once

// Neighbouring neurons of one layer computed side by side; every layer's
// values are padded with zeros to whole groups of this many.
#define NETWORK_LANES 4

struct NetworkView {
    int numLayers;
    const int* sizes;             // sizes[l]: neurons of layer l
    double* const* weights;       // [l]: layer l into l + 1, column by column
    double* const* biases;        // [l]: the biases of layer l + 1
    double* const* rowWeights;    // [l], l >= 1: the same matrix row by row
    double* const* outputs;       // [l]: the activations of layer l
    double* const* errors;        // [l]: the error terms of layer l
    double* const* scaled;        // [l]: the error terms of layer l + 1 times the rate
    double* const* lastActs;      // [l]: the activations of layer l that the last step saw
    double* sums;                 // lane groups for pairs whose sizes are read at run time
};
