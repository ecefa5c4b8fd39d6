// Long-option parser. Walks an argument vector one option at a time: short options (grouped, with
// the argument attached or in the next element), long options (any unambiguous abbreviation, with
// the argument after '=' or in the next element), the "--" end marker and operands. By default the
// operands are moved, in place, behind the options, so that when the scan ends they stand together
// from optind on, each group in its original order. Diagnostics go to standard error and begin
// with element 0 of the vector.
// Owns optarg, optind, opterr, optopt and the private scan state (nextchar, ordering,
// first_nonopt, last_nonopt).
#include "getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vrak {

char* optarg = nullptr;
int optind = 0;  // 0: the next call starts a new scan
int opterr = 1;
int optopt = '?';

namespace {

// Scanning orders.
constexpr int STOP_AT_OPERAND = 0;    // the first operand ends the scan
constexpr int PERMUTE_OPERANDS = 1;   // operands are moved behind the options
constexpr int OPERANDS_IN_ORDER = 2;  // each operand is returned in place as code 1

// Where the next call goes on inside the current element; null or empty: take the next element.
char* nextchar = nullptr;
int ordering = PERMUTE_OPERANDS;
// The operands skipped so far occupy argv[first_nonopt] .. argv[last_nonopt - 1].
int first_nonopt = 1;
int last_nonopt = 1;

int my_strlen(const char* str) {
    int n = 0;
    while (str[n] != '\0') n++;
    return n;
}

// First occurrence of chr in str, or null; the terminating NUL never matches.
const char* my_index(const char* str, int chr) {
    for (; *str != '\0'; str++) {
        if (*str == chr) return str;
    }
    return nullptr;
}

// Moves the options processed last (argv[last_nonopt] .. argv[optind - 1]) in front of the
// operands skipped before them (argv[first_nonopt] .. argv[last_nonopt - 1]), each block keeping
// its order, by three reversals. Afterwards the operands occupy first_nonopt .. optind - 1.
void exchange(char** argv) {
    // The blocks are only well formed while a scan is under way; a call made after the scan has
    // ended (optind moved back onto the operands) must not reverse a negative run.
    if (first_nonopt > last_nonopt || last_nonopt > optind) return;
    int options = optind - last_nonopt;
    std::reverse(argv + first_nonopt, argv + optind);
    std::reverse(argv + first_nonopt, argv + first_nonopt + options);
    std::reverse(argv + first_nonopt + options, argv + optind);
    first_nonopt += options;
    last_nonopt = optind;
}

bool is_operand(const char* element) { return element[0] != '-' || element[1] == '\0'; }

// Long option at nextchar, in the element argv[optind]. Returns the result of the call, or 0
// with *as_short set when, in long-only mode, the text is to be taken as short options instead.
int long_option(int argc, char** argv, const char* optstring, const long_option_entry* longopts,
                int* longind, int long_only, bool* as_short) {
    char* nameend = nextchar;
    while (*nameend != '\0' && *nameend != '=') nameend++;
    int namelen = static_cast<int>(nameend - nextchar);

    // An exact match wins wherever it stands; otherwise the first abbreviation is taken and any
    // further one makes the element ambiguous.
    const long_option_entry* found = nullptr;
    int found_index = 0;
    bool exact = false;
    bool ambiguous = false;
    for (int i = 0; longopts[i].option_name != nullptr; i++) {
        const long_option_entry* p = &longopts[i];
        if (std::strncmp(p->option_name, nextchar, static_cast<size_t>(namelen)) != 0) continue;
        if (my_strlen(p->option_name) == namelen) {
            found = p;
            found_index = i;
            exact = true;
            break;
        }
        if (found == nullptr) {
            found = p;
            found_index = i;
        } else {
            ambiguous = true;
        }
    }

    char* element = argv[optind];
    if (ambiguous && !exact) {
        if (opterr) std::fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], element);
        nextchar += my_strlen(nextchar);
        optind++;
        return '?';
    }

    if (found != nullptr) {
        optind++;
        if (*nameend == '=') {
            if (found->arg_mode != no_argument) {
                optarg = nameend + 1;
            } else {
                if (opterr) {
                    if (element[1] == '-') {
                        std::fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n",
                                     argv[0], found->option_name);
                    } else {
                        std::fprintf(stderr, "%s: option `%c%s' doesn't allow an argument\n",
                                     argv[0], element[0], found->option_name);
                    }
                }
                nextchar += my_strlen(nextchar);
                return '?';
            }
        } else if (found->arg_mode == required_argument) {
            if (optind < argc) {
                optarg = argv[optind++];
            } else {
                if (opterr) {
                    std::fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0],
                                 element);
                }
                nextchar += my_strlen(nextchar);
                return optstring[0] == ':' ? ':' : '?';
            }
        }
        nextchar += my_strlen(nextchar);
        if (longind != nullptr) *longind = found_index;
        if (found->store_to != nullptr) {
            *found->store_to = found->code;
            return 0;
        }
        return found->code;
    }

    // Long-only mode: a single-dash element that is no long option may be short options.
    if (long_only && element[1] != '-' && my_index(optstring, *nextchar) != nullptr) {
        *as_short = true;
        return 0;
    }
    if (opterr) {
        if (element[1] == '-') {
            std::fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], nextchar);
        } else {
            std::fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0], element[0], nextchar);
        }
    }
    nextchar += my_strlen(nextchar);
    optind++;
    return '?';
}

