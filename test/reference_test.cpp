// The program's training against the straightforward reference: every epoch
// loss and every weight and bias the same bit pattern.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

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
            EXPECT_TRUE(sameBits(losses[e], expected[e])) << "epoch " << e + 1 << ": " << losses[e];

        auto w = NetworkInspector::weights(nn);
        auto b = NetworkInspector::biases(nn);
        for (size_t l = 0; l < w.size(); l++)
            for (size_t j = 0; j < w[l].size(); j++) {
                ASSERT_TRUE(sameBits(b[l][j], ref.biases[l][j])) << l << " " << j;
                for (size_t k = 0; k < w[l][j].size(); k++)
                    ASSERT_TRUE(sameBits(w[l][j][k], ref.weights[l][j][k])) << l << " " << j << " " << k;
            }
    }
}
