// The console: the model size banner, the menus, the prompt loop and the
// commands with their dialogues. Reads lines from the console's input and
// writes everything to its output; knows no terminal of its own.
#pragma once

#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Ondrel/core.h"
#include "Ondrel/token/token.h"
#include "Ondrel/typedef.h"
#include "screen.h"

extern const char* const START_MENU;
extern const char* const HELP_MENU;

// Writes "--- Ondrel AI (Model Size: N parameters) ---" for the network that
// `layers` describes: its weights and biases counted, the count scaled to k,
// m, b or t with one decimal from a thousand on.
void printParameterCount(LayerStructure_t* layers, int numLayers, std::ostream& out = std::cout);

// An epoch count as strtol reads it in base 10: blanks skipped, a sign and
// digits taken, the rest of the line ignored. False if the line holds no
// number there or the number does not fit an int.
bool parseEpochs(const std::string& line, int& epochs);

// A learning rate as strtod reads it, the rest of the line ignored. False if
// the line holds no number there, or one out of range, or one that is not
// finite (a NaN or infinite rate would ruin every weight at the first step).
bool parseRate(const std::string& line, double& lr);

// What one read gave: a line; the end of the input; Ctrl-C at a terminal; or
// no line because reading the input or writing the prompt failed.
enum class Read { Line, End, Interrupt, Failed };

// Where the shell reads its lines and writes its text, and what it knows of
// the terminal behind them.
struct Console {
    Console(std::istream& input, std::ostream& output) : in(input), out(output) {}

    std::istream& in;
    std::ostream& out;

    // Reads up to `size` bytes of input into `buffer`: their count, 0 at the
    // end of the input, -1 when reading failed (errno says why). A Ctrl-C or
    // a continue after Ctrl-Z does not end the read: it waits on for input.
    // Unset, the bytes are read from `in`.
    std::function<long(char* buffer, size_t size)> readInput;

    // Whether what is written can still reach a reader; unset, it always can.
    std::function<bool()> outputAlive;

    // Set where output is a terminal (screen.h). Long work then shows its
    // progress for the screen, and at the end of input one newline moves the
    // terminal's own prompt to a fresh line.
    Screen screen;

    // Input and output are both terminals: the end of input (Ctrl-D) inside a
    // dialogue drops the command and returns to the prompt.
    bool interactive = false;

    // A line editor, when there is one: shows `prompt`, reads one line into
    // `line`. Without it, prompts are written to `out` and lines read from the
    // input.
    std::function<Read(const char* prompt, std::string& line)> editLine;

    // Set by Ctrl-C at a terminal; cleared by the shell once it has acted on it.
    volatile std::sig_atomic_t* interrupted = nullptr;

    // When set, the training steps the whole session may take (TrainControl).
    long long* stepsLeft = nullptr;
};

// The one line that a command dropped for want of memory writes.
extern const char* const OUT_OF_MEMORY;

// What a terminal shows when Ctrl-C drops a dialogue.
extern const char* const DIALOGUE_INTERRUPTED;

// Prompts, reads and runs commands until "/exit", the end of input, or a
// failure to read the input or to write the output. Returns the errno of a
// read of the input that failed, else 0.
int runPromptLoop(Console& console, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn);

// The same on plain streams, as in a pipe.
int runPromptLoop(std::istream& in, std::ostream& out, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn);
