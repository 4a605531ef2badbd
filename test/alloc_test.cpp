// Running out of memory at every allocation a session makes, one at a time:
// nothing aborts, the output up to the failure is the normal output, the
// failing command says it was dropped, the session goes on, and the model at
// the end is the one the session gives without that command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "Ondrel/bits.h"
#include "reference.h"
#include "sequence.h"
#include "shell.h"

// ---- every allocation of the program counted, and the Nth made to fail ----

namespace {
bool counting = false;
long counted = 0;
long failAt = 0;  // 0: none fails

void* allocate(std::size_t size, std::size_t alignment) {
    if (counting && ++counted == failAt) throw std::bad_alloc();
    if (size == 0) size = 1;
    void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                   : std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// Output into room taken before the session, so that writing allocates
// nothing of its own.
class FixedOutput : public std::streambuf {
public:
    FixedOutput() : room(8u << 20) { setp(room.data(), room.data() + room.size()); }
    std::string text() const { return std::string(pbase(), pptr()); }

private:
    std::vector<char> room;
};

struct Outcome {
    std::string out;
    std::vector<std::uint64_t> parameters;  // every weight and bias, as bits
    std::string systemPrompt;
    long allocations = 0;
    bool streamsGood = false;
};

Outcome runSession(const std::string& session, long failing) {
    currentSystemPrompt = "я робот";
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    NeuralNetwork nn = initialNetwork();
    std::istringstream in(session);
    FixedOutput buffer;
    std::ostream out(&buffer);
    Console console(in, out);

    counted = 0;
    failAt = failing;
    counting = true;
    const int inputError = runPromptLoop(console, tok, emb, nn);
    counting = false;

    Outcome o;
    o.allocations = counted;
    o.out = buffer.text();
    o.streamsGood = static_cast<bool>(out) && inputError == 0;
    o.systemPrompt = currentSystemPrompt;
    for (const auto& layer : NetworkInspector::weights(nn))
        for (const auto& row : layer)
            for (double w : row) o.parameters.push_back(bitsOf(w));
    for (const auto& layer : NetworkInspector::biases(nn))
        for (double b : layer) o.parameters.push_back(bitsOf(b));
    return o;
}

bool isRegularFile(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A session of whole, well-formed commands, each with the lines its dialogue
// reads.
std::vector<std::string> commandsOf(const std::string& session) {
    std::vector<std::string> lines;
    std::istringstream in(session);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> commands;
    for (size_t i = 0; i < lines.size();) {
        size_t take = 1;
        if (lines[i] == "/train") take = 5;
        if (lines[i] == "/sysPrompt") take = 2;
        if (lines[i] == "/trainFile") take = i + 1 < lines.size() && isRegularFile(lines[i + 1]) ? 4 : 2;
        std::string command;
        for (size_t k = i; k < i + take && k < lines.size(); k++) command += lines[k] + "\n";
        commands.push_back(command);
        i += take;
    }
    return commands;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

size_t count(const std::string& text, const std::string& part, size_t before) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos && at < before; at = text.find(part, at + 1)) n++;
    return n;
}

}  // namespace

TEST(OutOfMemory, EveryAllocationOfASessionMayFail) {
    ASSERT_EQ(chdir(ONDREL_TRANSCRIPTS), 0);  // the sessions name their files from there
    const std::string message = std::string(OUT_OF_MEMORY) + "\n";
    struct Session { std::string name, text; };
    std::vector<Session> sessions;
    for (const char* name : {"train_example", "train_file", "help_and_sysprompt", "untrained_chat"})
        sessions.push_back({name, readFile(std::string(name) + ".in")});
    // Lines past the short-string room, so that every dialogue allocates.
    sessions.push_back({"long lines", "/sysPrompt\nя робот, и я отвечаю на вопросы\n/train\n3\n0.5\n"
                                      "привет, как дела? как дела?\nхорошо, я робот\nпривет, как дела?\n/exit\n"});
    for (const Session& s : sessions) {
        const std::string& name = s.name;
        const std::string& session = s.text;
        const std::vector<std::string> commands = commandsOf(session);
        const Outcome normal = runSession(session, 0);
        ASSERT_EQ(normal.out.find(message), std::string::npos) << name;
        // Every allocation while there are at most 2,000; past that the first
        // 500 and then every k-th, so that each session costs about as much.
        const long total = normal.allocations, stride = total <= 2000 ? 1 : (total - 500) / 1500 + 1;
        int dropped = 0, absorbed = 0;
        for (long n = 1; n <= total; n += n < 500 ? 1 : stride) {
            const Outcome failed = runSession(session, n);
            SCOPED_TRACE(name + ", allocation " + std::to_string(n) + " of " + std::to_string(total));
            ASSERT_TRUE(failed.streamsGood);
            const size_t at = failed.out.find(message);
            if (at == std::string::npos) {
                // A failure the program could do without: room it only asked
                // for ahead of need. Nothing may differ then.
                ASSERT_EQ(failed.out, normal.out);
                ASSERT_EQ(failed.parameters, normal.parameters);
                absorbed++;
                continue;
            }
            ASSERT_EQ(failed.out.find(message, at + 1), std::string::npos) << "dropped twice";
            // What came before is what the session writes anyway, but for the
            // end of a reply's line, cut short.
            std::string before = failed.out.substr(0, at);
            if (normal.out.compare(0, before.size(), before) != 0 && !before.empty() && before.back() == '\n')
                before.pop_back();
            ASSERT_EQ(normal.out.compare(0, before.size(), before), 0) << failed.out.substr(0, at + message.size());
            ASSERT_EQ(failed.out.substr(failed.out.size() - PROMPT.size()), PROMPT) << "the session did not go on";

            // The command that was running: the one after as many prompts.
            const size_t index = count(failed.out, PROMPT, at) - 1;
            ASSERT_LT(index, commands.size());
            std::string without;
            for (size_t c = 0; c < commands.size(); c++)
                if (c != index) without += commands[c];
            const Outcome expected = runSession(without, 0);
            ASSERT_EQ(failed.parameters, expected.parameters) << "the model is not the one without " << commands[index];
            ASSERT_EQ(failed.systemPrompt, expected.systemPrompt);
            dropped++;
        }
        RecordProperty(name + " allocations", std::to_string(total));
        std::printf("%s: %ld allocations; %d runs dropped one command, %d did without the room\n", name.c_str(),
                    total, dropped, absorbed);
    }
}
