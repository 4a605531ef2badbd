// The step's code built for the processor the program is built for, with the
// C library's exp taken one value at a time: what runs wherever the four-lane
// exponential is not in use.
#pragma once

#include "view.h"

extern const StepKernels PORTABLE_KERNELS;
