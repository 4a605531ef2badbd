// The real program on a pseudo-terminal, typed at as a person would: line
// editing, history, Ctrl-C and Ctrl-D.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "expect.h"
#include "reference.h"
#include "shell.h"
#include "scratch.h"
#include "screen.h"

namespace {

const char* const LEFT = "\x1b[D";
const char* const UP = "\x1b[A";
const char* const CTRL_C = "\x03";
const char* const CTRL_D = "\x04";
const char* const CTRL_Z = "\x1a";

std::string untrainedReply() {
    std::string reply = "AI: ";
    for (int i = 0; i < 30; i++) reply += "[USER]";
    return reply + "\r\n";
}

// Environment variables for the program: a value, or null to unset it.
using Environment = std::vector<std::pair<const char*, const char*>>;

const Environment UTF8 = {{"LC_CTYPE", "C.UTF-8"}};

// Waits until process `pid` waits for a key (in ppoll). A prompt shows a
// moment before that, and the program notes the editor's modes only then.
::testing::AssertionResult waitingForAKey(pid_t pid, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * buildSlowness());
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    do {
        std::ifstream call(path);
        long number = -1;
        if (call >> number && number == SYS_ppoll) return ::testing::AssertionSuccess();
        usleep(1000);
    } while (std::chrono::steady_clock::now() < deadline);
    return ::testing::AssertionFailure() << "process " << pid << " never waited for a key";
}

// A process's state letter from /proc: R running, S sleeping, T stopped.
char stateOf(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    char state = '?';
    if (stat) {
        if (std::fscanf(stat, "%*d (%*[^)]) %c", &state) != 1) state = '?';
        std::fclose(stat);
    }
    return state;
}

// The processor time process `pid` has taken, in clock ticks, or -1.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return -1;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    long user = -1, system = -1;
    for (int n = 3; n <= 15 && fields >> field; n++) {  // utime and stime are fields 14 and 15
        if (n == 14) user = std::atol(field.c_str());
        if (n == 15) system = std::atol(field.c_str());
    }
    return user < 0 || system < 0 ? -1 : user + system;
}

// Waits until process `pid` has taken `ticks` more clock ticks of processor
// time than `from`: it works on, however slowly the machine lets it.
::testing::AssertionResult workedOn(pid_t pid, long from, long ticks, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * buildSlowness());
    long now = cpuTicks(pid);
    while (now >= 0 && now < from + ticks && std::chrono::steady_clock::now() < deadline) {
        usleep(5000);
        now = cpuTicks(pid);
    }
    if (now >= from + ticks) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "process " << pid << " took " << now - from << " of " << ticks
                                         << " clock ticks within " << seconds * buildSlowness() << " s";
}

// Epochs that no run here can finish: a test ends the run with Ctrl-C.
const std::string ENDLESS = "1000000000";

class TerminalSession {
public:
    // The program itself, or with `throughShell` an interactive bash (without
    // its own line editing) that job control goes through.
    // `inChild` runs in the child just before the program (or the shell)
    // starts.
    explicit TerminalSession(const Environment& environment = UTF8, bool throughShell = false,
                             unsigned short columns = 200, const std::function<void()>& inChild = {}) {
        struct winsize size = {40, columns, 0, 0};
        pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            setenv("TERM", "xterm", 1);
            if (inChild) inChild();
            for (const auto& [name, value] : environment) {
                if (value) setenv(name, value, 1);
                else unsetenv(name);
            }
            if (throughShell) {
                setenv("PS1", "$ ", 1);
                execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i", static_cast<char*>(nullptr));
            } else {
                execl(ONDREL_PROGRAM, ONDREL_PROGRAM, static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        if (pid > 0) slave = ptsname(master);
    }

    ~TerminalSession() {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }

    void type(const std::string& keys) {
        ssize_t sent = write(master, keys.data(), keys.size());
        ASSERT_EQ(sent, static_cast<ssize_t>(keys.size()));
    }

    // Reads until `text` appears after what was seen before; true if it did
    // within `seconds` (of an optimised build: every wait here is scaled by
    // buildSlowness()). A failure says what the terminal showed instead.
    ::testing::AssertionResult waitFor(const std::string& text, double seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * buildSlowness());
        while (std::chrono::steady_clock::now() < deadline) {
            size_t at = screen.find(text, seen);
            if (at != std::string::npos) {
                seen = at + text.size();
                return ::testing::AssertionSuccess();
            }
            if (!readSome(50)) break;
        }
        if (screen.find(text, seen) != std::string::npos) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no \"" << visible(text) << "\" within "
                                             << seconds * buildSlowness() << " s; since the last thing waited for, the terminal showed:\n"
                                             << visible(screen.substr(seen));
    }

    // Whether the terminal is in line mode (as the program found it), not in
    // the editor's.
    bool inLineMode() {
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        struct termios mode = {};
        bool lines = fd >= 0 && tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
        if (fd >= 0) close(fd);
        return lines;
    }

    // Waits for `prompt` and then, with libedit, until the editor has the
    // terminal in its own mode. libedit shows the prompt before it switches,
    // and a Ctrl-D the terminal takes in line mode reaches the editor as a NUL
    // byte, not as the end of input.
    ::testing::AssertionResult waitForPrompt(const std::string& prompt, double seconds = 20) {
        ::testing::AssertionResult shown = waitFor(prompt, seconds);
        if (!shown) return shown;
#ifdef ONDREL_HAVE_LIBEDIT
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * buildSlowness());
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
            struct termios mode = {};
            bool editing = fd >= 0 && tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
            if (fd >= 0) close(fd);
            if (editing) return ::testing::AssertionSuccess();
            readSome(5);
        }
        return ::testing::AssertionFailure() << "\"" << visible(prompt) << "\" showed, but the editor never took the terminal";
#else
        return shown;
#endif
    }

    // Waits for the program to end; its exit status, or -1 (then `signal`
    // tells the signal that ended it, if one did).
    int exitStatus(double seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * buildSlowness());
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            readSome(20);
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }
    int signal = 0;

    // The terminal's modes as they are now.
    struct termios modes() {
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        struct termios mode = {};
        if (fd >= 0) {
            tcgetattr(fd, &mode);
            close(fd);
        }
        return mode;
    }

    // The window resized to `columns` (the program gets SIGWINCH).
    void resize(unsigned short columns) {
        struct winsize size = {40, columns, 0, 0};
        ioctl(master, TIOCSWINSZ, &size);
    }

    void setModes(const struct termios& mode) {
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            tcsetattr(fd, TCSANOW, &mode);
            close(fd);
        }
    }

    // The program, where the session runs it through the shell: the shell's
    // only child; -1 while there is none.
    pid_t program() {
        std::FILE* children = std::fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(), "r");
        long child = -1;
        if (children) {
            if (std::fscanf(children, "%ld", &child) != 1) child = -1;
            std::fclose(children);
        }
        return static_cast<pid_t>(child);
    }

    pid_t shell() const { return pid; }

    // Through the shell: starts the program and waits for its prompt.
    ::testing::AssertionResult startProgram() {
        ::testing::AssertionResult shell = waitFor("$ ");
        if (!shell) return shell;
        type(std::string(ONDREL_PROGRAM) + "\r");
        return waitForPrompt("ondrel~$ ");
    }

    // Once training on the typed example ends with the epoch line `last`,
    // the prompt and the reply it taught.
    ::testing::AssertionResult trainedTheExample(const std::string& last) {
        ::testing::AssertionResult done = waitFor(last, 120);
        if (done) done = waitForPrompt("ondrel~$ ");
        if (!done) return done;
        type("привет\r");
        return waitFor("AI: хорошо\r\n");
    }

    // Ctrl-Z, and the shell's prompt once the program has stopped.
    bool suspend() {
        type(CTRL_Z);
        return waitFor("Stopped") && waitFor("$ ");
    }

    // Reads what comes for `seconds`, waiting for nothing in particular.
    void drain(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until && readSome(20)) {
        }
    }

    std::string screen;  // everything the program wrote

