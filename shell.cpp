// The banner, the prompt loop and the commands. Every message is written
// where it happens; a read that ends the input ends the command (or, at a
// terminal, only the dialogue) without touching the model, and a command that
// runs out of memory is dropped whole, before it has changed anything.
#include "shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iomanip>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sequence.h"

const char* const START_MENU = "/train\n/trainFile\n/help\n/exit\n";
const char* const HELP_MENU = "/train\n/trainFile\n/sysPrompt\n/help\n/exit\n";
const char* const OUT_OF_MEMORY = "Not enough memory: the command was dropped; the model is unchanged.";
const char* const DIALOGUE_INTERRUPTED = "Interrupted: the command was dropped; the model is unchanged.";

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

// The shell's own side of reading: input read ahead of the line being taken,
// whether that line's newline is still to come, and the errno of a read that
// failed (which ends the loop). Lives as long as one prompt loop.
struct LineReader {
    explicit LineReader(Console& console) : c(console) {}
    Console& c;
    char buffer[1 << 16];  // no allocation: a command that runs out of memory can still drop its line
    size_t from = 0, to = 0;
    bool midLine = false;
    int inputError = 0;
    bool inputEnded = false;  // the loop ends because the input did (not on "/exit")
};

// Makes sure some input waits in the console's buffer: false at the end of
// the input, or when reading failed (inputError then says why).
static bool fillInput(LineReader& r) {
    Console& c = r.c;
    if (r.from < r.to) return true;
    long got;
    if (c.readInput) {
        errno = 0;
        got = c.readInput(r.buffer, sizeof r.buffer);
        if (got < 0) r.inputError = errno ? errno : EIO;
    } else {
        c.in.read(r.buffer, static_cast<std::streamsize>(sizeof r.buffer));
        got = static_cast<long>(c.in.gcount());
    }
    if (got <= 0) return false;
    r.from = 0;
    r.to = static_cast<size_t>(got);
    return true;
}

// Takes the next piece of the line being read out of the input buffer (which
// holds some): as far as its newline, which is consumed and not part of the
// piece, or all that is buffered. True when the newline ended it.
static bool takePiece(LineReader& r, const char*& piece, size_t& length) {
    piece = r.buffer + r.from;
    const size_t left = r.to - r.from;
    const char* newline = static_cast<const char*>(std::memchr(piece, '\n', left));
    length = newline ? static_cast<size_t>(newline - piece) : left;
    r.from += newline ? length + 1 : length;
    r.midLine = newline == nullptr;
    return newline != nullptr;
}

// Shows `prompt` and reads one line in pieces, handing each to take(data,
// size): all its bytes up to the newline, which is dropped; nothing else is
// removed. A last line without a newline is still a line. Should `take` throw,
// midLine tells whether the rest of the line is still to be skipped.
template <class Take>
static Read readLinePieces(LineReader& r, const char* prompt, Take take) {
    Console& c = r.c;
    if (c.interrupted) *c.interrupted = 0;  // a Ctrl-C from before this prompt is done with
    if (c.editLine) {
        c.out << std::flush;
        if (!c.out) return Read::Failed;
        std::string line;
        Read got = c.editLine(prompt, line);
        if (got == Read::Line) take(line.data(), line.size());
        return got;
    }
    c.out << prompt << std::flush;
    if (!c.out) return Read::Failed;
    for (bool any = false;; any = true) {
        if (!fillInput(r)) {
            r.midLine = false;
            return r.inputError ? Read::Failed : any ? Read::Line : Read::End;
        }
        const char* piece;
        size_t length;
        const bool ended = takePiece(r, piece, length);
        take(piece, length);
        if (ended) return Read::Line;
    }
}

// The same, the line kept whole in `line`.
static Read readLine(LineReader& r, const char* prompt, std::string& line) {
    line.clear();
    return readLinePieces(r, prompt, [&line](const char* data, size_t n) { line.append(data, n); });
}

// Passes over what is left of a line that a command stopped reading.
static void skipRestOfLine(LineReader& r) {
    const char* piece;
    size_t length;
    while (r.midLine && fillInput(r)) takePiece(r, piece, length);
    r.midLine = false;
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

bool parseRate(const std::string& line, double& lr) {
    const char* begin = line.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(value)) return false;
    lr = value;
    return true;
}

// Reads the epoch count and the rate, each checked as soon as it is read.
// False when the dialogue ends here: `got` then tells whether the input ended
// or a line was no number (its message is written, and nothing more is asked:
// in a piped session a second question would swallow the next commands).
static bool readTrainingNumbers(LineReader& r, int& epochs, double& lr, Read& got) {
    Console& c = r.c;
    std::string epStr, lrStr;
    if ((got = readLine(r, "Enter number of epochs: ", epStr)) != Read::Line) return false;
    if (!parseEpochs(epStr, epochs)) {
        c.out << "Invalid number of epochs! Type a whole number such as 100." << std::endl;
        return false;
    }
    if ((got = readLine(r, "Enter learning rate (e.g. 0.1): ", lrStr)) != Read::Line) return false;
    if (!parseRate(lrStr, lr)) {
        c.out << "Invalid learning rate! Type a finite number such as 0.1." << std::endl;
        return false;
    }
    return true;
}

