// Any bytes as a whole console session, on a fresh model each time. Training
// is cut short by a timer after 20 ms (then every millisecond), the way
// Ctrl-C cuts it at a terminal, so that a huge epoch count stays fast.
#include <sys/time.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sequence.h"
#include "shell.h"

static volatile std::sig_atomic_t stopTraining = 0;

static void onTimer(int) { stopTraining = 1; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Tokenizer tok;
    static Embedder emb(MAX_VOCAB, EMBED_DIM);
    static bool ready = [] {
        struct sigaction action = {};
        action.sa_handler = onTimer;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGALRM, &action, nullptr) == 0;
    }();
    if (!ready) std::abort();

    LayerStructure_t layers[] = {{16, SIGMOID}, {16, SIGMOID}, {13, SIGMOID}};
    std::srand(1);
    NeuralNetwork nn(layers, 3);
    currentSystemPrompt = "я робот";

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    Console console(in, out);
    console.interrupted = &stopTraining;
    stopTraining = 0;
    struct itimerval timer = {{0, 1000}, {0, 20000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    runPromptLoop(console, tok, emb, nn);
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    return 0;
}
