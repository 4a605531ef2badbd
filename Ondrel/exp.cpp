// The decision of which exponential the network uses. The four-lane form
// reproduces one piece of machine code: the GNU C library 2.36's exp for
// processors with FMA and AVX2. So it is taken only where all of these hold:
//  - the processor has AVX2 and FMA (without them the library runs other code,
//    and the four-lane code cannot run at all);
//  - the exp that this process calls is the C library's own. Where `exp`
//    resolves to another object (an LD_PRELOAD shim), that exp may differ from
//    the library's on any single argument, which no list of arguments can
//    find; the network then calls that exp, one value at a time, all run long;
//  - the C library is version 2.36. Another version may compute another exp:
//    it keeps its own, one value at a time, until its exp has been checked
//    and its version added here;
//  - on a fixed list of arguments the four-lane form gives the library's bits.
//    This finds the library's variant without FMA (GLIBC_TUNABLES can select
//    it on any processor).
#include "exp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <link.h>
#include <gnu/libc-version.h>
#endif

#include "bits.h"
#include "exp_four.h"

bool cpuRunsExpLanes() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

const char* const CHECKED_LIBRARY_VERSION = "2.36";

const char* libraryVersion() {
#if defined(__GLIBC__)
    return gnu_get_libc_version();
#else
    return "";
#endif
}

// The object that holds the code at `address`, as the dynamic linker knows it
// (its program headers stand for it), or null. Found by the objects' segments,
// not by dladdr, which also searches a symbol table for the nearest name and
// cost the start-up a tenth of its time.
#if defined(__GLIBC__)
static const void* objectHolding(const void* address) {
    struct Search {
        std::uintptr_t address;
        const void* object;
    } search = {reinterpret_cast<std::uintptr_t>(address), nullptr};
    if (address == nullptr) return nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Search& s = *static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const auto& segment = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s.address >= start && s.address - start < segment.p_memsz) {
                    s.object = info->dlpi_phdr;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.object;
}
#endif

bool expIsTheLibrarys() {
#if defined(__GLIBC__)
    // The maths library is loaded already (the program links it); RTLD_NOLOAD
    // only finds it, and the handle gives its own exp, whatever is in front.
    void* libm = dlopen("libm.so.6", RTLD_NOLOAD | RTLD_LAZY);
    if (libm == nullptr) return false;
    const void* own = objectHolding(dlsym(libm, "exp"));
    dlclose(libm);
    double (*called)(double) = &::exp;
    return own != nullptr && own == objectHolding(reinterpret_cast<const void*>(called));
#else
    return false;
#endif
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

// The spreads of the check besides its list: [-40, 40], where nearly all of a
// sigmoid's sums lie, and 40 < |x| < 512 up to the edge of the four-lane path
// on either side.
struct Spread {
    double from, to;
    int count;
};
constexpr Spread SPREADS[] = {{-40.0, 40.0, 1024}, {40.0, 511.9375, 256}, {-511.9375, -40.0, 256}};

// The arguments of the check: the list, then the spreads.
constexpr int checkCount() {
    int n = sizeof CHECK_ARGS / sizeof CHECK_ARGS[0];
    for (const Spread& s : SPREADS) n += s.count;
    return n;
}

static double checkArgument(int n) {
    const int listed = sizeof CHECK_ARGS / sizeof CHECK_ARGS[0];
    if (n < listed) return fromBits(CHECK_ARGS[n]);
    n -= listed;
    for (const Spread& s : SPREADS) {
        if (n < s.count) return s.from + (s.to - s.from) * n / (s.count - 1);
        n -= s.count;
    }
    return 1.0;  // past the end: fills the last group of four
}

bool givesLibraryBits(void (*exp)(const double* x, double* y), int width) {
    if (width < 1 || width > 8) return false;
    // The library's bits, worked out once for every check of the process
    // (and for a last group of eight past the end).
    static const struct Expected {
        std::uint64_t bits[checkCount() + 8];
        Expected() {
            for (int i = 0; i < checkCount() + 8; i++) bits[i] = bitsOf(libraryExp(checkArgument(i)));
        }
    } expected;
    double x[8], y[8];
    for (int i = 0; i < checkCount(); i += width) {
        for (int l = 0; l < width; l++) x[l] = checkArgument(i + l);
        exp(x, y);
        for (int l = 0; l < width; l++)
            if (bitsOf(y[l]) != expected.bits[i + l]) return false;
    }
    return true;
}

static ExpChoice decide() {
    if (!cpuRunsExpLanes()) return ExpChoice::noAvx2Fma;
    if (!expIsTheLibrarys()) return ExpChoice::notTheLibrarys;
    if (std::strcmp(libraryVersion(), CHECKED_LIBRARY_VERSION) != 0) return ExpChoice::uncheckedLibrary;
    if (!givesLibraryBits(expFourAvx2, 4)) return ExpChoice::checkRefused;
    return ExpChoice::lanes;
}

ExpChoice expChoice() {
    static const ExpChoice choice = decide();
    return choice;
}

bool expInLanes() { return expChoice() == ExpChoice::lanes; }

const char* describe(ExpChoice choice) {
    switch (choice) {
        case ExpChoice::lanes: return "four lanes at a time";
        case ExpChoice::noAvx2Fma: return "one value at a time: the processor lacks AVX2 or FMA";
        case ExpChoice::notTheLibrarys: return "one value at a time: exp is not the C library's own";
        case ExpChoice::uncheckedLibrary: return "one value at a time: the four-lane form was not checked against this C library";
        case ExpChoice::checkRefused: return "one value at a time: the check refused the four-lane form";
    }
    return "one value at a time";
}
