// A directory of a test's own: made afresh for one run (mkdtemp, in TMPDIR or
// /tmp), removed with all it holds when the object goes, also when an
// assertion leaves the test early. Two suites running side by side never
// meet in it.
#pragma once

#include <string>

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return dir; }
    // The path of `name` inside it.
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

    // mkdtemp makes the directory 0700; a test whose child gives up its rights
    // opens it to every user, or it tests the directory instead of its files.
    void openToEveryone() const;

private:
    std::string dir;
};

// Writes `bytes` to `path`, replacing what was there.
void writeFile(const std::string& path, const std::string& bytes);
