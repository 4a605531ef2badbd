// Any bytes through the tokenizer: ids stay in the vocabulary, every id has
// its word, and the text tokenized in pieces gives the tokens of the whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Ondrel/token/token.h"
#include "Ondrel/typedef.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Tokenizer tok;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<int> whole = tok.textToTokens(text);
    for (int id : whole)
        if (id < 0 || id >= MAX_VOCAB || tok.getWord(id).empty()) std::abort();

    std::vector<int> pieces;
    auto keep = [&pieces](int id) { pieces.push_back(id); };
    TokenStream stream(tok);
    size_t at = size == 0 ? 0 : data[0] % (size + 1);  // cut where the first byte says
    stream.feed(text.data(), at, keep);
    stream.feed(text.data() + at, size - at, keep);
    stream.finish(keep);
    if (pieces != whole) std::abort();
    return 0;
}