static TrainControl trainControl(LineReader& r) {
    Console& c = r.c;
    TrainControl control;
    control.interrupted = c.interrupted;
    control.stepsLeft = c.stepsLeft;
    control.screen = c.screen;
    control.outputAlive = c.outputAlive;
    return control;
}

// ---- training dialogues ----

// Returns what the last read gave; Read::End means the input has ended.
static Read runTrainDialogue(LineReader& r, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    Console& c = r.c;
    c.out << "--- Training Setup ---\n";
    int epochs = 0;
    double lr = 0.0;
    Read got = Read::Line;
    if (!readTrainingNumbers(r, epochs, lr, got)) return got;

    // "[SYS]" + system prompt + "[USER]" + user part + "[AI]" + AI part +
    // "<EOS>", tokenized as the two lines are read: neither is held.
    c.out << "\n--- Example Content ---\n";
    TrainingText text(tok);
    text.feed(std::string("[SYS]"));
    text.feed(currentSystemPrompt);
    text.feed(std::string("[USER]"));
    auto feed = [&text](const char* data, size_t n) { text.feed(data, n); };
    if ((got = readLinePieces(r, "User: ", feed)) != Read::Line) return got;
    text.feed(std::string("[AI]"));
    if ((got = readLinePieces(r, "AI: ", feed)) != Read::Line) return got;
    text.feed(std::string("<EOS>"));
    const std::vector<std::uint8_t>& ids = text.finish();

    c.out << "\nTraining logic: Pattern Recognition..." << std::endl;
    trainOnTokens(nn, emb, ids, epochs, lr, c.out, trainControl(r));
    return Read::Line;
}

enum class Load { Loaded, CannotOpen, Interrupted };

// Closes a descriptor however the function that opened it ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Reads the regular file `filename` whole and tokenizes the training text
// "[SYS]" + system prompt + contents + "<EOS>" as the bytes arrive, so that
// only the ids are held, one byte each. Sets `bytes` to the file's length.
// CannotOpen for a name that is no readable regular file (opened without
// blocking, so a FIFO cannot stall it) or a read that fails part way;
// Interrupted for a Ctrl-C at a terminal. Running out of memory throws.
static Load loadTrainingFile(LineReader& r, const std::string& filename, TrainingText& text,
                             unsigned long long& bytes, bool& rowCleared) {
    Console& c = r.c;
    if (filename.find('\0') != std::string::npos) return Load::CannotOpen;  // would name another file
    Descriptor file{open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Load::CannotOpen;
    // The size is only a hint: files under /proc say 0, and a sparse file
    // may say terabytes; past a gigabyte the ids grow as they come.
    const unsigned long long hint = static_cast<unsigned long long>(st.st_size) + currentSystemPrompt.size() + 2;
    text.expect(static_cast<size_t>(hint < (1ULL << 30) ? hint : 1ULL << 30));
    text.feed(std::string("[SYS]"));
    text.feed(currentSystemPrompt);
    // Reads of 256 KiB into room that starts a page: on a Zen 3, the kernel's
    // copy into room that began 16 bytes into a cache line, as the heap's
    // does, took four times as long (0.36 s a GB, against 0.08 s).
    struct alignas(4096) Chunk {
        char bytes[1 << 18];
    };
    const std::unique_ptr<Chunk> chunk(new Chunk);
    bytes = 0;
    std::unique_ptr<LoadingScreen> screen;
    if (c.screen) screen.reset(new LoadingScreen(c.out, c.screen, static_cast<std::uint64_t>(st.st_size)));
    for (;;) {
        if (c.interrupted && *c.interrupted) {
            rowCleared = screen && screen->done();  // the progress's row, for the message
            return Load::Interrupted;
        }
        if (screen) screen->loaded(bytes);
        ssize_t got = read(file.fd, chunk->bytes, sizeof chunk->bytes);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return Load::CannotOpen;
        }
        bytes += static_cast<unsigned long long>(got);
        text.feed(chunk->bytes, static_cast<size_t>(got));
    }
    text.feed(std::string("<EOS>"));
    if (screen) screen->done();  // the "Loaded" line takes the row
    return Load::Loaded;
}

static Read runTrainFileDialogue(LineReader& r, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    Console& c = r.c;
    std::string filename;
    Read got = readLine(r, "Enter filename: ", filename);
    if (got != Read::Line) return got;
    TrainingText text(tok);
    unsigned long long bytes = 0;
    bool rowCleared = false;
    Load loaded = loadTrainingFile(r, filename, text, bytes, rowCleared);
    if (loaded == Load::CannotOpen) {
        c.out << "Could not open file!" << std::endl;
        return Read::Line;
    }
    if (loaded == Load::Interrupted) {
        // On the row the progress took, or below the row the Ctrl-C was echoed on.
        c.out << (rowCleared ? "" : "\n") << "Loading interrupted; nothing was trained." << std::endl;
        return Read::Line;
    }
    const std::vector<std::uint8_t>& ids = text.finish();
    c.out << "Loaded " << bytes << " characters from file." << std::endl;

    int epochs = 0;
    double lr = 0.0;
    if (!readTrainingNumbers(r, epochs, lr, got)) return got;
    trainOnTokens(nn, emb, ids, epochs, lr, c.out, trainControl(r));
    return Read::Line;
}

