// The tokenizer's operations and the embedding table's construction.
#include "token.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

void Tokenizer::add(std::string word) {
    int id = static_cast<int>(wordToId.size());  // read before anything is inserted
    wordToId[word] = id;
    idToWord[id] = word;

    for (auto& words : byFirstByte) words.clear();
    for (const auto& entry : wordToId)
        if (!entry.first.empty()) byFirstByte[static_cast<unsigned char>(entry.first[0])].push_back(entry);
    for (auto& words : byFirstByte)
        std::stable_sort(words.begin(), words.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

int Tokenizer::getID(std::string word) {
    auto it = wordToId.find(word);
    return it == wordToId.end() ? -1 : it->second;
}

std::string Tokenizer::getWord(int id) {
    auto it = idToWord.find(id);
    return it == idToWord.end() ? std::string() : it->second;
}

// The first word that matches among those with the text's first byte is the
// longest match: at one place at most one word of each length can match.
int Tokenizer::matchAt(const char* text, size_t left, size_t& len) {
    len = 0;
    if (left == 0) return -1;
    for (const auto& [word, id] : byFirstByte[static_cast<unsigned char>(text[0])]) {
        if (word.size() <= left && std::memcmp(text, word.data(), word.size()) == 0) {
            len = word.size();
            return id;
        }
    }
    return -1;
}

size_t Tokenizer::longestWord() {
    size_t longest = 1;
    for (const auto& entry : wordToId)
        if (entry.first.size() > longest) longest = entry.first.size();
    return longest;
}

std::vector<int> Tokenizer::textToTokens(const std::string& text) {
    std::vector<int> tokens;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        int id = matchAt(text.data() + pos, text.size() - pos, len);
        if (id < 0) {
            pos += 1;  // no word starts here: the byte is dropped
        } else {
            tokens.push_back(id);
            pos += len;
        }
    }
    return tokens;
}

// One value uniform in [a, b) from two consecutive outputs of the generator,
// the first as the low and the second as the high half of a 64-bit fraction.
// Written out because standard libraries do not agree on how their uniform
// real distribution forms a double.
static double uniformDraw(std::mt19937& gen, double a, double b) {
    std::uint32_t x1 = static_cast<std::uint32_t>(gen());
    std::uint32_t x2 = static_cast<std::uint32_t>(gen());
    double s = x1 * 1.0;
    s = x2 * 4294967296.0 + s;  // the only step that can round
    double u = s / 18446744073709551616.0;
    if (u >= 1.0) u = 1.0 - 1.0 / 9007199254740992.0;  // rounded up to 2^64: the largest double below 1
    return (u * (b - a)) + a;
}

Embedder::Embedder(int vSize, int dim) {
    std::mt19937 gen(42);
    if (vSize < 0) vSize = 0;
    if (dim < 0) dim = 0;
    matrix.assign(vSize, std::vector<double>(dim, 0.0));
    for (int i = 0; i < vSize; i++)
        for (int j = 0; j < dim; j++) matrix[i][j] = uniformDraw(gen, -1.0, 1.0);
}

std::vector<double> Embedder::get(int id) {
    if (id >= 0 && id < static_cast<int>(matrix.size())) return matrix[id];
    // ids outside the table get a zero row
    return std::vector<double>(matrix.empty() ? 0 : matrix[0].size(), 0.0);
}
