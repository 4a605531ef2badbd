// The one decision of which step's code the network runs: where the
// four-lane exponential is in use (exp.h), the AVX2 kernels, with the system's
// step in assembly where the build has it and its own exponential passes the
// same check; else the portable ones. Made once, at start-up, for the whole
// process.
#pragma once

#include "view.h"

const StepKernels& stepKernels();
