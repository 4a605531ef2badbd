// The vocabulary, the tokenizer (whole and in pieces) and the embedding table.
#include <gtest/gtest.h>

#include <random>

#include "reference.h"

namespace {

struct TextCase {
    const char* text;
    std::vector<int> ids;
};

const TextCase TEXT_CASES[] = {
    {"[SYS]я робот[USER]привет[AI]", {1, 10, 4, 11, 2, 6, 3}},
    {"[SYS]я робот[USER]как дела?[AI]хорошо<EOS>", {1, 10, 4, 11, 2, 7, 4, 8, 9, 3, 12, 0}},
    {"[SYS]я робот[USER]Привет, как дела?[AI]", {1, 10, 4, 11, 2, 4, 7, 4, 8, 9, 3}},
    {"какой", {7}},
    {"моя", {10}},
    {"ты робот?", {4, 11, 9}},
    {"hello world\r\n", {4, 5}},
    {"[USER", {}},
    {"", {}},
    {"xyz", {}},
    {"[SYS][USER][AI]<EOS>", {1, 2, 3, 0}},
    {"\xd1\x8f\xd1", {10}},  // a letter cut short after "я"
};

}  // namespace

TEST(Tokenizer, TurnsTextIntoIds) {
    Tokenizer tok;
    for (const TextCase& c : TEXT_CASES) EXPECT_EQ(tok.textToTokens(c.text), c.ids) << c.text;
}

TEST(Tokenizer, HoldsThirteenWordsBothWays) {
    Tokenizer tok;
    ASSERT_EQ(tok.wordToId.size(), 13u);
    ASSERT_EQ(tok.idToWord.size(), 13u);
    for (const auto& [word, id] : tok.wordToId) EXPECT_EQ(tok.idToWord[id], word);
    EXPECT_EQ(tok.getWord(0), "<EOS>");
    EXPECT_EQ(tok.getWord(5), "\n");
    EXPECT_EQ(tok.getWord(13), "");
    EXPECT_EQ(tok.getWord(-1), "");
    EXPECT_EQ(tok.idToWord.size(), 13u);  // lookups insert nothing
    EXPECT_EQ(tok.getID("хорошо"), 12);
    EXPECT_EQ(tok.getID("robot"), -1);
}

// With words that begin other words, the longest that matches wins, however
// the text arrives; where it is cut short, the shorter word that fits.
TEST(Tokenizer, TakesTheLongestOfWordsThatBeginOneAnother) {
    Tokenizer tok;
    tok.add("при");  // 13, the start of "привет"
    tok.add("[");    // 14, the start of every marker
    tok.add("приветствие");  // 15, longer than "привет"
    const TextCase cases[] = {
        {"привет", {6}},
        {"при", {13}},
        {"приве", {13}},  // then "в" and "е" match nothing
        {"приветствие", {15}},
        {"приветстви", {6}},
        {"[SYS][US[AI", {1, 14, 14}},
        {"[[USER]при вет", {14, 2, 13, 4}},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(tok.textToTokens(c.text), c.ids) << c.text;
        const std::string text = c.text;
        for (size_t cut = 0; cut <= text.size(); cut++) {
            std::vector<int> got;
            auto emit = [&got](int id) { got.push_back(id); };
            TokenStream stream(tok);
            stream.feed(text.data(), cut, emit);
            stream.feed(text.data() + cut, text.size() - cut, emit);
            stream.finish(emit);
            EXPECT_EQ(got, c.ids) << text << " cut at " << cut;
        }
    }
}

// Pieces split anywhere, even inside a word or a letter, give the tokens of
// the whole text.
TEST(TokenStream, GivesTheTokensOfThePiecesJoined) {
    Tokenizer tok;
    std::mt19937 gen(7);
    std::vector<std::string> parts = {"[SYS]", "[USER]", "[AI]", "<EOS>", " ", "\n", "привет", "как",
                                      "дела", "?", "я", "робот", "хорошо", "[US", "x", "\xd0", "\r"};
    std::vector<std::string> texts;
    for (const TextCase& c : TEXT_CASES) texts.push_back(c.text);
    for (int t = 0; t < 40; t++) {
        std::string text;
        for (size_t n = gen() % 30; n > 0; n--) text += parts[gen() % parts.size()];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        std::vector<int> expected = tok.textToTokens(text);
        for (size_t a = 0; a <= text.size(); a++) {
            size_t b = a + (text.size() - a) / 2;
            std::vector<int> got;
            auto emit = [&got](int id) { got.push_back(id); };
            TokenStream stream(tok);
            stream.feed(text.data(), a, emit);
            stream.feed(text.data() + a, b - a, emit);
            stream.feed(text.data() + b, text.size() - b, emit);
            stream.finish(emit);
            ASSERT_EQ(got, expected) << text << " split at " << a << " and " << b;
        }
    }
}

TEST(Embedder, DrawsFromMersenneTwisterSeeded42) {
    std::mt19937 gen(42);
    EXPECT_EQ(gen(), 1608637542u);
    EXPECT_EQ(gen(), 3421126067u);
}

TEST(Embedder, FillsTheFixedTable) {
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    ASSERT_EQ(emb.matrix.size(), 13u);
    EXPECT_EQ(emb.matrix[0],
              (std::vector<double>{0.593085968575692, -0.633130424213263, 0.5593819952253225, 0.1937003231601131}));
    EXPECT_EQ(emb.matrix[12][3], -0.10049174177687015);
    for (const auto& row : emb.matrix) {
        ASSERT_EQ(row.size(), 4u);
        for (double x : row) {
            EXPECT_GE(x, -1.0);
            EXPECT_LT(x, 1.0);
        }
    }
    Embedder again(MAX_VOCAB, EMBED_DIM);
    EXPECT_EQ(again.matrix, emb.matrix);
}

TEST(Embedder, GivesCopiesAndZeroRowsOutsideTheTable) {
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    std::vector<double> row = emb.get(0);
    EXPECT_EQ(row, emb.matrix[0]);
    row[0] = 42.0;
    EXPECT_EQ(emb.matrix[0][0], 0.593085968575692);
    EXPECT_EQ(emb.get(13), std::vector<double>(4, 0.0));
    EXPECT_EQ(emb.get(-1), std::vector<double>(4, 0.0));
    Embedder empty(0, 4);
    EXPECT_TRUE(empty.get(0).empty());
}