private:
    bool readSome(int ms) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) return false;
        screen.append(buf, static_cast<size_t>(got));
        return true;
    }

    int master = -1;
    pid_t pid = -1;
    std::string slave;  // the program's end of the terminal
    bool ended = false;
    size_t seen = 0;
};

}  // namespace

TEST(Terminal, EditsCyrillicLinesAndRecallsThem) {
#ifndef ONDREL_HAVE_LIBEDIT
    GTEST_SKIP() << "built without libedit: no line editing";
#endif
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");
    ASSERT_TRUE(t.waitForPrompt("Enter new System Prompt: "));
    // "рбот", three letters back, an "о" put in: "робот".
    t.type(std::string("рбот") + LEFT + LEFT + LEFT + "о\r");
    ASSERT_TRUE(t.waitFor("System Prompt updated!"));
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type(std::string(UP) + UP + "\r");  // the line before "робот": "/sysPrompt"
    EXPECT_TRUE(t.waitFor("Current System Prompt: робот\r\n"));
}

TEST(Terminal, CtrlCStopsTrainingAndKeepsWhatWasLearnt) {
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/train\r" + ENDLESS + "\r0.5\rпривет\rхорошо\r");
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    ASSERT_TRUE(workedOn(t.shell(), cpuTicks(t.shell()), sysconf(_SC_CLK_TCK) / 5));  // some 100,000 epochs
    t.type(CTRL_C);
    ASSERT_TRUE(t.waitFor("Training interrupted in epoch "));
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("привет\r");
    EXPECT_TRUE(t.waitFor("AI: хорошо\r\n"));
}

// What is typed right behind a Ctrl-C, in the same write, is the next
// command, every byte of it: whether the Ctrl-C stops training or comes while
// the editor waits for a key (as when it lands the moment a run ends).
TEST(Terminal, KeysRightAfterACtrlCAreKept) {
    TerminalSession t(UTF8, true);
    ASSERT_TRUE(t.startProgram());
    t.type("\r");
    for (const bool training : {true, false}) {
        for (int i = 0; i < 5; i++) {
            SCOPED_TRACE((training ? "training, " : "at the prompt, ") + std::to_string(i));
            ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
            if (training) {
                t.type("/train\r" + ENDLESS + "\r0.5\rпривет\rхорошо\r");
                ASSERT_TRUE(t.waitFor("\rEpoch "));
            } else {
                ASSERT_TRUE(waitingForAKey(t.program()));
            }
            const size_t from = t.screen.size();
            t.type(std::string(CTRL_C) + "/help\r");
            if (training) {
                ASSERT_TRUE(t.waitFor("Training interrupted in epoch "));
            }
            ASSERT_TRUE(t.waitFor("--- MENU ---\r\n/train")) << "\"/help\" was not taken whole";
            EXPECT_EQ(t.screen.find("AI: ", from), std::string::npos) << visible(t.screen.substr(from));
        }
    }
}

TEST(Terminal, CtrlCAtThePromptDropsTheLine) {
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    // Again and again: a Ctrl-C that comes while the keys before it are being
    // read, and makes the terminal throw the rest away, must still be seen.
    for (int i = 0; i < 20; i++) {
        t.type("abc");
        t.type(CTRL_C);
        ASSERT_TRUE(t.waitForPrompt("ondrel~$ ")) << "Ctrl-C number " << i + 1;
    }
    t.type("/sysPrompt\r");  // were "abc" kept, this would be a chat line
    EXPECT_TRUE(t.waitFor("Current System Prompt: я робот"));
}

