// Block lists: the information blocks that place the SAD and type groups in a
// badge number, the block and exception lists of both groups, the chain of
// states that checks them on an online query, and the list of people
// accepted without registration.
#pragma once
#include <string>

namespace tarvo {

// Reads the named information block (up to 10 characters) into contents.
// Returns the function's answer (1 found, 0 not found) or -1.
int ler_info_bloq(int nt, const char* name, std::string& contents, short* ind = nullptr);

}  // namespace tarvo

namespace tarvo {

// Where an information block places its group in the matricula: the first
// character (counted from 1), the width, and the width as the digit that the
// block functions are given.
struct BlockPlace {
    int position = 0;
    int width = 0;
    char width_digit = '0';
};

// The widest SAD and type groups.
constexpr int kSadMaxWidth = 4;
constexpr int kTypeMaxWidth = 3;

// Reads a block's contents: position at characters 5-6, width at 7 (a
// character below "0" counts as "0"). False when the contents are too short,
// not digits, or place a group (or, for the SAD, the SAD digits) outside the
// 12-character matricula or wider than max_width.
bool parse_info_block(const std::string& contents, int max_width, BlockPlace& place);
// The group of the matricula at the place, NUL-terminated (out holds
// place.width + 1 characters).
void take_group(const char* matricula, const BlockPlace& place, char* out);
// The SAD digits as a number: the two digits at the place when the width is
// 2, else the one digit there; -1 when they are not decimal digits.
int sad_digits(const char* matricula, const BlockPlace& place);

// Reads the "SAD" and "TIPO" blocks at a terminal thread's start; when either
// read gives 0 or less, or a block cannot be used, the block-list feature is
// switched off for the process.
void read_block_information(int nt);
// True while the block-list feature is on (BLOQST set and both blocks read).
bool block_information_on();
// The places last read (only meaningful while the feature is on).
BlockPlace sad_place();
BlockPlace type_place();

}  // namespace tarvo

namespace tarvo {

// The list of people accepted without registration: 0 on the list, -2 not
// on it, other values a failure.
int cons_lista_branca(int nt, const char* matricula);

// The block and exception lists. cons_sad_bloq and cons_tipo_bloq: 1 blocked,
// 0 or -2 not blocked; the exception lists: 0 exempted, -2 not; other values
// are failures.
int cons_sad_bloq(int nt, const char* sad_group, char width_digit);
int cons_sad_excecoes(int nt, const char* matricula);
int cons_tipo_bloq(int nt, const char* type_group, char width_digit);
int cons_tipo_excecoes(int nt, const char* matricula);

// The online query's block-list chain (data process states). It starts at
// sad_check after the person lookup and ends with the block-list reply (a
// person not registered) or ProcessaRegCadastrado.
void sad_check(int nt);
void sad_exception_check(int nt);
void type_check(int nt);
void type_exception_check(int nt);
void block_list_check(int nt);
void block_list_reply(int nt);

// Clears the four block-list results of the terminal and, in block-list mode,
// takes the SAD digits of its matricula (the router, for every online query).
void block_list_start(int nt);

// Block-list mode: BLOQST set and the information blocks read.
bool block_list_mode();

}  // namespace tarvo
