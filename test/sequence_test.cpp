// The context window, next-token training and replies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "expect.h"
#include "reference.h"
#include "epoch_line.h"
#include "sequence.h"

namespace {

// Builds the expected input by hand: the rows of `ids` end to end, then zeros up to 16 numbers.
// {1} gives row 1 and twelve zeros. With more than four ids the resize would cut the later ones,
// so callers pass the window itself.
std::vector<double> rows(Embedder& emb, std::vector<int> ids) {
    std::vector<double> v;
    for (int id : ids) {
        std::vector<double> r = emb.get(id);
        v.insert(v.end(), r.begin(), r.end());
    }
    v.resize(16, 0.0);
    return v;
}

std::string reply(const std::string& line, NeuralNetwork& nn) {
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    std::ostringstream out;
    generateReply(line, tok, emb, nn, out);
    return out.str();
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// Nine tokens, the space between the words being one, so an epoch is eight steps: each token after
// the first is predicted once.
const std::string EXAMPLE = "[SYS]я робот[USER]привет[AI]хорошо<EOS>";

struct Training {
    std::string out;             // everything it wrote
    std::vector<double> losses;  // every epoch's loss
};

// trainOnSequence on `nn` with the system's vocabulary and table.
Training train(NeuralNetwork& nn, const std::string& text, int epochs, double lr, long long* stepsLeft = nullptr) {
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    Training result;
    TrainControl control;
    control.epochLosses = &result.losses;
    control.stepsLeft = stepsLeft;
    std::ostringstream out;
    trainOnSequence(nn, tok, emb, text, epochs, lr, out, control);
    result.out = out.str();
    return result;
}

}  // namespace

// A short list fills from the front: {1} takes the first four numbers and zeros follow, so the
// newest token has no fixed place. Of six tokens the first two drop out.
TEST(BuildNetInput, TakesTheLastFourRowsOldestFirstWithZerosBehind) {
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    struct Case { std::vector<int> tokens; std::vector<int> window; };
    const Case cases[] = {
        {{}, {}},
        {{1}, {1}},
        {{1, 10, 4}, {1, 10, 4}},
        {{1, 10, 4, 11}, {1, 10, 4, 11}},
        {{1, 10, 4, 11, 2, 6}, {4, 11, 2, 6}},
        {{7, 7, 7, 1, 10, 4, 11, 2, 6}, {4, 11, 2, 6}},
    };
    for (const Case& c : cases) EXPECT_EQ(buildNetInput(c.tokens, emb), rows(emb, c.window));
}

// Valid ids are 0 to 12, so 13 and -1 lie just outside. Such an id reads as a row of zeros, which
// after {1} is the same as the padding.
TEST(BuildNetInput, GivesZerosForIdsOutsideTheTable) {
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    EXPECT_EQ(buildNetInput({1, 13}, emb), buildNetInput({1}, emb));
    EXPECT_EQ(buildNetInput({13}, emb), std::vector<double>(16, 0.0));
    EXPECT_EQ(buildNetInput({-1}, emb), std::vector<double>(16, 0.0));
    EXPECT_NE(buildNetInput({0}, emb), buildNetInput({}, emb));  // "<EOS>" has a row of its own
}

// A step needs one token to predict from and one to predict, and a lone word is a single token.
TEST(TrainOnSequence, RefusesTextsOfFewerThanTwoTokens) {
    NeuralNetwork nn = initialNetwork();
    auto before = NetworkInspector::weights(nn);
    for (const char* text : {"", "xyz", "привет", "[USE"})
        EXPECT_EQ(train(nn, text, 5, 0.5).out, "Error: Sequence too short for training.\n") << text;
    EXPECT_EQ(NetworkInspector::weights(nn), before);
}

TEST(TrainOnSequence, WritesOneOverwritingLinePerEpoch) {
    NeuralNetwork nn = initialNetwork();
    Training t = train(nn, EXAMPLE, 3, 0.5);
    ASSERT_EQ(t.losses.size(), 3u);
    std::ostringstream expected;
    expected << "Training logic: Next Token Prediction...\n" << std::fixed << std::setprecision(6);
    for (int e = 1; e <= 3; e++) expected << "\rEpoch " << e << "/3 | Loss: " << t.losses[e - 1];
    expected << "\nDone!\n";
    EXPECT_EQ(t.out, expected.str());
    EXPECT_EQ(t.out.substr(41, 28), "\rEpoch 1/3 | Loss: 16.082430");
}

TEST(TrainOnSequence, NoEpochsMeansNoStep) {
    NeuralNetwork nn = initialNetwork();
    auto before = NetworkInspector::weights(nn);
    for (int epochs : {0, -3})
        EXPECT_EQ(train(nn, EXAMPLE, epochs, 0.5).out, "Training logic: Next Token Prediction...\n\nDone!\n");
    EXPECT_EQ(NetworkInspector::weights(nn), before);
}

TEST(TrainOnSequence, RateZeroRepeatsTheSameLoss) {
    NeuralNetwork nn = initialNetwork();
    std::string replyBefore = reply("привет", nn);
    std::vector<double> losses = train(nn, EXAMPLE, 4, 0.0).losses;
    EXPECT_EQ(losses, std::vector<double>(4, losses[0]));
    EXPECT_EQ(reply("привет", nn), replyBefore);
}

// Nothing but the network may carry over from epoch to epoch: a momentum term or a rate that
// depends on the epoch number would make these two differ.
TEST(TrainOnSequence, TwoCallsOfOneEpochEqualOneCallOfTwo) {
    NeuralNetwork once = initialNetwork(), twice = initialNetwork();
    train(once, EXAMPLE, 2, 0.5);
    train(twice, EXAMPLE, 1, 0.5);
    train(twice, EXAMPLE, 1, 0.5);
    EXPECT_EQ(NetworkInspector::weights(once), NetworkInspector::weights(twice));
    EXPECT_EQ(NetworkInspector::biases(once), NetworkInspector::biases(twice));
}

TEST(TrainOnSequence, AStepBudgetStopsTrainingOnceSpentAndStaysSpent) {
    // The typed example trains 8 steps an epoch: a budget of 10 ends in the
    // second epoch's third step, with the same weights as those 10 steps.
    NeuralNetwork budgeted = initialNetwork(), byHand = initialNetwork();
    long long stepsLeft = 10;
    Training t = train(budgeted, EXAMPLE, 1000, 0.5, &stepsLeft);
    EXPECT_TRUE(contains(t.out, "\nTraining interrupted in epoch 2 of 1000;"));
    // An epoch cut short records no loss, so the one entry is the first epoch's.
    EXPECT_EQ(t.losses.size(), 1u);
    train(byHand, EXAMPLE, 1, 0.5);
    // Three tokens make two steps. A window looks only backwards, so these are the windows EXAMPLE
    // starts with, and 8 + 2 makes the 10.
    train(byHand, "[SYS]я ", 1, 0.5);  // the first 2 steps of the next epoch
    EXPECT_EQ(NetworkInspector::weights(budgeted), NetworkInspector::weights(byHand));

    // Spent: every later run stops after its first step.
    t = train(budgeted, EXAMPLE, 5, 0.5, &stepsLeft);
    EXPECT_TRUE(contains(t.out, "\nTraining interrupted in epoch 1 of 5;"));
    EXPECT_TRUE(t.losses.empty());
}

TEST(TrainOnSequence, TwoTokensTrainOneStepFromTheFirstRow) {
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    NeuralNetwork nn = initialNetwork(), byHand = initialNetwork();
    train(nn, "[SYS]хорошо", 1, 0.5);
    std::vector<double> target(13, 0.0);
    target[12] = 1.0;
    byHand.train(rows(emb, {1}), target, 0.5);
    EXPECT_EQ(NetworkInspector::weights(nn), NetworkInspector::weights(byHand));
}

TEST(GenerateReply, TheUntrainedModelAnswersUserThirtyTimes) {
    // The starting weights come from rand, whose sequence differs between C libraries, and this
    // reply depends on them.
    SKIP_WITHOUT_GLIBC_RAND();
    NeuralNetwork nn = initialNetwork();
    std::string expected = "AI: " + repeat("[USER]", 30) + "\n";
    for (const char* line : {"привет", "", "hello world", "привет"}) EXPECT_EQ(reply(line, nn), expected) << line;
}

// Outputs that saturate at exactly 1.0 tie: the lowest id of them wins.
TEST(GenerateReply, ATieGoesToTheLowestId) {
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    NeuralNetwork nn = initialNetwork();
    std::vector<double> target(MAX_VOCAB, 0.0);
    target[tok.getID("[AI]")] = target[tok.getID("как")] = 1.0;  // ids 3 and 7
    // One huge step drives both outputs to 1.0 and every other one to 0.0,
    // whatever the input.
    nn.train(rows(emb, {1, 10, 11, 2}), target, 1e4);
    const std::vector<double> scores = nn.feedForward(rows(emb, {10, 11, 2, 6}));
    // The tie must be exact before the reply proves anything: if id 3 scored a hair above id 7, it
    // would win without any tie rule.
    for (int id = 0; id < MAX_VOCAB; id++) ASSERT_EQ(scores[id], target[id]) << "output " << id;
    EXPECT_EQ(reply("привет", nn), "AI: " + repeat("[AI]", 30) + "\n");
}

TEST(GenerateReply, ShowsWhatTrainingTaught) {
    SKIP_WITHOUT_GLIBC_RAND();
    NeuralNetwork nn = initialNetwork();
    EXPECT_TRUE(contains(train(nn, EXAMPLE, 100, 0.5).out, "\rEpoch 100/100 | Loss: 2.527431\nDone!\n"));
    EXPECT_EQ(reply("привет", nn), "AI: хорошо\n");
}

TEST(GenerateReply, FramesWithTheCurrentSystemPrompt) {
    SKIP_WITHOUT_GLIBC_RAND();
    NeuralNetwork nn = initialNetwork();
    train(nn, EXAMPLE, 100, 0.5);
    // For an empty line the window reaches back into the system prompt.
    EXPECT_EQ(reply("", nn), "AI: хорошо\n");
    std::string saved = currentSystemPrompt;
    // With prompt and line both empty no word is left in the window, and the trained network ends
    // the reply at once. The prompt is put back before the check.
    currentSystemPrompt = "";
    std::string withEmpty = reply("", nn);
    currentSystemPrompt = saved;
    EXPECT_EQ(withEmpty, "AI: \n");
}

TEST(FormatLoss, WritesWhatPrintfWrites) {
    // formatLoss must write the terminating null and return the length without it. An ASSERT in a
    // lambda leaves just the lambda, so the remaining values are still checked.
    auto check = [](double x) {
        char mine[400], printfs[400];
        int n = formatLoss(x, mine);
        std::snprintf(printfs, sizeof printfs, "%.6f", x);
        ASSERT_STREQ(mine, printfs) << std::hexfloat << x;
        ASSERT_EQ(n, static_cast<int>(std::strlen(printfs)));
    };
    // 4503599627370496 is 2^52, from where doubles have no fraction; the value listed before it is
    // the last that ends in .5.
    for (double x : {0.0, -0.0, 5e-7, 4.9999999999999998e-7, 1e-300, 4.9e-324, 16.082430, 2.527431, 0.5,
                     1.0, 9007199254740991.0, 4503599627370495.5, 4503599627370496.0, 1e300, -3.25,
                     std::numeric_limits<double>::infinity(), std::nan("")})
        check(x);
    // 1/128 is exactly 0.0078125, halfway between 0.007812 and 0.007813, so the tie must go the
    // way printf sends it.
    for (int k = 1; k < (1 << 20); k += 2) check(k / 128.0);  // exact ties, halfway between millionths
    std::mt19937_64 gen(5);
    for (int i = 0; i < 300000; i++) {
        // Any bit pattern from about 2^-60 up to 2^53, and the neighbours of
        // the halfway points between millionths.
        std::uint64_t bits = (static_cast<std::uint64_t>(963 + gen() % 90) << 52) | (gen() & ((1ULL << 52) - 1));
        double x;
        std::memcpy(&x, &bits, sizeof x);
        check(x);
        // A draw of 123 gives 123.5 / 1e6, about 0.0001235, between 0.000123 and 0.000124. The
        // quotient is rounded to a double, so it may lie on either side; the next doubles down and
        // up check both.
        double halfway = (static_cast<double>(gen() % 100000000) + 0.5) / 1e6;
        check(halfway);
        check(std::nextafter(halfway, 0.0));
        check(std::nextafter(halfway, 1e300));
    }
}
