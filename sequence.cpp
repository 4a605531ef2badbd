// The context window, next-token training and reply generation.
#include "sequence.h"

#include "epoch_line.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <memory>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

void TrainingText::prepare() {
    constexpr size_t AHEAD = size_t{2} << 20;
    const size_t room = ids.capacity();
    ready = std::min(ids.size() + AHEAD, room);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Whole pages of the room not yet written, where the room is a file's
    // (a chat-sized one is not worth a call); errors only leave the pages to
    // be had one by one.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(ids.data());
    const std::uintptr_t from = (base + ids.size() + page - 1) / page * page, to = (base + ready) / page * page;
    if (room >= AHEAD && to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
}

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

// "\rEpoch e/epochs | Loss: " and the loss, without a newline. Written in one
// piece: a million short epochs write a million lines.
static void writeProgress(std::ostream& out, long long e, int epochs, double totalLoss, bool flush) {
    char line[481];
    line[0] = '\r';
    out.write(line, 1 + formatEpochLine(line + 1, e, epochs, totalLoss));
    if (flush) out.flush();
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
    if (!out) return;  // nobody would see it

    using Clock = std::chrono::steady_clock;
    const auto showEvery = std::chrono::milliseconds(50);
    auto lastShown = Clock::now() - showEvery, lastAsked = Clock::now();

    // The loss is written in fixed notation with 6 decimals, and the stream
    // keeps that setting.
    out << std::fixed << std::setprecision(6);

    // The table's rows side by side, so a window is filled by plain copies.
    double rows[MAX_VOCAB][EMBED_DIM] = {};
    for (int id = 0; id < MAX_VOCAB; id++) {
        std::vector<double> row = emb.get(id);
        for (size_t d = 0; d < row.size() && d < EMBED_DIM; d++) rows[id][d] = row[d];
    }

    TokenWindows windows = {rows[0], EMBED_DIM, MAX_CONTEXT, allTokens.data(), 0, 0, lr};
    // At a terminal, what the screen shows; elsewhere the plain lines.
    std::unique_ptr<TrainingScreen> screen;
    if (control.screen) screen.reset(new TrainingScreen(out, control.screen, epochs, n - 1));
    // long long: an epoch counter may not pass INT_MAX on its way out
    for (long long e = 1; e <= epochs; e++) {
        double totalLoss = 0.0;
        for (size_t i = 1; i < n;) {
            // The steps up to the next position that is a multiple of 256, in
            // one call, so that a step costs no call of its own; between
            // runs, is training to stop?
            size_t last = std::min(n - 1, (i + 255) / 256 * 256);
            if (control.stepsLeft && static_cast<long long>(last - i) >= *control.stepsLeft)
                last = i + static_cast<size_t>(std::max(1LL, *control.stepsLeft)) - 1;
            windows.from = i;
            windows.to = last + 1;
            totalLoss = nn.trainWindows(windows, totalLoss);
            if (control.stepsLeft) *control.stepsLeft -= static_cast<long long>(last + 1 - i);
            i = last + 1;

            if ((control.interrupted && *control.interrupted) || (control.stepsLeft && *control.stepsLeft <= 0)) {
                if (screen) screen->stopped(e, last);
                out << "\nTraining interrupted in epoch " << e << " of " << epochs
                    << "; everything learnt so far is kept." << std::endl;
                if (screen) screen->curve();
                return;
            }
            // Within a long epoch: is anyone still reading? At a terminal,
            // how far has it got?
            if ((last & 4095) == 0 && Clock::now() - lastAsked >= showEvery) {
                if (control.outputAlive && !control.outputAlive()) {
                    out.setstate(std::ios::badbit);
                    return;
                }
                if (screen) screen->within(e, last);
                lastAsked = Clock::now();
            }
        }
        if (control.epochLosses) control.epochLosses->push_back(totalLoss);
        if (screen) {
            const bool show = e == epochs || screen->due();
            screen->epochDone(e, totalLoss, show);
            if (!out) return;
            continue;
        }
        // Every epoch's line is written, and the stream passed on some 20
        // times a second and after the last epoch, not in a system call per
        // epoch.
        const bool show = e == epochs || Clock::now() - lastShown >= showEvery;
        if (show) lastShown = Clock::now();
        writeProgress(out, e, epochs, totalLoss, show);
        if (!out) return;  // nothing can be shown any more: stop rather than train unseen
    }
    out << "\nDone!" << std::endl;
    if (screen) screen->curve();
}

void trainOnSequence(NeuralNetwork& nn, Tokenizer& tok, Embedder& emb, const std::string& dataset,
                     int epochs, double lr, std::ostream& out, const TrainControl& control) {
    TrainingText text(tok);
    text.feed(dataset);
    trainOnTokens(nn, emb, text.finish(), epochs, lr, out, control);
}

ChatPrompt::ChatPrompt(Tokenizer& tok) : stream(tok) {
    last.reserve(MAX_CONTEXT);
    stream.feed(std::string("[SYS]"), Keep{&last});
    stream.feed(currentSystemPrompt, Keep{&last});
    stream.feed(std::string("[USER]"), Keep{&last});
}

void ChatPrompt::Keep::operator()(int id) const {
    if (last->size() == MAX_CONTEXT) last->erase(last->begin());
    last->push_back(id);
}

void ChatPrompt::feed(const char* data, size_t n) { stream.feed(data, n, Keep{&last}); }

const std::vector<int>& ChatPrompt::finish() {
    stream.feed(std::string("[AI]"), Keep{&last});
    stream.finish(Keep{&last});
    return last;
}

void generateReply(const std::string& cmdIn, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn,
                   std::ostream& out) {
    ChatPrompt prompt(tok);
    prompt.feed(cmdIn.data(), cmdIn.size());
    generateReplyFrom(prompt.finish(), tok, emb, nn, out);
}

void generateReplyFrom(const std::vector<int>& context, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn,
                       std::ostream& out) {
    out << "AI: ";
    try {
        std::vector<int> currentTokens = context;
        for (int g = 0; g < 30; g++) {
            std::vector<double> scores = nn.feedForward(buildNetInput(currentTokens, emb));
            // Ties keep the lower id; a score that is not a number never wins.
            int bestId = 0;
            for (int i = 0; i < MAX_VOCAB; i++)
                if (scores[i] > scores[bestId]) bestId = i;
            if (bestId == 0) break;  // "<EOS>" ends the reply
            out << tok.getWord(bestId) << std::flush;
            // only the window's tokens are kept
            if (currentTokens.size() == MAX_CONTEXT) currentTokens.erase(currentTokens.begin());
            currentTokens.push_back(bestId);
        }
    } catch (const std::bad_alloc&) {
        out << std::endl;
        throw;
    }
    out << std::endl;
}
