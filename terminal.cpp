// Standard input and output: what the shell is told about them, and the
// terminal's own services when both are one.
#include "terminal.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <string>

// Ctrl-C: the handler only sets the flag; the shell and its training loop
// look at it.
static volatile std::sig_atomic_t interrupted = 0;

static void onInterrupt(int) { interrupted = 1; }

Terminal::Terminal(std::istream& in, std::ostream& out) : console(in, out) {
    console.outIsTerminal = isatty(STDOUT_FILENO) == 1;
    console.interactive = console.outIsTerminal && isatty(STDIN_FILENO) == 1;
    if (!console.interactive) return;  // Ctrl-C keeps its default, the bytes stay as they are

    struct sigaction action = {};
    action.sa_handler = onInterrupt;  // no SA_RESTART: a read waiting at a prompt returns
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    console.interrupted = &interrupted;

    // Only the character type comes from the environment (the editor needs it
    // for Cyrillic); numbers are still read and written the C way.
    std::setlocale(LC_CTYPE, "");
    editor = LineEditor::open();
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
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got > 0) {
                pending->append(buf, static_cast<size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                if (!interrupted) continue;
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
