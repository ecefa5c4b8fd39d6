// Format detection and member header reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "context.h"
#include "decoder.h"
#include "format.h"
#include "member_reader.h"

namespace vrak {

// The decoder that detection has chosen for the data that follows.
enum class work_kind { none, member, pack, lzw, lzh, copy };

// What detection has learnt about the input, from its first member to the
// current one.
struct detection {
    Detection found = Detection::refused;  // by the last detection
    int method = STORED;                   // of the last member detected
    work_kind work = work_kind::none;
    bool last_member = false;  // no member can follow the current one
    int part_nb = 0;           // detections so far
    int64_t header_bytes = 0;  // of the first member, set by its detection (0 otherwise)
    int64_t time_stamp = 0;    // the member's, or the options' default
    bool pkzip = false;        // the input is a PKZIP archive
    zip_entry zip;             // its first entry
    bool has_name = false;     // the first member's stored name was read
    std::string name;          // its last path component
};

// Reads the magic at the input position and, for a member, its whole header;
// updates d. What it found, also kept in d.found.
Detection detect(DecodeContext& c, const DecodeOptions& opt, detection& d);

// The length of the member header at the start of p, magic included, when
// detection would take it as a member of its own format without a refusal
// and it lies wholly in p; else 0. A prediction for the parallel decoder,
// which looks for members ahead of the serial position: detect() stays the
// judge of every header it reads.
size_t member_header_size(std::span<const uint8_t> p);

// Puts the two examined magic bytes back in front of the unread input, so
// that the pass-through writes them (first, second: the bytes, -1 for none;
// ptr_after_first: inptr right after the first was fetched).
void unread_magic(DecodeContext& c, int first, int second, unsigned ptr_after_first);

}  // namespace vrak
