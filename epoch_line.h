// The text of the epoch line, "Epoch e/epochs | Loss: 2.527431", which the
// piped output and the screen both show.
#pragma once

// Writes "Epoch e/epochs | Loss: " and the loss into `line` (room for 480
// characters) and returns its length: the text of the progress line.
int formatEpochLine(char* line, long long e, int epochs, double loss);

// Writes `loss` into `text` (room for 400 characters) exactly as printf's
// "%.6f" would, and returns its length; the progress line calls it for every
// epoch, and printf costs several times as much as a short epoch's training.
int formatLoss(double loss, char* text);
