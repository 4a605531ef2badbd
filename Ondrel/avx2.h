// The code built for AVX2 and FMA, whatever the rest of the program is built
// for: the four-lane exponential, the logistic function on it, and the
// forward pass and training step that use them. Call only where exp.h says the
// four-lane exponential is in use (its check at start-up needs expFourAvx2 on
// a processor with AVX2 and FMA). Plain pointers in and out, so nothing here
// needs those features of its callers.
#pragma once

#include "view.h"

// y[i] = exp(x[i]) for i = 0 .. 3, the C library's bits.
void expFourAvx2(const double* x, double* y);

// v[j] = 1.0 / (1.0 + exp(-v[j])) for j = 0 .. n - 1.
void sigmoidAvx2(double* v, int n);

// step.h's forwardPass and trainStep: the input is taken from outputs[0].
void forwardAvx2(const NetworkView& view, int length);
double trainStepAvx2(const NetworkView& view, const double* target, double lr, bool waiting);
