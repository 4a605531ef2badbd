// Any bytes through the tokenizer: ids stay in the vocabulary, every id has
// its word, and the text tokenized in pieces gives the tokens of the whole.
// An input whose first byte is odd brings words of its own first: the bytes
// up to its first NUL, split at '|', are added to the program's vocabulary,
// so the fast match meets vocabularies of every kind (long words, words that
// begin others, words that hold a newline).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Ondrel/token/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Tokenizer programs;
    Tokenizer own;
    Tokenizer* tok = &programs;
    if (size > 0 && data[0] % 2 == 1) {
        const void* nul = std::memchr(data + 1, 0, size - 1);
        const size_t end = nul ? static_cast<size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
        std::string words(reinterpret_cast<const char*>(data + 1), end - 1);
        for (size_t at = 0; at <= words.size();) {
            size_t bar = words.find('|', at);
            if (bar == std::string::npos) bar = words.size();
            if (bar > at) own.add(words.substr(at, bar - at));
            at = bar + 1;
        }
        tok = &own;
        data += end;
        size -= end;
    }
    const int words = static_cast<int>(tok->wordToId.size());
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<int> whole = tok->textToTokens(text);
    for (int id : whole)
        if (id < 0 || id >= words || tok->getWord(id).empty()) std::abort();

    std::vector<int> pieces;
    auto keep = [&pieces](int id) { pieces.push_back(id); };
    TokenStream stream(*tok);
    size_t at = size == 0 ? 0 : data[0] % (size + 1);  // cut where the first byte says
    stream.feed(text.data(), at, keep);
    stream.feed(text.data() + at, size - at, keep);
    stream.finish(keep);
    if (pieces != whole) std::abort();
    return 0;
}
