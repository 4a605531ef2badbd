// The model's fixed dimensions and the record that describes one network layer.
// Shared by the network, the tokenizer and the program around them.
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
