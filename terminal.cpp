// Standard input and output: what the shell is told about them, and the
// terminal's own services when both are one.
#include "terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <csignal>
#include <string>
#include <vector>

// Ctrl-C: the handler only sets the flag; the shell and its training loop
// look at it.
static volatile std::sig_atomic_t interrupted = 0;

static void onInterrupt(int) { interrupted = 1; }

// The window's width changed: the editor draws its line again for it, and
// the screen counts the changes (a width read now and then can miss one that
// a moment later was undone).
static volatile std::sig_atomic_t resized = 0;
static volatile std::sig_atomic_t windowChanges = 0;
static bool editorResizes = false;

static void onResize(int) {
    windowChanges = windowChanges + 1;
    if (editorResizes) resized = 1;
}

// The terminal's modes as the program found them, given back while it is
// stopped and when a signal ends it; and whether it has been continued (in the
// foreground) since the editor last drew its line.
static struct termios ownModes;
static bool haveOwnModes = false;
static volatile std::sig_atomic_t continued = 0;

// Modes to put back once the program is in the foreground again: a program
// continued in the background (`bg`) may not set them (the kernel would stop
// it with SIGTTOU), and must not, or the shell's modes would be lost.
static struct termios deferredModes;
static volatile std::sig_atomic_t modesDeferred = 0;
// Continued in the background while a line was being read: its prompt is
// drawn again once the program is in the foreground.
static volatile std::sig_atomic_t redrawInForeground = 0;

static bool inForeground(int terminal = STDIN_FILENO) { return tcgetpgrp(terminal) == getpgrp(); }

// SIGCONT is held back while the program works; the screen takes one that
// came (see Screen::continued), so that it sees every stop, and its handler
// runs once the program waits for a key again, as if it came then.
static volatile std::sig_atomic_t continueTaken = 0;

static bool takeContinue() {
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    const struct timespec none = {0, 0};
    if (sigtimedwait(&cont, nullptr, &none) != SIGCONT) return false;
    continueTaken = 1;
    return true;
}

// The modes in force when the program last began to wait for a key (the
// editor's, while a line is edited), and whether the last stop was Ctrl-Z's,
// which onStop handles itself: a stop from outside (kill -STOP; or SIGTTIN
// and SIGTTOU, which stop a program in the background that reads or sets the
// terminal) runs none of the program's code, and the shell may have put its
// own modes in the meantime.
static struct termios waitingModes;
static volatile std::sig_atomic_t haveWaitingModes = 0;
static volatile std::sig_atomic_t stoppedByCtrlZ = 0;

static bool sameModes(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// In the background, waits (stopped) until the program has the terminal
// again: setting the terminal's modes from the background stops a program
// until fg. So a prompt is drawn once the program is in the foreground, not
// over the shell's line.
static void waitForTheTerminal() {
    struct termios modes;
    if (!inForeground() && tcgetattr(STDIN_FILENO, &modes) == 0) tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
}

// Ctrl-Z: gives the terminal its own modes back and stops. Continued in the
// foreground, it puts back the modes it had (the editor's, while a line is
// being edited) and asks for the line to be drawn again; continued in the
// background, it leaves the terminal alone, and onContinue puts them back
// at `fg`. Modes that were the terminal's own need nothing put back.
static void onStop(int) {
    const int savedErrno = errno;
    stoppedByCtrlZ = 1;
    struct termios modes;
    const bool haveModes = tcgetattr(STDIN_FILENO, &modes) == 0;
    if (haveOwnModes) tcsetattr(STDIN_FILENO, TCSADRAIN, &ownModes);
    struct sigaction stop = {}, ours;
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &ours);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    raise(SIGTSTP);                             // held while this handler runs...
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // ...so the program stops here
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    // With no shell to stop it for (an orphaned process group, as a
    // program started in place of the shell is), the stop is dropped and no
    // continue follows: a later one is then not Ctrl-Z's.
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) != 1) stoppedByCtrlZ = 0;
    if (inForeground()) {
        if (haveModes) tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
        continued = 1;
    } else {
        redrawInForeground = 1;
        if (haveModes && !(haveOwnModes && sameModes(modes, ownModes))) {
            deferredModes = modes;
            modesDeferred = 1;
        }
    }
    errno = savedErrno;
}

// SIGCONT, held except while waiting for a key: back in the foreground after
// a `bg`, the editor's modes go back and the line is drawn again. So they do
// after a stop from outside, in the foreground at once or at the `fg`.
static void onContinue(int) {
    const int savedErrno = errno;
    if (!stoppedByCtrlZ && haveWaitingModes && !redrawInForeground) {
        redrawInForeground = 1;
        deferredModes = waitingModes;
        modesDeferred = 1;
    }
    stoppedByCtrlZ = 0;
    if (redrawInForeground && inForeground()) {
        if (modesDeferred) tcsetattr(STDIN_FILENO, TCSADRAIN, &deferredModes);
        modesDeferred = 0;
        redrawInForeground = 0;
        continued = 1;
    }
    errno = savedErrno;
}

