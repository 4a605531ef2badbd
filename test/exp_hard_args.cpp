// Finds the arguments hardest to round for the exponential's last step: those
// where the exact value of scale * tmp + scale, which the last fused
// multiply-add rounds, lies closest to halfway between two doubles. There the
// smallest slip anywhere before that step (a constant's last bit, one
// addition moved) changes the result, so the start-up check and the sweeps
// list them (Ondrel/exp_check_args.inc). The exact value is taken in double-
// double arithmetic, twice the precision of the step itself; the closeness
// is in units of the result's last place.
//
//   build/test/exp_hard_args [arguments, in millions]
//
// scans uniform arguments over [-40, 40], where nearly all of a logistic
// function's sums lie, and over the rest of the four-lane path, and prints
// the hardest for each entry of the table as bit patterns. Built for AVX2 and
// FMA.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>

#include "Ondrel/bits.h"
#include "Ondrel/exp_lanes.h"

namespace {

// How far the exact scale * tmp + scale lies from the nearest point halfway
// between two doubles, in units of the rounded result's last place.
double fromHalfway(double scale, double tmp) {
    const double result = std::fma(scale, tmp, scale);
    const double hi = scale * tmp, lo = std::fma(scale, tmp, -hi);  // scale * tmp = hi + lo exactly
    const double s = hi + scale, bb = s - hi, err = (hi - (s - bb)) + (scale - bb);  // hi + scale = s + err
    const double beyond = (s - result) + (err + lo);  // exact - result
    const double ulp = std::nextafter(std::fabs(result), HUGE_VAL) - std::fabs(result);
    return std::fabs(std::fabs(beyond) / ulp - 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    const double millions = argc > 1 ? std::atof(argv[1]) : 1000.0;
    // The hardest argument for each of the table's 128 entries (told apart by
    // the scale's fraction bits), so that the list covers the whole table.
    std::map<std::uint64_t, std::pair<double, std::uint64_t>> hardest;  // entry: closeness, argument
    std::mt19937_64 gen(20261225);
    std::uniform_real_distribution<double> sums(-40.0, 40.0), path(-511.9, 511.9);
    const auto total = static_cast<std::uint64_t>(millions * 1e6);
    for (std::uint64_t i = 0; i < total; i += 4) {
        alignas(32) double x[4], scale[4], tmp[4];
        for (double& v : x) v = i % 8 == 0 ? path(gen) : sums(gen);
        __m256d s, t;
        expParts(_mm256_load_pd(x), s, t);
        _mm256_store_pd(scale, s);
        _mm256_store_pd(tmp, t);
        for (int l = 0; l < 4; l++) {
            if (std::fabs(x[l]) < 0x1p-54) continue;
            const double closeness = fromHalfway(scale[l], tmp[l]);
            auto [at, added] = hardest.try_emplace(bitsOf(scale[l]) & 0xfffffffffffffULL, closeness, bitsOf(x[l]));
            if (!added && closeness < at->second.first) at->second = {closeness, bitsOf(x[l])};
        }
    }
    std::printf("// The hardest of %.0f million arguments for each of the table's %zu entries:\n", millions,
                hardest.size());
    for (const auto& [entry, found] : hardest)
        std::printf("    0x%016" PRIx64 "ULL,  // %a, %.2g ulp from halfway\n", found.second, fromBits(found.second),
                    found.first);
    return 0;
}
