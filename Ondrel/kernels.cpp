#include "kernels.h"

#include "avx2.h"
#include "exp.h"
#include "portable.h"

const StepKernels& stepKernels() {
    static const StepKernels& chosen = expInLanes() ? AVX2_KERNELS : PORTABLE_KERNELS;
    return chosen;
}

// Before main, so that the check behind the choice costs no command its time.
static const StepKernels& CHOSEN_AT_START_UP = stepKernels();
