// Which exponential this process's network uses: the C library's exp always,
// computed either by the library one value at a time or by the four-lane form
// (exp_four.h), which is taken only where it gives exactly the library's bits.
// Decided once per process.
#pragma once

enum class ExpChoice {
    lanes,             // the four-lane form
    noAvx2Fma,         // the processor lacks AVX2 or FMA
    notTheLibrarys,    // exp resolves outside the C library's maths library (LD_PRELOAD)
    uncheckedLibrary,  // a C library version the four-lane form was not checked against
    checkRefused,      // the check at start-up found other bits (the library's variant without FMA)
};

ExpChoice expChoice();

// expChoice() == ExpChoice::lanes.
bool expInLanes();

// Whether `exp`, which computes `width` values at a time (4 or 8), gives the
// C library's bits on every argument of the check that the four-lane form
// must pass. Call it only where the processor runs that code.
bool givesLibraryBits(void (*exp)(const double* x, double* y), int width);

// For people: "four lanes at a time", or "one value at a time: " and why.
const char* describe(ExpChoice choice);

// Whether the processor runs the four-lane code at all (AVX2 and FMA).
bool cpuRunsExpLanes();

// Whether the exp this process calls is the one in the C library's own maths
// library, not one put in front of it (by LD_PRELOAD, or linked in).
bool expIsTheLibrarys();

// The C library version whose exp the four-lane form reproduces.
extern const char* const CHECKED_LIBRARY_VERSION;

// This process's C library version, or "" where it is not the GNU C library.
const char* libraryVersion();
