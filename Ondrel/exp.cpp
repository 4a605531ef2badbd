// Which exponential the network uses, decided once per process: the four-lane
// form only where the processor has the features the C library bases its own
// choice on, and only when it gives the library's bits on every argument of a
// fixed list. Anything else (another processor, another C library, an exp put
// in by LD_PRELOAD, the library told to use its variant without FMA) keeps
// the library's exp for the whole run.
#include "exp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "avx2.h"

bool cpuRunsExpLanes() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

static double fromBits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

static std::uint64_t bitsOf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

static const std::uint64_t CHECK_ARGS[] = {
#include "exp_check_args.inc"
    // The edges of the four-lane path and of the library's own cases, on both
    // sides: 2^-54, 512, 1024, the ends of the finite results; zeros,
    // infinities, NaNs, subnormals.
    0x3c90000000000000ULL, 0x3c8fffffffffffffULL, 0xbc90000000000000ULL, 0xbc8fffffffffffffULL,
    0x4080000000000000ULL, 0x407fffffffffffffULL, 0xc080000000000000ULL, 0xc07fffffffffffffULL,
    0x4090000000000000ULL, 0xc090000000000000ULL, 0x40862e42fefa39efULL, 0x40862e42fefa39f0ULL,
    0xc0874910d52d3051ULL, 0xc0874910d52d3052ULL, 0xc086232bdd7abcd2ULL, 0x0000000000000000ULL,
    0x8000000000000000ULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL, 0x7ff8000000000000ULL,
    0xfff8000000000001ULL, 0x0000000000000001ULL, 0x800fffffffffffffULL, 0x3ff0000000000000ULL,
};

// The C library's exp at run time: the argument passes through memory the
// compiler cannot see into, so that it cannot compute the value itself when
// the argument is a constant (with its own arithmetic, or another library's).
static double libraryExp(double x) {
    volatile double argument = x;
    return std::exp(argument);
}

// Every argument of the list and a spread over [-40, 40], where nearly all of
// a sigmoid's sums lie, four at a time through the four-lane code.
static bool lanesGiveLibraryBits() {
    const int listed = sizeof CHECK_ARGS / sizeof CHECK_ARGS[0], spread = 1024;
    double x[4], y[4];
    for (int i = 0; i < listed + spread; i += 4) {
        for (int l = 0; l < 4; l++) {
            int n = i + l;
            x[l] = n < listed ? fromBits(CHECK_ARGS[n]) : -40.0 + 80.0 * (n - listed) / (spread - 1);
        }
        expFourAvx2(x, y);
        for (int l = 0; l < 4; l++)
            if (bitsOf(y[l]) != bitsOf(libraryExp(x[l]))) return false;
    }
    return true;
}

// Before main; until then (a forward pass run by another static
// initializer) the flag reads false and the library's exp is used.
static const bool IN_LANES = cpuRunsExpLanes() && lanesGiveLibraryBits();

bool expInLanes() { return IN_LANES; }

void sigmoidInPlace(double* v, int n) {
    if (IN_LANES) {
        sigmoidAvx2(v, n);
        return;
    }
    for (int j = 0; j < n; j++) v[j] = 1.0 / (1.0 + std::exp(-v[j]));
}
