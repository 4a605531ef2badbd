// Token sequences in and out of the network: the context window, next-token
// training over a text, and greedy replies. Writes only to the stream it is
// given.
#pragma once

#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "Ondrel/core.h"
#include "Ondrel/token/token.h"

// Heads every framed text; only /sysPrompt replaces it.
extern std::string currentSystemPrompt;

// The network input for the next word: the embedding rows of the last
// MAX_CONTEXT tokens, oldest first, then four zeros for each token the
// sequence is short of. Zeros never come before a row.
std::vector<double> buildNetInput(const std::vector<int>& tokens, Embedder& emb);

// How a training run may be cut short and how often it redraws its progress.
struct TrainControl {
    // When set (Ctrl-C at a terminal), training stops after the current step.
    const volatile std::sig_atomic_t* interrupted = nullptr;
    // At a terminal: redraw the progress line at most some 20 times a second,
    // the last epoch always. Otherwise every epoch's line is written.
    bool throttleProgress = false;
    // When set, every finished epoch's loss is appended here as well.
    std::vector<double>* epochLosses = nullptr;
};

// Trains `nn` to predict every token of `allTokens` from the ones before it:
// `epochs` passes, one training step per position from the second token on,
// writing the summed loss of each epoch on a line that the next one overwrites.
// Ids are those of the vocabulary (below MAX_VOCAB); the table's rows are
// EMBED_DIM wide.
void trainOnTokens(NeuralNetwork& nn, Embedder& emb, const std::vector<std::uint8_t>& allTokens,
                   int epochs, double lr, std::ostream& out = std::cout,
                   const TrainControl& control = TrainControl());

// Writes `loss` into `text` (room for 400 characters) exactly as printf's
// "%.6f" would, and returns its length; the progress line calls it for every
// epoch, and printf costs more than a short epoch's training.
int formatLoss(double loss, char* text);

// trainOnTokens on the tokens of `dataset`.
void trainOnSequence(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& dataset,
                     int epochs, double lr, std::ostream& out = std::cout,
                     const TrainControl& control = TrainControl());

// Answers the chat line `cmdIn`: frames it with the system prompt and writes
// "AI: " and then up to 30 words, each the network's top choice, until "<EOS>"
// wins. Changes nothing in the model.
void generateReply(const std::string& cmdIn, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn,
                   std::ostream& out = std::cout);
