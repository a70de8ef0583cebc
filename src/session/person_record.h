// Positions in the person access record that the decision and the passage
// recording read and write (the lookup fills the record; the windows at 31,
// 277 and 359 are read through rules.h).
#pragma once

namespace tarvo::person_at {

constexpr int kPassword = 15;
constexpr int kPersonKind = 21;
constexpr int kSituation = 22;
constexpr int kAreaLevel = 23;
constexpr int kValidity = 227;
constexpr int kLastPassageDate = 237;
constexpr int kLastPassageTime = 243;
constexpr int kLastTerminal = 247;
constexpr int kBreakRule = 262;
constexpr int kMessageText = 317;
constexpr int kMessageCount = 355;
constexpr int kLastMeal = 393;
constexpr int kSubstitute = 403;
constexpr int kAreaControl = 493;
constexpr int kRestriction = 494;
constexpr int kGroupCheck = 496;
constexpr int kValidityCheck = 497;
constexpr int kLeaveCheck = 498;
constexpr int kLevelZeroRefuses = 500;
constexpr int kTemplateSet1 = 519;
constexpr int kTemplateSet2 = 932;
constexpr int kTemplateLevel = 1345;
constexpr int kTemplateSet3 = 1346;
constexpr int kTemplateSetSize = 413;

}  // namespace tarvo::person_at