// Signals the parent ignored stay ignored, as a shell keeps them: after
// nohup, or `trap '' HUP TERM QUIT INT`, none of them ends the program.
TEST(Terminal, SignalsIgnoredAtStartStayIgnored) {
    const std::vector<int> ignored = {SIGHUP, SIGTERM, SIGQUIT, SIGINT};
    TerminalSession t(UTF8, false, 200, [&ignored] {
        for (int number : ignored) std::signal(number, SIG_IGN);
    });
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    std::ifstream status("/proc/" + std::to_string(t.shell()) + "/status");
    unsigned long long mask = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
    for (int signal : ignored) {
        EXPECT_TRUE(mask >> (signal - 1) & 1) << strsignal(signal) << " is no longer ignored";
        kill(t.shell(), signal);
    }
    t.type("/sysPrompt\r");  // still there, and still answering
    EXPECT_TRUE(t.waitFor("Current System Prompt: я робот"));
}

// Input from a file and output to the terminal: whether the input ends or
// says "/exit", the last prompt's row is ended, and the shell's prompt
// starts on a row of its own; and training is drawn as at a prompt.
TEST(Terminal, PipedInputEndsThePromptsRowAtTheTerminal) {
    ScratchDir scratch;
    for (const char* session : {"/help\n/exit\n", "/help\n"}) {
        SCOPED_TRACE(session);
        writeFile(scratch / "session", session);
        TerminalSession t(UTF8, true);
        ASSERT_TRUE(t.waitFor("$ "));
        t.type(std::string(ONDREL_PROGRAM) + " < " + scratch / "session" + "; echo ended $?\r");
        ASSERT_TRUE(t.waitFor("/exit\r\n"));  // the menu's last line
        EXPECT_TRUE(t.waitFor("\r\nondrel~$ \r\nended 0\r\n"));
    }
    // The output is the terminal's, in its foreground: training shows there
    // as it does for typed commands, redrawn in place.
    writeFile(scratch / "session", "/train\n2\n0.5\nпривет\nхорошо\n");
    TerminalSession t(UTF8, true);
    ASSERT_TRUE(t.waitFor("$ "));
    t.type(std::string(ONDREL_PROGRAM) + " < " + scratch / "session" + "; echo ended $?\r");
    EXPECT_TRUE(t.waitFor("\rEpoch 2/2 | Loss: 8.844855\x1b[K\r\nDone!"));
    EXPECT_TRUE(t.waitFor("ended 0\r\n"));
}

// Ctrl-C at any of a dialogue's prompts drops that command with a line that
// says so, and the model and the system prompt stay as they were.
TEST(Terminal, CtrlCInADialogueSaysTheCommandWasDropped) {
    struct Case { const char* keys; const char* prompt; };
    const Case cases[] = {
        {"/train\r", "Enter number of epochs: "},
        {"/train\r5\r", "Enter learning rate (e.g. 0.1): "},
        {"/train\r5\r0.5\r", "User: "},
        {"/train\r5\r0.5\rпривет\r", "AI: "},
        {"/trainFile\r", "Enter filename: "},
        {"/sysPrompt\r", "Enter new System Prompt: "},
    };
    TerminalSession t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
        t.type(c.keys);
        ASSERT_TRUE(t.waitForPrompt(c.prompt));
        t.type("1");
        t.type(CTRL_C);
        ASSERT_TRUE(t.waitFor(std::string("\r\n") + DIALOGUE_INTERRUPTED + "\r\n"));
    }
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");
    EXPECT_TRUE(t.waitFor("Current System Prompt: я робот\r\n"));
    t.type(CTRL_C);
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("привет\r");
    EXPECT_TRUE(t.waitFor(UNTRAINED_REPLY.substr(0, UNTRAINED_REPLY.size() - 1) + "\r\n"));
}

// Without the editor the terminal holds the line itself, but a Ctrl-D hands
// the program what was typed so far: a Ctrl-C after it drops that too.
TEST(Terminal, CtrlCDropsTextThatACtrlDHandedOverWithoutTheEditor) {
#ifdef ONDREL_HAVE_LIBEDIT
    GTEST_SKIP() << "the plain reader, of the build without libedit";
#endif
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("abc");
    t.type(CTRL_D);
    // Time for the program to read "abc" (a Ctrl-C before that would have the
    // terminal throw it away, and show nothing either way).
    usleep(200 * 1000);
    t.type(CTRL_C);
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");  // with "abc" kept, this would be a chat line
    EXPECT_TRUE(t.waitFor("Current System Prompt: я робот"));
}

TEST(Terminal, CtrlDDropsADialogueAndEndsAtThePrompt) {
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");
    ASSERT_TRUE(t.waitForPrompt("Enter new System Prompt: "));
    t.type(CTRL_D);
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/train\r");
    ASSERT_TRUE(t.waitForPrompt("Enter number of epochs: "));
    t.type(CTRL_D);
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");
    ASSERT_TRUE(t.waitFor("Current System Prompt: я робот"));
    t.type("\r");  // an empty prompt
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type(CTRL_D);
    EXPECT_EQ(t.exitStatus(), 0);
    EXPECT_EQ(t.screen.substr(t.screen.size() - 2), "\r\n");
}

