// What a terminal shows of long work, drawn for a person looking at it: the
// progress line redrawn whole and cut to the window, how far a long epoch or
// a file's loading has got, and a curve of the losses after training. Used
// only where standard output is a terminal; piped output never holds a byte
// of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// The window's width in columns, asked at every redraw (so a resized window
// is followed).
using Columns = std::function<int()>;

// Whether the program is in its terminal's foreground, asked before each
// drawing of progress: in the background it draws none over the shell's line.
using Shown = std::function<bool()>;

// The time the progress is drawn and paced by.
using Now = std::function<std::chrono::steady_clock::time_point()>;

// Whether the program has been stopped and continued (Ctrl-Z, bg, fg, kill
// -STOP) since this was last asked: the shell may have written rows since the
// last drawing, so none may be moved up over.
using Continued = std::function<bool()>;

// How many times the window has been resized so far.
using Resizes = std::function<unsigned()>;

// The terminal that standard output shows: its window's width, whether it
// takes ANSI escapes (see Row), and whether the program is in its foreground
// (null: always); and the clock (null: the steady clock; the tests give one
// of their own). Unset (no width), output is no terminal.
struct Screen {
    Columns columns;
    bool escapes = true;
    Shown shown;
    Now now;
    Continued continued;  // null: never
    Resizes resizes;      // null: only a width read that differs tells
    explicit operator bool() const { return static_cast<bool>(columns); }
};

// One row drawn again and again in place. Each drawing starts with a
// carriage return and erases what the last one left beyond it: with ANSI's
// erase to the end of the line where the terminal takes escapes, else (TERM
// dumb, unset or unknown) with spaces over it. A drawing of progress is left
// out while `shown` says no; a run's last line (`always`) is drawn anyway.
class Row {
public:
    Row(std::ostream& output, const Screen& screen);
    // `fitted`: text already cut to the window of `columns` columns. Where
    // the window has narrowed since the last drawing, the terminal has
    // re-flowed that one over several rows: they are all cleared first,
    // unless the program was stopped and continued since it began (then
    // the rows above may be the shell's, and the line is drawn on the
    // cursor's row). While the window's width keeps changing, the terminal
    // may be re-flowing for a width the program has not been told yet: only
    // a drawing that is `always` is made before the width has held a moment.
    // Drawn in the background (`always` only), the line goes on a row of its
    // own below the cursor, which stands on the shell's row then: nothing is
    // moved over or erased.
    void draw(const std::string& fitted, int columns, bool always = false);
    // Erased, the cursor at the row's start: true. In the background nothing
    // is erased: the cursor goes to the start of a row of its own, and false.
    bool clear(int columns);
    bool inForeground() const { return !shown || shown(); }

private:
    void clearReflowed(int columns);

    bool widthHeld(int columns);

    std::ostream& out;
    bool escapes;
    Shown shown;
    Continued continued;
    Resizes resizes;
    Now now;
    int width = 0;        // columns the last drawing took
    int drawnInto = 0;    // the window's width then
    int seenColumns = 0;  // the width and resizes last seen, since when, and whether they changed since that drawing
    unsigned seenResizes = 0;
    std::chrono::steady_clock::time_point seenSince;
    bool resizing = false;
};

// The losses of a run of any length, in a fixed number of buckets: when they
// are full, neighbours merge and each bucket covers twice as many epochs.
class LossCurve {
public:
    void add(double loss);
    long long epochs() const { return count; }

    // One line of at most `columns` columns (no newline): the first loss, at
    // least 8 block characters, the last loss and the lowest, as far as they
    // fit; empty for fewer than two epochs.
    std::string draw(int columns) const;

private:
    static constexpr int BUCKETS = 256;
    double sum[BUCKETS];    // the losses of bucket b, added up
    long long in[BUCKETS];  // and how many they are
    int used = 0;
    long long span = 1;  // epochs a full bucket covers
    long long count = 0;
    double first = 0, last = 0, lowest = 0;
    bool anyFinite = false;
};

// The progress of one training run on the screen.
class TrainingScreen {
public:
    TrainingScreen(std::ostream& out, const Screen& screen, int epochs, std::size_t stepsPerEpoch);

    // Whether a redraw is due (some 20 a second).
    bool due();

    // The epoch line, exactly the text the piped output has for it, and the
    // curve's share of it.
    void epochDone(long long epoch, double loss, bool draw);

    // Within epoch `epoch`, after `step` of its steps: the share done, the
    // time left for the whole run and the pace.
    void within(long long epoch, std::size_t step, bool always = false);

    // After the run (finished, or interrupted after `epoch` epochs and `step`
    // steps of the next): where it stopped, and the curve on a line of its
    // own after the closing message, written by the caller in between.
    void stopped(long long epoch, std::size_t step);
    void curve();

private:
    void drawLine(const std::string& text, bool always = false);
    double trainedFor(std::chrono::steady_clock::time_point at);  // seconds, time stopped left out
    void drawEpoch(long long epoch, double loss, bool always);

    std::ostream& out;
    Row row;
    Columns columns;
    int epochs;
    std::size_t steps;
    Now now;
    std::chrono::steady_clock::time_point start, lastDrawn, lastSeen;
    std::chrono::steady_clock::duration held{};  // time stopped or held, left out of the pace
    bool drewWithin = false;  // this epoch's line shows its progress
    long long lastEpoch = 0;  // the last finished epoch, its loss, and whether its line was drawn
    double lastLoss = 0.0;
    bool lastEpochDrawn = false;
    LossCurve losses;
};

// The progress of loading a file of `size` bytes (0: not known) on the
// screen, shown once loading has taken half a second.
class LoadingScreen {
public:
    LoadingScreen(std::ostream& out, const Screen& screen, std::uint64_t size);
    // However the load ends (a message, running out of memory), the row is
    // cleared for what follows.
    ~LoadingScreen() { done(); }
    LoadingScreen(const LoadingScreen&) = delete;
    LoadingScreen& operator=(const LoadingScreen&) = delete;
    void loaded(std::uint64_t bytes);  // so far; draws when due
    // Clears the row, if anything was drawn on it; whether it did (the
    // cursor then stands at the start of that row).
    bool done();

private:
    Row row;
    Columns columns;
    std::uint64_t size;
    Now now;
    std::chrono::steady_clock::time_point start, lastDrawn;
    bool drawn = false;
    bool ended = false;  // done() has been
};

// The columns `text` (ASCII or UTF-8, one column a character) takes.
int columnsOf(std::string_view text);

// `text` (ASCII or UTF-8, one column a character) cut to `columns` columns.
std::string fitColumns(const std::string& text, int columns);

// A line of fields parted by " | " fitted to `columns` columns without a cut
// number: as many whole fields as fit; where not even the first does, that
// one cut and ended with "…", so that a cut value is not read as a value.
std::string fitFields(const std::string& text, int columns);
