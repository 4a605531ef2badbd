// Builds the model every run starts from and hands the console to the shell.
#include <iostream>

#include "Ondrel/core.h"
#include "Ondrel/token/token.h"
#include "Ondrel/typedef.h"
#include "shell.h"
#include "terminal.h"

int main() {
    std::ios::sync_with_stdio(false);  // whole lines through the streams' own buffers
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    LayerStructure_t layers[] = {{MAX_CONTEXT * EMBED_DIM, SIGMOID}, {16, SIGMOID}, {MAX_VOCAB, SIGMOID}};
    int numLayers = 3;
    NeuralNetwork nn(layers, numLayers);
    printParameterCount(layers, numLayers, std::cout);
    std::cout << "\n--- MENU ---" << std::endl << START_MENU;

    Terminal terminal(std::cin, std::cout);
    runPromptLoop(terminal.console, tok, emb, nn);
    return std::cout ? 0 : 1;
}
