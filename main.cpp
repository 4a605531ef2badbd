// Builds the model every run starts from and hands the console to the shell.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <new>

#include "Ondrel/core.h"
#include "Ondrel/token/token.h"
#include "Ondrel/typedef.h"
#include "shell.h"
#include "terminal.h"

// The terminal is declared first, so it outlives the tokenizer, embedder and network. All of them
// live inside the try block: when the handler runs they are already destroyed, and it reports
// through stdio alone.
int main() {
    try {
        Terminal terminal;
        Tokenizer tok;
        Embedder emb(MAX_VOCAB, EMBED_DIM);
        LayerStructure_t layers[SYSTEM_LAYER_COUNT];
        std::copy(std::begin(SYSTEM_LAYERS), std::end(SYSTEM_LAYERS), layers);
        int numLayers = SYSTEM_LAYER_COUNT;
        NeuralNetwork nn(layers, numLayers);
        printParameterCount(layers, numLayers, terminal.out);
        terminal.out << "\n--- MENU ---" << std::endl << START_MENU;
        int inputError = runPromptLoop(terminal.console, tok, emb, nn);
        // The loop's result goes through finish, and what that returns is the exit status.
        return terminal.finish(inputError);
    } catch (const std::bad_alloc&) {
        std::fputs("ondrel: not enough memory to start\n", stderr);
        return 1;
    }
}
