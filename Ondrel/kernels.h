// The one decision of which step's code the network runs: where the
// four-lane exponential is in use (exp.h), the AVX2 kernels, with the system's
// step in assembly where the build has it and its own exponential passes the
// same check; else the portable ones. Made once for the whole process, when a
// network is first used (the check takes a tenth of a millisecond).
#pragma once

#include "view.h"

const StepKernels& stepKernels();

// The decision itself, for a process where the four-lane exponential is in
// use or not, and whose assembly step computes its exponential by `stepExp`
// (expEightInStep in the program; the tests hand it others). The check runs
// on `stepExp` only where the four-lane exponential is in use, and only in a
// build with the assembly step.
const StepKernels& chooseKernels(bool expLanes, void (*stepExp)(const double* x, double* y));
