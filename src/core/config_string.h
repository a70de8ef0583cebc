// The terminal's configuration string (cBuf, 20 characters), as the
// configuration lookup gives it and the terminal record keeps it: positions
// and the values the code looks at.
#pragma once

namespace tarvo {

namespace config_at {
constexpr int kSize = 20;
constexpr int kType = 0;               // terminal_type
constexpr int kPlantA = 1;             // plant_a, 3 characters
constexpr int kTemplateTech = 4;       // template_tech: "0" no fingerprints
constexpr int kPlantB = 5;             // plant_b, 3: the terminal's plant
constexpr int kPlantSize = 3;
constexpr int kSkipOfflineLookup = 8;  // skip_offline_lookup
constexpr int kBreakEntry = 9;         // break_rule_entry
constexpr int kBreakExit = 10;         // break_rule_exit
constexpr int kRest = 11;              // rest_rule: the meal-interval rule
constexpr int kExtra = 12;             // extra_rule: the extra exit window rule
constexpr int kWorkDay = 17;           // the card's work-day control
constexpr int kPlate = 18;             // plate_rule: direction rule of the plate check
constexpr int kMessage = 19;           // message_rule: direction rule of the daily message
}  // namespace config_at

// What a terminal without configuration gets.
constexpr char kConfigDefaults[config_at::kSize + 1] = "10000000000000000000";
constexpr char kNoPlant[config_at::kPlantSize + 1] = "000";

// terminal_type values.
constexpr char kTypeRestaurant = '2';   // restaurant terminal
constexpr char kTypeWindowClass = '3';  // special time-window class
constexpr char kTypeBenefit = '5';      // benefit terminal
constexpr char kTypeUnknown = '~';      // not configured

}  // namespace tarvo
