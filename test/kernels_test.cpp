// Every implementation of the training step that this build holds, called
// directly on the same networks and inputs as the straightforward reference
// and held to it bit for bit: the portable kernels, the AVX2 kernels in C++
// (the system's shape included, which the program itself gives to the
// assembly), and the AVX2 kernels with the system's step in assembly. Each
// state below drives the step down one of its branches; a difference names
// the implementation, the shape, the state, the step and the first value
// that differs, with both bit patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "Ondrel/avx2.h"
#include "Ondrel/bits.h"
#include "Ondrel/exp.h"
#include "Ondrel/portable.h"
#include "expect.h"
#include "reference.h"

namespace {

struct Implementation {
    std::string name;
    const StepKernels* kernels;
    // Why it cannot run here, or "" where it can.
    std::function<std::string()> cannotRun;
    // What of its code it shares with another implementation, for a shape:
    // a slip there fails both.
    std::function<std::string(const std::vector<int>& shape)> shares = [](const std::vector<int>&) { return ""; };
};

void PrintTo(const Implementation& impl, std::ostream* out) { *out << impl.name; }

std::string avx2CannotRun() {
    if (!cpuRunsExpLanes()) return "this processor lacks AVX2 or FMA";
    // The AVX2 kernels take the four-lane exponential, which stands for the
    // library's only where the check found its bits.
    if (!expInLanes()) return std::string("the four-lane exponential is not the library's here: ") + describe(expChoice());
    return "";
}

std::vector<Implementation> implementations() {
    std::vector<Implementation> all = {{"portable", &PORTABLE_KERNELS, [] { return std::string(); }},
                                       {"avx2", &AVX2_KERNELS, avx2CannotRun}};
    if (AVX2_ASSEMBLY_KERNELS)
        all.push_back({"avx2_assembly", AVX2_ASSEMBLY_KERNELS, avx2CannotRun, [](const std::vector<int>& shape) {
                           if (!isSystemShape(static_cast<int>(shape.size()), shape.data()))
                               return " (a shape the assembly is not written for: it runs the C++ code of Ondrel/step.h, "
                                      "as avx2 does, so a slip there fails both)";
                           return " (the forward pass, a run's first step and the settling of an update run the C++ "
                                  "code of Ondrel/step.h, as in avx2)";
                       }});
    return all;
}

// The first value in which the fast network differs from the reference, or
// "": its activations, then every bias and weight. The parameters are read
// from a copy, which settles its pending update, so the network trains on
// as it was.
std::string firstDifference(const NeuralNetwork& fast, const ReferenceNetwork& ref) {
    const auto differs = [](const std::string& what, double got, double expected) {
        return sameBits(got, expected) ? std::string()
                                       : what + ": got " + bitsText(got) + ", the reference " + bitsText(expected);
    };
    const auto outputs = NetworkInspector::outputs(fast);
    for (size_t l = 0; l < outputs.size() && l < ref.outputs.size(); l++)
        for (size_t j = 0; j < outputs[l].size() && j < ref.outputs[l].size(); j++) {
            std::string d = differs("activation " + std::to_string(j) + " of layer " + std::to_string(l),
                                    outputs[l][j], ref.outputs[l][j]);
            if (!d.empty()) return d;
        }
    NeuralNetwork settled(fast);
    const auto w = NetworkInspector::weights(settled);
    const auto b = NetworkInspector::biases(settled);
    for (size_t l = 0; l < w.size(); l++)
        for (size_t j = 0; j < w[l].size(); j++) {
            const std::string neuron = "neuron " + std::to_string(j) + " of layer " + std::to_string(l + 1);
            std::string d = differs("the bias of " + neuron, b[l][j], ref.biases[l][j]);
            for (size_t k = 0; d.empty() && k < w[l][j].size(); k++)
                d = differs("the weight from neuron " + std::to_string(k) + " into " + neuron, w[l][j][k],
                            ref.weights[l][j][k]);
            if (!d.empty()) return d;
        }
    return "";
}

// The two networks of one comparison, built from the same draws, and what
// each state does to both.
class Twins {
public:
    Twins(const std::vector<int>& shape, const StepKernels& kernels)
        : layers(layersOf(shape)),
          fast((std::srand(5), NeuralNetwork(layers.data(), static_cast<int>(layers.size())))),
          ref((std::srand(5), ReferenceNetwork(layers.data(), static_cast<int>(layers.size())))),
          gen(17) {
        NetworkInspector::useKernels(fast, kernels);
    }

