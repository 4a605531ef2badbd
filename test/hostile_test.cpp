// The real program against hostile input and a broken environment: files
// that are no files, output that cannot be written, huge lines, and a model
// that must come out of all of it unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>

#include "expect.h"
#include "program.h"
#include "reference.h"
#include "scratch.h"
#include "sequence.h"
#include "shell.h"

namespace {


// Capture: a pipe read to the end. ReaderGone: a pipe closed at once.
// ReaderLeaves: a pipe closed once training shows its first epoch, with
// SIGPIPE ignored as a parent process may leave it.
enum class Output { Capture, Closed, Full, ReaderGone, ReaderLeaves };

struct ProgramRun {
    std::string out, err;
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended it
    double seconds = 0;
    double secondsAfterLeaving = 0;  // ReaderLeaves: from the reader's leaving to the end
    long peakMB = 0;
};

struct RunOptions {
    Output output = Output::Capture;
    unsigned limit = 120;                   // seconds, then SIGALRM
    std::string leaveAt = "\rEpoch 1/";     // ReaderLeaves: what the reader waits for before it goes
    std::function<void()> inChild;          // run in the child just before the program starts
};

// Runs the program with `session` as its standard input (from a file, so a
// huge session cannot fill a pipe). A run longer than the limit is killed by
// SIGALRM and shows as a signal.
ProgramRun runProgram(const std::string& session, const RunOptions& options) {
    ScratchDir scratch;
    std::string input = scratch / "session", errors = scratch / "errors";
    std::ofstream(input, std::ios::binary) << session;
    const ProgramCommand program;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    auto start = std::chrono::steady_clock::now();
    const Output output = options.output;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        close(pipeFds[0]);
        if (output == Output::Closed) {
            close(1);
        } else if (output == Output::Full) {
            dup2(open("/dev/full", O_WRONLY), 1);
        } else {
            dup2(pipeFds[1], 1);
        }
        close(pipeFds[1]);
        if (output == Output::ReaderLeaves) signal(SIGPIPE, SIG_IGN);
        if (options.inChild) options.inChild();
        alarm(static_cast<unsigned>(options.limit * buildSlowness()));
        program.exec();
        _exit(127);
    }
    close(pipeFds[1]);
    ProgramRun run;
    auto left = start;
    if (output != Output::ReaderGone) {
        char buf[65536];
        ssize_t got;
        while ((got = read(pipeFds[0], buf, sizeof buf)) > 0) {
            run.out.append(buf, static_cast<size_t>(got));
            if (output == Output::ReaderLeaves && run.out.find(options.leaveAt) != std::string::npos) break;
        }
    }
    close(pipeFds[0]);
    left = std::chrono::steady_clock::now();
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.secondsAfterLeaving = std::chrono::duration<double>(end - left).count();
    run.peakMB = usage.ru_maxrss / 1024;
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    std::ifstream err(errors, std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return run;
}

ProgramRun runProgram(const std::string& session, Output output = Output::Capture, unsigned limit = 120) {
    RunOptions options;
    options.output = output;
    options.limit = limit;
    return runProgram(session, options);
}

// The transcript after the banner and the start menu.
std::string afterMenu(const std::string& out) {
    const std::string menu = "/exit\n";
    size_t at = out.find(menu);
    return at == std::string::npos ? out : out.substr(at + menu.size());
}

}  // namespace

