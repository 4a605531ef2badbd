// The console behind standard input and output: what the shell is told about
// the terminal, and the terminal's own services when both ends are one.
#pragma once

#include <iostream>

#include "shell.h"

class Terminal {
public:
    Terminal(std::istream& in, std::ostream& out);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    Console console;
};
