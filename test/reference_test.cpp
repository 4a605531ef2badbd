// The program's training against the straightforward reference: every epoch
// loss and every weight and bias the same bit pattern.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <stdexcept>
#include <sstream>

#include "expect.h"
#include "reference.h"
#include "sequence.h"

namespace {

// A dialogue text of `exchanges` made of vocabulary words, with stray bytes.
std::string dialogue(unsigned seed, int exchanges) {
    const char* words[] = {"привет", "как", "дела", "?", "я", "робот", "хорошо", " ", "\n", "x", "Да"};
    std::mt19937 gen(seed);
    std::string text = "[SYS]я робот";
    for (int x = 0; x < exchanges; x++) {
        text += "[USER]";
        for (auto n = 1 + gen() % 5; n > 0; n--) text += words[gen() % 11];
        text += "[AI]";
        for (auto n = 1 + gen() % 5; n > 0; n--) text += words[gen() % 11];
        text += "\n";
    }
    return text + "<EOS>";
}

struct Case {
    std::string name, text;
    int epochs;
    double lr;
};

std::vector<Case> cases() {
    const std::string example = "[SYS]я робот[USER]привет[AI]хорошо<EOS>";
    return {
        {"typed example", example, 5, 0.5},
        {"dialogue 1", dialogue(1, 12), 3, 0.1},
        {"dialogue 2", dialogue(2, 40), 2, 0.7},
        {"long dialogue", dialogue(3, 300), 1, 0.25},
        {"two tokens", "[SYS]хорошо", 4, 0.5},
        {"empty file", "[SYS]я робот<EOS>", 3, 0.5},
        {"rate zero", example, 3, 0.0},
        {"negative rate", example, 3, -0.3},
        {"saturating rate", example, 4, 1e6},
        {"cut marker", "[SYS]я робот[USER]прив[US", 3, 0.5},
        {"cut letter", "[SYS]я\xd1 робот[AI]хорош\xd0", 3, 0.5},
        {"one token", "[SYS]", 3, 0.5},
    };
}

}  // namespace

TEST(FastTraining, MatchesTheReferenceBitForBit) {
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        NeuralNetwork nn = initialNetwork();
        ReferenceNetwork ref = initialReferenceNetwork();
        std::vector<double> losses;
        TrainControl control;
        control.epochLosses = &losses;
        std::ostringstream out;
        trainOnSequence(nn, tok, emb, c.text, c.epochs, c.lr, out, control);
        std::vector<double> expected = referenceTrainOnSequence(ref, tok, emb, c.text, c.epochs, c.lr);

        ASSERT_EQ(losses.size(), expected.size());
        for (size_t e = 0; e < losses.size(); e++)
            EXPECT_TRUE(sameDouble(losses[e], expected[e])) << "epoch " << e + 1;

        auto w = NetworkInspector::weights(nn);
        auto b = NetworkInspector::biases(nn);
        for (size_t l = 0; l < w.size(); l++)
            for (size_t j = 0; j < w[l].size(); j++) {
                ASSERT_TRUE(sameDouble(b[l][j], ref.biases[l][j])) << l << " " << j;
                for (size_t k = 0; k < w[l][j].size(); k++)
                    ASSERT_TRUE(sameDouble(w[l][j][k], ref.weights[l][j][k])) << l << " " << j << " " << k;
            }
    }
}

