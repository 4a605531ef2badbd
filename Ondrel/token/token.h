// Text to token ids and back (Tokenizer), and token ids to numbers (Embedder).
// The program fills both at construction and changes neither afterwards; the
// tests add words to a tokenizer of their own. What the fast match keeps of
// the texts it has seen (its windows, its pauses) changes as it scans, and
// changes no id it gives. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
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
    // Each add() puts its word in place.
    std::vector<std::pair<std::string, int>> byFirstByte[256];

    Tokenizer() {
        for (const char* word : VOCABULARY) add(word);
    }

    // Gives `word` the next free id. A word already in the vocabulary keeps
    // the id it has: adding it again changes nothing.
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

    // The same longest match, fast, for long texts (token.cpp lists the rules
    // it keeps): from the text's first two bytes a chain of the words that can
    // match there, longest first, each compared with the text 16 bytes at a
    // time, and last a "word" that matches anything, takes one byte and gives
    // no id. Built from wordToId at the first scan after an add().
    struct Candidate {
        std::uint64_t bytes[2], mask[2];  // the word's first 16 bytes, and which of them it has
        std::uint32_t next;                // the candidate to try if this one does not match
        std::uint16_t length;
        std::uint8_t id;
        std::uint8_t gives;  // 1 where the candidate gives its id, 0 for the end of every chain
    };
    // An entry of byFirstTwo: the head of the chain for two first bytes,
    // packed in 32 bits so that the next position waits for one load only.
    struct ChainHead {
        std::uint32_t packed;
        // bits 0-15: the head's index in candidates; 16-23: its id; 24-28: its
        // length; 31: whether it gives its id.
        static ChainHead of(std::uint32_t candidate, const Candidate& head) {
            return {candidate | std::uint32_t{head.id} << 16 | std::uint32_t{head.length} << 24 |
                    std::uint32_t{head.gives} << 31};
        }
        // Two bytes at which no word begins: both passed over, no id.
        static constexpr std::uint32_t SKIP_TWO = std::uint32_t{2} << 24;
        std::uint32_t candidate() const { return packed & 0xffff; }
        std::uint8_t id() const { return static_cast<std::uint8_t>(packed >> 16); }
        std::uint32_t length() const { return packed >> 24 & 31; }
        std::uint32_t gives() const { return packed >> 31; }
    };
    std::vector<Candidate> candidates;   // [0]: the end of every chain
    std::vector<ChainHead> byFirstTwo;   // [two bytes as one uint16, in memory order]
    bool chainsBuilt = false;            // candidates and byFirstTwo hold the words of wordToId
    void buildChains();
    // Whether scanFast may be used: matchesFast, once the chains are built
    // for the words added since the last scan.
    bool fastMatchReady() {
        if (!chainsBuilt) buildChains();
        return matchesFast;
    }
    // Set by add(): every id fits a byte, no word is longer than 16 bytes, and
    // the chains' indices fit 16 bits. Else only matchAt is used.
    bool matchesFast = false;
    bool newlinesPart = false;  // no word but "\n" holds a newline, so every newline starts a token

    // Faster still where a text repeats itself, as dialogue does: what the
    // match gives for 16 bytes, kept by those bytes in a table of the windows
    // met last. A window's tokens are those the match finds in its bytes
    // that no bytes after them could make longer; they take `advance` bytes
    // (1 at least: no word is longer than 16 bytes). Every slot holds a real
    // window, so a hit needs no other test.
    struct alignas(64) Window {
        std::uint64_t bytes[2];
        std::uint8_t ids[16];
        std::uint8_t count, advance;
    };
    static constexpr int WINDOW_BITS = 12;
    std::vector<Window> windows;  // made at the first scanFast, emptied by every add()
    int pausedSlices = 0;  // slices still to match without windows, after one where they missed too often
    int pauseLength = 0;   // of the last such pause: each one that follows another is twice as long
    void fillWindow(Window& w, const char* p);  // takes the window of the 16 bytes at p

    // Where fastMatchReady(): tokenizes text from `pos` on as matchAt does, while
    // pos < end; writes the ids to `ids` (room for end - pos) and their count
    // to `count`, and returns where it stopped. Reads 16 bytes at every
    // position before `end`: the caller makes sure they are there. Where
    // newlines part the text, four stretches of it are matched side by side,
    // each in its own chain of loads, by windows where they repeat.
    size_t scanFast(const char* text, size_t pos, size_t end, std::uint8_t* ids, size_t& count);
};

// Tokenizes a text that arrives in pieces exactly as textToTokens tokenizes the
// pieces joined, so a word split across two pieces is still one token. Holds
// back fewer bytes than the longest word, so memory stays small whatever the
// length of the text. Every token is given to emit in order: as
// emit(ids, count) for a run of ids where emit takes runs (for ids that fit a
// byte), else as emit(id).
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
    static constexpr size_t SLICE = 1 << 14;
    std::uint8_t ids[SLICE];  // a slice's ids from the fast match

    // Hands ids on as `emit` takes them: in runs, or one at a time.
    template <class Emit>
    static void deliver(Emit& emit, const std::uint8_t* run, size_t count) {
        if constexpr (std::is_invocable_v<Emit&, const std::uint8_t*, size_t>) {
            emit(run, count);
        } else {
            for (size_t i = 0; i < count; i++) emit(static_cast<int>(run[i]));
        }
    }
    template <class Emit>
    static void deliver(Emit& emit, int id) {
        if constexpr (std::is_invocable_v<Emit&, int>) {
            emit(id);
        } else {
            const std::uint8_t one = static_cast<std::uint8_t>(id);
            emit(&one, size_t{1});
        }
    }

    // Matches from the start of data[0..n) while a whole word can still be
    // seen (or to the end, at the end of the text); returns the bytes used.
    // The fast match takes every position from which it can read all it
    // reads, in slices; the plain one the last few.
    template <class Emit>
    size_t scan(const char* data, size_t n, bool atEnd, Emit& emit) {
        size_t pos = 0;
        const size_t reads = lookahead > 16 ? lookahead : 16;
        if (n >= reads && tok.fastMatchReady()) {
            for (const size_t end = n - reads + 1; pos < end;) {
                size_t count = 0;
                pos = tok.scanFast(data, pos, end - pos > SLICE ? pos + SLICE : end, ids, count);
                deliver(emit, ids, count);
            }
        }
        while (pos < n && (atEnd || n - pos >= lookahead)) {
            size_t len = 0;
            int id = tok.matchAt(data + pos, n - pos, len);
            if (id < 0) {
                pos += 1;
            } else {
                deliver(emit, id);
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