TEST(Terminal, AMillionShortEpochsAreNotHeldBackByTheScreen) {
    // An empty file under an empty system prompt: "[SYS]<EOS>", one step an epoch.
    ScratchDir scratch;
    std::string empty = scratch / "empty";
    writeFile(empty, "");
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r\r/trainFile\r" + empty + "\r1000000\r0.1\r");
    ASSERT_TRUE(t.waitFor("Epoch 1000000/1000000 | Loss: ", 240));
    ASSERT_TRUE(t.waitFor("Done!"));
    size_t lines = 0;
    for (size_t at = t.screen.find("\rEpoch "); at != std::string::npos; at = t.screen.find("\rEpoch ", at + 1))
        lines++;
    EXPECT_LT(lines, 5000u);  // some 20 a second, not one an epoch
}

TEST(Terminal, CtrlCWhileLoadingCancelsTheCommand) {
    // 10 GB that take no room on the disk and many seconds to read.
    ScratchDir scratch;
    std::string sparse = scratch / "sparse";
    int fd = open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 10LL << 30), 0);
    close(fd);
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/trainFile\r");
    ASSERT_TRUE(t.waitForPrompt("Enter filename: "));
    t.type(sparse + "\r");
    usleep(300000);
    t.type(CTRL_C);
    EXPECT_TRUE(t.waitFor("Loading interrupted; nothing was trained.\r\n", 1.0));
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("привет\r");
    EXPECT_TRUE(t.waitFor(untrainedReply()));
}

TEST(Terminal, CyrillicIsTypedAndEditedWhateverTheLocale) {
    struct Case { const char* name; Environment environment; };
    const Case cases[] = {
        {"no locale named", {{"LC_ALL", nullptr}, {"LC_CTYPE", nullptr}, {"LANG", nullptr}}},
        {"LC_ALL=C", {{"LC_ALL", "C"}}},
        {"LC_ALL=POSIX", {{"LC_ALL", "POSIX"}}},
        {"LANG=en_US.UTF-8, not installed", {{"LC_ALL", nullptr}, {"LC_CTYPE", nullptr}, {"LANG", "en_US.UTF-8"}}},
    };
    for (const Case& c : cases) {
        if (std::string(c.name).find("not installed") != std::string::npos) {
            locale_t installed = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
            if (installed) {
                freelocale(installed);
                continue;  // installed here after all
            }
        }
        TerminalSession t(c.environment);
        ASSERT_TRUE(t.waitForPrompt("ondrel~$ ")) << c.name;
        t.type("/sysPrompt\r");
        ASSERT_TRUE(t.waitForPrompt("Enter new System Prompt: ")) << c.name;
#ifdef ONDREL_HAVE_LIBEDIT
        // "рбот", three letters back, an "о" put in: "робот".
        t.type(std::string("рбот") + LEFT + LEFT + LEFT + "о\r");
#else
        t.type("робот\r");
#endif
        ASSERT_TRUE(t.waitFor("System Prompt updated!")) << c.name;
        ASSERT_TRUE(t.waitForPrompt("ondrel~$ ")) << c.name;
        t.type("/sysPrompt\r");
        EXPECT_TRUE(t.waitFor("Current System Prompt: робот\r\n")) << c.name;
    }
}

TEST(Terminal, CtrlZAndFgGiveTheTerminalBackAndTakeItAgain) {
    TerminalSession t(UTF8, true);
    ASSERT_TRUE(t.startProgram());
    t.type("/sysP");
    ASSERT_TRUE(t.waitFor("/sysP"));
    ASSERT_TRUE(t.suspend());
    EXPECT_TRUE(t.inLineMode());
    t.type("fg\r");
    // The prompt and the line typed so far drawn again, in the editor's mode.
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
#ifdef ONDREL_HAVE_LIBEDIT
    EXPECT_TRUE(t.waitFor("/sysP"));
    EXPECT_FALSE(t.inLineMode());
    t.type("rompt\r");
#else
    t.type("/sysPrompt\r");  // in line mode the terminal itself threw the line away at Ctrl-Z
#endif
    EXPECT_TRUE(t.waitFor("Current System Prompt: я робот\r\n"));
    // Stopped in the middle of a training run, which then goes on.
    ASSERT_TRUE(t.waitForPrompt("Enter new System Prompt: "));
    t.type("я робот\r/train\r" + ENDLESS + "\r0.5\rпривет\rхорошо\r");
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    ASSERT_TRUE(t.suspend());
    const pid_t program = t.program();
    const long ticks = cpuTicks(program);
    EXPECT_EQ(stateOf(program), 'T');
    t.type("fg\r");
    ASSERT_TRUE(t.waitFor("fg\r\n"));
    ASSERT_TRUE(workedOn(program, ticks, sysconf(_SC_CLK_TCK) / 5));
    EXPECT_TRUE(t.inLineMode());  // keys typed ahead are echoed, a Ctrl-D is an end of input
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    t.type(CTRL_C);
    ASSERT_TRUE(t.waitFor("Training interrupted in epoch "));
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
}

TEST(Terminal, ANulOrACtrlDTypedAheadLeavesNoKeyStuck) {
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    // Ctrl-Space at the prompt; the key after it, a Ctrl-C, must still drop
    // the line.
    t.type(std::string(1, '\0'));
    usleep(100000);
    t.type(CTRL_C);
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");
    ASSERT_TRUE(t.waitFor("Current System Prompt: я робот\r\n"));
    ASSERT_TRUE(t.waitForPrompt("Enter new System Prompt: "));
    t.type("я робот\r");
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    // Ctrl-D while training, the terminal in line mode; at the next prompt
    // Ctrl-C and Enter work as ever, with the editor and without it.
    t.type("/train\r200000\r0.5\rпривет\rхорошо\r");
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    t.type(CTRL_D);
    ASSERT_TRUE(t.waitFor("Done!", 60));
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    usleep(100000);
    t.type(CTRL_C);
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("привет\r");
    EXPECT_TRUE(t.waitFor("AI: хорошо\r\n"));
}