// SIGTERM, SIGHUP and SIGQUIT: the terminal gets its own modes back, then the
// program dies of the same signal, so its exit status still names it.
static void onFatal(int signal) {
    if (haveOwnModes && inForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &ownModes);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

// The terminal opened a second time, not blocking, for reading keys; -1 where
// it cannot be opened (another user's terminal, say).
static int keys = -1;

// A Ctrl-C that has come but is still held back.
static bool interruptPending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

// read(2) on the terminal that a Ctrl-C ends whenever it is pressed, and a
// continue after Ctrl-Z too: SIGINT, SIGTSTP and SIGCONT are held back except
// while waiting for input, so none can slip in between the last look at the
// flags and the wait, nor find the read blocked on input the terminal threw
// away for it. -1 with EINTR after either.
static ssize_t readInput(void* buf, size_t size) {
    if (keys < 0) {  // standard input itself, which blocks: a Ctrl-C just before the read waits for a key
        if (interrupted || continued) {
            errno = EINTR;
            return -1;
        }
        return read(STDIN_FILENO, buf, size);
    }
    sigset_t held, waiting;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTSTP);
    sigaddset(&held, SIGCONT);
    sigprocmask(SIG_BLOCK, &held, &waiting);
    sigset_t before = waiting;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTSTP);
    sigdelset(&waiting, SIGCONT);
    ssize_t got = -1;
    int error = EINTR;
    haveWaitingModes = tcgetattr(STDIN_FILENO, &waitingModes) == 0;
    if (continueTaken) {
        continueTaken = 0;
        onContinue(SIGCONT);
    }
    while (!interrupted && !continued && !resized) {
        // A wait can end with keys ready and a Ctrl-C that came before
        // them still held back (pasted, or typed together): the Ctrl-C is
        // taken first, and the keys after it are left for the next line.
        // (The terminal has thrown away what was typed before it.)
        if (interruptPending()) break;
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
    if (got < 0 && (interrupted || continued || resized)) error = EINTR;  // whatever the last read or wait said
    errno = error;
    return got;
}

static int readByte(char& byte) {
    ssize_t got = readInput(&byte, 1);
    if (got < 0 && continued && !interrupted) {
        continued = 0;
        resized = 0;  // drawn afresh for the window as it is now, whatever it was at the stop
        return LineEditor::REDRAW;
    }
    if (got < 0 && resized && !interrupted) {
        resized = 0;
        return LineEditor::RESIZED;
    }
    return got < 0 ? -1 : static_cast<int>(got);
}

// A Ctrl-D typed while the program was busy (training, say) waits in the
// terminal as an end of input with no line before it: the plain reader passes
// over it, as the editor does, so that only a Ctrl-D at the prompt ends the
// program. It shows as input ready to read with no bytes in it.
static void dropEndTypedAhead() {
    const int fd = keys >= 0 ? keys : STDIN_FILENO;
    for (int typed = 0; typed < 64; typed++) {  // a hung-up terminal reads as endless ends: not that
        struct pollfd input = {fd, POLLIN, 0};
        int bytes = 0;
        if (poll(&input, 1, 0) != 1 || input.revents != POLLIN || ioctl(fd, FIONREAD, &bytes) != 0 || bytes != 0)
            return;
        char byte;
        if (read(fd, &byte, 1) != 0) return;
    }
}

// The editor decodes keys in the encoding of the character type: UTF-8, the
// encoding of every word the model knows, whatever locale the environment
// names or lacks. False where not even C.UTF-8 can be had.
static bool utf8CharacterType() {
    auto isUtf8 = [] { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; };
    if (std::setlocale(LC_CTYPE, "") && isUtf8()) return true;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") && isUtf8()) return true;
    std::setlocale(LC_CTYPE, "C");
    return false;
}

// ---- standard output ----

OutputBuffer::OutputBuffer() { setp(bytes, bytes + sizeof bytes); }

// Writes out what is buffered; false once a write has failed.
bool OutputBuffer::drain() {
    const char* from = pbase();
    while (error == 0 && from < pptr()) {
        ssize_t put = write(STDOUT_FILENO, from, static_cast<size_t>(pptr() - from));
        if (put >= 0) {
            from += put;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor: wait for room
            struct pollfd room = {STDOUT_FILENO, POLLOUT, 0};
            poll(&room, 1, -1);
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    setp(bytes, bytes + sizeof bytes);  // after an error the bytes go nowhere
    return error == 0;
}

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
}

int OutputBuffer::sync() { return drain() ? 0 : -1; }

bool OutputBuffer::alive() {
    struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP))) error = EPIPE;
    return error == 0;
}

// ---- standard input ----

