// libedit behind LineEditor.
#include "line_editor.h"

#include <cstdio>
#include <cwchar>
#include <string_view>

#include "screen.h"

#ifdef ONDREL_HAVE_LIBEDIT

#include <histedit.h>

// What the editor's callbacks need, as its client data.
struct Client {
    const char* prompt = "";
    LineEditor::ReadByte readByte = nullptr;
};

struct LineEditor::State {
    EditLine* el = nullptr;
    History* hist = nullptr;
    Client client;
};

static Client& clientOf(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return *static_cast<Client*>(data);
}

static char* promptOf(EditLine* el) { return const_cast<char*>(clientOf(el).prompt); }

// The key readKey gives when the line must be drawn again; bound to that.
static const wchar_t REDRAW_KEY = L'\x1d';  // Ctrl-]

// The window's width as the editor last drew the line.
static int editorColumns(EditLine* el) {
    int columns = 0;
    return el_get(el, EL_GETTC, "co", &columns) == 0 && columns > 0 ? columns : 80;
}

// The columns the prompt and the line take, up to `end` in the line.
static int columnsUpTo(EditLine* el, const char* end) {
    const LineInfo* line = el_line(el);
    return columnsOf(clientOf(el).prompt) + columnsOf(std::string_view(line->buffer, static_cast<size_t>(end - line->buffer)));
}

// Before the editor draws the line again, after a resize or a stop: to do
// so, it first moves up as many rows as it had the cursor below the prompt's
// first row, as it drew them at its old width. But the terminal has re-flowed
// the line for a new width, or the shell has written rows below it, in ways
// the program cannot know. So the cursor goes down that many rows first (one
// more where the terminal re-flowed the row the cursor is on): the editor's
// way up then passes over no row above the cursor's, and it draws the prompt
// and the line anew from there, for the window's width as it is now. What
// the terminal shows of the line before stays as it is.
static void makeRoomToRedraw(EditLine* el, bool resized) {
    const int columns = editorColumns(el), before = columnsUpTo(el, el_line(el)->cursor);
    std::fputc('\r', stdout);
    for (int row = resized ? -1 : 0; row < before / columns; row++) std::fputc('\n', stdout);
    std::fflush(stdout);
    el_resize(el);
}

// One character of the locale's encoding, from as many bytes as it takes.
// A byte that cannot belong to a character is dropped; the byte that cut a
// character short starts the next one.
static int readKey(EditLine* el, wchar_t* key) {
    LineEditor::ReadByte readByte = clientOf(el).readByte;
    std::mbstate_t shift{};
    bool partial = false;
    for (;;) {
        char byte;
        int got = readByte(byte);
        if (got == LineEditor::REDRAW || got == LineEditor::RESIZED) {
            makeRoomToRedraw(el, got == LineEditor::RESIZED);
            *key = REDRAW_KEY;
            return 1;
        }
        if (got != 1) return got;
        size_t n = std::mbrtowc(key, &byte, 1, &shift);
        if (n == static_cast<size_t>(-1) && partial) {
            shift = std::mbstate_t{};
            n = std::mbrtowc(key, &byte, 1, &shift);
        }
        partial = n == static_cast<size_t>(-2);
        if (n == static_cast<size_t>(-1)) shift = std::mbstate_t{};
        if (n <= 1) return 1;  // a whole character; 0 is the NUL key
    }
}

std::unique_ptr<LineEditor> LineEditor::open(ReadByte readByte) {
    State* state = new State;
    state->client.readByte = readByte;
    state->el = el_init("ondrel", stdin, stdout, stderr);
    state->hist = history_init();
    std::unique_ptr<LineEditor> editor(new LineEditor(state));
    if (state->el == nullptr || state->hist == nullptr) return nullptr;
    HistEvent event;
    history(state->hist, &event, H_SETSIZE, 1000);
    el_set(state->el, EL_CLIENTDATA, &state->client);
    el_set(state->el, EL_PROMPT, promptOf);
    el_set(state->el, EL_GETCFN, readKey);
    el_set(state->el, EL_EDITOR, "emacs");
    el_set(state->el, EL_BIND, "^]", "ed-redisplay", nullptr);
    // Ctrl-Space gives a NUL, and so does a Ctrl-D typed while the terminal
    // was in line mode: by default the start of a quoted key, which would
    // leave the next Ctrl-C and Enter to be taken as text.
    el_set(state->el, EL_BIND, "^@", "ed-ignore", nullptr);
    el_set(state->el, EL_HIST, history, state->hist);
    return editor;
}

LineEditor::~LineEditor() {
    if (state->el) el_end(state->el);
    if (state->hist) history_end(state->hist);
    delete state;
}

bool LineEditor::read(const char* prompt, std::string& line) {
    state->client.prompt = prompt;
    int count = 0;
    const char* got = el_gets(state->el, &count);
    if (got == nullptr || count <= 0) return false;
    line.assign(got, static_cast<size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) {
        HistEvent event;
        history(state->hist, &event, H_ENTER, line.c_str());
    }
    return true;
}

void LineEditor::reset() {
    // Down to the line's last row first, so that what comes next starts below
    // the whole line, wherever in it the cursor was.
    EditLine* el = state->el;
    const int columns = editorColumns(el), before = columnsUpTo(el, el_line(el)->cursor),
              all = columnsUpTo(el, el_line(el)->lastchar);
    for (int row = before / columns; all > 0 && row < (all - 1) / columns; row++) std::fputc('\n', stdout);
    std::fflush(stdout);
    el_reset(state->el);
}

#else

struct LineEditor::State {};

std::unique_ptr<LineEditor> LineEditor::open(ReadByte) { return nullptr; }
LineEditor::~LineEditor() { delete state; }
bool LineEditor::read(const char*, std::string&) { return false; }
void LineEditor::reset() {}

#endif

LineEditor::LineEditor(State* s) : state(s) {}
