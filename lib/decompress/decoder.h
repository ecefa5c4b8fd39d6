// The decompressor as an object: Decoder recognises the format of its input
// (its own members, the first entry of a PKZIP archive, compress, pack and
// LZH data, or, when allowed, anything to pass through), reads member
// headers, and decodes member after member into a Sink, checking CRC and
// length where the format records them. It owns the input buffer, the
// output window and every decoder's tables; separate decoders work
// independently, so several can run at once in different threads.
//
// Refusals, warnings and notes that leave the work going on (not compressed
// data, an unknown method, a second PKZIP entry, trailing garbage...) reach
// the Reporter as Diagnostics; corrupt or cut data, failed reads and writes
// throw Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"
#include "io.h"

namespace vrak {

// Bits of DecodeOptions::formats: the formats that detection recognises.
constexpr unsigned FORMAT_MEMBER = 0x01;
constexpr unsigned FORMAT_PKZIP = 0x02;
constexpr unsigned FORMAT_LZW = 0x04;
constexpr unsigned FORMAT_PACK = 0x08;
constexpr unsigned FORMAT_LZH = 0x10;
constexpr unsigned FORMAT_ALL = 0x1f;

struct DecodeOptions {
    int force = 0;                   // 2 or more: decode members with unknown flags anyway
    bool pass_through = false;       // copy data in no known format unchanged (-f with -c)
    bool to_stdout = false;          // output is a stream: a PKZIP archive with more entries
                                     // is decoded with a warning instead of refused
    bool keep_name = true;           // read the stored original name (else skip it)
    size_t name_room = 1024;         // bytes the stored name may take, its zero included;
                                     // more is fatal (Fault::name_too_long)
    int64_t default_time_stamp = 0;  // time_stamp() for inputs that record none
    int threads = 1;                 // processors that may decode DEFLATE members, 0 for all;
                                     // more than one decodes large members in parallel, with
                                     // the same outcome
    size_t chunk_size = 0;           // compressed bytes per parallel piece, 0 for the default
    bool always_workers = false;     // workers even beyond the processors and on a machine
                                     // with none to spare (the same outcome; for tests)
    unsigned formats = FORMAT_ALL;   // what detection recognises; the rest is taken as data
                                     // in no known format (refused, trailing or passed through)
};

// What a detection found at the input position.
enum class Detection : uint8_t {
    member,            // a member or other data to decode
    refused,           // nothing to decode; reported as a refusal
    trailing_garbage,  // data that is no member after a decoded one; reported as a warning
};

// How a run of members ended.
enum class MembersResult : uint8_t {
    complete,          // every member decoded, up to the end of the input
    trailing_garbage,  // every member decoded, then data that is no member
    failed,            // a member or a later header failed; reported
};

class Decoder {
  public:
    // Reads from src and reports to reporter, both the caller's and both
    // outliving the decoder. Throws Error (ErrorCode::memory) when its
    // working memory cannot be had.
    Decoder(Source& src, Reporter& reporter, const DecodeOptions& options);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Reads the magic and, for a member, its header, at the input position.
    // Detection::member when there is something to decode (method() says
    // how); refused after a refusal (reported); trailing_garbage when data
    // that is no member follows a decoded one (reported as a warning).
    Detection detect();

    // Decodes the member whose header detect has read, and every member
    // after it, into sink: complete when the input ends after a member,
    // trailing_garbage when the last detection found that, failed when a
    // member (or the header of a later one) failed (reported). Called once,
    // after a detect that found a member. bytes_out counts the last member
    // only.
    MembersResult decode_members(Sink& sink);

    // The method code of the member the last detection found (STORED,
    // COMPRESSED, PACKED, LZHED, DEFLATED; STORED also for pass-through);
    // meaningful only after Detection::member.
    int method() const;
    // The code of the first refusal reported so far, ErrorCode::ok if none.
    ErrorCode refusal() const;
    bool last_member() const;  // no member can follow (PKZIP, compress, LZH, pass-through)
    int part_nb() const;       // detections so far
    // Header and trailer bytes of the first member, set by its detection;
    // every later detection sets 0.
    int64_t header_bytes() const;
    int64_t time_stamp() const;    // the last detected member's time, or default_time_stamp
    bool has_stored_name() const;  // the first header held a name and keep_name was set
    const std::string& stored_name() const;  // its last path component
    int64_t bytes_in() const;                // input bytes read so far
    int64_t bytes_out() const;               // output bytes of the current member

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vrak
