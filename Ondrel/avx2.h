// The step's code built for AVX2 and FMA, whatever the rest of the program is
// built for, on the four-lane exponential. Run it only where kernels.cpp has
// chosen it: on a processor with both features, whose exp it reproduces.
#pragma once

#include "view.h"

// The step in C++, for every shape.
extern const StepKernels AVX2_KERNELS;

// The same but that the system's network takes its training step in assembly
// (system_step.cpp); null in a build without it (-DONDREL_ASM=OFF, or on
// another processor).
extern const StepKernels* const AVX2_ASSEMBLY_KERNELS;

// v[j] = 1.0 / (1.0 + exp(-v[j])) for j = 0 .. n - 1, LANES at a time: the
// logistic function of a layer of any size.
void sigmoidAvx2(double* v, int n);