TEST(HostileFiles, WhatIsNoRegularReadableFileIsNotLoaded) {
    ScratchDir scratch;
    std::string dir = scratch / "dir", fifo = scratch / "fifo", dangling = scratch / "dangling",
                loopA = scratch / "loopA", loopB = scratch / "loopB", real = scratch / "real.txt";
    mkdir(dir.c_str(), 0755);
    mkfifo(fifo.c_str(), 0644);
    ASSERT_EQ(symlink((dir + "/missing").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(symlink(loopB.c_str(), loopA.c_str()), 0);
    ASSERT_EQ(symlink(loopA.c_str(), loopB.c_str()), 0);
    writeFile(real, "привет\n");

    const std::string names[] = {
        dir, fifo, "/dev/zero", "/dev/null", real + std::string("\0.txt", 5), dangling, loopA,
        "/" + std::string(5000, 'a'), scratch / "missing", "", "/proc/self/mem",
    };
    for (const std::string& name : names) {
        ProgramRun run = runProgram("/trainFile\n" + name + "\n3\n0.5\nпривет\n/exit\n", Output::Capture, 20);
        ASSERT_TRUE(run.exited) << name << " ended by signal " << run.status;
        // The epoch and rate lines that follow are read as chat lines, and
        // the reply to the last one shows the untrained model.
        std::string expected = PROMPT + "Enter filename: Could not open file!\n";
        std::string out = afterMenu(run.out);
        EXPECT_EQ(out.substr(0, expected.size()), expected) << name;
        EXPECT_EQ(out.find("Enter number"), std::string::npos) << name;
        EXPECT_TRUE(contains(out, PROMPT + UNTRAINED_REPLY + PROMPT)) << name;
    }
}

TEST(HostileFiles, LinksBlanksBinaryAndProcFilesLoadAsTheyAre) {
    ScratchDir scratch;
    std::string real = scratch / "real13.txt", link = scratch / "link13", blanks = scratch / " two words .txt",
                binary = scratch / "binary.bin";
    writeFile(real, "привет\n");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    writeFile(blanks, "привет\n");
    std::string bytes;
    for (int b = 0; b < 256; b++) bytes += static_cast<char>(b);
    bytes += "\xd0\xd1\xff[US";
    writeFile(binary, bytes);
    std::string proc = "/proc/sys/kernel/ostype";  // "Linux\n", though its size reads as 0
    std::ifstream procFile(proc, std::ios::binary);
    std::string procText((std::istreambuf_iterator<char>(procFile)), std::istreambuf_iterator<char>());

    struct Case { std::string name; size_t bytes; };
    const Case cases[] = {{link, 13}, {blanks, 13}, {binary, 262}, {proc, procText.size()}};
    for (const Case& c : cases) {
        ProgramRun run = runProgram("/trainFile\n" + c.name + "\n1\n0.5\n/exit\n");
        ASSERT_TRUE(run.exited && run.status == 0) << c.name;
        EXPECT_TRUE(contains(run.out, "Loaded " + std::to_string(c.bytes) + " characters from file.\n"))
            << c.name;
        EXPECT_TRUE(contains(run.out, "\rEpoch 1/1 | Loss: ")) << c.name;
    }
}

// Runs the shell in a child process of this test (so a privilege or a
// memory limit can be set for it alone) and returns what it wrote.
template <class Setup>
std::string shellInChild(const std::string& session, Setup setup) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        if (!setup()) {
            result = "setup failed";
        } else {
            Tokenizer tok;
            Embedder emb(MAX_VOCAB, EMBED_DIM);
            NeuralNetwork nn = initialNetwork();
            std::istringstream in(session);
            std::ostringstream out;
            runPromptLoop(in, out, tok, emb, nn);
            result = out.str();
        }
        ssize_t sent = write(fds[1], result.data(), result.size());
        _exit(sent == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST(HostileFiles, AFileTheUserMayNotReadIsNotLoaded) {
    ScratchDir scratch;
    // As root, the child gives up its rights first (to the "nobody" user).
    std::string secret = scratch / "secret.txt";
    writeFile(secret, "привет\n");
    chmod(secret.c_str(), 0);
    scratch.openToEveryone();  // the file is what the user may not read, not the directory
    std::string out = shellInChild("/trainFile\n" + secret + "\n", [] {
        return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
    });
    EXPECT_EQ(out, PROMPT + "Enter filename: Could not open file!\n" + PROMPT);
}

TEST(HostileMemory, RunningOutOfMemoryWhileLoadingLoadsNothing) {
    ScratchDir scratch;
    if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the address space measured and limited would be the emulator's";
    std::string big = scratch / "spaces.txt";
    writeFile(big, std::string(300u << 20, ' '));  // 300 MB, one token a byte
    std::string out = shellInChild("/trainFile\n" + big + "\n", [] {
        struct rlimit limit = {256u << 20, 256u << 20};  // far below what 300 M tokens need
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(usage.ru_maxrss) * 1024 + (200u << 20);
        return setrlimit(RLIMIT_AS, &limit) == 0;
    });
    EXPECT_EQ(out, PROMPT + "Enter filename: " + OUT_OF_MEMORY + "\n" + PROMPT);
}

TEST(HostileOutput, AnOutputThatFailsEndsTheProgramWithItsError) {
    // Without the stop on a failed write the training runs for many minutes.
    const std::string session = "/train\n100000000\n0.5\nпривет\nхорошо\nпривет\n/exit\n";
    struct Case { Output output; const char* error; };
    const Case cases[] = {{Output::Closed, "Bad file descriptor"},
                          {Output::Full, "No space left on device"},
                          {Output::ReaderLeaves, "Broken pipe"}};
    for (const Case& c : cases) {
        ProgramRun run = runProgram(session, c.output, 60);
        EXPECT_TRUE(run.exited) << "ended by signal " << run.status;
        EXPECT_EQ(run.status, 1);
        EXPECT_LT(run.seconds, 30 * buildSlowness());
        EXPECT_EQ(run.err, std::string("ondrel: cannot write standard output: ") + c.error + "\n");
    }
    ProgramRun run = runProgram(session, Output::ReaderGone, 60);
    EXPECT_FALSE(run.exited);  // the convention of filters: SIGPIPE
    EXPECT_EQ(run.status, SIGPIPE);
}

TEST(HostileOutput, AReaderThatLeavesIsNoticedWithinASecond) {
    ScratchDir scratch;
    // 20 M tokens: one epoch takes seconds. The reader leaves after the file
    // is loaded (the number prompts then fail to write), or once training has
    // started (nothing is written until the epoch ends).
    std::string spaces = scratch / "spaces20M.txt";
    writeFile(spaces, std::string(20u << 20, ' '));
    for (const char* leaveAt : {"characters from file.\n", "Next Token Prediction...\n"}) {
        RunOptions options;
        options.output = Output::ReaderLeaves;
        options.leaveAt = leaveAt;
        ProgramRun run = runProgram("/trainFile\n" + spaces + "\n1000\n0.1\n/exit\n", options);
        EXPECT_TRUE(run.exited && run.status == 1) << leaveAt;
        // An epoch here takes some 10 s: the limit tells noticing within the
        // step from noticing at the epoch's end, with room for a busy machine.
        EXPECT_LT(run.secondsAfterLeaving, 2.0 * buildSlowness()) << leaveAt;
        EXPECT_EQ(run.err, "ondrel: cannot write standard output: Broken pipe\n") << leaveAt;
    }
}

TEST(HostileInput, ADirectoryAsInputEndsTheProgramWithItsError) {
    RunOptions options;
    options.inChild = [] { dup2(open("/", O_RDONLY | O_DIRECTORY), 0); };
    ProgramRun run = runProgram("", options);
    EXPECT_TRUE(run.exited && run.status == 1);
    EXPECT_EQ(run.err, "ondrel: cannot read standard input: Is a directory\n");
    EXPECT_EQ(run.out.substr(run.out.size() - PROMPT.size()), PROMPT);
}

TEST(HostileInput, ANonBlockingInputWithNothingYetIsWaitedFor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::thread typist([&fds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string first = "приве", second = "т\n/exit\n";
        EXPECT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(write(fds[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
    });
    RunOptions options;
    options.inChild = [&fds] {
        dup2(fds[0], 0);
        close(fds[1]);
    };
    ProgramRun run = runProgram("", options);
    typist.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(run.exited && run.status == 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(afterMenu(run.out), PROMPT + UNTRAINED_REPLY + PROMPT);
}

TEST(HostileMemory, LinesTooLongToHoldDropTheirCommandAndTheSessionGoesOn) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the address space measured and limited would be the emulator's";
    // 48 MB of address space: the program needs some 7 MB, a 64 MB line
    // cannot be held; a chat line or an example line of any length needs no
    // room of its own.
    const std::string huge(64u << 20, 'x'), blanks(64u << 20, ' ');
    const std::string dropped = std::string(OUT_OF_MEMORY) + "\n" + PROMPT;
    struct Case { std::string name, session; std::vector<std::string> expect; };
    const Case cases[] = {
        {"chat line", "/train\n100\n0.5\nпривет\nхорошо\n" + huge + "\nпривет\n/exit\n",
         {"Done!\n" + PROMPT + "AI: ", PROMPT + "AI: хорошо\n" + PROMPT}},
        {"example line", "/train\n1\n0.1\n" + huge + "\nb\nпривет\n/exit\n", {"\rEpoch 1/1 | Loss: ", "Done!\n"}},
        {"system prompt", "/sysPrompt\n" + huge + "\nпривет\n/sysPrompt\n\n/exit\n",
         {"Enter new System Prompt: " + dropped + UNTRAINED_REPLY, "Current System Prompt: я робот\n"}},
        {"file name", "/trainFile\n" + huge + "\nпривет\n/exit\n", {"Enter filename: " + dropped + UNTRAINED_REPLY}},
        {"epoch line", "/train\n" + blanks + "5\nпривет\n/exit\n", {"Enter number of epochs: " + dropped + UNTRAINED_REPLY}},
        {"rate line", "/train\n5\n" + blanks + "0.5\nпривет\n/exit\n",
         {"Enter learning rate (e.g. 0.1): " + dropped + UNTRAINED_REPLY}},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.inChild = [] {
            struct rlimit limit = {48u << 20, 48u << 20};
            setrlimit(RLIMIT_AS, &limit);
        };
        ProgramRun run = runProgram(c.session, options);
        EXPECT_TRUE(run.exited && run.status == 0) << c.name << ": status " << run.status << " " << run.err;
        EXPECT_EQ(run.err, "") << c.name;
        std::string out = afterMenu(run.out);
        size_t at = 0;
        for (const std::string& part : c.expect) {
            size_t found = out.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no " << part.substr(0, 80);
            if (found != std::string::npos) at = found + part.size();
        }
        EXPECT_EQ(out.substr(out.size() - PROMPT.size()), PROMPT) << c.name;
    }
}

// A file's size is only a hint for the room its ids take: a sparse file of
// 4 GiB (of NUL bytes, which make no token) gets at most 1 GiB up front.
TEST(HostileMemory, ASparseFileReservesAtMostAGigabyte) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory makes the address space huge";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the address space measured and limited would be the emulator's";
    ScratchDir scratch;
    const std::string sparse = scratch / "sparse.txt", session = scratch / "session";
    {
        const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
        close(fd);
    }
    writeFile(session, "/trainFile\n" + sparse + "\n0\n0.1\n/exit\n");
    const ProgramCommand program;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(open(session.c_str(), O_RDONLY), 0);
        dup2(open("/dev/null", O_WRONLY), 1);
        program.exec();
        _exit(127);
    }
    // Once the program reads the file its room is taken; the peak of its
    // address space is read then, while 4 GiB are still to be read.
    const std::string proc = "/proc/" + std::to_string(pid);
    long peakKB = -1;
    bool reading = false;
    for (int tries = 0; !reading && tries < 100000; tries++) {
        for (int fd = 3; fd < 16 && !reading; fd++) {
            char target[4096];
            const ssize_t n = readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
            if (n <= 0 || std::string(target, static_cast<size_t>(n)) != sparse) continue;
            std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
            std::string key;
            long long pos = 0;
            reading = info >> key >> pos && key == "pos:" && pos > 0;
        }
        if (!reading) usleep(1000);
    }
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmPeak:", 0) == 0) peakKB = std::atol(line.c_str() + 7);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(reading) << "the program never read the file";
    EXPECT_GT(peakKB, 0);
    EXPECT_LT(peakKB, (1L << 20) + (200L << 10)) << "kB of address space at the peak";
}

// The high-water mark of this process's resident memory, in bytes, or -1.
long long residentPeak() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// A dialogue text of 64 MB loaded as the shell loads a file: room reserved
// for an id a byte, read in 256 KiB pieces. Resident memory grows by the ids
// (about one a 5 bytes here) and a few MB, never by the room reserved.
TEST(HostileMemory, ALoadHoldsItsIdsAndAFewMegabytesMore) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory is resident too";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the memory measured would be the emulator's";
    const size_t size = size_t{64} << 20;
    std::string piece;
    while (piece.size() < (size_t{1} << 18))
        piece += "[USER]привет, как дела?[AI]я робот, я хорошо\n[USER]ты робот?[AI]да\n";
    piece.resize(size_t{1} << 18);
    Tokenizer tok;
    TrainingText text(tok);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the high-water mark back to what is resident now
    }
    const long long before = residentPeak();
    ASSERT_GT(before, 0);
    text.expect(size);
    for (size_t loaded = 0; loaded < size; loaded += piece.size()) text.feed(piece.data(), piece.size());
    const std::vector<std::uint8_t>& ids = text.finish();
    const long long grown = residentPeak() - before;
    std::printf("%zu ids; resident memory grew by %.1f MB\n", ids.size(), static_cast<double>(grown) / 1e6);
    EXPECT_GT(ids.size(), size / 8);
    EXPECT_LE(grown, static_cast<long long>(ids.size()) + (6LL << 20)) << "bytes for " << ids.size() << " ids";
}

TEST(HostileLines, HugeLinesCostTimeAndMemoryInProportion) {
    const size_t size = 100u << 20;
    struct Case { std::string name, session, expect; };
    const Case cases[] = {
        {"chat line", std::string(size, 'x') + "\n/exit\n", PROMPT + UNTRAINED_REPLY + PROMPT},
        {"blanks before the epochs", "/train\n" + std::string(size, ' ') + "2\n0.5\nпривет\nхорошо\n/exit\n",
         "\rEpoch 2/2 | Loss: "},
        {"system prompt", "/sysPrompt\n" + std::string(size, '?') + "\nпривет\n/exit\n", "AI: "},
    };
    for (const Case& c : cases) {
        ProgramRun run = runProgram(c.session, Output::Capture, 300);
        ASSERT_TRUE(run.exited && run.status == 0) << c.name;
        EXPECT_TRUE(contains(run.out, c.expect)) << c.name;
        EXPECT_LT(run.peakMB, 1000) << c.name;  // a few times the line, not more
        RecordProperty(c.name + " seconds", std::to_string(run.seconds));
    }
}

TEST(HostileLines, AnyBytesGetAReplyAndChangeNothing) {
    std::string bytes("\0\xff\xd0\xd1[USE\r\x01 \xe2\x80", 14);
    ProgramRun run = runProgram(bytes + "\n/sysPrompt\n" + bytes + "\n" + bytes + "\n/sysPrompt\nя робот\nпривет\n/exit\n");
    ASSERT_TRUE(run.exited && run.status == 0);
    std::string out = afterMenu(run.out);
    EXPECT_EQ(out.find("AI: "), PROMPT.size());
    EXPECT_TRUE(contains(out, "Current System Prompt: " + bytes + "\n"));
    EXPECT_TRUE(contains(out, PROMPT + UNTRAINED_REPLY + PROMPT));
}

TEST(HostileLines, APipedLongEpochWritesOnlyItsEpochLines) {
    // An epoch of some 0.4 s, 8 tokens a line: long enough for many redraws
    // at a terminal, none of which may reach a pipe.
    ScratchDir scratch;
    std::string text;
    for (long i = 0; i < stepsFor(0.4) / 8 + 1; i++) text += "[USER]как дела?[AI]хорошо\n";
    writeFile(scratch / "dialogue.txt", text);
    ProgramRun run = runProgram("/trainFile\n" + scratch / "dialogue.txt" + "\n2\n0.1\n/exit\n");
    ASSERT_TRUE(run.exited && run.status == 0);

    // The same training on a stream in this process, which has no screen.
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    NeuralNetwork nn = initialNetwork();
    std::ostringstream training;
    trainOnSequence(nn, tok, emb, "[SYS]я робот" + text + "<EOS>", 2, 0.1, training);
    const std::string expected = PROMPT + "Enter filename: Loaded " + std::to_string(text.size()) +
                                 " characters from file.\nEnter number of epochs: Enter learning rate (e.g. 0.1): " +
                                 training.str() + PROMPT;
    EXPECT_EQ(afterMenu(run.out), expected);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    const std::string lines = training.str();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\r'), 2);  // one line an epoch, no more
}