// A stop and a continue from outside (kill -STOP, kill -CONT), at the
// prompt, after a Ctrl-Z: once the program has the terminal again, the
// editor has its modes back and draws its line again, as after Ctrl-Z and fg. Continued at once
// in the foreground (where something else set the terminal's modes in
// between), and through a shell, which takes the terminal at the stop and
// gives it back at fg.
TEST(Terminal, AStopFromOutsideGivesTheEditorItsModesBack) {
#ifndef ONDREL_HAVE_LIBEDIT
    GTEST_SKIP() << "the editor's modes: the build without libedit keeps the terminal's";
#endif
    {
        SCOPED_TRACE("in the foreground, after a Ctrl-Z");
        TerminalSession t;
        ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
        ASSERT_TRUE(waitingForAKey(t.shell()));
        // Ctrl-Z first: without a shell to stop it for, the program goes on
        // at once, and the stop below is still one from outside.
        const size_t before = t.screen.size();
        t.type(CTRL_Z);
        ASSERT_TRUE(t.waitFor("ondrel~$ "));
        ASSERT_GT(t.screen.size(), before);
        ASSERT_TRUE(waitingForAKey(t.shell()));
        t.type("abc");
        ASSERT_TRUE(t.waitFor("abc"));
        ASSERT_TRUE(waitingForAKey(t.shell()));
        const struct termios editing = t.modes();
        kill(t.shell(), SIGSTOP);
        usleep(100 * 1000);
        struct termios cooked = editing;
        cooked.c_lflag |= ICANON | ECHO;
        t.setModes(cooked);
        t.resize(150);  // while stopped: drawn again once, for the new width
        const size_t mark = t.screen.size();
        kill(t.shell(), SIGCONT);
        EXPECT_TRUE(t.waitForPrompt("ondrel~$ abc"));  // drawn again, the editor's modes back
        ASSERT_TRUE(waitingForAKey(t.shell()));
        EXPECT_EQ(t.screen.find("ondrel~$ abc", t.screen.find("ondrel~$ abc", mark) + 1), std::string::npos)
            << visible(t.screen.substr(mark));
        t.type("\x7f\x7f\x7f/sysPrompt\r");
        EXPECT_TRUE(t.waitFor("Current System Prompt: я робот"));
    }
    {
        SCOPED_TRACE("through a shell, after a Ctrl-Z and fg");
        TerminalSession t(UTF8, true);
        ASSERT_TRUE(t.startProgram());
        const pid_t program = t.program();
        ASSERT_GT(program, 0);
        ASSERT_TRUE(waitingForAKey(program));
        ASSERT_TRUE(t.suspend());
        t.type("fg\r");
        ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
        ASSERT_TRUE(waitingForAKey(program));
        kill(program, SIGSTOP);
        ASSERT_TRUE(t.waitFor("Stopped"));
        ASSERT_TRUE(t.waitFor("$ "));
        kill(program, SIGCONT);
        usleep(200 * 1000);
        t.type("fg\r");
        EXPECT_TRUE(t.waitForPrompt("ondrel~$ "));
        t.type("/sysPrompt\r");
        EXPECT_TRUE(t.waitFor("Current System Prompt: я робот"));
    }
}

// A window narrowed while a long line is typed: the editor goes down past
// the rows it had the line on, and draws the line again for the new width
// below them (tmux_test.cpp shows the screen); editing goes on, and the line
// it gives is what was typed.
TEST(Terminal, AResizeWhileTypingRedrawsTheLineForTheNewWidth) {
#ifndef ONDREL_HAVE_LIBEDIT
    GTEST_SKIP() << "line editing: the build without libedit has the terminal's";
#endif
    TerminalSession t(UTF8, false, 80);
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");
    ASSERT_TRUE(t.waitForPrompt("Enter new System Prompt: "));
    std::string typed;
    for (int i = 0; i < 5; i++) typed += "привет как дела ";
    typed += "abc";  // 25 + 83 columns: the prompt and the line take two rows of 80
    t.type(typed);
    ASSERT_TRUE(t.waitFor("abc"));
    const size_t before = t.screen.size();
    t.resize(30);
    ASSERT_TRUE(t.waitFor("\r\r\n\r\n"));  // 108 columns over rows of 80: the cursor was on the second
    EXPECT_GT(t.screen.size(), before);
    t.type("\x7f\x7f\x7fXYZ\x01Q\r");
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/sysPrompt\r");
    EXPECT_TRUE(t.waitFor("Current System Prompt: Q" + typed.substr(0, typed.size() - 3) + "XYZ\r\n"));
}

// A run put in the background that ends there (here by an interrupt sent to
// it) waits for the terminal at its prompt; fg draws the prompt again and
// the editor takes the keys.
TEST(Terminal, FgAfterABackgroundRunHasEndedDrawsThePrompt) {
    TerminalSession t(UTF8, true);
    ASSERT_TRUE(t.startProgram());
    const pid_t program = t.program();
    t.type("/train\r" + ENDLESS + "\r0.5\rпривет\rхорошо\r");
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    ASSERT_TRUE(t.suspend());
    t.type("bg\r");
    ASSERT_TRUE(t.waitFor("$ "));
    kill(program, SIGINT);
    ASSERT_TRUE(t.waitFor("Training interrupted", 60));
    // At its prompt, it wants the terminal and is stopped for it.
    for (int tries = 0; tries < 2000 && stateOf(program) != 'T'; tries++) t.drain(0.01);
    ASSERT_EQ(stateOf(program), 'T');
    t.type("fg\r");
    ASSERT_TRUE(t.waitFor("fg\r\n"));
    EXPECT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("привет\r");
    EXPECT_TRUE(t.waitFor("AI: "));
}

