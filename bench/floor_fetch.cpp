/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The network floor of a module load: the same HTTPS GETs of the same provisioning documents
 * from the same servers, with nothing around them. One fresh libcurl easy handle per GET, one
 * GET after the other, the transfer options the module sets, the answer collected in memory
 * and thrown away.
 *
 *     floor_fetch --urls FILE [--repeat R] [--timeout-ms MS]
 *
 * FILE holds one URL a line. Each repetition fetches every URL once, in file order, and prints
 * one JSON line: {"program": "floor_fetch", "n": N, "seconds": S, "bytes": B, "failures": F}.
 * Exit status 1 when any GET failed (the figures would not be a floor then).
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace
{

size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

/* One GET with a handle of its own, as the module makes it. \retval whether it completed. */
bool fetch(const std::string &url, long timeout_ms, size_t *bytes)
{
    CURL *curl = curl_easy_init();
    if (!curl) {
        return false;
    }
    std::string answer;
    answer.reserve(4096);
    char error_text[CURL_ERROR_SIZE + 1] = "";
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "asterisk-vantora-config/1.0");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        std::fprintf(stderr, "floor_fetch: %s: %s\n", url.c_str(), error_text);
        return false;
    }
    *bytes += answer.size();
    return true;
}

void usage()
{
    std::fprintf(stderr, "usage: floor_fetch --urls FILE [--repeat R] [--timeout-ms MS]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    const char *urls_file = nullptr;
    int repeat = 1;
    long timeout_ms = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--urls") == 0 && i + 1 < argc) {
            urls_file = argv[++i];
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
            timeout_ms = std::atol(argv[++i]);
        } else {
            usage();
        }
    }
    if (!urls_file || repeat < 1) {
        usage();
    }
    std::vector<std::string> urls;
    std::ifstream in(urls_file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            urls.push_back(line);
        }
    }
    if (urls.empty()) {
        std::fprintf(stderr, "floor_fetch: no URL in %s\n", urls_file);
        return 2;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    for (int r = 0; r < repeat; ++r) {
        size_t bytes = 0;
        size_t failures = 0;
        auto start = std::chrono::steady_clock::now();
        for (const std::string &url : urls) {
            failures += fetch(url, timeout_ms, &bytes) ? 0 : 1;
        }
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("{\"program\": \"floor_fetch\", \"n\": %zu, \"seconds\": %.6f, \"bytes\": %zu, "
                    "\"failures\": %zu}\n",
                    urls.size(), elapsed.count(), bytes, failures);
        std::fflush(stdout);
        if (failures) {
            status = 1;
        }
    }
    curl_global_cleanup();
    return status;
}