// read(2) on standard input, waiting where it is non-blocking and has nothing
// yet, and going on after a signal.
static long readStandardInput(char* buffer, size_t size) {
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd input = {STDIN_FILENO, POLLIN, 0};
            poll(&input, 1, -1);
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

int Terminal::finish(int inputError) {
    out.flush();
    if (outputBuffer.error != 0) {
        std::fprintf(stderr, "ondrel: cannot write standard output: %s\n", std::strerror(outputBuffer.error));
        return 1;
    }
    if (inputError != 0) {
        std::fprintf(stderr, "ondrel: cannot read standard input: %s\n", std::strerror(inputError));
        return 1;
    }
    return 0;
}

// Handles `signal` by `action`, unless it was ignored when the program
// started: as a POSIX shell does, a signal that the parent ignored (nohup,
// `trap '' HUP`) stays ignored.
static void catchUnlessIgnored(int signal, const struct sigaction& action) {
    struct sigaction found;
    if (sigaction(signal, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) return;
    sigaction(signal, &action, nullptr);
}

// Whether the terminal that TERM names takes ANSI escapes: not where TERM
// is unset, empty or "dumb", nor where no terminfo entry knows the name.
static bool terminalTakesEscapes() {
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
    if (std::strchr(term, '/') != nullptr) return false;  // a name, not a path
    std::vector<std::string> dirs;
    if (const char* own = std::getenv("TERMINFO")) dirs.push_back(own);
    if (const char* home = std::getenv("HOME")) dirs.push_back(std::string(home) + "/.terminfo");
    if (const char* list = std::getenv("TERMINFO_DIRS"))
        for (const char *from = list, *colon; *from != '\0'; from = *colon ? colon + 1 : colon) {
            colon = std::strchr(from, ':');
            if (colon == nullptr) colon = from + std::strlen(from);
            if (colon > from) dirs.emplace_back(from, static_cast<size_t>(colon - from));
        }
    for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) dirs.push_back(dir);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[0]));
    for (const std::string& dir : dirs)
        for (const std::string& sub : {std::string(1, term[0]), std::string(hex)})
            if (access((dir + "/" + sub + "/" + term).c_str(), R_OK) == 0) return true;
    return false;
}

// ---- the terminal ----

// The width of the window that standard output shows in, asked afresh every
// time (a resized window is followed); 80 where the terminal does not say.
static int windowColumns() {
    struct winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

Terminal::Terminal() : out(&outputBuffer), console(std::cin, out) {
    console.readInput = readStandardInput;
    OutputBuffer* buffer = &outputBuffer;
    console.outputAlive = [buffer] { return buffer->alive(); };
    const bool outIsTerminal = isatty(STDOUT_FILENO) == 1;
    if (outIsTerminal) {
        console.screen = {windowColumns, terminalTakesEscapes(), [] { return inForeground(STDOUT_FILENO); }, {},
                          takeContinue, [] { return static_cast<unsigned>(windowChanges); }};
        struct sigaction resize = {};
        resize.sa_handler = onResize;
        resize.sa_flags = SA_RESTART;  // a read or write is restarted
        sigemptyset(&resize.sa_mask);
        sigaction(SIGWINCH, &resize, nullptr);
    }
    console.interactive = outIsTerminal && isatty(STDIN_FILENO) == 1;
    if (!console.interactive) return;  // Ctrl-C keeps its default, the bytes stay as they are

    struct sigaction action = {};
    action.sa_handler = onInterrupt;  // no SA_RESTART: a read waiting at a prompt returns
    sigemptyset(&action.sa_mask);
    catchUnlessIgnored(SIGINT, action);
    console.interrupted = &interrupted;
    haveOwnModes = tcgetattr(STDIN_FILENO, &ownModes) == 0;
    struct sigaction stop = {};
    stop.sa_handler = onStop;
    stop.sa_flags = SA_RESTART;  // the waits for keys are never restarted, writes to the screen are
    sigemptyset(&stop.sa_mask);
    sigaddset(&stop.sa_mask, SIGCONT);
    catchUnlessIgnored(SIGTSTP, stop);
    struct sigaction resume = stop;
    resume.sa_handler = onContinue;
    sigaction(SIGCONT, &resume, nullptr);
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    sigprocmask(SIG_BLOCK, &cont, nullptr);  // handled only while waiting for a key
    struct sigaction fatal = {};
    fatal.sa_handler = onFatal;
    sigemptyset(&fatal.sa_mask);
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) catchUnlessIgnored(signal, fatal);
    if (const char* name = ttyname(STDIN_FILENO)) keys = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

    // Only the character type is set (the editor needs it for Cyrillic);
    // numbers are still read and written the C way. Without UTF-8 the keys
    // are read as plain bytes, unedited.
    if (utf8CharacterType()) editor = LineEditor::open(readByte);
    if (editor) {
        // A resize while a line is edited: the editor draws it for the new
        // width (a wait for a key ends).
        editorResizes = true;
        LineEditor* e = editor.get();
        console.editLine = [e](const char* prompt, std::string& line) {
            // A stop while busy: the prompt is drawn afresh anyway, once the
            // program has the terminal (where it still has not, fg must draw
            // it again).
            waitForTheTerminal();
            continued = resized = 0;
            redrawInForeground = !inForeground();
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
        waitForTheTerminal();
        continued = 0;
        redrawInForeground = !inForeground();
        if (pending->empty()) dropEndTypedAhead();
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
            if (got < 0 && continued && !interrupted) {  // back from Ctrl-Z: the prompt again
                continued = 0;
                *output << prompt << std::flush;
                continue;
            }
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
