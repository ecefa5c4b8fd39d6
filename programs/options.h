// The command's options: the short-option string and the long-option table
// that the driver parses its arguments and VRAK with, and that the option
// tests check abbreviations against.
#pragma once

#include "getopt.h"

namespace vrak {

// Code of --extreme, which has no short form.
inline constexpr int extreme_option = 0x100;

inline constexpr const char* short_options = "ab:cdfhklLnqrS:tT:vVZ123456789";

inline constexpr long_option_entry longopts[] = {
    {"ascii", no_argument, nullptr, 'a'},         {"to-stdout", no_argument, nullptr, 'c'},
    {"stdout", no_argument, nullptr, 'c'},        {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},          {"keep", no_argument, nullptr, 'k'},
    {"list", no_argument, nullptr, 'l'},          {"license", no_argument, nullptr, 'L'},
    {"no-name", no_argument, nullptr, 'n'},       {"quiet", no_argument, nullptr, 'q'},
    {"silent", no_argument, nullptr, 'q'},        {"recurse", no_argument, nullptr, 'r'},
    {"suffix", required_argument, nullptr, 'S'},  {"test", no_argument, nullptr, 't'},
    {"threads", required_argument, nullptr, 'T'}, {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},       {"fast", no_argument, nullptr, '1'},
    {"best", no_argument, nullptr, '9'},          {"lzw", no_argument, nullptr, 'Z'},
    {"bits", required_argument, nullptr, 'b'},    {"extreme", no_argument, nullptr, extreme_option},
    {nullptr, 0, nullptr, 0},
};

}  // namespace vrak