// ---- system prompt ----

static Read runSysPromptDialogue(LineReader& r) {
    Console& c = r.c;
    c.out << "Current System Prompt: " << currentSystemPrompt << std::endl;
    std::string newPrompt;
    Read got = readLine(r, "Enter new System Prompt: ", newPrompt);
    if (got != Read::Line) return got;
    currentSystemPrompt.swap(newPrompt);
    c.out << "System Prompt updated!" << std::endl;
    return Read::Line;
}

// ---- prompt loop ----

// The command names, in the order a line is compared with them.
static constexpr const char* EXIT = "/exit";
static constexpr const char* TRAIN = "/train";
static constexpr const char* TRAIN_FILE = "/trainFile";
static constexpr const char* SYS_PROMPT = "/sysPrompt";
static constexpr const char* HELP = "/help";

// The longest command name, in bytes: a longer line is a chat line.
static constexpr size_t LONGEST_COMMAND = [] {
    size_t longest = 0;
    for (const char* name : {EXIT, TRAIN, TRAIN_FILE, SYS_PROMPT, HELP})
        longest = std::max(longest, std::char_traits<char>::length(name));
    return longest;
}();

// Reads one command line and runs it; false once the loop is to end.
static bool runCommand(LineReader& r, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    Console& c = r.c;
    // The line is held only while it may still be a command; a longer one is
    // a chat line, tokenized as it is read.
    std::string cmdIn;
    std::unique_ptr<ChatPrompt> chat;
    Read got = readLinePieces(r, "ondrel~$ ", [&](const char* data, size_t n) {
        if (!chat && cmdIn.size() + n <= LONGEST_COMMAND) {
            cmdIn.append(data, n);
            return;
        }
        if (!chat) {
            chat.reset(new ChatPrompt(tok));
            chat->feed(cmdIn.data(), cmdIn.size());
        }
        chat->feed(data, n);
    });
    if (got == Read::Interrupt) return true;  // Ctrl-C at the prompt: a fresh prompt
    if (got != Read::Line) {
        r.inputEnded = got == Read::End;
        return false;
    }

    if (chat) {
        generateReplyFrom(chat->finish(), tok, emb, nn, c.out);
    } else if (cmdIn == EXIT) {
        return false;
    } else if (cmdIn == TRAIN) {
        got = runTrainDialogue(r, tok, emb, nn);
    } else if (cmdIn == TRAIN_FILE) {
        got = runTrainFileDialogue(r, tok, emb, nn);
    } else if (cmdIn == SYS_PROMPT) {
        got = runSysPromptDialogue(r);
    } else if (cmdIn == HELP) {
        c.out << "\n--- MENU ---" << std::endl << HELP_MENU;
    } else {
        generateReply(cmdIn, tok, emb, nn, c.out);
    }
    if (got == Read::Failed) return false;
    // The end of input inside a dialogue: at a terminal only that command
    // is dropped; anywhere else nothing more can come.
    if (got == Read::End && !c.interactive) {
        r.inputEnded = true;
        return false;
    }
    // Ctrl-C at one of a dialogue's prompts (at a terminal): that command is
    // dropped, and the screen says so. The end of input there only ends the
    // row.
    if (got == Read::Interrupt) c.out << "\n" << DIALOGUE_INTERRUPTED << std::endl;
    else if (got != Read::Line) c.out << std::endl;
    return true;
}

int runPromptLoop(Console& c, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    LineReader r(c);
    // Stops too once the output fails (a full disk, a closed descriptor):
    // nothing more could be seen.
    while (c.out) {
        c.out << "\n";
        try {
            if (!runCommand(r, tok, emb, nn)) break;
        } catch (const std::bad_alloc&) {
            // Nothing has changed: every command allocates all it needs before
            // it trains or replaces the system prompt, and a step allocates
            // nothing. The rest of the line it was reading is no command
            // (reading it on allocates nothing).
            skipRestOfLine(r);
            c.out << OUT_OF_MEMORY << std::endl;
        }
    }
    // The row the prompt left open is ended, so that the shell's own prompt
    // starts on a fresh one: at the end of input, and after "/exit" where the
    // keys were not typed at the terminal (typed, their Enter ended the row).
    if (c.screen && c.out && (r.inputEnded || !c.interactive)) c.out << std::endl;
    return r.inputError;
}

int runPromptLoop(std::istream& in, std::ostream& out, Tokenizer& tok, Embedder& emb, NeuralNetwork& nn) {
    Console console(in, out);
    return runPromptLoop(console, tok, emb, nn);
}
