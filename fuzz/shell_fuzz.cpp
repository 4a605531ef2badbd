// Any bytes as a whole console session, on a fresh model each time. Training
// stops once the session has taken 20,000 steps, as if by Ctrl-C, so that a
// huge epoch count stays fast and every input runs the same way each time.
// Run from test/transcripts, where the seeds' training files are.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sequence.h"
#include "shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Tokenizer tok;
    static Embedder emb(MAX_VOCAB, EMBED_DIM);

    std::srand(1);
    NeuralNetwork nn(SYSTEM_LAYERS, SYSTEM_LAYER_COUNT);
    currentSystemPrompt = "я робот";

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    Console console(in, out);
    long long stepsLeft = 20000;
    console.stepsLeft = &stepsLeft;
    runPromptLoop(console, tok, emb, nn);
    return 0;
}
