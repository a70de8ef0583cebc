/*
 * Defines wait_until: pred is checked at once and then every 50 ms, and false comes only after a
 * check that failed past the deadline.
 */
#pragma once
#include <thread>

namespace tarvo::test {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace tarvo::test
