// The one decision of which step's code the network runs: the AVX2 kernels
// where the four-lane exponential is in use (exp.h), else the portable ones.
// Made once, at start-up, for the whole process.
#pragma once

#include "view.h"

const StepKernels& stepKernels();
