// The tokenizer's operations and the embedding table's construction.
#include "token.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

void Tokenizer::add(std::string word) {
    if (wordToId.count(word) != 0) return;  // a second id would leave the first behind in idToWord
    int id = static_cast<int>(wordToId.size());  // read before anything is inserted
    wordToId[word] = id;
    idToWord[id] = word;

    // Into its first byte's list, longest first (among words of one length
    // the order cannot matter: at one place only one of them can match).
    if (!word.empty()) {
        auto& words = byFirstByte[static_cast<unsigned char>(word[0])];
        auto at = std::find_if(words.begin(), words.end(),
                               [&word](const auto& other) { return other.first.size() < word.size(); });
        words.insert(at, {word, id});
    }

    matchesFast = true;
    newlinesPart = true;
    for (const auto& [w, wordId] : wordToId) {
        if (wordId > 255 || w.size() > 16) matchesFast = false;
        if (w != "\n" && w.find('\n') != std::string::npos) newlinesPart = false;
    }
    // The chains are built at the next scan, once for all the words added
    // before it; what the windows hold is matched anew.
    chainsBuilt = false;
    windows.clear();
}

// ---- the fast match ----
// What every part of it rests on, and who sees to it:
//  - Every id fits a byte and no word is longer than 16 bytes: a candidate
//    holds a whole word, a window's ids are bytes, and a token is at most 16
//    bytes (add() turns matchesFast off otherwise, and only matchAt is used).
//  - The chains' indices fit a ChainHead's 16 bits (buildChains() turns
//    matchesFast off otherwise).
//  - Any two first bytes have one chain: the words of two bytes or more that
//    begin with both, longest first (at one place at most one word of each
//    length matches), then the one-byte word that begins with the first
//    (there is one at most), then candidates[0], which matches anything,
//    takes one byte and gives no id. Where no word begins at either byte and
//    the second is no newline, the entry is SKIP_TWO instead.
//  - 16 bytes can be read at every position scanned: the caller (TokenStream)
//    scans only positions with 16 bytes after them in what it was given.
//  - ids, the output, has room for one id a byte scanned and for 16 more
//    past the last one kept: a window writes all 16 of its ids and keeps
//    `count`.
//  - A window keeps only tokens that no byte after its 16 can lengthen, so
//    its ids are the match's wherever those bytes stand.
//  - The text is cut into stretches only while newlinesPart holds: a newline
//    then always starts a token, so every stretch starts on one.
//  - The pause of the windows (pausedSlices, pauseLength) carries from one
//    slice to the next; it decides only how the ids are found, never which.
void Tokenizer::buildChains() {
    const auto candidate = [](const std::string& w, int wordId, std::uint32_t next) {
        Candidate c = {};
        unsigned char bytes[16] = {}, mask[16] = {};
        for (size_t i = 0; i < w.size() && i < 16; i++) {
            bytes[i] = static_cast<unsigned char>(w[i]);
            mask[i] = 0xff;
        }
        std::memcpy(c.bytes, bytes, 16);
        std::memcpy(c.mask, mask, 16);
        c.next = next;
        c.length = static_cast<std::uint16_t>(w.size());
        c.id = static_cast<std::uint8_t>(wordId);
        c.gives = 1;
        return c;
    };
    // The table's index of two bytes: both, as one uint16 in memory order.
    const auto indexOf = [](unsigned first, unsigned second) {
        const unsigned char two[2] = {static_cast<unsigned char>(first), static_cast<unsigned char>(second)};
        std::uint16_t index;
        std::memcpy(&index, two, 2);
        return index;
    };
    Candidate end = {};
    end.length = 1;
    candidates.assign(1, end);
    byFirstTwo.assign(1 << 16, ChainHead::of(0, end));
    for (unsigned first = 0; first < 256 && matchesFast; first++) {
        std::uint32_t oneByte = 0;
        for (const auto& [w, wordId] : byFirstByte[first])
            if (w.size() == 1) {
                oneByte = static_cast<std::uint32_t>(candidates.size());
                candidates.push_back(candidate(w, wordId, 0));
            }
        for (unsigned second = 0; second < 256 && !byFirstByte[first].empty(); second++) {
            std::uint32_t chain = oneByte;  // built from the shortest up
            const auto& words = byFirstByte[first];
            for (auto w = words.rbegin(); w != words.rend(); ++w)
                if (w->first.size() >= 2 && static_cast<unsigned char>(w->first[1]) == second) {
                    candidates.push_back(candidate(w->first, w->second, chain));
                    chain = static_cast<std::uint32_t>(candidates.size() - 1);
                }
            byFirstTwo[indexOf(first, second)] = ChainHead::of(chain, candidates[chain]);
        }
    }
    // Where no word begins at either of two bytes (a letter of two bytes that
    // no word has, say), both are passed over at once; never a newline, where
    // a stretch may end.
    for (unsigned second = 0; second < 256; second++) {
        if (!byFirstByte[second].empty() || second == '\n') continue;
        for (unsigned first = 0; first < 256; first++) {
            ChainHead& entry = byFirstTwo[indexOf(first, second)];
            if (entry.candidate() == 0) entry.packed = ChainHead::SKIP_TWO;
        }
    }
    if (candidates.size() > 0xffff) matchesFast = false;
    chainsBuilt = true;
}

