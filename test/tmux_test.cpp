// What a person sees in a real terminal: the program run from a shell in a
// tmux pane, typed at with send-keys and read back with capture-pane, so that
// the shell's own rows and the terminal's drawing are the real ones. Each test
// has a tmux server of its own, on a socket in its scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "reference.h"
#include "scratch.h"

namespace {

// Runs tmux with `args` on the server at `socket`; its standard output, or
// "" if it failed.
std::string tmux(const std::string& socket, const std::vector<std::string>& args, bool* ok = nullptr) {
    std::vector<std::string> words = {"tmux", "-S", socket};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        unsetenv("TMUX");
        execvp("tmux", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return text;
}

bool haveTmux() {
    bool ok = false;
    ScratchDir scratch;
    tmux(scratch / "probe", {"-V"}, &ok);
    return ok;
}

// A window of `columns` by `rows` with `shell` (bash or dash) in its pane,
// its prompt "$ ".
class Pane {
public:
    Pane(const ScratchDir& scratch, const std::string& shell, int columns, int rows = 40)
        : socket(scratch / "tmux") {
        tmux(socket, {"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
                      "env", "PS1=$ ", "ENV=", "LC_ALL=C.UTF-8", shell == "bash" ? "/bin/bash" : "/bin/dash",
                      shell == "bash" ? "--norc" : "-i"},
             &started);
    }
    ~Pane() { tmux(socket, {"kill-server"}); }
    Pane(const Pane&) = delete;
    Pane& operator=(const Pane&) = delete;

    bool started = false;

    // Resizes the window, and unless `wait` is false waits until the pane's
    // terminal has the new width (tmux tells the terminal a moment after the
    // command returns, and of a quick run of resizes only now and then).
    void resize(int columns, bool wait = true) {
        tmux(socket, {"resize-window", "-t", "0", "-x", std::to_string(columns)});
        if (!wait) return;
        std::string tty = tmux(socket, {"display", "-p", "-t", "0", "#{pane_tty}"});
        tty.erase(tty.find_last_not_of('\n') + 1);
        const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << tty;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct winsize size = {};
        while (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col != columns && std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        close(fd);
        EXPECT_EQ(size.ws_col, columns) << "the pane's terminal never took the width";
    }

    void type(const std::string& text) { tmux(socket, {"send-keys", "-t", "0", "-l", text}); }
    void press(const std::string& key) { tmux(socket, {"send-keys", "-t", "0", key}); }  // Enter, C-c, C-z

    // The rows the pane shows now, trailing blanks dropped.
    std::vector<std::string> rows() {
        std::istringstream text(tmux(socket, {"capture-pane", "-p", "-t", "0"}));
        std::vector<std::string> all;
        for (std::string row; std::getline(text, row);) {
            row.erase(row.find_last_not_of(' ') + 1);
            all.push_back(row);
        }
        return all;
    }
    std::string shown() {
        std::string all;
        for (const std::string& row : rows()) all += row + "\n";
        return all;
    }

    // Waits until `seen` holds for the rows shown (every 10 ms, up to 20 s in an
    // optimised build); a failure shows the screen.
    ::testing::AssertionResult waitUntil(const std::string& what,
                                         const std::function<bool(const std::vector<std::string>&)>& seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(20 * buildSlowness());
        do {
            if (seen(rows())) return ::testing::AssertionSuccess();
            usleep(10000);
        } while (std::chrono::steady_clock::now() < deadline);
        return ::testing::AssertionFailure() << "never " << what << "; the screen:\n" << shown();
    }
    ::testing::AssertionResult waitFor(const std::string& text) {
        return waitUntil("showed \"" + text + "\"", [&text](const std::vector<std::string>& rows) {
            for (const std::string& row : rows)
                if (row.find(text) != std::string::npos) return true;
            return false;
        });
    }
    // The last row that is not blank, once it is `text`.
    ::testing::AssertionResult waitForLastRow(const std::string& text) {
        return waitUntil("ended on \"" + text + "\"", [&text](const std::vector<std::string>& rows) {
            for (auto row = rows.rbegin(); row != rows.rend(); ++row)
                if (!row->empty()) return *row == text;
            return false;
        });
    }

    // The shell's process, and its one child (the program it started), or -1.
    pid_t shell() { return static_cast<pid_t>(std::atol(tmux(socket, {"display", "-p", "-t", "0", "#{pane_pid}"}).c_str())); }
    pid_t program() {
        std::ifstream children("/proc/" + std::to_string(shell()) + "/task/" + std::to_string(shell()) + "/children");
        long child = -1;
        children >> child;
        return static_cast<pid_t>(child);
    }

    // The program started from the shell, with `environment` ("NAME=value ..."
    // or ""), at its prompt.
    ::testing::AssertionResult startProgram(const std::string& environment = "") {
        if (!started) return ::testing::AssertionFailure() << "tmux did not start";
        ::testing::AssertionResult shell = waitForLastRow("$");
        if (!shell) return shell;
        type((environment.empty() ? "" : environment + " ") + ONDREL_PROGRAM);
        press("Enter");
        return waitForLastRow("ondrel~$");
    }

    // Ctrl-Z, bg, and `line` typed at the shell's prompt, without Enter.
    ::testing::AssertionResult putInBackgroundAndType(const std::string& line) {
        press("C-z");
        ::testing::AssertionResult shell = waitForLastRow("$");
        if (!shell) return shell;
        type("bg");
        press("Enter");
        shell = waitForLastRow("$");
        if (!shell) return shell;
        type(line);
        return waitForLastRow("$ " + line);
    }

    // At the program's prompt: a run on the typed example that no test lets
    // end (a Ctrl-C or a signal ends it), once its progress shows.
    ::testing::AssertionResult startEndlessRun() {
        for (const char* line : {"/train", "1000000000", "0.5", "привет", "хорошо"}) {
            type(line);
            press("Enter");
        }
        return waitFor("Epoch ");
    }

private:
    std::string socket;
};

// Index of the first row holding `text`, or -1.
int rowWith(const std::vector<std::string>& rows, const std::string& text) {
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// Index of the last row holding `text`, or -1.
int lastRowWith(const std::vector<std::string>& rows, const std::string& text) {
    for (size_t i = rows.size(); i-- > 0;)
        if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// Whether the last rows that are not blank, joined as the terminal wrapped
// them, end with `line` whole: the line as drawn last.
bool endsWith(const std::vector<std::string>& rows, const std::string& line) {
    std::string tail;
    for (const std::string& row : rows) tail += row.empty() ? "\n" : row;
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    return tail.size() >= line.size() && tail.compare(tail.size() - line.size(), line.size(), line) == 0;
}

// A file of `gigabytes` that takes no room on the disk, for a load that
// slow_read.cpp makes last.
std::string sparseFile(const ScratchDir& scratch, long long gigabytes) {
    const std::string path = scratch / "sparse.txt";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    const bool made = fd >= 0 && ftruncate(fd, gigabytes << 30) == 0;
    if (fd >= 0) close(fd);
    return made ? path : "";
}

// A process's state letter from /proc: S sleeping, T stopped.
char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t after = all.rfind(')');
    return after == std::string::npos || after + 2 >= all.size() ? '?' : all[after + 2];
}

const std::string SLOW_READ = std::string("LD_PRELOAD=") + ONDREL_SLOW_READ + " ASAN_OPTIONS=verify_asan_link_order=0";

}  // namespace

class TmuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
    }
};

// A run or a load that ends while the program is in the background (here by
// an interrupt sent to it) writes its last lines on rows of their own: the
// line being typed at the shell stays as it is, and so does what the shell
// holds of it.
TEST_F(TmuxTest, AnEndInTheBackgroundLeavesTheShellsLineAlone) {
    struct Case {
        std::string name, keys, running, end;
        std::string last;  // a line drawn as it ends, below the shell's (or "")
    };
    ScratchDir scratch;
    const std::string file = sparseFile(scratch, 1);
    const Case cases[] = {
        {"a run", "/train\r1000000000\r0.5\rпривет\rхорошо\r", "Epoch ", "Training interrupted", "Epoch "},
        {"a load", "/trainFile\r" + file + "\r", "Loading: ", "Loading interrupted", ""},
    };
    ASSERT_FALSE(file.empty());
    for (const std::string shell : {"bash", "dash"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " under " + shell);
            ScratchDir own;
            Pane pane(own, shell, 120);
            ASSERT_TRUE(pane.startProgram(SLOW_READ));
            const pid_t program = pane.program();
            ASSERT_GT(program, 0);
            for (size_t at = 0, next; at < c.keys.size(); at = next + 1) {
                next = c.keys.find('\r', at);
                pane.type(c.keys.substr(at, next - at));
                pane.press("Enter");
            }
            ASSERT_TRUE(pane.waitFor(c.running));
            ASSERT_TRUE(pane.putInBackgroundAndType("echo typed at shell"));
            kill(program, SIGINT);
            ASSERT_TRUE(pane.waitFor(c.end));
            // At its prompt it waits, stopped, for the terminal: no prompt is
            // drawn until fg.
            ASSERT_TRUE(pane.waitUntil("stopped the program", [program](const std::vector<std::string>&) {
                return stateOf(program) == 'T';
            }));
            const std::vector<std::string> rows = pane.rows();
            EXPECT_LT(lastRowWith(rows, "ondrel~$"), rowWith(rows, c.end)) << "a prompt drawn in the background:\n"
                                                                           << pane.shown();
            const int typed = rowWith(rows, "$ echo typed at shell"), end = rowWith(rows, c.end);
            EXPECT_GE(typed, 0) << pane.shown();
            EXPECT_GT(end, typed) << pane.shown();
            if (!c.last.empty()) {
                bool drawn = false;
                for (int row = typed + 1; row < end; row++) drawn |= rows[static_cast<size_t>(row)].rfind(c.last, 0) == 0;
                EXPECT_TRUE(drawn) << "no \"" << c.last << "\" line between the shell's and the end:\n" << pane.shown();
            }
        }
    }
}

