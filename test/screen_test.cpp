// What the terminal shows of long work, seen as text: the loss curve, the
// progress lines and the row they are drawn on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "screen.h"

namespace {

// The curve's blocks, one string each, between "Loss <first> " and the last loss.
std::vector<std::string> blocksOf(const std::string& line) {
    std::vector<std::string> blocks;
    const size_t from = line.find(' ', line.find(' ') + 1) + 1, to = line.find(' ', from);
    for (size_t at = from; at + 3 <= to; at += 3) blocks.push_back(line.substr(at, 3));
    return blocks;
}

// What the last drawing of a row wrote, after its carriage return.
std::string lastDrawing(const std::ostringstream& out) {
    const std::string text = out.str();
    return text.substr(text.rfind('\r') + 1);
}

}  // namespace

// Past 256 epochs neighbouring buckets merge, once and again: every bucket
// must still hold the mean of all its epochs, so a flat run stays flat.
TEST(LossCurve, AFlatRunDrawsAFlatCurveAfterItsBucketsMerge) {
    for (int epochs : {2, 255, 256, 257, 300, 513, 1000, 5000}) {
        SCOPED_TRACE(epochs);
        LossCurve curve;
        for (int e = 0; e < epochs; e++) curve.add(2.0);
        const std::string line = curve.draw(60);
        EXPECT_EQ(line.rfind("Loss 2.000000 ", 0), 0u) << line;
        const std::vector<std::string> blocks = blocksOf(line);
        EXPECT_GE(blocks.size(), 8u) << line;
        for (const std::string& b : blocks) EXPECT_EQ(b, "\xe2\x96\x81") << line;  // all the lowest block
    }
}

// A run that falls in one step halfway: the curve's first blocks at the top,
// its last at the bottom, never rising.
TEST(LossCurve, AStepDownShowsWhereItFell) {
    for (int epochs : {40, 600, 4096}) {
        SCOPED_TRACE(epochs);
        LossCurve curve;
        for (int e = 0; e < epochs; e++) curve.add(e < epochs / 2 ? 4.0 : 1.0);
        const std::vector<std::string> blocks = blocksOf(curve.draw(60));
        ASSERT_GE(blocks.size(), 8u);
        EXPECT_EQ(blocks.front(), "\xe2\x96\x88");
        EXPECT_EQ(blocks.back(), "\xe2\x96\x81");
        for (size_t i = 1; i < blocks.size(); i++) EXPECT_LE(blocks[i], blocks[i - 1]) << "block " << i;
    }
}

// Training stopped within epoch 19 of 30, its last finished epoch's line not
// yet drawn: the line is drawn, and the curve still holds 18 epochs.
TEST(TrainingScreen, AStopCountsNoEpochTwice) {
    std::ostringstream out;
    TrainingScreen screen(out, {[] { return 200; }, true, {}, {}, {}, {}}, 30, 1000);
    for (int e = 1; e <= 18; e++) screen.epochDone(e, 20.0 - e, e == 1);
    screen.stopped(19, 500);
    EXPECT_NE(out.str().rfind("Epoch 18/30 | Loss: 2.000000"), std::string::npos);
    out.str("");
    screen.curve();
    EXPECT_EQ(blocksOf(out.str()).size(), 18u) << out.str();
}

// Cut to fit a window, a line keeps whole fields or ends with "…": a number
// is never cut short, so none is misread.
TEST(FitFields, KeepsWholeFieldsOrMarksTheCut) {
    const std::string epoch = "Epoch 1/100 | Loss: 2.527431", progress = "Epoch 2/2 | 13% | 3 s left | 4.3M steps/s";
    struct Case { const std::string& text; int columns; const char* shown; };
    const Case cases[] = {
        {epoch, 40, "Epoch 1/100 | Loss: 2.527431"},
        {epoch, 28, "Epoch 1/100 | Loss: 2.527431"},
        {epoch, 27, "Epoch 1/100"},
        {epoch, 11, "Epoch 1/100"},
        {epoch, 10, "Epoch\xe2\x80\xa6"},  // never "Epoch 1/1…"
        {"Epoch 100/100 | Loss: 2.527431", 12, "Epoch\xe2\x80\xa6"},
        {epoch, 4, "Epo\xe2\x80\xa6"},
        {epoch, 1, "\xe2\x80\xa6"},
        {epoch, 0, ""},
        {progress, 29, "Epoch 2/2 | 13% | 3 s left"},
        {progress, 25, "Epoch 2/2 | 13%"},
        {"Loading: 64% of 419.4 MB", 15, "Loading: 64%\xe2\x80\xa6"},
        {"Loading: 8% of 400.0 MB", 20, "Loading: 8% of\xe2\x80\xa6"},  // never "of 400…"
        {"12345678 | x", 5, "\xe2\x80\xa6"},
    };
    for (const Case& c : cases) EXPECT_EQ(fitFields(c.text, c.columns), c.shown) << c.text << " in " << c.columns;
}

