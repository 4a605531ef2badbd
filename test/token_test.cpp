// The vocabulary, the tokenizer (whole and in pieces) and the embedding table.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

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
    ASSERT_EQ(tok.wordToId.size(), static_cast<size_t>(MAX_VOCAB));
    ASSERT_EQ(tok.idToWord.size(), static_cast<size_t>(MAX_VOCAB));
    for (const auto& [word, id] : tok.wordToId) EXPECT_EQ(tok.idToWord[id], word);
    EXPECT_EQ(tok.getWord(0), "<EOS>");
    EXPECT_EQ(tok.getWord(5), "\n");
    EXPECT_EQ(tok.getWord(MAX_VOCAB), "");
    EXPECT_EQ(tok.getWord(-1), "");
    EXPECT_EQ(tok.idToWord.size(), static_cast<size_t>(MAX_VOCAB));  // lookups insert nothing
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

namespace {

// A random text of words, words cut short, letters cut short, stray bytes,
// NUL, CR, newlines and long runs of one byte or one word, of about `bytes`.
std::string messyText(std::mt19937& gen, const std::vector<std::string>& words, size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
        const std::string& w = words[gen() % words.size()];
        switch (gen() % 16) {
            case 0: text += w.substr(0, 1 + gen() % w.size()); break;   // cut short
            case 1: text += static_cast<char>(0xd0 + gen() % 2); break;  // a letter's first byte alone
            case 2: text += static_cast<char>(gen() % 256); break;       // any byte
            case 6: text += " ты нет, ok\tспасибо"; break;                // words of no vocabulary
            case 3: text += std::string(1, '\0') + "\r\n"; break;
            case 4: text += std::string(gen() % 3000, " x?\n"[gen() % 4]); break;  // a long run of one byte
            case 5: for (int n = static_cast<int>(gen() % 400); n > 0; n--) text += w; break;
            default: text += w;
        }
    }
    return text;
}

// Phrases of messy text, a dozen of them, in random order up to `bytes`: a
// text that repeats itself, as dialogue does.
std::string repetitiveText(std::mt19937& gen, const std::vector<std::string>& words, size_t bytes) {
    std::vector<std::string> phrases;
    for (int n = 0; n < 12; n++) phrases.push_back(messyText(gen, words, 1 + gen() % 40));
    std::string text;
    while (text.size() < bytes) text += phrases[gen() % phrases.size()];
    return text;
}

// The ids of `text` fed to a stream of `tok` in pieces of random sizes, taken
// one at a time (as a chat line) and in runs (as a training file).
void expectTheStraightforwardIds(Tokenizer& tok, std::mt19937& gen, const std::string& text,
                                 const std::string& what) {
    const std::vector<int> expected = tok.textToTokens(text);
    std::vector<int> oneByOne;
    std::vector<std::uint8_t> inRuns;
    auto one = [&oneByOne](int id) { oneByOne.push_back(id); };
    auto runs = [&inRuns](const std::uint8_t* ids, size_t n) { inRuns.insert(inRuns.end(), ids, ids + n); };
    TokenStream a(tok), b(tok);
    for (size_t at = 0; at < text.size();) {
        const size_t piece = std::min(text.size() - at, size_t{1} << (gen() % 18));
        a.feed(text.data() + at, piece, one);
        b.feed(text.data() + at, piece, runs);
        at += piece;
    }
    a.finish(one);
    b.finish(runs);
    ASSERT_EQ(oneByOne, expected) << what;
    if (tok.wordToId.size() <= 256) {  // (runs are of ids that fit a byte)
        ASSERT_EQ(std::vector<int>(inRuns.begin(), inRuns.end()), expected) << what;
    }
}

}  // namespace

