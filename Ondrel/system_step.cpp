// The training step of the system's network, 16 -> 16 -> 13, written in
// assembly for AVX2 and FMA, and why.
//
// Rules every change here must keep (test/kernels_test.cpp holds this step to
// the reference in every state, and test/exp_test.cpp sweeps its exponential):
//  - each pending update is applied once, as its weight or bias is read, by
//    MOVED_WEIGHT or MOVED_BIAS and by nothing else;
//  - column 12 of the output layer's column copy stays stale during a run:
//    neuron 12's weights live in row 12 of the row copy, and endSteps
//    copies them back as each call ends;
//  - the zero flag lives from a layer's `vptest` to the end of its piece, so
//    nothing in between may write the flags (hence movzbl and lea for the
//    table's offsets);
//  - ymm4-7 pass from one piece to the next: the hidden error terms times the
//    rate, from the error piece to the next step's hidden piece.
//
// A step cannot begin before the last one has left its update: the first sum
// of the hidden layer reads weights that the last step's error terms move. So
// a step takes as long as its longest chain of dependent operations (the
// hidden sums, their exponentials and divisions, the output sums, theirs, the
// output error terms, the hidden error terms and the rate that the next
// step's update waits for), provided the rest of the work (the second layer's
// update in both its copies, the stores) fits in the time that chain spends
// waiting. From C++ with intrinsics one compiler kept that chain in registers
// and the other moved its values out to the stack and back, inside the chain,
// so the same source ran up to a third slower with one than with the other.
// Written out here, both compilers emit the same instructions in the same
// order. That order follows the chain: each layer's activations stay in
// registers for the next layer's sums. And each weight is loaded once a step:
// every layer's weights take the last step's update as a sum reads them, and
// the new value goes to its store and into its product from one register.
// The work around the chain is what is left to shorten: the second layer's
// copies updated in passes of their own, each weight then loaded again by its
// sum, made the step some 10 ns longer (of about 150).
//
// On the Zen 3 this was measured on, the floating-point units are as much a
// limit as the chain. Vector instructions taken out anywhere shorten the
// step, loads among them, even ones that wait for nothing; moves between
// registers and nops cost nothing. Output neuron 12's group of padded lanes
// (PRODUCTS_12) took 3 to 4 ns, shuffles in place of broadcasts from memory
// about 1.5, and working out the exponential's table offsets in vector
// registers instead of general ones 1.5. Work moved to where the chain waits
// (the second layer's updates into the logistic functions' shadow, or ahead
// of it) lengthens it instead, by up to 20 ns. Of the chain itself, the
// exponential's table lookup is the longest part left: taken off the chain it
// would save 10 ns. Group 0's exponential in two halves of two lanes, whose
// lookups are shorter, so that the next layer could start sooner, cost more
// in instructions than it gained. Gathering the table's pairs straight from
// z's low byte (vpgatherqq), with no trip through general registers, made
// the exponential slower chained (14.2 ns against 13.9) and the step 10 ns
// longer (139 ns against 129).
//
// What the work around the chain costs was measured by taking it out (wrong
// results, for measuring only): with no weight update at all, each weight
// only loaded, a step took 110 ns against 128; without the second layer's
// update of either copy, 123. Yet the processor already runs that work where
// the chain waits, as far as its window reaches: put there by hand, among the
// exponential's instructions of either layer or in blocks around them, it
// made the step 2 to 11 ns longer. What the step moves weighs more than its
// arithmetic: 64 more stores in the hidden layer made it 20 ns longer, 64
// more loads 10 ns, 64 more vector logic operations 1.5 ns. The hidden
// layer's inputs broadcast out of registers (vpermpd) instead of memory cost
// 1.5 ns; their copies to the network's arrays moved into the output layer's
// logistic function, and the table offsets through four general registers
// instead of eight, changed nothing.
//
// What the processor does not do by itself is take a layer's first group of
// sums ahead of the others: its four groups went at one pace, so the group
// the next piece reads first was done no sooner than the last. Each layer's
// sums now go staggered, a term or two apart (STAGGERED, below), and a step
// takes 1.5 to 2 ns less with either compiler (126 against 127.5 to 128).
// Other staggers gave 125.5 to 128 ns, but one, output neuron 12's adds six
// terms behind, gave 173: measure any change to the schedule.
// Staggering the hidden error sums too, or putting the output layer's
// pending update after the hidden error terms, changed nothing. Nor did the
// weights' arrays placed at chosen offsets in a page; all three at the same
// offset cost 3 ns. The hidden error sums through the column copy, each four
// products turned by shuffles into the hidden neurons' lanes, so that the row
// copy took no update of its own and a step stored 48 vectors fewer, made the
// step 2.5 ns longer (8 with the blocks built by half-row loads and blends).
// Of the copies the pieces store, only outputs[0]'s paid to take out (0.6
// ns); the input and the hidden activations as seen, left out for measuring
// only, changed nothing.
//
// The arithmetic is trainStep's in step.h on these sizes, operation for
// operation: every sum starts from the same first term and adds its terms in
// the same order, every product keeps its grouping, and no multiply and add
// are fused except inside the exponential, exactly where the C library fuses
// them (exp_lanes.h). The negation of the logistic function's argument is
// folded into the exponential's first operations: (-s) * c = s * (-c) and
// k * c + (-s) = k * c - s are the same doubles. The reference tests compare
// the results bit for bit in every shape.
//
// The step is three pieces of assembly, one a layer and one for the error
// terms. After each layer's logistic function the lanes whose exponential the
// four-lane form does not cover (expOutside in exp_lanes.h) are redone here
// with the library's exp, before the next piece reads them. Training on a
// text, trainSystemWindows runs the steps of its positions in a loop, each
// window's four groups read straight from the rows of the embedding table.
#include "system_step.h"

#include <math.h>
#include <stddef.h>

#include <cstdint>

#include "bits.h"
#include "exp_lanes.h"

static_assert(ASSEMBLY_FITS_THE_MODEL,
              "the assembly step is written for 16 -> 16 -> 13 and windows of four rows of four: "
              "write it for the new shape, or build with -DONDREL_ASM=OFF");