// At each place of the 16 bytes at `p`: unless a word longer than the bytes
// left could begin there, so that what follows them decides, the longest
// match within them, or one byte dropped.
void Tokenizer::fillWindow(Window& w, const char* p) {
    std::memcpy(w.bytes, p, 16);
    std::memset(w.ids, 0, sizeof w.ids);
    w.count = 0;
    size_t at = 0;
    while (at < 16) {
        const size_t left = 16 - at;
        bool open = false;
        for (const auto& [word, id] : byFirstByte[static_cast<unsigned char>(p[at])])
            if (word.size() > left && std::memcmp(word.data(), p + at, left) == 0) open = true;
        if (open) break;
        size_t len = 0;
        const int id = matchAt(p + at, left, len);
        if (id < 0) {
            at += 1;
        } else {
            w.ids[w.count++] = static_cast<std::uint8_t>(id);
            at += len;
        }
    }
    w.advance = static_cast<std::uint8_t>(at);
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

// One token of the fast match at `at`: its id to `out` (which moves past it)
// and the position past it; or the position past one byte that no word
// begins, as the chain's end matches anything.
//
// The table's entry holds the first candidate's length, id and whether it
// gives one, so the next position waits only for the entry; the candidate
// itself is compared beside, and only where it does not match (seldom: a
// word cut short) does the chain go on.
static inline size_t stepFast(const Tokenizer::Candidate* all, const Tokenizer::ChainHead* table, const char* text,
                              size_t at, std::uint8_t*& out) {
    const char* p = text + at;
    std::uint16_t two;
    std::memcpy(&two, p, 2);
    std::uint64_t low, high;
    std::memcpy(&low, p, 8);
    std::memcpy(&high, p + 8, 8);
    const Tokenizer::ChainHead head = table[two];
    const auto mismatch = [low, high](const Tokenizer::Candidate* c) {
        return (((low ^ c->bytes[0]) & c->mask[0]) | ((high ^ c->bytes[1]) & c->mask[1])) != 0;
    };
    const Tokenizer::Candidate* c = all + head.candidate();
    if (__builtin_expect(mismatch(c), 0)) {
        do c = all + c->next;
        while (mismatch(c));
        *out = c->id;
        out += c->gives;
        return at + c->length;
    }
    *out = head.id();
    out += head.gives();
    return at + head.length();
}

// The tokens of the window at `at` from the table, which takes the window
// first if it holds another one in its place.
static inline size_t stepWindow(Tokenizer& tok, Tokenizer::Window* table, const char* text, size_t at,
                                std::uint8_t*& out, unsigned& misses) {
    const char* p = text + at;
    std::uint64_t low, high;
    std::memcpy(&low, p, 8);
    std::memcpy(&high, p + 8, 8);
    const std::uint64_t mixed = low * 0x9e3779b97f4a7c15u ^ high * 0xc2b2ae3d27d4eb4fu;
    Tokenizer::Window& w = table[mixed >> (64 - Tokenizer::WINDOW_BITS)];
    if (__builtin_expect(((w.bytes[0] ^ low) | (w.bytes[1] ^ high)) != 0, 0)) {
        tok.fillWindow(w, p);
        misses++;
    }
    std::memcpy(out, w.ids, 16);  // the stretch's room holds them: its next 16 bytes are its own
    out += w.count;
    return at + w.advance;
}

size_t Tokenizer::scanFast(const char* text, size_t pos, size_t end, std::uint8_t* ids, size_t& count) {
    const Candidate* const all = candidates.data();
    const ChainHead* const table = byFirstTwo.data();
    // Four stretches, cut at newlines near the quarters: each newline starts
    // a token, so each stretch but the last ends exactly where the next
    // begins, and its ids take no more room than its bytes. Each has its own
    // chain of loads, so that the four overlap.
    size_t cut[5] = {pos, end, end, end, end};
    int stretches = 1;
    if (newlinesPart && end - pos >= 1024) {
        for (int k = 1; k < 4; k++) {
            const size_t from = pos + (end - pos) / 4 * static_cast<size_t>(k);
            if (from <= cut[stretches - 1]) continue;
            const void* newline = std::memchr(text + from, '\n', end - from);
            if (newline == nullptr) break;
            cut[stretches++] = static_cast<size_t>(static_cast<const char*>(newline) - text);
        }
    }
    cut[stretches] = end;
    size_t at[4] = {cut[0], cut[1], cut[2], cut[3]};
    std::uint8_t* out[4] = {ids, ids + (cut[1] - pos), ids + (cut[2] - pos), ids + (cut[3] - pos)};
    if (stretches == 4) {
        size_t a0 = at[0], a1 = at[1], a2 = at[2], a3 = at[3];
        std::uint8_t *o0 = out[0], *o1 = out[1], *o2 = out[2], *o3 = out[3];
        // Window by window while each stretch has 16 bytes left. Where they
        // miss too often (a text that seldom repeats), the slice goes on
        // without them, and so do the next slices, more of them each time.
        if (pausedSlices > 0) {
            pausedSlices--;
        } else {
            if (windows.empty()) {
                Window any;
                const unsigned char none[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
                fillWindow(any, reinterpret_cast<const char*>(none));
                windows.assign(size_t{1} << WINDOW_BITS, any);
            }
            Window* const slots = windows.data();
            unsigned misses = 0, steps = 0;
            const auto tooMany = [&misses, &steps] { return misses > 64 && misses * 8 > steps; };
            while (a0 + 16 <= cut[1] && a1 + 16 <= cut[2] && a2 + 16 <= cut[3] && a3 + 16 <= cut[4] && !tooMany()) {
                a0 = stepWindow(*this, slots, text, a0, o0, misses);
                a1 = stepWindow(*this, slots, text, a1, o1, misses);
                a2 = stepWindow(*this, slots, text, a2, o2, misses);
                a3 = stepWindow(*this, slots, text, a3, o3, misses);
                steps += 4;
            }
            pauseLength = tooMany() ? std::min(2 * pauseLength + 1, 255) : 0;
            pausedSlices = pauseLength;
        }
        // Eight rounds at a time while every stretch has room for them (a
        // token is 16 bytes at most), so that the bounds are seldom read.
        const size_t room = 8 * 16;
        while (a0 + room <= cut[1] && a1 + room <= cut[2] && a2 + room <= cut[3] && a3 + room <= cut[4])
            for (int round = 0; round < 8; round++) {
                a0 = stepFast(all, table, text, a0, o0);
                a1 = stepFast(all, table, text, a1, o1);
                a2 = stepFast(all, table, text, a2, o2);
                a3 = stepFast(all, table, text, a3, o3);
            }
        at[0] = a0, at[1] = a1, at[2] = a2, at[3] = a3;
        out[0] = o0, out[1] = o1, out[2] = o2, out[3] = o3;
    }
    for (int k = 0; k < stretches; k++)
        while (at[k] < cut[k + 1]) at[k] = stepFast(all, table, text, at[k], out[k]);

    // The stretches' ids, one after the other.
    count = static_cast<size_t>(out[0] - ids);
    for (int k = 1; k < stretches; k++) {
        const std::uint8_t* run = ids + (cut[k] - pos);
        const size_t n = static_cast<size_t>(out[k] - run);
        std::memmove(ids + count, run, n);
        count += n;
    }
    return at[stretches - 1];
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
