/*
 * Checks how a file name's compression suffix is recognised and how a name is cut by a little to
 * make a different, shorter one. The functions under test depend on globals, so each test installs
 * the current suffix before its first call. The recognition and shortening tests walk tables of
 * inputs and expected results, while the fatal cases run in child processes because they end in an
 * exit.
 */
#include "names.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "util.h"

namespace vrak {
namespace {

void set_suffix(const char* s) {
    strcpy(z_suffix, s);
    // Keeps the stored length in step with the string; change both together.
    z_len = static_cast<int>(strlen(s));
}

struct SuffixCase {
    const char* suffix;  // current suffix
    const char* name;
    const char* found;   // recognised suffix as it stands in the name, or null
};

TEST(Names, GetSuffix) {
    const std::string long_prefix(40, 'x');
    // With ".zz" current, "foo.ZZ" is found in its own case, but a current ".ZZ" finds nothing
    // even in "foo.ZZ".
    const SuffixCase cases[] = {
        {".vk", "foo.vk", ".vk"},   {".vk", "foo.VK", ".VK"},    {".vk", "foo-vk", "-vk"},
        {".vk", "foo.z", ".z"},     {".vk", "foo.Z", ".Z"},      {".vk", "foo-z", "-z"},
        {".vk", "foo_z", "_z"},     {".vk", "foo.tvk", ".tvk"},  {".vk", "foo.TAZ", ".TAZ"},
        {".vk", "foo.taz.vk", ".vk"}, {".vk", "foo", nullptr},   {".vk", ".vk", nullptr},
        {".vk", "dir/.vk", nullptr}, {".vk", "a/b.vk", ".vk"},   {".vk", "foo.gz", nullptr},
        {"z", "fooz", nullptr},     {"z", "foo.z", ".z"},        {"z", "foo_z", "_z"},
        {".ZZ", "foo.ZZ", nullptr}, {".zz", "foo.ZZ", ".ZZ"},    {".x", "foo.x", ".x"},
    };
    for (const auto& c : cases) {
        set_suffix(c.suffix);
        char name[max_path_len];
        strcpy(name, c.name);
        char* s = get_suffix(name);
        if (c.found == nullptr) {
            EXPECT_EQ(nullptr, s) << c.suffix << " " << c.name;
        } else {
            // A null here ends the whole test, so later rows are not tried.
            ASSERT_NE(nullptr, s) << c.suffix << " " << c.name;
            EXPECT_STREQ(c.found, s) << c.suffix << " " << c.name;
        }
    }
    // Judged on the last 32 characters: a "/" just before them does not count,
    // one inside them does.
    set_suffix(".vk");
    char name[max_path_len];
    strcpy(name, (long_prefix + "/" + std::string(28, 'y') + ".vk").c_str());
    EXPECT_NE(nullptr, get_suffix(name));
    // The slash touches ".vk", leaving an empty base name, as with "dir/.vk" above.
    strcpy(name, (long_prefix + "/" + std::string(29, 'y') + "/.vk").c_str());
    EXPECT_EQ(nullptr, get_suffix(name));
    // 33 characters in all, one more than the 32 looked at.
    strcpy(name, (std::string(29, 'y') + "/.vk").c_str());
    EXPECT_EQ(nullptr, get_suffix(name));
}

TEST(Names, ShortenName) {
    set_suffix(".vk");
    const char* cases[][2] = {
        {"averylongname.vk", "averylongnam.vk"},
        {"foo.bar.baz.vk", "foo.bar.ba.vk"},
        {"parts.tar.vk", "parts.tvk"},
        {"a.b.c.vk", "a.b.vk"},
        {"dir.d/abcd.vk", "dir.d/abc.vk"},
        {"x/a.b.vk", "x/a.vk"},
        {"a.b..vk", "a..vk"},  // a dot at the end: the character before it goes too
    };
    for (const auto& c : cases) {
        char name[max_path_len];
        strcpy(name, c[0]);
        // Cleared for each row, so the check below proves that this call set it.
        save_orig_name = 0;
        shorten_name(name);
        EXPECT_STREQ(c[1], name) << c[0];
        EXPECT_EQ(1, save_orig_name);
    }
}

TEST(Names, ShortenNameFatal) {
    set_suffix(".vk");
    progname = "vrak";
    EXPECT_EXIT(
        {
            char name[] = "noext";
            shorten_name(name);
        },
        ::testing::ExitedWithCode(1), "can't recover suffix");
    // The suffix is found this time, but the single character before it leaves nothing to drop.
    EXPECT_EXIT(
        {
            char name[] = "a.vk";
            shorten_name(name);
        },
        ::testing::ExitedWithCode(1), "internal error in shorten_name");
}

}  // namespace
}  // namespace vrak