// Ctrl-Z at the prompt and bg: the program, continued in the background,
// neither draws its prompt nor takes the terminal's modes; fg gives both
// back.
TEST_F(TmuxTest, APromptPutInTheBackgroundWaitsForFg) {
    for (const std::string shell : {"bash", "dash"}) {
        SCOPED_TRACE(shell);
        ScratchDir scratch;
        Pane pane(scratch, shell, 80);
        ASSERT_TRUE(pane.startProgram());
        const pid_t program = pane.program();
        ASSERT_GT(program, 0);
        ASSERT_TRUE(pane.putInBackgroundAndType("echo typed at shell"));
        // Once the continue is handled and the program has stopped again, as
        // it reads the terminal from the background, the shell's line is as
        // it was.
        ASSERT_TRUE(pane.waitUntil("stopped the program", [program](const std::vector<std::string>&) {
            return stateOf(program) == 'T';
        }));
        EXPECT_TRUE(pane.waitForLastRow("$ echo typed at shell"));
        const std::vector<std::string> rows = pane.rows();
        EXPECT_LT(lastRowWith(rows, "ondrel~$"), lastRowWith(rows, "$ bg")) << "a prompt drawn in the background:\n"
                                                                           << pane.shown();
        // The shell told of that stop first (else its fg may take the stop
        // it has not yet heard of for one after the fg).
        pane.press("C-u");
        pane.type("jobs");
        pane.press("Enter");
        ASSERT_TRUE(pane.waitUntil("listed the stopped job", [](const std::vector<std::string>& shown) {
            return lastRowWith(shown, "Stopped") > lastRowWith(shown, "$ jobs") && lastRowWith(shown, "$ jobs") >= 0;
        }));
        ASSERT_TRUE(pane.waitForLastRow("$"));
        pane.type("fg");
        pane.press("Enter");
        EXPECT_TRUE(pane.waitForLastRow("ondrel~$"));
        pane.type("/sysPrompt");
        pane.press("Enter");
        EXPECT_TRUE(pane.waitFor("Current System Prompt:"));
    }
}

