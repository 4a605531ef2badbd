// Built for AVX2 and FMA, whatever the rest of the program is built for.
#include "exp_four.h"

#if defined(__x86_64__)

#include "exp_lanes.h"

void expFourAvx2(const double* x, double* y) { _mm256_storeu_pd(y, expLanes(_mm256_loadu_pd(x))); }

#else

void expFourAvx2(const double*, double*) {}

#endif
