#include "screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "epoch_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// The screen's clock, or the steady clock where it has none.
Now clockOf(const Screen& screen) { return screen.now ? screen.now : Now(Clock::now); }
const auto REDRAW_EVERY = std::chrono::milliseconds(50);
// A new width held this long: the resizing is over. (tmux, for one, tells a
// program of a resize up to a quarter of a second after it has re-flowed the
// screen for it.)
const auto SETTLED = std::chrono::milliseconds(500);
const auto HELD = std::chrono::milliseconds(500);  // a gap between redraws this long: the program was held
const char* const ERASE_REST = "\x1b[K";  // erase to the end of the line

std::string lossText(double loss) {
    char text[400];
    return std::string(text, static_cast<size_t>(formatLoss(loss, text)));
}

// "3 s", "2 min 05 s", "4 h 10 min", "12 d 3 h".
std::string duration(double seconds) {
    char text[64];
    // Rounded to the nearest second, then cut to two units: 15000 s gives 15000 / 3600 = 4 and
    // 15000 / 60 % 60 = 10, so "4 h 10 min".
    const long long s = static_cast<long long>(seconds + 0.5);
    if (s < 60) std::snprintf(text, sizeof text, "%lld s", s);
    else if (s < 3600) std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else if (s < 86400) std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    else std::snprintf(text, sizeof text, "%lld d %lld h", s / 86400, s / 3600 % 24);
    return text;
}

// 850, 12.3k, 4.9M.
std::string count(double n) {
    char text[64];
    if (n < 1e3) std::snprintf(text, sizeof text, "%.0f", n);
    else if (n < 1e6) std::snprintf(text, sizeof text, "%.1fk", n / 1e3);
    else std::snprintf(text, sizeof text, "%.1fM", n / 1e6);
    return text;
}

// `base` and as many of `extras` after it, in order, as fit in `columns`
// (the base itself is fitted where it is drawn).
std::string withExtras(std::string text, std::initializer_list<std::string> extras, int columns) {
    for (const std::string& extra : extras) {
        // The first extra that does not fit ends the row, even if a shorter one follows.
        if (columnsOf(text) + columnsOf(extra) > columns) break;
        text += extra;
    }
    return text;
}

}  // namespace

int columnsOf(std::string_view text) {
    int n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "…" with its three
    // bytes takes one column.
    for (unsigned char byte : text) n += (byte & 0xc0) != 0x80;
    return n;
}

std::string fitColumns(const std::string& text, int columns) {
    size_t end = 0;
    for (int n = 0; end < text.size(); end++) {
        if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) continue;
        // Reached only at the first byte of a character, so the cut never splits one.
        if (n++ == columns) break;
    }
    return text.substr(0, end);
}

std::string fitFields(const std::string& text, int columns) {
    if (columnsOf(text) <= columns) return text;
    const std::string between = " | ";
    size_t fits = std::string::npos;  // where the longest run of whole fields that fits ends
    for (size_t end = text.find(between); end != std::string::npos; end = text.find(between, end + 1)) {
        if (columnsOf(std::string_view(text).substr(0, end)) > columns) break;
        fits = end;
    }
    if (fits != std::string::npos) return text.substr(0, fits);
    if (columns < 1) return std::string();
    // Not even the first field: its whole words that fit, then "…"; a word is
    // cut only where it holds no digit, so no number is shown cut short.
    const std::string_view first = std::string_view(text).substr(0, text.find(between));
    size_t keep = 0;
    for (size_t end = first.find(' '); ; end = first.find(' ', end + 1)) {
        const std::string_view words = first.substr(0, end);
        if (columnsOf(words) > columns - 1) break;
        keep = words.size();
        if (end == std::string_view::npos) break;
    }
    std::string shown(first.substr(0, keep));
    if (keep == 0 && first.substr(0, first.find(' ')).find_first_of("0123456789") == std::string_view::npos)
        shown = fitColumns(std::string(first), columns - 1);
    return shown + "\xe2\x80\xa6";  // "…"
}

// ---- the loss curve ----

void LossCurve::add(double loss) {
    if (count == 0) first = loss;
    last = loss;
    if (std::isfinite(loss)) {
        lowest = anyFinite ? std::min(lowest, loss) : loss;
        anyFinite = true;
    }
    long long at = count / span;
    // After 256 epochs with span 1, at is 256: the pairs fold into the lower 128 buckets, span
    // becomes 2 and at becomes 128, the next bucket to open. Folding in place works upwards
    // because 2 * b is never below b.
    if (at == BUCKETS) {  // full: neighbours merge
        for (int b = 0; b < BUCKETS / 2; b++) {
            sum[b] = sum[2 * b] + sum[2 * b + 1];
            in[b] = in[2 * b] + in[2 * b + 1];
        }
        used = BUCKETS / 2;
        span *= 2;
        at = count / span;
    }
    // The arrays start uninitialised and hold old values after a merge, so a bucket is zeroed when
    // it is opened.
    if (at == used) {
        sum[used] = 0.0;
        in[used] = 0;
        used++;
    }
    // A loss that is not finite also goes into the sum and survives merging; draw shows such a
    // bucket as a blank.
    sum[at] += loss;
    in[at]++;
    count++;
}

