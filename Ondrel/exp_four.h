// The four-lane exponential as a function of its own, for the check that
// decides whether it may stand in for the C library's exp (exp.cpp) and for
// the tests. Built for AVX2 and FMA: call it only where the processor has both.
#pragma once

// y[i] = exp(x[i]) for i = 0 .. 3, the C library's bits where exp.cpp found
// that it gives them.
void expFourAvx2(const double* x, double* y);
