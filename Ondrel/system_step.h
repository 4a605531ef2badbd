// One training step of the system's network (16 -> 16 -> 13) for AVX2 and
// FMA with the four-lane exponential; see system_step.cpp.
#pragma once

#include "view.h"

// Whether the model has the one shape the assembly is written for: 16 -> 16
// -> 13, with windows of four rows of four values. A build for a model of
// another shape leaves the assembly out (CMakeLists.txt asks this).
constexpr bool ASSEMBLY_FITS_THE_MODEL =
    SYSTEM_IN == 16 && SYSTEM_HIDDEN == 16 && SYSTEM_OUT == 13 && EMBED_DIM == 4 && MAX_CONTEXT == 4;

// trainStep's result and effects, for a network of the system's shape whose
// last step's update is pending.
double trainSystemStep(const SystemArrays& arrays, const double* input, const double* target, double lr);

// trainStep at each of the text's positions in turn, as trainWindowsBy takes
// them, for windows of four rows of four values.
double trainSystemWindows(const SystemArrays& arrays, const TokenWindows& windows, double total);

// y[i] = exp(x[i]) for eight values, by the step's own exponential: for the
// check that decides whether the step may run, and for the tests.
void expEightInStep(const double* x, double* y);

// `rounds` of the step's exponential on eight values, each round on the last
// one's results, which the step's exponential takes as the sums s of
// exp(-s): for the benchmark, which times it as a link of the step's chain.
// Values in [0, 1] stay there; `x` is left with the last round's.
void expEightChained(double* x, long rounds);
