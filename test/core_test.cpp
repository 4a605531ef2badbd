// The network: construction, the forward pass and the training step, seen
// through their results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "expect.h"
#include "reference.h"

namespace {

// Upper bound on a weight's size for a neuron with 16 inputs, about 0.3536.
const double SCALE = std::sqrt(2.0 / 16);

// The integer division puts zero at index n / 2, so an even n gives a lopsided run: ramp(16, 0.3)
// goes from -2.4 through 0 at index 8 to 2.1.
std::vector<double> ramp(int n, double step) {
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(step * (i - n / 2));
    return v;
}

}  // namespace

TEST(NeuralNetwork, StartsFromTheFixedInitialWeights) {
    SKIP_WITHOUT_GLIBC_RAND();
    NeuralNetwork nn = initialNetwork();
    auto w = NetworkInspector::weights(nn);
    // The draw over RAND_MAX is about 0.840188; doubled less one it is 0.680375, and times SCALE
    // it gives 0.240549. Another generator would give another number, hence the skip above.
    EXPECT_EQ(w[0][0][0], 0.24054904167646632);  // from the first draw, 1804289383
    EXPECT_EQ(NetworkInspector::sizes(nn), (std::vector<int>{16, 16, 13}));
    ASSERT_EQ(w.size(), 2u);
    // One row for each receiving neuron, one weight in it for each neuron of the layer before. The
    // input layer has no weights, so three sizes give two entries.
    EXPECT_EQ(w[0].size(), 16u);
    EXPECT_EQ(w[1].size(), 13u);
    for (const auto& layer : w)
        for (const auto& row : layer) {
            ASSERT_EQ(row.size(), 16u);
            for (double x : row) EXPECT_LE(std::fabs(x), SCALE);
        }
    auto b = NetworkInspector::biases(nn);
    EXPECT_EQ(b[0], std::vector<double>(16, 0.0));
    EXPECT_EQ(b[1], std::vector<double>(13, 0.0));
    EXPECT_TRUE(NetworkInspector::outputs(nn).empty());
}

// 464 is 16 * 16 + 13 * 16, so biases must take no draws. The next number matches only if the
// constructor uses exactly that many from the same seed.
TEST(NeuralNetwork, DrawsOncePerWeightInRowOrder) {
    std::srand(1);
    for (int i = 0; i < 464; i++) std::rand();
    int afterAll = std::rand();

    NeuralNetwork nn = initialNetwork();
    EXPECT_EQ(std::rand(), afterAll);  // exactly 464 draws

    ReferenceNetwork ref = initialReferenceNetwork();
    auto w = NetworkInspector::weights(nn);
    // The count alone would not notice weights filled in another order; comparing place by place
    // does.
    for (size_t l = 0; l < w.size(); l++)
        for (size_t j = 0; j < w[l].size(); j++)
            for (size_t k = 0; k < w[l][j].size(); k++)
                ASSERT_TRUE(sameDouble(w[l][j][k], ref.weights[l][j][k])) << l << " " << j << " " << k;
}

TEST(NeuralNetwork, ASecondNetworkInOneProcessDrawsOtherWeights) {
    NeuralNetwork first = initialNetwork();
    // Built without going through initialNetwork(), so it carries on in the random sequence where
    // the first stopped. Seeding inside the constructor would make the two equal.
    NeuralNetwork second(SYSTEM_LAYERS, SYSTEM_LAYER_COUNT);
    EXPECT_NE(NetworkInspector::weights(first), NetworkInspector::weights(second));
}

TEST(NeuralNetwork, OneLayerPassesItsInputThrough) {
    LayerStructure_t layers[] = {{3, SIGMOID}};
    NeuralNetwork nn(layers, 1);
    std::vector<double> input = {0.25, -2.0, 7.0};
    // -2.0 and 7.0 lie outside what a sigmoid can give, so this shows that the activation named
    // for an input layer is not applied.
    EXPECT_EQ(nn.feedForward(input), input);
    EXPECT_EQ(NetworkInspector::outputs(nn), (std::vector<std::vector<double>>{input}));
    // (1 - 0.25)^2 + (0 + 2)^2 + (7 - 7)^2, and nothing to move
    EXPECT_EQ(nn.train(input, {1.0, 0.0, 7.0, 99.0}, 0.5), 0.5625 + 4.0);
    EXPECT_EQ(nn.feedForward(input), input);
}

// With biases at zero the weighted sums are zero whatever the weights, and 1 / (1 + e^0) is
// exactly 0.5.
TEST(FeedForward, ZeroInputGivesExactlyOneHalfInTheHiddenLayer) {
    NeuralNetwork nn = initialNetwork();
    nn.feedForward(std::vector<double>(16, 0.0));
    EXPECT_EQ(NetworkInspector::outputs(nn)[1], std::vector<double>(16, 0.5));
}

TEST(FeedForward, RecordsOnlyTheLastPass) {
    NeuralNetwork nn = initialNetwork();
    auto weightsBefore = NetworkInspector::weights(nn);
    nn.feedForward(ramp(16, 0.3));
    std::vector<double> input = ramp(16, -0.1);
    std::vector<double> result = nn.feedForward(input);

    auto outputs = NetworkInspector::outputs(nn);
    // Three entries, not six: the second pass replaces the record of the first.
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0], input);
    EXPECT_EQ(outputs[1].size(), 16u);
    EXPECT_EQ(outputs[2], result);
    ASSERT_EQ(result.size(), 13u);
    for (double x : result) {
        // Strict bounds hold because hidden values lie between 0 and 1 and 16 weights of at most
        // 0.3536 keep the sum within about 5.7, far from where a sigmoid rounds to 0 or 1.
        EXPECT_GT(x, 0.0);
        EXPECT_LT(x, 1.0);
    }
    EXPECT_EQ(NetworkInspector::weights(nn), weightsBefore);

    // Each pass depends on nothing before it.
    NeuralNetwork fresh = initialNetwork();
    EXPECT_EQ(fresh.feedForward(input), result);
}