TEST(Terminal, BgLetsTrainingGoOnAndLeavesTheShellItsModes) {
    TerminalSession t(UTF8, true);
    ASSERT_TRUE(t.waitFor("$ "));
    const struct termios shellModes = t.modes();
    t.type(std::string(ONDREL_PROGRAM) + "\r");
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    const pid_t program = t.program();
    ASSERT_GT(program, 0);

    // Ctrl-Z at the prompt, then bg: the shell keeps its own modes.
    ASSERT_TRUE(t.suspend());
    t.type("bg\r");
    ASSERT_TRUE(t.waitFor("$ "));
    // (once the program has stopped again for the terminal it wants)
    for (int tries = 0; tries < 2000 && stateOf(program) != 'T'; tries++) t.drain(0.01);
    EXPECT_EQ(t.modes().c_lflag, shellModes.c_lflag);
    EXPECT_EQ(t.modes().c_iflag, shellModes.c_iflag);
    t.type("fg\r");
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));

    // Ctrl-Z during training, then bg: it trains on in the background.
    t.type("/train\r" + ENDLESS + "\r0.5\rпривет\rхорошо\r");
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    ASSERT_TRUE(t.suspend());
    t.type("bg\r");
    ASSERT_TRUE(t.waitFor("$ "));
    // In the background it draws no progress over the shell's line, while it
    // takes a fifth of a second of processor time (its progress is due every
    // twentieth of a second).
    const size_t sinceBg = t.screen.size();
    t.type("echo hello world");
    ASSERT_TRUE(t.waitFor("echo hello world"));
    ASSERT_TRUE(workedOn(program, cpuTicks(program), sysconf(_SC_CLK_TCK) / 5));
    t.drain(0.05);
    EXPECT_EQ(t.screen.find("Epoch", sinceBg), std::string::npos) << visible(t.screen.substr(sinceBg));
    const char state = stateOf(program);
    EXPECT_TRUE(state == 'R' || state == 'S') << "state " << state;
    t.type("\x15");  // Ctrl-U: the shell's line is dropped again
    t.type("fg\r");
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    t.type(CTRL_C);
    ASSERT_TRUE(t.waitFor("Training interrupted in epoch "));
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("привет\r");
    EXPECT_TRUE(t.waitFor("AI: "));
}

TEST(Terminal, ASignalThatEndsTheProgramGivesTheTerminalItsModesBack) {
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        TerminalSession t;
        ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
        t.type("/sys");
        ASSERT_TRUE(t.waitFor("/sys"));
        kill(t.shell(), signal);
        EXPECT_EQ(t.exitStatus(), -1);
        EXPECT_EQ(t.signal, signal);
        const struct termios mode = t.modes();
        EXPECT_TRUE((mode.c_lflag & ICANON) && (mode.c_lflag & ECHO) && (mode.c_lflag & ECHOK) && (mode.c_lflag & IEXTEN));
        EXPECT_FALSE(mode.c_iflag & INLCR);
    }
}

TEST(Terminal, ExitWritesNothing) {
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/exit\r");
    EXPECT_EQ(t.exitStatus(), 0);
    const std::string typed = "ondrel~$ /exit";
    ASSERT_TRUE(contains(t.screen, typed));
    EXPECT_EQ(t.screen.substr(t.screen.rfind(typed) + typed.size()), "\r\n");  // the echo of Enter alone

    // (With the input from elsewhere, PipedInputEndsThePromptsRowAtTheTerminal.)
}

namespace {

// What a terminal of `width` columns shows for the bytes written to it:
// carriage return, newline, backspace, erase to the end of the line, cursor
// moves; every UTF-8 character one column wide. A character written past the
// last column wraps to the next row, as a terminal does. While `watching`,
// wraps and the rightmost column written are counted.
class ScreenModel {
public:
    explicit ScreenModel(int columns) : width(columns), rows(1) {}

    void feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); i++) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            if (b == '\r') {
                col = 0;
            } else if (b == '\n') {
                if (++row == static_cast<int>(rows.size())) rows.emplace_back();
            } else if (b == '\b') {
                col = std::max(0, std::min(col, width - 1) - 1);
            } else if (b == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t end = i + 2;
                while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';' || bytes[end] == '?')) end++;
                if (end == bytes.size()) break;
                const int n = end > i + 2 && std::isdigit(static_cast<unsigned char>(bytes[i + 2])) ? std::atoi(bytes.c_str() + i + 2) : 1;
                const char command = bytes[end];
                std::vector<std::string>& line = rows[row];
                const int at = std::min(col, width - 1);  // a pending wrap still stands on the last column
                if (command == 'K' && static_cast<int>(line.size()) > at) line.resize(at);
                if (command == 'C') col = std::min(width - 1, col + n);
                if (command == 'D') col = std::max(0, at - n);
                if (command == 'A') row = std::max(0, row - n);
                i = end;
            } else if ((b & 0xc0) == 0x80) {
                if (lastCell) *lastCell += static_cast<char>(b);  // the rest of a character
            } else if (b >= 0x20) {
                if (col == width) {  // past the last column: the terminal wraps
                    if (watching) wraps++;
                    col = 0;
                    if (++row == static_cast<int>(rows.size())) rows.emplace_back();
                }
                std::vector<std::string>& line = rows[row];
                if (static_cast<int>(line.size()) <= col) line.resize(col + 1, " ");
                line[col] = std::string(1, static_cast<char>(b));
                lastCell = &line[col];
                col++;
                if (watching) rightmost = std::max(rightmost, col);
            }
        }
    }

    std::string rowText(int r) const {
        std::string text;
        for (const std::string& cell : rows[r]) text += cell;
        return text;
    }
    // The first row that starts with `text`, or -1.
    int rowStarting(const std::string& text) const {
        for (size_t r = 0; r < rows.size(); r++)
            if (rowText(static_cast<int>(r)).rfind(text, 0) == 0) return static_cast<int>(r);
        return -1;
    }

    int width;
    std::vector<std::vector<std::string>> rows;
    int row = 0, col = 0;
    std::string* lastCell = nullptr;
    bool watching = false;
    int wraps = 0, rightmost = 0;
};