namespace {

// The step's sizes in the model's terms; the assembly's offsets and
// registers are written for the values the assertion above fixes.
constexpr int OUT_STRIDE = (SYSTEM_OUT + LANES - 1) / LANES * LANES;  // an output layer's values, padded
constexpr int LAST_OUTPUT = SYSTEM_OUT - 1;  // neuron 12, whose weights the row copy holds during a run
constexpr int HIDDEN_GROUPS = SYSTEM_HIDDEN / LANES;

// What the exponential and the outside test read, each constant in four
// lanes (the test's in eight lanes of 32 bits).
struct alignas(32) StepConstants {
    double negInvLn2N[LANES], shift[LANES], negLn2HiN[LANES], negLn2LoN[LANES];  // offsets 0, 32, 64, 96
    double c2[LANES], c3[LANES], c4[LANES], c5[LANES];                           // 128, 160, 192, 224
    double one[LANES];                                                           // 256
    // A value is outside below 2^-54 and above the largest double below 512
    // (infinities and NaNs too). The lower halves of those bounds are all
    // zeros and all ones, so the upper 32 bits decide: with m those bits
    // without the sign, m + offset as a signed integer is above bound, which
    // is the same test on m - 2^-54's upper half without sign.
    std::uint32_t magnitude[2 * LANES];  // 288: all but the sign bit
    std::uint32_t offset[2 * LANES];     // 320: 2^31 - 2^-54's upper half
    std::uint32_t bound[2 * LANES];      // 352: 2^31 + (the largest's upper half - 2^-54's)
    // EXP_TABLE twice over: a lane's (tail, scale) pair is then the one its
    // low byte numbers, with no mask for the index's seven bits. The scale's
    // exponent comes from the whole of the lane, so pair j and pair j + 128
    // give the same scale.
    std::uint64_t table[2 * 256];  // 384
};
static_assert(offsetof(StepConstants, one) == 256 && offsetof(StepConstants, table) == 384,
              "the assembly below reads the constants at these offsets");

constexpr StepConstants stepConstants() {
    StepConstants c{};
    for (int i = 0; i < LANES; i++) {
        c.negInvLn2N[i] = -EXP_INV_LN2_N;
        c.shift[i] = EXP_SHIFT;
        c.negLn2HiN[i] = EXP_NEG_LN2_HI_N;
        c.negLn2LoN[i] = EXP_NEG_LN2_LO_N;
        c.c2[i] = EXP_C2;
        c.c3[i] = EXP_C3;
        c.c4[i] = EXP_C4;
        c.c5[i] = EXP_C5;
        c.one[i] = 1.0;
        c.magnitude[2 * i] = c.magnitude[2 * i + 1] = 0x7fffffff;
        c.offset[2 * i] = c.offset[2 * i + 1] = 0x80000000 - 0x3c900000;
        c.bound[2 * i] = c.bound[2 * i + 1] = 0x80000000 + (0x407fffff - 0x3c900000);
    }
    for (int i = 0; i < 2 * 256; i++) c.table[i] = EXP_TABLE[i % 256];
    return c;
}

// Built as the program is compiled: no code of this unit, built for AVX2,
// may run before the processor is known to have it.
constexpr StepConstants CONSTANTS = stepConstants();

// What the assembly reads besides the network's arrays (SystemArrays, at
// the offsets 0 to 88 in its order), offsets in comments.
struct StepCall {
    const double* input[MAX_CONTEXT];  // 0, 8, 16, 24: the input's four groups of four values
    const double* target;    // 32: 13 values
    double* sums;            // 40: scratch of 16 values
    double* squares;         // 48: scratch of 16 values
    double lr;               // 56
};
static_assert(offsetof(SystemArrays, output) == 88, "the assembly reads the arrays at these offsets");

// The same test as expOutside, on one value.
bool outsideLanes(double x) {
    const std::uint64_t top = bitsOf(x) >> 52 & 0x7ff;
    return top < 0x3c9 || top > 0x407;
}

// The logistic function again, with the library's exp, for the values whose
// exponential the four-lane form left to it.
void redoOutside(const double* sums, double* y, int n) {
    for (int i = 0; i < n; i++)
        if (outsideLanes(sums[i])) y[i] = 1.0 / (1.0 + exp(-sums[i]));
}

}  // namespace

// ---- the assembly ----
// AT&T operand order: "op src2, src1, dst" computes dst = src1 op src2;
// vfmadd231pd b, a, d: d = a * b + d; vfmadd213pd c, a, d: d = a * d + c;
// vfmadd132pd b, c, d: d = d * b + c; vfmsub231pd b, a, d: d = a * b - d.
// A sum or a product of two doubles is the same double in either order.
// Registers: rcx the constants; ymm0-3 a layer's four lane groups of sums;
// ymm12-15 the activations a piece hands to the next (once a layer's sums
// have read them, two of the sums' pairs of broadcasts); ymm4-7 the hidden
// error terms times the rate, which the error piece leaves for the next
// step's hidden piece.

#define NL "\n\t"

// The rule by which the last step's update moves the network, as step.h's
// movedWeight and movedBias: a weight at `w` moves by the product of its two
// factors (its later neuron's error term times the rate, the activation its
// earlier neuron had), formed in `via`, and a bias at `b` by the error term
// times the rate; the new value is stored back and left in `to`.
#define MOVED_WEIGHT(w, f1, f2, via, to)                                             \
    "vmulpd " f2 ", " f1 ", " via NL "vaddpd " w ", " via ", " to NL "vmovupd " to ", " w NL
#define MOVED_BIAS(b, scaled, to) "vaddpd " b ", " scaled ", " to NL "vmovupd " to ", " b NL

// The biases with the last step's update, each sum's first term: r9 the
// biases, ymm4-7 that step's error terms times the rate. The output layer's
// come from r11; the hidden layer's are in those registers already.
#define BIAS(q, s) MOVED_BIAS(#q "*32(%%r9)", "%%ymm" #s, "%%ymm" #q)
#define HIDDEN_BIASES BIAS(0, 4) BIAS(1, 5) BIAS(2, 6) BIAS(3, 7)
#define PENDING_BIAS(q, s) "vmovupd " #q "*32(%%r11), %%ymm" #s NL BIAS(q, s)
#define PENDING_BIASES PENDING_BIAS(0, 4) PENDING_BIAS(1, 5) PENDING_BIAS(2, 6) PENDING_BIAS(3, 7)

