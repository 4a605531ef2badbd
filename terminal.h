// The console behind standard input and output. With a pipe or a file on
// either side the shell reads and writes plain bytes; when both ends are a
// terminal, lines are edited (where the build has libedit) with an in-memory
// history, and Ctrl-C interrupts instead of ending the program.
#pragma once

#include <iostream>
#include <memory>

#include "line_editor.h"
#include "shell.h"

class Terminal {
public:
    Terminal(std::istream& in, std::ostream& out);
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    Console console;

private:
    std::unique_ptr<LineEditor> editor;
};