// Feeds `bytes` to `screen`, watching what lies between each pair of marks
// (from the end of the first to the start of the second).
void feedWatching(ScreenModel& screen, const std::string& bytes,
                  const std::vector<std::pair<std::string, std::string>>& between) {
    size_t at = 0;
    for (const auto& [from, to] : between) {
        size_t start = bytes.find(from, at);
        if (start == std::string::npos) continue;
        start += from.size();
        size_t end = std::min(bytes.find(to, start), bytes.size());
        screen.feed(bytes.substr(at, start - at));
        screen.watching = true;
        screen.feed(bytes.substr(start, end - start));
        screen.watching = false;
        at = end;
    }
    screen.feed(bytes.substr(at));
}

std::string dialogueFile(const ScratchDir& scratch, const std::string& name, size_t lines) {
    std::string block;
    for (int i = 0; i < 1000; i++) block += "[USER]как дела?[AI]хорошо\n";
    std::string path = scratch / name;
    std::ofstream file(path, std::ios::binary);
    for (size_t written = 0; written < lines; written += 1000) file << block;
    return path;
}

}  // namespace

TEST(Screen, EveryRunEndsOnItsOwnTextInAnyWindowAndNothingWraps) {
    ScratchDir scratch;
    // An epoch of some 2 s, 8 tokens a line; and 8 MB of blanks, a token a
    // byte, read at some 6 MB a second whatever the machine (slow_read.cpp).
    // (never under 8 million steps in an optimised build, a tenth of a second
    // or more on any machine, in case the build's pace was measured while the
    // machine was busier than it is when the epoch runs)
    const long lines = std::max(stepsFor(2.0) / 8, scaledDown(1000000));
    const std::string longEpoch = dialogueFile(scratch, "long-epoch.txt", static_cast<size_t>(lines));
    const std::string longLoad = scratch / "long-load.txt";
    const size_t loadBytes = 8 << 20;
    writeFile(longLoad, std::string(loadBytes, ' '));
    const std::string loaded = "Loaded " + std::to_string(loadBytes) + " characters from file.";
    struct Run {
        std::string name, keys;
        std::string epochRow;  // what the row above "Done!" shows at the end (a prefix, for the long epoch)
        bool curve;            // a loss curve follows "Done!"
        bool percent;          // a percentage was drawn on the way
    };
    const Run runs[] = {
        {"typed example", "/train\r100\r0.5\rпривет\rхорошо\r", "Epoch 100/100 | Loss: 2.527431", true, false},
        {"loss shrinking by digits", "/train\r2\r0.5\rпривет\rхорошо\r", "Epoch 2/2 | Loss: 8.844855", true, false},
        {"long epoch", "/trainFile\r" + longEpoch + "\r1\r0.1\r", "Epoch 1/1 | Loss: ", false, true},
        {"long load", "/trainFile\r" + longLoad + "\r0\r0.1\r", "", false, true},
    };
    for (int width : {20, 30, 80, 200}) {
        for (const Run& run : runs) {
            SCOPED_TRACE(run.name + " in " + std::to_string(width) + " columns");
            Environment environment = UTF8;
            if (run.name == "long load") {
                environment.push_back({"LD_PRELOAD", ONDREL_SLOW_READ});
                // (under AddressSanitizer, whose runtime would have to come first)
                environment.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
            }
            TerminalSession t(environment, false, static_cast<unsigned short>(width));
            ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
            t.type(run.keys);
            ASSERT_TRUE(t.waitFor("Done!", 120));
            ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));

            // What the program draws itself: the loading, the progress line
            // and the curve (the banner and the prompts wrap as any text).
            ScreenModel screen(width);
            feedWatching(screen, t.screen, {{".txt\r\n", "Loaded "}, {"Next Token Prediction...\r\n", "\r\nDone!"},
                                            {"Done!\r\n", "\r\n"}});
            EXPECT_EQ(screen.wraps, 0);
            EXPECT_LT(screen.rightmost, width);
            EXPECT_EQ(t.screen.find('%') != std::string::npos, run.percent);

            const int done = screen.rowStarting("Done!");
            ASSERT_GT(done, 0);
            if (!run.epochRow.empty()) {
                const std::string epochRow = screen.rowText(done - 1);
                if (run.name == "long epoch") {  // its loss is not known here: whole fields, the loss last
                    EXPECT_TRUE(epochRow == "Epoch 1/1" || epochRow.rfind(run.epochRow, 0) == 0) << epochRow;
                    EXPECT_EQ(epochRow.find('%'), std::string::npos) << epochRow;
                } else {
                    EXPECT_EQ(epochRow, fitFields(run.epochRow, width - 1));
                }
            }
            if (run.name == "long load") {
                const int row = screen.rowStarting("Loaded ");
                ASSERT_GT(row, 0);
                EXPECT_EQ(screen.rowText(row), fitColumns(loaded, width));  // alone on its row
            }
            const std::string after = screen.rowText(done + 1);
            if (run.curve) {
                int blocks = 0;
                for (size_t at = after.find("\xe2\x96"); at != std::string::npos; at = after.find("\xe2\x96", at + 1))
                    blocks++;
                EXPECT_GE(blocks, 8) << after;
            } else {
                EXPECT_EQ(after, "");
            }
        }
    }
}

