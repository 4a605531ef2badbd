// The banner, the prompt loop and the commands. Every message is written
// where it happens; a read that ends the input ends the command (or, at a
// terminal, only the dialogue) without touching the model.
#include "shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <new>
#include <vector>

#include "sequence.h"

const char* const START_MENU = "/train\n/trainFile\n/help\n/exit\n";
const char* const HELP_MENU = "/train\n/trainFile\n/sysPrompt\n/help\n/exit\n";

// ---- banner ----

void printParameterCount(LayerStructure_t* layers, int numLayers, std::ostream& out) {
    long long totalParams = 0;
    for (int i = 0; i + 1 < numLayers; i++) {
        long long in = layers[i].size, next = layers[i + 1].size;
        totalParams += in * next + next;  // weights, then biases
    }
    out << "--- Ondrel AI (Model Size: ";
    struct Unit { long long bound; double divisor; const char* suffix; };
    const Unit units[] = {{1000000000000LL, 1e12, "t"}, {1000000000LL, 1e9, "b"},
                          {1000000LL, 1e6, "m"}, {1000LL, 1e3, "k"}};
    bool scaled = false;
    for (const Unit& unit : units) {
        if (totalParams >= unit.bound) {
            double scaledCount = static_cast<double>(totalParams) / unit.divisor;
            out << std::fixed << std::setprecision(1) << scaledCount << unit.suffix;
            scaled = true;
            break;
        }
    }
    if (!scaled) out << totalParams;
    out << " parameters) ---" << std::endl;
}

// ---- reading lines and numbers ----

// Shows `prompt` and reads one line, its newline dropped and nothing else
// removed. A last line without a newline is still a line.
static Read readLine(Console& c, const char* prompt, std::string& line) {
    if (c.interrupted) *c.interrupted = 0;  // a Ctrl-C from before this prompt is done with
    if (c.editLine) {
        c.out << std::flush;
        return c.editLine(prompt, line);
    }
    c.out << prompt << std::flush;
    return std::getline(c.in, line) ? Read::Line : Read::End;
}

bool parseEpochs(const std::string& line, int& epochs) {
    const char* begin = line.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    epochs = static_cast<int>(value);
    return true;
}

// By its bits, so that no compiler setting can fold the test away.
static bool isFinite(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

bool parseRate(const std::string& line, double& lr) {
    const char* begin = line.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !isFinite(value)) return false;
    lr = value;
    return true;
}

// Reads the epoch count and the rate, each checked as soon as it is read.
// False when the dialogue ends here: `got` then tells whether the input ended
// or a line was no number (its message is written, and nothing more is asked:
// in a piped session a second question would swallow the next commands).
static bool readTrainingNumbers(Console& c, int& epochs, double& lr, Read& got) {
    std::string epStr, lrStr;
    if ((got = readLine(c, "Enter number of epochs: ", epStr)) != Read::Line) return false;
    if (!parseEpochs(epStr, epochs)) {
        c.out << "Invalid number of epochs! Type a whole number such as 100." << std::endl;
        return false;
    }
    if ((got = readLine(c, "Enter learning rate (e.g. 0.1): ", lrStr)) != Read::Line) return false;
    if (!parseRate(lrStr, lr)) {
        c.out << "Invalid learning rate! Type a finite number such as 0.1." << std::endl;
        return false;
    }
    return true;
}

static TrainControl trainControl(Console& c) {
    TrainControl control;
    control.interrupted = c.interrupted;
    control.throttleProgress = c.interactive;
    return control;
}

// ---- training dialogues ----

// Returns what the last read gave; Read::End means the input has ended.
static Read runTrainDialogue(Console& c, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    c.out << "--- Training Setup ---\n";
    int epochs = 0;
    double lr = 0.0;
    Read got = Read::Line;
    if (!readTrainingNumbers(c, epochs, lr, got)) return got;

    c.out << "\n--- Example Content ---\n";
    std::string userPart, aiPart;
    if ((got = readLine(c, "User: ", userPart)) != Read::Line) return got;
    if ((got = readLine(c, "AI: ", aiPart)) != Read::Line) return got;

    std::string finalData = "[SYS]" + currentSystemPrompt + "[USER]" + userPart + "[AI]" + aiPart + "<EOS>";
    c.out << "\nTraining logic: Pattern Recognition..." << std::endl;
    trainOnSequence(nn, tok, emb, finalData, epochs, lr, c.out, trainControl(c));
    return Read::Line;
}

