// The shell driven through string streams: the banner, number lines, the
// dialogues' dead ends and the end of input.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>

#include "reference.h"
#include "scratch.h"
#include "sequence.h"
#include "shell.h"

namespace {


// Keeps the process-wide system prompt of one test from leaking into the next.
class Shell : public ::testing::Test {
protected:
    void SetUp() override { savedPrompt = currentSystemPrompt; }
    void TearDown() override { currentSystemPrompt = savedPrompt; }

    // Runs `script` through the prompt loop on `nn`; returns all it wrote.
    std::string run(const std::string& script, NeuralNetwork& nn, bool interactive = false) {
        std::istringstream in(script);
        std::ostringstream out;
        Console console(in, out);
        // Off, the end of input inside a dialogue ends the run with no further prompt; on, the
        // loop goes back to the prompt first, as two tests below show.
        console.interactive = interactive;
        runPromptLoop(console, tok, emb, nn);
        return out.str();
    }

    Tokenizer tok;
    Embedder emb{MAX_VOCAB, EMBED_DIM};
    std::string savedPrompt;
};

}  // namespace

TEST(PrintParameterCount, ScalesTheCountFromAThousandOn) {
    struct Case { std::vector<int> sizes; const char* written; };
    // Weights plus biases: {16, 16, 13} has 16*16 + 16 + 16*13 + 13 = 493. An empty input layer
    // leaves just the biases, so the count can be set directly. 1250 is a tie, 1.25, and rounds to
    // the even 1.2. 999999 stays in thousands because the unit is chosen before rounding. The last
    // case, 10^12, is past a 32-bit int.
    const Case cases[] = {
        {{16, 16, 13}, "493"},   {{5}, "0"},          {{0, 999}, "999"},
        {{0, 1000}, "1.0k"},     {{0, 1250}, "1.2k"}, {{0, 999999}, "1000.0k"},
        {{0, 1000000}, "1.0m"},  {{0, 1000000000}, "1.0b"}, {{999999, 1000000}, "1.0t"},
    };
    for (const Case& c : cases) {
        std::vector<LayerStructure_t> layers;
        for (int size : c.sizes) layers.push_back({size, SIGMOID});
        std::ostringstream out;
        printParameterCount(layers.data(), static_cast<int>(layers.size()), out);
        EXPECT_EQ(out.str(), std::string("--- Ondrel AI (Model Size: ") + c.written + " parameters) ---\n");
    }
}

// Leading blanks and a sign are taken, and reading stops at the first character that can't
// continue the number: "3.9" is 3, "0x10" is 0.
TEST(ParseEpochs, ReadsTheLeadingWholeNumber) {
    struct Case { const char* line; int value; };
    const Case good[] = {{"10 words", 10}, {" 7", 7}, {"3.9", 3}, {"-5", -5}, {"+3", 3},
                         {"\t12abc", 12}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
                         // base 10 and a whole number only: no octal, hex or exponent
                         {"010", 10}, {"0x10", 0}, {"0x", 0}, {"1e3", 1}, {"  +0012", 12}, {"-0", 0}};
    for (const Case& c : good) {
        // No good case has the value -1, so a call that returns true without storing fails.
        int epochs = -1;
        EXPECT_TRUE(parseEpochs(c.line, epochs)) << c.line;
        EXPECT_EQ(epochs, c.value) << c.line;
    }
    // 2147483648 and -2147483649 are one step past what an int holds, and must be refused, not
    // clamped or wrapped.
    for (const char* line : {"", "abc", "-", ".", " ", "99999999999", "2147483648", "-2147483649",
                             "99999999999999999999999", "nan", "inf", "+ 5", "e3"}) {
        int epochs = 42;
        EXPECT_FALSE(parseEpochs(line, epochs)) << line;
        EXPECT_EQ(epochs, 42);
    }
}

TEST(ParseRate, ReadsTheLeadingFiniteNumber) {
    struct Case { const char* line; double value; };
    // Unlike the epochs, hex and exponents count: 0x1p-3 is 1 * 2^-3 = 0.125. An unfinished tail
    // is left out, so "1e" is 1 and "0x" is 0.
    const Case good[] = {{"1e-1", 0.1}, {"0.5x", 0.5}, {"0x1p-3", 0.125}, {" 2", 2.0},
                         {"-0.3", -0.3}, {"1e300", 1e300}, {".5", 0.5}, {"0", 0.0},
                         {"007.5", 7.5}, {"0x10", 16.0}, {"0x", 0.0}, {"+1E2", 100.0}, {"\t -2.5e-1", -0.25},
                         {"1e", 1.0}, {"010", 10.0}};
    for (const Case& c : good) {
        double lr = -1.0;
        EXPECT_TRUE(parseRate(c.line, lr)) << c.line;
        EXPECT_EQ(lr, c.value) << c.line;
    }
    // Spelt-out infinities and NaNs are refused, and so are numbers too big (1e400) or too small
    // (1e-400) for a double, although a plain "0" is fine.
    for (const char* line : {"", "abc", "-", ".", "e5", "1e400", "-1e400", "1e-400", "nan", "-nan",
                             "nan(123)", "NAN", "inf", "-inf", "infinity", "INFINITY", "+ 1", "0x1p99999"}) {
        double lr = 42.0;
        EXPECT_FALSE(parseRate(line, lr)) << line;
        EXPECT_EQ(lr, 42.0);
    }
}