TEST(FeedForward, AShortInputSumsOnlyItsOwnValues) {
    NeuralNetwork nn = initialNetwork();
    std::vector<double> shortInput = {0.5, -0.25, 1.0};
    std::vector<double> padded = shortInput;
    padded.resize(16, 0.0);
    // Adding a weight times 0.0 leaves a sum as it was, so exact equality is fair here.
    EXPECT_EQ(nn.feedForward(shortInput), nn.feedForward(padded));
}

TEST(FeedForward, MatchesTheReferenceBitForBit) {
    NeuralNetwork nn = initialNetwork();
    ReferenceNetwork ref = initialReferenceNetwork();
    // Step 0.0 also yields negative zeros in the first half of the ramp, and 1e3 reaches -8000,
    // far out on the sigmoid's flat ends.
    for (double step : {0.0, 0.1, -0.7, 3.0, 1e3}) {
        std::vector<double> a = nn.feedForward(ramp(16, step)), b = ref.feedForward(ramp(16, step));
        for (size_t i = 0; i < a.size(); i++) EXPECT_TRUE(sameDouble(a[i], b[i])) << step << " " << i;
    }
}

TEST(Train, ATargetEqualToTheOutputsChangesNothing) {
    NeuralNetwork nn = initialNetwork();
    std::vector<double> input = ramp(16, 0.2);
    std::vector<double> target = nn.feedForward(input);
    auto before = NetworkInspector::weights(nn);
    // The target comes from the same weights and input, so each difference is exactly zero and so
    // is each correction.
    EXPECT_EQ(nn.train(input, target, 0.5), 0.0);
    EXPECT_EQ(NetworkInspector::weights(nn), before);
    EXPECT_EQ(NetworkInspector::biases(nn), std::vector<std::vector<double>>({std::vector<double>(16, 0.0),
                                                                             std::vector<double>(13, 0.0)}));
}

TEST(Train, ARateOfZeroChangesNothingAndStillReportsTheError) {
    NeuralNetwork nn = initialNetwork();
    std::vector<double> input = ramp(16, 0.2);
    std::vector<double> target(13, 0.0);
    target[4] = 1.0;
    std::vector<double> out = nn.feedForward(input);
    auto before = NetworkInspector::weights(nn);

    // one-hot: (1 - o_t)^2 plus o_i^2 for every other output, summed in order
    double expected = 0.0;
    // Added from index 0 upwards, since another order could change the last bits and the
    // comparison is exact. The error is a plain sum, neither halved nor averaged.
    for (int i = 0; i < 13; i++) expected = expected + (target[i] - out[i]) * (target[i] - out[i]);
    EXPECT_EQ(nn.train(input, target, 0.0), expected);
    EXPECT_GT(expected, 0.0);
    EXPECT_EQ(NetworkInspector::weights(nn), before);
}

TEST(Train, ASecondStepReportsTheErrorAfterTheFirst) {
    NeuralNetwork nn = initialNetwork();
    ReferenceNetwork ref = initialReferenceNetwork();
    std::vector<double> input = ramp(16, 0.15);
    std::vector<double> target(13, 0.0);
    target[12] = 1.0;
    double first = nn.train(input, target, 0.5);
    // train() returns the error of the pass made before its own update, so the effect of the first
    // step shows only here.
    double second = nn.train(input, target, 0.5);
    EXPECT_LT(second, first);
    // The reference must take its two steps in the same order, as each call moves its weights.
    EXPECT_TRUE(sameDouble(first, ref.train(input, target, 0.5)));
    EXPECT_TRUE(sameDouble(second, ref.train(input, target, 0.5)));
}

TEST(Train, ExtraTargetValuesAreIgnored) {
    NeuralNetwork a = initialNetwork(), b = initialNetwork();
    std::vector<double> input = ramp(16, 0.1);
    std::vector<double> target(13, 0.0), longer(20, 1.0);
    target[3] = 1.0;
    // The first 13 values now agree and the last seven stay 1.0, so reading past the outputs would
    // change the error.
    std::copy(target.begin(), target.end(), longer.begin());
    EXPECT_EQ(a.train(input, target, 0.3), b.train(input, longer, 0.3));
    EXPECT_EQ(NetworkInspector::weights(a), NetworkInspector::weights(b));
}

TEST(Train, ASaturatedOutputIsNotMoved) {
    // One weight of about +-1.4 times an input of 1e4: the output is exactly
    // 0.0 or 1.0, so its error term is zero whatever the target.
    LayerStructure_t layers[] = {{1, SIGMOID}, {1, SIGMOID}};
    std::srand(1);
    NeuralNetwork nn(layers, 2);
    double out = nn.feedForward({1e4})[0];
    ASSERT_TRUE(out == 0.0 || out == 1.0);
    auto before = NetworkInspector::weights(nn);
    // The target is the opposite extreme, so the error is 1.0. The sigmoid's slope, o * (1 - o),
    // is zero there, and even a rate of 10 moves nothing.
    EXPECT_EQ(nn.train({1e4}, {1.0 - out}, 10.0), 1.0);
    EXPECT_EQ(NetworkInspector::weights(nn), before);
    EXPECT_EQ(NetworkInspector::biases(nn)[0][0], 0.0);
}