// What the progress row shows in a narrow window, and in a run of short
// epochs: whole fields, or the first one's whole words and "…", never a
// number cut; the run's time left beside short epochs; and keys typed right
// behind the Ctrl-C that ends a run taken whole as the next command.
TEST_F(TmuxTest, TheProgressRowShowsNoCutNumber) {
    ScratchDir scratch;
    const std::string file = sparseFile(scratch, 1);
    ASSERT_FALSE(file.empty());
    struct Case {
        std::string name;
        int columns;
        std::vector<std::string> lines;  // typed, each with Enter
        std::string row;                 // the progress row, whole, or its start ending in "…"
        std::string end;                 // the row below it once the work is over ("": Ctrl-C ends it)
    };
    const Case cases[] = {
        {"a finished run at 10 columns", 10, {"/train", "100", "0.5", "привет", "хорошо"}, "Epoch\xe2\x80\xa6", "Done!"},
        {"a finished run at 12 columns", 12, {"/train", "100", "0.5", "привет", "хорошо"}, "Epoch\xe2\x80\xa6", "Done!"},
        {"a finished run at 14 columns", 14, {"/train", "100", "0.5", "привет", "хорошо"}, "Epoch 100/100", "Done!"},
        {"a load at 20 columns", 20, {"/trainFile", file}, "Loading: 0% of\xe2\x80\xa6", ""},
        {"short epochs at 80 columns", 80, {"/train", "1000000000", "0.5", "привет", "хорошо"}, "Epoch ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir own;
        Pane pane(own, "bash", c.columns);
        ASSERT_TRUE(pane.startProgram(SLOW_READ));
        for (const std::string& line : c.lines) {
            pane.type(line);
            pane.press("Enter");
        }
        const bool prefix = c.row.back() == ' ';
        if (!c.end.empty()) {
            ASSERT_TRUE(pane.waitFor(c.end));
            const std::vector<std::string> rows = pane.rows();
            const int end = rowWith(rows, c.end);
            ASSERT_GT(end, 0);
            EXPECT_EQ(rows[static_cast<size_t>(end) - 1], c.row) << pane.shown();
            continue;
        }
        if (prefix) {  // a run of short epochs: the time left on its row
            EXPECT_TRUE(pane.waitUntil("showed the run's time left", [](const std::vector<std::string>& rows) {
                const int row = lastRowWith(rows, "Epoch ");
                return row >= 0 && rows[static_cast<size_t>(row)].find(" | Loss: ") != std::string::npos &&
                       rows[static_cast<size_t>(row)].find(" left") != std::string::npos;
            }));
        } else {
            EXPECT_TRUE(pane.waitFor(c.row));
        }
        // Ended by a Ctrl-C with a command right behind it, in one write.
        tmux(own / "tmux", {"send-keys", "-t", "0", "C-c", "/help", "Enter"});
        EXPECT_TRUE(pane.waitUntil("showed /help's menu", [](const std::vector<std::string>& rows) {
            return lastRowWith(rows, "/sysPromp") > lastRowWith(rows, "interrupted");
        }));
    }
}

// Ctrl-C while a load shows its progress: the message takes the progress's
// row, right below the filename.
TEST_F(TmuxTest, CtrlCDuringAShownLoadPutsItsMessageOnTheProgresssRow) {
    ScratchDir scratch;
    const std::string file = sparseFile(scratch, 1);
    ASSERT_FALSE(file.empty());
    Pane pane(scratch, "bash", 200);
    ASSERT_TRUE(pane.startProgram(SLOW_READ));
    pane.type("/trainFile");
    pane.press("Enter");
    ASSERT_TRUE(pane.waitForLastRow("Enter filename:"));
    pane.type(file);
    pane.press("Enter");
    ASSERT_TRUE(pane.waitFor("Loading: "));
    pane.press("C-c");
    ASSERT_TRUE(pane.waitForLastRow("ondrel~$"));
    const std::vector<std::string> rows = pane.rows();
    const int message = rowWith(rows, "Loading interrupted; nothing was trained.");
    ASSERT_GT(message, 0) << pane.shown();
    EXPECT_EQ(rows[static_cast<size_t>(message) - 1], "Enter filename: " + file) << pane.shown();
}

// Resizes in quick succession during training, some faster than tmux tells
// the program of them: once the width holds, one progress row is left below
// the last line before it, and nothing of earlier drawings.
TEST_F(TmuxTest, QuickResizesLeaveOneProgressRow) {
    struct Case {
        std::string name;
        std::vector<int> widths;
        int apartMs;
    };
    std::vector<int> storm;
    for (int round = 0; round < 4; round++)
        for (int columns : {40, 12, 33, 20, 10, 35, 17, 25, 21, 30}) storm.push_back(columns);
    storm.push_back(14);
    const Case cases[] = {{"back to back", {12, 10, 5}, 0}, {"a storm", storm, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        Pane pane(scratch, "bash", 30);
        ASSERT_TRUE(pane.startProgram());
        ASSERT_TRUE(pane.startEndlessRun());
        for (size_t i = 0; i < c.widths.size(); i++) {
            pane.resize(c.widths[i], i + 1 == c.widths.size());
            usleep(static_cast<useconds_t>(c.apartMs) * 1000);
        }
        const int columns = c.widths.back();
        // What follows the line before the run's progress, the rows joined
        // as the terminal wrapped them: one drawing that fits a row.
        const auto oneRow = [columns](const std::vector<std::string>& rows) {
            std::string all;
            for (const std::string& row : rows) all += row;
            const size_t before = all.rfind("Prediction...");
            if (before == std::string::npos) return false;
            const std::string tail = all.substr(before + 13);
            return tail.rfind("Ep", 0) == 0 && tail.find("Ep", 1) == std::string::npos &&
                   static_cast<int>(tail.size()) < columns + 3;  // "…" takes 3 bytes
        };
        EXPECT_TRUE(pane.waitUntil("left one progress row", oneRow));
        pane.press("C-c");
        EXPECT_TRUE(pane.waitUntil("showed the prompt", [](const std::vector<std::string>& rows) {
            return endsWith(rows, "ondrel~$");
        }));
    }
}

// Ctrl-Z during training, the window narrowed while the program is stopped,
// then fg; and again in the same run: the shell's rows since each stop (its
// fg and the job's line) stay, and the progress goes on below them.
TEST_F(TmuxTest, AResizeWhileStoppedErasesNoRowOfTheShells) {
    ScratchDir scratch;
    Pane pane(scratch, "bash", 80);
    ASSERT_TRUE(pane.startProgram());
    ASSERT_TRUE(pane.startEndlessRun());
    // The job's line, as bash prints it at the last fg, then the progress.
    const auto progressAfterFg = [](const std::vector<std::string>& rows, std::string* job) {
        int fg = -1;
        for (size_t i = 0; i < rows.size(); i++)
            if (rows[i] == "$ fg") fg = static_cast<int>(i);
        if (fg < 0) return false;
        std::string between;
        for (size_t i = static_cast<size_t>(fg) + 1; i < rows.size(); i++) {
            if (rows[i].rfind("Epoch", 0) == 0) {
                if (job) *job = between;
                return true;
            }
            between += rows[i];
        }
        return false;
    };
    for (const int columns : {40, 20}) {
        SCOPED_TRACE("stopped and narrowed to " + std::to_string(columns));
        pane.press("C-z");
        ASSERT_TRUE(pane.waitForLastRow("$"));
        pane.resize(columns);
        pane.type("fg");
        pane.press("Enter");
        ASSERT_TRUE(pane.waitUntil("showed the progress below fg", [&](const std::vector<std::string>& rows) {
            return progressAfterFg(rows, nullptr);
        }));
        std::string job;
        ASSERT_TRUE(progressAfterFg(pane.rows(), &job)) << pane.shown();
        EXPECT_NE(job.find(ONDREL_PROGRAM), std::string::npos) << "the job's line is not whole:\n" << pane.shown();
    }
    pane.press("C-c");
    EXPECT_TRUE(pane.waitFor("interrupted"));
}

// Ctrl-C with the cursor moved back into a long line, onto its middle row:
// the dropped line stays whole above the fresh prompt, and so does it above
// a dialogue's message.
TEST_F(TmuxTest, CtrlCInsideALongLineKeepsTheLineWhole) {
#ifndef ONDREL_HAVE_LIBEDIT
    GTEST_SKIP() << "moves the cursor within the line: the build without libedit has no editor";
#endif
    struct Case {
        std::string name, before, after;  // keys before the line, the row right after it
    };
    const Case cases[] = {
        {"at the prompt", "", "ondrel~$"},
        {"in a dialogue", "/sysPrompt", "Interrupted: the command was dropped; the model is unchanged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        Pane pane(scratch, "bash", 80);
        ASSERT_TRUE(pane.startProgram());
        if (!c.before.empty()) {
            pane.type(c.before);
            pane.press("Enter");
            ASSERT_TRUE(pane.waitForLastRow("Enter new System Prompt:"));
        }
        pane.type(std::string(200, 'x'));
        ASSERT_TRUE(pane.waitFor(std::string(40, 'x')));
        for (int i = 0; i < 100; i++) pane.press("Left");
        pane.press("C-c");
        ASSERT_TRUE(pane.waitForLastRow("ondrel~$"));
        const std::vector<std::string> rows = pane.rows();
        int after = static_cast<int>(rows.size()) - 1;
        while (after > 0 && rows[static_cast<size_t>(after)] != c.after) after--;
        // The line's rows, whole, right above what follows it.
        std::string line;
        for (int row = after - 1; row >= 0 && rows[static_cast<size_t>(row)].find('x') != std::string::npos; row--)
            line = rows[static_cast<size_t>(row)] + line;
        EXPECT_NE(line.find(std::string(200, 'x')), std::string::npos) << pane.shown();
    }
}

// A resize while a long line is typed: the terminal re-flows it, the editor
// draws the line again for the new width, and the rows above it (here the
// menu /help drew) stay as they were; typing goes on in the line.
TEST_F(TmuxTest, AResizeWhileTypingErasesNothingAboveTheLine) {
    std::string cyrillic;
    for (int i = 0; i < 60; i++) cyrillic += "ж";
    struct Case {
        std::string name;
        int from;
        std::vector<int> to;
        std::string text;
        int left = 0;    // the cursor moved back this far first
        int stale = -1;  // the rows of the re-flowed line left above the one drawn again (-1: not looked at)
    };
    const Case cases[] = {
        {"narrowed", 80, {60}, std::string(200, 'x')},
        {"widened", 30, {80}, std::string(57, 'x')},
        {"narrowed then widened, Cyrillic", 80, {5, 40}, cyrillic},
        // The cursor on row 2 of 4 at 60 columns: the line is drawn again
        // from there, over the re-flowed rows below it.
        {"narrowed, the cursor inside the line", 80, {60}, std::string(200, 'x'), 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef ONDREL_HAVE_LIBEDIT
        if (c.left > 0) continue;  // the build without libedit has no editor to move the cursor in
#endif
        ScratchDir scratch;
        Pane pane(scratch, "bash", c.from);
        ASSERT_TRUE(pane.startProgram());
        pane.type("/help");
        pane.press("Enter");
        ASSERT_TRUE(pane.waitForLastRow("ondrel~$"));
        const auto drawnWhole = [&c](const std::vector<std::string>& rows) { return endsWith(rows, "ondrel~$ " + c.text); };
        pane.type(c.text);
        ASSERT_TRUE(pane.waitUntil("showed the line", drawnWhole));
        for (int i = 0; i < c.left; i++) pane.press("Left");
        for (int columns : c.to) {
            pane.resize(columns);
            ASSERT_TRUE(pane.waitUntil("drew the line again at " + std::to_string(columns) + " columns", drawnWhole));
        }
        // /help's menu, its last row and the blank one after it, then the line.
        const std::vector<std::string> rows = pane.rows();
        int exit = static_cast<int>(rows.size()) - 1;
        while (exit >= 0 && rows[static_cast<size_t>(exit)] != "/exit") exit--;
        ASSERT_GE(exit, 0) << pane.shown();
        ASSERT_GE(rowWith(rows, "ondrel~$ /help"), 0) << pane.shown();
        EXPECT_GT(exit, rowWith(rows, "ondrel~$ /help")) << "/help's menu lost its last row:\n" << pane.shown();
        EXPECT_EQ(rows[static_cast<size_t>(exit) + 1], "") << pane.shown();
        EXPECT_EQ(rows[static_cast<size_t>(exit) + 2].rfind("ondrel~$ ", 0), 0u) << pane.shown();
        if (c.stale >= 0) {
            EXPECT_EQ(lastRowWith(rows, "ondrel~$ ") - (exit + 2), c.stale) << pane.shown();
        }
        pane.press("Home");
        pane.type("/sysPrompt ");
        pane.press("Enter");
        EXPECT_TRUE(pane.waitFor("AI: ")) << pane.shown();  // a chat line, the text typed whole in it
    }
}

// Ctrl-Z while a line is typed, and fg, with the window resized meanwhile or
// not: the shell's rows stay, the line is drawn again below them for the
// window as it is, and editing goes on in the right places.
TEST_F(TmuxTest, AStopWhileTypingKeepsTheShellsRowsAndTheWindowsWidth) {
#ifndef ONDREL_HAVE_LIBEDIT
    GTEST_SKIP() << "moves the cursor within the line: the build without libedit has no editor";
#endif
    struct Case {
        std::string name;
        size_t typed;
        int resizeTo;  // 0: none
    };
    const Case cases[] = {
        {"a line of two rows", 100, 0},
        {"a resize while stopped", 50, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        Pane pane(scratch, "bash", 80);
        ASSERT_TRUE(pane.startProgram());
        const std::string text(c.typed, 'a');
        pane.type(text);
        ASSERT_TRUE(pane.waitFor("aaaaaaaaaa"));
        pane.press("C-z");
        ASSERT_TRUE(pane.waitForLastRow("$"));
        if (c.resizeTo > 0) pane.resize(c.resizeTo);
        pane.type("fg");
        pane.press("Enter");
        pane.type("XYZ");
        pane.press("C-a");
        pane.type("Q");
        pane.press("C-e");
        pane.type("0123456789012345678901234567890");
        const std::string whole = "ondrel~$ Q" + text + "XYZ0123456789012345678901234567890";
        ASSERT_TRUE(pane.waitUntil("drew the edited line",
                                   [&whole](const std::vector<std::string>& rows) { return endsWith(rows, whole); }));
        const std::vector<std::string> rows = pane.rows();
        int fg = static_cast<int>(rows.size()) - 1;
        while (fg >= 0 && rows[static_cast<size_t>(fg)] != "$ fg") fg--;
        EXPECT_GE(fg, 0) << "the shell's fg is gone:\n" << pane.shown();
        pane.press("Enter");
        EXPECT_TRUE(pane.waitFor("AI: ")) << pane.shown();
    }
}