TEST_F(Shell, ABadNumberEndsTheDialogueAndKeepsTheModel) {
    struct Case { const char* script; const char* dialogue; };
    const Case cases[] = {
        {"/train\nabc\n", "--- Training Setup ---\nEnter number of epochs: "
                               "Invalid number of epochs! Type a whole number such as 100.\n"},
        {"/train\n2147483648\n", "--- Training Setup ---\nEnter number of epochs: "
                                 "Invalid number of epochs! Type a whole number such as 100.\n"},
        {"/train\n5\nnan\n", "--- Training Setup ---\nEnter number of epochs: Enter learning rate (e.g. 0.1): "
                             "Invalid learning rate! Type a finite number such as 0.1.\n"},
        {"/train\n5\n1e400\n", "--- Training Setup ---\nEnter number of epochs: Enter learning rate (e.g. 0.1): "
                               "Invalid learning rate! Type a finite number such as 0.1.\n"},
        {"/train\n5\n\n", "--- Training Setup ---\nEnter number of epochs: Enter learning rate (e.g. 0.1): "
                          "Invalid learning rate! Type a finite number such as 0.1.\n"},
    };
    for (const Case& c : cases) {
        NeuralNetwork nn = initialNetwork();
        auto before = NetworkInspector::weights(nn);
        // The line after the bad one is read at the prompt, as a chat line.
        std::string out = run(std::string(c.script) + "привет\n/exit\n", nn);
        // One prompt each for /train, the chat line and /exit. Input isn't echoed, so the
        // questions follow one another on a line.
        EXPECT_EQ(out, PROMPT + c.dialogue + PROMPT + UNTRAINED_REPLY + PROMPT) << c.script;
        EXPECT_EQ(NetworkInspector::weights(nn), before);
    }
}

TEST_F(Shell, TheEndOfInputInADialogueDropsTheCommand) {
    // Each script ends while the dialogue still wants a line, so the command has to be dropped
    // whole, even with some answers already given.
    const char* scripts[] = {"/train\n", "/train\n3\n", "/train\n3\n0.5\n", "/train\n3\n0.5\nпривет\n",
                             "/trainFile\n", "/sysPrompt\n"};
    for (const char* script : scripts) {
        NeuralNetwork nn = initialNetwork();
        auto before = NetworkInspector::weights(nn);
        std::string out = run(script, nn);
        EXPECT_EQ(out.find("updated"), std::string::npos) << script;
        EXPECT_EQ(out.find("Training logic"), std::string::npos) << script;
        EXPECT_NE(out.substr(out.size() - 2), PROMPT.substr(PROMPT.size() - 2)) << "no prompt after the end";
        EXPECT_EQ(currentSystemPrompt, "я робот");
        EXPECT_EQ(NetworkInspector::weights(nn), before);
    }
}

TEST_F(Shell, AtATerminalTheEndOfInputInADialogueReturnsToThePrompt) {
    NeuralNetwork nn = initialNetwork();
    std::string out = run("/sysPrompt\n", nn, true);
    // The newline after the question puts the next prompt on a line of its own; the end of input
    // met there closes the loop.
    EXPECT_EQ(out, PROMPT + "Current System Prompt: я робот\nEnter new System Prompt: \n" + PROMPT);
    EXPECT_EQ(currentSystemPrompt, "я робот");
}

TEST_F(Shell, ALastLineWithoutNewlineStillCounts) {
    NeuralNetwork nn = initialNetwork();
    // One prompt and no reply shows that /exit was recognised; as a chat line it would have been
    // answered.
    EXPECT_EQ(run("/exit", nn), PROMPT);
    EXPECT_EQ(run("привет", nn), PROMPT + UNTRAINED_REPLY + PROMPT);
}

TEST_F(Shell, SysPromptReplacesThePromptWhole) {
    NeuralNetwork nn = initialNetwork();
    // An empty line is a valid prompt here, unlike an empty number, and blanks and the carriage
    // return are kept. The third command shows the result, then runs out of input and changes
    // nothing.
    std::string out = run("/sysPrompt\n\n/sysPrompt\n ты робот \r\n/sysPrompt\n", nn);
    EXPECT_EQ(out, PROMPT + "Current System Prompt: я робот\nEnter new System Prompt: System Prompt updated!\n" +
                       PROMPT + "Current System Prompt: \nEnter new System Prompt: System Prompt updated!\n" +
                       PROMPT + "Current System Prompt:  ты робот \r\nEnter new System Prompt: ");
    EXPECT_EQ(currentSystemPrompt, " ты робот \r");
}

TEST_F(Shell, TrainFileTakesTheFileBetweenSystemPromptAndEnd) {
    ScratchDir scratch;
    std::string path = scratch / "dialogue.txt";
    const std::string dialogue = "[USER]привет[AI]хорошо\n";
    writeFile(path, dialogue);

    NeuralNetwork fromFile = initialNetwork(), fromText = initialNetwork();
    std::string out = run("/trainFile\n" + path + "\n7\n0.5\n", fromFile);
    std::ostringstream expected;
    // The file's text goes in as it is, final newline included, between the prompt and "<EOS>", so
    // a direct call with the same text must print and learn the same.
    trainOnSequence(fromText, tok, emb, "[SYS]я робот" + dialogue + "<EOS>", 7, 0.5, expected);
    // The count is in bytes: 23 characters, of which the 12 Cyrillic letters take two each, make
    // 35.
    EXPECT_EQ(out, PROMPT + "Enter filename: Loaded 35 characters from file.\n"
                            "Enter number of epochs: Enter learning rate (e.g. 0.1): " + expected.str() + PROMPT);
    EXPECT_EQ(NetworkInspector::weights(fromFile), NetworkInspector::weights(fromText));
}
