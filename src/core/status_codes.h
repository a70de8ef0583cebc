// The codes a terminal's failures are reported with: the status code (the
// event id report_status gives; TerminalRecord::status_code), the notice code
// of the notice record, and the results of the person lookup.
#pragma once
#include <cstdint>

namespace tarvo {

namespace status {
constexpr uint8_t kThreadStarted = 113;            // the terminal's thread runs
constexpr uint8_t kAnswerNotReported = 124;        // 7Ch: a command answer's notice refused
constexpr uint8_t kAlarmNotStored = 0x7D;          // an alarm not stored five times
constexpr uint8_t kLookupFailed = 0x80;            // the person lookup failed five times
constexpr uint8_t kListCheckFailed = 0x81;         // the list check failed five times
constexpr uint8_t kBlockListFailed = 0x82;         // a block-list step failed five times
constexpr uint8_t kPassageNotStored = 0x83;        // an online passage not stored five times
constexpr uint8_t kOfflinePassageNotStored = 0x84; // an offline passage not stored five times
constexpr uint8_t kAccessTableRefused = 0x87;      // the access-table update refused five times
constexpr uint8_t kCommandNotRecorded = 142;       // the command structure not recordable
constexpr uint8_t kBenefitPassageNotStored = 0x97;        // 151, online
constexpr uint8_t kBenefitOfflinePassageNotStored = 0x99; // 153, offline
constexpr uint8_t kBenefitCreditFailed = 0x9A;     // the credit update failed
constexpr uint8_t kDebtorNotStored = 0x9B;         // a debtor record not stored
constexpr uint8_t kBenefitConsultFailed = 0x9E;    // five unanswered benefit consults
constexpr uint8_t kDatabaseWaiting = 160;          // turned away while the database fails
constexpr uint8_t kDatabaseLogonFailed = 164;      // no database session for the thread
constexpr uint8_t kThreadEnded = 165;              // the terminal's thread ended
constexpr uint8_t kStalled = 170;                  // the supervisor found the terminal stalled
constexpr uint8_t kReplyTimeout = 0xAB;            // no answer to a reply in time
constexpr uint8_t kTerminalGone = 0xAC;            // the terminal is no longer connected
constexpr uint8_t kCommandResendFailed = 173;      // a command frame resent too often
constexpr uint8_t kTemplateRefused = 0xB4;         // a registered template refused
constexpr uint8_t kManagerDatabaseErrors = 199;    // C7h: the command manager's database errors
constexpr uint8_t kAccessTableNotWritten = 0xCB;   // the access table not written five times
constexpr uint8_t kPendingAccessTableFailed = 204; // CCh: the pending list's access-table update
constexpr uint8_t kListAnswerNotRecorded = 126;    // a valid list answer not recordable
constexpr uint8_t kBadListAnswerNotRecorded = 216; // an invalid list answer not recordable
}  // namespace status

// Notice codes (two digits of the notice record).
namespace notice {
constexpr int kTerminalGone = 14;       // no longer connected, or the reply time-out expired
constexpr int kLookupFailed = 28;       // the person lookup failed five times
constexpr int kListCheckFailed = 29;    // the list check failed five times
constexpr int kUnexpectedAnswer = 30;   // a reply answered with an unexpected message
constexpr int kPassageNotStored = 31;   // a passage record not stored five times
constexpr int kAccessTableFailed = 35;  // the access-table update failed
}  // namespace notice

// Results of the person lookup (and of the lookups shaped like it).
namespace lookup {
constexpr int kNotFound = -2;
constexpr int kNoAnswerYet = -3;     // the recognition server gave no answer yet: try again
constexpr int kNotRecognised = -4;   // fingerprint not recognised, or recognition failed
}  // namespace lookup

}  // namespace tarvo
