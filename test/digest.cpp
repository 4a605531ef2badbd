// Prints every initial parameter and embedding value, then the losses,
// parameters and a reply after a fixed training run, as hex floats. Two
// builds of the program compute the same bits exactly when they print the
// same digest. With --reference the straightforward network computes it, with
// the C library's exp one value at a time: the program must print the same.
// Which exponential the program uses goes to standard error.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Ondrel/exp.h"
#include "reference.h"
#include "sequence.h"

static void printParameters(const char* title, const std::vector<std::vector<std::vector<double>>>& weights,
                            const std::vector<std::vector<double>>& biases) {
    std::printf("%s\n", title);
    for (const auto& layer : weights)
        for (const auto& row : layer)
            for (double w : row) std::printf("%a\n", w);
    for (const auto& layer : biases)
        for (double b : layer) std::printf("%a\n", b);
}

static void printNetwork(const char* title, NeuralNetwork& nn) {
    printParameters(title, NetworkInspector::weights(nn), NetworkInspector::biases(nn));
}

static void printNetwork(const char* title, const ReferenceNetwork& nn) {
    printParameters(title, nn.weights, nn.biases);
}

// The greedy reply, as the program decodes it.
static std::string referenceReply(const std::string& line, Tokenizer& tok, Embedder& emb, ReferenceNetwork& nn) {
    std::vector<int> tokens = tok.textToTokens("[SYS]" + currentSystemPrompt + "[USER]" + line + "[AI]");
    std::string reply = "AI: ";
    for (int g = 0; g < 30; g++) {
        std::vector<double> scores = nn.feedForward(buildNetInput(tokens, emb));
        int bestId = 0;
        for (int i = 0; i < MAX_VOCAB; i++)
            if (scores[i] > scores[bestId]) bestId = i;
        if (bestId == 0) break;
        reply += tok.getWord(bestId);
        tokens.push_back(bestId);
    }
    return reply + "\n";
}

static const char* const TEXTS[] = {
    "[SYS]я робот[USER]привет[AI]хорошо<EOS>",
    "[SYS]я робот[USER]как дела?[AI]хорошо\n[USER]ты робот?[AI]я робот<EOS>"};
static const int EPOCHS[] = {30, 30};
static const double RATES[] = {0.5, 0.3};
static const char* const CHAT_LINE = "как дела?";

int main(int argc, char** argv) {
    const bool reference = argc > 1 && std::strcmp(argv[1], "--reference") == 0;
    std::fprintf(stderr, "exp: %s\n", describe(expChoice()));
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    std::printf("embedding\n");
    for (const auto& row : emb.matrix)
        for (double x : row) std::printf("%a\n", x);

    std::vector<double> losses;
    std::string reply;
    if (reference) {
        ReferenceNetwork nn = initialReferenceNetwork();
        printNetwork("initial network", nn);
        for (int t = 0; t < 2; t++)
            for (double loss : referenceTrainOnSequence(nn, tok, emb, TEXTS[t], EPOCHS[t], RATES[t]))
                losses.push_back(loss);
        std::printf("losses\n");
        for (double loss : losses) std::printf("%a\n", loss);
        printNetwork("trained network", nn);
        reply = referenceReply(CHAT_LINE, tok, emb, nn);
    } else {
        NeuralNetwork nn = initialNetwork();
        printNetwork("initial network", nn);
        TrainControl control;
        control.epochLosses = &losses;
        std::ostringstream out;
        for (int t = 0; t < 2; t++) trainOnSequence(nn, tok, emb, TEXTS[t], EPOCHS[t], RATES[t], out, control);
        std::printf("losses\n");
        for (double loss : losses) std::printf("%a\n", loss);
        printNetwork("trained network", nn);
        std::ostringstream said;
        generateReply(CHAT_LINE, tok, emb, nn, said);
        reply = said.str();
    }
    std::printf("reply\n%s", reply.c_str());
    return 0;
}