// Reads the regular file `filename` whole and tokenizes the training text
// "[SYS]" + system prompt + contents + "<EOS>" as the bytes arrive, so that
// only the ids are held, one byte each. Sets `bytes` to the file's length.
// False, with nothing kept, for a name that is no readable regular file
// (opened without blocking, so a FIFO cannot stall it), a read that fails part
// way, or memory running out.
static bool loadTrainingFile(const std::string& filename, Tokenizer& tok,
                             std::vector<std::uint8_t>& allTokens, unsigned long long& bytes) {
    if (filename.find('\0') != std::string::npos) return false;  // would name another file
    int fd = open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bytes = 0;
    try {
        // The size is only a hint (files under /proc say 0): room that is
        // reserved but never filled costs no memory, and room that cannot be
        // reserved is not needed yet.
        try {
            if (ok) allTokens.reserve(static_cast<size_t>(st.st_size) + currentSystemPrompt.size() + 2);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        auto emit = [&allTokens](int id) { allTokens.push_back(static_cast<std::uint8_t>(id)); };
        TokenStream text(tok);
        text.feed(std::string("[SYS]"), emit);
        text.feed(currentSystemPrompt, emit);
        std::vector<char> chunk(1 << 16);
        while (ok) {
            ssize_t got = read(fd, chunk.data(), chunk.size());
            if (got == 0) break;
            if (got < 0) {
                ok = errno == EINTR;
                continue;
            }
            bytes += static_cast<unsigned long long>(got);
            text.feed(chunk.data(), static_cast<size_t>(got), emit);
        }
        if (ok) {
            text.feed(std::string("<EOS>"), emit);
            text.finish(emit);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    close(fd);
    if (!ok) std::vector<std::uint8_t>().swap(allTokens);
    return ok;
}

static Read runTrainFileDialogue(Console& c, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    std::string filename;
    Read got = readLine(c, "Enter filename: ", filename);
    if (got != Read::Line) return got;
    std::vector<std::uint8_t> allTokens;
    unsigned long long bytes = 0;
    if (!loadTrainingFile(filename, tok, allTokens, bytes)) {
        c.out << "Could not open file!" << std::endl;
        return Read::Line;
    }
    c.out << "Loaded " << bytes << " characters from file." << std::endl;

    int epochs = 0;
    double lr = 0.0;
    if (!readTrainingNumbers(c, epochs, lr, got)) return got;
    trainOnTokens(nn, emb, allTokens, epochs, lr, c.out, trainControl(c));
    return Read::Line;
}

// ---- system prompt ----

static Read runSysPromptDialogue(Console& c) {
    c.out << "Current System Prompt: " << currentSystemPrompt << std::endl;
    std::string newPrompt;
    Read got = readLine(c, "Enter new System Prompt: ", newPrompt);
    if (got != Read::Line) return got;
    currentSystemPrompt.swap(newPrompt);
    c.out << "System Prompt updated!" << std::endl;
    return Read::Line;
}

// ---- prompt loop ----

void runPromptLoop(Console& c, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    // Stops too once the output fails (a full disk, a closed descriptor):
    // nothing more could be seen.
    while (c.out) {
        c.out << "\n";
        std::string cmdIn;
        Read got = readLine(c, "ondrel~$ ", cmdIn);
        if (got == Read::Interrupt) continue;  // Ctrl-C at the prompt: a fresh prompt
        if (got == Read::End) break;

        if (cmdIn == "/exit") {
            return;
        } else if (cmdIn == "/train") {
            got = runTrainDialogue(c, tok, emb, nn);
        } else if (cmdIn == "/trainFile") {
            got = runTrainFileDialogue(c, tok, emb, nn);
        } else if (cmdIn == "/sysPrompt") {
            got = runSysPromptDialogue(c);
        } else if (cmdIn == "/help") {
            c.out << "\n--- MENU ---" << std::endl << HELP_MENU;
        } else {
            generateReply(cmdIn, tok, emb, nn, c.out);
        }
        // The end of input inside a dialogue: at a terminal only that command
        // is dropped; anywhere else nothing more can come.
        if (got == Read::End && !c.interactive) break;
        if (got != Read::Line) c.out << std::endl;
    }
    if (c.outIsTerminal) c.out << std::endl;  // the terminal's own prompt then starts on a fresh line
}

void runPromptLoop(std::istream& in, std::ostream& out, Tokenizer& tok, Embedder& emb,
                   NeuralNetwork& nn) {
    Console console(in, out);
    runPromptLoop(console, tok, emb, nn);
}
