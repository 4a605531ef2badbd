// The console behind standard input and output. With a pipe or a file on
// either side the shell reads and writes plain bytes; when both ends are a
// terminal, lines are edited (where the build has libedit) with an in-memory
// history, and Ctrl-C interrupts instead of ending the program.
#pragma once

#include <iostream>
#include <memory>

#include "line_editor.h"
#include "shell.h"

// Standard output through write(2), keeping the first error for the message
// the program ends with.
class OutputBuffer : public std::streambuf {
public:
    OutputBuffer();
    int error = 0;  // errno of the first failed write, or EPIPE once the reader is known gone

    // Whether a reader can still get what is written: false once a pipe's
    // reader has gone (or the terminal hung up), which a write would only
    // find out later.
    bool alive();

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool drain();
    char bytes[1 << 16];
};

class Terminal {
public:
    Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    OutputBuffer outputBuffer;
    std::ostream out;
    Console console;

    // Flushes the output and gives the program's exit status: 0, or 1 (with
    // one line on standard error naming the error) when the output could not
    // be written or the input could not be read (`inputError`, the prompt
    // loop's errno).
    int finish(int inputError);

private:
    std::unique_ptr<LineEditor> editor;
};
