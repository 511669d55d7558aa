/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The SMS provider's answer: the input is the body a provider sent back, collected through the
 * transfer's write callback and judged as a send would judge it. Besides crashes and leaks, the
 * checks are the ones the log promises: whatever the answer holds, no log line carries the
 * trunk's keycode or SMS password in the clear, or a control character that could forge a line.
 *
 * Input: the first byte picks the provider (low bit: 0 callharbor, 1 nx) and the answer's HTTP
 * status (the next two bits: 200, 202, 401, 404); the rest is the body.
 */
#include "asterisk.h"

#include "../../module/vantora_sms.cpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"

using fuzzsupport::check;

namespace
{

/* Canaries: long enough that the masks keep only their last four characters. */
const char fuzz_keycode[] = "KEYCODECANARY0123456789";
const char fuzz_sms_password[] = "SMSPASSCANARY98765";
const char fuzz_sms_user[] = "sms-user";
const char fuzz_number[] = "5551230001";
const char fuzz_to[] = "15557654321";

std::mutex log_guard;
std::vector<std::string> log_lines;

void capture(int, const char *line, void *)
{
    std::lock_guard<std::mutex> lock(log_guard);
    log_lines.emplace_back(line);
}

/* One trunk record per provider, made once (malloc'd: it is not platform memory). */
struct vantora_config *make_record(uint32_t provider)
{
    static const char name[] = "fuzz-trunk";
    auto *config = static_cast<struct vantora_config *>(
        calloc(1, sizeof(struct vantora_config) + sizeof(name)));
    check(config != nullptr, "trunk record allocated");
    config->provider = provider;
    ast_copy_string(config->keycode, fuzz_keycode, sizeof(config->keycode));
    config->config_timeout_ms = 10000;
    config->config_retries = 3;
    config->config_retry_wait_ms = 1000;
    memcpy(config->name, name, sizeof(name));
    return config;
}

struct vantora_config *records[2];

void free_records()
{
    free(records[0]);
    free(records[1]);
    records[0] = records[1] = nullptr;
}

/* One answer judged; then the log it left is searched for the secrets. */
void run_input(const uint8_t *data, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(log_guard);
        log_lines.clear();
    }
    {
        ao2_owner<struct sms_did> did =
            make_did(records[data[0] & 1], fuzz_number, fuzz_sms_user, fuzz_sms_password);
        check(static_cast<bool>(did), "sender record allocated");
        vantora::str_owner text(ast_str_create(4096));
        check(static_cast<bool>(text), "answer buffer allocated");
        /* As the transfer stores an answer: the bytes up to the first NUL. */
        ast_str_append_substr(text.address(), 0, reinterpret_cast<const char *>(data + 1),
                              size - 1);
        static const long statuses[] = {200, 202, 401, 404};
        const long status = statuses[(data[0] >> 1) & 3];
        int result = judge_answer(text.get(), *did, fuzz_to, status);
        check(result == 0 || result == -1, "an answer is accepted or refused");
        check(status < 300 || result == -1, "an answer of an error status is a refusal");
    }
    std::lock_guard<std::mutex> lock(log_guard);
    for (const std::string &line : log_lines) {
        if (line.find(fuzz_keycode) != std::string::npos ||
            line.find(fuzz_sms_password) != std::string::npos) {
            fprintf(stderr, "fuzz: log line with a secret: %s\n", line.c_str());
            fuzzsupport::fail("no log line carries the keycode or the SMS password");
        }
        for (unsigned char c : line) {
            check(c >= 0x20 && c != 0x7f, "no log line holds a control character");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzsupport::start_host({});
    pbx_test_set_log_sink(capture, nullptr);
    records[0] = make_record(0);
    records[1] = make_record(1);
    fuzzsupport::host().before_stop = free_records;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0) {
        fuzzsupport::run_without_leaks([&] { run_input(data, size); });
    }
    return 0;
}
