// An exp put in front of the C library's with LD_PRELOAD: the library's own,
// but one ulp higher on some arguments. ONDREL_SHIM_BAND: on (0.28, 0.35),
// where no argument of the start-up check lies; else on one argument in
// 65,536, by its low bits. Under either the program must take this exp for
// the whole run, as a program that only ever calls exp would.
#include <dlfcn.h>

#include <cmath>

#include "Ondrel/bits.h"

extern "C" double exp(double x) {
    static double (*const next)(double) = reinterpret_cast<double (*)(double)>(dlsym(RTLD_NEXT, "exp"));
    const double y = next(x);
#ifdef ONDREL_SHIM_BAND
    const bool off = x > 0.28 && x < 0.35;
#else
    const bool off = (bitsOf(x) & 0xffff) == 0x2a2a;
#endif
    return off ? std::nextafter(y, HUGE_VAL) : y;
}