    int inputs() const { return ref.sizes.front(); }
    int outputs() const { return ref.sizes.back(); }

    std::vector<double> draw(int n, double from, double to) {
        std::uniform_real_distribution<double> value(from, to);
        std::vector<double> v;
        for (int i = 0; i < n; i++) v.push_back(value(gen));
        return v;
    }

    // The largest magnitude of a first layer's sum in the steps so far, as
    // the reference sums them: what shows that a state reaches the sums it
    // is meant for.
    double largestSum = 0.0;

    // One step on both; returns the first difference, or "".
    std::string train(const std::vector<double>& input, double lr) {
        for (size_t j = 0; j < ref.weights[0].size(); j++) {
            double sum = ref.biases[0][j];
            for (size_t k = 0; k < input.size(); k++) sum += ref.weights[0][j][k] * input[k];
            largestSum = std::fmax(largestSum, std::fabs(sum));
        }
        const std::vector<double> target = draw(outputs(), 0.0, 1.0);
        const double got = fast.train(input, target, lr), expected = ref.train(input, target, lr);
        if (!sameBits(got, expected)) return "the loss: got " + bitsText(got) + ", the reference " + bitsText(expected);
        return firstDifference(fast, ref);
    }

    // A forward pass of the first `length` inputs on both, which settles the
    // fast network's pending update.
    std::string forward(int length) {
        const std::vector<double> input = draw(length, -2.0, 2.0);
        const std::vector<double> got = fast.feedForward(input), expected = ref.feedForward(input);
        for (size_t i = 0; i < got.size(); i++)
            if (!sameBits(got[i], expected[i]))
                return "forward output " + std::to_string(i) + ": got " + bitsText(got[i]) + ", the reference " +
                       bitsText(expected[i]);
        return firstDifference(fast, ref);
    }

    std::string windows(const TokenWindows& windows) {
        const double got = fast.trainWindows(windows, 0.125), expected = referenceWindows(ref, windows, 0.125);
        if (!sameBits(got, expected)) return "the losses' sum: got " + bitsText(got) + ", the reference " + bitsText(expected);
        return firstDifference(fast, ref);
    }

private:
    static std::vector<LayerStructure_t> layersOf(const std::vector<int>& shape) {
        std::vector<LayerStructure_t> l;
        for (int size : shape) l.push_back({size, SIGMOID});
        return l;
    }
    std::vector<LayerStructure_t> layers;
    NeuralNetwork fast;
    ReferenceNetwork ref;
    std::mt19937 gen;
};

// Runs steps on a fresh pair of networks until one differs: `step(t, i)`
// takes step i and returns the difference, or "".
using Steps = std::function<std::string(Twins&, int)>;
struct State {
    std::string name;
    int steps;
    Steps step;
    double reach = 0.0;  // a first layer's sum at least this large, in some step
};

// Plain steps: inputs drawn from [from, to], or of magnitude `huge` with
// random signs, at rate lr. Step 0 is a network's first, with no update
// pending; every later one applies the last one's.
Steps steps(double from, double to, double lr) {
    return [=](Twins& t, int) { return t.train(t.draw(t.inputs(), from, to), lr); };
}

Steps hugeInputs(double huge, double lr) {
    return [=](Twins& t, int) {
        std::vector<double> input = t.draw(t.inputs(), -1.0, 1.0);
        for (double& x : input) x = x < 0 ? -huge : huge;
        return t.train(input, lr);
    };
}

// Runs of a text's positions in windows of `context` tokens, where the
// network's input takes whole rows: runs of 1 to 5 positions from the text's
// start (the windows still filling), a forward pass between two runs (so the
// next starts with no update pending), then a long run.
Steps windowRuns(int context) {
    return [=](Twins& t, int run) -> std::string {
        if (t.inputs() % context != 0) return "";
        static const size_t cuts[] = {0, 1, 3, 6, 10, 15, 300};
        const int width = t.inputs() / context;
        std::mt19937 gen(static_cast<unsigned>(context));
        std::vector<std::uint8_t> ids;
        for (int i = 0; i < 300; i++) ids.push_back(static_cast<std::uint8_t>(gen() % static_cast<unsigned>(t.outputs())));
        const std::vector<double> rows = t.draw(t.outputs() * width, -1.5, 1.5);
        if (run == 3) {
            std::string d = t.forward(t.inputs());
            if (!d.empty()) return "the forward pass before it: " + d;
        }
        return t.windows({rows.data(), width, context, ids.data(), cuts[run], cuts[run + 1], 0.3});
    };
}

std::vector<State> states() {
    std::vector<State> all = {
        {"a first step, then steps with the last one's update pending", 8, steps(-2.0, 2.0, 0.4)},
        {"steps with forward passes of full and short inputs between them", 9,
         [](Twins& t, int i) {
             if (i % 3 == 1) return t.forward(i == 4 ? t.inputs() / 2 : t.inputs());
             return t.train(t.draw(t.inputs(), -2.0, 2.0), 0.4);
         }},
        {"sums beyond either end of the four-lane exponential's range", 12, steps(-600.0, 600.0, 0.4), 512.0},
        {"infinite sums", 6, hugeInputs(1e308, 0.4), HUGE_VAL},
        {"updates large enough to saturate every activation", 10, steps(-2.0, 2.0, 1e6)},
        // Hidden activations below 2^-8 whose updates into the output layer
        // come near the weights they move, so their last bits count.
        // (a sum of -6 gives an activation below 2^-8)
        {"small hidden activations, their updates comparable to the weights", 12, steps(-12.0, 12.0, 20.0), 6.0},
        {"a negative rate", 6, steps(-2.0, 2.0, -0.3)},
        {"a rate of zero", 4, steps(-2.0, 2.0, 0.0)},
    };
    for (int context = 1; context <= 5; context++)
        all.push_back({"runs of windows of " + std::to_string(context) + " tokens", 6, windowRuns(context)});
    return all;
}

class EveryImplementation : public ::testing::TestWithParam<Implementation> {};

}  // namespace

