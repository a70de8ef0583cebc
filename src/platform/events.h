// Where reported events go: the system log by default (a datagram to
// /dev/log, or to the socket named by TARVO_SYSLOG_SOCKET), or a capture file
// named by TARVO_EVENT_LOG (one line per event: the type, a blank, the event
// text).
#pragma once
#include <string>

namespace tarvo {

// Event types.
enum EventType : int {
    kEventError = 1,
    kEventWarning = 2,
    kEventInfo = 4,
};

}  // namespace tarvo

namespace tarvo::platform {

class EventSink {
public:
    virtual ~EventSink() = default;
    // source: the event source name (the syslog ident). type: 1 error,
    // 2 warning, 4 information. text: the full event text.
    virtual void report(const std::string& source, int type, int id, const std::string& text) = 0;
};

// Replaces the sink (tests); nullptr restores the default.
void set_event_sink(EventSink* sink);
// Every event names its source, so that the first one already carries it.
void emit_event(const std::string& source, int type, int id, const std::string& text);

}  // namespace tarvo::platform
