#pragma once

// y[i] = exp(x[i]) for i = 0 .. 3, with the tail of 2^(k/128) added last.
void expFourTailLast(const double* x, double* y);
