// Regression guard: the exact member for every corpus file at every level,
// recorded as CRC-32 and length. Any change to the compressor that alters a
// single output byte fails here; a change meant to keep the output (speed
// work) must leave this table untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "member_writer_testing.h"

namespace vrak {
namespace {

// The CRC is taken over the whole member that run_zip returns, not over the data that went in, so
// a changed header or trailer byte shows just as a changed block does. The size is that member's
// length in bytes.
struct digest {
    uint32_t crc;
    size_t size;
};

// The name serves twice, as the path below VRAK_CORPUS and, once rewritten, as the test's name, so
// it must stay unique in the table.
struct corpus_file {
    const char* name;
    // Level n sits at index n - 1: level 6 of alice29.txt is by_level[5], 54423 bytes. A row with
    // too few entries would be filled up with zeros and fail at the levels it lacks.
    digest by_level[9];  // levels 1 to 9; no name stored, time stamp 0
};

// Length alone could not tell members apart: alice29.txt takes 54179 bytes at both level 8 and
// level 9, with different CRCs. Equal neighbours are legitimate too, as levels 2 and 3 of
// fireworks.jpeg show.
const corpus_file corpus_digests[] = {
    {"alice29.txt",
     {{0xd1b53f40, 65132},
      {0x2082603f, 62267},
      {0x0f2ede9c, 59479},
      {0x3f718cff, 57699},
      {0x37da9854, 55604},
      {0x91d04e12, 54423},
      {0x3261769a, 54266},
      {0x1ffb2839, 54179},
      {0x8e0f4954, 54179}}},
    {"asyoulik.txt",
     {{0xeafa6339, 56800},
      {0x3c900684, 54652},
      {0xb80acc7a, 52699},
      {0x1630d098, 51260},
      {0x1f73a5be, 49622},
      {0x5ddb82a7, 48938},
      {0xbf44d878, 48850},
      {0xd781e4f4, 48816},
      {0x5d05c957, 48816}}},
    {"fireworks.jpeg",
     {{0x66eb5b2a, 122932},
      {0x2acbf2b1, 122931},
      {0x2acbf2b1, 122931},
      {0xfde36b31, 122930},
      {0xe201c894, 122927},
      {0xe201c894, 122927},
      {0xe201c894, 122927},
      {0xe201c894, 122927},
      {0x4c6e8e99, 122927}}},
    {"geo.protodata",
     {{0xfff95b3b, 18845},
      {0xed59bdbb, 17932},
      {0x958e84d0, 17657},
      {0x5b4c101c, 16295},
      {0x78095a72, 15644},
      {0xa5edc373, 15250},
      {0x41e4f117, 15212},
      {0x7e0f0a03, 15099},
      {0x78b3a9f4, 15099}}},
    {"html",
     {{0x9cfbfd4b, 17049},
      {0x33fe3ae3, 16283},
      {0x03a20474, 15944},
      {0xe32e42cb, 14662},
      {0xbfbf5094, 14075},
      {0x2a9c2222, 13735},
      {0x3518fa15, 13687},
      {0x2b2aea49, 13587},
      {0xf87f505d, 13584}}},
    {"html_x_4",
     {{0x394ef132, 67419},
      {0x4982b5c5, 64220},
      {0xeacaaae7, 62812},
      {0xea153b2c, 57336},
      {0xc4107be9, 55152},
      {0x425ec4f0, 53569},
      {0x44f1e18c, 53344},
      {0x16869b91, 52939},
      {0x03bd520c, 52925}}},
    {"kppkn.gtb",
     {{0xcc97ec11, 49856},
      {0x11d032f0, 47391},
      {0xc1480624, 45362},
      {0x5c99e5ae, 42613},
      {0x3720736c, 39952},
      {0x51e4b58e, 38727},
      {0xa081c0a9, 38305},
      {0x56928421, 37736},
      {0x6199831e, 37623}}},
    {"lcet10.txt",
     {{0xbfeb18b7, 174121},
      {0xe9b44158, 166113},
      {0xcd891a1a, 158757},
      {0x407d291d, 152728},
      {0x320fc673, 147154},
      {0x48fdd991, 144874},
      {0x5665cc01, 144574},
      {0x30bbdeb7, 144420},
      {0x75ff0131, 144418}}},
    {"paper-100k.pdf",
     {{0x2608a9cc, 81666},
      {0xa73b2b4a, 81592},
      {0xee01d484, 81483},
      {0x38cb5d53, 81426},
      {0x8533d24a, 81272},
      {0xe2194609, 81244},
      {0xf2db85b3, 81222},
      {0x63c16122, 81204},
      {0x8b0f2101, 81196}}},
    {"plrabn12.txt",
     {{0x6cdfce57, 228765},
      {0xa0c789cf, 218971},
      {0x2b5c77a5, 209335},
      {0x422865ac, 205847},
      {0x1154fc7a, 199083},
      {0xa9b871da, 195195},
      {0x257507aa, 194597},
      {0x943f46b8, 194264},
      {0xdd0a078b, 194264}}},
    {"urls.10K",
     {{0xc686de62, 253037},
      {0x2a744095, 246496},
      {0xe7bd512d, 243122},
      {0xccf5a64e, 229761},
      {0xb8ff2d86, 224998},
      {0xe317a3d4, 223874},
      {0x43dce57b, 222208},
      {0xab9c551e, 220217},
      {0xc8624437, 220198}}},
};

// Each corpus file is a test of its own, so a missing file stops its own test and the others still
// run. The levels are a loop inside that test.
class ZipDigest : public ::testing::TestWithParam<corpus_file> {};

TEST_P(ZipDigest, MembersAreUnchanged) {
    const corpus_file& f = GetParam();
    std::string path = std::string(VRAK_CORPUS) + "/" + f.name;
    int in = open(path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0) << "corpus file missing: " << path;
    for (int lvl = 1; lvl <= 9; lvl++) {
        // One descriptor serves all nine runs, and compressing moves its offset. Without the
        // rewind, level 2 would start where level 1 stopped reading.
        ASSERT_EQ(0, lseek(in, 0, SEEK_SET));
        testing::bytes m = testing::run_zip(in, {.level = lvl});
        const digest& want = f.by_level[lvl - 1];
        uint32_t crc = testing::crc_of(m);
        // CRC and length share one check so that a failure prints both in the table's own form. It
        // does not stop the loop, so one run shows every level that changed. std::hex is sticky,
        // hence std::dec before each size.
        EXPECT_TRUE(crc == want.crc && m.size() == want.size)
            << f.name << " level " << lvl << ": got {0x" << std::hex << crc << std::dec << ", "
            << m.size() << "}, recorded {0x" << std::hex << want.crc << std::dec << ", "
            << want.size << "}";
    }
    close(in);
}

INSTANTIATE_TEST_SUITE_P(Corpus, ZipDigest, ::testing::ValuesIn(corpus_digests),
                         [](const ::testing::TestParamInfo<corpus_file>& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so alice29.txt becomes alice29_txt.
                             std::string n = param_info.param.name;
                             // isalnum is undefined for negative values other than EOF, which a
                             // plain char can hold.
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace vrak
