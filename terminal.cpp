// Looks at what standard input and output are. With a pipe or a file on
// either side nothing changes how the shell reads and writes.
#include "terminal.h"

#include <unistd.h>

Terminal::Terminal(std::istream& in, std::ostream& out) : console(in, out) {
    console.outIsTerminal = isatty(STDOUT_FILENO) == 1;
    console.interactive = console.outIsTerminal && isatty(STDIN_FILENO) == 1;
}

Terminal::~Terminal() {}
