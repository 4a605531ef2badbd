// Every result of the model is reproduced bit for bit only when each double
// operation is rounded on its own, in the order the code states. Options that
// let the compiler reassociate, drop infinities and NaNs, or link code that
// flushes subnormals to zero for the whole process break that, so a build
// with them stops here (the build files refuse them as well, for compilers
// that define none of these macros for some of the options).
#pragma once

#include <cfloat>
#include <limits>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__) || \
    defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__)
#error "Ondrel must be built without -ffast-math, -Ofast or other unsafe maths options: they change its results"
#endif

// Each operation's result an IEEE double, never kept wider (as the x87 unit
// of 32-bit x86 does: -msse2 -mfpmath=sse takes the SSE unit instead).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "Ondrel needs each double operation rounded to double (FLT_EVAL_METHOD 0): on 32-bit x86 build with -msse2 -mfpmath=sse"
#endif
static_assert(std::numeric_limits<double>::is_iec559, "Ondrel's arithmetic is IEEE 754 double's");
