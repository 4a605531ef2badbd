// Line editing with an in-memory history, through BSD libedit where the build
// has it. Kept apart from the model's headers: libedit's names clash with
// them.
#pragma once

#include <memory>
#include <string>

class LineEditor {
public:
    // Reads one byte of standard input: 1, 0 at the end of input, -1 on an
    // error or an interrupt, REDRAW when the line must be drawn again (the
    // program was continued after a stop; the window may have been resized
    // meanwhile), or RESIZED when the window's width has changed.
    using ReadByte = int (*)(char& byte);
    static const int REDRAW = 2;
    static const int RESIZED = 3;

    // An editor on standard input and output that takes its keys from
    // `readByte`, or null where the build has no libedit or it cannot start.
    static std::unique_ptr<LineEditor> open(ReadByte readByte);
    ~LineEditor();

    // Shows `prompt` and lets the user edit one line; false at the end of
    // input (Ctrl-D on an empty line) or when `readByte` failed.
    bool read(const char* prompt, std::string& line);

    // Drops the line being typed, as after Ctrl-C.
    void reset();

private:
    struct State;
    explicit LineEditor(State* state);
    State* state;
};
