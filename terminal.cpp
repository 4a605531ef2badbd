// Standard input and output: what the shell is told about them, and the
// terminal's own services when both are one.
#include "terminal.h"

#include <unistd.h>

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
    // No editor: plain lines, but after Ctrl-C or Ctrl-D the terminal can
    // still be read.
    std::istream* input = &in;
    std::ostream* output = &out;
    console.editLine = [input, output](const char* prompt, std::string& line) {
        *output << prompt << std::flush;
        if (std::getline(*input, line)) return Read::Line;
        input->clear();
        return interrupted ? Read::Interrupt : Read::End;
    };
}
