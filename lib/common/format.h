// Constants of the formats the library writes and reads: method codes,
// magics, the member header's flag bits and the PKZIP local header layout.
#pragma once

namespace vrak {

// Method codes (the member header's method byte and the PKZIP method field).
constexpr int STORED = 0;
constexpr int COMPRESSED = 1;
constexpr int PACKED = 2;
constexpr int LZHED = 3;
constexpr int DEFLATED = 8;
constexpr int MAX_METHODS = 9;

// Two-byte magics.
constexpr unsigned char MEMBER_MAGIC[2] = {0x1f, 0x8b};
constexpr unsigned char OLD_MEMBER_MAGIC[2] = {0x1f, 0x9e};
constexpr unsigned char PACK_MAGIC[2] = {0x1f, 0x1e};
constexpr unsigned char LZW_MAGIC[2] = {0x1f, 0x9d};
constexpr unsigned char LZH_MAGIC[2] = {0x1f, 0xa0};
constexpr unsigned char PKZIP_MAGIC[4] = {0x50, 0x4b, 0x03, 0x04};

// Member header flag bits.
constexpr unsigned ASCII_FLAG = 0x01;    // not examined
constexpr unsigned CONTINUATION = 0x02;  // multi-part member, part number follows
constexpr unsigned EXTRA_FIELD = 0x04;
constexpr unsigned ORIG_NAME = 0x08;
constexpr unsigned COMMENT = 0x10;
constexpr unsigned ENCRYPTED = 0x20;
constexpr unsigned RESERVED = 0xc0;

constexpr int OS_CODE = 3;  // Unix

// PKZIP local file header.
constexpr int LOCHDR = 30;  // size of the fixed part
constexpr int LOCFLG = 6;   // general-purpose flags
constexpr int LOCHOW = 8;   // compression method
constexpr int LOCCRC = 14;  // CRC-32
constexpr int LOCSIZ = 18;  // compressed size
constexpr int LOCLEN = 22;  // uncompressed size
constexpr int LOCFIL = 26;  // file name length
constexpr int LOCEXT = 28;  // extra field length
constexpr int EXTHDR = 16;  // size of the data descriptor

}  // namespace vrak