// The short option at nextchar, in the element argv[optind].
int short_option(int argc, char** argv, const char* optstring) {
    char ch = *nextchar++;
    const char* in_optstring = my_index(optstring, ch);
    int c = static_cast<unsigned char>(ch);  // never negative, so never mistaken for -1
    if (*nextchar == '\0') optind++;

    if (in_optstring == nullptr || c == ':') {
        if (opterr) std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
        optopt = c;
        return '?';
    }
    if (in_optstring[1] != ':') return c;

    if (in_optstring[2] == ':') {  // optional argument: only the rest of the same element
        if (*nextchar != '\0') {
            optarg = nextchar;
            optind++;
        }
    } else if (*nextchar != '\0') {
        optarg = nextchar;
        optind++;
    } else if (optind >= argc) {
        if (opterr) std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
        optopt = c;
        c = optstring[0] == ':' ? ':' : '?';
    } else {
        optarg = argv[optind++];  // the next element, whatever it looks like
    }
    nextchar = nullptr;
    return c;
}

}  // namespace

int _getopt_internal(int argc, char** argv, const char* optstring,
                     const long_option_entry* longopts, int* longind, int long_only) {
    optarg = nullptr;

    if (optind == 0) {
        optind = first_nonopt = last_nonopt = 1;
        nextchar = nullptr;
        if (optstring[0] == '-') {
            ordering = OPERANDS_IN_ORDER;
        } else if (optstring[0] == '+') {
            ordering = STOP_AT_OPERAND;
        } else if (std::getenv("POSIXLY_CORRECT") != nullptr) {
            ordering = STOP_AT_OPERAND;
        } else {
            ordering = PERMUTE_OPERANDS;
        }
    }
    // The order prefix is skipped on every call of the scan, not only the first, so that it is
    // never taken for an option character and a ':' behind it still selects the ':' result.
    if (optstring[0] == '-' || optstring[0] == '+') optstring++;
    // An index beyond the vector (an empty vector, or one set so by the caller) means the end.
    if (optind > argc) optind = argc;

    if (nextchar == nullptr || *nextchar == '\0') {
        if (ordering == PERMUTE_OPERANDS) {
            if (first_nonopt != last_nonopt && last_nonopt != optind) {
                exchange(argv);
            } else if (last_nonopt != optind) {
                first_nonopt = optind;
            }
            while (optind < argc && is_operand(argv[optind])) optind++;
            last_nonopt = optind;
        }

        // "--" ends the options: it is consumed, moved in front of the skipped operands, and
        // everything behind it is an operand.
        if (optind < argc && std::strcmp(argv[optind], "--") == 0) {
            optind++;
            if (first_nonopt != last_nonopt && last_nonopt != optind) {
                exchange(argv);
            } else if (first_nonopt == last_nonopt) {
                first_nonopt = optind;
            }
            last_nonopt = optind = argc;
        }

        if (optind >= argc) {
            if (first_nonopt != last_nonopt) optind = first_nonopt;
            return -1;
        }

        if (is_operand(argv[optind])) {
            if (ordering == STOP_AT_OPERAND) return -1;
            optarg = argv[optind++];  // OPERANDS_IN_ORDER
            return 1;
        }

        nextchar = argv[optind] + 1;
        if (longopts != nullptr && argv[optind][1] == '-') nextchar++;
    }

    if (longopts != nullptr && argv[optind][0] == '-' && (argv[optind][1] == '-' || long_only)) {
        bool as_short = false;
        int result = long_option(argc, argv, optstring, longopts, longind, long_only, &as_short);
        if (!as_short) return result;
    }
    return short_option(argc, argv, optstring);
}

int getopt(int argc, char** argv, const char* optstring) {
    return _getopt_internal(argc, argv, optstring, nullptr, nullptr, 0);
}

int getopt_long(int argc, char** argv, const char* optstring, const long_option_entry* longopts,
                int* longind) {
    return _getopt_internal(argc, argv, optstring, longopts, longind, 0);
}

}  // namespace vrak
