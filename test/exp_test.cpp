// The four-lane exponential against the C library's exp, as bit patterns, on
// families of arguments that find the mistakes a random sample misses; the
// decision of which exponential to use; the logistic function built on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Ondrel/avx2.h"
#include "Ondrel/portable.h"
#include "Ondrel/bits.h"
#include "Ondrel/exp.h"
#include "Ondrel/exp_four.h"
#include "Ondrel/kernels.h"
#if defined(ONDREL_ASM)
#include "Ondrel/system_step.h"
#endif
#include "exp_control.h"
#include "reference.h"

namespace {

// The C library's exp at run time, never a value the compiler worked out
// for a constant argument.
double libraryExp(double x) {
    volatile double argument = x;
    return std::exp(argument);
}

const std::uint64_t LISTED[] = {
#include "Ondrel/exp_check_args.inc"
};

// exp(x) of the library's variant with fused multiply-adds, pinned: where this
// process's library computes otherwise, the four-lane code is held to these.
const std::uint64_t PINNED[][2] = {
    {0x401521b14e52dd78ULL, 0x40689e1aa370e0efULL},
    {0xc040db4c1a3140e5ULL, 0x3ce4906077a37f6bULL},
    {0x4027a594d40e01e8ULL, 0x4100a6bb00e9c765ULL},
    {0xc01711e500bdd420ULL, 0x3f699f254febb88dULL},
    {0xc0116078dd20ebf0ULL, 0x3f8a962c759f77a7ULL},
    {0xc03298c1e685d3f8ULL, 0x3e420238e86bf2d1ULL},
    {0xc042087d847caecaULL, 0x3caf4851d9429051ULL},
    {0xc042ba77608780d5ULL, 0x3c8f27353a1c4c05ULL},
    {0x407366e04743859cULL, 0x5becf3155b5bab3cULL},
    {0xc0592094415d7396ULL, 0x36dfe9d96b2a2391ULL},
    {0x407431b551e92bd0ULL, 0x5d11af99f8138a37ULL},
    {0xc033997fd4c58e70ULL, 0x3e2a6c64408e5e29ULL},
    {0xc00667b6c7b2b190ULL, 0x3faf1d626473b009ULL},
    {0xc04326e14e93238bULL, 0x3c7ab60c0dd9af2aULL},
    {0x40265f88a12f2390ULL, 0x40f19dc41ad49afbULL},
    {0xc0318d616ed7a1bdULL, 0x3e5996af5b9b0299ULL},
    {0x4030b59b72fefcb4ULL, 0x41713a07fea44311ULL},
    {0x4032e3b06811e0f0ULL, 0x41a30c98ac14df84ULL},
    {0xc04393a6cc4ff61cULL, 0x3c66d6abb9bfe842ULL},
    {0x40130be092c9bbd0ULL, 0x405d3bb1f40e340cULL},
    {0x3ff0000000000000ULL, 0x4005bf0a8b145769ULL},
    {0xc00921fb54442d18ULL, 0x3fa620227b598efaULL},
    {0x4043000000000000ULL, 0x435c4b334617cc67ULL},
};

// How many arguments the sweeps compare: about 10^8 in an optimised build, a
// fiftieth of that where the code is not optimised or is instrumented (the
// sanitizer build), and ONDREL_EXP_SWEEP times as many where that is set (for
// long runs by hand).
double sweepScale() {
    double scale = 1.0;
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
    scale = 1.0 / 50;
#endif
    if (const char* times = std::getenv("ONDREL_EXP_SWEEP")) scale *= std::atof(times);
    return scale;
}

using ExpLanesFunction = void (*)(const double*, double*);

// Feeds arguments to `f`, `width` at a time (4 or 8), and counts those whose
// result differs from the library's exp, bit for bit. Arguments go to every
// lane in turn, so each lane's code sees every family.
class Sweep {
public:
    explicit Sweep(ExpLanesFunction f, int lanes = 4) : exp(f), width(lanes) {}
    std::uint64_t compared = 0, mismatched = 0;
    std::uint64_t firstMismatch = 0, firstGot = 0;

