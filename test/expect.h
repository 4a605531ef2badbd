// Assertions whose failures show both sides: where a text was not found, what
// was there instead; where two doubles differ, both bit patterns.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "Ondrel/bits.h"

// `text` with its control bytes written out (\r, \n, \x1b ...), at most its
// last `most` bytes, for a failure message.
inline std::string visible(const std::string& text, size_t most = 600) {
    std::string shown = text.size() > most ? "..." : "";
    for (size_t i = text.size() > most ? text.size() - most : 0; i < text.size(); i++) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (b == '\n') shown += "\\n\n";
        else if (b == '\r') shown += "\\r";
        else if (b == '\t') shown += "\\t";
        else if (b < 0x20 || b == 0x7f) shown += (std::snprintf(escaped, sizeof escaped, "\\x%02x", b), escaped);
        else shown += static_cast<char>(b);
    }
    return shown;
}

inline ::testing::AssertionResult contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << visible(part) << "\" in:\n" << visible(text);
}

// A double as a hex float and its bit pattern.
inline std::string bitsText(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%016" PRIx64 ")", x, bitsOf(x));
    return text;
}

inline ::testing::AssertionResult sameDouble(double got, double expected) {
    if (bitsOf(got) == bitsOf(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << bitsText(got) << ", expected " << bitsText(expected);
}
