// libedit behind LineEditor.
#include "line_editor.h"

#include <cstdio>

#ifdef ONDREL_HAVE_LIBEDIT

#include <histedit.h>

struct LineEditor::State {
    EditLine* el = nullptr;
    History* hist = nullptr;
    const char* prompt = "";
};

// The editor's client data is the address of the prompt to show.
static char* promptOf(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return const_cast<char*>(*static_cast<const char**>(data));
}

std::unique_ptr<LineEditor> LineEditor::open() {
    State* state = new State;
    state->el = el_init("ondrel", stdin, stdout, stderr);
    state->hist = history_init();
    std::unique_ptr<LineEditor> editor(new LineEditor(state));
    if (state->el == nullptr || state->hist == nullptr) return nullptr;
    HistEvent event;
    history(state->hist, &event, H_SETSIZE, 1000);
    el_set(state->el, EL_CLIENTDATA, &state->prompt);
    el_set(state->el, EL_PROMPT, promptOf);
    el_set(state->el, EL_EDITOR, "emacs");
    el_set(state->el, EL_HIST, history, state->hist);
    return editor;
}

LineEditor::~LineEditor() {
    if (state->el) el_end(state->el);
    if (state->hist) history_end(state->hist);
    delete state;
}

bool LineEditor::read(const char* prompt, std::string& line) {
    state->prompt = prompt;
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

void LineEditor::reset() { el_reset(state->el); }

#else

struct LineEditor::State {};

std::unique_ptr<LineEditor> LineEditor::open() { return nullptr; }
LineEditor::~LineEditor() { delete state; }
bool LineEditor::read(const char*, std::string&) { return false; }
void LineEditor::reset() {}

#endif

LineEditor::LineEditor(State* s) : state(s) {}