    void add(double x) {
        batch[filled++] = x;
        if (filled == width) flush();
    }
    void flush() {
        for (int i = filled; i < width; i++) batch[i] = 1.0;
        double y[8];
        exp(batch, y);
        for (int i = 0; i < filled; i++) {
            compared++;
            if (bitsOf(y[i]) != bitsOf(libraryExp(batch[i])) && mismatched++ == 0) {
                firstMismatch = bitsOf(batch[i]);
                firstGot = bitsOf(y[i]);
            }
        }
        filled = 0;
    }
    // For a failure: the first argument that differed, with both results.
    std::string first() const {
        char text[160];
        std::snprintf(text, sizeof text, "first at %a (0x%016llx): got 0x%016llx, the library 0x%016llx",
                      fromBits(firstMismatch), static_cast<unsigned long long>(firstMismatch),
                      static_cast<unsigned long long>(firstGot),
                      static_cast<unsigned long long>(bitsOf(libraryExp(fromBits(firstMismatch)))));
        return text;
    }

private:
    ExpLanesFunction exp;
    int width;
    double batch[8];
    int filled = 0;
};

// Every family of arguments, in `scale` times its usual count.
void sweepFamilies(Sweep& s, double scale) {
    std::mt19937_64 gen(2026);
    const auto count = [scale](double n) { return static_cast<std::uint64_t>(n * scale); };
    // Any bit pattern; uniform reals where a sigmoid's sums lie and over the
    // whole finite range.
    for (std::uint64_t i = 0, n = count(24e6); i < n; i++) s.add(fromBits(gen()));
    std::uniform_real_distribution<double> sums(-40.0, 40.0), finite(-745.0, 710.0);
    for (std::uint64_t i = 0, n = count(24e6); i < n; i++) s.add(sums(gen));
    for (std::uint64_t i = 0, n = count(24e6); i < n; i++) s.add(finite(gen));
    // Every double within a million ulps of each edge: where the four-lane
    // path ends, where results turn subnormal or overflow, and zero.
    const double edges[] = {0x1p-54, 512.0, 708.4, 709.78, 745.13, 1024.0, 0.0};
    const std::uint64_t around = count(1e6);
    for (double edge : edges)
        for (double sign : {1.0, -1.0}) {
            std::uint64_t mid = bitsOf(sign * edge);
            for (std::uint64_t d = 0; d <= 2 * around; d++) {
                std::uint64_t bits = mid - around + d;
                if (edge == 0.0 && d < around) bits = (mid | 0x8000000000000000ULL) + (around - d);  // below +-0
                s.add(fromBits(bits));
            }
        }
    // The points (k + 1/2) ln2/128 where the reduction's rounding turns,
    // 8 ulps either side.
    const double ln2By128 = 0x1.62e42fefa39efp-8;
    const int lastK = static_cast<int>(512.0 / ln2By128 * scale) + 1;
    for (int k = -lastK; k <= lastK; k++) {
        std::uint64_t mid = bitsOf((k + 0.5) * ln2By128);
        for (int d = -8; d <= 8; d++) s.add(fromBits(mid + static_cast<std::uint64_t>(d)));
    }
    for (double x : {0.0, -0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), -std::nan(""), 4.9e-324, -4.9e-324})
        s.add(x);
    s.flush();
}

bool libraryIsTheFmaVariant() {
    for (const auto& pin : PINNED)
        if (bitsOf(libraryExp(fromBits(pin[0]))) != pin[1]) return false;
    return true;
}

}  // namespace

