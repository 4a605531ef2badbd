/*
 * Formats the epoch line and its loss with std::to_chars; each function writes into the caller's
 * buffer and returns a length that leaves out the closing NUL.
 */
#include "epoch_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

int formatLoss(double loss, char* text) {
    std::to_chars_result end = std::to_chars(text, text + 399, loss, std::chars_format::fixed, 6);
    *end.ptr = '\0';
    return static_cast<int>(end.ptr - text);
}

int formatEpochLine(char* line, long long e, int epochs, double loss) {
    char* end = line + 480;
    auto text = [](char* at, const char* s) { return std::copy(s, s + std::strlen(s), at); };
    char* p = text(line, "Epoch ");
    p = std::to_chars(p, end, e).ptr;
    p = text(p, "/");
    p = std::to_chars(p, end, epochs).ptr;
    p = text(p, " | Loss: ");
    // The prefix takes at most 47 characters, so the 400 that formatLoss may use still end inside
    // the 480.
    p += formatLoss(loss, p);
    return static_cast<int>(p - line);
}