namespace {

// The program's network and the reference one, built from the same draws.
struct Twins {
    NeuralNetwork fast;
    ReferenceNetwork ref;
    explicit Twins(std::vector<LayerStructure_t> layers)
        : fast((std::srand(5), NeuralNetwork(layers.data(), static_cast<int>(layers.size())))),
          ref((std::srand(5), ReferenceNetwork(layers.data(), static_cast<int>(layers.size())))) {}
};

void expectSameParameters(NeuralNetwork& nn, const ReferenceNetwork& ref) {
    auto w = NetworkInspector::weights(nn);
    auto b = NetworkInspector::biases(nn);
    ASSERT_EQ(w.size(), ref.weights.size());
    for (size_t l = 0; l < w.size(); l++)
        for (size_t j = 0; j < w[l].size(); j++) {
            ASSERT_TRUE(sameDouble(b[l][j], ref.biases[l][j])) << "bias " << l << " " << j;
            for (size_t k = 0; k < w[l][j].size(); k++)
                ASSERT_TRUE(sameDouble(w[l][j][k], ref.weights[l][j][k])) << "weight " << l << " " << j << " " << k;
        }
}

std::vector<double> draw(std::mt19937& gen, int n, double from, double to) {
    std::uniform_real_distribution<double> value(from, to);
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(value(gen));
    return v;
}

// Steps with forward passes (of full and of short inputs) in between, as
// the chat does between training commands; every loss and output the same.
void trainAndPeek(NeuralNetwork& fast, ReferenceNetwork& ref, unsigned seed, int steps) {
    std::mt19937 gen(seed);
    const int in = ref.sizes.front(), out = ref.sizes.back();
    for (int s = 0; s < steps; s++) {
        std::vector<double> input = draw(gen, in, -2.0, 2.0), target = draw(gen, out, 0.0, 1.0);
        const double lr = s % 5 == 4 ? 3.0 : 0.4;
        ASSERT_TRUE(sameDouble(fast.train(input, target, lr), ref.train(input, target, lr))) << "step " << s;
        if (s % 3 == 2) {
            input.resize(static_cast<size_t>(gen() % (in + 1)));
            std::vector<double> a = fast.feedForward(input), b = ref.feedForward(input);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); i++) ASSERT_TRUE(sameDouble(a[i], b[i])) << "pass after step " << s;
        }
    }
}

}  // namespace

TEST(FastTraining, EveryShapeMatchesTheReferenceWithPassesBetweenSteps) {
    for (const auto& shape : SHAPES) {
        std::vector<LayerStructure_t> layers;
        for (int size : shape) layers.push_back({size, SIGMOID});
        SCOPED_TRACE(::testing::PrintToString(shape));
        Twins t(layers);
        trainAndPeek(t.fast, t.ref, 11, 40);
        expectSameParameters(t.fast, t.ref);
    }
}

// Inputs in the hundreds drive hidden sums past -512 and +512, where the
// four-lane exponential leaves the value to the library's (a "saturating
// rate" in the cases above does the same to the output sums).
TEST(FastTraining, HiddenSumsBeyondTheFourLaneExponentialMatchTheReference) {
    Twins t({{16, SIGMOID}, {16, SIGMOID}, {13, SIGMOID}});
    std::mt19937 gen(7);
    bool beyond = false;  // a hidden activation below exp(-512)
    for (int s = 0; s < 60; s++) {
        std::vector<double> input = draw(gen, 16, -600.0, 600.0), target = draw(gen, 13, 0.0, 1.0);
        ASSERT_TRUE(sameDouble(t.fast.train(input, target, 0.4), t.ref.train(input, target, 0.4))) << "step " << s;
        for (double h : t.ref.outputs[1]) beyond = beyond || (h > 0.0 && h < 4.4e-223);
    }
    EXPECT_TRUE(beyond) << "no hidden sum went below -512";
    expectSameParameters(t.fast, t.ref);
}

TEST(FastTraining, ACopyMadeWithAnUpdatePendingTrainsOnAsTheReference) {
    Twins t({{5, SIGMOID}, {7, SIGMOID}, {3, SIGMOID}});
    trainAndPeek(t.fast, t.ref, 3, 4);  // the last step's update is pending
    const ReferenceNetwork then = t.ref;

    NeuralNetwork copied(t.fast);
    NeuralNetwork assigned = initialNetwork();
    assigned = t.fast;

    // The source keeps its own pending update and trains on alike.
    trainAndPeek(t.fast, t.ref, 9, 10);
    expectSameParameters(t.fast, t.ref);

    for (NeuralNetwork* nn : {&copied, &assigned}) {
        ReferenceNetwork ref = then;
        expectSameParameters(*nn, ref);
        trainAndPeek(*nn, ref, 8, 10);
        expectSameParameters(*nn, ref);
    }
}

