// The model's fixed dimensions, the record that describes one network layer,
// and the system network's table of layers. Shared by the network, the
// tokenizer and the program around them.
#pragma once

#include "exact.h"

const int MAX_CONTEXT = 4;  // tokens in the context window
const int EMBED_DIM = 4;    // values in one embedding row
const int MAX_VOCAB = 13;   // words in the vocabulary, outputs of the network

// The activation a layer applies. Every layer after the input applies the
// logistic sigmoid; the field is carried along but read by nothing.
typedef enum { SIGMOID = 0 } FunctionActivate_t;

typedef struct {
    int size;                     // neurons in the layer
    FunctionActivate_t activate;  // always SIGMOID
} LayerStructure_t;

// The system's network, input layer first: the one table the program, the
// tests and the fuzz target build the model from. Its input is the context
// window, its outputs score the words (so the vocabulary's size is the output
// layer's), and one hidden layer lies between. The step's code is built for
// this shape (Ondrel/view.h); the assembly step only for 16 -> 16 -> 13 with
// windows of four rows of four, and a build for another shape leaves it out.
const int SYSTEM_IN = MAX_CONTEXT * EMBED_DIM;
const int SYSTEM_HIDDEN = 16;
const int SYSTEM_OUT = MAX_VOCAB;
const int SYSTEM_LAYER_COUNT = 3;
constexpr LayerStructure_t SYSTEM_LAYERS[SYSTEM_LAYER_COUNT] = {
    {SYSTEM_IN, SIGMOID}, {SYSTEM_HIDDEN, SIGMOID}, {SYSTEM_OUT, SIGMOID}};
