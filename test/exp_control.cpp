// A four-lane exponential with one deliberate slip (the tail added last), built
// like the program's own: the exponential test must find it wrong.
#include "exp_control.h"

#if defined(__x86_64__)
#include "Ondrel/exp_lanes.h"

void expFourTailLast(const double* x, double* y) {
    _mm256_storeu_pd(y, expLanes<ExpOrder::tailLast>(_mm256_loadu_pd(x)));
}
#else
void expFourTailLast(const double*, double*) {}
#endif