std::string LossCurve::draw(int columns) const {
    if (count < 2) return "";
    const std::string head = "Loss " + lossText(first) + " ", tail = " " + lossText(last),
                      low = anyFinite ? " (lowest " + lossText(lowest) + ")" : "";
    struct Layout { std::string before, after; };
    // From the fullest to the barest: the first that leaves 8 columns for the blocks is taken, and
    // the last one stands in when none does.
    const Layout layouts[] = {{head, tail + low}, {head, tail}, {"", tail}, {"", ""}};
    const Layout* chosen = &layouts[3];
    for (const Layout& layout : layouts)
        if (columns - columnsOf(layout.before) - columnsOf(layout.after) >= 8) {
            chosen = &layout;
            break;
        }
    const int room = columns - columnsOf(chosen->before) - columnsOf(chosen->after);
    // No more blocks than epochs, except that short runs are stretched to 8: with 2 epochs, blocks
    // 0 to 3 show the first and 4 to 7 the second.
    const int blocks = static_cast<int>(std::max(0LL, std::min<long long>(room, std::max(8LL, count))));

    // Each block the mean of its buckets; fewer buckets than blocks stretch.
    std::vector<double> values;
    for (int c = 0; c < blocks; c++) {
        int from = static_cast<int>(static_cast<long long>(c) * used / blocks);
        int to = std::max(from + 1, static_cast<int>(static_cast<long long>(c + 1) * used / blocks));
        double s = 0.0;
        long long n = 0;
        for (int b = from; b < to; b++) {
            s += sum[b];
            n += in[b];
        }
        // Dividing by the number of epochs, not buckets, gives a last bucket that is only partly
        // full its proper weight. It is never 0, as each used bucket holds at least one loss.
        values.push_back(s / static_cast<double>(n));
    }
    double lo = 0, hi = 0;
    bool any = false;
    for (double v : values)
        if (std::isfinite(v)) {
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            any = true;
        }
    std::string line = chosen->before;
    for (double v : values) {
        if (!std::isfinite(v)) {
            line += ' ';
            continue;
        }
        // Rounds to one of 8 heights: with lo 1 and hi 3, a mean of 2 gives 3.5 + 0.5 = 4, U+2585.
        // Equal values all take the lowest block, which avoids dividing by zero.
        const int level = hi > lo ? static_cast<int>((v - lo) / (hi - lo) * 7.0 + 0.5) : 0;
        const char block[] = {'\xe2', '\x96', static_cast<char>(0x81 + level), '\0'};  // U+2581 .. U+2588
        line += block;
    }
    return line + chosen->after;
}

// ---- a row drawn in place ----

Row::Row(std::ostream& output, const Screen& screen)
    : out(output), escapes(screen.escapes), shown(screen.shown), continued(screen.continued), resizes(screen.resizes),
      now(clockOf(screen)) {}

// Whether the window's width has held since it last changed: a drawing at a
// width still changing is left out. (Back to the width of the last drawing
// is a change as well: in between, the terminal may have re-flowed it.)
bool Row::widthHeld(int columns) {
    const auto at = now();
    const unsigned resized = resizes ? resizes() : 0;
    if (width == 0) {  // nothing of ours to re-flow
        seenColumns = columns;
        seenResizes = resized;
        resizing = false;
        return true;
    }
    if (columns != seenColumns || resized != seenResizes) {
        seenColumns = columns;
        seenResizes = resized;
        seenSince = at;
        resizing = true;
    }
    if (resizing && at - seenSince < SETTLED) return false;
    resizing = false;
    return true;
}

// The last drawing re-flowed over more rows by a window narrowed since: the
// cursor goes up to the first of them, and all are erased.
void Row::clearReflowed(int columns) {
    // Continued after a stop: what it drew may lie above rows of the shell's.
    if (continued && continued()) width = 0;
    if (escapes && width > 0 && columns > 0 && columns < drawnInto && (width - 1) / columns > 0)
        out << "\r\x1b[" << (width - 1) / columns << "A\x1b[J";
    drawnInto = columns;
}

void Row::draw(const std::string& fitted, int columns, bool always) {
    if (!inForeground()) {
        if (!always) return;
        out << '\n' << fitted << std::flush;
        width = drawnInto = 0;  // no row of ours to draw over again
        return;
    }
    if (!always && !widthHeld(columns)) return;
    clearReflowed(columns);
    out << '\r' << fitted;
    const int drawn = columnsOf(fitted);
    if (escapes) out << ERASE_REST;
    else if (width > drawn) out << std::string(static_cast<size_t>(width - drawn), ' ');
    out << std::flush;
    width = drawn;
}

bool Row::clear(int columns) {
    if (!inForeground()) {
        out << '\n' << std::flush;
        width = drawnInto = 0;
        return false;
    }
    clearReflowed(columns);
    if (escapes) out << '\r' << ERASE_REST;
    else out << '\r' << std::string(static_cast<size_t>(width), ' ') << '\r';
    width = 0;
    return true;
}

