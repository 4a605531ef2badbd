// Every result of the model is reproduced bit for bit only when each double
// operation is rounded on its own, in the order the code states. Options that
// let the compiler reassociate, drop infinities and NaNs, or link code that
// flushes subnormals to zero for the whole process break that, so a build
// with them stops here (the build files refuse them as well, for compilers
// that define none of these macros for some of the options).
#pragma once

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__)
#error "Ondrel must be built without -ffast-math, -Ofast or other unsafe maths options: they change its results"
#endif