// Words for a vocabulary of its own: `count` pieces of the program's words
// and pairs of them, 1 to `longest` bytes, so that many begin one another.
std::vector<std::string> drawnWords(std::mt19937& gen, int count, size_t longest) {
    std::vector<std::string> words;
    while (static_cast<int>(words.size()) < count) {
        std::string w = VOCABULARY[gen() % MAX_VOCAB];
        if (gen() % 2) w += VOCABULARY[gen() % MAX_VOCAB];
        const size_t from = gen() % w.size();
        w = w.substr(from, 1 + gen() % std::min(longest, w.size() - from));
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
    return words;
}

// The fast match against the straightforward one (textToTokens, matchAt),
// on messy texts and on texts that repeat themselves (where the fast match
// keeps what it saw), fed in pieces of every size, through both ways a stream
// hands its ids on: one at a time (a chat line) and in runs (a training
// file). Vocabularies: the program's; with words that begin others; with a
// word of exactly 16 bytes; with a word that holds a newline, so that
// newlines no longer part the text; drawn ones; and two the fast match must
// leave to the straightforward one: a word longer than 16 bytes, and ids past
// 255. A word's first 16 bytes and spaces after them are among the texts.
TEST(TokenStream, TheFastMatchGivesTheIdsOfTheStraightforwardOne) {
    std::mt19937 gen(2026);
    struct Vocabulary {
        std::string name;
        std::vector<std::string> added;
        bool newlinesPart, matchesFast;
    };
    std::vector<std::string> manyWords;
    for (int n = 0; n < 250; n++) manyWords.push_back({static_cast<char>('A' + n % 26), static_cast<char>('a' + n / 26)});
    std::vector<Vocabulary> vocabularies = {
        {"the program's", {}, true, true},
        {"with prefixes", {"при", "[", "хор", "де"}, true, true},
        {"with 16 bytes", {"приветик", "[USER]как"}, true, true},
        {"with a newline inside", {"?\n[AI]"}, false, true},
        {"with 22 bytes", {"приветствие", "при"}, true, false},
        {"with 263 words", manyWords, true, false},
    };
    for (int v = 0; v < 3; v++)
        vocabularies.push_back({"drawn " + std::to_string(v), drawnWords(gen, 12, 16), true, true});
    size_t compared = 0;
    for (const Vocabulary& v : vocabularies) {
        Tokenizer tok;
        for (const std::string& w : v.added) tok.add(w);
        EXPECT_EQ(tok.fastMatchReady(), v.matchesFast) << v.name;
        std::vector<std::string> words;
        for (const auto& entry : tok.wordToId) words.push_back(entry.first);
        for (const std::string& w : words)
            if (w.size() >= 16) {
                expectTheStraightforwardIds(tok, gen, w.substr(0, 16) + std::string(40, ' '), v.name + ", " + w);
                if (HasFatalFailure()) return;
            }
        for (int t = 0; t < 60; t++) {
            const size_t bytes = 1 + gen() % 120000;
            const std::string text = t % 2 ? messyText(gen, words, bytes) : repetitiveText(gen, words, bytes);
            expectTheStraightforwardIds(tok, gen, text, v.name + ", text " + std::to_string(t));
            if (HasFatalFailure()) return;
            compared += text.size();
        }
        if (v.matchesFast) {
            EXPECT_EQ(tok.newlinesPart, v.newlinesPart) << v.name;
        }
    }
    std::printf("compared the ids of %zu bytes\n", compared);
}

// `n` bytes that end where a page begins that cannot be read, so that a read
// past them stops the test.
class GuardedBytes {
public:
    explicit GuardedBytes(const char* data, size_t n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        room = (n + page - 1) / page * page + page;
        void* p = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<char*>(p);
        mprotect(base + room - page, page, PROT_NONE);
        bytes = base + room - page - n;
        if (n > 0) std::memcpy(bytes, data, n);
    }
    ~GuardedBytes() { munmap(base, room); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    char* bytes;

private:
    char* base;
    size_t room;
};

// Every piece a stream is given is read within its bytes: each piece here is
// a buffer of its own that ends where the text does, before a guard page, and
// a heap block of exactly its size (which AddressSanitizer guards); texts of
// every length up to a few slices, whole and cut once.
TEST(TokenStream, ReadsNoByteAfterThePieceItIsGiven) {
    Tokenizer tok;
    std::mt19937 gen(11);
    std::vector<std::string> words;
    for (const auto& entry : tok.wordToId) words.push_back(entry.first);
    std::vector<std::string> texts;
    for (size_t n = 0; n < 300; n++) texts.push_back(messyText(gen, words, n).substr(0, n));
    for (size_t n : {4096, 16384 + 17, 70000}) texts.push_back(repetitiveText(gen, words, n).substr(0, n));
    for (const std::string& text : texts) {
        const std::vector<int> expected = tok.textToTokens(text);
        for (size_t cut : {text.size(), text.size() / 2, size_t{gen() % (text.size() + 1)}}) {
            std::vector<int> guarded, onTheHeap;
            auto intoGuarded = [&guarded](int id) { guarded.push_back(id); };
            auto intoHeap = [&onTheHeap](int id) { onTheHeap.push_back(id); };
            TokenStream a(tok), b(tok);
            for (const auto& [from, to] : {std::pair{size_t{0}, cut}, std::pair{cut, text.size()}}) {
                GuardedBytes piece(text.data() + from, to - from);
                a.feed(piece.bytes, to - from, intoGuarded);
                const std::unique_ptr<char[]> block(new char[to - from]);
                std::memcpy(block.get(), text.data() + from, to - from);
                b.feed(block.get(), to - from, intoHeap);
            }
            a.finish(intoGuarded);
            b.finish(intoHeap);
            ASSERT_EQ(guarded, expected) << text.size() << " bytes cut at " << cut;
            ASSERT_EQ(onTheHeap, expected) << text.size() << " bytes cut at " << cut;
        }
    }
}

// A known word added again keeps its id, and nothing else changes.
TEST(Tokenizer, AddingAKnownWordChangesNothing) {
    Tokenizer tok;
    tok.add("как");
    tok.add("<EOS>");
    EXPECT_EQ(tok.wordToId.size(), static_cast<size_t>(MAX_VOCAB));
    EXPECT_EQ(tok.idToWord.size(), static_cast<size_t>(MAX_VOCAB));
    EXPECT_EQ(tok.getID("как"), 7);
    EXPECT_EQ(tok.getWord(7), "как");
    EXPECT_EQ(tok.getWord(MAX_VOCAB), "");
}

// What the fast match keeps of the texts it has seen is dropped when a word
// is added: the new word is matched at once.
TEST(TokenStream, AWordAddedAfterATextIsMatchedInTheNext) {
    Tokenizer tok;
    std::mt19937 gen(5);
    const std::string text = repetitiveText(gen, {"[USER]", "как", " ", "дела", "\n", "привет", "хорошо"}, 50000);
    expectTheStraightforwardIds(tok, gen, text, "before");
    tok.add("как дела");
    tok.add(" [USER]");
    expectTheStraightforwardIds(tok, gen, text, "after");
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
    ASSERT_EQ(emb.matrix.size(), static_cast<size_t>(MAX_VOCAB));
    EXPECT_EQ(emb.matrix[0],
              (std::vector<double>{0.593085968575692, -0.633130424213263, 0.5593819952253225, 0.1937003231601131}));
    EXPECT_EQ(emb.matrix[12][3], -0.10049174177687015);
    for (const auto& row : emb.matrix) {
        ASSERT_EQ(row.size(), static_cast<size_t>(EMBED_DIM));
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
    EXPECT_EQ(emb.get(MAX_VOCAB), std::vector<double>(EMBED_DIM, 0.0));
    EXPECT_EQ(emb.get(-1), std::vector<double>(4, 0.0));
    Embedder empty(0, 4);
    EXPECT_TRUE(empty.get(0).empty());
}
