/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Allocation accounting and the test hooks built on it. Every platform allocation passes through
 * allocation_should_fail(), so a test can fail exactly the k-th one and count what is left over.
 * Plain atomics: allocations happen on any thread, and the counters must never take a lock.
 *
 * Also the REGISTER journal (see pbx/testing.h): under its own lock, in standard containers
 * outside the platform's accounting, so recording is never an allocation a test counts or fails.
 */
#include "asterisk.h"

#include "internal.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include "pbx/testing.h"
}

namespace
{

/* Allocations still to pass before the chosen one fails; 0 when no failure is armed. */
std::atomic<long> fail_countdown{0};
std::atomic<bool> failure_happened{false};
std::atomic<long> allocation_count{0};
std::atomic<long> live_allocations{0};
std::atomic<long> live_ao2_objects{0};

struct sent_register {
    std::string server_uri;
    std::string client_uri;
    std::string outbound_auth;
};

/* A deque: recording never moves the entries a test may be reading. */
struct register_journal {
    std::mutex lock;
    size_t count = 0;
    std::deque<sent_register> details;
};

/* Never destroyed: modules may still record while the process runs its exit handlers. */
register_journal &journal()
{
    static auto *state = new register_journal;
    return *state;
}

} // namespace

namespace pbx
{

bool allocation_should_fail() noexcept
{
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    long remaining = fail_countdown.load(std::memory_order_relaxed);
    // Only the thread that takes the countdown from 1 to 0 fails, however many race here.
    while (remaining > 0) {
        if (fail_countdown.compare_exchange_weak(remaining, remaining - 1,
                                                 std::memory_order_acq_rel)) {
            if (remaining == 1) {
                failure_happened.store(true, std::memory_order_release);
                return true;
            }
            return false;
        }
    }
    return false;
}

void live_allocations_add(long delta) noexcept
{
    live_allocations.fetch_add(delta, std::memory_order_relaxed);
}

void live_ao2_objects_add(long delta) noexcept
{
    live_ao2_objects.fetch_add(delta, std::memory_order_relaxed);
}

} // namespace pbx

extern "C" {

void pbx_test_fail_allocation(long k)
{
    failure_happened.store(false, std::memory_order_release);
    fail_countdown.store(k > 0 ? k : 0, std::memory_order_release);
}

long pbx_test_allocation_count(void)
{
    return allocation_count.load(std::memory_order_relaxed);
}

void pbx_test_reset_allocation_count(void)
{
    allocation_count.store(0, std::memory_order_relaxed);
}

int pbx_test_allocation_failed(void)
{
    return failure_happened.load(std::memory_order_acquire) ? 1 : 0;
}

long pbx_test_live_allocations(void)
{
    return live_allocations.load(std::memory_order_relaxed);
}

long pbx_test_live_ao2_objects(void)
{
    return live_ao2_objects.load(std::memory_order_relaxed);
}

size_t pbx_test_register_count(void)
{
    register_journal &j = journal();
    std::lock_guard<std::mutex> guard(j.lock);
    return j.count;
}

int pbx_test_register_get(size_t index, struct pbx_test_register *out)
{
    register_journal &j = journal();
    std::lock_guard<std::mutex> guard(j.lock);
    if (!out || index >= j.details.size()) {
        return -1;
    }
    const sent_register &sent = j.details[index];
    out->server_uri = sent.server_uri.c_str();
    out->client_uri = sent.client_uri.c_str();
    out->outbound_auth = sent.outbound_auth.c_str();
    return 0;
}

void pbx_test_reset_registers(void)
{
    register_journal &j = journal();
    std::lock_guard<std::mutex> guard(j.lock);
    j.count = 0;
    j.details.clear();
}

void pbx_sip_register_sent(const char *server_uri, const char *client_uri,
                           const char *outbound_auth)
{
    register_journal &j = journal();
    std::lock_guard<std::mutex> guard(j.lock);
    // Details stay in step with the count: once one is missing, none after it is kept.
    bool detailed = j.details.size() == j.count && j.count < PBX_TEST_REGISTER_DETAILS;
    ++j.count;
    if (!detailed) {
        return;
    }
    try {
        j.details.push_back({server_uri ? server_uri : "", client_uri ? client_uri : "",
                             outbound_auth ? outbound_auth : ""});
    } catch (const std::bad_alloc &) {
        // Counted only: this index and every later one read as absent until the next reset.
    }
}

} // extern "C"