namespace {

// The resident memory of `pid` in kB, from /proc.
long residentKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

// A load that ends in a message (here: out of memory) clears the row its
// progress was drawn on, and the message starts a row of its own.
TEST(Screen, ALoadEndedByAMessageLeavesNoProgressBeforeIt) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
    ScratchDir scratch;
    const std::string big = scratch / "spaces.txt";
    writeFile(big, std::string(300u << 20, ' '));  // a token a byte: more than the limit leaves room for
    TerminalSession t({{"LC_CTYPE", "C.UTF-8"}, {"LD_PRELOAD", ONDREL_SLOW_READ}, {"ONDREL_SLOW_READ_MB", "100"}}, false,
                      80, [] {
                          struct rusage usage;
                          getrusage(RUSAGE_SELF, &usage);
                          const rlim_t room = static_cast<rlim_t>(usage.ru_maxrss) * 1024 + (200u << 20);
                          struct rlimit limit = {room, room};
                          setrlimit(RLIMIT_AS, &limit);
                      });
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    t.type("/trainFile\r" + big + "\r");
    ASSERT_TRUE(t.waitFor("Loading: ", 60));
    ASSERT_TRUE(t.waitFor(OUT_OF_MEMORY, 60));
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    ScreenModel screen(80);
    screen.feed(t.screen);
    EXPECT_GT(screen.rowStarting(OUT_OF_MEMORY), 0) << visible(t.screen);
}

// A terminal that takes no ANSI escapes (TERM dumb, unset or one no terminfo
// knows) gets none in the progress: the line is redrawn after a carriage
// return, and spaces cover what a longer line left. A terminal whose entry
// is found through TERMINFO, TERMINFO_DIRS or ~/.terminfo gets them.
TEST(Screen, OnlyATerminalTerminfoKnowsGetsEscapes) {
    ScratchDir scratch;
    const std::string own = scratch / "own", listed = scratch / "listed", home = scratch / "home";
    for (const std::string& dir : {own, listed, home + "/.terminfo"}) {
        std::filesystem::create_directories(dir + "/o");
        writeFile(dir + "/o/ondrel-test-terminal", "");
    }
    const std::string dirs = "/nowhere:" + listed;
    struct Case {
        const char* name;
        Environment environment;
        bool escapes;
    };
    const Case cases[] = {
        {"dumb", {{"TERM", "dumb"}}, false},
        {"unset", {{"TERM", nullptr}}, false},
        {"unknown", {{"TERM", "ondrel-test-terminal"}}, false},
        {"TERMINFO", {{"TERM", "ondrel-test-terminal"}, {"TERMINFO", own.c_str()}}, true},
        {"TERMINFO_DIRS", {{"TERM", "ondrel-test-terminal"}, {"TERMINFO_DIRS", dirs.c_str()}}, true},
        {"~/.terminfo", {{"TERM", "ondrel-test-terminal"}, {"HOME", home.c_str()}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Environment environment = c.environment;
        environment.push_back({"LC_CTYPE", "C.UTF-8"});
        TerminalSession t(environment, false, 80);
        ASSERT_TRUE(t.waitFor("ondrel~$ "));
        usleep(100 * 1000);  // (whether or not the editor takes the terminal)
        t.type("/train\r2\r0.5\rпривет\rхорошо\r");
        ASSERT_TRUE(t.waitFor("Done!"));
        ASSERT_TRUE(t.waitFor("ondrel~$ "));
        const size_t from = t.screen.find("Next Token Prediction...");
        ASSERT_NE(from, std::string::npos);
        const std::string progress = t.screen.substr(from, t.screen.find("Done!", from) - from);
        EXPECT_EQ(progress.find('\x1b') != std::string::npos, c.escapes) << visible(progress);
        if (c.escapes) continue;
        ScreenModel screen(80);
        screen.feed(t.screen);
        ASSERT_GT(screen.rowStarting("Done!"), 0);
        std::string row = screen.rowText(screen.rowStarting("Done!") - 1);
        row.erase(row.find_last_not_of(' ') + 1);
        EXPECT_EQ(row, "Epoch 2/2 | Loss: 8.844855");  // "16.082430" one digit longer, covered
    }
}

TEST(Screen, TheCurveOfTenMillionEpochsTakesNoMoreMemory) {
    // An empty file under an empty system prompt: "[SYS]<EOS>", one step an epoch.
    ScratchDir scratch;
    writeFile(scratch / "empty", "");
    TerminalSession t;
    ASSERT_TRUE(t.waitForPrompt("ondrel~$ "));
    // A slow build runs a tenth as many: their losses alone would still take
    // 8 MB.
    const std::string epochs = std::to_string(scaledDown(10000000));
    t.type("/sysPrompt\r\r/trainFile\r" + scratch / "empty" + "\r" + epochs + "\r0.1\r");
    ASSERT_TRUE(t.waitFor("\rEpoch "));
    const long before = residentKB(t.shell());
    ASSERT_TRUE(t.waitFor("Epoch " + epochs + "/" + epochs + " | Loss: ", 600));
    const long after = residentKB(t.shell());
    ASSERT_TRUE(t.waitFor("Done!\r\nLoss "));
    EXPECT_GT(before, 0);
    EXPECT_LT(after - before, 1024) << before << " kB at the start, " << after << " kB at the end";
}
