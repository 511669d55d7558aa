/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The network floor of an SMS: the same HTTPS POST of the same multipart form to the same SMS
 * server, with nothing around it. One fresh libcurl easy handle and form per message, the
 * transfer options the module sets; THREADS senders share COUNT messages, each sending its
 * share one after the other.
 *
 *     floor_sms --url URL --field NAME=VALUE... [--user U --password P] --count M
 *               [--threads T] [--timeout-ms MS]
 *
 * Prints one JSON line: {"program": "floor_sms", "count": M, "threads": T, "seconds": S,
 * "failures": F}. A message counts as failed when the transfer fails or the answer does not
 * carry the provider's success status. Exit status 1 when any message failed.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace
{

struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string user;
    std::string password;
    long timeout_ms = 10000;
};

size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

/* One POST with a handle and a form of its own. \retval whether the provider accepted it. */
bool post(const Request &request)
{
    CURL *curl = curl_easy_init();
    if (!curl) {
        return false;
    }
    std::string answer;
    answer.reserve(4096);
    char error_text[CURL_ERROR_SIZE + 1] = "";
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "asterisk-vantora-config/1.0");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (!request.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
    }
    curl_mime *form = curl_mime_init(curl);
    for (const auto &field : request.fields) {
        curl_mimepart *part = curl_mime_addpart(form);
        curl_mime_name(part, field.first.c_str());
        curl_mime_data(part, field.second.c_str(), CURL_ZERO_TERMINATED);
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_mime_free(form);
    if (result != CURLE_OK) {
        std::fprintf(stderr, "floor_sms: %s\n", error_text);
        return false;
    }
    /* Both providers' success answers; a plain text search is enough for a floor. */
    return answer.find("\"status\": true") != std::string::npos ||
           answer.find("\"status\": \"success\"") != std::string::npos;
}

void usage()
{
    std::fprintf(stderr, "usage: floor_sms --url URL --field NAME=VALUE... [--user U --password P]"
                         " --count M [--threads T] [--timeout-ms MS]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    Request request;
    long count = 0;
    int threads = 1;
    for (int i = 1; i < argc; ++i) {
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        if (std::strcmp(argv[i], "--url") == 0) {
            request.url = next();
        } else if (std::strcmp(argv[i], "--field") == 0) {
            std::string field = next();
            size_t equals = field.find('=');
            if (equals == std::string::npos) {
                usage();
            }
            request.fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
        } else if (std::strcmp(argv[i], "--user") == 0) {
            request.user = next();
        } else if (std::strcmp(argv[i], "--password") == 0) {
            request.password = next();
        } else if (std::strcmp(argv[i], "--count") == 0) {
            count = std::atol(next());
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            threads = std::atoi(next());
        } else if (std::strcmp(argv[i], "--timeout-ms") == 0) {
            request.timeout_ms = std::atol(next());
        } else {
            usage();
        }
    }
    if (request.url.empty() || count < 1 || threads < 1) {
        usage();
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atomic<long> next_message{0};
    std::atomic<long> failures{0};
    auto sender = [&]() {
        while (next_message.fetch_add(1) < count) {
            if (!post(request)) {
                failures.fetch_add(1);
            }
        }
    };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back(sender);
    }
    for (std::thread &thread : senders) {
        thread.join();
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    curl_global_cleanup();
    std::printf("{\"program\": \"floor_sms\", \"count\": %ld, \"threads\": %d, \"seconds\": %.6f, "
                "\"failures\": %ld}\n",
                count, threads, elapsed.count(), failures.load());
    return failures.load() ? 1 : 0;
}
