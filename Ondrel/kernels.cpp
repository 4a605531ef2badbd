#include "kernels.h"

#include "avx2.h"
#include "exp.h"
#include "portable.h"

#if defined(ONDREL_ASM)
#include "system_step.h"
#endif

const StepKernels& chooseKernels(bool expLanes, void (*stepExp)(const double* x, double* y)) {
    if (!expLanes) return PORTABLE_KERNELS;
#if defined(ONDREL_ASM)
    // The assembly step has its own copy of the exponential: it runs only
    // where that copy passes the same check.
    if (stepExp != nullptr && givesLibraryBits(stepExp, 8)) return *AVX2_ASSEMBLY_KERNELS;
#else
    (void)stepExp;
#endif
    return AVX2_KERNELS;
}

const StepKernels& stepKernels() {
#if defined(ONDREL_ASM)
    static const StepKernels& chosen = chooseKernels(expInLanes(), expEightInStep);
#else
    static const StepKernels& chosen = chooseKernels(expInLanes(), nullptr);
#endif
    return chosen;
}
