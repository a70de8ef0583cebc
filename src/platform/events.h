// Where reported events go: syslog by default, or a capture file named by
// TARVO_EVENT_LOG (one line per event: the type, a blank, the event text), used by tests.
#pragma once
#include <string>

namespace tarvo::platform {

class EventSink {
public:
    virtual ~EventSink() = default;
    // type: 1 error, 2 warning, 4 information. text: the full event text.
    virtual void report(int type, int id, const std::string& text) = 0;
};

// Picks the sink from the environment; source is the event source name.
void open_event_sink(const std::string& source);
// Replaces the sink (tests); nullptr restores the default chosen by open_event_sink.
void set_event_sink(EventSink* sink);
void emit_event(int type, int id, const std::string& text);

}  // namespace tarvo::platform
