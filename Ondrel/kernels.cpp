#include "kernels.h"

#include "avx2.h"
#include "exp.h"
#include "portable.h"

#if defined(ONDREL_ASM)
#include "system_step.h"
#endif

static const StepKernels& choose() {
    if (!expInLanes()) return PORTABLE_KERNELS;
#if defined(ONDREL_ASM)
    // The assembly step has its own copy of the exponential: it runs only
    // where that copy passes the same check.
    if (givesLibraryBits(expEightInStep, 8)) return *AVX2_ASSEMBLY_KERNELS;
#endif
    return AVX2_KERNELS;
}

const StepKernels& stepKernels() {
    static const StepKernels& chosen = choose();
    return chosen;
}

// Before main, so that the check behind the choice costs no command its time.
static const StepKernels& CHOSEN_AT_START_UP = stepKernels();
