// The network's arrays as plain pointers, as the step's code takes them. The
// same code is built for the program's target and for AVX2 and FMA, so no
// standard-library type crosses between the two.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "typedef.h"

// Neighbouring neurons of one layer are computed side by side, this many at a
// time; every layer's values are padded with zeros to whole groups of them.
constexpr int LANES = 4;

// The system's network (typedef.h) is the shape whose pairs of layers the
// kernels are built for, and the one shape with a step of its own.
static_assert(SYSTEM_LAYER_COUNT == 3, "the step's code is written for one hidden layer");

inline bool isSystemShape(int numLayers, const int* sizes) {
    return numLayers == 3 && sizes[0] == SYSTEM_IN && sizes[1] == SYSTEM_HIDDEN && sizes[2] == SYSTEM_OUT;
}

// The arrays of a network of the system's shape for its own step
// (system_step.cpp), which reads them in this order.
struct SystemArrays {
    double *w0, *b0, *x, *scaled0, *acts0, *hidden;      // layer 0 into 1, outputs[0], outputs[1]
    double *w1, *b1, *rows1, *scaled1, *acts1, *output;  // layer 1 into 2, outputs[2]
};

// Next-token training over a text, one step a position: the input at
// position i is the rows of the `context` ids before it, oldest first, with
// zeros for the ones before the text starts; its target is 1.0 at ids[i] and
// 0.0 elsewhere. Row r is the `width` values at rows + r * width; every id is
// a row of the table and an output of the network, and context * width is
// the size of its input.
struct TokenWindows {
    const double* rows;
    int width, context;
    const uint8_t* ids;
    size_t from, to;  // the positions trained, from first to last - 1
    double lr;
};

struct NetworkView {
    int numLayers;
    const int* sizes;             // sizes[l]: neurons of layer l
    double* const* weights;       // [l]: layer l into l + 1, column by column
    double* const* biases;        // [l]: the biases of layer l + 1
    double* const* rowWeights;    // [l], l >= 1: the same matrix row by row
    double* const* outputs;       // [l]: the activations of layer l
    double* const* errors;        // [l]: the error terms of layer l
    // The last step's update, applied when the weights are next read:
    double* const* pendingScaled;       // [l]: the error terms of layer l + 1 times the rate
    double* const* pendingActivations;  // [l]: the activations of layer l that step saw
    double* sums;                 // lane groups for pairs whose sizes are read at run time
    double* window;               // room for an input and then a target, for trainWindows
    const bool* pendingUpdate;    // whether the last step's update is still pending
    const SystemArrays* system;   // the same arrays, for the system's shape only; else null
};

// The step's code for one processor: the forward pass (weights with no
// pending update, its input in outputs[0]), the training step (which copies
// its input to outputs[0], applies the pending update as it reads the weights
// and leaves its own pending), the same steps over a text's positions (each
// step's loss added in turn to `total`, which is returned) and the settling
// of a pending update.
struct StepKernels {
    const char* name;
    void (*forward)(const NetworkView& view, int length);
    double (*train)(const NetworkView& view, const double* input, const double* target, double lr, bool pending);
    double (*trainWindows)(const NetworkView& view, const TokenWindows& windows, bool pending, double total);
    void (*settle)(const NetworkView& view);
};