TEST(ExpLanes, TheDecisionFollowsTheProcessorTheLibraryAndWhereExpResolves) {
    const ExpChoice choice = expChoice();
    std::printf("exp: %s; step: %s\n", describe(choice), stepKernels().name);
    // With the four-lane form, the assembly step wherever the build has it
    // (its own exponential passes the same check, or the sweep below fails).
    const StepKernels* expected = &PORTABLE_KERNELS;
    if (choice == ExpChoice::lanes) expected = AVX2_ASSEMBLY_KERNELS ? AVX2_ASSEMBLY_KERNELS : &AVX2_KERNELS;
    EXPECT_STREQ(stepKernels().name, expected->name);
    if (!cpuRunsExpLanes()) {
        EXPECT_EQ(choice, ExpChoice::noAvx2Fma);
        return;
    }
    if (!expIsTheLibrarys()) {
        EXPECT_EQ(choice, ExpChoice::notTheLibrarys);
        return;
    }
    if (std::strcmp(libraryVersion(), CHECKED_LIBRARY_VERSION) != 0) {
        EXPECT_EQ(choice, ExpChoice::uncheckedLibrary);
        return;
    }
    EXPECT_EQ(choice == ExpChoice::lanes, libraryIsTheFmaVariant());
    // Nothing told the library to use another variant: refusing the
    // four-lane form here would cost the program its speed without a word.
    if (std::getenv("GLIBC_TUNABLES") == nullptr) {
        EXPECT_EQ(choice, ExpChoice::lanes) << "the four-lane exp was refused on the C library it reproduces";
    }
}

namespace {

// An exponential that gives one lane's result one ulp away from the one it
// wraps: what the checks must refuse, whichever lane it is.
void (*nudgedExp)(const double* x, double* y) = nullptr;
int nudgedLane = 0;
void oneLaneOneUlpOff(const double* x, double* y) {
    nudgedExp(x, y);
    y[nudgedLane] = fromBits(bitsOf(y[nudgedLane]) ^ 1);
}

}  // namespace

// The check behind the decision refuses an exponential one ulp off in any one
// of its lanes, the four-lane form's four and the assembly step's eight; and
// an assembly step whose exponential the check refuses is not chosen.
TEST(ExpLanes, TheChecksRefuseAnExponentialOneUlpOffInAnyLane) {
    if (!expInLanes()) GTEST_SKIP() << "the four-lane exponential is not in use here: " << describe(expChoice());
    struct Exp {
        const char* name;
        void (*exp)(const double* x, double* y);
        int width;
    };
    std::vector<Exp> all = {{"the four-lane form", expFourAvx2, 4}};
#if defined(ONDREL_ASM)
    all.push_back({"the assembly step's", expEightInStep, 8});
#endif
    for (const Exp& e : all) {
        EXPECT_TRUE(givesLibraryBits(e.exp, e.width)) << e.name;
        nudgedExp = e.exp;
        for (nudgedLane = 0; nudgedLane < e.width; nudgedLane++)
            EXPECT_FALSE(givesLibraryBits(oneLaneOneUlpOff, e.width)) << e.name << ", lane " << nudgedLane;
    }
    EXPECT_STREQ(chooseKernels(false, nullptr).name, PORTABLE_KERNELS.name);
#if defined(ONDREL_ASM)
    EXPECT_STREQ(chooseKernels(true, expEightInStep).name, AVX2_ASSEMBLY_KERNELS->name);
    nudgedExp = expEightInStep;
    for (nudgedLane = 0; nudgedLane < 8; nudgedLane++)
        EXPECT_STREQ(chooseKernels(true, oneLaneOneUlpOff).name, AVX2_KERNELS.name) << "lane " << nudgedLane;
#else
    EXPECT_STREQ(chooseKernels(true, nullptr).name, AVX2_KERNELS.name);
#endif
}

TEST(ExpLanes, ThisProcesssExpIsTheLibrarysOwn) {
    SKIP_WITHOUT_GLIBC("where exp resolves is asked of the GNU C library's dynamic linker");
    EXPECT_TRUE(expIsTheLibrarys());
}

