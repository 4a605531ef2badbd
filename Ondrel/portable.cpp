/*
 * Instantiates the shared step templates with a scalar sigmoid and gathers the functions in one
 * table, through which the network calls them. Settling involves no sigmoid, so settleStep enters
 * the table directly.
 */
#include "portable.h"

#include <cmath>

#include "step.h"

namespace {

// v[j] = 1.0 / (1.0 + exp(-v[j])), each operation rounded once.
struct LibrarySigmoid {
    template <int N>  // the neurons, when known as the program is compiled
    static void apply(double* v, int n) {
        // Stops at n, not at the padded width, so the padding lanes keep their sums.
        for (int j = 0; j < n; j++) v[j] = 1.0 / (1.0 + std::exp(-v[j]));
    }
};

void forward(const NetworkView& view, int length) { forwardPass<LibrarySigmoid>(view, length); }

double train(const NetworkView& view, const double* input, const double* target, double lr, bool pending) {
    return trainStep<LibrarySigmoid>(view, input, target, lr, pending);
}

double trainWindows(const NetworkView& view, const TokenWindows& windows, bool pending, double total) {
    return trainWindowsBy<LibrarySigmoid>(view, windows, pending, total);
}

}  // namespace

const StepKernels PORTABLE_KERNELS = {"portable, the C library's exp", forward, train, trainWindows, settleStep};
