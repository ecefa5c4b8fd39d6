#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

TEST(Driver, VersionIsThreeLines) {
    check({.name = "-V",
           .args = {"-V"},
           .out = "",
           .err = "vrak 1.0 (2026-12-22)\nCompilation options:\nDIRENT UTIME STDC_HEADERS HAVE_UNISTD_H ASMV \n",
           .status = 0});
}

}  // namespace
}  // namespace e2e
