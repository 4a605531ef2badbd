// Standard input and output: what the shell is told about them, and the
// terminal's own services when both are one.
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <string>

// Ctrl-C: the handler only sets the flag; the shell and its training loop
// look at it.
static volatile std::sig_atomic_t interrupted = 0;

static void onInterrupt(int) { interrupted = 1; }

// The terminal opened a second time, not blocking, for reading keys; -1 where
// it cannot be opened (another user's terminal, say).
static int keys = -1;

// read(2) on the terminal that a Ctrl-C ends whenever it is pressed: SIGINT is
// held back except while waiting for input, so it cannot slip in between the
// last look at the flag and the wait, nor find the read blocked on input the
// terminal threw away for it. -1 with EINTR after a Ctrl-C.
static ssize_t readInput(void* buf, size_t size) {
    if (keys < 0) {  // standard input itself, which blocks: a Ctrl-C just before the read waits for a key
        if (interrupted) {
            errno = EINTR;
            return -1;
        }
        return read(STDIN_FILENO, buf, size);
    }
    sigset_t held, waiting;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigprocmask(SIG_BLOCK, &held, &waiting);
    sigset_t before = waiting;
    sigdelset(&waiting, SIGINT);
    ssize_t got = -1;
    int error = EINTR;
    while (!interrupted) {
        got = read(keys, buf, size);
        error = errno;
        if (got >= 0 || (errno != EAGAIN && errno != EINTR)) break;
        struct pollfd input = {keys, POLLIN, 0};
        if (ppoll(&input, 1, nullptr, &waiting) < 0 && errno != EINTR) {
            error = errno;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return got;
}

static int readByte(char& byte) {
    ssize_t got = readInput(&byte, 1);
    return got < 0 ? -1 : static_cast<int>(got);
}

Terminal::Terminal(std::istream& in, std::ostream& out) : console(in, out) {
    console.outIsTerminal = isatty(STDOUT_FILENO) == 1;
    console.interactive = console.outIsTerminal && isatty(STDIN_FILENO) == 1;
    if (!console.interactive) return;  // Ctrl-C keeps its default, the bytes stay as they are

    struct sigaction action = {};
    action.sa_handler = onInterrupt;  // no SA_RESTART: a read waiting at a prompt returns
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    console.interrupted = &interrupted;
    if (const char* name = ttyname(STDIN_FILENO)) keys = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

    // Only the character type comes from the environment (the editor needs it
    // for Cyrillic); numbers are still read and written the C way.
    std::setlocale(LC_CTYPE, "");
    editor = LineEditor::open(readByte);
    if (editor) {
        LineEditor* e = editor.get();
        console.editLine = [e](const char* prompt, std::string& line) {
            if (e->read(prompt, line)) return Read::Line;
            if (!interrupted) return Read::End;
            e->reset();  // Ctrl-C: the line being typed is dropped
            return Read::Interrupt;
        };
        return;
    }
    // No editor: plain lines read from the terminal itself, so that Ctrl-C
    // ends the wait (the stream library would retry the read) and Ctrl-D
    // leaves the terminal readable.
    std::ostream* output = &out;
    std::shared_ptr<std::string> pending = std::make_shared<std::string>();
    console.editLine = [output, pending](const char* prompt, std::string& line) {
        *output << prompt << std::flush;
        for (;;) {
            size_t end = pending->find('\n');
            if (end != std::string::npos) {
                line.assign(*pending, 0, end);
                pending->erase(0, end + 1);
                return Read::Line;
            }
            char buf[4096];
            ssize_t got = readInput(buf, sizeof buf);
            if (got > 0) {
                pending->append(buf, static_cast<size_t>(got));
            } else if (got < 0 && interrupted) {
                pending->clear();  // Ctrl-C: the line being typed is dropped
                return Read::Interrupt;
            } else if (got == 0 && !pending->empty()) {  // Ctrl-D after some text ends that line
                line.swap(*pending);
                pending->clear();
                return Read::Line;
            } else {
                return Read::End;
            }
        }
    };
}