// Runs of positions that start and end anywhere, a forward pass between two
// of them: the same losses and parameters as the reference's steps one by
// one. The first shape takes the system's own loop; the others, whose
// windows are not four rows of four, the general one.
TEST(FastTraining, TrainingOnWindowsMatchesTheReferenceStepByStep) {
    struct Shape {
        std::vector<LayerStructure_t> layers;
        int width, context;
    };
    const std::vector<Shape> shapes = {{{{16, SIGMOID}, {16, SIGMOID}, {13, SIGMOID}}, 4, 4},
                                       {{{8, SIGMOID}, {6, SIGMOID}, {13, SIGMOID}}, 2, 4},
                                       {{{12, SIGMOID}, {16, SIGMOID}, {13, SIGMOID}}, 4, 3}};
    std::mt19937 gen(21);
    std::vector<std::uint8_t> ids;
    for (int i = 0; i < 700; i++) ids.push_back(static_cast<std::uint8_t>(gen() % 13));
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.width * shape.context);
        Twins t(shape.layers);
        const std::vector<double> rows = draw(gen, 13 * shape.width, -1.0, 1.0);
        TokenWindows windows = {rows.data(), shape.width, shape.context, ids.data(), 0, 0, 0.3};
        double fast = 0.25, ref = 0.25;
        const size_t cuts[] = {1, 2, 5, 300, 301, 700};
        for (size_t c = 0; c + 1 < std::size(cuts); c++) {
            windows.from = cuts[c];
            windows.to = cuts[c + 1];
            fast = t.fast.trainWindows(windows, fast);
            ref = referenceWindows(t.ref, windows, ref);
            ASSERT_TRUE(sameDouble(fast, ref)) << "positions up to " << cuts[c + 1];
            if (cuts[c] == 5) {
                std::vector<double> input = draw(gen, shape.width * shape.context, -1.0, 1.0);
                std::vector<double> a = t.fast.feedForward(input), b = t.ref.feedForward(input);
                for (size_t i = 0; i < a.size(); i++) ASSERT_TRUE(sameDouble(a[i], b[i]));
            }
        }
        expectSameParameters(t.fast, t.ref);
    }
}

// A window the network cannot take, or an id past its outputs anywhere in
// the run, is refused before any step.
TEST(FastTraining, WindowsThatDoNotFitTrainNothing) {
    Twins t({{16, SIGMOID}, {16, SIGMOID}, {13, SIGMOID}});
    trainAndPeek(t.fast, t.ref, 4, 3);  // an update pending
    const std::vector<double> rows(14 * 4, 0.5);
    std::vector<std::uint8_t> ids = {1, 2, 3, 4, 5, 6, 7, 8};
    TokenWindows windows = {rows.data(), 4, 4, ids.data(), 1, ids.size(), 0.3};

    TokenWindows wide = windows;
    wide.context = 5;
    EXPECT_THROW(t.fast.trainWindows(wide, 0.0), std::invalid_argument);
    for (size_t at : {size_t{0}, ids.size() - 1}) {
        ids[at] = 13;
        EXPECT_THROW(t.fast.trainWindows(windows, 0.0), std::invalid_argument) << "id at " << at;
        ids[at] = 1;
    }
    expectSameParameters(t.fast, t.ref);
    // and what it then trains is what the reference trains
    EXPECT_TRUE(sameDouble(t.fast.trainWindows(windows, 0.0), referenceWindows(t.ref, windows, 0.0)));
    expectSameParameters(t.fast, t.ref);
}