TEST_P(EveryImplementation, MatchesTheReferenceInEveryStateAndShape) {
    const Implementation& impl = GetParam();
    if (const std::string why = impl.cannotRun(); !why.empty()) GTEST_SKIP() << why;
    for (const State& state : states()) {
        double largestSum = 0.0;
        for (const auto& shape : SHAPES) {
            Twins t(shape, *impl.kernels);
            const auto where = [&] {
                return impl.name + " (" + impl.kernels->name + "), shape " + ::testing::PrintToString(shape) +
                       impl.shares(shape) + ", " + state.name;
            };
            for (int i = 0; i < state.steps; i++) {
                const std::string d = state.step(t, i);
                if (d.empty()) continue;
                ADD_FAILURE() << where() << ", step " << i << ": " << d;
                break;
            }
            largestSum = std::fmax(largestSum, t.largestSum);
        }
        EXPECT_GE(largestSum, state.reach) << state.name << ": no sum of a first layer in any shape was that large";
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryImplementation, ::testing::ValuesIn(implementations()),
                         [](const ::testing::TestParamInfo<Implementation>& param) { return param.param.name; });

// Windows of three rows of four values, on the system's network: the
// assembly step, written for four rows, leaves them to the step in C++, which
// takes the three rows and zeros after them.
TEST(AssemblyKernels, LeaveWindowsOfAnotherContextToTheStepInCpp) {
    if (AVX2_ASSEMBLY_KERNELS == nullptr) GTEST_SKIP() << "this build has no assembly step";
    if (const std::string why = avx2CannotRun(); !why.empty()) GTEST_SKIP() << why;
    NeuralNetwork inAssembly = initialNetwork(), inCpp = initialNetwork();
    NetworkInspector::useKernels(inAssembly, *AVX2_ASSEMBLY_KERNELS);
    NetworkInspector::useKernels(inCpp, AVX2_KERNELS);
    std::mt19937 gen(3);
    std::vector<std::uint8_t> ids;
    for (int i = 0; i < 200; i++) ids.push_back(static_cast<std::uint8_t>(gen() % MAX_VOCAB));
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    std::vector<double> rows;
    for (const auto& row : emb.matrix) rows.insert(rows.end(), row.begin(), row.end());
    for (const auto& [from, to] : {std::pair{size_t{0}, size_t{100}}, std::pair{size_t{100}, size_t{200}}}) {
        const TokenWindows windows = {rows.data(), EMBED_DIM, MAX_CONTEXT - 1, ids.data(), from, to, 0.5};
        const double got = NetworkInspector::trainWindowsUnchecked(inAssembly, windows, 0.0);
        const double expected = NetworkInspector::trainWindowsUnchecked(inCpp, windows, 0.0);
        ASSERT_TRUE(sameBits(got, expected)) << "positions " << from << " to " << to << ": got " << bitsText(got)
                                             << ", in C++ " << bitsText(expected);
    }
    EXPECT_EQ(NetworkInspector::weights(inAssembly), NetworkInspector::weights(inCpp));
}
