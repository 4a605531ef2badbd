/*
 * Turns a name pattern into a real directory at construction and deletes that tree at destruction,
 * reporting a failure only from the first, since a destructor must not throw.
 */
#include "scratch.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ondrel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    dir = name.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;  // links are removed, never followed
    std::filesystem::remove_all(dir, ignored);
}

void ScratchDir::openToEveryone() const { chmod(dir.c_str(), 0755); }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
