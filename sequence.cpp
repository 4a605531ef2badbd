// The context window, next-token training and reply generation.
#include "sequence.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>

std::string currentSystemPrompt = "я робот";

std::vector<double> buildNetInput(const std::vector<int>& tokens, Embedder& emb) {
    std::vector<double> netInput;
    netInput.reserve(MAX_CONTEXT * EMBED_DIM);
    // as int: a short sequence gives a negative start, clamped to 0
    int length = static_cast<int>(tokens.size());
    int start = length - MAX_CONTEXT;
    if (start < 0) start = 0;
    int count = 0;
    for (int i = start; i < length; i++) {
        std::vector<double> v = emb.get(tokens[i]);
        netInput.insert(netInput.end(), v.begin(), v.end());
        count++;
    }
    for (; count < MAX_CONTEXT; count++)
        for (int d = 0; d < EMBED_DIM; d++) netInput.push_back(0.0);
    return netInput;
}

int formatLoss(double loss, char* text) {
    std::uint64_t bits;
    std::memcpy(&bits, &loss, sizeof bits);
    const int biased = static_cast<int>(bits >> 52 & 0x7ff);
    // Below 2^-40 the value times 10^6 is far under one half: it prints as
    // zero. Negative, non-finite and very large values go to snprintf.
    if (bits >> 63 || biased >= 1075 || biased == 0x7ff) return std::snprintf(text, 400, "%.6f", loss);
    __extension__ typedef unsigned __int128 Wide;
    Wide millionths = 0;
    if (biased >= 1023 - 40) {
        // loss = m * 2^-shift exactly; loss * 10^6 rounded to the nearest
        // integer, a tie to the even one, as printf rounds the exact value.
        const std::uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
        const int shift = 1075 - biased;
        const Wide product = static_cast<Wide>(m) * 1000000u;
        millionths = product >> shift;
        const Wide one = 1, rest = product & ((one << shift) - 1), half = one << (shift - 1);
        if (rest > half || (rest == half && (millionths & 1))) millionths++;
    }
    char digits[40];
    int n = 0;
    for (Wide whole = millionths / 1000000u; n == 0 || whole > 0; whole /= 10)
        digits[n++] = static_cast<char>('0' + whole % 10);
    int length = 0;
    while (n > 0) text[length++] = digits[--n];
    text[length++] = '.';
    unsigned fraction = static_cast<unsigned>(millionths % 1000000u);
    for (int d = 5; d >= 0; d--, fraction /= 10) text[length + d] = static_cast<char>('0' + fraction % 10);
    length += 6;
    text[length] = '\0';
    return length;
}

// "\rEpoch e/epochs | Loss: " and the loss, without a newline. Written in one
// piece: a million short epochs write a million lines.
static void writeProgress(std::ostream& out, long long e, int epochs, double totalLoss) {
    char line[480];
    int n = std::snprintf(line, 64, "\rEpoch %lld/%d | Loss: ", e, epochs);
    n += formatLoss(totalLoss, line + n);
    out.write(line, n) << std::flush;
}