// At any width the epoch line and the progress within an epoch show each
// field whole or not at all: a line ends on a whole field, or with "…".
TEST(TrainingScreen, ANarrowWindowCutsNoNumber) {
    const std::vector<std::string> epochFields = {"Epoch 100/100", "Loss: 2.527431"},
                                   progressFields = {"Epoch 3/100 at 95%"};
    for (int width : {8, 12, 14, 16, 20, 29, 30, 31}) {
        for (bool progress : {false, true}) {
            std::ostringstream out;
            TrainingScreen screen(out, {[width] { return width; }, true, {}, {}, {}, {}}, 100, 1000);
            if (progress) screen.within(3, 950);
            else screen.epochDone(100, 2.527431, true);
            std::string drawn = out.str().substr(1);  // after the carriage return
            drawn = drawn.substr(0, drawn.find('\x1b'));
            const std::vector<std::string>& fields = progress ? progressFields : epochFields;
            std::string whole = fields[0];
            bool ok = drawn.size() > 3 && drawn.compare(drawn.size() - 3, 3, "\xe2\x80\xa6") == 0;
            for (size_t f = 1; !ok && f <= fields.size(); f++) {
                ok = drawn == whole;
                if (f < fields.size()) whole += " | " + fields[f];
            }
            EXPECT_TRUE(ok) << width << " columns: " << drawn;
        }
    }
}

// A window narrowed under a drawn line: the terminal re-flows it over more
// rows, and the next drawing clears them all first. Drawn at the same width,
// or where the terminal takes no escapes, it only returns to the row's start.
// After a resize (a width that differs, or a resize the width read does not
// show), nothing is drawn until the width has held half a second, but a
// run's last line. Cleared, it leaves the cursor at the start of a blank row.
TEST(Row, ClearsTheRowsALineTakesAfterTheWindowNarrows) {
    const std::string line(45, 'x');
    struct Case {
        int before, after;
        unsigned resizes;  // between the two drawings
        bool escapes;
        const char* cleared;
    };
    const Case cases[] = {{80, 30, 1, true, "\r\x1b[1A\x1b[J"}, {80, 12, 2, true, "\r\x1b[3A\x1b[J"},
                          {80, 45, 1, true, ""}, {80, 80, 0, true, ""}, {80, 80, 2, true, ""},
                          {30, 80, 1, true, ""}, {80, 30, 1, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after) + ", " + std::to_string(c.resizes) +
                     " resizes");
        std::chrono::steady_clock::time_point clock{};
        unsigned resizes = 0;
        std::ostringstream out;
        Row row(out, {{}, c.escapes, {}, [&clock] { return clock; }, {}, [&resizes] { return resizes; }});
        row.draw(line, c.before);
        resizes += c.resizes;
        const bool held = c.before != c.after || c.resizes > 0;
        for (int ms : {0, 499, 1}) {
            clock += std::chrono::milliseconds(ms);
            out.str("");
            row.draw("y", c.after);
            const bool waiting = held && ms != 1;
            EXPECT_EQ(out.str().empty(), waiting) << ms << " ms: " << out.str();
        }
        EXPECT_EQ(out.str().substr(0, out.str().find("\ry")), c.cleared);
        out.str("");
        EXPECT_TRUE(row.clear(c.after));  // what follows starts at the row's start, over blanks
        EXPECT_EQ(out.str(), c.escapes ? "\r\x1b[K" : "\r \r");
        if (held) {  // a last line is drawn at once
            Row last(out, {{}, c.escapes, {}, [&clock] { return clock; }, {}, [&resizes] { return resizes; }});
            last.draw(line, c.before);
            resizes++;
            out.str("");
            last.draw("y", c.after, true);
            EXPECT_NE(out.str().find("\ry"), std::string::npos);
        }
    }
}

// Time spent stopped (Ctrl-Z, kill -STOP, a terminal that holds the output)
// is no time spent training: after a stop of 2.5 s on the screen's clock,
// the pace and the time left are what they were before it, to the digit.
TEST(TrainingScreen, ThePaceAndTheTimeLeftLeaveOutTimeStopped) {
    std::chrono::steady_clock::time_point clock{};
    std::ostringstream out;
    TrainingScreen screen(out, {[] { return 200; }, true, {}, [&clock] { return clock; }, {}, {}}, 1, 10000000);
    // The fields after the percentage of the last drawing.
    const auto lastFields = [&out] {
        const std::string line = lastDrawing(out);
        return line.substr(line.find('%') + 1);
    };
    std::size_t step = 0;
    const auto train = [&](int redraws) {  // 20,000 steps between redraws 50 ms apart: 400,000 steps a second
        for (int i = 0; i < redraws; i++) {
            clock += std::chrono::milliseconds(50);
            step += 20000;
            screen.within(1, step);
        }
    };
    train(40);
    // After 2 s, 800,000 of 10,000,000 steps: 23 s left.
    EXPECT_EQ(lastFields(), " | 23 s left | 400.0k steps/s\x1b[K");
    for (int stop = 0; stop < 3; stop++) {
        clock += std::chrono::milliseconds(2500);
        train(10);
    }
    // 1,400,000 steps in 3.5 s of training: 21.5 s left, whatever the stops took.
    EXPECT_EQ(lastFields(), " | 22 s left | 400.0k steps/s\x1b[K");
}

