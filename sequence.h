// Token sequences in and out of the network: the context window, next-token
// training over a text, and greedy replies. Writes only to the stream it is
// given.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ondrel/core.h"
#include "Ondrel/token/token.h"
#include "screen.h"

// Heads every framed text; only /sysPrompt replaces it.
extern std::string currentSystemPrompt;

// The network input for the next word: the embedding rows of the last
// MAX_CONTEXT tokens, oldest first, then four zeros for each token the
// sequence is short of. Zeros never come before a row.
std::vector<double> buildNetInput(const std::vector<int>& tokens, Embedder& emb);

// How a training run may be cut short and how often it redraws its progress.
struct TrainControl {
    // When set (Ctrl-C at a terminal), training stops within 256 steps, a
    // fraction of a millisecond.
    const volatile std::sig_atomic_t* interrupted = nullptr;
    // When set, a budget of steps shared by every run it is handed to: once
    // it is spent, training stops after each step as on Ctrl-C. The fuzzer's,
    // so that a huge epoch count ends the same way on every run.
    long long* stepsLeft = nullptr;
    // Set where standard output is a terminal (screen.h). The progress is
    // then drawn for the screen, at most some 20 times a second and after the
    // last epoch, and a curve of the losses follows the run. Otherwise every
    // epoch's line is written, and flushed at that pace.
    Screen screen;
    // When set, every finished epoch's loss is appended here as well.
    std::vector<double>* epochLosses = nullptr;
    // When set, asked about as often as the progress line could be redrawn,
    // within long epochs too: false once what is written can no longer reach
    // anyone (a pipe whose reader has gone). Training then stops, with the
    // stream set bad.
    std::function<bool()> outputAlive;
};

// The ids of a training text that arrives in pieces, one byte each, as
// textToTokens would give them for the pieces joined.
class TrainingText {
public:
    explicit TrainingText(Tokenizer& tok) : stream(tok) {}
    // Room for about `ids` ids, if it can be had: room reserved but never
    // filled costs no memory, and room refused is not needed yet.
    void expect(size_t count) {
        try {
            ids.reserve(count);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    void feed(const char* data, size_t n) { stream.feed(data, n, Keep{this}); }
    void feed(const std::string& text) { feed(text.data(), text.size()); }
    // The end of the text: all its ids.
    const std::vector<std::uint8_t>& finish() {
        stream.finish(Keep{this});
        return ids;
    }

private:
    struct Keep {
        TrainingText* text;
        void operator()(int id) const { text->ids.push_back(static_cast<std::uint8_t>(id)); }
        void operator()(const std::uint8_t* run, size_t count) const {
            if (text->ids.size() + count > text->ready) text->prepare();
            text->ids.insert(text->ids.end(), run, run + count);
        }
    };
    // Has the memory of the next few MB of room given to the ids at once,
    // where the system can, rather than a page at a time as they are written.
    void prepare();
    TokenStream stream;
    std::vector<std::uint8_t> ids;
    size_t ready = 0;  // ids below this index have their memory
};

// The chat prompt "[SYS]" + system prompt + "[USER]" + line + "[AI]", its line
// given in pieces; only the last MAX_CONTEXT tokens are kept, all that a
// reply looks at, so a line of any length costs no memory of its own.
class ChatPrompt {
public:
    explicit ChatPrompt(Tokenizer& tok);
    void feed(const char* data, size_t n);
    // The end of the line: the prompt's last tokens, oldest first.
    const std::vector<int>& finish();

private:
    struct Keep {
        std::vector<int>* last;
        void operator()(int id) const;
    };
    TokenStream stream;
    std::vector<int> last;
};

// Trains `nn` to predict every token of `allTokens` from the ones before it:
// `epochs` passes, one training step per position from the second token on,
// writing the summed loss of each epoch on a line that the next one overwrites.
// Ids are those of the vocabulary (below MAX_VOCAB); the table's rows are
// EMBED_DIM wide.
void trainOnTokens(NeuralNetwork& nn, Embedder& emb, const std::vector<std::uint8_t>& allTokens,
                   int epochs, double lr, std::ostream& out = std::cout,
                   const TrainControl& control = TrainControl());

// trainOnTokens on the tokens of `dataset`.
void trainOnSequence(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& dataset,
                     int epochs, double lr, std::ostream& out = std::cout,
                     const TrainControl& control = TrainControl());

// Answers the chat line `cmdIn`: frames it with the system prompt and writes
// "AI: " and then up to 30 words, each the network's top choice, until "<EOS>"
// wins. Changes nothing in the model.
void generateReply(const std::string& cmdIn, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn,
                   std::ostream& out = std::cout);

// The same for a prompt whose last tokens are `context`. Should memory run out
// part way, the reply's line is ended before the failure goes on.
void generateReplyFrom(const std::vector<int>& context, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn,
                       std::ostream& out);