// ---- training ----

TrainingScreen::TrainingScreen(std::ostream& output, const Screen& screen, int epochCount, std::size_t stepsPerEpoch)
    : out(output), row(output, screen), columns(screen.columns), epochs(epochCount),
      steps(stepsPerEpoch), now(clockOf(screen)), start(now()), lastDrawn(start - REDRAW_EVERY), lastSeen(start) {}

// The calls come at least some 50 ms apart while training runs (due() at the
// end of every epoch, within() inside a long one): a longer gap is time the
// program spent stopped (Ctrl-Z, kill -STOP) or held by a terminal that takes
// no output (Ctrl-S), and no time spent training.
double TrainingScreen::trainedFor(std::chrono::steady_clock::time_point at) {
    if (at - lastSeen > HELD) held += at - lastSeen - REDRAW_EVERY;
    lastSeen = at;
    return std::chrono::duration<double>(at - start - held).count();
}

bool TrainingScreen::due() {
    const auto at = now();
    trainedFor(at);
    return at - lastDrawn >= REDRAW_EVERY;
}

void TrainingScreen::drawLine(const std::string& text, bool always) {
    const int width = columns();
    row.draw(fitFields(text, width - 1), width, always);
    lastDrawn = now();
}

void TrainingScreen::epochDone(long long epoch, double loss, bool draw) {
    // Every epoch counts for the curve, whether its line is drawn or not; the fields below let
    // stopped catch up on a line left out.
    losses.add(loss);
    drewWithin = false;
    lastEpoch = epoch;
    lastLoss = loss;
    lastEpochDrawn = draw;
    if (draw) drawEpoch(epoch, loss, epoch == epochs);
}

// The epoch line, and while the run goes on (epochs too short for progress
// within them) the time left for the whole run.
void TrainingScreen::drawEpoch(long long epoch, double loss, bool always) {
    char line[480];
    const std::string text(line, static_cast<size_t>(formatEpochLine(line, epoch, epochs, loss)));
    std::string left;
    const double elapsed = trainedFor(now());
    if (!always && epoch < epochs && elapsed >= 0.5 && epoch > 0)
        left = " | " + duration(elapsed / static_cast<double>(epoch) * static_cast<double>(epochs - epoch)) + " left";
    drawLine(withExtras(text, {left}, columns() - 1), always);
}

void TrainingScreen::within(long long epoch, std::size_t step, bool always) {
    char line[480];
    int n = std::snprintf(line, sizeof line, "Epoch %lld/%d at %d%%", epoch, epochs,
                          static_cast<int>(100.0 * static_cast<double>(step) / static_cast<double>(steps)));
    const double done = static_cast<double>(epoch - 1) * static_cast<double>(steps) + static_cast<double>(step);
    const double total = static_cast<double>(epochs) * static_cast<double>(steps);
    const double elapsed = trainedFor(now());
    std::string left, pace;
    if (elapsed >= 0.5 && done > 0) {
        const double rate = done / elapsed;
        left = " | " + duration((total - done) / rate) + " left";
        pace = " | " + count(rate) + " steps/s";
    }
    drawLine(withExtras(std::string(line, static_cast<size_t>(n)), {left, pace}, columns() - 1), always);
    drewWithin = true;
}

void TrainingScreen::stopped(long long epoch, std::size_t step) {
    // A row showing progress is brought up to the exact step of the stop; otherwise the last
    // finished epoch gets its line if it was passed over.
    if (drewWithin) within(epoch, step, true);
    else if (lastEpoch > 0 && !lastEpochDrawn) drawEpoch(lastEpoch, lastLoss, true);  // its loss is in the curve already
}

void TrainingScreen::curve() {
    if (losses.epochs() >= 2) out << losses.draw(columns() - 1) << std::endl;
}

// ---- loading ----

LoadingScreen::LoadingScreen(std::ostream& output, const Screen& screen, std::uint64_t bytes)
    : row(output, screen), columns(screen.columns), size(bytes), now(clockOf(screen)), start(now()),
      lastDrawn(start) {}

void LoadingScreen::loaded(std::uint64_t bytes) {
    const auto at = now();
    if (at - start < std::chrono::milliseconds(500) || at - lastDrawn < REDRAW_EVERY) return;
    char line[128];
    const double done = static_cast<double>(bytes), whole = static_cast<double>(size);
    if (size > 0 && bytes <= size)
        std::snprintf(line, sizeof line, "Loading: %d%% of %.1f MB", static_cast<int>(100.0 * done / whole), whole / 1e6);
    else
        std::snprintf(line, sizeof line, "Loading: %.1f MB", done / 1e6);
    const int width = columns();
    row.draw(fitFields(line, width - 1), width);
    lastDrawn = at;
    drawn = true;
}

bool LoadingScreen::done() {
    if (ended) return false;
    ended = true;
    // (in the background, what follows goes on a row of its own, drawn or not)
    return (drawn || !row.inForeground()) && row.clear(columns());
}
