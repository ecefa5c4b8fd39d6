// Long-option parser: short options, long options with unambiguous
// abbreviations, the "--" end marker and operand permutation. A general
// component: it knows nothing of the program's own options.
// Owns optarg, optind, opterr, optopt and the scan state.
#pragma once

namespace vrak {

// One row of a long-option table; a row whose option_name is null ends it.
struct long_option_entry {
    const char* option_name;
    int arg_mode;   // no_argument, required_argument or optional_argument
    int* store_to;  // where to store code, or null to return it
    int code;
};

constexpr int no_argument = 0;
constexpr int required_argument = 1;
constexpr int optional_argument = 2;

extern char* optarg;
extern int optind;
extern int opterr;
extern int optopt;

// Next option of argv, per optstring and, when longopts is non-null, the long-option table;
// longind, when non-null, receives the table index of a recognised long option. With long_only
// set, a single dash may also introduce a long option.
int _getopt_internal(int argc, char** argv, const char* optstring,
                     const long_option_entry* longopts, int* longind, int long_only);
int getopt(int argc, char** argv, const char* optstring);
int getopt_long(int argc, char** argv, const char* optstring, const long_option_entry* longopts,
                int* longind);

}  // namespace vrak
