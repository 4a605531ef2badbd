// Text to token ids and back (Tokenizer), and token ids to numbers (Embedder).
// Both are filled once at construction and only read afterwards. No I/O.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "../typedef.h"

// The vocabulary in id order: id 0 ends a reply, the four markers frame a
// dialogue. The network has an output for each word, and no more.
constexpr const char* VOCABULARY[] = {"<EOS>", "[SYS]", "[USER]", "[AI]", " ", "\n", "привет",
                                      "как",   "дела",  "?",      "я",    "робот", "хорошо"};
static_assert(sizeof VOCABULARY / sizeof VOCABULARY[0] == MAX_VOCAB,
              "the vocabulary must have MAX_VOCAB words: one output of the network each");

class Tokenizer {
public:
    std::map<std::string, int> wordToId;  // ordered by plain byte comparison
    std::map<int, std::string> idToWord;

    // The words by their first byte, longest first: where matchAt looks.
    // Rebuilt from wordToId by every add().
    std::vector<std::pair<std::string, int>> byFirstByte[256];

    Tokenizer() {
        for (const char* word : VOCABULARY) add(word);
    }

    // Gives `word` the next free id.
    void add(std::string word);

    // The id of `word`, or -1 if it is no word of the vocabulary.
    int getID(std::string word);

    // The word of `id`, or "" for an id outside the vocabulary.
    std::string getWord(int id);

    // The ids of `text`, by greedy longest match over its bytes. Bytes where
    // no word matches are dropped one at a time.
    std::vector<int> textToTokens(const std::string& text);

    // The longest word that `text[0..left)` starts with: returns its id and
    // sets `len` to its length in bytes, or returns -1 if no word matches.
    int matchAt(const char* text, size_t left, size_t& len);

    // Bytes of the longest word: how far a match can look ahead.
    size_t longestWord();
};

// Tokenizes a text that arrives in pieces exactly as textToTokens tokenizes the
// pieces joined, so a word split across two pieces is still one token. Holds
// back fewer bytes than the longest word, so memory stays small whatever the
// length of the text. emit(id) is called for every token, in order.
class TokenStream {
public:
    explicit TokenStream(Tokenizer& vocabulary) : tok(vocabulary), lookahead(vocabulary.longestWord()) {}

    template <class Emit>
    void feed(const char* data, size_t n, Emit emit) {
        if (!pending.empty()) {
            // Complete what was held back with just enough new bytes to match
            // past it; the rest of the new bytes are read in place.
            size_t held = pending.size();
            size_t take = n < lookahead ? n : lookahead;
            pending.append(data, take);
            size_t done = scan(pending.data(), pending.size(), false, emit);
            if (done < held) {  // still too few bytes to see a whole word: all are in pending
                pending.erase(0, done);
                return;
            }
            data += done - held;
            n -= done - held;
            pending.clear();
        }
        size_t done = scan(data, n, false, emit);
        pending.assign(data + done, n - done);
    }

    template <class Emit>
    void feed(const std::string& text, Emit emit) {
        feed(text.data(), text.size(), emit);
    }

    // The end of the text: what was held back is matched now.
    template <class Emit>
    void finish(Emit emit) {
        scan(pending.data(), pending.size(), true, emit);
        pending.clear();
    }

private:
    Tokenizer& tok;
    size_t lookahead;
    std::string pending;

    // Matches from the start of data[0..n) while a whole word can still be
    // seen (or to the end, at the end of the text); returns the bytes used.
    template <class Emit>
    size_t scan(const char* data, size_t n, bool atEnd, Emit& emit) {
        size_t pos = 0;
        while (pos < n && (atEnd || n - pos >= lookahead)) {
            size_t len = 0;
            int id = tok.matchAt(data + pos, n - pos, len);
            if (id < 0) {
                pos += 1;
            } else {
                emit(id);
                pos += len;
            }
        }
        return pos;
    }
};

class Embedder {
public:
    std::vector<std::vector<double>> matrix;  // matrix[id]: the embedding of token id

    // A table of vSize rows of dim values, drawn uniformly from [-1, 1) by an
    // MT19937 generator seeded with 42, row by row. The same in every run.
    Embedder(int vSize, int dim);

    // A copy of row `id`, or a row of zeros as wide as row 0 for an id outside
    // the table.
    std::vector<double> get(int id);
};
