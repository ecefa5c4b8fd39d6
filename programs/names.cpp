// Output names and suffixes: recognition of compressed-file suffixes on the
// last 32 characters of a name, derivation of the output name, and the
// shortening of names that a truncating file system cannot hold.
#include "names.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "report.h"
#include "util.h"

namespace vrak {

namespace {

constexpr int suffix_scan_len = 32;

// The current suffix comes first; a null entry ends the list.
const char* recognised_suffixes[] = {z_suffix, ".vk", ".z", ".taz", ".tvk", "-vk", "-z", "_z", nullptr};

}  // namespace

char* get_suffix(char* name) {
    const char** suf = recognised_suffixes;
    // A bare "z" would match any name ending in that letter, so the scan then starts at the second
    // entry.
    if (strcmp(z_suffix, "z") == 0) suf++;

    int nlen = static_cast<int>(strlen(name));
    char copy[suffix_scan_len + 1];
    if (nlen <= suffix_scan_len) {
        strcpy(copy, name);
    } else {
        strcpy(copy, name + nlen - suffix_scan_len);
    }
    strlwr(copy);
    int clen = static_cast<int>(strlen(copy));
    for (; *suf != nullptr; suf++) {
        int slen = static_cast<int>(strlen(*suf));
        // Some character other than '/' must stand before the suffix, so "dir/.z" does not match.
        // The result is counted back from the end of the full name and points into it, even when
        // only the tail was copied.
        if (clen > slen && copy[clen - slen - 1] != '/' && strcmp(copy + clen - slen, *suf) == 0)
            return name + nlen - slen;
    }
    return nullptr;
}

int make_ofname() {
    strcpy(ofname, ifname);
    char* suff = get_suffix(ofname);

    if (decompress) {
        if (suff == nullptr) {
            if (list) return 0;
            if (!verbose && (recursive || quiet)) return 2;
            msg("%s: %s: unknown suffix -- ignored\n", progname, ifname);
            set_warning();
            return 2;
        }
        strlwr(suff);
        if (strcmp(suff, ".tvk") == 0 || strcmp(suff, ".taz") == 0) {
            strcpy(suff, ".tar");
        } else {
            *suff = '\0';
        }
        return 0;
    }

    if (suff != nullptr) {
        if (verbose || (!recursive && !quiet))
            msg("%s: %s already has %s suffix -- unchanged\n", progname, ifname, suff);
        set_warning();
        return 2;
    }
    // The caller has checked that the name and the suffix fit in ofname.
    save_orig_name = 0;
    strcat(ofname, z_suffix);
    return 0;
}

// The name is looked up without its last character through a copy: the
// signal handler may read ofname at any moment to remove the output.
int name_too_long(const char* name, const file_status* st) {
    std::string shorter(name);
    if (shorter.empty()) return 0;
    shorter.pop_back();
    struct stat tst;
    return stat(shorter.c_str(), &tst) == 0 && tst.st_ino == st->st_ino && tst.st_dev == st->st_dev;
}

void shorten_name(char* name) {
    char* p = get_suffix(name);
    if (p == nullptr) error("can't recover suffix\n");
    *p = '\0';
    save_orig_name = 1;

    size_t len = strlen(name);
    if (len > 4 && strcmp(p - 4, ".tar") == 0) {
        strcpy(p - 4, ".tvk");
        return;
    }

    char* last = basename(name);
    char* trunc = nullptr;
    // Looks for a dot-separated part longer than 3 characters, then 2, then 1; the rightmost one
    // in a pass wins and loses its last character. "archive.data.c" becomes "archive.dat.c" before
    // the suffix is added.
    for (int min_part = 3; min_part > 0 && trunc == nullptr; min_part--) {
        for (char* q = last; *q;) {
            size_t plen = strcspn(q, ".");
            if (plen > static_cast<size_t>(min_part)) trunc = q + plen - 1;
            q += plen;
            if (*q) q++;
        }
    }

    if (trunc != nullptr) {
        do {
            trunc[0] = trunc[1];
        } while (*trunc++);
        // The loop stops one past the copied NUL; stepping back lets the suffix overwrite it.
        trunc--;
    } else {
        // Here no part has more than one character, so the suffix replaces the last part: "a.b"
        // keeps only "a".
        trunc = strrchr(last, '.');
        if (trunc == nullptr) error("internal error in shorten_name");
        if (trunc[1] == '\0') trunc--;
    }
    strcpy(trunc, z_suffix);
}

}  // namespace vrak
