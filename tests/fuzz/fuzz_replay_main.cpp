/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The replay program of a fuzz target in ordinary builds: runs every file named on the command
 * line (every regular file of a named directory, in name order) once through the target's
 * LLVMFuzzerTestOneInput, so that the seeds and every past crash input run with the tests.
 */
#include "asterisk.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace
{

/* The files named by \a arg, sorted; false when it names nothing readable. */
bool collect(const std::filesystem::path &arg, std::vector<std::filesystem::path> &files)
{
    std::error_code error;
    if (std::filesystem::is_directory(arg, error)) {
        std::vector<std::filesystem::path> found;
        for (const auto &entry : std::filesystem::directory_iterator(arg, error)) {
            if (entry.is_regular_file(error)) {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
        return !error;
    }
    if (std::filesystem::is_regular_file(arg, error)) {
        files.push_back(arg);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            fprintf(stderr, "%s: cannot read '%s'\n", argv[0], argv[i]);
            return 2;
        }
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto &path : files) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            fprintf(stderr, "%s: cannot read '%s'\n", argv[0], path.c_str());
            return 2;
        }
        fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
        /* As under libFuzzer, an empty input still comes with a valid pointer. */
        static const uint8_t no_bytes = 0;
        const uint8_t *data =
            bytes.empty() ? &no_bytes : reinterpret_cast<const uint8_t *>(bytes.data());
        LLVMFuzzerTestOneInput(data, bytes.size());
    }
    printf("%zu input(s) replayed, none failed\n", files.size());
    return 0;
}