// One weight's term in a sum, every layer alike: the weight at `off` (r8)
// takes the last step's update as it is read, w + scaled * seen with ymm<u>
// and ymm<v> the two factors, is stored back, and its product with ymm<x>
// is added to the sum in ymm<sum>. TERM takes its input from ymm8 and what
// the last step saw from ymm9.
#define TERM_WITH(off, v, sum, x, u)                                                 \
    MOVED_WEIGHT(off "(%%r8)", "%%ymm" #v, "%%ymm" #u, "%%ymm11", "%%ymm10")         \
    "vmulpd %%ymm" #x ", %%ymm10, %%ymm10" NL                 /* w * the input */    \
    "vaddpd %%ymm10, %%ymm" #sum ", %%ymm" #sum NL
#define TERM(off, v, sum) TERM_WITH(off, v, sum, 8, 9)
#define CALL(macro, ...) macro(__VA_ARGS__)  // expands the pairs below into their two registers

// ---- the sums' schedule ----

// A layer's sums in four groups, through its weights: column k's lanes of
// group q take their term for input k. The groups go staggered, group 1 a
// term behind group 0, groups 2 and 3 two terms behind, so that the first
// groups, which the next piece reads first, are done first (about 1 ns a
// layer, see the top of this file). So input k stays broadcast for three
// terms, this step's value and the last step's in one of three pairs of
// registers (A, B, C), taken in turn. IN(k, group, d, p) broadcasts input
// k, value d of the input's group in register `group`, to pair p; `first`
// does it for input 0; Tq(k, p) is group q's term for input k.
#define PAIR_A 8, 9
#define PAIR_B 12, 13
#define PAIR_C 14, 15
#define STAGGERED(first, IN, T0, T1, T2, T3)                                         \
    first                    T0(0, A)                                                \
    IN(1, r10, 1, B)         T0(1, B) T1(0, A)                                       \
    IN(2, r10, 2, C)         T0(2, C) T1(1, B) T2(0, A) T3(0, A)                     \
    IN(3, r10, 3, A)         T0(3, A) T1(2, C) T2(1, B) T3(1, B)                     \
    IN(4, rbx, 0, B)         T0(4, B) T1(3, A) T2(2, C) T3(2, C)                     \
    IN(5, rbx, 1, C)         T0(5, C) T1(4, B) T2(3, A) T3(3, A)                     \
    IN(6, rbx, 2, A)         T0(6, A) T1(5, C) T2(4, B) T3(4, B)                     \
    IN(7, rbx, 3, B)         T0(7, B) T1(6, A) T2(5, C) T3(5, C)                     \
    IN(8, r12, 0, C)         T0(8, C) T1(7, B) T2(6, A) T3(6, A)                     \
    IN(9, r12, 1, A)         T0(9, A) T1(8, C) T2(7, B) T3(7, B)                     \
    IN(10, r12, 2, B)        T0(10, B) T1(9, A) T2(8, C) T3(8, C)                    \
    IN(11, r12, 3, C)        T0(11, C) T1(10, B) T2(9, A) T3(9, A)                   \
    IN(12, r13, 0, A)        T0(12, A) T1(11, C) T2(10, B) T3(10, B)                 \
    IN(13, r13, 1, B)        T0(13, B) T1(12, A) T2(11, C) T3(11, C)                 \
    IN(14, r13, 2, C)        T0(14, C) T1(13, B) T2(12, A) T3(12, A)                 \
    IN(15, r13, 3, A)        T0(15, A) T1(14, C) T2(13, B) T3(13, B)                 \
                                       T1(15, A) T2(14, C) T3(14, C)                 \
                                                 T2(15, A) T3(15, A)
// Group q's term for input k, through the weights at r8, the scaled error
// terms of the last step in ymm<4 + q>; a pair's first register has the
// input broadcast, its second what the last step saw.
#define G0(k, p) CALL(TERM_WITH, #k "*128", 4, 0, PAIR_##p)
#define G1(k, p) CALL(TERM_WITH, #k "*128+32", 5, 1, PAIR_##p)
#define G2(k, p) CALL(TERM_WITH, #k "*128+64", 6, 2, PAIR_##p)
#define G3(k, p) CALL(TERM_WITH, #k "*128+96", 7, 3, PAIR_##p)
#define BROADCASTS(now, seen, x, u) "vbroadcastsd " now ", %%ymm" #x NL "vbroadcastsd " seen ", %%ymm" #u NL

// ---- the hidden layer ----

// Input k: value d of the input's group in register `group` (r10, rbx, r12,
// r13), and input k of the last step's (rsi).
#define HIDDEN_INPUT(k, group, d, p) CALL(BROADCASTS, #d "*8(%%" #group ")", #k "*8(%%rsi)", PAIR_##p)
#define HIDDEN_INPUTS STAGGERED(HIDDEN_INPUT(0, r10, 0, A), HIDDEN_INPUT, G0, G1, G2, G3)

// ---- the logistic function ----
// EXP_PAIR leaves exp(-s) in the sums' registers; SIGMOID_PAIR goes on to
// 1 / (1 + exp(-s)). Two groups go through the exponential side by side, so that each computes
// while the other waits. Each has its sums' register, which takes r and what
// follows from it, five more (ymm4, 5, 7, 8 and 9; ymm10, 11, 13, 14 and 15)
// and four general registers for its table offsets (rax, rbx, r12 and r13; r8
// to r11). ymm6 and ymm12 hold the constants both groups add; the others are
// operands from memory. Their activations are left in ymm4 and ymm10.
//
// The offsets are worked out in the general registers, where it takes nothing
// from the vector units, and by instructions that leave the flags alone: the
// outside test's ZF must last to the end of the piece.
#define EXP_PAIR(sa, sb)                                                             \
    /* z = -s * 128/ln2 + shift; k = z - shift; r = k * hi - s, then k * lo + r */  \
    "vmovapd 32(%%rcx), %%ymm6" NL                                                   \
    "vmovapd " sa ", %%ymm4" NL "vfmadd132pd 0(%%rcx), %%ymm6, %%ymm4" NL            \
    "vmovapd " sb ", %%ymm10" NL "vfmadd132pd 0(%%rcx), %%ymm6, %%ymm10" NL          \
    "vsubpd %%ymm6, %%ymm4, %%ymm5" NL "vsubpd %%ymm6, %%ymm10, %%ymm11" NL          \
    "vfmsub231pd 64(%%rcx), %%ymm5, " sa NL "vfmsub231pd 64(%%rcx), %%ymm11, " sb NL \
    "vfmadd231pd 96(%%rcx), %%ymm5, " sa NL "vfmadd231pd 96(%%rcx), %%ymm11, " sb NL \
    /* each lane's table offset: z's low byte, doubled here and times 8 in the */    \
    /* address, so 16 bytes a pair; z << 45, the scale's exponent */                 \
    "vmovq %%xmm4, %%rax" NL "vpextrq $1, %%xmm4, %%rbx" NL                          \
    "vextracti128 $1, %%ymm4, %%xmm7" NL                                             \
    "vmovq %%xmm7, %%r12" NL "vpextrq $1, %%xmm7, %%r13" NL                          \
    "vmovq %%xmm10, %%r8" NL "vpextrq $1, %%xmm10, %%r9" NL                          \
    "vextracti128 $1, %%ymm10, %%xmm13" NL                                           \
    "vmovq %%xmm13, %%r10" NL "vpextrq $1, %%xmm13, %%r11" NL                        \
    "movzbl %%al, %%eax" NL "movzbl %%bl, %%ebx" NL                                  \
    "movzbl %%r12b, %%r12d" NL "movzbl %%r13b, %%r13d" NL                            \
    "movzbl %%r8b, %%r8d" NL "movzbl %%r9b, %%r9d" NL                                \
    "movzbl %%r10b, %%r10d" NL "movzbl %%r11b, %%r11d" NL                            \
    "lea (%%rax,%%rax), %%eax" NL "lea (%%rbx,%%rbx), %%ebx" NL                      \
    "lea (%%r12,%%r12), %%r12d" NL "lea (%%r13,%%r13), %%r13d" NL                    \
    "lea (%%r8,%%r8), %%r8d" NL "lea (%%r9,%%r9), %%r9d" NL                          \
    "lea (%%r10,%%r10), %%r10d" NL "lea (%%r11,%%r11), %%r11d" NL                    \
    "vpsllq $45, %%ymm4, %%ymm4" NL "vpsllq $45, %%ymm10, %%ymm10" NL                \
    /* the (tail, scale) pairs: tails to ymm8 and ymm14, scales to ymm5 and ymm11 */ \
    "vmovdqa 384(%%rcx,%%rax,8), %%xmm5" NL "vinserti128 $1, 384(%%rcx,%%r12,8), %%ymm5, %%ymm5" NL \
    "vmovdqa 384(%%rcx,%%rbx,8), %%xmm7" NL "vinserti128 $1, 384(%%rcx,%%r13,8), %%ymm7, %%ymm7" NL \
    "vmovdqa 384(%%rcx,%%r8,8), %%xmm11" NL "vinserti128 $1, 384(%%rcx,%%r10,8), %%ymm11, %%ymm11" NL \
    "vmovdqa 384(%%rcx,%%r9,8), %%xmm13" NL "vinserti128 $1, 384(%%rcx,%%r11,8), %%ymm13, %%ymm13" NL \
    "vpunpcklqdq %%ymm7, %%ymm5, %%ymm8" NL "vpunpckhqdq %%ymm7, %%ymm5, %%ymm5" NL  \
    "vpunpcklqdq %%ymm13, %%ymm11, %%ymm14" NL "vpunpckhqdq %%ymm13, %%ymm11, %%ymm11" NL \
    "vpaddq %%ymm4, %%ymm5, %%ymm5" NL "vpaddq %%ymm10, %%ymm11, %%ymm11" NL         \
    /* r * c3 + c2, r * c5 + c4, r^2, r + tail, r^4 */                               \
    "vmovapd 128(%%rcx), %%ymm6" NL "vmovapd 192(%%rcx), %%ymm12" NL                 \
    "vmovapd " sa ", %%ymm4" NL "vfmadd132pd 160(%%rcx), %%ymm6, %%ymm4" NL          \
    "vmovapd " sb ", %%ymm10" NL "vfmadd132pd 160(%%rcx), %%ymm6, %%ymm10" NL        \
    "vmovapd " sa ", %%ymm9" NL "vfmadd132pd 224(%%rcx), %%ymm12, %%ymm9" NL         \
    "vmovapd " sb ", %%ymm15" NL "vfmadd132pd 224(%%rcx), %%ymm12, %%ymm15" NL       \
    "vmulpd " sa ", " sa ", %%ymm7" NL "vmulpd " sb ", " sb ", %%ymm13" NL         \
    "vaddpd %%ymm8, " sa ", " sa "" NL "vaddpd %%ymm14, " sb ", " sb "" NL         \
    "vmulpd %%ymm7, %%ymm7, %%ymm8" NL "vmulpd %%ymm13, %%ymm13, %%ymm14" NL         \
    /* the polynomial; exp(-s) = scale * p + scale; 1 / (1 + exp(-s)) */             \
    "vfmadd231pd %%ymm7, %%ymm4, " sa "" NL "vfmadd231pd %%ymm13, %%ymm10, " sb "" NL \
    "vfmadd231pd %%ymm9, %%ymm8, " sa "" NL "vfmadd231pd %%ymm15, %%ymm14, " sb "" NL \
    "vfmadd213pd %%ymm5, %%ymm5, " sa "" NL "vfmadd213pd %%ymm11, %%ymm11, " sb "" NL
#define SIGMOID_PAIR(sa, sb)                                                         \
    EXP_PAIR(sa, sb)                                                                 \
    "vmovapd 256(%%rcx), %%ymm4" NL                                                  \
    "vaddpd %%ymm4, " sa ", " sa "" NL "vaddpd %%ymm4, " sb ", " sb "" NL          \
    "vdivpd " sb ", %%ymm4, %%ymm10" NL "vdivpd " sa ", %%ymm4, %%ymm4" NL

// The lanes of groups a and b that lie outside the four-lane exponential,
// set in ymm<to>. Whether a value is outside shows in its upper 32 bits, so
// the test takes both groups' upper halves at once, in 32-bit lanes.
#define OUTSIDE(a, b, to)                                                            \
    "vshufps $0xdd, %%ymm" #b ", %%ymm" #a ", %%ymm4" NL                             \
    "vandps 288(%%rcx), %%ymm4, %%ymm4" NL "vpaddd 320(%%rcx), %%ymm4, %%ymm4" NL    \
    "vpcmpgtd 352(%%rcx), %%ymm4, %%ymm" #to NL

// The logistic function of the four groups of sums in ymm0-3: the
// activations to rdi's array and to ymm12-15. ZF is clear where a lane is
// outside (nothing after the test writes the flags), and only then are the
// sums stored to rdx's array, for redoOutside: `last` stores the last group.
// `pad` and `unpad` treat the padding lanes of 13 neurons.
#define SIGMOID_LAYER(pad, last, unpad)                                              \
    pad                                                                              \
    OUTSIDE(0, 1, 5) OUTSIDE(2, 3, 6) "vpor %%ymm6, %%ymm5, %%ymm5" NL               \
    "vptest %%ymm5, %%ymm5" NL                                                       \
    /* the sums, for the lanes to redo */                                            \
    "jz 1f" NL                                                                       \
    "vmovupd %%ymm0, 0(%%rdx)" NL "vmovupd %%ymm1, 32(%%rdx)" NL                     \
    "vmovupd %%ymm2, 64(%%rdx)" NL last                                              \
    "1:" NL                                                                          \
    SIGMOID_PAIR("%%ymm0", "%%ymm1")                                                 \
    "vmovupd %%ymm4, 0(%%rdi)" NL "vmovupd %%ymm10, 32(%%rdi)" NL                    \
    "vmovapd %%ymm4, %%ymm0" NL "vmovapd %%ymm10, %%ymm1" NL                         \
    SIGMOID_PAIR("%%ymm2", "%%ymm3")                                                 \
    unpad                                                                            \
    "vmovupd %%ymm4, 64(%%rdi)" NL "vmovupd %%ymm10, 96(%%rdi)" NL                   \
    "vmovapd %%ymm0, %%ymm12" NL "vmovapd %%ymm1, %%ymm13" NL                        \
    "vmovapd %%ymm4, %%ymm14" NL "vmovapd %%ymm10, %%ymm15" NL
#define LAST_GROUP "vmovupd %%ymm3, 96(%%rdx)" NL
// The padding lanes of 13 neurons' last group take 1.0 on the way in, a value
// inside the four-lane form, and keep their sums: PAD_13 stores that group's
// sums every time, for UNPAD_13 to take back.
#define PAD_13 "vmovupd %%ymm3, 96(%%rdx)" NL "vblendpd $0xe, 256(%%rcx), %%ymm3, %%ymm3" NL
#define UNPAD_13 "vblendpd $0xe, 96(%%rdx), %%ymm10, %%ymm10" NL

// ---- the output layer ----

// Hidden neuron k's term in the output sums: in the first three groups
// through column k of the column copy (r8), rsi the hidden activations the
// last step saw; in output neuron 12's sum (xmm7) its product from the
// scratch (PRODUCTS_12), as group 3's term. A sum's first term waits for its
// activation, which comes from its register (ymm12). The others come from
// the layer's array (r10): a broadcast from memory takes a load, which is
// free here, where a shuffle out of a register takes the unit that the
// products and sums need. All the activations are in that one array, so
// the schedule's input groups do not matter here.
#define OUTPUT_FIRST CALL(BROADCASTS, "%%xmm12", "0(%%rsi)", PAIR_A)
#define OUTPUT_INPUT(k, group, d, p) CALL(BROADCASTS, #k "*8(%%r10)", #k "*8(%%rsi)", PAIR_##p)
#define NEURON_12(k, p) "vaddsd " #k "*8(%%rdx), %%xmm7, %%xmm7" NL
#define OUTPUT_INPUTS STAGGERED(OUTPUT_FIRST, OUTPUT_INPUT, G0, G1, G2, NEURON_12)

// Output neuron 12, the last group's one neuron, through row 12 of the row
// copy (rax): its weights take the last step's update, and their products
// with the hidden activations (ymm12-15), four at a time, go to rdx's
// scratch. Its sum starts from the bias in ymm3's first lane and adds them
// one by one in the schedule (NEURON_12), in order. Through the column copy
// they took a group of 16 terms of their own, three quarters of it padding.
// The column copy's lane 12 is left as it was until the run ends, and then
// takes the row's values (endSteps).
#define ROW_12_GROUP(g, h)                                                           \
    MOVED_WEIGHT("12*128+" #g "*32(%%rax)", "%%ymm9", #g "*32(%%rsi)", "%%ymm10", "%%ymm10") \
    "vmulpd %%ymm" #h ", %%ymm10, %%ymm10" NL "vmovupd %%ymm10, " #g "*32(%%rdx)" NL
#define PRODUCTS_12                                                                  \
    "mov 64(%[s]), %%rax" NL "vbroadcastsd 96(%%r11), %%ymm9" NL                     \
    ROW_12_GROUP(0, 12) ROW_12_GROUP(1, 13) ROW_12_GROUP(2, 14) ROW_12_GROUP(3, 15)  \
    "vmovapd %%xmm3, %%xmm7" NL

// ---- the error terms ----

// Output error terms of group q into ymm<q>: (e * o) * (1 - o), e = t - o,
// with ymm<o> the activations, ymm11 the targets and ymm8 1.0; the squares
// e * e to rdx's array.
#define OUTPUT_ERROR(q, o)                                                           \
    "vsubpd %%ymm" #o ", %%ymm11, %%ymm11" NL                                        \
    "vmulpd %%ymm11, %%ymm11, %%ymm10" NL                                            \
    "vmovupd %%ymm10, " #q "*32(%%rdx)" NL                                           \
    "vmulpd %%ymm" #o ", %%ymm11, %%ymm" #q NL                                       \
    "vsubpd %%ymm" #o ", %%ymm8, %%ymm9" NL                                          \
    "vmulpd %%ymm9, %%ymm" #q ", %%ymm" #q NL

// Output neuron j's term in the hidden error sums (ymm4-7), through row j of
// the row copy (r8): its error term, `error`, broadcast to ymm8 (the first
// from ymm0, the others from r9's array); r11 the last step's scaled error
// terms, ymm12-15 the hidden activations it saw.
#define ERROR_TERM(j) #j "*8(%%r9)"
#define BACK_ROW(j, error)                                                           \
    BROADCASTS(error, #j "*8(%%r11)", 8, 9)                                          \
    TERM(#j "*128", 12, 4) TERM(#j "*128+32", 13, 5) TERM(#j "*128+64", 14, 6) TERM(#j "*128+96", 15, 7)
// Row 12 took the last step's update in the output piece: its terms are
// plain products with the error term.
#define PLAIN_TERM(off, sum)                                                         \
    "vmulpd " off "(%%r8), %%ymm8, %%ymm10" NL "vaddpd %%ymm10, %%ymm" #sum ", %%ymm" #sum NL
#define BACK_ROW_12                                                                  \
    "vbroadcastsd " ERROR_TERM(12) ", %%ymm8" NL                                     \
    PLAIN_TERM("12*128", 4) PLAIN_TERM("12*128+32", 5) PLAIN_TERM("12*128+64", 6) PLAIN_TERM("12*128+96", 7)
#define BACK_ROWS                                                                    \
    BACK_ROW(0, "%%xmm0") BACK_ROW(1, ERROR_TERM(1)) BACK_ROW(2, ERROR_TERM(2))       \
    BACK_ROW(3, ERROR_TERM(3)) BACK_ROW(4, ERROR_TERM(4)) BACK_ROW(5, ERROR_TERM(5))  \
    BACK_ROW(6, ERROR_TERM(6)) BACK_ROW(7, ERROR_TERM(7)) BACK_ROW(8, ERROR_TERM(8))  \
    BACK_ROW(9, ERROR_TERM(9)) BACK_ROW(10, ERROR_TERM(10)) BACK_ROW(11, ERROR_TERM(11)) \
    BACK_ROW_12

// This step's update of the output layer left pending, once the last one
// has moved the row copy (so after BACK_ROW): the error terms of group q (ymm<q>) times the rate
// (ymm8), and the hidden activations (r10) as seen.
#define OUTPUT_PENDING(q)                                                            \
    "vmulpd %%ymm8, %%ymm" #q ", %%ymm11" NL                                         \
    "vmovupd %%ymm11, " #q "*32(%%r11)" NL                                           \
    "vmovupd " #q "*32(%%r10), %%ymm11" NL                                           \
    "vmovupd %%ymm11, " #q "*32(%%rsi)" NL

// The hidden error terms of group q from their sums in ymm<e>, times the rate
// (ymm8) and left pending (rbx, and ymm<e> for the next step); ymm9 1.0, r10
// the hidden activations.
#define HIDDEN_ERROR(q, e)                                                           \
    "vmulpd " #q "*32(%%r10), %%ymm" #e ", %%ymm" #e NL                              \
    "vsubpd " #q "*32(%%r10), %%ymm9, %%ymm11" NL                                    \
    "vmulpd %%ymm11, %%ymm" #e ", %%ymm" #e NL                                       \
    "vmulpd %%ymm8, %%ymm" #e ", %%ymm" #e NL                                        \
    "vmovupd %%ymm" #e ", " #q "*32(%%rbx)" NL

// All a piece writes but its operands: ymm4-7 are the hidden and error
// pieces' operands (the error terms they pass on) and the output piece's
// scratch.
#define CLOBBERS_BUT_HELD                                                            \
    "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm8", "xmm9", "xmm10", "xmm11", "cc", "memory"
#define CLOBBERS CLOBBERS_BUT_HELD, "xmm4", "xmm5", "xmm6", "xmm7"

// ---- the three pieces ----
// %[s]: the network's arrays (SystemArrays); %[c]: the call's (StepCall).
// Each piece starts on a 64-byte boundary: placed as it happened to fall, the
// same code once ran a fifth slower.

// Group g of the input, from `group`, as seen (rsi). Only the last step's
// input goes to outputs[0], as the steps end (endSteps): stored there by
// every step as well, it made a step 0.6 ns longer.
#define INPUT_COPY(g, group, via)                                                    \
    "vmovupd 0(%%" #group "), %%ymm" #via NL "vmovupd %%ymm" #via ", " #g "*32(%%rsi)" NL

// The hidden layer's sums through its weights with the last step's update
// applied as they are read; its activations; the input as seen.
#define HIDDEN_LAYER                                                                 \
    ".p2align 6" NL                                                                  \
    "mov 0(%[s]), %%r8" NL "mov 8(%[s]), %%r9" NL "mov 24(%[s]), %%r11" NL           \
    "mov 32(%[s]), %%rsi" NL "mov 40(%[s]), %%rdi" NL                                \
    "mov 0(%[c]), %%r10" NL "mov 8(%[c]), %%rbx" NL "mov 16(%[c]), %%r12" NL         \
    "mov 24(%[c]), %%r13" NL "mov 40(%[c]), %%rdx" NL "lea %[k], %%rcx" NL           \
    HIDDEN_BIASES HIDDEN_INPUTS                                                      \
    /* the input as this step saw it, for the update it leaves pending, once */     \
    /* the sums have read the last step's */                                         \
    INPUT_COPY(0, r10, 8) INPUT_COPY(1, rbx, 9) INPUT_COPY(2, r12, 10) INPUT_COPY(3, r13, 11) \
    SIGMOID_LAYER("", LAST_GROUP, "")

// The output layer's sums through the column copy (neuron 12's through row
// 12 of the row copy), with the last step's update applied as it is read,
// from the hidden activations in ymm12-15; its activations.
#define OUTPUT_LAYER                                                                 \
    ".p2align 6" NL                                                                  \
    "mov 48(%[s]), %%r8" NL "mov 56(%[s]), %%r9" NL "mov 72(%[s]), %%r11" NL         \
    "mov 80(%[s]), %%rsi" NL "mov 88(%[s]), %%rdi" NL "mov 40(%[s]), %%r10" NL       \
    "mov 40(%[c]), %%rdx" NL "lea %[k], %%rcx" NL                                    \
    PENDING_BIASES PRODUCTS_12 OUTPUT_INPUTS "vblendpd $1, %%ymm7, %%ymm3, %%ymm3" NL \
    SIGMOID_LAYER(PAD_13, "", UNPAD_13)

// The output error terms from the activations in ymm12-15; the hidden error
// terms through the row copy, with the last step's update applied as it is
// read (row 12 has it already); this step's update left pending.
#define ERROR_TERMS                                                                  \
    ".p2align 6" NL                                                                  \
    "mov 64(%[s]), %%r8" NL "mov 40(%[s]), %%r10" NL "mov 72(%[s]), %%r11" NL        \
    "mov 80(%[s]), %%rsi" NL "mov 32(%[c]), %%rdi" NL "mov 48(%[c]), %%rdx" NL       \
    "lea %[k], %%rcx" NL "mov 24(%[s]), %%rbx" NL                                    \
    "vmovapd 256(%%rcx), %%ymm8" NL                                                  \
    "vmovupd 0(%%rdi), %%ymm11" NL OUTPUT_ERROR(0, 12)                               \
    "vmovupd 32(%%rdi), %%ymm11" NL OUTPUT_ERROR(1, 13)                              \
    "vmovupd 64(%%rdi), %%ymm11" NL OUTPUT_ERROR(2, 14)                              \
    "vmovsd 96(%%rdi), %%xmm11" NL OUTPUT_ERROR(3, 15) /* the one target of 12-15 */ \
    /* the error terms, for BACK_ROW, to the scratch of sums */                      \
    "mov 40(%[c]), %%r9" NL "vmovupd %%ymm0, 0(%%r9)" NL "vmovupd %%ymm1, 32(%%r9)" NL \
    "vmovupd %%ymm2, 64(%%r9)" NL "vmovupd %%ymm3, 96(%%r9)" NL                      \
    "vmovupd 0(%%rsi), %%ymm12" NL "vmovupd 32(%%rsi), %%ymm13" NL                   \
    "vmovupd 64(%%rsi), %%ymm14" NL "vmovupd 96(%%rsi), %%ymm15" NL                  \
    "vxorpd %%ymm4, %%ymm4, %%ymm4" NL "vxorpd %%ymm5, %%ymm5, %%ymm5" NL            \
    "vxorpd %%ymm6, %%ymm6, %%ymm6" NL "vxorpd %%ymm7, %%ymm7, %%ymm7" NL            \
    BACK_ROWS                                                                        \
    "vbroadcastsd 56(%[c]), %%ymm8" NL                                               \
    OUTPUT_PENDING(0) OUTPUT_PENDING(1) OUTPUT_PENDING(2) OUTPUT_PENDING(3)          \
    "vmovapd 256(%%rcx), %%ymm9" NL                                                  \
    HIDDEN_ERROR(0, 4) HIDDEN_ERROR(1, 5) HIDDEN_ERROR(2, 6) HIDDEN_ERROR(3, 7)

namespace {

// A step's loss: its squared errors summed in order, as trainStep sums them.
inline double lossOf(const double* squares) {
    // From the first square, not from 0.0 + it: a square is never -0.0, so the
    // two are the same double.
    double total = squares[0];
    for (int j = 1; j < SYSTEM_OUT; j++) total = total + squares[j];
    return total;
}

// One step on the input and target that `call` names, its scratch there;
// unless `total` is null, the last step's loss, still in the scratch, is
// added to it while this one's hidden layer computes. `held` has the pending
// hidden error terms times the rate, as in the network's array, and takes
// this step's.
// Without the stack protector's canary: its only arrays are the scratch that
// the assembly writes at offsets fixed here.
__attribute__((no_stack_protector, always_inline)) inline void systemStep(const SystemArrays& arrays,
                                                                           const StepCall& call, double* total,
                                                                           __m256d* held) {
    // The last step's hidden error terms times the rate, held from its error
    // piece to this step's hidden piece in ymm4-7: through memory, the first
    // sums waited for a store to reach a load.
    register __m256d h0 asm("ymm4") = held[0], h1 asm("ymm5") = held[1], h2 asm("ymm6") = held[2],
                     h3 asm("ymm7") = held[3];
    // A layer's activations pass to the next piece in ymm12-15; a layer with
    // a lane outside the four-lane exponential has them redone, and reloaded.
    register __m256d g0 asm("ymm12"), g1 asm("ymm13"), g2 asm("ymm14"), g3 asm("ymm15");
#define RELOAD(y) g0 = _mm256_loadu_pd(y), g1 = _mm256_loadu_pd(y + 4), g2 = _mm256_loadu_pd(y + 8), g3 = _mm256_loadu_pd(y + 12)
#define STEP_INPUTS [s] "r"(&arrays), [c] "r"(&call), [k] "m"(CONSTANTS)
    bool outside;
    asm volatile(HIDDEN_LAYER : "=@ccnz"(outside), "=x"(g0), "=x"(g1), "=x"(g2), "=x"(g3), "+x"(h0), "+x"(h1), "+x"(h2), "+x"(h3) : STEP_INPUTS : CLOBBERS_BUT_HELD);
    if (total) *total = lossOf(call.squares) + *total;
    if (outside) {
        redoOutside(call.sums, arrays.hidden, SYSTEM_HIDDEN);
        RELOAD(arrays.hidden);
    }
    asm volatile(OUTPUT_LAYER : "=@ccnz"(outside), "+x"(g0), "+x"(g1), "+x"(g2), "+x"(g3) : STEP_INPUTS : CLOBBERS);
    if (outside) {
        redoOutside(call.sums, arrays.output, SYSTEM_OUT);
        RELOAD(arrays.output);
    }
    asm volatile(ERROR_TERMS : "+x"(g0), "+x"(g1), "+x"(g2), "+x"(g3), "=x"(h0), "=x"(h1), "=x"(h2), "=x"(h3) : STEP_INPUTS : CLOBBERS_BUT_HELD);
    held[0] = h0, held[1] = h1, held[2] = h2, held[3] = h3;
}

// Row id of the table of targets: 1.0 at id, padded to 16 values.
struct alignas(32) Targets {
    double row[SYSTEM_OUT][OUT_STRIDE];
};
constexpr Targets targets() {
    Targets t{};
    for (int id = 0; id < SYSTEM_OUT; id++) t.row[id][id] = 1.0;
    return t;
}
constexpr Targets TARGETS = targets();
alignas(32) constexpr double ZEROS[EMBED_DIM] = {};

// What the steps leave undone as they end: the column copy's weights into
// output neuron 12 from the row copy, where the steps keep them, and the
// last step's input in outputs[0], which is the input as it saw it.
inline void endSteps(const SystemArrays& arrays, bool any) {
    _mm256_zeroupper();  // the pieces leave the registers' upper halves in use
    for (int k = 0; k < SYSTEM_HIDDEN; k++)
        arrays.w1[k * OUT_STRIDE + LAST_OUTPUT] = arrays.rows1[LAST_OUTPUT * SYSTEM_HIDDEN + k];
    if (any)
        for (int i = 0; i < SYSTEM_IN; i++) arrays.x[i] = arrays.acts0[i];
}

inline void holdPending(const SystemArrays& arrays, __m256d* held) {
    for (int q = 0; q < HIDDEN_GROUPS; q++) held[q] = _mm256_loadu_pd(arrays.scaled0 + LANES * q);
}

}  // namespace

__attribute__((no_stack_protector)) double trainSystemStep(const SystemArrays& arrays, const double* input,
                                                           const double* target, double lr) {
    alignas(32) double sums[SYSTEM_HIDDEN], squares[OUT_STRIDE];
    const StepCall call = {{input, input + EMBED_DIM, input + 2 * EMBED_DIM, input + 3 * EMBED_DIM}, target, sums, squares, lr};
    __m256d held[HIDDEN_GROUPS];
    holdPending(arrays, held);
    systemStep(arrays, call, nullptr, held);
    endSteps(arrays, true);
    return lossOf(squares);
}

__attribute__((no_stack_protector)) double trainSystemWindows(const SystemArrays& arrays, const TokenWindows& windows,
                                                              double total) {
    alignas(32) double sums[SYSTEM_HIDDEN], squares[OUT_STRIDE];
    StepCall call = {{}, nullptr, sums, squares, windows.lr};
    const uint8_t* ids = windows.ids;
    __m256d held[HIDDEN_GROUPS];
    holdPending(arrays, held);
    // Each step's loss is summed during the next one, from squares long since
    // written, while the hidden layer's logistic function waits: summed as its
    // own step ended, its chain of 13 adds held up everything behind it.
    //
    // The rows of the four ids before a position, oldest first, zeros behind
    // near the start of the text. From one position to the next the window
    // takes the row of the id just trained: into the first zeros, or at the
    // end as the oldest row leaves.
    //
    // The run's first step, which has no loss before it, and the steps that
    // fill the window go first, so that the loop that takes nearly all the
    // steps tests neither: with those tests in it, a step took 2 to 3 ns more.
    const size_t start = windows.from < MAX_CONTEXT ? 0 : windows.from - MAX_CONTEXT;
    for (size_t g = 0; g < MAX_CONTEXT; g++)
        call.input[g] = start + g < windows.from ? windows.rows + EMBED_DIM * ids[start + g] : ZEROS;
    size_t i = windows.from;
    for (; i < windows.to && (i == windows.from || i < MAX_CONTEXT); i++) {
        call.target = TARGETS.row[ids[i]];
        systemStep(arrays, call, i > windows.from ? &total : nullptr, held);
        const double* row = windows.rows + EMBED_DIM * ids[i];
        if (i < MAX_CONTEXT) {
            call.input[i] = row;
        } else {
            call.input[0] = call.input[1], call.input[1] = call.input[2], call.input[2] = call.input[3];
            call.input[3] = row;
        }
    }
    // The window slides by plain assignments: written through a lambda, GCC
    // moved the four pointers with vector instructions, and a step took 1.5 ns
    // more.
    for (; i < windows.to; i++) {
        call.target = TARGETS.row[ids[i]];
        systemStep(arrays, call, &total, held);
        call.input[0] = call.input[1], call.input[1] = call.input[2], call.input[2] = call.input[3];
        call.input[3] = windows.rows + EMBED_DIM * ids[i];
    }
    const bool trained = windows.to > windows.from;
    endSteps(arrays, trained);
    if (trained) total = lossOf(squares) + total;
    return total;
}

// The step's exponential on its own: EXP_PAIR on two groups, and the lanes
// that the step's own outside test (OUTSIDE) hands to the library's exp taken
// from it, as the step redoes them.
void expEightInStep(const double* x, double* y) {
    alignas(32) double sums[8];
    alignas(32) std::uint32_t outside[8];
    for (int i = 0; i < 8; i++) sums[i] = -x[i];  // an exact change of sign
    asm volatile("lea %[k], %%rcx" NL
                 "vmovapd 0(%[x]), %%ymm0" NL "vmovapd 32(%[x]), %%ymm1" NL
                 OUTSIDE(0, 1, 5) "vmovdqa %%ymm5, 0(%[o])" NL
                 EXP_PAIR("%%ymm0", "%%ymm1")
                 "vmovupd %%ymm0, 0(%[y])" NL "vmovupd %%ymm1, 32(%[y])" NL "vzeroupper" NL
                 :
                 : [x] "r"(sums), [y] "r"(y), [o] "r"(outside), [k] "m"(CONSTANTS)
                 : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "xmm0", "xmm1", "xmm2", "xmm3",
                   "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                   "xmm15", "cc", "memory");
    // OUTSIDE's lanes: both groups' upper halves, shuffled into the order
    // a0 a1 b0 b1 a2 a3 b2 b3.
    const int lane[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (int i = 0; i < 8; i++)
        if (outside[i] != 0) y[lane[i]] = exp(x[lane[i]]);
}

void expEightChained(double* x, long rounds) {
    if (rounds < 1) return;
    asm volatile("lea %[k], %%rcx" NL
                 "vmovupd 0(%[x]), %%ymm0" NL "vmovupd 32(%[x]), %%ymm1" NL
                 "2:" NL
                 EXP_PAIR("%%ymm0", "%%ymm1")
                 "dec %[n]" NL "jnz 2b" NL
                 "vmovupd %%ymm0, 0(%[x])" NL "vmovupd %%ymm1, 32(%[x])" NL "vzeroupper" NL
                 : [n] "+r"(rounds)
                 : [x] "r"(x), [k] "m"(CONSTANTS)
                 : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "xmm0", "xmm1", "xmm2", "xmm3",
                   "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                   "xmm15", "cc", "memory");
}