void trainOnTokens(NeuralNetwork& nn, Embedder& emb, const std::vector<std::uint8_t>& allTokens,
                   int epochs, double lr, std::ostream& out, const TrainControl& control) {
    static_assert(MAX_VOCAB <= 256, "ids are kept in one byte");
    const size_t n = allTokens.size();
    if (n < 2) {
        out << "Error: Sequence too short for training." << std::endl;
        return;
    }
    out << "Training logic: Next Token Prediction..." << std::endl;

    using Clock = std::chrono::steady_clock;
    const auto redrawEvery = std::chrono::milliseconds(50);
    auto lastDraw = Clock::now() - redrawEvery;

    // The loss is written in fixed notation with 6 decimals, and the stream
    // keeps that setting.
    out << std::fixed << std::setprecision(6);

    // The table's rows side by side, so a window is filled by plain copies.
    double rows[MAX_VOCAB][EMBED_DIM] = {};
    for (int id = 0; id < MAX_VOCAB; id++) {
        std::vector<double> row = emb.get(id);
        for (size_t d = 0; d < row.size() && d < EMBED_DIM; d++) rows[id][d] = row[d];
    }

    double input[MAX_CONTEXT * EMBED_DIM];
    double target[MAX_VOCAB] = {};
    const std::uint8_t* ids = allTokens.data();
    // long long: an epoch counter may not pass INT_MAX on its way out
    for (long long e = 1; e <= epochs; e++) {
        double totalLoss = 0.0;
        for (size_t i = 1; i < n; i++) {
            // The window of the tokens before i: the rows of the last
            // MAX_CONTEXT of them, oldest first, zeros behind.
            size_t start = i < MAX_CONTEXT ? 0 : i - MAX_CONTEXT;
            double* slot = input;
            for (size_t t = start; t < i; t++, slot += EMBED_DIM) std::memcpy(slot, rows[ids[t]], sizeof rows[0]);
            for (; slot < input + MAX_CONTEXT * EMBED_DIM; slot++) *slot = 0.0;

            target[ids[i]] = 1.0;
            totalLoss = nn.train(input, target, lr) + totalLoss;
            target[ids[i]] = 0.0;

            if (control.interrupted && *control.interrupted) {
                out << "\nTraining interrupted in epoch " << e << " of " << epochs
                    << "; everything learnt so far is kept." << std::endl;
                return;
            }
        }
        if (control.epochLosses) control.epochLosses->push_back(totalLoss);
        if (!control.throttleProgress) {
            writeProgress(out, e, epochs, totalLoss);
        } else if (e == epochs || Clock::now() - lastDraw >= redrawEvery) {
            writeProgress(out, e, epochs, totalLoss);
            lastDraw = Clock::now();
        }
        if (!out) return;  // nothing can be shown any more: stop rather than train unseen
    }
    out << "\nDone!" << std::endl;
}

void trainOnSequence(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& dataset,
                     int epochs, double lr, std::ostream& out, const TrainControl& control) {
    std::vector<std::uint8_t> allTokens;
    TokenStream text(tok);
    auto keep = [&allTokens](int id) { allTokens.push_back(static_cast<std::uint8_t>(id)); };
    text.feed(dataset, keep);
    text.finish(keep);
    trainOnTokens(nn, emb, allTokens, epochs, lr, out, control);
}

void generateReply(const std::string& cmdIn, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn,
                   std::ostream& out) {
    // The framed prompt "[SYS]" + system prompt + "[USER]" + line + "[AI]" is
    // tokenized piece by piece, keeping only its last tokens: the window sees
    // no more, and a huge line then costs no more than its own bytes.
    std::vector<int> currentTokens;
    auto keep = [&currentTokens](int id) {
        if (currentTokens.size() == MAX_CONTEXT) currentTokens.erase(currentTokens.begin());
        currentTokens.push_back(id);
    };
    TokenStream prompt(tok);
    prompt.feed(std::string("[SYS]"), keep);
    prompt.feed(currentSystemPrompt, keep);
    prompt.feed(std::string("[USER]"), keep);
    prompt.feed(cmdIn, keep);
    prompt.feed(std::string("[AI]"), keep);
    prompt.finish(keep);

    out << "AI: ";
    for (int g = 0; g < 30; g++) {
        std::vector<double> scores = nn.feedForward(buildNetInput(currentTokens, emb));
        // Ties keep the lower id; a score that is not a number never wins.
        int bestId = 0;
        for (int i = 0; i < MAX_VOCAB; i++)
            if (scores[i] > scores[bestId]) bestId = i;
        if (bestId == 0) break;  // "<EOS>" ends the reply
        out << tok.getWord(bestId) << std::flush;
        keep(bestId);
    }
    out << std::endl;
}
