// ProgressSource: what it hands on is exactly what its source gives (bytes,
// end, failure and errno), and what it counts is what was read while the
// display runs.
#include "progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace vrak {
namespace {

// Gives its bytes, then fails with EIO.
class FailingSource final : public Source {
  public:
    explicit FailingSource(std::string data) : data_(std::move(data)) {}
    ptrdiff_t read(uint8_t* buf, size_t n) override {
        // The check comes before any copy, so the last bytes are handed over as a normal read and
        // only the next call fails. Every later call fails again and sets errno anew; an empty
        // string fails at once.
        if (pos_ == data_.size()) {
            errno = EIO;
            return -1;
        }
        size_t k = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return static_cast<ptrdiff_t>(k);
    }

  private:
    std::string data_;
    size_t pos_ = 0;
};

TEST(ProgressSource, HandsOnWhatItReadsAndCountsIt) {
    std::vector<uint8_t> data(300000);
    // i * 7 alone repeats every 256 bytes; adding i / 251 breaks that, so byte 256 is 1 and not 0,
    // and a lost or repeated buffer shows in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    for (size_t max_read : {size_t{1}, size_t{1000}, size_t{65536}, SIZE_MAX}) {
        SCOPED_TRACE(max_read);
        MemorySource inner(data, max_read);
        Progress p;
        p.start("input", static_cast<int64_t>(data.size()), 5, "");
        ProgressSource src(inner, p);
        std::vector<uint8_t> got;
        uint8_t buf[4096];
        ptrdiff_t n;
        while ((n = src.read(buf, max_read == 1 ? 3 : sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
        // The loop stops on 0 and on -1 alike; this tells a proper end from a failure.
        EXPECT_EQ(0, n);
        EXPECT_TRUE(got == data);
        // The 5 given to start is part of the count: 300000 + 5 = 300005.
        EXPECT_EQ(static_cast<int64_t>(data.size()) + 5, p.done());
        p.stop();
    }
}

TEST(ProgressSource, FailuresPassThroughUncounted) {
    FailingSource inner("abcdef");
    Progress p;
    p.start("input", -1, 0, "");
    ProgressSource src(inner, p);
    uint8_t buf[16];
    EXPECT_EQ(6, src.read(buf, sizeof buf));
    // Cleared so that an EIO seen below must come from the failing read.
    errno = 0;
    EXPECT_EQ(-1, src.read(buf, sizeof buf));
    EXPECT_EQ(EIO, errno);
    // Adding the -1 result would give 5 here.
    EXPECT_EQ(6, p.done());
}

TEST(ProgressSource, CountsOnlyWhileTheDisplayRuns) {
    std::vector<uint8_t> data(100, 'x');
    Progress p;
    MemorySource inner(data, 10);
    ProgressSource src(inner, p);
    uint8_t buf[10];
    EXPECT_EQ(10, src.read(buf, sizeof buf));  // before start: not this input's
    p.start("input", 100, 0, "");
    EXPECT_EQ(10, src.read(buf, sizeof buf));
    EXPECT_EQ(10, src.read(buf, sizeof buf));
    p.stop();
    EXPECT_EQ(10, src.read(buf, sizeof buf));
    // Of four 10-byte reads only the middle two count, and the total stays readable after stop.
    EXPECT_EQ(20, p.done());
}

}  // namespace
}  // namespace vrak
