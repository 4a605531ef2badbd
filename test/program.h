#pragma once
// The program under test (ONDREL_PROGRAM), started in a child process: by
// itself, or through ONDREL_EMULATOR where the tests were built for another
// processor and run under its emulator.
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#ifndef ONDREL_EMULATOR
#define ONDREL_EMULATOR ""
#endif
constexpr bool UNDER_EMULATOR = sizeof ONDREL_EMULATOR > 1;

// The command line, made before the fork, so that the child only calls exec.
class ProgramCommand {
public:
    ProgramCommand() {
        std::istringstream emulator(ONDREL_EMULATOR);
        for (std::string word; emulator >> word;) words_.push_back(word);
        words_.push_back(ONDREL_PROGRAM);
        for (std::string& word : words_) argv_.push_back(word.data());
        argv_.push_back(nullptr);
    }

    // Replaces the calling process with the program; returns only if that fails.
    void exec() const { execvp(argv_[0], argv_.data()); }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};
