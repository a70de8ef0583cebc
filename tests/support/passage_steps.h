// Steps of a passage that the integration tests share.
#pragma once
#include <chrono>
#include <string>

#include "sim/kelvo_sim.h"

namespace tarvo::test {

// Presents the badge and returns the "Y" body ("send failed" or "no reply"
// when none came within wait); the terminal then reports a refusal, so that
// the server is ready for the terminal's next badge.
inline std::string badge_then_refuse(tarvo::sim::Terminal& terminal, const tarvo::sim::BadgeOptions& badge,
                                     std::chrono::milliseconds wait) {
    if (!terminal.send_data(tarvo::sim::badge_body(badge))) return "send failed";
    auto y = terminal.wait_frame(wait, tarvo::sim::with_action('Y'));
    if (!y) return "no reply";
    tarvo::sim::ActionOptions w;
    w.event_class = tarvo::sim::kClassRefused;
    w.time = badge.time;
    terminal.send_data(tarvo::sim::action_body(w));
    terminal.wait_frame(wait, tarvo::sim::with_action('Z'));
    return y->body;
}

}  // namespace tarvo::test
