// Prints every initial parameter and embedding value, then the losses,
// parameters and a reply after a fixed training run, as hex floats. Two
// builds of the program compute the same bits exactly when they print the
// same digest.
#include <cstdio>
#include <sstream>

#include "reference.h"
#include "sequence.h"

static void printNetwork(const char* title, const NeuralNetwork& nn) {
    std::printf("%s\n", title);
    for (const auto& layer : NetworkInspector::weights(nn))
        for (const auto& row : layer)
            for (double w : row) std::printf("%a\n", w);
    for (const auto& layer : NetworkInspector::biases(nn))
        for (double b : layer) std::printf("%a\n", b);
}

int main() {
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    NeuralNetwork nn = initialNetwork();
    std::printf("embedding\n");
    for (const auto& row : emb.matrix)
        for (double x : row) std::printf("%a\n", x);
    printNetwork("initial network", nn);

    const char* texts[] = {"[SYS]я робот[USER]привет[AI]хорошо<EOS>",
                           "[SYS]я робот[USER]как дела?[AI]хорошо\n[USER]ты робот?[AI]я робот<EOS>"};
    std::vector<double> losses;
    TrainControl control;
    control.epochLosses = &losses;
    std::ostringstream out;
    trainOnSequence(nn, tok, emb, texts[0], 30, 0.5, out, control);
    trainOnSequence(nn, tok, emb, texts[1], 30, 0.3, out, control);
    std::printf("losses\n");
    for (double loss : losses) std::printf("%a\n", loss);
    printNetwork("trained network", nn);

    std::ostringstream reply;
    generateReply("как дела?", tok, emb, nn, reply);
    std::printf("reply\n%s", reply.str().c_str());
    return 0;
}
