// The exponential behind the network's logistic function: always the C
// library's exp, bit for bit. Where the processor has AVX2 and FMA and a check
// at start-up shows that the four-lane form gives exactly the library's bits,
// four values are computed at a time; otherwise one at a time by the library.
#pragma once

// v[j] = 1.0 / (1.0 + exp(-v[j])) for j = 0 .. n - 1: the sum negated, its
// exponential, 1.0 added, 1.0 divided by that, each rounded once.
void sigmoidInPlace(double* v, int n);

// Whether this process computes the exponential four lanes at a time. Decided
// once, at start-up.
bool expInLanes();

// Whether the processor runs the four-lane code at all (AVX2 and FMA), whatever
// the check found.
bool cpuRunsExpLanes();