// Epochs too short for progress within them: their lines show the time left
// for the whole run, time stopped left out; the last line is the epoch line
// alone.
TEST(TrainingScreen, ShortEpochsShowTheRunsTimeLeft) {
    std::chrono::steady_clock::time_point clock{};
    std::ostringstream out;
    TrainingScreen screen(out, {[] { return 200; }, true, {}, [&clock] { return clock; }, {}, {}}, 1000, 7);
    for (int e = 1; e <= 1000; e++) {
        clock += std::chrono::milliseconds(10);  // an epoch of 10 ms
        if (e == 101) clock += std::chrono::seconds(3);  // stopped before it ended
        screen.epochDone(e, 1.5, e == 1000 || screen.due());
        // (drawn every fifth epoch: some 20 times a second)
        if (e == 96) {
            EXPECT_EQ(lastDrawing(out), "Epoch 96/1000 | Loss: 1.500000 | 9 s left\x1b[K");
        }
        if (e == 196) {
            EXPECT_EQ(lastDrawing(out), "Epoch 196/1000 | Loss: 1.500000 | 8 s left\x1b[K");
        }
    }
    EXPECT_EQ(lastDrawing(out), "Epoch 1000/1000 | Loss: 1.500000\x1b[K");
}

// The time left and the pace as they read in a row: in seconds, minutes,
// hours and days, in steps, thousands and millions a second; and each field
// that fits the row exactly is shown.
TEST(TrainingScreen, TheTimeLeftAndThePaceReadInTheirUnits) {
    struct Case {
        std::size_t stepsPerRedraw, steps;  // redraws 50 ms apart, for one second
        const char* fields;                 // after the percentage
    };
    const Case cases[] = {
        {245000, 4900000 + 4900000 * 42, " | 42 s left | 4.9M steps/s"},
        {6170, 123400 + 123400 * 125, " | 2 min 05 s left | 123.4k steps/s"},
        {6170, 123400 + 123400 * 7530, " | 2 h 05 min left | 123.4k steps/s"},
        {40, 800 + 800 * (3 * 86400 + 4 * 3600), " | 3 d 4 h left | 800 steps/s"},  // (an epoch's steps fit 32 bits)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string whole = std::string("Epoch 1/1 at 0%") + c.fields;
        // A row just wide enough for the whole line, and one column less.
        for (const int spare : {1, 0}) {
            std::chrono::steady_clock::time_point clock{};
            const int columns = static_cast<int>(whole.size()) + spare;
            std::ostringstream out;
            TrainingScreen screen(out, {[columns] { return columns; }, true, {}, [&clock] { return clock; }, {}, {}}, 1,
                                  c.steps);
            for (int i = 1; i <= 20; i++) {
                clock += std::chrono::milliseconds(50);
                screen.within(1, c.stepsPerRedraw * static_cast<std::size_t>(i));
            }
            const std::string line = lastDrawing(out);
            const std::string shown = line.substr(line.find('%') + 1, line.find('\x1b') - line.find('%') - 1);
            const std::string fields = c.fields;
            EXPECT_EQ(shown, spare ? fields : fields.substr(0, fields.rfind(" | "))) << columns << " columns";
        }
    }
}

// The loading line: a share of the size where the size is known, else the
// bytes so far (a FIFO, a file in /proc); in a narrow window whole words
// only, no number cut.
TEST(LoadingScreen, ShowsTheShareOrTheBytesAndCutsNoNumber) {
    struct Case {
        std::uint64_t size, bytes;
        int columns;
        const char* shown;
    };
    const Case cases[] = {
        {400000000, 32000000, 80, "Loading: 8% of 400.0 MB"},
        {0, 3200000, 80, "Loading: 3.2 MB"},
        {400000000, 32000000, 20, "Loading: 8% of\xe2\x80\xa6"},
        {400000000, 32000000, 12, "Loading:\xe2\x80\xa6"},
    };
    for (const Case& c : cases) {
        std::chrono::steady_clock::time_point clock{};
        std::ostringstream out;
        const int columns = c.columns;
        LoadingScreen screen(out, {[columns] { return columns; }, true, {}, [&clock] { return clock; }, {}, {}}, c.size);
        clock += std::chrono::milliseconds(600);  // shown after half a second
        screen.loaded(c.bytes);
        EXPECT_EQ(lastDrawing(out), std::string(c.shown) + "\x1b[K") << c.size << " bytes in " << c.columns;
    }
}