TEST(ExpLanes, GiveTheLibrarysBitsOnEveryFamily) {
    if (!cpuRunsExpLanes()) GTEST_SKIP() << "this processor lacks AVX2 or FMA";
    if (!expInLanes()) {
        std::printf("the check refused the four-lane code: comparing it with pinned values instead\n");
        for (const auto& pin : PINNED) {
            double x[4] = {fromBits(pin[0]), 1.0, 1.0, 1.0}, y[4];
            expFourAvx2(x, y);
            EXPECT_EQ(bitsOf(y[0]), pin[1]) << std::hexfloat << x[0];
        }
        return;
    }
    Sweep s(expFourAvx2);
    for (std::uint64_t bits : LISTED) s.add(fromBits(bits));
    sweepFamilies(s, sweepScale());
    std::printf("compared %llu arguments\n", static_cast<unsigned long long>(s.compared));
    EXPECT_EQ(s.mismatched, 0u) << s.first();
}

// The assembly step's own copy of the exponential, through its own code
// (its outside test included), on the same families: eight lanes, two groups
// whose instructions are written out apart.
TEST(ExpLanes, TheAssemblyStepsExponentialGivesTheLibrarysBitsOnEveryFamily) {
#if !defined(ONDREL_ASM)
    GTEST_SKIP() << "this build has no assembly step (-DONDREL_ASM=OFF)";
#else
    if (!cpuRunsExpLanes()) GTEST_SKIP() << "this processor lacks AVX2 or FMA";
    if (!expInLanes()) {
        std::printf("the check refused the four-lane code: comparing the step's with pinned values instead\n");
        for (const auto& pin : PINNED)
            for (int lane = 0; lane < 8; lane++) {
                double x[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, y[8];
                x[lane] = fromBits(pin[0]);
                expEightInStep(x, y);
                EXPECT_EQ(bitsOf(y[lane]), pin[1]) << std::hexfloat << x[lane] << " in lane " << lane;
            }
        return;
    }
    Sweep s(expEightInStep, 8);
    for (std::uint64_t bits : LISTED) s.add(fromBits(bits));
    sweepFamilies(s, sweepScale());
    std::printf("compared %llu arguments\n", static_cast<unsigned long long>(s.compared));
    EXPECT_EQ(s.mismatched, 0u) << s.first();
#endif
}

TEST(ExpLanes, TheSweepFindsATailAddedLast) {
    if (!cpuRunsExpLanes()) GTEST_SKIP() << "this processor lacks AVX2 or FMA";
    if (!expInLanes()) {
        int wrong = 0;
        for (const auto& pin : PINNED) {
            double x[4] = {fromBits(pin[0]), 1.0, 1.0, 1.0}, y[4];
            expFourTailLast(x, y);
            wrong += bitsOf(y[0]) != pin[1];
        }
        EXPECT_GT(wrong, 0);
        return;
    }
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the slip shows about 5 times in 10^7 arguments: only the full sweep of an optimised build finds it";
#endif
    // Without the listed arguments, some of which were picked for this slip.
    Sweep s(expFourTailLast);
    sweepFamilies(s, sweepScale());
    std::printf("the slip changed %llu of %llu arguments\n", static_cast<unsigned long long>(s.mismatched),
                static_cast<unsigned long long>(s.compared));
    EXPECT_GT(s.mismatched, 0u);
}

TEST(Sigmoid, FourLanesGiveTheOneNeuronFormulasBits) {
    if (!expInLanes()) GTEST_SKIP() << "the four-lane exponential is not in use here";
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> sums(-50.0, 50.0);
    const double odd[] = {0.0, -0.0, 1e-300, -1e-17, 800.0, -800.0, 1e6, -1e6, 710.0, -745.5, std::nan("")};
    for (int n = 0; n <= 17; n++)
        for (int round = 0; round < 200; round++) {
            std::vector<double> v(n + 3, 42.0), expected;
            for (int j = 0; j < n; j++) v[j] = round % 4 == 0 ? odd[gen() % 11] : sums(gen);
            for (int j = 0; j < n; j++) expected.push_back(1.0 / (1.0 + libraryExp(-v[j])));
            sigmoidAvx2(v.data(), n);
            for (int j = 0; j < n; j++) ASSERT_EQ(bitsOf(v[j]), bitsOf(expected[j])) << n << " " << j;
            for (int j = n; j < n + 3; j++) ASSERT_EQ(v[j], 42.0) << "wrote past " << n;
        }
}
