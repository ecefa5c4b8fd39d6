// The compressor as an object: Encoder writes one complete member (header,
// DEFLATE stream, trailer) of everything a Source delivers into a Sink. It
// owns all the compressor's working memory (window, hash chains, symbol
// buffers, trees, bit writer); separate encoders work independently, so
// several can run at once in different threads. One encoder can write any
// number of members, one after another.
#pragma once

#include <cstdint>
#include <memory>

#include "error.h"
#include "io.h"

namespace vrak {

struct EncodeOptions {
    int level = 6;               // 1 (fastest) to 9 (best)
    const char* name = nullptr;  // stored as the original name when not null (as given)
    int64_t time_stamp = 0;      // seconds; stored when it fits 32 unsigned bits, else 0
};

struct EncodeResult {
    int64_t bytes_in = 0;      // input bytes
    int64_t bytes_out = 0;     // member bytes written
    int64_t header_bytes = 0;  // header and trailer bytes of the member
    uint32_t crc = 0;          // CRC-32 of the input
};

class Encoder {
  public:
    // Allocates the working memory; throws Error memory when there is none.
    Encoder();
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Writes one member of the whole input. The output leaves in pieces of
    // 16384 bytes (the last one shorter). The source is read until it
    // returns 0, and not after. Throws Error: bad_level before anything is
    // read or written, read (with errno) when the source fails, and whatever
    // the sink throws; the encoder can write its next member after any of
    // them.
    EncodeResult compress(Source& src, Sink& sink, const EncodeOptions& options);

    // Largest size of a member without a name for n input bytes, at any
    // level: 18 + (9 n + 10 (n / 4096 + 1) + 39) / 8 (see member_writer.cpp).
    static uint64_t bound(uint64_t n);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vrak
